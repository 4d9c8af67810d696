// One synchronisation of one account in a process of its own, for tests and benchmarks that kill
// it at random moments:
//   quillby_sync_child <database> <staging root> <account id> <password> <CA certificate file>
#include "quillby/base/database.h"
#include "quillby/mail/imap_client.h"
#include "quillby/mail/imap_service.h"

#include <QCoreApplication>
#include <QSslCertificate>
#include <QStringList>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 6) {
        std::fprintf(stderr, "usage: quillby_sync_child DATABASE STAGING ACCOUNT PASSWORD CA\n");
        return 2;
    }
    try {
        quillby::Database db(args.at(1));
        quillby::ImapClientOptions options;
        options.ssl.addCaCertificates(QSslCertificate::fromPath(args.at(5)));
        quillby::ImapService imap(db, args.at(2), [options](const QString& host, int port) {
            return quillby::connect_imap(host, port, options);
        });
        const auto rows = db.query(QStringLiteral("SELECT * FROM accounts WHERE id=?"), {args.at(3).toLongLong()});
        if (rows.empty())
            return 2;
        const quillby::SyncResult r = imap.sync(rows.front(), args.at(4));
        std::printf("%d %d\n", r.messages, r.attachments);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
