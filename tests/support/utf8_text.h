#pragma once
// Text literals for the tests and benchmarks: the build forbids QString's implicit casts from char
// strings, and the fixtures are written as UTF-8.
#include <QString>

namespace quillby::test {

inline QString S(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

// The same, spelled in lower case, as the mail tests write it.
inline QString s(const char* utf8)
{
    return S(utf8);
}

} // namespace quillby::test
