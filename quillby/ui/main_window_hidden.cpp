// "Not a document": contents the user hid from the Inbox, and the Settings list that brings them back.
#include "quillby/ui/main_window.h"

#include "quillby/base/errors.h"
#include "quillby/base/hidden_attachments.h"
#include "quillby/ui/message_box.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillby {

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

void MainWindow::hide_selected_document()
{
    m_inbox_tab->hide_selected_document();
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
