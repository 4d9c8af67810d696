// The Accounts tab and dialog, with passwords in a real (private) Secret Service.
#include "ui_fixture.h"

#include "dovecot_fixture.h"
#include "keyring_fixture.h"
#include "quillby/mail/credentials.h"
#include "quillby/mail/mailbox_state.h"
#include "quillby/ui/account_dialog.h"
#include "waiting_store.h"

#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>

using namespace quillby;
using namespace quillby::test;

namespace {

QStringList form_labels(QDialog& d)
{
    QStringList labels;
    auto* form = qobject_cast<QFormLayout*>(d.layout());
    for (int r = 0; form && r < form->rowCount(); ++r)
        if (auto* item = form->itemAt(r, QFormLayout::LabelRole))
            if (auto* label = qobject_cast<QLabel*>(item->widget()))
                labels << label->text();
    return labels;
}

QStringList combo_items(QComboBox* box)
{
    QStringList items;
    for (int i = 0; i < box->count(); ++i)
        items << box->itemText(i);
    return items;
}

} // namespace

class AccountsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<KeyringFixture> m_keyring;
    CredentialStore m_credentials;
    const WaitingStore m_store{m_credentials};

private Q_SLOTS:
    void initTestCase() { m_keyring = std::make_unique<KeyringFixture>(); }
    void cleanupTestCase() { m_keyring.reset(); }

    void add_edit_and_list()
    {
        Seeded seed;
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        QStringList seen;
        prompter.on_dialog = [&](QDialog& d) {
            auto& dialog = dynamic_cast<AccountDialog&>(d);
            seen << d.windowTitle() << form_labels(d) << combo_items(dialog.provider()) << combo_items(dialog.period())
                 << QString::number(dialog.port()->value())
                 << (dialog.password()->echoMode() == QLineEdit::Password ? QStringLiteral("masked") : QString());
            // Typed one character at a time, the login follows the address whole.
            for (const QChar c : QStringLiteral("ivan@example.org"))
                dialog.email()->insert(QString(c));
            dialog.host()->setText(QStringLiteral("imap.example.org"));
            dialog.password()->setText(QStringLiteral(" pässwörd \""));
            return press_accept(d);
        };
        child<QPushButton>(w.get(), "add_account")->click();
        QCOMPARE(seen, (QStringList{QStringLiteral("Почтовый аккаунт"),
                                    QStringLiteral("Название"),
                                    QStringLiteral("Провайдер"),
                                    QStringLiteral("Email"),
                                    QStringLiteral("IMAP host"),
                                    QStringLiteral("Порт"),
                                    QStringLiteral("Логин"),
                                    QStringLiteral("Способ входа"),
                                    QStringLiteral("Пароль приложения / токен"),
                                    QStringLiteral("Вход"),
                                    QStringLiteral("Период"),
                                    QStringLiteral("Папки"),
                                    QStringLiteral("Gmail"),
                                    QStringLiteral("Outlook / Microsoft 365"),
                                    QStringLiteral("Яндекс"),
                                    QStringLiteral("mail.ru"),
                                    QStringLiteral("Generic IMAP"),
                                    QStringLiteral("7 дней"),
                                    QStringLiteral("30 дней"),
                                    QStringLiteral("90 дней"),
                                    QStringLiteral("Всё доступное"),
                                    QStringLiteral("993"),
                                    QStringLiteral("masked")}));
        QVERIFY(prompter.shown.empty());

        const Row row = seed.db->query(QStringLiteral("SELECT * FROM accounts")).front();
        const qint64 id = row.integer(QStringLiteral("id"));
        QCOMPARE(row.text(QStringLiteral("label")), QStringLiteral("ivan@example.org"));
        QCOMPARE(row.text(QStringLiteral("provider")), QStringLiteral("Gmail"));
        QCOMPARE(row.text(QStringLiteral("username")), QStringLiteral("ivan@example.org"));
        QCOMPARE(row.integer(QStringLiteral("port")), 993);
        QCOMPARE(row.integer(QStringLiteral("sync_period_days")), 7);
        QCOMPARE(row.text(QStringLiteral("mailboxes")), QStringLiteral("[\"INBOX\"]"));
        QTRY_COMPARE(m_store.get(id), std::optional<QString>(QStringLiteral(" pässwörd \"")));
        QVERIFY(prompter.shown.empty());

        QTableView* table = w->account_table();
        QCOMPARE(table->model()->rowCount(), 1);
        QCOMPARE(cell(table, 0, 3), QStringLiteral("imap.example.org:993"));
        QCOMPARE(cell(table, 0, 4), QStringLiteral("—"));

        // Editing: the stored values are shown, the password is not; an empty password keeps it.
        QVERIFY(select_id(table, id));
        prompter.on_dialog = [&](QDialog& d) {
            auto& dialog = dynamic_cast<AccountDialog&>(d);
            seen = {dialog.email()->text(), dialog.username()->text(), dialog.password()->text(),
                    dialog.period()->currentText()};
            dialog.label()->setText(QStringLiteral("Работа"));
            dialog.period()->setCurrentIndex(3);
            return press_accept(d);
        };
        child<QPushButton>(w.get(), "edit_account")->click();
        QCOMPARE(seen, (QStringList{QStringLiteral("ivan@example.org"), QStringLiteral("ivan@example.org"), QString(),
                                    QStringLiteral("7 дней")}));
        QCOMPARE(cell(table, 0, 0), QStringLiteral("Работа"));
        QCOMPARE(seed.db->query(QStringLiteral("SELECT sync_period_days FROM accounts")).front().at(0).toLongLong(), 0);
        QCOMPARE(m_store.get(id), std::optional<QString>(QStringLiteral(" pässwörd \"")));

        // A typed password replaces the stored one.
        prompter.on_dialog = [](QDialog& d) {
            dynamic_cast<AccountDialog&>(d).password()->setText(QStringLiteral("new"));
            return press_accept(d);
        };
        w->edit_account();
        QTRY_COMPARE(m_store.get(id), std::optional<QString>(QStringLiteral("new")));

        // Without a selection the row actions do nothing.
        table->clearSelection();
        const int dialogs = prompter.dialogs;
        w->edit_account();
        w->delete_account();
        w->test_account();
        QCOMPARE(prompter.dialogs, dialogs);
        QVERIFY(prompter.shown.empty());
    }

    // The list is in label order: a renamed account moves, and the selection, which the row actions
    // act on, moves with it instead of landing on the account now in its old row.
    void the_selection_follows_a_renamed_account()
    {
        Seeded seed;
        const qint64 alpha = seed.account(QStringLiteral("Альфа"));
        const qint64 beta = seed.account(QStringLiteral("Бета"));
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        QTableView* table = w->account_table();
        QVERIFY(select_id(table, beta));
        QCOMPARE(table->currentIndex().row(), 1);
        prompter.on_dialog = [](QDialog& d) {
            dynamic_cast<AccountDialog&>(d).label()->setText(QStringLiteral("Аа"));
            return press_accept(d);
        };
        w->edit_account();
        QCOMPARE(cell(table, 0, 0), QStringLiteral("Аа"));
        QCOMPARE(cell(table, 1, 0), QStringLiteral("Альфа"));
        const QModelIndexList selected = table->selectionModel()->selectedRows();
        QCOMPARE(selected.size(), 1);
        QCOMPARE(selected.first().row(), 0);
        QCOMPARE(selected.first().data(Qt::UserRole).toLongLong(), beta);

        // The row actions take the renamed account, not the one now in its old row.
        prompter.answers = {QMessageBox::Yes};
        w->delete_account();
        QCOMPARE(table->model()->rowCount(), 1);
        QCOMPARE(seed.db->query(QStringLiteral("SELECT id FROM accounts")).front().integer(QStringLiteral("id")),
                 alpha);
    }

    // "Папки…" lists the server's folders with what the form holds now, INBOX ticked; the ticked ones are
    // the account's mailboxes, a folder that repeats the others' mail last. Editing keeps the stored list.
    void folders_are_listed_and_chosen()
    {
        DovecotFixture::Options options;
        options.special_use = {{"Archive", "\\Archive"}};
        DovecotFixture server(options);
        server.create_over_imap("Archive");
        server.create_over_imap("\"&BCEERwQ1BEIEMA- \\\"2025\\\"\"");
        Seeded seed;
        ImapService imap(*seed.db, seed.root + QStringLiteral("/staging"), server.client_factory());

        AccountDialog dialog(nullptr, std::nullopt, OAuthSetup{}, FolderSetup{&imap, &m_credentials});
        QVERIFY(!dialog.folders()->isVisible());
        dialog.host()->setText(server.host());
        dialog.port()->setValue(server.port());
        dialog.username()->setText(server.user());
        dialog.password()->setText(server.password());
        dialog.choose_folders()->click();
        QTRY_COMPARE_WITH_TIMEOUT(dialog.folders()->count(), 3, 20000);
        QStringList texts;
        QStringList ticked;
        for (int i = 0; i < dialog.folders()->count(); ++i) {
            texts << dialog.folders()->item(i)->text();
            if (dialog.folders()->item(i)->checkState() == Qt::Checked)
                ticked << dialog.folders()->item(i)->text();
        }
        QCOMPARE(texts.value(0), QStringLiteral("INBOX"));
        QVERIFY2(texts.contains(QStringLiteral("Archive — повторяет письма других папок")),
                 qPrintable(texts.join(QLatin1Char('|'))));
        QVERIFY(texts.contains(QStringLiteral("Счета \"2025\"")));
        QCOMPARE(ticked, QStringList{QStringLiteral("INBOX")});
        QCOMPARE(dialog.data().value(QStringLiteral("mailboxes")).toStringList(), QStringList{QStringLiteral("INBOX")});

        for (int i = 0; i < dialog.folders()->count(); ++i)
            dialog.folders()->item(i)->setCheckState(Qt::Checked);
        QCOMPARE(dialog.data().value(QStringLiteral("mailboxes")).toStringList(),
                 (QStringList{QStringLiteral("INBOX"), QStringLiteral("Счета \"2025\""), QStringLiteral("Archive")}));

        // Editing with the password field left empty: the stored password signs in, the stored list is
        // kept until the folders are listed, and then it is what is ticked.
        const qint64 id = seed.account(QStringLiteral("Почта"));
        seed.db->execute(QStringLiteral("UPDATE accounts SET host=?, port=?, username=?, mailboxes=? WHERE id=?"),
                         {server.host(), server.port(), server.user(),
                          QStringLiteral("[\"\\u0421\\u0447\\u0435\\u0442\\u0430 \\\"2025\\\"\"]"), id});
        m_store.save(id, server.password());
        const Row row = seed.db->query(QStringLiteral("SELECT * FROM accounts WHERE id=?"), {id}).front();
        AccountDialog editing(nullptr, row, OAuthSetup{}, FolderSetup{&imap, &m_credentials});
        QCOMPARE(editing.data().value(QStringLiteral("mailboxes")).toStringList(),
                 QStringList{QStringLiteral("Счета \"2025\"")});
        editing.choose_folders()->click();
        QTRY_COMPARE_WITH_TIMEOUT(editing.folders()->count(), 3, 20000);
        QCOMPARE(editing.data().value(QStringLiteral("mailboxes")).toStringList(),
                 QStringList{QStringLiteral("Счета \"2025\"")});
    }

    void presets_and_the_login()
    {
        AccountDialog dialog(nullptr, std::nullopt);
        dialog.provider()->setCurrentText(QStringLiteral("Яндекс"));
        QCOMPARE(dialog.host()->text(), QStringLiteral("imap.yandex.ru"));
        dialog.port()->setValue(143);
        dialog.provider()->setCurrentText(QStringLiteral("Generic IMAP"));
        QCOMPARE(dialog.host()->text(), QStringLiteral("imap.yandex.ru"));
        QCOMPARE(dialog.port()->value(), 993);

        // Once the user types a login of their own, the address no longer changes it.
        dialog.email()->setText(QStringLiteral("a@b.c"));
        QCOMPARE(dialog.username()->text(), QStringLiteral("a@b.c"));
        QTest::keyClicks(dialog.username(), QStringLiteral("x"));
        dialog.email()->setText(QStringLiteral("other@b.c"));
        QCOMPARE(dialog.username()->text(), QStringLiteral("a@b.cx"));
        QCOMPARE(dialog.data().value(QStringLiteral("username")).toString(), QStringLiteral("a@b.cx"));
    }

    void delete_asks_and_removes_account_records_and_password()
    {
        Seeded seed;
        const qint64 id = seed.account(QStringLiteral("Старый"));
        m_store.save(id, QStringLiteral("pw"));
        const qint64 attachment = seed.attachment(seed.message(id, QStringLiteral("2024-05-01T09:30:00+00:00")),
                                                  QStringLiteral("a.pdf"), "%PDF-1.4 test");
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        const QString copy = w->processor().apply(attachment, seed.output, QStringLiteral("a.pdf"));
        w->refresh_all();
        QVERIFY(select_id(w->account_table(), id));
        // What synchronisation remembers of the account's mailboxes; another account's stays.
        MailboxState state;
        state.uidvalidity = 7;
        state.retry[5] = {1, QStringLiteral("timeout")};
        save_mailbox_state(*seed.db, id, QStringLiteral("INBOX"), state);
        state.uidvalidity = 8;
        save_mailbox_state(*seed.db, id + 10, QStringLiteral("INBOX"), state);

        prompter.answers = {QMessageBox::No};
        child<QPushButton>(w.get(), "delete_account")->click();
        auto shown = prompter.take();
        QCOMPARE(shown.size(), size_t(1));
        QCOMPARE(shown[0].kind, QStringLiteral("question"));
        QCOMPARE(shown[0].title, QStringLiteral("Удаление"));
        QVERIFY(shown[0].text.startsWith(QStringLiteral("Удалить аккаунт и локальные метаданные?")));
        // The filing records are mentioned under the question.
        QVERIFY2(shown[0].text.contains(QStringLiteral("Записей о разложенных файлах: 1")), qPrintable(shown[0].text));
        QCOMPARE(w->account_table()->model()->rowCount(), 1);
        QCOMPARE(m_store.get(id), std::optional<QString>(QStringLiteral("pw")));

        prompter.answers = {QMessageBox::Yes};
        w->delete_account();
        shown = prompter.take();
        QCOMPARE(shown.size(), size_t(1));
        QCOMPARE(seed.db->query(QStringLiteral("SELECT COUNT(*) FROM accounts")).front().at(0).toLongLong(), 0);
        QCOMPARE(seed.db->query(QStringLiteral("SELECT COUNT(*) FROM actions")).front().at(0).toLongLong(), 0);
        QCOMPARE(seed.db->query(QStringLiteral("SELECT COUNT(*) FROM attachments")).front().at(0).toLongLong(), 0);
        QTRY_COMPARE(m_store.get(id), std::nullopt);
        QCOMPARE(load_mailbox_state(*seed.db, id, QStringLiteral("INBOX")).uidvalidity, std::nullopt);
        QCOMPARE(load_mailbox_state(*seed.db, id, QStringLiteral("INBOX")).retry.size(), size_t(0));
        QCOMPARE(load_mailbox_state(*seed.db, id + 10, QStringLiteral("INBOX")).uidvalidity, std::optional<qint64>(8));
        QCOMPARE(load_mailbox_state(*seed.db, id + 10, QStringLiteral("INBOX")).retry.size(), size_t(1));
        // The filed copy stays where it is; every tab dropped the account's data.
        QCOMPARE(read_all(copy), QByteArray("%PDF-1.4 test"));
        QCOMPARE(row_count(w->account_table()), 0);
        QCOMPARE(row_count(listed(w->undo_table())), 0);
        QCOMPARE(row_count(listed(w->processed())), 0);
    }

    void a_failed_delete_keeps_everything()
    {
        Seeded seed;
        const qint64 id = seed.account();
        m_store.save(id, QStringLiteral("pw"));
        // Something in the database refuses the delete (here a trigger standing in for any failure).
        seed.db->execute(QStringLiteral("CREATE TRIGGER keep BEFORE DELETE ON accounts BEGIN "
                                        "SELECT RAISE(ABORT, 'kept by test'); END"));
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        QVERIFY(select_id(w->account_table(), id));
        prompter.answers = {QMessageBox::Yes};
        w->delete_account();
        const auto shown = prompter.take();
        QCOMPARE(shown.size(), size_t(2));
        QCOMPARE(shown[1].kind, QStringLiteral("critical"));
        QCOMPARE(shown[1].title, QStringLiteral("Почтовый аккаунт"));
        QVERIFY2(shown[1].text.contains(QStringLiteral("kept by test")), qPrintable(shown[1].text));
        QCOMPARE(w->account_table()->model()->rowCount(), 1);
        QCOMPARE(m_store.get(id), std::optional<QString>(QStringLiteral("pw")));
    }

    void connection_test_without_password()
    {
        Seeded seed;
        const qint64 id = seed.account();
        m_store.remove(id); // ids repeat across this program's databases; the keyring does not
        RecordingPrompter prompter;
        auto w = seed.window(prompter);
        QVERIFY(select_id(w->account_table(), id));
        child<QPushButton>(w.get(), "test_account")->click();
        QTRY_COMPARE(prompter.shown.size(), size_t(1));
        const auto shown = prompter.take();
        QCOMPARE(shown.size(), size_t(1));
        QCOMPARE(shown[0].title, QStringLiteral("IMAP"));
        QVERIFY2(shown[0].text.contains(QStringLiteral("не сохранён пароль")), qPrintable(shown[0].text));
    }
};

QTEST_MAIN(AccountsTest)
#include "test_accounts.moc"
