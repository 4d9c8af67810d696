#include "scale_folder.h"

#include "quillby/base/database.h"

#include <QDate>
#include <QDateTime>
#include <QTime>
#include <QVariant>

#include <algorithm>

namespace quillby::bench {

namespace {

quint32 next(quint32& seed)
{
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
}

} // namespace

const char* const RARE_COMPANY = "ООО «Единорог»";
const char* const FREQUENT_COMPANY = "ООО «Частая Компания»";
const char* const ABSENT = "Несуществующее";
const char* const RARE_WORD = "субаренда";
const char* const FREQUENT_WORD = "неустойка";

QString u(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

Words::Words()
{
    static const char* const syllables[] = {"ка", "ро", "ми", "ну", "те", "ла", "во", "зи", "ша", "пе",
                                            "ды", "го", "ре", "би", "ту", "жа", "со", "ли", "фа", "чу"};
    quint32 seed = 12345;
    for (int i = 0; i < 3000; ++i) {
        QString word;
        const int length = 2 + static_cast<int>(next(seed) % 3);
        for (int k = 0; k < length; ++k)
            word += u(syllables[next(seed) % 20]);
        m_words << word;
    }
}

QString Words::text(qint64 id) const
{
    quint32 seed = static_cast<quint32>(id * 2654435761u);
    QStringList out;
    for (int i = 0; i < 40; ++i)
        out << m_words.at(static_cast<qsizetype>(next(seed) % static_cast<quint32>(m_words.size())));
    if (id == 8)
        out[20] = u(RARE_WORD);
    if (id % 3 == 0 && id / 3 <= FREQUENT_ROWS)
        out[10] = u(FREQUENT_WORD);
    return out.join(QLatin1Char(' '));
}

void drop_newer_schema(Database& db)
{
    for (const char* sql : {"DROP TRIGGER attachment_search_insert", "DROP TRIGGER attachment_search_update",
                            "DROP TRIGGER attachment_search_delete", "DROP TRIGGER attachment_search_sender",
                            "DROP TABLE attachment_search", "DROP TABLE search_backfill",
                            "DROP INDEX idx_messages_retired", "DROP INDEX idx_actions_attachment"})
        db.execute(QString::fromLatin1(sql));
}

void fill(Database& db, qint64 rows)
{
    db.execute(QStringLiteral("INSERT INTO accounts(label,provider,email,host,username) VALUES('Бухгалтерия',"
                              "'Generic IMAP','buh@firma.ru','imap.firma.ru','buh')"));
    const qint64 messages = rows / 2;
    const QDateTime start(QDate(2015, 1, 1), QTime(8, 0), Qt::UTC);
    for (qint64 first = 1; first <= messages; first += 20000) {
        db.transaction([&] {
            for (qint64 m = first; m <= std::min(messages, first + 19999); ++m) {
                const QString uid = m % 100 == 0 ? QStringLiteral("v1:%1").arg(m) : QString::number(m);
                const QString received =
                    start.addSecs(m * (315360000 / std::max<qint64>(messages, 1))).toString(Qt::ISODate);
                db.execute(QStringLiteral("INSERT INTO messages(id,account_id,mailbox,uid,received_at,sender,subject) "
                                          "VALUES(?,1,'INBOX',?,?,?,?)"),
                           {m, uid, QString(received.left(19) + QStringLiteral("+00:00")),
                            QStringLiteral("buh%1@partner%2.ru").arg(m % 50).arg(m % 500),
                            QStringLiteral("Документы %1").arg(m)});
                for (int k = 0; k < 2; ++k) {
                    const qint64 id = 2 * m - 1 + k;
                    QString company = QStringLiteral("ООО «Контрагент %1»").arg(id % 2000);
                    if (id == 6)
                        company = u(RARE_COMPANY);
                    else if (id % 3 == 1 && id / 3 < FREQUENT_ROWS)
                        company = u(FREQUENT_COMPANY);
                    const bool filed = id % 2 == 0;
                    db.execute(
                        QStringLiteral("INSERT INTO attachments(id,message_id,attachment_index,original_filename,"
                                       "content_type,size,checksum,staging_path,category,confidence,company,"
                                       "company_inn,document_number,status,suggested_folder,suggested_name,"
                                       "processed_at) VALUES(?,?,?,?,'application/pdf',48213,?,?,?,'HIGH',?,?,"
                                       "?,?,?,?,?)"),
                        {id, m, k + 1, QStringLiteral("%1 %2.pdf").arg(k ? u("Акт") : u("Счёт")).arg(id),
                         QStringLiteral("%1").arg(id, 64, 16, QLatin1Char('0')),
                         QStringLiteral("/staging/1/INBOX/%1/00%2_file.pdf").arg(m).arg(k + 1),
                         k ? QStringLiteral("Act") : QStringLiteral("Invoice"), company,
                         QStringLiteral("77%1").arg(id % 100000000, 8, 10, QLatin1Char('0')),
                         QStringLiteral("%1-%2").arg(k ? u("А") : u("СЧ")).arg(id),
                         filed ? QStringLiteral("PROCESSED") : QStringLiteral("NEW"),
                         filed ? QStringLiteral("/out/2024") : QString(),
                         filed ? QStringLiteral("file-%1.pdf").arg(id) : QString(),
                         filed ? QVariant(QStringLiteral("2024-05-01 10:00:00")) : QVariant()});
                    if (filed)
                        db.execute(QStringLiteral("INSERT INTO actions(attachment_id,action_type,source_path,"
                                                  "destination_path,created_dirs) VALUES(?,'COPY',?,?,'[]')"),
                                   {id, QStringLiteral("/staging/%1").arg(id), QStringLiteral("/out/%1").arg(id)});
                }
            }
        });
    }
}

} // namespace quillby::bench
