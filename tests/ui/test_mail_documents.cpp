// Every document of the mail in the Inbox, and only documents: mail synchronised from a real Dovecot,
// then looked at and filed in the window.
#include "quillby/base/text.h"
#include "ui_fixture.h"

#include "documents.h"
#include "dovecot_fixture.h"
#include "mime_builder.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include <utility>
#include <vector>

using namespace quillby;
using namespace quillby::test;

namespace {

// Only the total differs between two calls, so two totals give different bytes that still carry
// the same supplier ИНН 5012345672, number 145 and date 03.03.2025. The tests read these values
// back from the database, so a change to this wording changes what they must expect.
QByteArray invoice(const QString& total)
{
    return make_pdf({QString(QStringLiteral("Счет на оплату № 145 от 03.03.2025\nПоставщик: ООО «Ромашка», ИНН "
                                            "5012345672\nИтого к оплате: ") +
                             total + QStringLiteral(" руб."))});
}

// Pads the head with "x" up to exactly size bytes, so a file can keep its format's leading bytes
// and still have a chosen length: "GIF89a" with 5120 gets 5114 bytes of padding. The size must not
// be smaller than the head.
QByteArray sized(const QByteArray& head, int size)
{
    return head + QByteArray(size - head.size(), 'x');
}

// Builds a multipart/mixed message whose first part is the greeting text, with the given parts
// after it in their order. The parts are taken by value because they are moved into the message.
QByteArray mail(const QString& from, const QByteArray& date, std::vector<Mime> parts)
{
    std::vector<Mime> all{Mime::text(QStringLiteral("Добрый день, документы во вложении."))};
    for (Mime& part : parts)
        all.push_back(std::move(part));
    return Mime::multipart("mixed", std::move(all)).message(from, QStringLiteral("Документы"), date);
}

// A logo that the mail's HTML text shows.
Mime logo(const QString& name, const QByteArray& content_id, int size)
{
    // The part is declared inline and carries a Content-ID. The angle brackets belong to the
    // header; the HTML refers to the same id without them, as "cid:" and the bare id.
    Mime part = Mime::attachment(name, sized("\x89PNG", size), "image/png", TransferEncoding::Base64, NameStyle::Plain,
                                 "inline");
    part.header("Content-ID", "<" + content_id + ">");
    return part;
}

// Reads the file name column, number 3, of every row. The names are sorted, so the expected lists
// do not depend on the order of the Inbox; Latin names come before Cyrillic ones.
QStringList inbox_files(QTableView* inbox)
{
    QStringList files;
    for (int r = 0; r < row_count(inbox); ++r)
        files << cell(inbox, r, 3);
    files.sort();
    return files;
}

// Each entry's text holds the file name and the reason it is hidden, so one comparison checks
// both. Sorted for the same reason as the Inbox files.
QStringList hidden_entries(QListWidget* list)
{
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << list->item(i)->text();
    out.sort();
    return out;
}

// Finds the row by selecting it, so each call also moves the Inbox selection to that record. Gives
// -1 when the id cannot be selected.
int row_of(QTableView* inbox, qint64 id)
{
    return select_id(inbox, id) ? selected_row(inbox) : -1;
}

} // namespace

// Each test delivers mail to its own server, synchronises it into its own database and opens a
// window on the result. The window is declared after the mailbox and the prompter, so it is
// destroyed before the database and the prompter it uses.
class MailDocumentsTest : public QObject {
    Q_OBJECT

    // The server's mail, synchronised into the seeded database as the window's runner would.
    struct Mailbox {
        // The seeded database and the server are members, so both are complete before the
        // constructor's body writes the account that joins them.
        Seeded seed;
        DovecotFixture server;
        qint64 account = 0;

