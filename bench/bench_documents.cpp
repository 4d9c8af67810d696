// Accuracy of document reading on the team's generated corpus: per form and per field (type, number,
// date, amount, company, ИНН), the share read right by the document reader and by the seed rules
// (classify and extract_fields), for text documents and for scans apart, then one bound line per field
// for the reader: 0.95 on text documents, 0.85 on scans. The text documents are then taken in as mail
// beside signatures, logos of the mail's text, small pictures and copies, and what intake made of each
// kind is counted against what was sent. Ends non-zero when one fails.
//
//   bench_documents [--seed N] [--per-form K] [--scans M] [--write DIR] [--threads T] [--misses]
//
// --write DIR keeps the corpus there: each file, its extracted or recognised text (NAME.txt) and its ground
// truth (NAME.truth.json); the text documents are written before the scans are made.
#include "document_corpus.h"

#include "quillby/analysis/extraction.h"
#include "quillby/analysis/parsing.h"
#include "quillby/base/database.h"
#include "quillby/base/hidden_attachments.h"
#include "quillby/base/repository.h"
#include "quillby/base/settings.h"
#include "quillby/mail/message_intake.h"
#ifdef QUILLBY_BENCH_DOCUMENT_READER
#include "quillby/analysis/document_reader.h"
#endif
#ifdef QUILLBY_BENCH_EXCHANGE_XML
#include "quillby/analysis/exchange_xml.h"
#endif

#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

using namespace quillby;
using namespace quillby::bench;

namespace {

constexpr int FIELDS = 6;
const std::array<const char*, FIELDS> FIELD_NAMES = {"type", "number", "date", "amount", "company", "inn"};

// The six values one side read.
struct Read {
    std::array<QString, FIELDS> values;
};

struct Scored {
    const CorpusDocument* document = nullptr;
    QString text;
    Read reader;
    Read seed;
    std::array<bool, FIELDS> reader_right{};
    std::array<bool, FIELDS> seed_right{};
};

bool have_reader()
{
#ifdef QUILLBY_BENCH_DOCUMENT_READER
    return true;
#else
    return false;
#endif
}

bool is_xml(const CorpusDocument& document)
{
    return document.name.endsWith(QLatin1String(".xml"), Qt::CaseInsensitive);
}

// What the document reader gives, the way intake asks it: analyse_document on the text, or the exchange
// format reader for an XML file. Empty values when the reader is not built in.
Read read_by_reader(const QString& path, const CorpusDocument& document, const ExtractedText& text,
                    const std::vector<OwnOrganisation>& own)
{
    Read read;
    if (is_xml(document)) {
#ifdef QUILLBY_BENCH_EXCHANGE_XML
        if (const std::optional<DocumentReading> reading = read_exchange_xml(path, own))
            read.values = {reading->category,
                           reading->number.value,
                           reading->date.value,
                           reading->amount.value,
                           reading->counterparty.name.value,
                           reading->counterparty.inn.value};
#endif
        return read;
    }
#ifdef QUILLBY_BENCH_DOCUMENT_READER
    const DocumentAnalysis analysis = analyse_document(document.name, {}, text.text, text.page_starts, own);
    read.values = {analysis.classification.category, analysis.fields.document_number, analysis.fields.document_date,
                   analysis.fields.amount,           analysis.fields.company,         analysis.fields.inn};
#else
    (void)text;
#endif
    (void)path;
    (void)own;
    return read;
}

Read read_by_seed(const CorpusDocument& document, const QString& text)
{
    const DocumentFields fields = extract_fields(text, document.name);
    Read read;
    read.values = {classify(document.name, {}, text).category,
                   fields.document_number,
                   fields.document_date,
                   fields.amount,
                   fields.company,
                   fields.inn};
    return read;
}

std::optional<QDate> parse_date(const QString& text)
{
    const QString t = text.trimmed();
    for (const QString& format : {QStringLiteral("yyyy-MM-dd"), QStringLiteral("dd.MM.yyyy")}) {
        const QDate date = QDate::fromString(t, format);
        if (date.isValid())
            return date;
    }
    return std::nullopt;
}

// Kopecks of "12 345,67", "12345.67", "12 345-67", "12345"; nullopt for anything else.
std::optional<qint64> parse_amount(const QString& text)
{
    QString t;
    for (const QChar c : text.trimmed())
        if (!c.isSpace() && c != QChar(0x00A0) && c != QChar(0x202F))
            t += c;
    static const QRegularExpression shape(QStringLiteral("^(\\d+)(?:[.,\\-](\\d{1,2}))?$"));
    const QRegularExpressionMatch match = shape.match(t);
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 rubles = match.captured(1).toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    const QString cents = match.captured(2).leftJustified(2, QLatin1Char('0'));
    return rubles * 100 + (cents.isEmpty() ? 0 : cents.toInt());
}

QString normal_company(const QString& text)
{
    QString t = text;
    for (const QChar quote : {QChar(0x00AB), QChar(0x00BB), QChar(0x201C), QChar(0x201D), QChar(0x201E)})
        t.replace(quote, QLatin1Char('"'));
    return t.simplified().toLower();
}

bool right(int field, const QString& truth, const QString& read)
{
    if (truth.trimmed().isEmpty())
        return read.trimmed().isEmpty();
    switch (field) {
    case 2: {
        const std::optional<QDate> a = parse_date(truth);
        const std::optional<QDate> b = parse_date(read);
        return a && b && *a == *b;
    }
    case 3: {
        const std::optional<qint64> a = parse_amount(truth);
        const std::optional<qint64> b = parse_amount(read);
        return a && b && *a == *b;
    }
    case 4: return normal_company(truth) == normal_company(read);
    default: return truth.trimmed() == read.trimmed();
    }
}

std::array<QString, FIELDS> truth_values(const DocumentTruth& truth)
{
    return {truth.type, truth.number, truth.date, truth.amount, truth.company, truth.inn};
}

void write_file(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", qUtf8Printable(path));
        std::exit(2);
    }
}

