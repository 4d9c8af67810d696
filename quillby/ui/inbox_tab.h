#pragma once

#include "quillby/analysis/rules.h"
#include "quillby/base/repository.h"
#include "quillby/ui/table_view.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QAction;
class QEvent;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QTableView;
class QThread;

namespace quillby {

class AttachmentProcessor;
class Database;
class InboxModel;
class PreviewDialog;
class Prompter;
struct InboxRow;

// How a window's first refresh fills a long Inbox: the whole page at once, or, for a window shown at
// once (the program's start), the first screen only, with the rest of the page read right after the
// first paint.
enum class FirstInbox { whole_page, first_screen_first };

// The Inbox tab: the unfiled attachments with the rules' suggestions, the preview that files one,
// and "Не документ", which hides a content from the list.
class InboxTab : public QWidget {
    Q_OBJECT

public:
    // Rows a first_screen_first tab's first refresh lists before its first paint; as many as size the
    // columns, so the rest of the page changes no width.
    static constexpr int FIRST_SCREEN_ROWS = 50;
    // The rest of the first page comes after the first paint, or after this long unpainted.
    static constexpr int UNPAINTED_FINISH_MS = 300;
    // Above this many unfiled rows the count under the list is made on a thread of its own.
    static constexpr qint64 COUNTED_LATER_ROWS = 5000;

    // What the Inbox takes from the rest of the window.
    struct Links {
        std::function<QString()> output_root; // where the suggested folders lie
        std::function<bool()> has_accounts;   // a mailbox is set up (the empty list's hint)
        std::function<void()> refresh_all;    // after filing: every list follows
        // After filing with "make a rule" ticked: offers a rule from the corrected values.
        std::function<void(const Attachment&, const QString&, const QString&)> offer_rule;
        std::function<void()> hidden_changed; // after "Не документ": the list of hidden contents follows
        // "Создать правило…" on a row: the rule dialog for the attachment's sender.
        std::function<void(const Attachment&)> new_rule;
    };

    InboxTab(Database& db, Repository& repo, AttachmentProcessor& processor, Prompter& prompter,
             const QString& data_root, FirstInbox first, Links links, QWidget* parent = nullptr);
    ~InboxTab() override;
    InboxTab(const InboxTab&) = delete;
    InboxTab& operator=(const InboxTab&) = delete;

    // The list, with the whole page in it (see FirstInbox).
    [[nodiscard]] QTableView* view();
    [[nodiscard]] std::optional<qint64> selected_id() const;
    // What went wrong with rules in the last refresh; empty when nothing.
    [[nodiscard]] const QString& rule_notice() const { return m_rule_notice; }
    // The unfiled rows of the list's page as stored, hidden contents left out.
    [[nodiscard]] std::vector<Row> page_rows();

