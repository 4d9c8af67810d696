#include "quillby/ui/main_window.h"

#include "quillby/base/errors.h"
#include "quillby/ui/accounts_tab.h"
#include "quillby/ui/desktop_browser.h"
#include "quillby/ui/history_tab.h"
#include "quillby/ui/message_box.h"
#include "quillby/ui/sync_controller.h"

#include <QCheckBox>
#include <QDir>
#include <QLoggingCategory>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <vector>

namespace quillby {

namespace {

Q_LOGGING_CATEGORY(lcWindow, "quillby.ui")

} // namespace

MainWindow::MainWindow(Database& db, const QString& data_root, Prompter* prompter, BrowserOpener* browser,
                       FirstInbox first_inbox)
    : QMainWindow(nullptr), m_db(db), m_root(data_root), m_repo(db), m_credentials(),
      m_imap(db, QDir(data_root).filePath(QStringLiteral("staging"))), m_processor(db)
{
    if (!prompter) {
        m_own_prompter = std::make_unique<Prompter>();
        prompter = m_own_prompter.get();
    }
    if (!browser) {
        m_own_browser = std::make_unique<DesktopBrowser>();
        browser = m_own_browser.get();
    }
    m_browser = browser;
    m_prompter = prompter;
    m_sign_in = std::make_unique<AccountSignIn>(m_db, m_repo, m_credentials, *m_browser,
                                                [this] { return m_sync && m_sync->closing(); });

    setWindowTitle(QStringLiteral("Quillby — вложения из почты в правильные папки"));
    resize(1280, 800);

    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("tabs"));
    setCentralWidget(m_tabs);

    build_inbox(first_inbox);
    build_processed();
    build_rules();
    build_undo();
    build_accounts();
    build_settings();
    build_export();
    build_sync_progress();

    // The window must come up even when stored data cannot be shown; the failure is reported.
    try {
        refresh_all();
    } catch (const std::exception& e) {
        qCWarning(lcWindow) << "first refresh failed:" << e.what();
        statusBar()->showMessage(QStringLiteral("Ошибка обновления: ") + message_of(e));
    }
}

MainWindow::~MainWindow()
{
    m_accounts->stop_test();
    stop_worker();
}

QTableWidget* MainWindow::table(const QStringList& headers)
{
    return make_table_widget(headers);
}

void MainWindow::populate(QTableWidget* table, const std::vector<TableRow>& rows)
{
    fill_table_widget(table, rows);
}

void MainWindow::populate(QTableWidget* table, const std::vector<TableRow>& rows, const CellDecorator& decorate)
{
    fill_table_widget(table, rows, decorate);
}

std::optional<qint64> MainWindow::selected_id(QTableWidget* table) const
{
    return quillby::selected_id(table);
}

void MainWindow::refresh_all()
{
    m_inbox_tab->reload();
    // The history lists are filled when their tab is shown or their list is asked for: a long
    // history would otherwise weigh on every start and every refresh.
    m_processed_tab->mark_stale();
    m_undo_tab->mark_stale();
    refresh_rules();
    refresh_accounts();
    refresh_shown();
    // Synchronising and filing change which pictures intake left out.
    refresh_hidden();
}

QString MainWindow::default_output_root()
{
    return QDir::toNativeSeparators(QDir::home().filePath(QStringLiteral("Documents/Quillby")));
}

} // namespace quillby
