#pragma once

#include "quillby/base/status.h"
#include "quillby/ui/table_view.h"

#include <QWidget>

#include <functional>
#include <map>
#include <vector>

class QAction;
class QLineEdit;
class QPushButton;
class QTableView;
class QVBoxLayout;

namespace quillby {

class AttachmentProcessor;
class HistoryModel;
class Prompter;
class Repository;

// A history list's tab: a page of rows with "Показать ещё" under it, filled only when its tab is
// shown or its list is asked for, so that a long history does not weigh on every refresh.
class HistoryTab : public QWidget {
    Q_OBJECT

public:
    ~HistoryTab() override;
    HistoryTab(const HistoryTab&) = delete;
    HistoryTab& operator=(const HistoryTab&) = delete;

    // The list, brought up to date if a refresh left it for later.
    [[nodiscard]] QTableView* view();
    // The next look at the list reads it anew.
    void mark_stale() { m_stale = true; }
    // Reads the list now if it was left for later; a failure goes to the status bar.
    void refresh_if_stale();
    // Reads the list's page anew, the selected record staying selected; throws on a failure to read.
    void refresh();
    // The same, a failure going to the status bar.
    void guarded_refresh();

Q_SIGNALS:
    void status_message(const QString& text);

protected:
    // what: the list's name in the status bar's failure lines.
    HistoryTab(Repository& repo, const QStringList& headers, const QString& name, const char* what, QWidget* parent);
    // The list and its "Показать ещё" under whatever layout holds above them.
    void add_list(QVBoxLayout* layout, const QString& more_name);
    // limit rows of the list from its row offset on.
    [[nodiscard]] virtual std::vector<TableRow> read(int limit, int offset) = 0;
    // Filled by read(): per row, what its columns sort by where that is not the text shown.
    std::vector<QStringList> m_sort_keys;
    // Filled by read(): per row, a line under its cells' tips, or nothing.
    std::vector<QString> m_notes;
    [[nodiscard]] virtual qint64 total() = 0;
    // "Показать ещё": the next page under the rows listed, read alone; throws on a failure to read.
    void read_more();

    Repository& m_repo;
    HistoryModel* m_model = nullptr;
    QTableView* m_view = nullptr;
    MoreRows m_more;

private:
    const char* m_what;
    bool m_stale = false;
};

// Processed: what was filed, narrowed by a search at each keystroke; a row's menu opens its copy or
// its folder, or takes the filing back.
class ProcessedTab : public HistoryTab {
    Q_OBJECT

public:
    // The "Файл" column, which marks a row found by its document's text.
    static constexpr int FILE_COLUMN = 3;
    // prompter: where the copies and folders are opened, and what cannot be is said.
    ProcessedTab(Repository& repo, Prompter& prompter, QWidget* parent = nullptr);
    [[nodiscard]] QLineEdit* search() const { return m_search; }

    // Hands the selected row's filed copy to the system's viewer (a double click does the same).
    void open_selected_copy();
    // Opens the folder that holds the selected row's filed copy.
    void open_selected_folder();

Q_SIGNALS:
    // "Отменить подшивку" on the row of this attachment.
    void undo_asked(qint64 attachment_id);

private:
    [[nodiscard]] std::vector<TableRow> read(int limit, int offset) override;
    [[nodiscard]] qint64 total() override;
    // The selected row's filed copy; empty, after a warning when the row is gone, when there is none.
    [[nodiscard]] QString selected_copy(const QString& title);
    void update_actions();

    Prompter& m_prompter;
    QLineEdit* m_search = nullptr;
    std::vector<QAction*> m_row_actions;
};

// Undo: the action log, and the button that takes back a filing still in place.
class UndoTab : public HistoryTab {
    Q_OBJECT

public:
    // refresh_all: after an undo every list follows.
    UndoTab(Repository& repo, AttachmentProcessor& processor, Prompter& prompter, std::function<void()> refresh_all,
            QWidget* parent = nullptr);
    void undo_selected();
    // Takes back one action of the log, the lists following; a failure is shown as a warning.
    void undo_action(qint64 action_id);
    // Takes back the filing that put the attachment's copy where it is now.
    void undo_filing(qint64 attachment_id);

private:
    [[nodiscard]] std::vector<TableRow> read(int limit, int offset) override;
    [[nodiscard]] qint64 total() override;
    void update_button();

    AttachmentProcessor& m_processor;
    Prompter& m_prompter;
    std::function<void()> m_refresh_all;
    QPushButton* m_undo_button = nullptr;
    // The typed status of each listed action, by its id: the button goes by it, not by a cell's text.
    std::map<qint64, ActionStatus> m_statuses;
};

} // namespace quillby
