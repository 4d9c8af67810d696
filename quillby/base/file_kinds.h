#pragma once

#include <QString>

#include <span>

namespace quillby {

// What a file is, as far as the application treats kinds differently.
enum class FileKind {
    Pdf,
    Word,              // .docx
    LegacyWord,        // .doc
    Spreadsheet,       // .xlsx
    LegacySpreadsheet, // .xls
    OpenText,          // .odt
    OpenSpreadsheet,   // .ods
    Rtf,
    Csv,
    PlainText,
    Image,
    Archive,
    Xml,       // possibly an e-document in the tax service's exchange format
    Signature, // a detached electronic signature of another file
    Executable,
};

// What may be done with a file of a kind; a row holds any combination.
enum FileTrait : unsigned {
    Analysed = 1u << 0,     // intake reads it for its category and fields
    TextReadable = 1u << 1, // its text layer is extracted here
    Viewable = 1u << 2,     // safe to hand to the system's viewer (its handler runs nothing)
    Picture = 1u << 3,      // the preview decodes and shows it as a picture
    Scan = 1u << 4,         // may be a scan: recognition can find text in it
    Dangerous = 1u << 5,    // runs code when opened: never filed, opened or shown
};

// One row of the file-kind table. A new kind of file is one more row.
struct FileKindInfo {
    const char16_t* extension; // lower case, with its leading dot; may hold several parts (".tar.gz")
    FileKind kind;
    const char* mime;
    const char16_t* category; // the category its extension alone suggests; empty: none
    unsigned traits;          // FileTrait flags
};

[[nodiscard]] std::span<const FileKindInfo> file_kinds();
// The row for an extension as file_suffix() gives it, compared in lower case; nullptr for none.
[[nodiscard]] const FileKindInfo* file_kind(const QString& extension);
// The row whose extension the file name ends with, the longest when several do; a name that is
// nothing but the extension has none. Compared in lower case; nullptr for none.
[[nodiscard]] const FileKindInfo* file_kind_of_name(const QString& name);
[[nodiscard]] bool has_file_trait(const QString& extension, FileTrait trait);

[[nodiscard]] bool is_supported_extension(const QString& extension);
[[nodiscard]] bool is_dangerous_extension(const QString& extension);

} // namespace quillby
