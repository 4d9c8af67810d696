/*
 * Decides whether an account signs in with browser tokens, and gathers its provider and tokens or
 * a message telling the user why they cannot be used.
 */
#include "quillby/mail/sync_sign_in.h"

#include "quillby/mail/oauth_providers.h"

namespace quillby {

bool signs_in_with_oauth(Database& db, qint64 account_id)
{
    return sign_in_method(db, account_id) == QString::fromUtf16(SIGN_IN_OAUTH);
}

SyncOAuth oauth_sign_in(Database& db, const Row& account, const std::optional<QString>& stored_tokens)
{
    SyncOAuth sign_in;
    const QString label = account.text(QStringLiteral("provider"));
    sign_in.provider = oauth_provider(db, label);
    if (!sign_in.provider || !sign_in.provider->configured()) {
        sign_in.problem = QStringLiteral("Вход через браузер для «%1» не настроен в этой сборке. Нажмите «Изменить» и "
                                         "выберите вход по паролю.")
                              .arg(label);
        return sign_in;
    }
    // Text that from_json cannot read leaves tokens empty, and is then reported like a missing
    // entry.
    if (stored_tokens)
        sign_in.tokens = OAuthTokens::from_json(*stored_tokens);
    // Tokens marked sign_in_required stay set beside the message, so test problem, not tokens, to
    // learn whether sign-in is possible.
    if (!sign_in.tokens)
        sign_in.problem =
            QStringLiteral("Вход через браузер ещё не выполнен. Нажмите «Изменить» → «Войти через браузер».");
    else if (sign_in.tokens->sign_in_required)
        sign_in.problem = sign_in_again_message({});
    return sign_in;
}

} // namespace quillby
