// Feeds arbitrary bytes, after an RTF header, to the RTF reader: nothing may crash, hang or leak, and
// the text never exceeds the limit.
#include "quillby/analysis/rtf.h"
#include "quillby/base/text.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const int limit = 1 + data[0] % 200;
    const QByteArray bytes =
        QByteArray("{\\rtf1") + QByteArray(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    const std::optional<QString> text = quillby::rtf_text(bytes, limit);
    if (!text || quillby::code_point_count(*text) > limit)
        std::abort();
    return 0;
}