        Mailbox()
        {
            // Recognition is on unless a setting says otherwise, so it is switched off before the
            // first synchronisation; the documents here carry their text already.
            Settings(*seed.db).set_flag(SettingKey::Recognition, false);
            // The row holds where and as whom to log in, but no password; sync() hands that over
            // separately. The new row's id is kept because sync() loads the account by it.
            account = seed.db
                          ->execute(QStringLiteral("INSERT INTO accounts(label,provider,email,host,port,username,"
                                                   "sync_period_days) VALUES('Dovecot','Generic IMAP',"
                                                   "'tester@localhost',?,?,?,0)"),
                                    {server.host(), server.port(), server.user()})
                          .last_insert_id;
        }
        // Runs one synchronisation to its end and returns the number of attachments it brought. A
        // later call counts only the new ones: after one more mail with one file it gives 1, not
        // 2. An open window is not told, so the test must refresh it.
        int sync()
        {
            ImapService imap(*seed.db, seed.root + QStringLiteral("/staging"), server.client_factory());
            return imap
                .sync(*seed.db->query(QStringLiteral("SELECT * FROM accounts WHERE id=?"), {account}).begin(),
                      server.password())
                .attachments;
        }
        // Gives an id only when exactly one attachment fits; none and several both give -1. Two
        // mails with a file of the same name therefore need the sender to tell them apart. The
        // sender is bound twice, once to ask whether to filter at all and once to compare.
        qint64 id_of(const QString& name, const QString& sender = {})
        {
            const auto rows = seed.db->query(QStringLiteral("SELECT a.id FROM attachments a JOIN messages m ON "
                                                            "m.id=a.message_id WHERE a.original_filename=? AND "
                                                            "(?='' OR m.sender=?)"),
                                             {name, sender, sender});
            return rows.size() == 1 ? rows.front().integer(QStringLiteral("id")) : -1;
        }
        // The attachment must exist, since the first row of the result is taken without asking
        // whether there is one.
        QString status_of(qint64 id)
        {
            return seed.db->query(QStringLiteral("SELECT status FROM attachments WHERE id=?"), {id})
                .front()
                .text(QStringLiteral("status"));
        }
    };

private Q_SLOTS:
    void a_signed_pdf_is_one_row_filed_and_undone_with_its_signature()
    {
        Mailbox box;
        box.server.deliver(mail(
            QStringLiteral("Бухгалтерия <buh@romashka.ru>"), "Mon, 01 Apr 2024 10:00:00 +0000",
            {Mime::attachment(QStringLiteral("Счет 145.pdf"), invoice(QStringLiteral("12 500,00")), "application/pdf"),
             Mime::attachment(QStringLiteral("Счет 145.p7s"), "PKCS#7 signature", "application/pkcs7-signature")}));
        // The signature is stored as an attachment of its own, so two are counted although the
        // Inbox lists one row.
        QCOMPARE(box.sync(), 2);
        RecordingPrompter prompter;
        auto w = box.seed.window(prompter);
        QCOMPARE(inbox_files(w->inbox()), QStringList{QStringLiteral("Счет 145.pdf")});

        QString folder;
        // The dialog is answered from inside preview_selected(), so this must be set before that
        // call. The suggested folder is copied out here because the checks need it after the
        // dialog is gone. Only the document's name is typed; nothing is said about the signature.
        prompter.on_dialog = [&](QDialog& dialog) {
            folder = child<QLineEdit>(&dialog, "folder")->text();
            child<QLineEdit>(&dialog, "filename")->setText(QStringLiteral("2024-05 Счет 145 ООО Ромашка.pdf"));
            return press_accept(dialog);
        };
        QVERIFY(select_id(w->inbox(), box.id_of(QStringLiteral("Счет 145.pdf"))));
        w->preview_selected();
        // Filing went through without a message to the user.
        QCOMPARE(prompter.shown.size(), size_t(0));
        // The signature follows the name typed for the document and keeps only its own extension:
        // "Счет 145.p7s" becomes "2024-05 Счет 145 ООО Ромашка.p7s". Sorted by name, it comes
        // before the .pdf.
        QCOMPARE(QDir(folder).entryList(QDir::Files, QDir::Name),
                 (QStringList{QStringLiteral("2024-05 Счет 145 ООО Ромашка.p7s"),
                              QStringLiteral("2024-05 Счет 145 ООО Ромашка.pdf")}));
        // The signature's bytes must arrive unchanged, not just a file of the right name.
        QCOMPARE(read_all(QDir(folder).filePath(QStringLiteral("2024-05 Счет 145 ООО Ромашка.p7s"))),
                 QByteArray("PKCS#7 signature"));
        QCOMPARE(row_count(w->inbox()), 0);

        // Undoing the document's filing takes the signature back too.
        QCOMPARE(row_count(listed(w->undo_table())), 2);
        // Filing wrote one action for each of the two files. The document's own action is looked
        // up by its attachment id, so the test does not depend on which of them the list shows
        // first.
        QVERIFY(select_id(listed(w->undo_table()),
                          box.seed.db
                              ->query(QStringLiteral("SELECT id FROM actions WHERE attachment_id=?"),
                                      {box.id_of(QStringLiteral("Счет 145.pdf"))})
                              .front()
                              .integer(QStringLiteral("id"))));
        w->undo_selected();
        QCOMPARE(prompter.shown.size(), size_t(0));
        // One undo has emptied the folder of both files.
        QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList());
        // The signature is NEW again, and still has no row of its own in the Inbox.
        QCOMPARE(box.status_of(box.id_of(QStringLiteral("Счет 145.p7s"))), QStringLiteral("NEW"));
        QCOMPARE(inbox_files(w->inbox()), QStringList{QStringLiteral("Счет 145.pdf")});
    }

    void pictures_of_the_text_and_small_images_are_hidden_with_their_reason()
    {
        Mailbox box;
        // The two ids named here are the Content-IDs of the two logos below; this link is what
        // makes them pictures of the text. The spacer is named nowhere in it.
        const QByteArray html = "<p>Счёт во вложении.</p><img src=\"cid:logo1@romashka.ru\">"
                                "<img src=\"cid:logo2@romashka.ru\">";
        box.server.deliver(
            Mime::multipart(
                "mixed", {Mime::multipart("related", {Mime::text(QString::fromUtf8(html), "html"),
                                                      logo(QStringLiteral("image001.png"), "logo1@romashka.ru", 30000),
                                                      logo(QStringLiteral("image002.png"), "logo2@romashka.ru", 2000)}),
                          Mime::attachment(QStringLiteral("spacer.gif"), sized("GIF89a", 5 * 1024), "image/gif"),
                          Mime::attachment(QStringLiteral("Счет 145.pdf"), invoice(QStringLiteral("12 500,00")),
                                           "application/pdf")})
                .message(QStringLiteral("buh@romashka.ru"), QStringLiteral("Счёт"), "Mon, 01 Apr 2024 10:00:00 +0000"));
        // Hiding does not keep anything from being stored: the two logos, the spacer and the
        // invoice all count.
        QCOMPARE(box.sync(), 4);
        RecordingPrompter prompter;
        auto w = box.seed.window(prompter);
        QCOMPARE(inbox_files(w->inbox()), QStringList{QStringLiteral("Счет 145.pdf")});
        auto* list = child<QListWidget>(w.get(), "hidden_list");
        // The three pictures separate the two reasons. The first logo, at 30000 bytes, is over the
        // size limit and is hidden only because the text shows it. The second, at 2000 bytes, fits
        // both reasons, and the one about the text is given. The spacer, at 5120 bytes, is not in
        // the text, so its size is the reason.
        QCOMPARE(hidden_entries(list), (QStringList{QStringLiteral("image001.png — картинка из письма"),
                                                    QStringLiteral("image002.png — картинка из письма"),
                                                    QStringLiteral("spacer.gif — маленькая картинка (< 20 КБ)")}));

        auto* setting = child<QCheckBox>(w.get(), "hide_inline_images");
        QCOMPARE(setting->text(), QStringLiteral("Скрывать картинки из текста писем и мелкие изображения"));
        QVERIFY(setting->isChecked());
        // Unticking the box stores the setting and refills both lists at once; the test calls no
        // refresh in between.
        setting->setChecked(false);
        QCOMPARE(Settings(*box.seed.db).flag(SettingKey::HideInlineImages), false);
        QCOMPARE(inbox_files(w->inbox()), (QStringList{QStringLiteral("image001.png"), QStringLiteral("image002.png"),
                                                       QStringLiteral("spacer.gif"), QStringLiteral("Счет 145.pdf")}));
        QCOMPARE(list->count(), 0);

        // Back on, one of them is brought back as the user's hidden ones are.
        setting->setChecked(true);
        // The filter works on what is already stored, so switching it back on hides the same three
        // again without another synchronisation.
        QCOMPARE(row_count(w->inbox()), 1);
        const QList<QListWidgetItem*> gif =
            list->findItems(QStringLiteral("spacer.gif — маленькая картинка (< 20 КБ)"), Qt::MatchExactly);
        // The entry is looked up by its whole text, so the reason must have come back along with
        // the name.
        QCOMPARE(gif.size(), 1);
        // The restore button acts on the selected entries, so the selection has to come before the
        // click.
        gif.front()->setSelected(true);
        child<QPushButton>(w.get(), "restore_hidden")->click();
        // The restored picture stays in the Inbox while the filter is still on: the user's choice
        // for one file outweighs the general setting. The two logos remain hidden.
        QCOMPARE(inbox_files(w->inbox()), (QStringList{QStringLiteral("spacer.gif"), QStringLiteral("Счет 145.pdf")}));
        QCOMPARE(list->count(), 2);
    }

    void the_same_invoice_twice_is_one_row_and_its_copy()
    {
        Mailbox box;
        // One array serves both mails, so the two attachments are equal byte for byte and differ
        // only in sender and time.
        const QByteArray bytes = invoice(QStringLiteral("12 500,00"));
        box.server.deliver(mail(QStringLiteral("anna@romashka.ru"), "Mon, 01 Apr 2024 10:00:00 +0000",
                                {Mime::attachment(QStringLiteral("Счет 145.pdf"), bytes, "application/pdf")}));
        box.server.deliver(mail(QStringLiteral("boris@romashka.ru"), "Tue, 02 Apr 2024 11:30:00 +0000",
                                {Mime::attachment(QStringLiteral("Счет 145.pdf"), bytes, "application/pdf")}));
        QCOMPARE(box.sync(), 2);
        RecordingPrompter prompter;
        // Accepts the dialog with the values it suggests.
        prompter.on_dialog = press_accept;
        auto w = box.seed.window(prompter);
        QTableView* inbox = w->inbox();
        // Both files have the same name, so only the sender tells the two ids apart.
        const qint64 first = box.id_of(QStringLiteral("Счет 145.pdf"), QStringLiteral("anna@romashka.ru"));
        const qint64 copy = box.id_of(QStringLiteral("Счет 145.pdf"), QStringLiteral("boris@romashka.ru"));
        // A copy is marked but not hidden: both rows are there until one is filed.
        QCOMPARE(row_count(inbox), 2);
        // The first one's mail time, as the Date column shows it.
        const QString first_received =
            box.seed.db
                ->query(QStringLiteral("SELECT m.received_at FROM attachments a JOIN messages m ON "
                                       "m.id=a.message_id WHERE a.id=?"),
                        {first})
                .front()
                .text(QStringLiteral("received_at"));
        // The reason names the mail that came first by its sender and time. The time is formatted
        // with the same function as the column, so the test does not depend on the machine's time
        // zone.
        const QString reason = QString(QStringLiteral("Копия: anna@romashka.ru, ") + display_time(first_received));
        // The same reason is shown in two places: alone on the status column, 7, and below the
        // full file name on the file column, 3.
        QCOMPARE(tip(inbox, row_of(inbox, copy), 7), reason);
        QCOMPARE(tip(inbox, row_of(inbox, copy), 3), QString(QStringLiteral("Счет 145.pdf\n") + reason));
        QVERIFY(cell_data(inbox, row_of(inbox, copy), 7, Qt::DecorationRole).isValid());
        QVERIFY(cell_data(inbox, row_of(inbox, copy), 0, Qt::BackgroundRole).isValid());
        // The marks are on the later mail alone; the first row keeps its plain status and has no
        // background of its own.
        QCOMPARE(tip(inbox, row_of(inbox, first), 7), QStringLiteral("NEW"));
        QVERIFY(!cell_data(inbox, row_of(inbox, first), 0, Qt::BackgroundRole).isValid());

        // Filing the copy files the content once: the first becomes its duplicate.
        QVERIFY(select_id(inbox, copy));
        // The later copy is the one filed, which shows that the mark in the list does not decide
        // which of the two may be filed.
        w->preview_selected();
        QCOMPARE(prompter.shown.size(), size_t(0));
        QCOMPARE(box.status_of(copy), QStringLiteral("PROCESSED"));
        QCOMPARE(box.status_of(first), QStringLiteral("DUPLICATE"));
        // The filed copy has left the Inbox, while the one that is now a duplicate still has its
        // row there.
        QCOMPARE(row_count(inbox), 1);
        QCOMPARE(cell(inbox, 0, 7), QStringLiteral("DUPLICATE"));
    }

    void a_reissued_invoice_warns_that_it_was_filed()
    {
        Mailbox box;
        box.server.deliver(mail(QStringLiteral("buh@romashka.ru"), "Mon, 01 Apr 2024 10:00:00 +0000",
                                {Mime::attachment(QStringLiteral("Счет 145.pdf"), invoice(QStringLiteral("12 500,00")),
                                                  "application/pdf")}));
        QCOMPARE(box.sync(), 1);
        RecordingPrompter prompter;
        prompter.on_dialog = press_accept;
        auto w = box.seed.window(prompter);
        const qint64 filed = box.id_of(QStringLiteral("Счет 145.pdf"));
        const Row stored = box.seed.db->query(QStringLiteral("SELECT * FROM attachments WHERE id=?"), {filed}).front();
        // These three values were read from the PDF's text during synchronisation, the date turned
        // from 03.03.2025 into the ISO form. They are what a re-issued invoice has in common with
        // this one, so without them the warning below could not appear.
        QCOMPARE(stored.text(QStringLiteral("company_inn")), QStringLiteral("5012345672"));
        QCOMPARE(stored.text(QStringLiteral("document_number")), QStringLiteral("145"));
        QCOMPARE(stored.text(QStringLiteral("document_date")), QStringLiteral("2025-03-03"));
        QVERIFY(select_id(w->inbox(), filed));
        w->preview_selected();
        QCOMPARE(box.status_of(filed), QStringLiteral("PROCESSED"));

        // Re-issued with another total: other bytes, the same ИНН, number and date.
        box.server.deliver(mail(QStringLiteral("buh@romashka.ru"), "Wed, 03 Apr 2024 10:00:00 +0000",
                                {Mime::attachment(QStringLiteral("Счет 145 (исправленный).pdf"),
                                                  invoice(QStringLiteral("13 000,00")), "application/pdf")}));
        QCOMPARE(box.sync(), 1);
        // The synchronisation ran beside the window, so the new row is not in its list until it is
        // refreshed.
        w->refresh_all();
        const qint64 reissued = box.id_of(QStringLiteral("Счет 145 (исправленный).pdf"));
        QCOMPARE(box.status_of(reissued), QStringLiteral("NEW"));
        // Read again, because the row loaded earlier dates from before the filing and does not
        // have its processed_at.
        const Row copy = box.seed.db->query(QStringLiteral("SELECT * FROM attachments WHERE id=?"), {filed}).front();
        // The warning gives the path below the output folder with the platform's separators, so
        // the expected text is built the same way.
        const QString relative =
            QDir::toNativeSeparators(QDir(box.seed.output)
                                         .relativeFilePath(QDir(copy.text(QStringLiteral("suggested_folder")))
                                                               .filePath(copy.text(QStringLiteral("suggested_name")))));
        // Only the first ten characters, the date part, are used: a value starting with 2025-06-07
        // becomes 07.06.2025.
        const QString date = QDate::fromString(copy.text(QStringLiteral("processed_at")).left(10), Qt::ISODate)
                                 .toString(QStringLiteral("dd.MM.yyyy"));

        QString warning;
        bool visible = false;
        bool fileable = false;
        // What the label says is copied while the dialog exists. The dialog is then rejected, so
        // the document stays unfiled and can be previewed a second time below. isHidden() tells
        // whether the label itself was hidden, whatever the state of the dialog around it.
        prompter.on_dialog = [&](QDialog& dialog) {
            auto* label = child<QLabel>(&dialog, "filed_before");
            warning = label->text();
            visible = !label->isHidden();
            fileable = child<QPushButton>(&dialog, "apply")->isEnabled();
            return int(QDialog::Rejected);
        };
        QVERIFY(select_id(w->inbox(), reissued));
        w->preview_selected();
        QCOMPARE(warning, QString(QStringLiteral("Похоже, этот документ уже подшит: ") + relative +
                                  QStringLiteral(" (") + date + QLatin1Char(')')));
        // The folder begins with the year of the mail, 2024, not with the 2025 of the invoice's
        // own date.
        QVERIFY(relative.startsWith(QStringLiteral("2024")));
        QVERIFY(visible);
        // It is only a warning: the user may still file the new version.
        QVERIFY(fileable);

        // A document of another date is no twin.
        prompter.on_dialog = [&](QDialog& dialog) {
            // The flag is still true from the first preview, so the last check also fails if this
            // dialog never opens.
            visible = !child<QLabel>(&dialog, "filed_before")->isHidden();
            return int(QDialog::Rejected);
        };
        // One day's difference is enough, with the ИНН and the number still equal. The row is
        // changed directly in the database, and the next preview has to take the new date from
        // there.
        box.seed.db->execute(QStringLiteral("UPDATE attachments SET document_date='2025-03-04' WHERE id=?"),
                             {reissued});
        QVERIFY(select_id(w->inbox(), reissued));
        w->preview_selected();
        QVERIFY(!visible);
    }
};

// Supplies main() with a Qt application and runs every private slot as a test. The .moc file has
// to be included below it because the class with Q_OBJECT is declared in this .cpp and not in a
// header.
QTEST_MAIN(MailDocumentsTest)
#include "test_mail_documents.moc"
