// Recognition of generated scans: the share of documents whose category, number, date and amount all
// come out as from the true text, and the time per page against the tesseract program on the same
// pictures (which loads its model for every file; the helper loads it once).
//
//   bench_ocr [--scans N]     (N at least 50; the tesseract program must be installed)
#include "quillby/analysis/extraction.h"
#include "quillby/analysis/parsing.h"
#include "scans.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

using namespace quillby;
using namespace quillby::test;

namespace {

struct Scan {
    QString path;
    QString name;
    QString truth; // the text the page shows
    bool picture;  // a picture file (the tesseract program reads it too), else an image-only PDF
};

QString two(int value)
{
    return QString::number(value).rightJustified(2, QLatin1Char('0'));
}

std::vector<Scan> make_scans(const QString& folder, int count)
{
    static const char* const companies[] = {"Ромашка", "Вектор", "Альфа-Строй", "Северный ветер",
                                            "Техснаб", "Полюс",  "Гранит",      "Мелодия"};
    std::mt19937 random(2025);
    std::vector<Scan> out;
    for (int i = 0; i < count; ++i) {
        const QString title = i % 3 == 2 ? QStringLiteral("Акт") : QStringLiteral("Счет");
        const QString number = QString::number(std::uniform_int_distribution<int>(1, 9999)(random));
        const QString date = two(std::uniform_int_distribution<int>(1, 28)(random)) + QLatin1Char('.') +
                             two(std::uniform_int_distribution<int>(1, 12)(random)) + QStringLiteral(".2025");
        const int rubles = std::uniform_int_distribution<int>(100, 999999)(random);
        const QString total = (rubles >= 1000 ? QString::number(rubles / 1000) + QLatin1Char(' ') +
                                                    QString::number(rubles % 1000).rightJustified(3, QLatin1Char('0'))
                                              : QString::number(rubles)) +
                              QStringLiteral(",") + two(std::uniform_int_distribution<int>(0, 99)(random));
        const QStringList lines = invoice_lines(number, date, total, QString::fromUtf8(companies[i % 8]), title);
        Scan scan;
        scan.truth = lines.join(QLatin1Char('\n'));
        const double turn = std::uniform_real_distribution<double>(-1.5, 1.5)(random);
        QByteArray bytes;
        switch (i % 5) {
        case 0:
            scan.name = QStringLiteral("scan%1.png").arg(i);
            bytes = encoded(scanned_page(lines, 300), "PNG");
            break;
        case 1:
            scan.name = QStringLiteral("scan%1.png").arg(i);
            bytes = encoded(scanned_page(lines, 200), "PNG");
            break;
        case 2:
            scan.name = QStringLiteral("IMG_%1.jpg").arg(i);
            bytes = encoded(photographed(scanned_page(lines, 200), turn, 0.1, unsigned(i)), "JPG", 60);
            break;
        case 3:
            scan.name = QStringLiteral("IMG_%1.jpg").arg(i);
            bytes = encoded(photographed(scanned_page(lines, 250), turn, 0.06, unsigned(i)), "JPG", 75);
            break;
        default:
            scan.name = QStringLiteral("scan%1.pdf").arg(i);
            bytes = image_only_pdf(photographed(scanned_page(lines, 200), turn, 0.06, unsigned(i)), 200, 70);
            break;
        }
        scan.picture = !scan.name.endsWith(QLatin1String(".pdf"));
        scan.path = QDir(folder).filePath(scan.name);
        QFile file(scan.path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            std::exit(2);
        out.push_back(scan);
    }
    return out;
}

bool all_right(const Scan& scan, const QString& text)
{
    const Classification expected = classify(scan.name, {}, scan.truth);
    const DocumentFields truth = extract_fields(scan.truth, scan.name);
    const DocumentFields read = extract_fields(text, scan.name);
    return classify(scan.name, {}, text).category == expected.category && !truth.document_number.isEmpty() &&
           read.document_number == truth.document_number && read.document_date == truth.document_date &&
           read.amount == truth.amount;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int count = 50;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--scans") == 0 && i + 1 < argc)
            count = std::max(50, std::atoi(argv[++i]));
    const QString cli = QStandardPaths::findExecutable(QStringLiteral("tesseract"));
    QTemporaryDir folder;
    std::printf("generating %d scans...\n", count);
    const std::vector<Scan> scans = make_scans(folder.path(), count);

    TextExtractor extractor; // no cache: every scan is recognised
    QElapsedTimer clock;
    clock.start();
    (void)extractor.recognise(scans.front().path); // helper start and model load, reported on their own
    const double warm_up_ms = double(clock.nsecsElapsed()) / 1e6;

    int right = 0;
    int right_pictures = 0;
    int pictures = 0;
    double ours_picture_ms = 0;
    double ours_pdf_ms = 0;
    for (const Scan& scan : scans) {
        clock.restart();
        const QString text = extractor.recognise(scan.path);
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        const bool ok = all_right(scan, text);
        right += ok ? 1 : 0;
        if (scan.picture) {
            ++pictures;
            ours_picture_ms += ms;
            right_pictures += ok ? 1 : 0;
        } else {
            ours_pdf_ms += ms;
        }
        if (!ok)
            std::printf("  wrong: %s\n", qUtf8Printable(scan.name));
    }
    std::printf("all four fields right: %d of %d (%.0f%%)\n", right, count, 100.0 * right / count);
    std::printf("helper start and model load: %.0f ms\n", warm_up_ms);
    std::printf("ours, per picture page: %.0f ms; per image-only PDF page (rendered at 300 dpi): %.0f ms\n",
                ours_picture_ms / pictures, ours_pdf_ms / std::max(1, count - pictures));
    if (cli.isEmpty()) {
        std::printf("the tesseract program is not installed: no comparison\n");
        return right * 100 >= count * 90 ? 0 : 1;
    }
    double cli_ms = 0;
    int cli_right = 0;
    for (const Scan& scan : scans) {
        if (!scan.picture)
            continue;
        QProcess process;
        clock.restart();
        process.start(cli, {scan.path, QStringLiteral("-"), QStringLiteral("-l"), QStringLiteral("rus+eng")});
        process.waitForFinished(120000);
        cli_ms += double(clock.nsecsElapsed()) / 1e6;
        cli_right += all_right(scan, QString::fromUtf8(process.readAllStandardOutput())) ? 1 : 0;
    }
    const double ratio = ours_picture_ms / cli_ms;
    std::printf("tesseract program, per picture page: %.0f ms (its fields all right: %d of %d; ours: %d of %d)\n",
                cli_ms / pictures, cli_right, pictures, right_pictures, pictures);
    std::printf("ours / tesseract program: %.3f (bound 1.00) %s\n", ratio, ratio <= 1.0 ? "PASS" : "FAIL");
    return ratio <= 1.0 ? 0 : 1;
}