// Runs job(i) for every i below count on `threads` threads, each with a TextExtractor (and so a helper
// process) of its own.
template <class Job>
void in_parallel(size_t count, int threads, const Job& job)
{
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            TextExtractor extractor;
            for (size_t i = next++; i < count; i = next++)
                job(extractor, i);
        });
    for (std::thread& thread : pool)
        thread.join();
}

struct Tally {
    int documents = 0;
    std::array<int, FIELDS> reader{};
    std::array<int, FIELDS> seed{};
    void add(const Scored& s)
    {
        ++documents;
        for (int f = 0; f < FIELDS; ++f) {
            reader[size_t(f)] += s.reader_right[size_t(f)] ? 1 : 0;
            seed[size_t(f)] += s.seed_right[size_t(f)] ? 1 : 0;
        }
    }
};

QString percent(int right, int of)
{
    return of ? QString::number(100.0 * right / of, 'f', 0) : QStringLiteral("-");
}

// One table: a row per form, each field as reader/seed percent right.
Tally print_table(const char* title, const std::vector<Scored>& scored)
{
    std::map<QString, Tally> per_form;
    Tally all;
    for (const Scored& s : scored) {
        per_form[s.document->truth.form].add(s);
        all.add(s);
    }
    std::printf("\n%s (%d documents): share right, reader / seed, %%\n", title, all.documents);
    std::printf("%-16s %4s", "form", "n");
    for (const char* name : FIELD_NAMES)
        std::printf(" %11s", name);
    std::printf("\n");
    auto row = [](const QString& name, const Tally& t) {
        std::printf("%-16s %4d", qUtf8Printable(name), t.documents);
        for (int f = 0; f < FIELDS; ++f) {
            const QString cell =
                percent(t.reader[size_t(f)], t.documents) + QLatin1Char('/') + percent(t.seed[size_t(f)], t.documents);
            std::printf(" %11s", qUtf8Printable(cell));
        }
        std::printf("\n");
    };
    for (const QString& form : corpus_forms())
        if (per_form.count(form))
            row(form, per_form[form]);
    row(QStringLiteral("all"), all);
    return all;
}

// A corpus with a broken ИНН would score the readers against a value no reader should give.
bool valid_truth(const std::vector<CorpusDocument>& documents)
{
    for (const CorpusDocument& document : documents)
        if (!document.truth.inn.isEmpty() && !valid_inn(document.truth.inn)) {
            std::fprintf(stderr, "generated an invalid ИНН %s in %s\n", qUtf8Printable(document.truth.inn),
                         qUtf8Printable(document.name));
            return false;
        }
    return true;
}

} // namespace

