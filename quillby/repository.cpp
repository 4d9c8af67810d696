#include "repository.h"

#include "errors.h"

#include <QLoggingCategory>

namespace quillby {

namespace {
Q_LOGGING_CATEGORY(lcRepository, "quillby.repository")

Json variant_to_json(const QVariant& v)
{
    if (v.isNull())
        return nullptr;
    switch (v.typeId()) {
    case QMetaType::Bool: return v.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong: return v.toLongLong();
    case QMetaType::Double: return v.toDouble();
    case QMetaType::QStringList:
    case QMetaType::QVariantList: {
        Json arr = Json::array();
        for (const QVariant& item : v.toList())
            arr.push_back(variant_to_json(item));
        return arr;
    }
    default: return v.toString().toStdString();
    }
}
} // namespace

Repository::Repository(Database& db) : m_db(db) {}

std::vector<Row> Repository::accounts()
{
    return m_db.query(QStringLiteral("SELECT * FROM accounts ORDER BY label"));
}

std::optional<Row> Repository::account(qint64 account_id)
{
    auto rows = m_db.query(QStringLiteral("SELECT * FROM accounts WHERE id=?"), {account_id});
    if (rows.empty())
        return std::nullopt;
    return rows.front();
}

qint64 Repository::save_account(const QVariantMap& data, std::optional<qint64> account_id)
{
    QVariantList values;
    for (const char* key : {"label", "provider", "email", "host", "port", "username"}) {
        const QString name = QString::fromLatin1(key);
        if (!data.contains(name))
            throw InvalidValueError(QStringLiteral("Missing account field: ") + name);
        values.append(data.value(name));
    }
    values.append(data.contains(QStringLiteral("enabled")) ? data.value(QStringLiteral("enabled")).toLongLong()
                                                           : qlonglong(1));
    const QVariant mailboxes = data.contains(QStringLiteral("mailboxes"))
                                   ? data.value(QStringLiteral("mailboxes"))
                                   : QVariant(QStringList{QStringLiteral("INBOX")});
    values.append(json_text(variant_to_json(mailboxes), NonAscii::Escape));
    values.append(data.contains(QStringLiteral("sync_period_days"))
                      ? data.value(QStringLiteral("sync_period_days"))
                      : QVariant(qlonglong(30)));

    if (account_id && *account_id != 0) {
        values.append(*account_id);
        m_db.execute(QStringLiteral("UPDATE accounts SET label=?,provider=?,email=?,host=?,port=?,username=?,"
                                    "enabled=?,mailboxes=?,sync_period_days=? WHERE id=?"),
                     values);
        return *account_id;
    }
    return m_db
        .execute(QStringLiteral("INSERT INTO accounts(label,provider,email,host,port,username,enabled,mailboxes,"
                                "sync_period_days) VALUES(?,?,?,?,?,?,?,?,?)"),
                 values)
        .last_insert_id;
}

std::vector<Row> Repository::attachments(const QString& status, const QString& search, int limit, int offset)
{
    QString sql = QStringLiteral("SELECT a.*,m.account_id,m.mailbox,m.uid,m.received_at,m.sender,m.subject "
                                 "FROM attachments a JOIN messages m ON m.id=a.message_id");
    QStringList conditions;
    QVariantList params;
    if (!status.isEmpty()) {
        conditions << QStringLiteral("a.status=?");
        params << status;
    }
    if (!search.isEmpty()) {
        conditions << QStringLiteral("(a.original_filename LIKE ? OR m.sender LIKE ? OR a.company LIKE ? OR "
                                     "a.category LIKE ? OR a.document_number LIKE ?)");
        const QString pattern = QLatin1Char('%') + search + QLatin1Char('%');
        for (int i = 0; i < 5; ++i)
            params << pattern;
    }
    if (!conditions.isEmpty())
        sql += QStringLiteral(" WHERE ") + conditions.join(QStringLiteral(" AND "));
    sql += QStringLiteral(" ORDER BY m.received_at DESC,a.id DESC LIMIT ? OFFSET ?");
    params << limit << offset;
    return m_db.query(sql, params);
}

std::vector<Json> Repository::rules()
{
    std::vector<Json> out;
    for (const Row& row : m_db.query(QStringLiteral("SELECT * FROM rules ORDER BY priority,id"))) {
        Json rule = Json::object();
        for (const auto& [column, value] : row.items()) {
            const std::string key = column.toStdString();
            if (column == QLatin1String("conditions") || column == QLatin1String("actions"))
                rule[key] = parse_json(value.toString());
            else
                rule[key] = variant_to_json(value);
        }
        out.push_back(std::move(rule));
    }
    return out;
}

Attachment Repository::attachment(const Row& row)
{
    Attachment item;
    item.account_id = row.integer(QStringLiteral("account_id"));
    item.mailbox = row.text(QStringLiteral("mailbox"));
    item.message_uid = row.text(QStringLiteral("uid"));
    item.attachment_index = row.integer(QStringLiteral("attachment_index"));
    item.received_at = parse_iso_datetime(row.text(QStringLiteral("received_at")));
    if (!item.received_at.isValid()) {
        // The schema allows a null or foreign value; such a row still lists, dated by its intake.
        qCWarning(lcRepository) << "attachment" << row.integer(QStringLiteral("id"))
                                << "has an unreadable received time" << row.text(QStringLiteral("received_at"))
                                << "- using its created_at";
        item.received_at = parse_iso_datetime(row.text(QStringLiteral("created_at")));
        if (!item.received_at.isValid())
            item.received_at = QDateTime::currentDateTimeUtc().toOffsetFromUtc(0);
    }
    item.sender = row.text(QStringLiteral("sender"));
    item.subject = row.text(QStringLiteral("subject"));
    item.original_filename = row.text(QStringLiteral("original_filename"));
    item.content_type = row.text(QStringLiteral("content_type"));
    item.size = row.integer(QStringLiteral("size"));
    item.checksum = row.text(QStringLiteral("checksum"));
    item.staging_path = row.text(QStringLiteral("staging_path"));
    if (!row.is_null(QStringLiteral("id")))
        item.id = row.integer(QStringLiteral("id"));
    item.category = row.text(QStringLiteral("category"));
    item.confidence = row.text(QStringLiteral("confidence"));
    item.company = row.text(QStringLiteral("company"));
    item.document_number = row.text(QStringLiteral("document_number"));
    item.document_date = row.text(QStringLiteral("document_date"));
    item.amount = row.text(QStringLiteral("amount"));
    item.currency = row.text(QStringLiteral("currency"));
    item.status = row.text(QStringLiteral("status"));
    return item;
}

} // namespace quillby
