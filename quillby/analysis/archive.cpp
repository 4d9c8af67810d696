#include "quillby/analysis/archive.h"

#include "quillby/base/file_kinds.h"
#include "quillby/base/platform.h"
#include "quillby/base/text.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <memory>

#ifndef _WIN32
#include <clocale>
#include <locale.h>
#endif

namespace quillby {

namespace {

constexpr qsizetype DATA_CHUNK = qsizetype(256) << 10;

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

// libarchive converts names through the current locale's character set; a UTF-8 one keeps them whole.
// Set for this thread only, so the calling program's locale is left alone.
class Utf8Names {
public:
    Utf8Names()
    {
#ifndef _WIN32
        m_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
        if (m_locale)
            m_previous = uselocale(m_locale);
#endif
    }
    ~Utf8Names()
    {
#ifndef _WIN32
        if (m_locale) {
            uselocale(m_previous);
            freelocale(m_locale);
        }
#endif
    }
    Utf8Names(const Utf8Names&) = delete;
    Utf8Names& operator=(const Utf8Names&) = delete;

private:
#ifndef _WIN32
    locale_t m_locale = nullptr;
    locale_t m_previous = nullptr;
#endif
};

QString entry_name(archive_entry* entry)
{
    if (const char* utf8 = archive_entry_pathname_utf8(entry))
        return QString::fromUtf8(utf8);
    if (const char* raw = archive_entry_pathname(entry))
        return decode_utf8_lenient(QByteArray(raw));
    return {};
}

// A file of the folder, written and hashed as the data come.
class EntryFile {
public:
    explicit EntryFile(const QString& path) : m_file(path) { m_ok = m_file.open(QIODevice::WriteOnly); }

    void write(const char* data, qsizetype size)
    {
        m_hash.addData(QByteArrayView(data, size));
        m_ok = m_ok && m_file.write(data, size) == size;
    }

    // Whether the whole file was written; it reaches the disk in sync_entries().
    [[nodiscard]] bool finish()
    {
        m_ok = m_ok && m_file.flush();
        m_file.close();
        return m_ok;
    }

    [[nodiscard]] QString checksum() const { return QString::fromLatin1(m_hash.result().toHex()); }

private:
    QFile m_file;
    QCryptographicHash m_hash{QCryptographicHash::Sha256};
    bool m_ok = false;
};

// The entries' data go to the disk only once the archive is known to be whole and within its bounds:
// a hostile one then costs no write-back at all.
bool sync_entries(const QString& folder, const std::vector<ArchiveEntry>& entries)
{
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].encrypted)
            continue;
        QFile file(QDir(folder).filePath(QString::number(i)));
        if (!file.open(QIODevice::ReadWrite) || !platform::sync_file_data(file.handle()))
            return false;
    }
    return true;
}

ArchiveOutcome failure_of(archive* a)
{
    return archive_read_has_encrypted_entries(a) > 0 ? ArchiveOutcome::Encrypted : ArchiveOutcome::Damaged;
}

