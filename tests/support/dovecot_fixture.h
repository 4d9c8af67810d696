#pragma once

#include "quillby/mail/imap_client.h"
#include "quillby/mail/imap_service.h"
#include "test_ca.h"

#include <QByteArray>
#include <QDateTime>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <QList>

#include <memory>
#include <utility>
#include <vector>

namespace quillby::test {

// A real Dovecot IMAP server for one test: its own folder, configuration, passwd-file user,
// Maildir and throwaway CA, listening with implicit TLS on 127.0.0.1 at a free port.
//
//   DovecotFixture server;                       // started and ready, or std::runtime_error
//   server.deliver(raw_message, QDateTime(...)); // into INBOX, INTERNALDATE = the given time
//   ImapService imap(db, staging, server.client_factory());
//   account: host server.host(), port server.port(), username server.user(), password server.password()
//
// Runs as `nobody` through setpriv when the tests run as root (Dovecot refuses root). Stopped by its
// process id in the destructor. Missing programs (dovecot, openssl, setpriv) give a clear failure.
class DovecotFixture {
public:
    struct Options {
        // subjectAltName of the server certificate; change it to test host-name checks.
        QString subject_alt_names = QLatin1String(TestCertificates::DEFAULT_NAMES);
        // When set, tokens for AUTH=XOAUTH2 and AUTH=OAUTHBEARER are checked by POSTing them to this
        // token-introspection URL; passwords still go to the passwd-file.
        QString oauth_introspection_url;
        // Mailboxes the server marks with a SPECIAL-USE attribute (RFC 6154), such as {"Archive", "\\Archive"};
        // ASCII names. They are created when first used, like any other.
        std::vector<std::pair<QByteArray, QByteArray>> special_use;
    };

    DovecotFixture();
    explicit DovecotFixture(const Options& options);
    ~DovecotFixture();
    DovecotFixture(const DovecotFixture&) = delete;
    DovecotFixture& operator=(const DovecotFixture&) = delete;

    [[nodiscard]] QString host() const { return QStringLiteral("127.0.0.1"); }
    [[nodiscard]] int port() const { return m_port; }
    [[nodiscard]] QString user() const { return QStringLiteral("tester"); }
    [[nodiscard]] QString password() const { return QStringLiteral("secret-pw"); }

    // The test CA's certificate file, and client settings that trust it.
    [[nodiscard]] QString ca_path() const { return m_certs->ca_path(); }
    [[nodiscard]] QSslConfiguration ssl_configuration() const { return m_certs->client_configuration(); }
    [[nodiscard]] ImapClientOptions client_options() const;
    // A factory for ImapService that trusts the test CA (host names are still checked).
    [[nodiscard]] ClientFactory client_factory() const;

    // Creates an empty mailbox (besides INBOX, which always exists).
    void create_mailbox(const QString& mailbox);

    // Puts a message into a mailbox as if delivered at `internal_date`. UIDs follow delivery order.
    void deliver(const QByteArray& message, const QDateTime& internal_date = QDateTime::currentDateTimeUtc(),
                 const QString& mailbox = QStringLiteral("INBOX"));

    // Commands of a session of the fixture's user, each given without its tag and sent as it stands (wire
    // forms are the caller's); a literal "{n+}" (LITERAL+) goes in the same bytes. Returns the untagged
    // lines of all answers; a tagged answer other than OK throws std::runtime_error.
    QList<QByteArray> imap(const std::vector<QByteArray>& commands) const;
    // CREATE and APPEND through IMAP, as another mail client would: the server notices at once, also
    // in a session that is idling. mailbox is the name in its wire form (modified UTF-7, quoted as needed).
    void create_over_imap(const QByteArray& mailbox) const;
    void append(const QByteArray& mailbox, const QByteArray& message) const;

    // Rebuilds a mailbox as a server migration does: the message files stay, Dovecot's UID list and
    // indexes go, and the next EXAMINE numbers the messages from 1 under the given UIDVALIDITY.
    void renumber_mailbox(qint64 uidvalidity, const QString& mailbox = QStringLiteral("INBOX"));
    // Removes the message delivered n-th into the mailbox (1 for the first).
    void remove_message(int n, const QString& mailbox = QStringLiteral("INBOX"));

    // The file names of the messages in a mailbox's cur/ folder; the flags follow ":2,".
    [[nodiscard]] QStringList message_files(const QString& mailbox = QStringLiteral("INBOX")) const;

    // A path under the user's Maildir, as Dovecot names its folders there.
    [[nodiscard]] QString maildir_path(const QString& relative) const;

    // The server's log, for failure messages.
    [[nodiscard]] QString log() const;

private:
    [[nodiscard]] QString maildir(const QString& mailbox) const;
    void start();
    void stop();
    void hand_over(const QString& path) const;

    QTemporaryDir m_dir;
    QString m_introspection_url;
    std::vector<std::pair<QByteArray, QByteArray>> m_special_use;
    std::unique_ptr<TestCertificates> m_certs;
    QProcess m_process;
    int m_port = 0;
    qint64 m_sequence = 0;
    bool m_drop_privileges = false;
};

} // namespace quillby::test
