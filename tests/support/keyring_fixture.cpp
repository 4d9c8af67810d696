#include "keyring_fixture.h"

#include "test_ca.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>

#include <stdexcept>

namespace quillby::test {

namespace {

QString require_program(const char* name)
{
    const QString path = QStandardPaths::findExecutable(QString::fromLatin1(name));
    if (path.isEmpty())
        throw std::runtime_error(std::string("the program '") + name +
                                 "' is not installed (the test command installs dbus and gnome-keyring)");
    return path;
}

} // namespace

KeyringFixture::KeyringFixture() : m_dir(QDir(QDir::tempPath()).filePath(QStringLiteral("quillby-keyring-XXXXXX")))
{
    if (!m_dir.isValid())
        throw std::runtime_error("cannot create a temporary folder for the keyring");
    const QString bus_daemon = require_program("dbus-daemon");
    const QString keyring = require_program("gnome-keyring-daemon");
    const QString dbus_send = require_program("dbus-send");

    // Services the bus activates inherit its environment, so keep them inside the folder too.
    const QDir d(m_dir.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("HOME"), d.filePath(QStringLiteral("home")));
    for (const char* var :
         {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
        const QString path = d.filePath(QString::fromLatin1(var).toLower());
        d.mkpath(path);
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        env.insert(QString::fromLatin1(var), path);
    }
    d.mkpath(QStringLiteral("home"));

    m_bus.setProcessEnvironment(env);
    m_bus.start(bus_daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                             QStringLiteral("--address=unix:path=") + d.filePath(QStringLiteral("bus")),
                             QStringLiteral("--print-address=1")});
    if (!m_bus.waitForStarted(5000))
        throw std::runtime_error("cannot start dbus-daemon");
    QElapsedTimer clock;
    clock.start();
    while (!m_bus.canReadLine() && clock.elapsed() < 5000 && m_bus.state() == QProcess::Running)
        m_bus.waitForReadyRead(100);
    m_address = m_bus.readLine().trimmed();
    if (m_address.isEmpty()) {
        stop();
        throw std::runtime_error("dbus-daemon did not report its address");
    }
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromUtf8(m_address));

    m_keyring.setProcessEnvironment(env);
    m_keyring.setProcessChannelMode(QProcess::MergedChannels);
    m_keyring.start(
        keyring, {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
    if (!m_keyring.waitForStarted(5000)) {
        stop();
        throw std::runtime_error("cannot start gnome-keyring-daemon");
    }
    // The unlock password: one newline (an empty stdin leaves the login collection uncreated).
    m_keyring.write("\n");
    m_keyring.waitForBytesWritten(5000); // no event loop runs here to flush it
    m_keyring.closeWriteChannel();

    // Only call the Secret Service once our daemon owns it; asking earlier would activate a second one.
    const QString owner_pid = QString::number(m_keyring.processId());
    clock.restart();
    bool ready = false;
    QString last;
    while (clock.elapsed() < 10000 && m_keyring.state() == QProcess::Running) {
        QProcess q;
        q.setProcessEnvironment(env);
        q.start(dbus_send, {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                            QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                            QStringLiteral("org.freedesktop.DBus.GetConnectionUnixProcessID"),
                            QStringLiteral("string:org.freedesktop.secrets")});
        q.waitForFinished(5000);
        const QString out = QString::fromUtf8(q.readAllStandardOutput());
        last = out + QString::fromUtf8(q.readAllStandardError());
        if (q.exitCode() == 0 && out.contains(QStringLiteral("uint32 ") + owner_pid)) {
            ready = true;
            break;
        }
        QThread::msleep(30);
    }
    if (!ready) {
        const QString output = QString::fromLocal8Bit(m_keyring.readAll());
        stop();
        throw std::runtime_error("gnome-keyring-daemon did not take org.freedesktop.secrets: " + output.toStdString() +
                                 " / " + last.toStdString());
    }

    m_had_previous = qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS");
    m_previous_address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_address);
}

KeyringFixture::~KeyringFixture()
{
    stop();
    if (m_address.isEmpty())
        return;
    if (m_had_previous)
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_previous_address);
    else
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
}

void KeyringFixture::stop()
{
    stop_process(m_keyring, 5000);
    stop_process(m_bus, 5000);
}

} // namespace quillby::test
