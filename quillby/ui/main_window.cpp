#include "quillby/ui/main_window.h"

#include "quillby/base/errors.h"
#include "quillby/ui/accounts_tab.h"
#include "quillby/ui/desktop_browser.h"
#include "quillby/ui/export_tab.h"
#include "quillby/ui/history_tab.h"
#include "quillby/ui/main.h"
#include "quillby/ui/message_box.h"
#include "quillby/ui/search_index_build.h"
#include "quillby/ui/sync_controller.h"
#include "quillby/ui/window_layout.h"

#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QKeySequence>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QShortcut>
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
    build_tabs(first_inbox);
    // Before the lists are filled, so that remembered column widths are not sized over.
    restore_layout(m_db, *this, QSize(1280, 800));

    // The window must come up even when stored data cannot be shown; the failure is reported.
    try {
        refresh_all();
    } catch (const std::exception& e) {
        qCWarning(lcWindow) << "first refresh failed:" << e.what();
        statusBar()->showMessage(QStringLiteral("Ошибка обновления: ") + message_of(e));
    }
    start_index_build();
}

void MainWindow::build_tabs(FirstInbox first_inbox)
{
    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("tabs"));
    m_tabs->setAccessibleName(QStringLiteral("Разделы"));
    m_tabs->setAccessibleDescription(QStringLiteral("Ctrl+Tab — следующий раздел"));
    setCentralWidget(m_tabs);

    build_inbox(first_inbox);
    build_processed();
    build_rules();
    build_undo();
    build_accounts();
    build_settings();
    build_export();
    build_sync_progress();
    build_help_menu();
    build_shortcuts();
}

// A data folder from before the full-text index gets it in the background; its last line leaves the
// status bar once the build ends, unless something else has been said meanwhile.
void MainWindow::start_index_build()
{
    m_index_build = new SearchIndexBuild(m_db, this);
    m_index_build->setObjectName(QStringLiteral("search_index_build"));
    connect(m_index_build, &SearchIndexBuild::status_message, this, [this](const QString& text) {
        if (!text.isEmpty()) {
            m_index_line = text;
            statusBar()->showMessage(text);
        } else if (!m_index_line.isEmpty() && statusBar()->currentMessage() == m_index_line) {
            statusBar()->clearMessage();
        }
    });
    // The search goes through the index from now on; a list narrowed by it reads again.
    connect(m_index_build, &SearchIndexBuild::finished, this, [this](bool complete) {
        if (complete && !search()->text().isEmpty())
            m_processed_tab->refresh();
    });
    try {
        m_index_build->start();
    } catch (const std::exception& e) {
        qCWarning(lcWindow) << "search index build not started:" << e.what();
    }
}

MainWindow::~MainWindow()
{
    try {
        save_layout(m_db, *this);
    } catch (const std::exception& e) {
        qCWarning(lcWindow) << "window layout not saved:" << e.what();
    }
    m_accounts->stop_test();
    m_export->stop();
    m_index_build->stop();
    stop_worker();
}

void MainWindow::build_shortcuts()
{
    // Window-wide, so that they work whichever tab has the focus; a modal dialog keeps them off.
    auto* sync_key = new QShortcut(QKeySequence(Qt::Key_F5), this);
    sync_key->setObjectName(QStringLiteral("sync_shortcut"));
    connect(sync_key, &QShortcut::activated, this, &MainWindow::sync);
    auto* find_key = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_F), this);
    find_key->setObjectName(QStringLiteral("search_shortcut"));
    connect(find_key, &QShortcut::activated, this, [this] {
        m_tabs->setCurrentWidget(m_processed_tab);
        search()->setFocus(Qt::ShortcutFocusReason);
        search()->selectAll();
    });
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

void MainWindow::build_help_menu()
{
    QMenu* help = menuBar()->addMenu(QStringLiteral("&Справка"));
    help->setObjectName(QStringLiteral("help_menu"));
    QAction* guide = help->addAction(QStringLiteral("&Руководство пользователя"), this, &MainWindow::open_guide);
    guide->setObjectName(QStringLiteral("open_guide"));
    guide->setShortcut(QKeySequence::HelpContents);
}

void MainWindow::open_guide()
{
    const QString path = guide_path();
    if (!QFileInfo(path).isFile()) {
        m_prompter->warning(this, QStringLiteral("Справка"),
                            QString(QStringLiteral("Руководство не найдено: ") + QDir::toNativeSeparators(path)));
        return;
    }
    if (!m_prompter->open_file(this, path))
        m_prompter->warning(this, QStringLiteral("Справка"),
                            QString(QStringLiteral("Не удалось открыть руководство: ") +
                                    QDir::toNativeSeparators(path) +
                                    QStringLiteral(". Откройте его любой программой для просмотра текста.")));
}

QString MainWindow::default_output_root()
{
    return QDir::toNativeSeparators(QDir::home().filePath(QStringLiteral("Documents/Quillby")));
}

} // namespace quillby
