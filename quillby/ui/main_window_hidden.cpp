// "Not a document": contents the user hid from the Inbox, and the Settings list that brings them back.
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

void MainWindow::build_hidden_list(QFormLayout* form)
{
    auto* box = new QVBoxLayout;
    m_hidden_list = new QListWidget;
    m_hidden_list->setObjectName(QStringLiteral("hidden_list"));
    m_hidden_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    box->addWidget(m_hidden_list);
    auto* restore = new QPushButton(QStringLiteral("Вернуть во Входящие"));
    restore->setObjectName(QStringLiteral("restore_hidden"));
    connect(restore, &QPushButton::clicked, this, &MainWindow::restore_hidden);
    auto* row = new QHBoxLayout;
    row->addWidget(restore);
    row->addStretch(1);
    box->addLayout(row);
    form->addRow(QStringLiteral("Скрытые вложения"), box);
    refresh_hidden();
}

void MainWindow::refresh_hidden()
{
    if (m_not_document && m_inbox)
        m_not_document->setEnabled(selected_id(m_inbox).has_value());
    if (!m_hidden_list)
        return;
    m_hidden_list->clear();
    for (const HiddenAttachment& hidden : HiddenAttachments(m_db).list()) {
        auto* entry = new QListWidgetItem(
            QString(hidden.filename + QStringLiteral(" — скрыто ") + hidden.hidden_at + QStringLiteral(" UTC")));
        entry->setData(Qt::UserRole, hidden.checksum);
        entry->setToolTip(QString(QStringLiteral("SHA-256: ") + hidden.checksum));
        m_hidden_list->addItem(entry);
    }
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

void MainWindow::restore_hidden()
{
    if (!m_hidden_list)
        return;
    try {
        HiddenAttachments hidden(m_db);
        bool changed = false;
        for (const QListWidgetItem* entry : m_hidden_list->selectedItems())
            changed = hidden.restore(entry->data(Qt::UserRole).toString()) || changed;
        if (!changed)
            return;
        refresh_hidden();
        refresh_inbox();
    } catch (const std::exception& e) {
        m_prompter->warning(this, QStringLiteral("Скрытые вложения"), message_of(e));
    }
}

} // namespace quillby