ArchiveListing unpack(archive* a, const QString& folder, ArchiveBudget budget)
{
    ArchiveListing out;
    int headers = 0;
    std::unique_ptr<char[]> chunk(new char[DATA_CHUNK]);
    while (true) {
        archive_entry* entry = nullptr;
        const int next = archive_read_next_header(a, &entry);
        if (next == ARCHIVE_EOF)
            break;
        if (next < ARCHIVE_WARN) {
            out.outcome = failure_of(a);
            return out;
        }
        if (++headers > budget.entries) {
            out.outcome = ArchiveOutcome::TooManyEntries;
            return out;
        }
        if (archive_entry_filetype(entry) != AE_IFREG)
            continue;
        ArchiveEntry item;
        item.path = safe_entry_path(entry_name(entry));
        if (archive_entry_is_encrypted(entry)) {
            item.encrypted = true;
            out.entries.push_back(item);
            continue; // the next header skips its data
        }
        EntryFile file(QDir(folder).filePath(QString::number(out.entries.size())));
        while (true) {
            const la_ssize_t n = archive_read_data(a, chunk.get(), size_t(DATA_CHUNK));
            if (n == 0)
                break;
            if (n < 0) {
                // Some formats tell about encryption only when the data are read.
                if (archive_entry_is_encrypted(entry) || archive_read_has_encrypted_entries(a) > 0) {
                    item.encrypted = true;
                    break;
                }
                out.outcome = ArchiveOutcome::Damaged;
                return out;
            }
            out.unpacked_bytes += n;
            item.size += n;
            if (out.unpacked_bytes > budget.bytes) {
                out.outcome = ArchiveOutcome::TooLarge;
                return out;
            }
            const la_int64_t read = std::max<la_int64_t>(1, archive_filter_bytes(a, -1));
            if (out.unpacked_bytes > ARCHIVE_RATIO_FLOOR && out.unpacked_bytes > MAX_ARCHIVE_RATIO * read) {
                out.outcome = ArchiveOutcome::Compressed;
                return out;
            }
            file.write(chunk.get(), qsizetype(n));
        }
        if (!file.finish()) {
            out.outcome = ArchiveOutcome::WriteFailed;
            return out;
        }
        if (item.encrypted) {
            item.size = 0;
            QFile::remove(QDir(folder).filePath(QString::number(out.entries.size())));
        } else {
            item.checksum = file.checksum();
        }
        out.entries.push_back(item);
    }
    out.outcome = ArchiveOutcome::Unpacked;
    return out;
}

} // namespace

bool ArchiveListing::any_encrypted() const
{
    return std::any_of(entries.begin(), entries.end(), [](const ArchiveEntry& e) { return e.encrypted; });
}

bool is_archive_name(const QString& name)
{
    const FileKindInfo* kind = file_kind_of_name(name);
    return kind && kind->kind == FileKind::Archive;
}

QString safe_entry_path(const QString& raw)
{
    QString text = raw;
    text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    QStringList kept;
    const QStringList pieces = text.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        QString piece = pieces.at(i).trimmed();
        piece.remove(QChar(u'\0'));
        // "C:" at the start names a drive, not a folder.
        const bool drive = i == 0 && piece.size() == 2 && piece.at(1) == u':' && piece.at(0).isLetter();
        if (piece.isEmpty() || piece == QLatin1String(".") || piece == QLatin1String("..") || drive)
            continue;
        kept << piece;
    }
    const QString path = left_code_points(kept.join(QLatin1Char('/')), MAX_ENTRY_PATH);
    return path.isEmpty() ? QStringLiteral("file") : path;
}

ArchiveListing unpack_archive(const QString& path, const QString& folder, ArchiveBudget budget)
{
    ArchiveListing out;
    if (!QDir().mkpath(folder)) {
        out.outcome = ArchiveOutcome::WriteFailed;
        return out;
    }
    {
        const Utf8Names names;
        const std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
        // Only the formats of mail; others (mtree among them) could read files of this computer.
        archive_read_support_format_zip(a.get());
        archive_read_support_format_7zip(a.get());
        archive_read_support_format_rar(a.get());
        archive_read_support_format_rar5(a.get());
        archive_read_support_format_tar(a.get());
        archive_read_support_filter_gzip(a.get());
        archive_read_support_filter_bzip2(a.get());
        archive_read_support_filter_xz(a.get());
        archive_read_set_options(a.get(), "zip:hdrcharset=CP866");
        if (archive_read_open_filename(a.get(), QFile::encodeName(path).constData(), size_t(DATA_CHUNK)) ==
            ARCHIVE_OK) {
            try {
                out = unpack(a.get(), folder, budget);
            } catch (const std::bad_alloc&) {
                out = {};
                out.outcome = ArchiveOutcome::Damaged;
            }
        } else {
            out.outcome = ArchiveOutcome::Damaged;
        }
    }
    if (out.outcome == ArchiveOutcome::Unpacked && !sync_entries(folder, out.entries))
        out.outcome = ArchiveOutcome::WriteFailed;
    if (out.outcome != ArchiveOutcome::Unpacked) {
        QDir(folder).removeRecursively();
        out.entries.clear();
    }
    return out;
}

} // namespace quillby
