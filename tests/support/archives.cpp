/*
 * Builds zip, 7z and tar archives in memory with libarchive. make_archive chooses the format and
 * filter, applies the zip options, opens a memory buffer and writes the entries in the order
 * given. libarchive needs this order: format and options first, then open, headers with data, and
 * close. The status codes go through check(), which turns a failure into an exception.
 */
#include "archives.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace quillby::test {

namespace {

struct WriterFree {
    void operator()(archive* a) const { archive_write_free(a); }
};

// Warnings pass; only results below ARCHIVE_WARN, failed and fatal, throw. The error text may be
// null, hence the fallback.
void check(archive* a, int result)
{
    if (result < ARCHIVE_WARN)
        throw std::runtime_error(std::string("libarchive: ") +
                                 (archive_error_string(a) ? archive_error_string(a) : "?"));
}

} // namespace

QByteArray make_archive(ArchiveKind kind, const ArchiveEntries& entries, const ArchiveOptions& options)
{
    const std::unique_ptr<archive, WriterFree> owner(archive_write_new());
    archive* a = owner.get();
    switch (kind) {
    case ArchiveKind::Zip: check(a, archive_write_set_format_zip(a)); break;
    case ArchiveKind::SevenZip: check(a, archive_write_set_format_7zip(a)); break;
    case ArchiveKind::Tar: check(a, archive_write_set_format_pax_restricted(a)); break;
    case ArchiveKind::TarGz:
        check(a, archive_write_set_format_pax_restricted(a));
        check(a, archive_write_add_filter_gzip(a));
        break;
    case ArchiveKind::TarBz2:
        check(a, archive_write_set_format_pax_restricted(a));
        check(a, archive_write_add_filter_bzip2(a));
        break;
    case ArchiveKind::TarXz:
        check(a, archive_write_set_format_pax_restricted(a));
        check(a, archive_write_add_filter_xz(a));
        break;
    }
    // These options address the zip module by name, so the format must already be set. Other kinds
    // ignore them.
    if (kind == ArchiveKind::Zip) {
        if (!options.password.isEmpty()) {
            check(a, archive_write_set_options(a, "zip:encryption=zipcrypt"));
            check(a, archive_write_set_passphrase(a, options.password.toUtf8().constData()));
        }
        if (!options.name_charset.isEmpty())
            check(a, archive_write_set_options(a, QByteArray("zip:hdrcharset=" + options.name_charset).constData()));
        if (options.stored)
            check(a, archive_write_set_options(a, "zip:compression=store"));
    }
    // Large enough for the biggest test archive; the writer reports when it is not.
    const size_t capacity = size_t(96) << 20;
    // Plain new leaves the 96 MiB uninitialised, where make_unique would fill them with zeros
    // first.
    std::unique_ptr<char[]> buffer(new char[capacity]);
    size_t used = 0;
    check(a, archive_write_open_memory(a, buffer.get(), capacity, &used));
    for (const auto& [name, bytes] : entries) {
        const std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                                  &archive_entry_free);
        archive_entry_copy_pathname_w(entry.get(), name.toStdWString().c_str());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        // The size has to be known before the header is written, since a tar header stores it
        // ahead of the data.
        archive_entry_set_size(entry.get(), bytes.size());
        // A fixed time keeps the clock of the test run out of the archive.
        archive_entry_set_mtime(entry.get(), 1741161600, 0);
        check(a, archive_write_header(a, entry.get()));
        // A short or negative count is turned into a fatal result so that check() throws. Empty
        // entries have a header only.
        if (!bytes.isEmpty() && archive_write_data(a, bytes.constData(), size_t(bytes.size())) != bytes.size())
            check(a, ARCHIVE_FATAL);
    }
    // Closing writes what is still buffered and the end of the archive, so the used size is final
    // only after it.
    check(a, archive_write_close(a));
    return QByteArray(buffer.get(), qsizetype(used));
}

} // namespace quillby::test