    // The window's refresh: the first one of a first_screen_first tab lists the first screen only.
    void reload();
    // Reads the whole page anew; throws on a failure to read.
    void refresh();
    // refresh() while mail comes in: the selection stays, and so do the rows in view (the row at the
    // top stays at the top, or the list stays at its start to show what arrives there); the columns
    // keep their widths once the list has rows. Throws on a failure to read.
    void follow();
    // The rest of the page that the first refresh left out; nothing when none.
    void finish();
    // Opens the selected attachment in the preview, and files it when the user applies.
    void preview_selected();
    // Hides the selected attachment and every one with the same content, now and in later syncs.
    void hide_selected_document();
    // Hands the selected attachment's staged file to the system's viewer, as the preview's "Открыть" does.
    void open_selected();
    // Opens the rule dialog for the selected attachment's sender, the attachment its example.
    void rule_from_selected();
    // The hint over an empty list: add a mailbox first, or synchronise.
    void update_hint();

Q_SIGNALS:
    void sync_asked();
    // The hint's link to the Accounts tab was followed.
    void accounts_asked();
    void status_message(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // "Показать ещё": the next page under the rows listed, read alone; throws on a failure to read.
    void read_more();
    // What one read shows, and how many rows the query gave before hidden ones were left out.
    struct InboxPage {
        std::vector<InboxRow> rows;
        qint64 fetched = 0;
    };
    // The rest of the first page, read with the same rules once the first screen is shown.
    struct InboxRest {
        InboxRest(Repository::ReadableRules rules, const QString& root)
            : unreadable(std::move(rules.unreadable)), runner(std::move(rules.rules), root)
        {
        }
        std::vector<RuleFailure> unreadable;
        RuleRunner runner;
        qint64 fetched = 0; // rows the first screen's query gave
        bool done = false;  // the rest is in the list too
    };
    // A selected attachment as stored and as the rules see it, for the preview.
    struct Previewed {
        Attachment stored;
        Attachment item;
        std::shared_ptr<RuleRunner> runner;
    };

    void build_bar(QHBoxLayout* bar);
    // refresh(), sizing the columns or not.
    void reread(bool fit);
    // The model row that shows attachment id, -1 when none.
    [[nodiscard]] int row_of(qint64 id) const;
    void build_hint();
    // The rows' context menu: the bar's actions and opening the file, on the selected row.
    void build_menu();
    // The selected attachment as stored; none, after a warning when it is gone, when there is none.
    [[nodiscard]] std::optional<Attachment> selected_attachment(const QString& title);
    [[nodiscard]] QString output_root() const;
    [[nodiscard]] InboxPage read(RuleRunner& runner, int limit, int offset);
    // rows without the attachments whose content the user hid.
    [[nodiscard]] std::vector<Row> without_hidden(std::vector<Row> rows);
    [[nodiscard]] qint64 visible_unfiled();
    // A path under the output root as the part below it (native separators); others unchanged.
    [[nodiscard]] QString below_output(const QString& path) const;
    void start();
    // The first screen's count under the list, and the rows the page will have.
    void count_first_page(qint64 shown);
    void complete();
    // The line and button under the list for a page of shown rows, fetched by its queries.
    void show_more(qint64 shown, qint64 fetched);
    // Counts the unfiled rows on a thread of its own; counted_later() takes the count.
    void count_later();
    void counted_later(const Repository::CountState& state, int generation, std::optional<qint64> count);
    void show_rule_notice(const QString& notice);
    void update_buttons();
    [[nodiscard]] std::optional<Previewed> read_previewed(qint64 id);
    // The preview's warning about a filed document like this one; empty when there is none.
    [[nodiscard]] QString filed_before(const Attachment& item);
    void file_previewed(const PreviewDialog& dialog, const Attachment& item);

    Database& m_db;
    Repository& m_repo;
    AttachmentProcessor& m_processor;
    Prompter& m_prompter;
    QString m_root;
    Links m_links;
    // How the next reload fills the list: first_screen_first only until the first one.
    FirstInbox m_first;
    InboxModel* m_model = nullptr;
    QTableView* m_view = nullptr;
    QPushButton* m_sync_button = nullptr;
    QPushButton* m_preview_button = nullptr;
    QPushButton* m_not_document = nullptr;
    std::vector<QAction*> m_row_actions;
    QLabel* m_hint = nullptr;
    MoreRows m_more;
    // The list holds only the first screen of its page; finish() adds the rest.
    bool m_partial = false;
    std::unique_ptr<InboxRest> m_rest;
    // Rows the list's queries gave, hidden ones included: where the next page starts.
    qint64 m_fetched = 0;
    QString m_rule_notice;
    // The count running, if any; it ends within a count's time, and the tab waits for it when it goes.
    QThread* m_counter = nullptr;
    // Whether a read since it began wants a count of its own once it ends.
    bool m_count_again = false;
    // Which count the line under the list waits for: a later read makes earlier counts stale.
    int m_count_generation = 0;
};

} // namespace quillby
