// Pictures of the window for the documentation and for reviewing a change by eye:
//   quillby_shots FOLDER
// builds the window on a temporary data folder with a few sample rows and saves one PNG per tab
// (NN-<tab>.png) and one of the rule dialog (rule-dialog.png) into FOLDER. The pictures are the widgets'
// own painting, without the window system's frame, so the offscreen platform serves as well as a display.
// Only the window's public face is used (tabs(), object names), so it follows the window as it changes.
#include "ui_fixture.h"

#include <QApplication>
#include <QDir>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <cstdio>
#include <exception>

namespace {

using quillby::test::RecordingPrompter;
using quillby::test::Seeded;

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
                    QStringLiteral("Счёт 15.pdf"), "%PDF-1.4 invoice", invoice);
    Seeded::Fields act;
    act.category = QStringLiteral("Act");
    act.company = QStringLiteral("АО «Вектор»");
    act.number = QStringLiteral("А-7");
    act.date = QStringLiteral("2025-03-10");
    seed.attachment(seed.message(account, QStringLiteral("2025-03-11T12:00:00+00:00"), QStringLiteral("doc@vektor.ru"),
                                 QStringLiteral("Акт за февраль")),
                    QStringLiteral("Акт А-7.pdf"), "%PDF-1.4 act", act);
    seed.bulk(3, QStringLiteral("PROCESSED"));
    seed.db->execute(QStringLiteral("INSERT INTO rules(name,priority,conditions,actions) VALUES(?,?,?,?)"),
                     {QStringLiteral("Ромашка"), 1, QStringLiteral("{\"sender_domain\": \"romashka.ru\"}"),
                      QStringLiteral("{\"folder\": \"Ромашка/{YYYY}/{MM}\", \"rename\": \"{original_filename}\"}")});
}

int run(const QDir& folder)
{
    Seeded seed;
    fill(seed);
    RecordingPrompter prompter;
    auto window = seed.window(prompter);
    window->resize(1280, 800);
    window->move(0, 0);

    bool ok = true;
    QTabWidget* tabs = window->tabs();
    for (int i = 0; i < tabs->count(); ++i) {
        tabs->setCurrentIndex(i);
        const QString name =
            QStringLiteral("%1-%2").arg(i + 1, 2, 10, QLatin1Char('0')).arg(file_part(tabs->tabText(i)));
        ok = save(window.get(), folder, name) && ok;
    }

    auto* add_rule = window->findChild<QPushButton*>(QStringLiteral("add_rule"));
    if (!add_rule) {
        std::fprintf(stderr, "the window has no add_rule button\n");
        return 1;
    }
    bool dialog_saved = false;
    prompter.on_dialog = [&](QDialog& dialog) {
        dialog_saved = save(&dialog, folder, QStringLiteral("rule-dialog"));
        return int(QDialog::Rejected);
    };
    add_rule->click();
    if (!dialog_saved)
        std::fprintf(stderr, "the rule dialog was not saved\n");
    return ok && dialog_saved ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: quillby_shots FOLDER\n");
        return 2;
    }
    const QDir folder(args.at(1));
    if (!QDir().mkpath(folder.absolutePath())) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(QDir::toNativeSeparators(folder.absolutePath())));
        return 1;
    }
    try {
        return run(folder);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
