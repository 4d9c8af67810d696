#pragma once

#include "quillby/base/status.h"

#include <QDateTime>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace quillby {

class Row;

// One attachment joined with its message: what templates, rules and the preview work on.
struct Attachment {
    qint64 account_id = 0;
    QString mailbox;
    QString message_uid;
    qint64 attachment_index = 0;
    QDateTime received_at; // keeps its UTC offset; never converted to local time
    QString sender;
    QString subject;
    QString original_filename;
    QString content_type;
    qint64 size = 0;
    QString checksum;
    QString staging_path;
    std::optional<qint64> id;
    QString category = QStringLiteral("Other");
    QString confidence = QStringLiteral("LOW");
    QString company;
    QString company_inn; // the counterparty's taxpayer number; empty when none passed its check
    QString document_number;
    QString document_date;
    QString amount;
    QString currency;
    QString suggested_folder;
    QString suggested_name;
    AttachmentStatus status = AttachmentStatus::New;
    std::optional<qint64> matched_rule_id;
    // A file taken out of an archive: the archive's row and the path shown for the file
    // ("Документы.zip › Счет 145.pdf"); nullopt and empty for a file of the mail itself.
    std::optional<qint64> container_id;
    QString archive_path;
    QString note; // what reading the file met ("Архив защищён паролем"); empty when nothing
    QVariantMap extra;
};

// How lists name the file: its path through the archives it came from, else its name, followed by the
// note when there is one ("Документы.zip — Архив защищён паролем").
[[nodiscard]] QString shown_name(const Attachment& item);

// A rule left out of an evaluation: it could not be read or evaluated, and counts as not matching.
struct RuleFailure {
    std::optional<qint64> id;
    QString name; // the rule's name, empty when it has none
    QString reason;
};

// Parses the ISO 8601 text that intake writes (date, T, time with optional fraction, offset).
// Returns an invalid QDateTime for anything else.
[[nodiscard]] QDateTime parse_iso_datetime(const QString& text);

} // namespace quillby
