// Feeds arbitrary bytes to extract_text as each supported format: the first byte picks the suffix,
// the rest is the file. Nothing may crash, hang or leak, and the text never exceeds the limit.
#include "quillby/analysis/parsing.h"
#include "quillby/base/text.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // .doc and .xls are left out: they start a converter process for every input.
    static const char* const suffixes[] = {".pdf", ".docx", ".xlsx", ".txt", ".csv", ".odt", ".ods", ".rtf"};
    static QTemporaryDir dir;
    if (size == 0 || !dir.isValid())
        return 0;
    const QString path =
        QDir(dir.path()).filePath(QStringLiteral("input") + QLatin1String(suffixes[data[0] % std::size(suffixes)]));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    file.write(reinterpret_cast<const char*>(data + 1), qint64(size - 1));
    file.close();
    const int limit = 1 + data[0] % 200;
    const QString text = quillby::extract_text(path, limit);
    if (quillby::code_point_count(text) > limit)
        std::abort();
    return 0;
}
