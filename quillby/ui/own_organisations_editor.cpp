#include "quillby/ui/own_organisations_editor.h"

#include "quillby/base/errors.h"
#include "quillby/base/text.h"
#include "quillby/ui/palette_colours.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QVBoxLayout>

#include <functional>
#include <set>

namespace quillby {

namespace {

enum Column { INN_COLUMN = 0, NAME_COLUMN = 1 };

// Enough for a few organisations; more scroll inside the table rather than stretching the tab.
constexpr int VISIBLE_ROWS = 4;
// A name needs no more than this; wider, the buttons would drift away from the rows they act on.
constexpr int MAX_TABLE_WIDTH = 760;

QString cell_text(const QTableWidget* table, int row, int column)
{
    const QTableWidgetItem* item = table->item(row, column);
    return item ? trim_unicode_space(item->text()) : QString();
}

} // namespace

OwnOrganisationsEditor::OwnOrganisationsEditor(Database& db, QWidget* parent) : QWidget(parent), m_db(db)
{
    setObjectName(QStringLiteral("own_organisations"));

    m_table = new QTableWidget(0, 2);
    m_table->setObjectName(QStringLiteral("own_organisations_table"));
    m_table->setAccessibleName(QStringLiteral("Мои организации"));
    m_table->setHorizontalHeaderLabels({QStringLiteral("ИНН"), QStringLiteral("Название")});
    m_table->verticalHeader()->hide();
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                             QAbstractItemView::AnyKeyPressed);
    QHeaderView* header = m_table->horizontalHeader();
    header->setSectionResizeMode(INN_COLUMN, QHeaderView::Fixed);
    header->setSectionResizeMode(NAME_COLUMN, QHeaderView::Stretch);
    m_table->setColumnWidth(INN_COLUMN, m_table->fontMetrics().horizontalAdvance(QStringLiteral("000000000000")) + 24);
    const int row_height = m_table->verticalHeader()->defaultSectionSize();
    m_table->setFixedHeight(header->sizeHint().height() + VISIBLE_ROWS * row_height + 2 * m_table->frameWidth());
    m_table->setMaximumWidth(MAX_TABLE_WIDTH);
    m_table->setToolTip(QStringLiteral("Организации, которые в документах выступают от вашего имени"));
    connect(m_table, &QTableWidget::itemChanged, this, &OwnOrganisationsEditor::save);

    m_add = new QPushButton(QStringLiteral("Добавить"));
    m_add->setObjectName(QStringLiteral("add_own_organisation"));
    m_add->setAccessibleName(QStringLiteral("Добавить мою организацию"));
    connect(m_add, &QPushButton::clicked, this, &OwnOrganisationsEditor::add_row);
    m_remove = new QPushButton(QStringLiteral("Удалить"));
    m_remove->setObjectName(QStringLiteral("remove_own_organisation"));
    m_remove->setAccessibleName(QStringLiteral("Удалить выбранную организацию"));
    m_remove->setEnabled(false);
    connect(m_remove, &QPushButton::clicked, this, &OwnOrganisationsEditor::remove_selected);
    connect(m_table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { m_remove->setEnabled(m_table->selectionModel()->hasSelection()); });

    m_message = new QLabel;
    m_message->setObjectName(QStringLiteral("own_organisations_message"));
    m_message->setWordWrap(true);
    keep_readable(m_message, QPalette::Window, error_text);
    m_message->hide();

    auto* buttons = new QVBoxLayout;
    buttons->addWidget(m_add);
    buttons->addWidget(m_remove);
    buttons->addStretch(1);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(m_table, 1);
    row->addLayout(buttons);
    row->addStretch(0);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(row);
    layout->addWidget(m_message);
    // Only as tall as its rows: the space below belongs to the lists that follow on the tab.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);

    reload();
}

void OwnOrganisationsEditor::reload()
{
    std::vector<OwnOrganisation> stored;
    try {
        stored = OwnOrganisations(m_db).list();
    } catch (const std::exception& e) {
        show_message(QString(QStringLiteral("Список организаций не прочитан: ") + message_of(e)));
        return;
    }
    const QSignalBlocker blocker(m_table);
    m_table->setRowCount(0);
    for (const OwnOrganisation& organisation : stored) {
        const int r = m_table->rowCount();
        m_table->insertRow(r);
        m_table->setItem(r, INN_COLUMN, new QTableWidgetItem(organisation.inn));
        m_table->setItem(r, NAME_COLUMN, new QTableWidgetItem(organisation.name));
    }
    show_message({});
}

std::vector<OwnOrganisation> OwnOrganisationsEditor::rows() const
{
    std::vector<OwnOrganisation> out;
    for (int r = 0; r < m_table->rowCount(); ++r) {
        OwnOrganisation organisation{cell_text(m_table, r, INN_COLUMN), cell_text(m_table, r, NAME_COLUMN)};
        if (!organisation.inn.isEmpty() || !organisation.name.isEmpty())
            out.push_back(std::move(organisation));
    }
    return out;
}

void OwnOrganisationsEditor::save()
{
    const std::vector<OwnOrganisation> organisations = rows();
    std::set<QString> seen;
    for (const OwnOrganisation& organisation : organisations) {
        // Storing would accept it, but the second row could only be a slip.
        if (!organisation.inn.isEmpty() && !seen.insert(organisation.inn).second) {
            show_message(QString(QStringLiteral("ИНН ") + organisation.inn + QStringLiteral(" указан дважды")));
            return;
        }
    }
    try {
        OwnOrganisations(m_db).store(organisations);
    } catch (const std::exception& e) {
        // Refused (the store says why) or not written: the rows stay as typed, to be corrected.
        show_message(message_of(e));
        return;
    }
    show_message({});
}

void OwnOrganisationsEditor::add_row()
{
    const int r = m_table->rowCount();
    {
        const QSignalBlocker blocker(m_table);
        m_table->insertRow(r);
        m_table->setItem(r, INN_COLUMN, new QTableWidgetItem);
        m_table->setItem(r, NAME_COLUMN, new QTableWidgetItem);
    }
    m_table->setCurrentCell(r, INN_COLUMN);
    m_table->editItem(m_table->item(r, INN_COLUMN));
}

void OwnOrganisationsEditor::remove_selected()
{
    std::set<int, std::greater<>> selected;
    for (const QModelIndex& index : m_table->selectionModel()->selectedRows())
        selected.insert(index.row());
    if (selected.empty())
        return;
    {
        const QSignalBlocker blocker(m_table);
        for (const int r : selected)
            m_table->removeRow(r);
    }
    save();
}

void OwnOrganisationsEditor::show_message(const QString& text)
{
    m_message->setText(text);
    m_message->setVisible(!text.isEmpty());
}

} // namespace quillby
