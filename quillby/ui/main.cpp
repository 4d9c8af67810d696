#include "quillby/ui/main.h"

#include "quillby/base/app_log.h"
#include "quillby/base/database.h"
#include "quillby/base/errors.h"
#include "quillby/base/settings.h"
#include "quillby/mail/imap_service.h"
#include "quillby/ui/main_window.h"
#include "quillby/ui/message_box.h"

#include <QAction>
#include <QApplication>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QLockFile>
#include <QMenu>
#include <QSignalBlocker>
#include <QStyleFactory>
#include <QSystemTrayIcon>
#include <QTranslator>

#include <cstdio>
#include <memory>

namespace quillby {

namespace {

const QString CONSENT_TITLE = QStringLiteral("Первый запуск Quillby");
const QString CONSENT_TEXT = QStringLiteral("Продолжая, вы принимаете EULA и Privacy Notice Quillby. Почтовые данные и "
                                            "вложения обрабатываются локально.\n\nПродолжить?");

} // namespace

QString data_root()
{
    const QByteArray base_env = qgetenv("LOCALAPPDATA");
    const QString base =
        qEnvironmentVariableIsSet("LOCALAPPDATA") ? QString::fromLocal8Bit(base_env) : QDir::homePath();
    // An empty LOCALAPPDATA leaves the data root relative to the working directory.
    const QString root =
        base.isEmpty() ? QStringLiteral("Brantel/Quillby") : QDir(base).filePath(QStringLiteral("Brantel/Quillby"));
    if (!QDir().mkpath(root))
        throw std::runtime_error(QString(QStringLiteral("Cannot create data folder ") + root).toStdString());
    return root;
}

QString program_folder(const QString& app_dir)
{
    const auto has_resources = [](const QString& folder) {
        return QFileInfo(QDir(folder).filePath(QStringLiteral("resources"))).isDir();
    };
    if (has_resources(app_dir))
        return app_dir;
#ifdef QUILLBY_DATA_FROM_BIN
    const QString installed = QDir::cleanPath(QDir(app_dir).filePath(QStringLiteral(QUILLBY_DATA_FROM_BIN)));
    if (has_resources(installed))
        return installed;
#endif
#ifdef QUILLBY_SOURCE_DIR
    const QString source = QStringLiteral(QUILLBY_SOURCE_DIR);
    if (QFileInfo(QDir(source).filePath(QStringLiteral("quillby"))).isDir() && has_resources(source))
        return source;
#endif
    return app_dir;
}

QString resource(const QString& name)
{
    return QDir(program_folder(QCoreApplication::applicationDirPath())).filePath(QStringLiteral("resources/") + name);
}

QString guide_path()
{
    return QDir(program_folder(QCoreApplication::applicationDirPath())).filePath(QStringLiteral("docs/guide.ru.md"));
}

namespace {

// Style, Qt's own texts and the window icon. qt_texts must outlive the event loop.
void set_up_look(QTranslator& qt_texts)
{
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // The interface speaks Russian; Qt's own buttons and choosers should too ("Да", "Отмена").
    if (qt_texts.load(QLocale(QLocale::Russian, QLocale::Russia), QStringLiteral("qtbase"), QStringLiteral("_"),
                      QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(&qt_texts);
    QApplication::setWindowIcon(QIcon(resource(QStringLiteral("quillby-dev.ico"))));
}

// The log file of the data root, receiving Qt's messages while this object lives.
class InstalledLog {
public:
    explicit InstalledLog(const QString& root) : m_log(QDir(root).filePath(QStringLiteral("quillby.log")))
    {
        install_log_handler(&m_log);
    }
    ~InstalledLog() { install_log_handler(nullptr); }
    InstalledLog(const InstalledLog&) = delete;
    InstalledLog& operator=(const InstalledLog&) = delete;

private:
    RotatingLog m_log;
};

// The first process to hold the lock is the only one running, so runs left "RUNNING" belong to a
// process that ended without finishing them.
void close_runs_left_running(QLockFile& instance, Database& db)
{
    instance.setStaleLockTime(0);
    if (!instance.tryLock(0))
        return;
    try {
        close_interrupted_runs(db);
    } catch (const std::exception& e) {
        qWarning() << "could not close interrupted synchronisation runs:" << e.what();
    }
}

// Asked once; false when the user declines.
bool consented(Database& db, Prompter& prompter)
{
    if (Settings(db).flag(SettingKey::LegalAccepted))
        return true;
    if (prompter.question(nullptr, CONSENT_TITLE, CONSENT_TEXT) != QMessageBox::Yes)
        return false;
    Settings(db).set_flag(SettingKey::LegalAccepted, true);
    return true;
}

// The tray's menu: open the window, synchronise now, pause automatic processing, quit.
std::unique_ptr<QMenu> tray_menu(QApplication& app, MainWindow& window)
{
    auto menu = std::make_unique<QMenu>();
    auto* open = new QAction(QStringLiteral("Открыть Quillby"), menu.get());
    auto* sync_now = new QAction(QStringLiteral("Синхронизировать сейчас"), menu.get());
    auto* pause = new QAction(QStringLiteral("Приостановить автообработку"), menu.get());
    pause->setCheckable(true);
    auto* quit = new QAction(QStringLiteral("Выход"), menu.get());
    for (QAction* action : {open, sync_now, pause, quit})
        menu->addAction(action);

    QObject::connect(open, &QAction::triggered, &window, [&window] {
        window.showNormal();
        window.raise();
        window.activateWindow();
    });
    QObject::connect(sync_now, &QAction::triggered, &window, &MainWindow::sync);
    QObject::connect(pause, &QAction::toggled, &window, [&window](bool paused) { window.set_auto_sync(!paused); });
    QObject::connect(&window, &MainWindow::auto_sync_changed, pause, [pause](bool on) {
        const QSignalBlocker block(pause);
        pause->setChecked(!on);
    });
    QObject::connect(quit, &QAction::triggered, &app, [] { QCoreApplication::exit(0); });
    return menu;
}

// The program's own options; the window system's are QApplication's.
struct CommandLine {
    QCommandLineParser parser;
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Показать эту справку.")};
    QCommandLineOption version{{QStringLiteral("v"), QStringLiteral("version")}, QStringLiteral("Показать версию.")};

    CommandLine()
    {
        parser.setApplicationDescription(
            QStringLiteral("Quillby — вложения из почты в правильные папки.\nБез параметров открывает главное окно."));
        // -platform and -style stay whole words, as QApplication reads them.
        parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        parser.addOption(help);
        parser.addOption(version);
    }
};

} // namespace

int run(QApplication& app, Prompter& prompter)
{
    QTranslator qt_texts;
    set_up_look(qt_texts);

    const QString root = data_root();
    const InstalledLog log(root);

    Database db(QDir(root).filePath(QStringLiteral("quillby.sqlite3")));
    // Held while this process runs: a run found "RUNNING" without a live holder was cut short.
    QLockFile instance(QDir(root).filePath(QStringLiteral("quillby.lock")));
    close_runs_left_running(instance, db);

    if (!consented(db, prompter))
        return 0;

    // Shown at once: a long Inbox's first screen is painted before the rest of its page is read.
    MainWindow window(db, root, &prompter, nullptr, MainWindow::FirstInbox::first_screen_first);
    window.show();
    window.start_push();
    auto* tray = new QSystemTrayIcon(QApplication::windowIcon(), &app);
    const std::unique_ptr<QMenu> menu = tray_menu(app, window);
    // What a run started by the timer brought in; the notice leads to the Inbox.
    QObject::connect(&window, &MainWindow::documents_arrived, tray, [tray](int count) {
        if (QSystemTrayIcon::isSystemTrayAvailable() && QSystemTrayIcon::supportsMessages())
            tray->showMessage(QStringLiteral("Quillby"), QStringLiteral("Новых документов: %1").arg(count));
    });
    QObject::connect(tray, &QSystemTrayIcon::messageClicked, &window, &MainWindow::open_inbox);
    // A provider stopped accepting an account's sign-in: say so where the user looks while the
    // window is hidden.
    QObject::connect(&window, &MainWindow::sign_in_needed, tray, [tray](const QString& text) {
        tray->setToolTip(QString(QStringLiteral("Quillby — требуется вход: ") + text));
        if (QSystemTrayIcon::isSystemTrayAvailable() && QSystemTrayIcon::supportsMessages())
            tray->showMessage(QStringLiteral("Quillby: войдите снова"), text, QSystemTrayIcon::Warning);
    });
    tray->setContextMenu(menu.get());
    tray->show();

    const int status = QApplication::exec();
    delete tray;
    return status;
}

int main(int argc, char** argv)
{
    QCoreApplication::setOrganizationName(QStringLiteral("Brantel"));
    QCoreApplication::setApplicationName(QStringLiteral("Quillby"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QUILLBY_VERSION));

    // --help and --version are answered before any window system is touched, so that they work
    // without a display. Qt's own options (-platform, -style, ...) are still unknown here.
    QStringList raw;
    for (int i = 0; i < argc; ++i)
        raw << QString::fromLocal8Bit(argv[i]);
    CommandLine early;
    static_cast<void>(early.parser.parse(raw));
    if (early.parser.isSet(early.help) || early.parser.isSet(early.version)) {
        const QCoreApplication plain(argc, argv); // names the program in the usage line
        const QString answer = early.parser.isSet(early.help)
                                   ? early.parser.helpText()
                                   : QCoreApplication::applicationName() + QLatin1Char(' ') +
                                         QCoreApplication::applicationVersion() + QLatin1Char('\n');
        std::fputs(answer.toLocal8Bit().constData(), stdout);
        return 0;
    }

    QApplication app(argc, argv);
    QGuiApplication::setDesktopFileName(QStringLiteral("ru.brantel.Quillby"));
    // Qt has taken its own options out; whatever is left must be ours.
    CommandLine strict;
    if (!strict.parser.parse(QCoreApplication::arguments()) || !strict.parser.positionalArguments().isEmpty()) {
        const QString error = strict.parser.errorText().isEmpty() ? QStringLiteral("Лишние аргументы: ") +
                                                                        strict.parser.positionalArguments().join(u' ')
                                                                  : strict.parser.errorText();
        std::fprintf(stderr, "quillby: %s\nСправка: quillby --help\n", error.toLocal8Bit().constData());
        return 1;
    }

    Prompter prompter;
    try {
        return run(app, prompter);
    } catch (const std::exception& e) {
        // Start-up could not open its data folder, log or database: say why and end non-zero.
        const QString message = message_of(e);
        std::fprintf(stderr, "Quillby: %s\n", e.what());
        prompter.critical(nullptr, QStringLiteral("Quillby"), message);
        return 1;
    }
}

} // namespace quillby
