/*
 * Holds one constant table that ties each known file extension to its kind, MIME type, label and
 * trait bits, and answers lookups against it. The extension lookup and the file name lookup both
 * scan the table and return a pointer to a row, or nullptr when none fits. The yes/no questions go
 * through the extension lookup and then test one trait bit, so changing a row changes their
 * answers too. Nothing here is modified at run time.
 */
#include "quillby/base/file_kinds.h"

#include <array>

namespace quillby {

namespace {

// Trait bits are combined with OR, so a row can add to a set: .pdf is DOCUMENT plus Scan.
constexpr unsigned DOCUMENT = Analysed | TextReadable | Viewable;
constexpr unsigned SCANNED_PICTURE = Analysed | Viewable | Picture | Scan;
constexpr const char* EXECUTABLE = "application/octet-stream";

// Extensions keep their leading dot, and the lookups rely on it. The array size must equal the
// number of rows: too small does not compile, too large leaves blank rows at the end that the
// scans would visit.
constexpr std::array<FileKindInfo, 42> KINDS{{
    {u".pdf", FileKind::Pdf, "application/pdf", u"", DOCUMENT | Scan},
    {u".docx", FileKind::Word, "application/vnd.openxmlformats-officedocument.wordprocessingml.document", u"",
     DOCUMENT},
    {u".doc", FileKind::LegacyWord, "application/msword", u"", DOCUMENT},
    {u".xlsx", FileKind::Spreadsheet, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
     u"Spreadsheet", DOCUMENT},
    {u".xls", FileKind::LegacySpreadsheet, "application/vnd.ms-excel", u"Spreadsheet", DOCUMENT},
    {u".odt", FileKind::OpenText, "application/vnd.oasis.opendocument.text", u"", DOCUMENT},
    {u".ods", FileKind::OpenSpreadsheet, "application/vnd.oasis.opendocument.spreadsheet", u"Spreadsheet", DOCUMENT},
    {u".rtf", FileKind::Rtf, "application/rtf", u"", DOCUMENT},
    {u".csv", FileKind::Csv, "text/csv", u"Spreadsheet", DOCUMENT},
    {u".txt", FileKind::PlainText, "text/plain", u"", DOCUMENT},
    {u".jpg", FileKind::Image, "image/jpeg", u"Image", SCANNED_PICTURE},
    {u".jpeg", FileKind::Image, "image/jpeg", u"Image", SCANNED_PICTURE},
    {u".png", FileKind::Image, "image/png", u"Image", SCANNED_PICTURE},
    {u".tif", FileKind::Image, "image/tiff", u"", Analysed | Viewable | Picture | Scan},
    {u".tiff", FileKind::Image, "image/tiff", u"", Analysed | Viewable | Picture | Scan},
    {u".bmp", FileKind::Image, "image/bmp", u"", Viewable | Picture},
    {u".gif", FileKind::Image, "image/gif", u"", Viewable | Picture},
    {u".zip", FileKind::Archive, "application/zip", u"", Analysed | Viewable},
    {u".7z", FileKind::Archive, "application/x-7z-compressed", u"", Analysed | Viewable},
    {u".rar", FileKind::Archive, "application/vnd.rar", u"", Analysed | Viewable},
    {u".tar", FileKind::Archive, "application/x-tar", u"", Analysed | Viewable},
    {u".tar.gz", FileKind::Archive, "application/gzip", u"", Analysed | Viewable},
    {u".tgz", FileKind::Archive, "application/gzip", u"", Analysed | Viewable},
    {u".tar.bz2", FileKind::Archive, "application/x-bzip2", u"", Analysed | Viewable},
    {u".tbz2", FileKind::Archive, "application/x-bzip2", u"", Analysed | Viewable},
    {u".tbz", FileKind::Archive, "application/x-bzip2", u"", Analysed | Viewable},
    {u".tar.xz", FileKind::Archive, "application/x-xz", u"", Analysed | Viewable},
    {u".txz", FileKind::Archive, "application/x-xz", u"", Analysed | Viewable},
    {u".xml", FileKind::Xml, "application/xml", u"", 0},
    // Nothing to read or show in a signature: it travels with the file it signs.
    {u".sig", FileKind::Signature, "application/pgp-signature", u"", 0},
    {u".p7s", FileKind::Signature, "application/pkcs7-signature", u"", 0},
    {u".sgn", FileKind::Signature, "application/octet-stream", u"", 0},
    {u".bat", FileKind::Executable, EXECUTABLE, u"", Dangerous},
    {u".cmd", FileKind::Executable, EXECUTABLE, u"", Dangerous},
    {u".com", FileKind::Executable, EXECUTABLE, u"", Dangerous},
    {u".dll", FileKind::Executable, EXECUTABLE, u"", Dangerous},
    {u".exe", FileKind::Executable, EXECUTABLE, u"", Dangerous},
    {u".js", FileKind::Executable, EXECUTABLE, u"", Dangerous},
    {u".msi", FileKind::Executable, EXECUTABLE, u"", Dangerous},
    {u".ps1", FileKind::Executable, EXECUTABLE, u"", Dangerous},
    {u".scr", FileKind::Executable, EXECUTABLE, u"", Dangerous},
    {u".vbs", FileKind::Executable, EXECUTABLE, u"", Dangerous},
}};

} // namespace

std::span<const FileKindInfo> file_kinds()
{
    return KINDS;
}

// Compares the whole extension, ignoring case: ".PDF" finds the .pdf row, while "pdf" without its
// dot and ".gz" alone give nullptr. The row lives in the static table, so the caller must not free
// it.
const FileKindInfo* file_kind(const QString& extension)
{
    for (const FileKindInfo& row : KINDS)
        if (extension.compare(QStringView(row.extension), Qt::CaseInsensitive) == 0)
            return &row;
    return nullptr;
}

const FileKindInfo* file_kind_of_name(const QString& name)
{
    const FileKindInfo* best = nullptr;
    qsizetype best_size = 0;
    for (const FileKindInfo& row : KINDS) {
        const QStringView extension(row.extension);
        // The longest matching extension wins whatever the row order. The name must also be longer
        // than the extension: "a.pdf" (5 over 4) matches, but a file named just ".pdf" does not.
        if (extension.size() > best_size && name.size() > extension.size() &&
            name.endsWith(extension, Qt::CaseInsensitive)) {
            best = &row;
            best_size = extension.size();
        }
    }
    return best;
}

// An extension without a row has no traits, so the answer is false.
bool has_file_trait(const QString& extension, FileTrait trait)
{
    const FileKindInfo* row = file_kind(extension);
    return row && (row->traits & trait) != 0;
}

// Being in the table is not enough: .bmp and .xml have rows but lack Analysed, so they give false.
bool is_supported_extension(const QString& extension)
{
    return has_file_trait(extension, Analysed);
}

// False also covers extensions the table does not know.
bool is_dangerous_extension(const QString& extension)
{
    return has_file_trait(extension, Dangerous);
}

} // namespace quillby
