// Feeds arbitrary bytes to unpack_archive as an archive: nothing may crash, hang or leak; the listing
// keeps to its budget, and a failed unpacking leaves no folder behind.
#include "quillby/analysis/archive.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QTemporaryDir dir;
    if (!dir.isValid())
        return 0;
    const QString path = QDir(dir.path()).filePath(QStringLiteral("input.archive"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    file.write(reinterpret_cast<const char*>(data), qint64(size));
    file.close();
    const QString folder = QDir(dir.path()).filePath(QStringLiteral("out"));
    const quillby::ArchiveBudget budget{16, qint64(4) << 20};
    const quillby::ArchiveListing listing = quillby::unpack_archive(path, folder, budget);
    if (listing.entries.size() > size_t(budget.entries) || listing.unpacked_bytes > budget.bytes)
        std::abort();
    if (listing.outcome != quillby::ArchiveOutcome::Unpacked && QFileInfo::exists(folder))
        std::abort();
    for (const quillby::ArchiveEntry& entry : listing.entries)
        if (entry.path.isEmpty() || entry.path.startsWith(QLatin1Char('/')) ||
            entry.path.split(QLatin1Char('/')).contains(QStringLiteral("..")))
            std::abort();
    QDir(folder).removeRecursively();
    return 0;
}
