#pragma once

#include <QByteArray>
#include <QString>

#include <utility>
#include <vector>

// Archives made in code with libarchive's writer, for the intake of archived attachments.
namespace quillby::test {

enum class ArchiveKind { Zip, SevenZip, TarGz, TarBz2, TarXz, Tar };

struct ArchiveOptions {
    QString password;        // non-empty: every entry encrypted (zip only, traditional PKWARE)
    QByteArray name_charset; // zip only: names written in this charset without the UTF-8 flag ("CP866")
    bool stored = false;     // zip only: entries stored, not deflated
};

using ArchiveEntries = std::vector<std::pair<QString, QByteArray>>;

// The archive's bytes; throws std::runtime_error when libarchive refuses.
[[nodiscard]] QByteArray make_archive(ArchiveKind kind, const ArchiveEntries& entries,
                                      const ArchiveOptions& options = {});

} // namespace quillby::test
