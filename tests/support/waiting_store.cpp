#include "waiting_store.h"

#include "quillby/base/errors.h"

#include <QEventLoop>
#include <QObject>

#include <functional>

namespace quillby::test {

namespace {

using Start = std::function<void(QObject* context, const CredentialStore::ReadDone& done)>;

// The store answers every call, at the latest once its timeout has passed.
CredentialStore::ReadAnswer wait_for(const Start& start)
{
    QEventLoop loop;
    std::optional<CredentialStore::ReadAnswer> answer;
    start(&loop, [&](const CredentialStore::ReadAnswer& a) {
        answer = a;
        loop.quit();
    });
    if (!answer)
        loop.exec();
    if (!answer->failure.isEmpty())
        throw CredentialError(answer->failure);
    return *answer;
}

Start writing(const std::function<void(QObject*, const CredentialStore::WriteDone&)>& write)
{
    return [write](QObject* context, const CredentialStore::ReadDone& done) {
        write(context, [done](const QString& failure) { done(CredentialStore::ReadAnswer{std::nullopt, failure}); });
    };
}

} // namespace

void WaitingStore::save(qint64 account_id, const QString& secret) const
{
    wait_for(writing([&](QObject* context, const CredentialStore::WriteDone& done) {
        m_store.save(account_id, secret, context, done);
    }));
}

std::optional<QString> WaitingStore::get(qint64 account_id) const
{
    return wait_for([&](QObject* context, const CredentialStore::ReadDone& done) {
               m_store.read(account_id, context, done);
           })
        .secret;
}

void WaitingStore::remove(qint64 account_id) const
{
    wait_for(writing(
        [&](QObject* context, const CredentialStore::WriteDone& done) { m_store.remove(account_id, context, done); }));
}

void WaitingStore::save_tokens(qint64 account_id, const QString& tokens) const
{
    wait_for(writing([&](QObject* context, const CredentialStore::WriteDone& done) {
        m_store.save_tokens(account_id, tokens, context, done);
    }));
}

std::optional<QString> WaitingStore::get_tokens(qint64 account_id) const
{
    return wait_for([&](QObject* context, const CredentialStore::ReadDone& done) {
               m_store.read_tokens(account_id, context, done);
           })
        .secret;
}

void WaitingStore::remove_tokens(qint64 account_id) const
{
    wait_for(writing([&](QObject* context, const CredentialStore::WriteDone& done) {
        m_store.remove_tokens(account_id, context, done);
    }));
}

} // namespace quillby::test
