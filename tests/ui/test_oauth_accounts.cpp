// Accounts that sign in through the browser: the dialog's choice, the tokens in a real (private)
// keyring, and synchronisation against a Dovecot that checks the tokens at the tests' own
// authorization server.
#include "ui_fixture.h"

#include "dovecot_fixture.h"
#include "keyring_fixture.h"
#include "oauth_server.h"
#include "quillby/mail/credentials.h"
#include "quillby/mail/oauth.h"
#include "quillby/mail/sync_run.h"
#include "quillby/ui/account_dialog.h"
#include "waiting_store.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStatusBar>

using namespace quillby;
using namespace quillby::test;

namespace {

const QString MICROSOFT = QStringLiteral("Outlook / Microsoft 365");

QByteArray mail(const QByteArray& subject)
{
    return "From: a@example.org\r\nTo: tester@example.org\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject +
           "@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
           "Content-Type: text/plain\r\n\r\nsee attached\r\n--b\r\nContent-Type: text/plain; name=\"" +
           subject + ".txt\"\r\nContent-Disposition: attachment; filename=\"" + subject +
           ".txt\"\r\n\r\nInvoice text\r\n--b--\r\n";
}

bool shown(const AccountDialog& dialog, QWidget* field)
{
    return field->isVisibleTo(const_cast<AccountDialog*>(&dialog));
}

} // namespace

class OAuthAccountsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<KeyringFixture> m_keyring;
    std::unique_ptr<OAuthTestServer> m_auth;
    std::unique_ptr<DovecotFixture> m_server;
    CredentialStore m_credentials;
    const WaitingStore m_store{m_credentials};

    // The build has no client id: the settings give the Microsoft preset the tests' server.
    void configure(Seeded& seed)
    {
        Settings(*seed.db).set_value(
            SettingKey::OAuthProviders,
            Json{{MICROSOFT.toStdString(),
                  Json{{"client_id", OAuthTestServer::CLIENT_ID},
                       {"authorization_url", m_auth->url(QStringLiteral("/authorize")).toString().toStdString()},
                       {"token_url", m_auth->url(QStringLiteral("/token")).toString().toStdString()},
                       {"scope", "mail"}}}});
    }

    std::unique_ptr<MainWindow> window(Seeded& seed, RecordingPrompter& prompter, BrowserOpener& browser)
    {
        Settings(*seed.db).set_text(SettingKey::OutputRoot, seed.output);
        return std::make_unique<MainWindow>(*seed.db, seed.root, &prompter, &browser);
    }

    // Fills the dialog for the test server and signs in through the browser; false when the sign-in
    // did not end with tokens.
    bool fill_and_sign_in(AccountDialog& d)
    {
        d.provider()->setCurrentText(MICROSOFT);
        d.host()->setText(m_server->host());
        d.port()->setValue(m_server->port());
        d.username()->setText(m_server->user());
        d.period()->setCurrentIndex(3);
        d.oauth_sign_in()->click();
        return QTest::qWaitFor([&] { return d.oauth_tokens().has_value(); }, 10000);
    }

    std::optional<OAuthTokens> tokens(qint64 id)
    {
        const std::optional<QString> text = m_store.get_tokens(id);
        return text ? OAuthTokens::from_json(*text) : std::nullopt;
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_keyring = std::make_unique<KeyringFixture>();
        m_auth = std::make_unique<OAuthTestServer>();
        m_server = std::make_unique<DovecotFixture>(DovecotFixture::Options{
            QLatin1String(TestCertificates::DEFAULT_NAMES), m_auth->url(QStringLiteral("/introspect")).toString()});
        QSslConfiguration::setDefaultConfiguration(m_server->ssl_configuration());
    }
    void cleanupTestCase()
    {
        m_server.reset();
        m_auth.reset();
        m_keyring.reset();
    }

    void choice_follows_the_provider_and_says_when_not_set_up()
    {
        Seeded seed;
        FollowingBrowser browser;
        RecordingPrompter prompter;
        auto w = window(seed, prompter, browser);
        // What the dialog shows at each step: method, password row, sign-in row, button enabled.
        QStringList seen;
        QString status;
        prompter.on_dialog = [&](QDialog& dialog) {
            auto& d = dynamic_cast<AccountDialog&>(dialog);
            const auto look = [&] {
                seen << QString(
                    d.auth_method()->currentText() + QLatin1Char('|') +
                    (shown(d, d.password()) ? QStringLiteral("password") : QStringLiteral("-")) + QLatin1Char('|') +
                    (shown(d, d.oauth_sign_in()) ? QStringLiteral("button") : QStringLiteral("-")) + QLatin1Char('|') +
                    (d.oauth_sign_in()->isEnabled() ? QStringLiteral("enabled") : QStringLiteral("disabled")));
            };
            look(); // Gmail comes first and signs in with a password
            d.provider()->setCurrentText(MICROSOFT);
            look(); // Microsoft takes no passwords: the browser is preset, here without a client id
            status = d.oauth_status()->text();
            d.auth_method()->setCurrentIndex(0);
            look(); // the password stays available
            return int(QDialog::Rejected);
        };
        w->add_account();
        QCOMPARE(seen, (QStringList{QStringLiteral("Пароль|password|-|enabled"),
                                    QStringLiteral("Через браузер (OAuth)|-|button|disabled"),
                                    QStringLiteral("Пароль|password|-|disabled")}));
        QVERIFY2(status.contains(QStringLiteral("не настроен")), qPrintable(status));
        QVERIFY(browser.opened.isEmpty());
    }

    void add_sign_in_sync_renew_and_sign_in_again()
    {
        Seeded seed;
        configure(seed);
        m_server->deliver(mail("first"));
        FollowingBrowser browser;
        RecordingPrompter prompter;
        auto w = window(seed, prompter, browser);
        QSignalSpy needed(w.get(), &MainWindow::sign_in_needed);

        QString status;
        prompter.on_dialog = [&](QDialog& dialog) {
            auto& d = dynamic_cast<AccountDialog&>(dialog);
            if (!fill_and_sign_in(d))
                return int(QDialog::Rejected);
            status = d.oauth_status()->text();
            return press_accept(d);
        };
        w->add_account();
        QCOMPARE(status, QStringLiteral("Вход выполнен: tester@example.org"));
        const Row row = seed.db->query(QStringLiteral("SELECT * FROM accounts")).at(0);
        const qint64 id = row.integer(QStringLiteral("id"));
        QCOMPARE(row.text(QStringLiteral("email")), QStringLiteral("tester@example.org")); // from the sign-in
        QCOMPARE(sign_in_method(*seed.db, id), QString::fromUtf16(SIGN_IN_OAUTH));
        QTRY_VERIFY(tokens(id));
        const std::optional<OAuthTokens> first = tokens(id);
        QVERIFY(first && !first->refresh_token.isEmpty());
        QVERIFY(prompter.shown.empty());

        // First sync.
        w->sync();
        QVERIFY(w->worker());
        QTRY_VERIFY_WITH_TIMEOUT(!w->worker()->isRunning(), 15000);
        QVERIFY2(prompter.shown.empty(), prompter.shown.empty() ? "" : qPrintable(prompter.shown.front().text));
        QTRY_COMPARE(w->statusBar()->currentMessage(), QStringLiteral("Найдено вложений: 1"));
        QCOMPARE(m_auth->refresh_grants(), 0);

        // The connection test signs in with the token on its own thread; the token it had to renew is kept.
        m_auth->expire_access_tokens();
        QVERIFY(select_id(w->account_table(), id));
        child<QPushButton>(w.get(), "test_account")->click();
        QTRY_COMPARE_WITH_TIMEOUT(prompter.shown.size(), size_t(1), 15000);
        QCOMPARE(prompter.shown.front().text, QStringLiteral("Подключение успешно"));
        QCOMPARE(m_auth->refresh_grants(), 1);
        QTRY_VERIFY(tokens(id) && tokens(id)->access_token != first->access_token);
        prompter.take();

        // The server no longer takes the access token: renewed once, stored, and the sync goes on.
        m_auth->expire_access_tokens();
        m_server->deliver(mail("second"));
        w->statusBar()->clearMessage();
        w->sync();
        QTRY_COMPARE_WITH_TIMEOUT(w->statusBar()->currentMessage(), QStringLiteral("Найдено вложений: 1"), 15000);
        QCOMPARE(m_auth->refresh_grants(), 2);
        const std::optional<OAuthTokens> renewed = tokens(id);
        QVERIFY(renewed);
        QVERIFY(renewed->access_token != first->access_token);
        QCOMPARE(renewed->refresh_token, first->refresh_token);

        // The provider revokes the grant: one clear message in the box, the tab and the tray...
        m_auth->expire_access_tokens();
        m_auth->revoke_refresh_tokens();
        w->sync();
        QTRY_COMPARE_WITH_TIMEOUT(prompter.shown.size(), size_t(1), 15000);
        QCOMPARE(prompter.shown.front().title, QStringLiteral("Синхронизация"));
        QVERIFY(prompter.shown.front().text.contains(QStringLiteral("Войдите снова")));
        QTRY_COMPARE(needed.size(), 1);
        QVERIFY(needed.front().front().toString().contains(QStringLiteral("Войдите снова")));
        QVERIFY(select_id(w->account_table(), id));
        QVERIFY(cell(w->account_table(), w->account_table()->currentIndex().row(), 5)
                    .contains(QStringLiteral("Войдите снова")));
        const std::optional<OAuthTokens> flagged = tokens(id);
        QVERIFY(flagged && flagged->sign_in_required && flagged->refresh_token.isEmpty());
        prompter.take();

        // ...and the account is not tried again until the user signs in.
        const int grants = m_auth->refresh_grants();
        w->sync();
        QVERIFY(w->worker());
        QTRY_VERIFY(!w->worker()->isRunning());
        QVERIFY(w->worker()->jobs().empty());
        QCOMPARE(m_auth->refresh_grants(), grants);
        QCoreApplication::sendPostedEvents();
        QVERIFY(prompter.shown.empty());

        prompter.on_dialog = [&](QDialog& dialog) {
            auto& d = dynamic_cast<AccountDialog&>(dialog);
            status = d.oauth_status()->text();
            d.oauth_sign_in()->click();
            if (!QTest::qWaitFor([&] { return d.oauth_tokens().has_value(); }, 10000))
                return int(QDialog::Rejected);
            return press_accept(d);
        };
        w->edit_account();
        QTRY_COMPARE(status, QStringLiteral("Провайдер отозвал вход: войдите снова."));
        QTRY_VERIFY(tokens(id) && !tokens(id)->sign_in_required);
        m_server->deliver(mail("third"));
        w->statusBar()->clearMessage();
        w->sync();
        QTRY_COMPARE_WITH_TIMEOUT(w->statusBar()->currentMessage(), QStringLiteral("Найдено вложений: 1"), 15000);
        QVERIFY(prompter.shown.empty());

        // No token reached the database or its journal.
        const QByteArray files = read_all(seed.root + QStringLiteral("/quillby.sqlite3")) +
                                 read_all(seed.root + QStringLiteral("/quillby.sqlite3-wal"));
        for (const QString& value : m_auth->issued())
            QVERIFY2(!files.contains(value.toUtf8()), qPrintable(value));

        // Deleting the account takes its tokens and its sign-in method along.
        prompter.answers.push_back(QMessageBox::Yes);
        QVERIFY(select_id(w->account_table(), id));
        w->delete_account();
        QTRY_VERIFY(!m_store.get_tokens(id));
        QVERIFY(seed.db
                    ->query(QStringLiteral("SELECT 1 FROM settings WHERE key=?"),
                            {QStringLiteral("auth_method:%1").arg(id)})
                    .empty());
    }

    void refused_and_cancelled_sign_ins_store_nothing()
    {
        Seeded seed;
        configure(seed);
        FollowingBrowser browser;
        RecordingPrompter prompter;
        auto w = window(seed, prompter, browser);

        // A redirect whose state is not ours: the dialog says so and keeps no tokens.
        m_auth->set_mode(OAuthTestServer::Mode::WrongState);
        QString status;
        prompter.on_dialog = [&](QDialog& dialog) {
            auto& d = dynamic_cast<AccountDialog&>(dialog);
            fill_and_sign_in(d);
            status = d.oauth_status()->text();
            return press_accept(d);
        };
        w->add_account();
        QVERIFY2(status.contains(QStringLiteral("state")), qPrintable(status));
        const qint64 id = seed.db->query(QStringLiteral("SELECT id FROM accounts")).at(0).at(0).toLongLong();
        QVERIFY(!m_store.get_tokens(id));
        // Without tokens the account waits for a sign-in; the connection test says how.
        QVERIFY(select_id(w->account_table(), id));
        w->test_account();
        QTRY_COMPARE(prompter.shown.size(), size_t(1));
        QVERIFY(prompter.shown.front().text.contains(QStringLiteral("Войти через браузер")));
        // The run reads that there are no tokens and tries nothing.
        w->sync();
        QVERIFY(w->worker());
        QTRY_VERIFY(!w->worker()->isRunning());
        QVERIFY(w->worker()->jobs().empty());

        // A flow the user gives up on: cancelled by the same button, then the dialog is cancelled.
        m_auth->set_mode(OAuthTestServer::Mode::NoRedirect);
        prompter.on_dialog = [&](QDialog& dialog) {
            auto& d = dynamic_cast<AccountDialog&>(dialog);
            d.provider()->setCurrentText(MICROSOFT);
            d.oauth_sign_in()->click();
            QTest::qWait(200);
            d.oauth_sign_in()->click();
            status = d.oauth_status()->text();
            return int(QDialog::Rejected);
        };
        w->add_account();
        m_auth->set_mode(OAuthTestServer::Mode::Normal);
        QCOMPARE(status, QStringLiteral("Вход отменён."));
        QCOMPARE(seed.db->query(QStringLiteral("SELECT COUNT(*) FROM accounts")).at(0).at(0).toLongLong(), 1);

        // Tokens belong to their provider: an edit keeps them, a change of provider without a new
        // sign-in drops them.
        OAuthTokens some;
        some.access_token = QStringLiteral("a");
        some.refresh_token = QStringLiteral("r");
        m_store.save_tokens(id, some.to_json());
        QVERIFY(select_id(w->account_table(), id));
        prompter.on_dialog = [](QDialog& dialog) { return press_accept(dialog); };
        // The dialog opens once the tokens it shows have been read.
        int dialogs = prompter.dialogs;
        w->edit_account();
        QTRY_COMPARE(prompter.dialogs, dialogs + 1);
        QVERIFY(m_store.get_tokens(id));
        prompter.on_dialog = [](QDialog& dialog) {
            auto& d = dynamic_cast<AccountDialog&>(dialog);
            d.provider()->setCurrentText(QStringLiteral("Gmail"));
            d.auth_method()->setCurrentIndex(1);
            return press_accept(d);
        };
        dialogs = prompter.dialogs;
        w->edit_account();
        QTRY_COMPARE(prompter.dialogs, dialogs + 1);
        QTRY_VERIFY(!m_store.get_tokens(id));
        QCOMPARE(sign_in_method(*seed.db, id), QString::fromUtf16(SIGN_IN_OAUTH));
    }
};

QTEST_MAIN(OAuthAccountsTest)
#include "test_oauth_accounts.moc"
