// The window and its dialogs from the keyboard: shortcuts, Escape, the order of Tab, names for screen
// readers, and the main flow with keystrokes alone.
#include "ui_fixture.h"

#include "dovecot_fixture.h"
#include "keyring_fixture.h"
#include "mime_builder.h"
#include "quillby/mail/credentials.h"

#include "quillby/ui/account_dialog.h"
#include "quillby/ui/preview_dialog.h"
#include "quillby/ui/rule_dialog.h"
#include "waiting_store.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTextEdit>

#include <algorithm>
#include <memory>

using namespace quillby;
using namespace quillby::test;

namespace {

// The window shown and active, so that its shortcuts answer.
std::unique_ptr<MainWindow> shown_window(Seeded& seed, RecordingPrompter& prompter)
{
    // Callers declare the seed and the prompter before the window they get here, so the window is
    // destroyed first.
    auto w = seed.window(prompter);
    w->show();
    w->activateWindow();
    // QVERIFY returns without a value and so cannot stand in a function that returns a window. The
    // warning explains the failures that would follow in the test.
    if (!QTest::qWaitForWindowActive(w.get()))
        qWarning("the window did not become active");
    return w;
}

// One of the three dialogs, built as the window builds it.
std::unique_ptr<QDialog> dialog_named(const QString& name, Prompter& prompter)
{
    // A name other than "preview" and "rule" gives the account dialog, so the names in the data
    // tables have to match exactly.
    if (name == QLatin1String("preview")) {
        Attachment item;
        item.id = 1;
        item.original_filename = QStringLiteral("счёт.pdf");
        item.staging_path = QStringLiteral("/nowhere/счёт.pdf");
        item.suggested_folder = QStringLiteral("/out/2024/05");
        item.suggested_name = QStringLiteral("счёт.pdf");
        item.status = AttachmentStatus::New;
        return std::make_unique<PreviewDialog>(item, nullptr, prompter);
    }
    if (name == QLatin1String("rule"))
        return std::make_unique<RuleDialog>(nullptr, &prompter);
    return std::make_unique<AccountDialog>(nullptr, std::nullopt);
}

// The controls a user reaches: buttons, fields, lists, boxes. Qt's own parts inside them (a combo
// box's list, a spin box's edit, a table's corner button, the tab bar's arrows) are theirs to name.
bool is_control(const QWidget* widget)
{
    // A header view is itself a QAbstractItemView, so it has to be taken out again at the end.
    // Labels and plain containers match none of the casts.
    return (qobject_cast<const QAbstractButton*>(widget) || qobject_cast<const QLineEdit*>(widget) ||
            qobject_cast<const QAbstractItemView*>(widget) || qobject_cast<const QComboBox*>(widget) ||
            qobject_cast<const QAbstractSpinBox*>(widget) || qobject_cast<const QPlainTextEdit*>(widget) ||
            qobject_cast<const QTextEdit*>(widget)) &&
           !qobject_cast<const QHeaderView*>(widget);
}

bool inside_a_control(const QWidget* widget, const QWidget* root)
{
    // The walk starts at the parent and stops before root, so neither the widget nor root counts.
    // A spin box's line edit finds the spin box above it and is left out. The tab bar is asked for
    // by itself because is_control() does not cover it, yet its arrows are buttons.
    for (const QWidget* above = widget->parentWidget(); above && above != root; above = above->parentWidget())
        if (is_control(above) || qobject_cast<const QTabBar*>(above))
            return true;
    return false;
}

bool has_cyrillic(const QString& text)
{
    // One Cyrillic letter is enough, so a name that mixes in Latin words passes. An empty name has
    // no letters and gives false, which is how a control without a name gets reported.
    return std::any_of(text.begin(), text.end(),
                       [](QChar c) { return c.script() == QChar::Script_Cyrillic && c.isLetter(); });
}

// Every control under root without a Russian accessible name, as class, object name and text.
QStringList unnamed_controls(const QWidget* root)
{
    // The whole list is gathered instead of stopping at the first hit, so one failed run names
    // every control to mend. An empty list means success.
    QStringList out;
    for (const QWidget* widget : root->findChildren<QWidget*>()) {
        // Qt's own helpers (the menu bar's overflow arrow) carry names Qt gives them.
        if (!is_control(widget) || inside_a_control(widget, root) || widget->objectName().startsWith(u"qt_"))
            continue;
        if (has_cyrillic(widget->accessibleName()))
            continue;
        const auto* button = qobject_cast<const QAbstractButton*>(widget);
        // A nameless QLineEdit called port would read "QLineEdit port". A button adds its text,
        // which helps when it has no object name.
        out << QString(QString::fromLatin1(widget->metaObject()->className()) + QLatin1Char(' ') +
                       widget->objectName() + (button ? QString(QLatin1Char(' ') + button->text()) : QString()));
    }
    return out;
}

} // namespace

