#pragma once

#include <QString>
#include <QtGlobal>

#include <vector>

namespace quillby {

// Bounds of one attached archive together with the archives inside it: a mail archive of documents
// holds tens of files and a few megabytes; anything far beyond is a bomb or a mistake.
inline constexpr int MAX_ARCHIVE_ENTRIES = 1000;
inline constexpr qint64 MAX_ARCHIVE_BYTES = qint64(512) << 20;
// Unpacked bytes per byte of archive read; deflate of real documents stays far below.
inline constexpr qint64 MAX_ARCHIVE_RATIO = 200;
// Below this much unpacked, no ratio is suspicious (a kilobyte of zeros packs to a few bytes).
inline constexpr qint64 ARCHIVE_RATIO_FLOOR = qint64(1) << 20;
// The attached archive is level 1; an archive found in it (level 2) is opened too, one deeper is not.
inline constexpr int ARCHIVE_LEVELS = 2;
// Longest entry path kept, in UTF-16 units.
inline constexpr int MAX_ENTRY_PATH = 1024;

// True for the names of the archives that are opened: .zip, .7z, .rar, .tar and .tar.gz (.tgz),
// .tar.bz2 (.tbz2, .tbz), .tar.xz (.txz), in any case.
[[nodiscard]] bool is_archive_name(const QString& name);

// How unpacking an archive ended.
enum class ArchiveOutcome : quint8 {
    Unpacked,       // every entry read; some may be encrypted
    Encrypted,      // nothing could be read without the password
    TooManyEntries, // more than the budget's entries
    TooLarge,       // more than the budget's bytes
    Compressed,     // unpacked more than MAX_ARCHIVE_RATIO times what was read
    Damaged,        // not an archive of a known kind, or broken
    WriteFailed,    // an entry's file could not be written
    GivenUp,        // the helper ran out of time or memory (set by the caller)
};

struct ArchiveEntry {
    // The entry's path in the archive, made safe: components joined by '/', without empty, "." and
    // ".." components, a root or a drive; "file" when nothing is left.
    QString path;
    qint64 size = 0;
    QString checksum; // SHA-256, lower-case hexadecimal; empty for an encrypted entry
    bool encrypted = false;
};

struct ArchiveListing {
    ArchiveOutcome outcome = ArchiveOutcome::Damaged;
    // Regular files in archive order; entry i lies in the folder as the file named i (decimal), unless
    // it is encrypted. Empty unless outcome is Unpacked.
    std::vector<ArchiveEntry> entries;
    qint64 unpacked_bytes = 0;
    [[nodiscard]] bool any_encrypted() const;
};

struct ArchiveBudget {
    int entries = MAX_ARCHIVE_ENTRIES;
    qint64 bytes = MAX_ARCHIVE_BYTES;
};

// Unpacks the zip, 7z, rar or (compressed) tar archive at path into folder (created when missing), each
// regular file under its ordinal, written whole to the disk before this returns; no name from the archive
// reaches the file system. Directories, links and devices are skipped. Stops at the first bound broken,
// and then (as on any other failure) removes what it wrote. Zip names without the UTF-8 flag are read as
// CP866, as Windows writes them here. Parses the archive in this process: the application calls it only
// inside the extraction helper, through TextExtractor::unpack.
[[nodiscard]] ArchiveListing unpack_archive(const QString& path, const QString& folder, ArchiveBudget budget = {});

// An entry path made safe as ArchiveEntry::path says.
[[nodiscard]] QString safe_entry_path(const QString& raw);

} // namespace quillby
