#include "dovecot_fixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTcpServer>
#include <QThread>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdexcept>

namespace quillby::test {

namespace {

struct RunUser {
    uid_t uid;
    gid_t gid;
};

RunUser nobody()
{
    const passwd* pw = getpwnam("nobody");
    if (!pw)
        throw std::runtime_error("the user 'nobody' is missing; Dovecot cannot run as root");
    return {pw->pw_uid, pw->pw_gid};
}

int free_port()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("cannot find a free port on 127.0.0.1");
    return probe.serverPort();
}

void write_text(const QString& path, const QByteArray& text)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text) != text.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

std::string require_program(const char* name)
{
    const QString path = QStandardPaths::findExecutable(
        QString::fromLatin1(name),
        {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin"), QStringLiteral("/sbin"), QStringLiteral("/bin")});
    if (path.isEmpty())
        throw std::runtime_error(std::string("the program '") + name +
                                 "' is not installed (the test command installs dovecot-imapd)");
    return path.toStdString();
}

// The default namespace written out, with the mailboxes that carry a SPECIAL-USE attribute; nothing
// when there are none, so the server keeps its built-in default.
QByteArray special_use_namespace(const std::vector<std::pair<QByteArray, QByteArray>>& special_use)
{
    if (special_use.empty())
        return {};
    QByteArray block = "namespace inbox {\n  inbox = yes\n  separator = .\n";
    for (const auto& [name, attribute] : special_use)
        block += "  mailbox \"" + name + "\" {\n    special_use = " + attribute + "\n  }\n";
    return block + "}\n";
}

} // namespace

DovecotFixture::DovecotFixture() : DovecotFixture(Options{}) {}

DovecotFixture::DovecotFixture(const Options& options)
    : m_dir(QDir(QDir::tempPath()).filePath(QStringLiteral("quillby-dovecot-XXXXXX")))
{
    if (!m_dir.isValid())
        throw std::runtime_error("cannot create a temporary folder for Dovecot");
    require_program("dovecot");
    m_drop_privileges = geteuid() == 0;
    if (m_drop_privileges)
        require_program("setpriv");
    const QDir d(m_dir.path());
    for (const char* sub :
         {"run", "state", "log", "home/tester/Maildir/cur", "home/tester/Maildir/new", "home/tester/Maildir/tmp"})
        d.mkpath(QString::fromLatin1(sub));
    m_certs = std::make_unique<TestCertificates>(d.filePath(QStringLiteral("tls")), options.subject_alt_names);
    m_introspection_url = options.oauth_introspection_url;
    m_special_use = options.special_use;
    start();
}

DovecotFixture::~DovecotFixture()
{
    stop();
}

ImapClientOptions DovecotFixture::client_options() const
{
    ImapClientOptions o;
    o.ssl = ssl_configuration();
    return o;
}

ClientFactory DovecotFixture::client_factory() const
{
    const ImapClientOptions o = client_options();
    return [o](const QString& host, int port) { return connect_imap(host, port, o); };
}

void DovecotFixture::hand_over(const QString& path) const
{
    if (!m_drop_privileges)
        return;
    const RunUser u = nobody();
    if (::chown(QFile::encodeName(path).constData(), u.uid, u.gid) != 0)
        throw std::runtime_error("cannot hand " + path.toStdString() + " to nobody");
}

void DovecotFixture::start()
{
    const QDir d(m_dir.path());
    const uid_t uid = m_drop_privileges ? nobody().uid : geteuid();
    const gid_t gid = m_drop_privileges ? nobody().gid : getegid();
    const QByteArray root = QFile::encodeName(d.path());

    write_text(d.filePath(QStringLiteral("passwd")), "tester:{PLAIN}secret-pw:" + QByteArray::number(uid) + ':' +
                                                         QByteArray::number(gid) + "::" + root + "/home/tester::\n");

    QString error;
    for (int attempt = 0; attempt < 3; ++attempt) {
        m_port = free_port();
        const passwd* pw = getpwuid(uid);
        const group* gr = getgrgid(gid);
        const QByteArray user = pw ? QByteArray(pw->pw_name) : QByteArray::number(uid);
        const QByteArray grp = gr ? QByteArray(gr->gr_name) : QByteArray::number(gid);
        const QByteArray conf =
            "protocols = imap\n"
            "listen = 127.0.0.1\n"
            "base_dir = " +
            root +
            "/run\n"
            "state_dir = " +
            root +
            "/state\n"
            "instance_name = quillby-test-" +
            QFileInfo(d.path()).fileName().toUtf8() +
            "\n"
            "log_path = " +
            root +
            "/log/dovecot.log\n"
            "ssl = required\n"
            "ssl_cert = <" +
            QFile::encodeName(m_certs->cert_path()) +
            "\n"
            "ssl_key = <" +
            QFile::encodeName(m_certs->key_path()) +
            "\n"
            "auth_failure_delay = 0\n"

            "mail_location = maildir:~/Maildir\n"
            "first_valid_uid = " +
            QByteArray::number(uid) +
            "\n"
            "last_valid_uid = " +
            QByteArray::number(uid) +
            "\n"
            "first_valid_gid = " +
            QByteArray::number(gid) +
            "\n"
            "default_internal_user = " +
            user +
            "\n"
            "default_internal_group = " +
            grp +
            "\n"
            "default_login_user = " +
            user + "\n" +
            (m_introspection_url.isEmpty()
                 ? QByteArray()
                 : "auth_mechanisms = plain login xoauth2 oauthbearer\n"
                   // Every login asks the endpoint, so a token it stops accepting is refused at once.
                   "auth_cache_size = 0\n"
                   "passdb {\n  driver = oauth2\n  mechanisms = xoauth2 oauthbearer\n  args = " +
                       root + "/oauth2.conf.ext\n}\n") +
            special_use_namespace(m_special_use) + "passdb {\n  driver = passwd-file\n" +
            (m_introspection_url.isEmpty() ? QByteArray() : QByteArray("  mechanisms = plain login\n")) +
            "  args = " + root +
            "/passwd\n}\n"
            "userdb {\n  driver = passwd-file\n  args = " +
            root +
            "/passwd\n}\n"
            "service imap-login {\n"
            "  chroot =\n"
            "  inet_listener imap {\n    port = 0\n  }\n"
            "  inet_listener imaps {\n    port = " +
            QByteArray::number(m_port) +
            "\n    ssl = yes\n  }\n"
            "}\n"
            // No growing delay after failed logins: tests log in wrongly on purpose.
            "service anvil {\n  chroot =\n  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n}\n"
            "service ipc {\n  chroot =\n}\n";
        write_text(d.filePath(QStringLiteral("dovecot.conf")), conf);
        if (!m_introspection_url.isEmpty())
            write_text(d.filePath(QStringLiteral("oauth2.conf.ext")), "introspection_mode = post\n"
                                                                      "introspection_url = " +
                                                                          m_introspection_url.toUtf8() +
                                                                          "\n"
                                                                          "username_attribute = username\n"
                                                                          "active_attribute = active\n"
                                                                          "active_value = true\n"
                                                                          "timeout_msecs = 2000\n");

        if (m_drop_privileges) {
            // Every file the server reads or writes must belong to it.
            QStringList paths{d.path()};
            for (qsizetype i = 0; i < paths.size(); ++i) {
                hand_over(paths[i]);
                const QFileInfo info(paths[i]);
                if (info.isDir() && !info.isSymLink())
                    for (const QString& name :
                         QDir(paths[i]).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
                        paths << QDir(paths[i]).filePath(name);
            }
        }

        const QString dovecot = QString::fromStdString(require_program("dovecot"));
        const QStringList args{QStringLiteral("-F"), QStringLiteral("-c"), d.filePath(QStringLiteral("dovecot.conf"))};
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        if (m_drop_privileges)
            m_process.start(QString::fromStdString(require_program("setpriv")),
                            QStringList{QStringLiteral("--reuid=") + QString::fromUtf8(user),
                                        QStringLiteral("--regid=") + QString::fromUtf8(grp),
                                        QStringLiteral("--init-groups"), QStringLiteral("--"), dovecot} +
                                args);
        else
            m_process.start(dovecot, args);
        if (!m_process.waitForStarted(10000))
            throw std::runtime_error("cannot start dovecot: " + m_process.errorString().toStdString());

        // Ready once a verified TLS greeting comes back.
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 15000 && m_process.state() == QProcess::Running) {
            QSslSocket probe;
            probe.setSslConfiguration(ssl_configuration());
            probe.setPeerVerifyMode(QSslSocket::VerifyNone); // a host-name test may use a mismatching name
            probe.connectToHostEncrypted(QStringLiteral("127.0.0.1"), static_cast<quint16>(m_port));
            if (probe.waitForEncrypted(2000) && probe.waitForReadyRead(2000) && probe.readAll().startsWith("* OK"))
                return;
            probe.abort();
            QThread::msleep(30);
        }
        error = QString::fromLocal8Bit(m_process.readAll()) + log();
        stop();
        if (!error.contains(QStringLiteral("Address already in use")))
            break;
    }
    throw std::runtime_error("dovecot did not come up: " + error.toStdString());
}

void DovecotFixture::stop()
{
    stop_process(m_process, 10000);
}

QString DovecotFixture::maildir(const QString& mailbox) const
{
    const QString base = QDir(m_dir.path()).filePath(QStringLiteral("home/tester/Maildir"));
    if (mailbox.compare(QLatin1String("INBOX"), Qt::CaseInsensitive) == 0)
        return base;
    // Maildir++ keeps other mailboxes as dot folders named in modified UTF-7.
    return QDir(base).filePath(QLatin1Char('.') + QString::fromLatin1(ImapClient::modified_utf7(mailbox)));
}

void DovecotFixture::create_mailbox(const QString& mailbox)
{
    const QString dir = maildir(mailbox);
    for (const char* sub : {"", "/cur", "/new", "/tmp"}) {
        const QString path = dir + QString::fromLatin1(sub);
        QDir().mkpath(path);
        hand_over(path);
    }
    write_text(dir + QStringLiteral("/maildirfolder"), {});
    hand_over(dir + QStringLiteral("/maildirfolder"));
}

void DovecotFixture::deliver(const QByteArray& message, const QDateTime& internal_date, const QString& mailbox)
{
    const QString dir = maildir(mailbox);
    if (!QFileInfo::exists(dir + QStringLiteral("/cur")))
        create_mailbox(mailbox);
    // Dovecot numbers new files in name order: seconds, then the microseconds, so a strictly
    // increasing counter in both keeps UID order equal to delivery order.
    ++m_sequence;
    const qint64 secs = 1700000000 + m_sequence;
    const QString name = QStringLiteral("%1.M%2P%3Q%4.quillby-test,S=%5:2,")
                             .arg(secs)
                             .arg(m_sequence)
                             .arg(QCoreApplication::applicationPid())
                             .arg(m_sequence)
                             .arg(message.size());
    const QString tmp = dir + QStringLiteral("/tmp/") + name;
    write_text(tmp, message);
    const qint64 msecs = internal_date.toMSecsSinceEpoch();
    const timeval times[2] = {{static_cast<time_t>(msecs / 1000), 0}, {static_cast<time_t>(msecs / 1000), 0}};
    ::utimes(QFile::encodeName(tmp).constData(), times);
    hand_over(tmp);
    const QString cur = dir + QStringLiteral("/cur/") + name;
    if (!QFile::rename(tmp, cur))
        throw std::runtime_error("cannot deliver into " + cur.toStdString());
}

QList<QByteArray> DovecotFixture::imap(const std::vector<QByteArray>& commands) const
{
    QSslSocket socket;
    socket.setSslConfiguration(ssl_configuration());
    socket.connectToHostEncrypted(host(), static_cast<quint16>(m_port));
    if (!socket.waitForEncrypted(10000))
        throw std::runtime_error("cannot reach dovecot: " + socket.errorString().toStdString());
    QByteArray buffer;
    const auto line = [&]() -> QByteArray {
        for (;;) {
            const qsizetype end = buffer.indexOf("\r\n");
            if (end >= 0) {
                const QByteArray l = buffer.left(end);
                buffer.remove(0, end + 2);
                return l;
            }
            if (!socket.waitForReadyRead(10000))
                throw std::runtime_error("dovecot did not answer: " + socket.errorString().toStdString());
            buffer += socket.readAll();
        }
    };
    QList<QByteArray> untagged;
    (void)line(); // the greeting
    std::vector<QByteArray> all{"LOGIN " + user().toUtf8() + ' ' + password().toUtf8()};
    all.insert(all.end(), commands.begin(), commands.end());
    all.push_back("LOGOUT");
    for (std::size_t i = 0; i < all.size(); ++i) {
        const QByteArray tag = 't' + QByteArray::number(qulonglong(i));
        socket.write(tag + ' ' + all[i] + "\r\n");
        for (;;) {
            const QByteArray answer = line();
            if (!answer.startsWith(tag + ' ')) {
                untagged << answer;
                continue;
            }
            if (!answer.startsWith(tag + " OK"))
                throw std::runtime_error("dovecot refused " + all[i].left(60).toStdString() + ": " +
                                         answer.toStdString());
            break;
        }
    }
    return untagged;
}

void DovecotFixture::create_over_imap(const QByteArray& mailbox) const
{
    (void)imap({"CREATE " + mailbox});
}

void DovecotFixture::append(const QByteArray& mailbox, const QByteArray& message) const
{
    (void)imap({"APPEND " + mailbox + " {" + QByteArray::number(message.size()) + "+}\r\n" + message});
}

void DovecotFixture::renumber_mailbox(qint64 uidvalidity, const QString& mailbox)
{
    const QDir dir(maildir(mailbox));
    for (const QString& name : dir.entryList({QStringLiteral("dovecot*")}, QDir::Files))
        QFile::remove(dir.filePath(name));
    const QString list = dir.filePath(QStringLiteral("dovecot-uidlist"));
    write_text(list, "3 V" + QByteArray::number(uidvalidity) + " N1\n");
    hand_over(list);
}

void DovecotFixture::remove_message(int n, const QString& mailbox)
{
    const QStringList files = message_files(mailbox);
    if (n < 1 || n > files.size() || !QFile::remove(maildir(mailbox) + QStringLiteral("/cur/") + files.at(n - 1)))
        throw std::runtime_error("no message " + std::to_string(n) + " to remove");
}

QStringList DovecotFixture::message_files(const QString& mailbox) const
{
    return QDir(maildir(mailbox) + QStringLiteral("/cur")).entryList(QDir::Files, QDir::Name);
}

QString DovecotFixture::maildir_path(const QString& relative) const
{
    return QDir(QDir(m_dir.path()).filePath(QStringLiteral("home/tester/Maildir"))).filePath(relative);
}

QString DovecotFixture::log() const
{
    QFile f(QDir(m_dir.path()).filePath(QStringLiteral("log/dovecot.log")));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

} // namespace quillby::test
