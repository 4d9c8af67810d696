#include "quillby/base/config.h"

#include <algorithm>

namespace quillby {

namespace {
template <typename Set>
bool contains(const Set& set, const QString& extension)
{
    return std::any_of(set.begin(), set.end(),
                       [&](const char16_t* member) { return extension == QStringView(member); });
}
} // namespace

bool is_supported_extension(const QString& extension)
{
    return contains(SUPPORTED_EXTENSIONS, extension);
}

bool is_dangerous_extension(const QString& extension)
{
    return contains(DANGEROUS_EXTENSIONS, extension);
}

} // namespace quillby
