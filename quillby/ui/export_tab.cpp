#include "quillby/ui/export_tab.h"

#include "quillby/base/csv.h"
#include "quillby/base/errors.h"
#include "quillby/filing/xlsx_export.h"
#include "quillby/ui/message_box.h"

#include <QDir>
#include <QPushButton>
#include <QSaveFile>
#include <QStandardPaths>
#include <QVBoxLayout>

namespace quillby {

ExportTab::ExportTab(Repository& repo, Prompter& prompter, std::function<QString()> search, QWidget* parent)
    : QWidget(parent), m_repo(repo), m_prompter(prompter), m_search(std::move(search))
{
    auto* layout = new QVBoxLayout(this);
    auto* button = new QPushButton(QStringLiteral("Экспорт CSV"));
    button->setObjectName(QStringLiteral("export_csv"));
    button->setAccessibleName(QStringLiteral("Экспорт журнала в CSV"));
    connect(button, &QPushButton::clicked, this, &ExportTab::export_log_csv);
    layout->addWidget(button);
    layout->addStretch(1);
}

void ExportTab::export_log_csv()
{
    const QString path =
        m_prompter.save_file_name(this, QStringLiteral("Экспорт журнала"),
                                  QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation))
                                      .filePath(QStringLiteral("quillby-log.csv")),
                                  QStringLiteral("CSV (*.csv)"));
    if (path.isEmpty())
        return;
    qint64 written = 0;
    try {
        // Written beside the target and renamed over it only when complete: no half-written log.
        // Rows go out one by one as they are read, so a log of any length needs little memory.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            throw FileSystemError(QString(path + QStringLiteral(": ") + file.errorString()));
        CsvWriter csv(file, {QStringLiteral("timestamp"), QStringLiteral("sender"), QStringLiteral("filename"),
                             QStringLiteral("category"), QStringLiteral("company"), QStringLiteral("company_inn"),
                             QStringLiteral("document_number"), QStringLiteral("destination")});
        written = m_repo.each_attachment(QStringLiteral("PROCESSED"), m_search(), [&](const Row& row) {
            csv.write({row.text(QStringLiteral("processed_at")), row.text(QStringLiteral("sender")),
                       row.text(QStringLiteral("original_filename")), row.text(QStringLiteral("category")),
                       row.text(QStringLiteral("company")), row.text(QStringLiteral("company_inn")),
                       row.text(QStringLiteral("document_number")), filed_destination(row)});
        });
        if (!file.commit())
            throw FileSystemError(QString(path + QStringLiteral(": ") + file.errorString()));
    } catch (const std::exception& e) {
        // The uncommitted file is discarded; whatever stood at the target stays as it was.
        m_prompter.warning(this, QStringLiteral("Экспорт"), message_of(e));
        return;
    }
    Q_EMIT status_message(
        QString(QStringLiteral("Журнал сохранён: ") + QString::number(written) + QStringLiteral(" записей")), 8000);
}

} // namespace quillby
