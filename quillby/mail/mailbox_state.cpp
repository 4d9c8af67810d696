#include "quillby/mail/mailbox_state.h"

#include "quillby/analysis/safety.h"
#include "quillby/base/errors.h"

namespace quillby {

QString mailbox_state_key(qint64 account_id, const QString& mailbox)
{
    return QString(QStringLiteral("mailbox:") + QString::number(account_id) + QLatin1Char(':') + mailbox);
}

MailboxState load_mailbox_state(Database& db, qint64 account_id, const QString& mailbox)
{
    MailboxState state;
    Json value;
    try {
        value = db.setting(mailbox_state_key(account_id, mailbox));
    } catch (const InvalidValueError&) {
        return state; // damaged by hand: start afresh rather than stop every run
    }
    if (!value.is_object())
        return state;
    if (const auto v = value.find("uidvalidity"); v != value.end() && v->is_number_integer())
        state.uidvalidity = v->get<qint64>();
    if (const auto f = value.find("folder"); f != value.end() && f->is_string())
        state.folder = QString::fromStdString(f->get<std::string>());
    if (const auto r = value.find("retry"); r != value.end() && r->is_object()) {
        for (const auto& [uid, entry] : r->items()) {
            bool ok = false;
            const qint64 number = QString::fromStdString(uid).toLongLong(&ok);
            if (!ok || number <= 0 || !entry.is_object())
                continue;
            MailboxState::Retry retry;
            retry.attempts = entry.value("attempts", 0);
            retry.reason = QString::fromStdString(entry.value("reason", std::string()));
            state.retry[number] = retry;
        }
    }
    return state;
}

void save_mailbox_state(Database& db, qint64 account_id, const QString& mailbox, const MailboxState& state)
{
    Json value = Json::object();
    if (state.uidvalidity)
        value["uidvalidity"] = *state.uidvalidity;
    if (!state.folder.isEmpty())
        value["folder"] = state.folder.toStdString();
    Json retry = Json::object();
    for (const auto& [uid, entry] : state.retry)
        retry[std::to_string(uid)] = Json{{"attempts", entry.attempts}, {"reason", entry.reason.toStdString()}};
    value["retry"] = retry;
    db.set_setting(mailbox_state_key(account_id, mailbox), value);
}

void forget_mailbox_states(Database& db, qint64 account_id)
{
    const QString prefix = mailbox_state_key(account_id, QString());
    db.execute(QStringLiteral("DELETE FROM settings WHERE substr(key,1,?)=?"), {prefix.size(), prefix});
}

QString staging_folder_name(const MailboxState& state, const QString& mailbox)
{
    return state.folder.isEmpty() ? sanitize_component(mailbox) : state.folder;
}

} // namespace quillby