// The text documents as mail through intake: each kind of attachment counted as the Inbox sees it.
bool take_in_mail(const std::vector<CorpusDocument>& documents)
{
    QTemporaryDir folder;
    Database db(QDir(folder.path()).filePath(QStringLiteral("q.sqlite3")));
    Settings(db).set_flag(SettingKey::Recognition, false);
    const qint64 account = db.execute(QStringLiteral("INSERT INTO accounts(label,provider,email,host,username) "
                                                     "VALUES('bench','p','e','h','u')"))
                               .last_insert_id;
    MessageIntake intake(db, QDir(folder.path()).filePath(QStringLiteral("staging")));
    const std::vector<CorpusMail> mails = make_corpus_mails(documents);
    CorpusMail sent;
    QElapsedTimer clock;
    clock.start();
    for (size_t i = 0; i < mails.size(); ++i) {
        intake.store_message(account, QStringLiteral("INBOX"), QString::number(i + 1), mails[i].raw);
        sent.documents += mails[i].documents;
        sent.signatures += mails[i].signatures;
        sent.in_text += mails[i].in_text;
        sent.small_pictures += mails[i].small_pictures;
        sent.copies += mails[i].copies;
    }
    std::printf("\nmail: %zu taken in in %.1f s\n", mails.size(), double(clock.elapsed()) / 1000);
    const auto count = [&](const QString& where) {
        return int(
            db.query(QStringLiteral("SELECT COUNT(*) FROM attachments WHERE ") + where).front().at(0).toLongLong());
    };
    const QString listed = QStringLiteral("status='NEW' AND signature_of IS NULL AND hidden_reason=''");
    // Copies as the Inbox marks them: listed rows whose content came first in another row.
    Repository repo(db);
    std::set<QString> contents;
    std::vector<std::pair<qint64, QString>> rows;
    for (const Row& row : db.query(QStringLiteral("SELECT id,checksum FROM attachments WHERE ") + listed)) {
        rows.emplace_back(row.integer(QStringLiteral("id")), row.text(QStringLiteral("checksum")));
        contents.insert(rows.back().second);
    }
    const auto firsts = repo.first_new_copies(contents);
    int copies = 0;
    for (const auto& [id, checksum] : rows)
        copies += firsts.at(checksum).id != id ? 1 : 0;
    const int signed_documents =
        count(QStringLiteral("id IN (SELECT signature_of FROM attachments WHERE signature_of IS NOT NULL)"));
    struct Kind {
        const char* name;
        int sent;
        int got;
    };
    const Kind kinds[] = {
        {"documents listed", sent.documents, count(listed)},
        {"signatures linked to their document", sent.signatures, count(QStringLiteral("signature_of IS NOT NULL"))},
        {"documents with a signature", sent.signatures, signed_documents},
        {"pictures of the text left out", sent.in_text,
         count(QString(QStringLiteral("hidden_reason='") + QLatin1String(HIDDEN_IN_TEXT) + QLatin1Char('\'')))},
        {"small pictures left out", sent.small_pictures,
         count(QString(QStringLiteral("hidden_reason='") + QLatin1String(HIDDEN_SMALL) + QLatin1Char('\'')))},
        {"documents marked as copies", sent.copies, copies},
    };
    bool pass = true;
    for (const Kind& kind : kinds) {
        std::printf("mail, %s: sent %d, intake %d %s\n", kind.name, kind.sent, kind.got,
                    kind.sent == kind.got ? "PASS" : "FAIL");
        pass = pass && kind.sent == kind.got;
    }
    return pass;
}

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Recognition runs in several helpers at once; tesseract's own threads on top of them only contend.
    if (qEnvironmentVariableIsEmpty("OMP_THREAD_LIMIT"))
        qputenv("OMP_THREAD_LIMIT", "1");
    QGuiApplication app(argc, argv);
    CorpusOptions options;
    QString write_to;
    int threads = int(std::min(8u, std::max(1u, std::thread::hardware_concurrency())));
    bool misses = false;
    for (int i = 1; i < argc; ++i) {
        const bool more = i + 1 < argc;
        if (std::strcmp(argv[i], "--seed") == 0 && more)
            options.seed = unsigned(std::strtoul(argv[++i], nullptr, 10));
        else if (std::strcmp(argv[i], "--per-form") == 0 && more)
            options.per_form = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--scans") == 0 && more)
            options.scans = std::max(0, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--write") == 0 && more)
            write_to = QString::fromLocal8Bit(argv[++i]);
        else if (std::strcmp(argv[i], "--threads") == 0 && more)
            threads = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--misses") == 0)
            misses = true;
        else {
            std::fprintf(stderr,
                         "usage: bench_documents [--seed N] [--per-form K] [--scans M] [--write DIR] [--threads T] "
                         "[--misses]\n");
            return 2;
        }
    }
    QTemporaryDir temporary;
    const QString folder = write_to.isEmpty() ? temporary.path() : write_to;
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "cannot make %s\n", qUtf8Printable(folder));
        return 2;
    }
    const bool keep = !write_to.isEmpty();
    const std::vector<OwnOrganisation> own = corpus_own_organisations();
    std::printf("seed %u, %d per form, %d scans, %d threads; reader %s\n", options.seed, options.per_form,
                options.scans, threads, have_reader() ? "built in" : "NOT built in (document_reader.cpp is missing)");

    QElapsedTimer clock;
    clock.start();
    const std::vector<CorpusDocument> texts = make_text_documents(options);
    if (!valid_truth(texts))
        return 2;
    std::printf("text documents: %zu made in %.1f s\n", texts.size(), double(clock.elapsed()) / 1000);

    auto score = [&](const std::vector<CorpusDocument>& documents, bool scans) {
        std::vector<Scored> scored(documents.size());
        for (size_t i = 0; i < documents.size(); ++i)
            write_file(QDir(folder).filePath(documents[i].name), documents[i].bytes);
        clock.restart();
        in_parallel(documents.size(), threads, [&](TextExtractor& extractor, size_t i) {
            const CorpusDocument& document = documents[i];
            const QString path = QDir(folder).filePath(document.name);
            ExtractedText text;
            if (scans)
                text.text = extractor.recognise(path);
            else if (!is_xml(document))
                text = extractor.extract_document(path);
            Scored& s = scored[i];
            s.document = &document;
            s.text = text.text;
            s.reader = read_by_reader(path, document, text, own);
            s.seed = read_by_seed(document, text.text);
            const std::array<QString, FIELDS> truth = truth_values(document.truth);
            for (int f = 0; f < FIELDS; ++f) {
                s.reader_right[size_t(f)] = right(f, truth[size_t(f)], s.reader.values[size_t(f)]);
                s.seed_right[size_t(f)] = right(f, truth[size_t(f)], s.seed.values[size_t(f)]);
            }
        });
        std::printf("%s: %zu read in %.1f s\n", scans ? "scans" : "text documents", documents.size(),
                    double(clock.elapsed()) / 1000);
        if (keep)
            for (const Scored& s : scored) {
                const QString base = QDir(folder).filePath(s.document->name);
                write_file(base + QStringLiteral(".txt"), s.text.toUtf8());
                write_file(base + QStringLiteral(".truth.json"), truth_json(s.document->truth, own));
            }
        return scored;
    };

    const std::vector<Scored> text_scores = score(texts, false);
    const bool mail_pass = take_in_mail(texts);
    clock.restart();
    const std::vector<CorpusDocument> scans = make_scan_documents(options);
    if (!valid_truth(scans))
        return 2;
    std::printf("scans: %zu made in %.1f s\n", scans.size(), double(clock.elapsed()) / 1000);
    const std::vector<Scored> scan_scores = score(scans, true);

    if (misses)
        for (const std::vector<Scored>* list : {&text_scores, &scan_scores})
            for (const Scored& s : *list) {
                const std::array<QString, FIELDS> truth = truth_values(s.document->truth);
                for (int f = 0; f < FIELDS; ++f)
                    if (!s.reader_right[size_t(f)])
                        std::printf("  miss %s %s: truth \"%s\", reader \"%s\", seed \"%s\"\n",
                                    qUtf8Printable(s.document->name), FIELD_NAMES[size_t(f)],
                                    qUtf8Printable(truth[size_t(f)]), qUtf8Printable(s.reader.values[size_t(f)]),
                                    qUtf8Printable(s.seed.values[size_t(f)]));
            }

    const Tally text_all = print_table("Text documents", text_scores);
    const Tally scan_all = print_table("Scans", scan_scores);
    std::printf("\n");
    bool pass = true;
    auto bound = [&](const char* kind, const Tally& t, double limit) {
        for (int f = 0; f < FIELDS; ++f) {
            if (!t.documents)
                continue;
            const double share = double(t.reader[size_t(f)]) / t.documents;
            const bool ok = have_reader() && share >= limit;
            std::printf("reader, %s, %s right: %.3f (bound %.2f) %s\n", kind, FIELD_NAMES[size_t(f)], share, limit,
                        ok ? "PASS" : "FAIL");
            pass = pass && ok;
        }
    };
    bound("text documents", text_all, 0.95);
    bound("scans", scan_all, 0.85);
    if (!have_reader())
        std::printf("the document reader is not built in: every bound fails\n");
    return pass && mail_pass ? 0 : 1;
}
