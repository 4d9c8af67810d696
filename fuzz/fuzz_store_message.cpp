// Feeds arbitrary bytes to message intake and to the header decoders: nothing may crash, hang or
// escape the staging folder, and intake must not throw for any message.

#include "quillby/base/database.h"
#include "quillby/mail/imap_service.h"
#include "quillby/mail/mime_header.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<quillby::Database> db;
    std::unique_ptr<quillby::ImapService> service;
    qint64 account = 0;

    Fixture()
    {
        db = std::make_unique<quillby::Database>(QDir(dir.path()).filePath(QStringLiteral("q.sqlite3")));
        account = db->execute(QStringLiteral("INSERT INTO accounts(label,provider,email,host,username) "
                                             "VALUES('f','p','e','h','u')"))
                      .last_insert_id;
        service = std::make_unique<quillby::ImapService>(*db, QDir(dir.path()).filePath(QStringLiteral("staging")));
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_store_message";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static Fixture fixture;
    static quint64 counter = 0;

    const QByteArray raw(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QString text = QString::fromUtf8(raw);
    (void)quillby::decoded(text);
    (void)quillby::mime::sender_address(text);
    (void)quillby::mime::parse_date(text);
    (void)quillby::mime::decode_base64_lenient(raw);
    (void)quillby::mime::header_text(quillby::mime::unfold(raw));

    try {
        fixture.service->store_message(fixture.account, QStringLiteral("INBOX"), QString::number(++counter), raw);
    } catch (const std::exception& e) {
        // Only the file system or the database may fail intake; neither does here.
        fprintf(stderr, "intake failed: %s\n", e.what());
        abort();
    }
    return 0;
}
