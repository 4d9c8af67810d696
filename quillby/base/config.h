#pragma once

#include <QString>

#include <array>

namespace quillby {

// Extensions are compared in lower case with their leading dot.
inline constexpr std::array<const char16_t*, 20> SUPPORTED_EXTENSIONS = {
    u".csv", u".doc", u".docx", u".jpeg", u".jpg", u".pdf", u".png", u".txt", u".xls",  u".xlsx",
    u".zip", u".7z",  u".rar",  u".tar",  u".rtf", u".odt", u".ods", u".tif", u".tiff", u".tgz"};

inline constexpr std::array<const char16_t*, 10> DANGEROUS_EXTENSIONS = {u".bat", u".cmd", u".com", u".dll", u".exe",
                                                                         u".js",  u".msi", u".ps1", u".scr", u".vbs"};

[[nodiscard]] bool is_supported_extension(const QString& extension);
[[nodiscard]] bool is_dangerous_extension(const QString& extension);

} // namespace quillby
