// Pictures of the window for the documentation and for reviewing a change by eye:
//   quillby_shots FOLDER [--size WxH] [--dark]
// builds the window on a temporary data folder with a few sample rows and saves into FOLDER the
// guide's pictures (main-window-inbox, account-dialog, account-dialog-oauth, preview, rule-dialog,
// processed, settings) and one PNG per tab (NN-<tab>.png). --size is the window's size in logical
// pixels (1280x800 unless given); QT_SCALE_FACTOR scales it as Qt does; --dark paints with a dark
// palette instead of Fusion's light one. The pictures are the widgets' own painting, without the window
// system's frame, so the offscreen platform serves as well as a display (give it a screen as large as
// the window, or the dialogs are fitted to its 800x600). Only the window's public face is used (tabs(),
// object names), so it follows the window as it changes.
#include "documents.h"
#include "quillby/ui/preview_dialog.h"
#include "quillby/ui/window_layout.h"
#include "ui_fixture.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleFactory>
#include <QTabWidget>
#include <QTest>

#include <cstdio>
#include <exception>

namespace {

using quillby::fit_to_screen;
using quillby::PreviewDialog;
using quillby::test::RecordingPrompter;
using quillby::test::Seeded;

struct Options {
    QDir folder;
    QSize size{1280, 800};
    bool dark = false;
};

// A file name from a tab's text: the characters a file system refuses, and spaces, become '-'.
QString file_part(const QString& text)
{
    QString out;
    for (const QChar c : text.toLower())
        out += c.isLetterOrNumber() ? c : QLatin1Char('-');
    return out.isEmpty() ? QStringLiteral("tab") : out;
}

bool save(QWidget* widget, const QDir& folder, const QString& name)
{
    if (auto* dialog = qobject_cast<QDialog*>(widget))
        fit_to_screen(*dialog); // as the real Prompter does before it runs a dialog
    widget->show();
    (void)QTest::qWaitForWindowExposed(widget);
    QTest::qWait(200); // let the layout and the painting settle
    const QString path = folder.filePath(name + QStringLiteral(".png"));
    if (widget->grab().save(path))
        return true;
    std::fprintf(stderr, "cannot write %s\n", qPrintable(QDir::toNativeSeparators(path)));
    return false;
}

void fill(Seeded& seed)
{
    const qint64 account = seed.account(QStringLiteral("Бухгалтерия"));
    Seeded::Fields invoice;
    invoice.company = QStringLiteral("ООО «Ромашка»");
    invoice.number = QStringLiteral("15");
    invoice.date = QStringLiteral("2025-03-14");
    seed.attachment(seed.message(account, QStringLiteral("2025-03-14T09:30:00+00:00"),
                                 QStringLiteral("buh@romashka.ru"), QStringLiteral("Счёт на оплату")),
                    QStringLiteral("Счёт 15.pdf"),
                    quillby::test::make_pdf({QStringLiteral("Счет на оплату № 15 от 14.03.2025\n"
                                                            "Поставщик: ООО «Ромашка», ИНН 7728123459\n"
                                                            "Покупатель: ООО «Офис»\n"
                                                            "Итого к оплате: 12 500,00 руб.")}),
                    invoice);
    Seeded::Fields act;
    act.category = QStringLiteral("Act");
    act.company = QStringLiteral("АО «Вектор»");
    act.number = QStringLiteral("А-7");
    act.date = QStringLiteral("2025-03-10");
    seed.attachment(seed.message(account, QStringLiteral("2025-03-11T12:00:00+00:00"), QStringLiteral("doc@vektor.ru"),
                                 QStringLiteral("Акт за февраль")),
                    QStringLiteral("Акт А-7.pdf"), "%PDF-1.4 act", act);
    seed.db->execute(QStringLiteral("UPDATE attachments SET amount='12500.00', currency='RUB', "
                                    "company_inn='7728123459' WHERE original_filename=?"),
                     {QStringLiteral("Счёт 15.pdf")});
    // The marks: a program that cannot be filed, and a copy of something filed before.
    Seeded::Fields dangerous;
    dangerous.status = QStringLiteral("DANGEROUS");
    dangerous.category = QStringLiteral("Other");
    seed.attachment(seed.message(account, QStringLiteral("2025-03-09T16:45:00+00:00"),
                                 QStringLiteral("noreply@delivery-info.example"), QStringLiteral("Ваша посылка")),
                    QStringLiteral("накладная.exe"), "MZ", dangerous);
    Seeded::Fields duplicate = act;
    duplicate.status = QStringLiteral("DUPLICATE");
    seed.attachment(seed.message(account, QStringLiteral("2025-03-08T08:15:00+00:00"), QStringLiteral("doc@vektor.ru"),
                                 QStringLiteral("Повторно: акт за январь")),
                    QStringLiteral("Акт А-3.pdf"), "%PDF-1.4 act A-3", duplicate);

    // What was filed earlier, with the values the analysis found.
    const std::vector<qint64> filed = seed.bulk(3, QStringLiteral("PROCESSED"));
    const char* const companies[] = {"ООО «Ромашка»", "АО «Вектор»", "ИП Сидоров А. В."};
    const char* const inns[] = {"7728123459", "6312345675", "500100732259"};
    const char* const categories[] = {"Invoice", "Act", "UPD"};
    const char* const names[] = {"2025-02-20_Invoice_12_ООО «Ромашка».pdf", "2025-02-28_Act_А-5_АО «Вектор».pdf",
                                 "2025-02-27_UPD_31_ИП Сидоров А. В..pdf"};
    const char* const numbers[] = {"12", "А-5", "31"};
    const char* const dates[] = {"2025-02-20", "2025-02-28", "2025-02-27"};
    const char* const originals[] = {"Счёт 12.pdf", "Акт А-5.pdf", "УПД 31.pdf"};
    for (size_t i = 0; i < filed.size(); ++i)
        seed.db->execute(
            QStringLiteral("UPDATE attachments SET company=?, company_inn=?, category=?, "
                           "document_number=?, document_date=?, suggested_folder=?, suggested_name=?, "
                           "original_filename=? WHERE id=?"),
            {QString::fromUtf8(companies[i]), QString::fromLatin1(inns[i]), QString::fromLatin1(categories[i]),
             QString::fromUtf8(numbers[i]), QString::fromLatin1(dates[i]),
             QString(seed.output + QLatin1Char('/') + QString::fromLatin1(categories[i]) + QStringLiteral("/2025/02")),
             QString::fromUtf8(names[i]), QString::fromUtf8(originals[i]), filed[i]});
    seed.db->execute(QStringLiteral("INSERT INTO rules(name,priority,conditions,actions) VALUES(?,?,?,?)"),
                     {QStringLiteral("Ромашка"), 1, QStringLiteral("{\"sender_domain\": \"romashka.ru\"}"),
                      QStringLiteral("{\"folder\": \"Ромашка/{YYYY}/{MM}\", \"rename\": \"{original_filename}\"}")});
}

// Runs the dialog that clicking button opens and saves it under name; configure prepares it first.
bool save_dialog(QWidget& window, RecordingPrompter& prompter, const char* button, const QDir& folder,
                 const QString& name, const std::function<void(QDialog&)>& configure = {})
{
    auto* opener = window.findChild<QPushButton*>(QString::fromLatin1(button));
    if (!opener) {
        std::fprintf(stderr, "the window has no %s button\n", button);
        return false;
    }
    bool saved = false;
    prompter.on_dialog = [&](QDialog& dialog) {
        if (configure)
            configure(dialog);
        saved = save(&dialog, folder, name);
        return int(QDialog::Rejected);
    };
    opener->click();
    prompter.on_dialog = nullptr;
    if (!saved)
        std::fprintf(stderr, "%s was not saved\n", qPrintable(name));
    return saved;
}

void show_tab(QTabWidget* tabs, const QString& title)
{
    for (int i = 0; i < tabs->count(); ++i)
        if (tabs->tabText(i) == title)
            tabs->setCurrentIndex(i);
}

int run(const Options& options)
{
    const QDir& folder = options.folder;
    Seeded seed;
    // A folder as a user would have it; nothing is filed while the pictures are taken.
    seed.output = QStringLiteral("/home/buh/Документы/Quillby");
    fill(seed);
    RecordingPrompter prompter;
    auto window = seed.window(prompter);
    window->resize(options.size);
    window->move(0, 0);

    bool ok = true;
    QTabWidget* tabs = window->tabs();
    for (int i = 0; i < tabs->count(); ++i) {
        tabs->setCurrentIndex(i);
        const QString name =
            QStringLiteral("%1-%2").arg(i + 1, 2, 10, QLatin1Char('0')).arg(file_part(tabs->tabText(i)));
        ok = save(window.get(), folder, name) && ok;
    }

    // The guide's pictures.
    show_tab(tabs, QStringLiteral("Inbox"));
    window->inbox()->selectRow(0);
    ok = save(window.get(), folder, QStringLiteral("main-window-inbox")) && ok;
    show_tab(tabs, QStringLiteral("Processed"));
    ok = save(window.get(), folder, QStringLiteral("processed")) && ok;
    show_tab(tabs, QStringLiteral("Settings"));
    ok = save(window.get(), folder, QStringLiteral("settings")) && ok;

    show_tab(tabs, QStringLiteral("Rules"));
    ok = save_dialog(*window, prompter, "add_rule", folder, QStringLiteral("rule-dialog")) && ok;

    show_tab(tabs, QStringLiteral("Accounts"));
    const auto fill_account = [](QDialog& dialog, const QString& provider, const QString& email) {
        if (auto* box = dialog.findChild<QComboBox*>(QStringLiteral("provider")))
            box->setCurrentText(provider);
        for (QLineEdit* edit : dialog.findChildren<QLineEdit*>()) {
            if (edit->objectName() == QLatin1String("email") || edit->objectName() == QLatin1String("username"))
                edit->setText(email);
            if (edit->objectName() == QLatin1String("label"))
                edit->setText(QStringLiteral("Бухгалтерия"));
        }
    };
    ok = save_dialog(*window, prompter, "add_account", folder, QStringLiteral("account-dialog"),
                     [&](QDialog& dialog) {
                         fill_account(dialog, QStringLiteral("Яндекс"), QStringLiteral("buh@yandex.ru"));
                     }) &&
         ok;
    ok = save_dialog(*window, prompter, "add_account", folder, QStringLiteral("account-dialog-oauth"),
                     [&](QDialog& dialog) {
                         fill_account(dialog, QStringLiteral("Outlook / Microsoft 365"),
                                      QStringLiteral("buh@romashka.onmicrosoft.com"));
                     }) &&
         ok;

    show_tab(tabs, QStringLiteral("Inbox"));
    window->inbox()->selectRow(0);
    ok = save_dialog(*window, prompter, "preview_button", folder, QStringLiteral("preview"),
                     [](QDialog& dialog) {
                         // The document's page and text, not "Загрузка…".
                         if (auto* preview = qobject_cast<PreviewDialog*>(&dialog))
                             (void)QTest::qWaitFor([preview] { return preview->is_loaded(); }, 20000);
                     }) &&
         ok;
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // As the program looks: Fusion, here with its own light palette or a dark one.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    const char* usage = "usage: quillby_shots FOLDER [--size WxH] [--dark]\n";
    Options options;
    QString folder;
    const QStringList args = QApplication::arguments();
    static const QRegularExpression size_pattern(QStringLiteral("^(\\d+)x(\\d+)$"));
    for (int i = 1; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--dark")) {
            options.dark = true;
        } else if (args.at(i) == QLatin1String("--size") && i + 1 < args.size()) {
            const QRegularExpressionMatch m = size_pattern.match(args.at(++i));
            if (!m.hasMatch()) {
                std::fputs(usage, stderr);
                return 2;
            }
            options.size = QSize(m.captured(1).toInt(), m.captured(2).toInt());
        } else if (folder.isEmpty() && !args.at(i).startsWith(QLatin1String("--"))) {
            folder = args.at(i);
        } else {
            std::fputs(usage, stderr);
            return 2;
        }
    }
    if (folder.isEmpty()) {
        std::fputs(usage, stderr);
        return 2;
    }
    QApplication::setPalette(options.dark ? quillby::test::dark_palette() : QApplication::style()->standardPalette());
    options.folder = QDir(folder);
    if (!QDir().mkpath(options.folder.absolutePath())) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(QDir::toNativeSeparators(options.folder.absolutePath())));
        return 1;
    }
    try {
        return run(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