// Each test opens its own seeded database or dialog; what the tests share is the keyring fixture,
// which lives from initTestCase() to cleanupTestCase().
class KeyboardTest : public QObject {
    Q_OBJECT

    std::unique_ptr<KeyringFixture> m_keyring;

private Q_SLOTS:
    // Before the first use of the credential store in this process.
    void initTestCase() { m_keyring = std::make_unique<KeyringFixture>(); }
    void cleanupTestCase() { m_keyring.reset(); }

    // From a mailbox to a filed copy and back, with keystrokes alone: F5 synchronises, the arrows
    // and Enter open the new attachment, Tab reaches a value to correct, Enter files it, Ctrl+Tab
    // goes to the Undo tab and Space on its button takes the filing back.
    void the_main_flow_with_the_keyboard_alone()
    {
        DovecotFixture server;
        // The default applies to connections made after this call, so it must come before the
        // window synchronises. It holds for the whole process from here on.
        QSslConfiguration::setDefaultConfiguration(server.ssl_configuration());
        // The message has a text part and two PDFs. Only the PDFs count as attachments, which
        // gives the 2 in the status bar, and two rows let the arrow key move to a second one.
        server.deliver(
            Mime::multipart("mixed", {Mime::text(QStringLiteral("см. вложение")),
                                      Mime::attachment(QStringLiteral("Счёт.pdf"), "счёт", "application/pdf"),
                                      Mime::attachment(QStringLiteral("Акт.pdf"), "акт", "application/pdf")})
                .message(QStringLiteral("Анна <anna@example.org>"), QStringLiteral("Счёт"),
                         "Wed, 05 Mar 2025 10:20:30 +0000"));
        Seeded seed;
        // The account goes straight into the table, since the account dialog is not what is tested
        // here. Its new id is needed for the password below.
        const qint64 account =
            seed.db
                ->execute(
                    QStringLiteral("INSERT INTO accounts(label,provider,email,host,port,username,sync_period_days) "
                                   "VALUES('Dovecot','Generic IMAP','tester@localhost',?,?,?,0)"),
                    {server.host(), server.port(), server.user()})
                .last_insert_id;
        const CredentialStore store;
        // The password is filed under the account's id, so this follows the insert, and it must be
        // there before F5 makes the window log in.
        test::WaitingStore(store).save(account, server.password());
        RecordingPrompter prompter;
        // Each key goes to whatever has the focus at that moment, as a user's would, so a focus in
        // the wrong place breaks the flow instead of going unseen. There must be a focused widget
        // when it is called.
        const auto type = [](int key, Qt::KeyboardModifiers modifiers = {}) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), modifiers);
        };
        // Tab until the widget named name has the focus; false after a round without it.
        const auto tab_to = [&](const QString& name) {
            // The name is compared before each Tab, so a widget that already has the focus costs
            // no key. The limit of 30 ends the loop when the widget is disabled or outside the Tab
            // order.
            for (int i = 0; i < 30 && QApplication::focusWidget()->objectName() != name; ++i)
                type(Qt::Key_Tab);
            return QApplication::focusWidget()->objectName() == name;
        };
        // The prompter calls this in place of running the dialog, and the returned number is the
        // dialog's result. It returns an int, so QVERIFY cannot be used inside; a dialog that
        // never gets the focus is rejected instead, and the checks on the filed attachment then
        // fail.
        prompter.on_dialog = [&](QDialog& d) {
            d.show();
            // Active as the window system sees it, then as the widgets do: the focus moves into it.
            if (!QTest::qWaitForWindowActive(&d) ||
                !QTest::qWaitFor([&] { return d.isAncestorOf(QApplication::focusWidget()); }) ||
                !tab_to(QStringLiteral("number_edit")))
                return int(QDialog::Rejected);
            // Selecting everything first makes the typed 42 replace a number already suggested
            // instead of being added to it.
            type(Qt::Key_A, Qt::ControlModifier);
            QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("42"));
            // keyClick() delivers the key before it returns, so result() already holds what Enter
            // led to.
            type(Qt::Key_Return);
            return d.result();
        };
        auto w = shown_window(seed, prompter);
        // type() hands the focused widget to keyClick() unchecked, so make sure there is one
        // before the first key.
        QVERIFY(QApplication::focusWidget());

        type(Qt::Key_F5);
        // The synchronisation needs the event loop, which QTRY_COMPARE keeps running until the
        // message appears or its time is up.
        QTRY_COMPARE(w->statusBar()->currentMessage(), QStringLiteral("Найдено вложений: 2"));
        QVERIFY(tab_to(QStringLiteral("inbox")));
        // Tab into the list marks its first row; the arrow selects the second.
        type(Qt::Key_Down);
        QCOMPARE(selected_row(w->inbox()), 1);
        // The id is taken before Enter, while the row is still selected; the query after the
        // filing needs it.
        const std::optional<qint64> id = selected_id(w->inbox());
        QVERIFY(id);
        type(Qt::Key_Return);
        QCOMPARE(prompter.dialogs, 1);
        // Nothing may have been reported to the user. If something was, the first message's text
        // becomes the failure message.
        QVERIFY2(prompter.shown.empty(), qPrintable(prompter.shown.empty() ? QString() : prompter.shown[0].text));
        // The join demands an action beside the changed attachment. Exactly one row therefore
        // means that it was filed, and filed once.
        const auto filed = seed.db->query(QStringLiteral("SELECT a.status,a.document_number,ac.destination_path "
                                                         "FROM attachments a JOIN actions ac ON ac.attachment_id=a.id "
                                                         "WHERE a.id=?"),
                                          {*id});
        QCOMPARE(filed.size(), size_t(1));
        QCOMPARE(filed.front().text(QStringLiteral("status")), QStringLiteral("PROCESSED"));
        QCOMPARE(filed.front().text(QStringLiteral("document_number")), QStringLiteral("42"));
        const QString copy = filed.front().text(QStringLiteral("destination_path"));
        QVERIFY(QFileInfo::exists(copy));

        // The window system hands the activation back to the window once its dialog is gone.
        w->activateWindow();
        QTRY_COMPARE(QApplication::activeWindow(), w.get());
        // Three steps from the first tab, index 0, lead to index 3, the Undo tab.
        for (int i = 0; i < 3; ++i)
            type(Qt::Key_Tab, Qt::ControlModifier);
        QCOMPARE(w->tabs()->currentWidget()->objectName(), listed(w->undo_table())->parentWidget()->objectName());
        QCOMPARE(w->tabs()->currentIndex(), 3);
        QVERIFY(tab_to(QStringLiteral("undo_table")));
        // One filing makes one row, so Down has nowhere to go: it stays on row 0 and turns the
        // mark left by Tab into a selection.
        type(Qt::Key_Down);
        QCOMPARE(selected_row(listed(w->undo_table())), 0);
        // The button comes just before the list in the Tab order, so one step back reaches it. The
        // row must be selected by then, as the button acts on it.
        type(Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("undo_button"));
        type(Qt::Key_Space);
        // Undo has to do both: remove the copy from the disk and mark the action as undone.
        QVERIFY(!QFileInfo::exists(copy));
        QCOMPARE(seed.db->query(QStringLiteral("SELECT status FROM actions")).front().text(QStringLiteral("status")),
                 QStringLiteral("UNDONE"));
        QVERIFY(prompter.shown.empty());
    }

    void enter_opens_the_current_row_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        // The number of Down presses before Enter. Zero leaves the first row marked as current but
        // not selected.
        QTest::addColumn<int>("downs");
        QTest::addColumn<bool>("newer"); // the row opened: the newer (first) or the older one
        // With two rows, two presses end on the second, the older one, whether the first press
        // selects the top row or already moves on from it.
        QTest::newRow("Return on a row the arrows selected")
            << int(Qt::Key_Return) << Qt::KeyboardModifiers() << 2 << false;
        // Qt sends the keypad's Enter as a key of its own with the keypad modifier, so a handler
        // that knows only a bare Return would miss it.
        QTest::newRow("Enter on the keypad")
            << int(Qt::Key_Enter) << Qt::KeyboardModifiers(Qt::KeypadModifier) << 2 << false;
        QTest::newRow("Return on the row Tab marked") << int(Qt::Key_Return) << Qt::KeyboardModifiers() << 0 << true;
    }
    void enter_opens_the_current_row()
    {
        QFETCH(int, key);
        QFETCH(Qt::KeyboardModifiers, modifiers);
        QFETCH(int, downs);
        QFETCH(bool, newer);
        Seeded seed;
        const qint64 account = seed.account();
        // The list puts the later date first, so this attachment is expected in row 0 and the
        // other in row 1.
        const qint64 newest = seed.attachment(seed.message(account, QStringLiteral("2024-05-02T09:30:00+00:00")),
                                              QStringLiteral("new.pdf"));
        const qint64 older = seed.attachment(seed.message(account, QStringLiteral("2024-05-01T09:30:00+00:00")),
                                             QStringLiteral("old.pdf"));
        RecordingPrompter prompter;
        std::optional<qint64> previewed;
        // Notes which attachment the preview was opened for, then rejects the dialog so that
        // nothing is filed and both rows stay.
        prompter.on_dialog = [&](QDialog& d) {
            if (auto* preview = qobject_cast<PreviewDialog*>(&d))
                previewed = preview->corrected().id;
            return int(QDialog::Rejected);
        };
        auto w = shown_window(seed, prompter);
        QTableView* inbox = w->inbox();
        inbox->setFocus(Qt::TabFocusReason);
        for (int i = 0; i < downs; ++i)
            QTest::keyClick(inbox, Qt::Key_Down);
        // Current and selected are different things: without a Down press no id is selected, and
        // still Enter must open the current row.
        QCOMPARE(selected_id(inbox), downs ? std::optional<qint64>(older) : std::nullopt);
        QTest::keyClick(inbox, Qt::Key(key), modifiers);
        QCOMPARE(prompter.dialogs, 1);
        // In the last data row this is the newer attachment although nothing was selected, so the
        // preview goes by the current row.
        QCOMPARE(previewed, std::optional<qint64>(newer ? newest : older));

        // With a modifier it is not the row's Enter.
        QTest::keyClick(inbox, Qt::Key(key), modifiers | Qt::ControlModifier);
        QCOMPARE(prompter.dialogs, 1);
    }

    void ctrl_f_goes_to_the_search()
    {
        Seeded seed;
        RecordingPrompter prompter;
        auto w = shown_window(seed, prompter);
        // Starts with text in the search, on another tab and with the focus elsewhere, so each of
        // the three checks below can only pass through the shortcut.
        w->search()->setText(QStringLiteral("Ромашка"));
        w->tabs()->setCurrentIndex(0);
        w->inbox()->setFocus();
        QTest::keyClick(w->inbox(), Qt::Key_F, Qt::ControlModifier);
        QCOMPARE(w->tabs()->currentIndex(), 1);
        QCOMPARE(QApplication::focusWidget(), w->search());
        // The old text is selected, so typing replaces it at once.
        QCOMPARE(w->search()->selectedText(), QStringLiteral("Ромашка"));
    }

    // Tab goes through a tab's buttons, then its list, then "Показать ещё", and leaves the list
    // instead of moving between its cells.
    void tab_goes_through_a_tab_in_order_data()
    {
        QTest::addColumn<int>("tab");
        // Object names in the order expected, beginning with the widget that gets the focus by
        // hand.
        QTest::addColumn<QStringList>("order");
        QTest::newRow("Inbox") << 0
                               << QStringList{QStringLiteral("sync_button"), QStringLiteral("preview_button"),
                                              QStringLiteral("not_document"), QStringLiteral("inbox"),
                                              QStringLiteral("inbox_more")};
        QTest::newRow("Processed") << 1
                                   << QStringList{QStringLiteral("search"), QStringLiteral("processed"),
                                                  QStringLiteral("processed_more")};
        QTest::newRow("Rules") << 2
                               << QStringList{QStringLiteral("add_rule"), QStringLiteral("edit_rule"),
                                              QStringLiteral("delete_rule"), QStringLiteral("toggle_rule"),
                                              QStringLiteral("rule_table")};
        QTest::newRow("Undo") << 3
                              << QStringList{QStringLiteral("undo_button"), QStringLiteral("undo_table"),
                                             QStringLiteral("undo_more")};
        QTest::newRow("Accounts") << 4
                                  << QStringList{QStringLiteral("add_account"), QStringLiteral("edit_account"),
                                                 QStringLiteral("test_account"), QStringLiteral("delete_account"),
                                                 QStringLiteral("account_table")};
    }
    void tab_goes_through_a_tab_in_order()
    {
        QFETCH(int, tab);
        QFETCH(QStringList, order);
        Seeded seed;
        // Long lists, so that every "Показать ещё" shows, and a row selected in each, so that every
        // button is enabled.
        seed.bulk(MainWindow::PAGE_ROWS + 1, QStringLiteral("NEW"));
        // One row more than a page holds leaves something for "Показать ещё" to fetch, whatever
        // PAGE_ROWS is. All of this is seeded before the window is built and reads it.
        seed.bulk(MainWindow::PAGE_ROWS + 1, QStringLiteral("PROCESSED"));
        seed.db->execute(QStringLiteral("INSERT INTO rules(name,conditions,actions) VALUES('r','{}','{}')"));
        RecordingPrompter prompter;
        auto w = shown_window(seed, prompter);
        w->tabs()->setCurrentIndex(tab);
        // Every list gets its selection whichever tab is tested, which keeps the body the same for
        // all data rows.
        for (QTableView* list : {w->inbox(), listed(w->processed()), listed(w->undo_table()), w->account_table()})
            select_row(list, 0);
        select_row(w->rule_table(), 0);
        // Searched for within the current page only, so a widget of another tab cannot be picked
        // by mistake.
        auto* first = w->tabs()->currentWidget()->findChild<QWidget*>(order.first());
        QVERIFY(first);
        first->setFocus(Qt::TabFocusReason);
        // Begins with the widget that really has the focus, not with the expected name, so a first
        // widget that refused the focus shows in the comparison.
        QStringList visited{QApplication::focusWidget()->objectName()};
        // One Tab fewer than there are names: the Inbox's five take four. The list has to be left
        // with a single Tab, or its name would appear twice.
        for (qsizetype i = 1; i < order.size(); ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            visited << QApplication::focusWidget()->objectName();
        }
        QCOMPARE(visited, order);
    }

    // What a screen reader says for each control: a Russian name, in the window and the dialogs.
    void every_control_has_a_name_data()
    {
        QTest::addColumn<QString>("root");
        QTest::newRow("main window") << QStringLiteral("window");
        QTest::newRow("preview") << QStringLiteral("preview");
        QTest::newRow("rule, with a second condition") << QStringLiteral("rule");
        QTest::newRow("account") << QStringLiteral("account");
    }
    void every_control_has_a_name()
    {
        QFETCH(QString, root);
        Seeded seed;
        RecordingPrompter prompter;
        // The window is no QDialog and comes from the seed, so it takes its own path. It need not
        // be shown, as its children and their names exist already.
        if (root == QLatin1String("window")) {
            auto w = seed.window(prompter);
            const QStringList unnamed = unnamed_controls(w.get());
            QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(QStringLiteral("; "))));
            return;
        }
        const std::unique_ptr<QDialog> d = dialog_named(root, prompter);
        // A condition added later gets its controls at that moment, so they need names as much as
        // those built with the dialog.
        if (auto* rule = qobject_cast<RuleDialog*>(d.get()))
            (void)rule->add_condition();
        const QStringList unnamed = unnamed_controls(d.get());
        QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(QStringLiteral("; "))));
    }

    void escape_closes_the_dialogs_data()
    {
        QTest::addColumn<QString>("dialog");
        // The widget that has the focus when Escape comes. Several are tried in each dialog
        // because the focused widget sees the key first and could keep it from the dialog.
        QTest::addColumn<QString>("focused");
        QTest::newRow("preview, a value") << QStringLiteral("preview") << QStringLiteral("number_edit");
        QTest::newRow("preview, the folder") << QStringLiteral("preview") << QStringLiteral("folder");
        QTest::newRow("preview, the text") << QStringLiteral("preview") << QStringLiteral("excerpt");
        QTest::newRow("preview, the rule offer") << QStringLiteral("preview") << QStringLiteral("make_rule");
        QTest::newRow("rule, the name") << QStringLiteral("rule") << QStringLiteral("name");
        QTest::newRow("rule, the key") << QStringLiteral("rule") << QStringLiteral("field");
        QTest::newRow("rule, the priority") << QStringLiteral("rule") << QStringLiteral("priority");
        QTest::newRow("rule, the trust") << QStringLiteral("rule") << QStringLiteral("trusted");
        QTest::newRow("account, the label") << QStringLiteral("account") << QStringLiteral("label");
        QTest::newRow("account, the provider") << QStringLiteral("account") << QStringLiteral("provider");
        QTest::newRow("account, the port") << QStringLiteral("account") << QStringLiteral("port");
        QTest::newRow("account, the password") << QStringLiteral("account") << QStringLiteral("password");
    }
    void escape_closes_the_dialogs()
    {
        QFETCH(QString, dialog);
        QFETCH(QString, focused);
        RecordingPrompter prompter;
        const std::unique_ptr<QDialog> d = dialog_named(dialog, prompter);
        d->show();
        QVERIFY(QTest::qWaitForWindowExposed(d.get()));
        auto* widget = d->findChild<QWidget*>(focused);
        QVERIFY(widget);
        // A disabled widget takes neither focus nor keys, so it is enabled here whatever state the
        // dialog left it in.
        widget->setEnabled(true);
        widget->setFocus();
        // The spy must be listening before the key is sent, because the signal comes during
        // keyClick().
        QSignalSpy rejected(d.get(), &QDialog::rejected);
        QTest::keyClick(widget, Qt::Key_Escape);
        QCOMPARE(rejected.size(), 1);
        QVERIFY(!d->isVisible());
        // Rejected is also what result() gives before a dialog ends, so it is the signal counted
        // above that proves that Escape closed it.
        QCOMPARE(d->result(), int(QDialog::Rejected));
    }
};

// Widgets, focus and shortcuts need a QApplication, which this macro creates before it runs the
// tests.
QTEST_MAIN(KeyboardTest)
#include "test_keyboard.moc"
