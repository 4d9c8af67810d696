#include "quillby/filing/csv_export.h"

#include "quillby/base/csv.h"
#include "quillby/base/errors.h"
#include "quillby/base/repository.h"

#include <QSaveFile>

namespace quillby {

namespace {

// How many rows go between two reports of progress, each a chance to stop.
constexpr qint64 STEP_ROWS = 1000;

struct Stopped {};

} // namespace

std::optional<qint64> export_log_csv(Repository& repo, const QString& search, const QString& path,
                                     const ExportStep& step)
{
    const AttachmentStatus filed = AttachmentStatus::Processed;
    const qint64 total = step ? repo.attachment_count(filed, search) : 0;
    if (step && !step(0, total))
        return std::nullopt;
    // Rows go out one by one as they are read, so a log of any length needs little memory; the file
    // left uncommitted is discarded.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw FileSystemError(QString(path + QStringLiteral(": ") + file.errorString()));
    CsvWriter csv(file, {QStringLiteral("timestamp"), QStringLiteral("sender"), QStringLiteral("filename"),
                         QStringLiteral("category"), QStringLiteral("company"), QStringLiteral("company_inn"),
                         QStringLiteral("document_number"), QStringLiteral("destination")});
    qint64 written = 0;
    try {
        repo.each_filed_log_row(search, [&](const Row& row) {
            csv.write({row.text(QStringLiteral("processed_at")), row.text(QStringLiteral("sender")),
                       row.text(QStringLiteral("original_filename")), row.text(QStringLiteral("category")),
                       row.text(QStringLiteral("company")), row.text(QStringLiteral("company_inn")),
                       row.text(QStringLiteral("document_number")), filed_destination(row)});
            ++written;
            if (step && written % STEP_ROWS == 0 && !step(written, total))
                throw Stopped{};
        });
    } catch (const Stopped&) {
        return std::nullopt;
    }
    if (!file.commit())
        throw FileSystemError(QString(path + QStringLiteral(": ") + file.errorString()));
    if (step)
        (void)step(written, total);
    return written;
}

} // namespace quillby
