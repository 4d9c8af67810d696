#pragma once

#include "quillby/base/status.h"
#include "quillby/ui/history_reader.h"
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
class Database;
class HistoryModel;
class Prompter;
class Repository;

// A history list's tab: a page of rows with "Показать ещё" under it, filled only when its tab is
// shown or its list is asked for, so that a long history does not weigh on every refresh. The rows
// are read off the GUI thread; the list keeps its rows and selection until the new ones come.
class HistoryTab : public QWidget {
    Q_OBJECT

public:
    ~HistoryTab() override;
    HistoryTab(const HistoryTab&) = delete;
    HistoryTab& operator=(const HistoryTab&) = delete;

    // The list, its read started if a refresh left it for later.
    [[nodiscard]] QTableView* view();
    // The next look at the list reads it anew.
    void mark_stale() { m_stale = true; }
    // Starts reading the list if it was left for later.
    void refresh_if_stale();
    // Starts reading the list's page anew, giving up a read still running; the selected record stays
    // selected once the rows come. A failure goes to the status bar.
    void refresh();
    // Whether a read has still to come.
    [[nodiscard]] bool reading() const { return m_reader->reading(); }

Q_SIGNALS:
    void status_message(const QString& text);

protected:
    // what: the list's name in the status bar's failure lines.
    HistoryTab(Database& db, Repository& repo, const QStringList& headers, const QString& name, const char* what,
               QWidget* parent);
    // The list and its "Показать ещё" under whatever layout holds above them.
    void add_list(QVBoxLayout* layout, const QString& more_name);
    // How the list is read now; it runs on the reader's thread, so it holds what it needs by value.
    [[nodiscard]] virtual HistoryQuery query() const = 0;
    // A read's rows are about to be shown; whole: they replace the list, else they come below it.
    virtual void arriving(const HistoryPage& page, bool whole);
    // "Показать ещё": the next page under the rows listed, read alone.
    void read_more();

    Repository& m_repo;
    HistoryModel* m_model = nullptr;
    QTableView* m_view = nullptr;
    MoreRows m_more;

private:
    void arrived(const HistoryPage& page, int offset);
    void show_reading();

    const char* m_what;
    HistoryReader* m_reader = nullptr;
    bool m_stale = false;
};

class ProcessedTab : public HistoryTab {
    Q_OBJECT

public:
    // The "Файл" column, which marks a row found by its document's text.
    static constexpr int FILE_COLUMN = 3;
    // prompter: where the copies and folders are opened, and what cannot be is said.
    ProcessedTab(Database& db, Repository& repo, Prompter& prompter, QWidget* parent = nullptr);
    [[nodiscard]] QLineEdit* search() const { return m_search; }

    // Hands the selected row's filed copy to the system's viewer (a double click does the same).
    void open_selected_copy();
    // Opens the folder that holds the selected row's filed copy.
    void open_selected_folder();

Q_SIGNALS:
    // "Отменить подшивку" on the row of this attachment.
    void undo_asked(qint64 attachment_id);

private:
    [[nodiscard]] HistoryQuery query() const override;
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
    UndoTab(Database& db, Repository& repo, AttachmentProcessor& processor, Prompter& prompter,
            std::function<void()> refresh_all, QWidget* parent = nullptr);
    void undo_selected();
    // Takes back one action of the log, the lists following; a failure is shown as a warning.
    void undo_action(qint64 action_id);
    // Takes back the filing that put the attachment's copy where it is now.
    void undo_filing(qint64 attachment_id);

private:
    [[nodiscard]] HistoryQuery query() const override;
    void arriving(const HistoryPage& page, bool whole) override;
    void update_button();

    AttachmentProcessor& m_processor;
    Prompter& m_prompter;
    std::function<void()> m_refresh_all;
    QPushButton* m_undo_button = nullptr;
    // The typed status of each listed action, by its id: the button goes by it, not by a cell's text.
    std::map<qint64, ActionStatus> m_statuses;
};

} // namespace quillby
