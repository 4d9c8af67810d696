// "Not a document": contents the user hides from the Inbox.
#include "quillby/ui/main_window.h"

#include "quillby/base/errors.h"
#include "quillby/base/hidden_attachments.h"
#include "quillby/ui/message_box.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStatusBar>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

namespace quillby {

namespace {

const QString HIDE_TITLE = QStringLiteral("Не документ");

} // namespace

void MainWindow::add_not_document_button(QHBoxLayout* bar)
{
    m_not_document = new QPushButton(QStringLiteral("Не документ"));
    m_not_document->setObjectName(QStringLiteral("not_document"));
    m_not_document->setToolTip(QStringLiteral("Скрыть это вложение и все с тем же содержимым, и сейчас, и в "
                                              "следующих письмах. Вернуть — во вкладке Settings."));
    m_not_document->setEnabled(false);
    connect(m_not_document, &QPushButton::clicked, this, &MainWindow::hide_selected_document);
    bar->addWidget(m_not_document);
}

std::vector<Row> MainWindow::without_hidden(std::vector<Row> rows)
{
    const std::set<QString> hidden = HiddenAttachments(m_db).checksums();
    if (hidden.empty())
        return rows;
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [&](const Row& row) { return hidden.count(row.text(QStringLiteral("checksum"))) > 0; }),
               rows.end());
    return rows;
}

void MainWindow::hide_selected_document()
{
    const auto id = selected_id(m_inbox);
    if (!id)
        return;
    try {
        const std::optional<Row> row = m_repo.attachment_row(*id);
        if (!row) {
            refresh_inbox();
            return;
        }
        const Attachment item = Repository::attachment(*row);
        HiddenAttachments(m_db).hide(item.checksum, item.original_filename);
        refresh_inbox();
        refresh_hidden();
        statusBar()->showMessage(QString(QStringLiteral("Скрыто: ") + item.original_filename +
                                         QStringLiteral(" и всё с тем же содержимым. Вернуть: Settings → "
                                                        "«Скрытые вложения».")));
    } catch (const std::exception& e) {
        m_prompter->warning(this, HIDE_TITLE, message_of(e));
    }
}

} // namespace quillby
