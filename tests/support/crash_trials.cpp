#include "crash_trials.h"

#include "documents.h"
#include "dovecot_fixture.h"
#include "mime_builder.h"
#include "quillby/base/database.h"
#include "quillby/mail/imap_service.h"
#include "temp_root.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QThread>

#include <map>
#include <random>

namespace quillby::test {

namespace {

QString sha256(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

QString file_sha256(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? sha256(f.readAll()) : QString();
}

} // namespace

CrashTrialReport run_crash_trials(int trials, int messages, int max_delay_ms, unsigned seed)
{
    CrashTrialReport report;
    report.trials = trials;
    std::mt19937 random(seed);

    DovecotFixture server;
    // subject|file name -> checksum of what was sent
    std::map<QString, QString> expected;
    int delivered = 0;
    const auto deliver = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const int m = ++delivered;
            const QString subject = QStringLiteral("Message %1").arg(m);
            std::vector<Mime> parts{Mime::text(QStringLiteral("Documents attached"))};
            const int parts_count = 1 + m % 3;
            for (int p = 0; p < parts_count; ++p) {
                const QString name =
                    p == 0 ? QStringLiteral("Счёт %1.pdf").arg(m) : QStringLiteral("note %1-%2.txt").arg(m).arg(p);
                const QByteArray data =
                    p == 0
                        ? make_pdf({QStringLiteral("Счёт № %1 от 05.03.2025\nИтого: %2,00 руб.").arg(m).arg(m * 100)})
                        : QStringLiteral("note %1 of message %2\n").arg(p).arg(m).repeated(50 * p).toUtf8();
                parts.push_back(
                    Mime::attachment(name, data, p == 0 ? "application/pdf" : "text/plain", TransferEncoding::Base64));
                expected[subject + QLatin1Char('|') + name] = sha256(data);
            }
            server.deliver(
                Mime::multipart("mixed", parts)
                    .message(QStringLiteral("Buh <buh@example.org>"), subject, "Wed, 05 Mar 2025 10:20:30 +0000"));
        }
    };
    deliver(messages);

    TempRoot root;
    const QString db_path = root.file(QStringLiteral("quillby.sqlite3"));
    const QString staging = root.file(QStringLiteral("staging"));
    qint64 account = 0;
    {
        Database db(db_path);
        account = db.execute(QStringLiteral("INSERT INTO accounts(label,provider,email,host,port,username,"
                                            "sync_period_days) VALUES('Trial','Generic IMAP','t@example.org',?,?,?,0)"),
                             {server.host(), server.port(), server.user()})
                      .last_insert_id;
    }

    const auto start_child = [&](QProcess& child, const QString& database, const QString& folder) {
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QStringLiteral(QUILLBY_SYNC_CHILD),
                    {database, folder, QString::number(account), server.password(), server.ca_path()});
        if (child.waitForStarted(10000))
            return true;
        report.detail = QStringLiteral("the child did not start: ") + child.errorString();
        return false;
    };
    if (max_delay_ms <= 0) {
        // How long a whole first sync takes here: kills then fall anywhere inside one.
        const QString scratch = root.file(QStringLiteral("scratch.sqlite3"));
        QFile::copy(db_path, scratch);
        QProcess child;
        QElapsedTimer clock;
        clock.start();
        if (!start_child(child, scratch, root.file(QStringLiteral("scratch-staging"))))
            return report;
        child.waitForFinished(120000);
        max_delay_ms = static_cast<int>(clock.elapsed());
    }

    std::uniform_int_distribution<int> delay(0, max_delay_ms);
    // Mail keeps arriving between the kills, as it does, so every run has something to be cut in.
    const int arriving = qMax(1, messages / 4);
    for (int t = 0; t < trials; ++t) {
        if (t > 0)
            deliver(arriving);
        QProcess child;
        if (!start_child(child, db_path, staging))
            return report;
        if (!child.waitForFinished(delay(random))) {
            child.kill(); // SIGKILL: no clean-up of any kind
            child.waitForFinished(10000);
            ++report.killed;
        }
    }

    report.expected_parts = static_cast<int>(expected.size());

    // The next start, then a sync that must finish what the killed ones left.
    Database db(db_path);
    close_interrupted_runs(db);
    ImapService imap(db, staging, server.client_factory());
    (void)imap.sync(db.query(QStringLiteral("SELECT * FROM accounts WHERE id=?"), {account}).at(0), server.password());

    report.integrity_ok =
        db.query(QStringLiteral("PRAGMA integrity_check")).at(0).at(0).toString() == QLatin1String("ok");
    report.running_left =
        db.query(QStringLiteral("SELECT COUNT(*) FROM sync_runs WHERE status='RUNNING'")).at(0).at(0).toInt();

    std::map<QString, int> seen;
    QSet<QString> referenced;
    const auto note = [&report](const QString& what) {
        if (report.detail.isEmpty())
            report.detail = what;
    };
    for (const Row& row : db.query(QStringLiteral("SELECT m.subject, a.original_filename, a.checksum, a.staging_path "
                                                  "FROM attachments a JOIN messages m ON m.id=a.message_id"))) {
        const QString key = row.at(0).toString() + QLatin1Char('|') + row.at(1).toString();
        const QString path = row.at(3).toString();
        referenced.insert(QFileInfo(path).absoluteFilePath());
        const auto wanted = expected.find(key);
        if (wanted == expected.end()) {
            ++report.unexpected;
            note(QStringLiteral("unexpected row ") + key);
            continue;
        }
        ++seen[key];
        if (row.at(2).toString() != wanted->second || file_sha256(path) != wanted->second) {
            ++report.wrong_content;
            note(QStringLiteral("wrong content for ") + key);
        }
    }
    for (const auto& [key, checksum] : expected) {
        const int n = seen.count(key) ? seen[key] : 0;
        if (n == 0) {
            ++report.missing;
            note(QStringLiteral("missing ") + key);
        } else if (n > 1) {
            ++report.duplicated;
            note(QStringLiteral("duplicated ") + key);
        }
    }
    QDirIterator files(staging, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = QFileInfo(files.next()).absoluteFilePath();
        if (!referenced.contains(path)) {
            ++report.orphan_files;
            note(QStringLiteral("orphan file ") + path);
        }
    }
    return report;
}

} // namespace quillby::test
