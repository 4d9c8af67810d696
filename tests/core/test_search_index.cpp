/*
 * Runs attachment search against a real SQLite database: plain SQL writes messages and
 * attachments, triggers copy the searched fields into attachment_search, and Repository or a
 * direct MATCH reads them back. The fixture opens the database, adds one account and offers
 * helpers to write rows, set indexed text, or strip the index and reopen. Parameterised cases send
 * one search through the index and then through LIKE and demand the same list, because
 * SearchIndex::phrase decides whether the index may answer at all. Other tests follow an index
 * build that stops and resumes across a reopening, the query plan, and the excerpt shown for a hit
 * in the text.
 */
#include "quillby/base/search_index.h"

#include "quillby/base/database.h"
#include "quillby/base/errors.h"
#include "quillby/base/repository.h"
#include "quillby/base/text.h"
#include "temp_root.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <memory>

using namespace quillby;

namespace {

// Case tables hold plain UTF-8 literals, so Cyrillic, Greek and emoji text must pass through here
// to become QString without loss.
QString s(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

class SearchIndexTest : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, and each needs the one above: root
    // gives path, path opens db, and account inserts through db. Destruction runs backwards, so db
    // closes before root goes. Keep this order when adding members.
    test::TempRoot root;
    QString path = root.file(QStringLiteral("q.sqlite3"));
    std::unique_ptr<Database> db = std::make_unique<Database>(path);
    qint64 account = add_account();

    qint64 add_account()
    {
        return db
            ->execute(QStringLiteral("INSERT INTO accounts(label,provider,email,host,username) "
                                     "VALUES('a','p','e','h','u')"))
            .last_insert_id;
    }

    // Every message hangs on the fixture's one account, so deleting that account reaches all of
    // them. Pass {} for received where a test does not look at the order of results.
    qint64 message(const QString& uid, const QString& sender, const QString& received)
    {
        return db
            ->execute(QStringLiteral("INSERT INTO messages(account_id,mailbox,uid,received_at,sender,subject) "
                                     "VALUES(?,'INBOX',?,?,?,'subj')"),
                      {account, uid, received, sender})
            .last_insert_id;
    }

    // Tests fill this by position, and all the fields are QString, so swapping two of them would
    // still compile and quietly put values in the wrong columns. Short forms such as {name} lean
    // on the defaults, which make the row a PROCESSED Invoice.
    struct Fields {
        QString name;
        QString company;
        QString inn;
        QString category = QStringLiteral("Invoice");
        QString number;
        QString status = QStringLiteral("PROCESSED");
    };

    // The returned id is also the rowid of the row's entry in attachment_search, which is how
    // set_text and SearchIndex::text find it.
    qint64 attachment(qint64 message_id, int index, const Fields& f)
    {
        return db
            ->execute(QStringLiteral("INSERT INTO attachments(message_id,attachment_index,original_filename,"
                                     "content_type,size,checksum,staging_path,company,company_inn,category,"
                                     "document_number,status) VALUES(?,?,?,'application/pdf',1,'c','/s',?,?,?,?,?)"),
                      {message_id, index, f.name, f.company, f.inn, f.category, f.number, f.status})
            .last_insert_id;
    }

    // Goes straight to the index entry, since the text has no column in the attachments insert
    // above. The insert trigger must have made the entry first; for an unknown id the UPDATE
    // matches no row and changes nothing.
    void set_text(qint64 id, const QString& text)
    {
        db->execute(QStringLiteral("UPDATE attachment_search SET text=? WHERE rowid=?"), {text, id});
    }

    // Reads the first column of the first row without checking that there is one, so it suits only
    // queries that always return a row, such as COUNT(*).
    [[nodiscard]] qint64 count(const QString& sql, const QVariantList& params = {})
    {
        return db->query(sql, params).front().at(0).toLongLong();
    }

    [[nodiscard]] qint64 entries() { return count(QStringLiteral("SELECT COUNT(*) FROM attachment_search")); }

    // Asks the index directly, past Repository and its status filter. The phrase is dereferenced
    // unchecked, so the search must be one that phrase() accepts: at least three characters once
    // folded, and no LIKE wildcard.
    [[nodiscard]] qint64 matches(const QString& search)
    {
        return count(QStringLiteral("SELECT COUNT(*) FROM attachment_search WHERE attachment_search MATCH ?"),
                     {*SearchIndex::phrase(search)});
    }

    // Makes the file one written before the index, holding its rows.
    void drop_index()
    {
        // The attachments and messages rows stay, so the next opening meets old data with neither
        // triggers nor index nor build mark.
        for (const char* sql : {"DROP TRIGGER attachment_search_insert", "DROP TRIGGER attachment_search_update",
                                "DROP TRIGGER attachment_search_delete", "DROP TRIGGER attachment_search_sender",
                                "DROP TABLE attachment_search", "DROP TABLE search_backfill"})
            db->execute(QString::fromLatin1(sql));
    }

    void reopen()
    {
        // The old connection closes before the new one opens the same file; a bare assignment
        // would open the second while the first was still alive. A SearchIndex or Repository made
        // from the old *db must not be used after this.
        db.reset();
        db = std::make_unique<Database>(path);
    }

    // Keeps the order of the rows, so comparing two results compares their sorting as well as
    // their content.
    static QString names(const std::vector<Row>& rows)
    {
        QStringList out;
        for (const Row& row : rows)
            out << row.text(QStringLiteral("original_filename"));
        return out.join(QLatin1Char(','));
    }
};

} // namespace

TEST_F(SearchIndexTest, EveryWriteOfARowWritesItsEntry)
{
    const qint64 m = message(QStringLiteral("1"), QStringLiteral("Buh@Romashka.RU"), {});
    const qint64 id = attachment(m, 1, {s("Счёт 15.PDF"), s("ООО «Ромашка»"), QStringLiteral("7701234567")});
    EXPECT_EQ(matches(s("счёт 15")), 1);
    EXPECT_EQ(matches(QStringLiteral("buh@romashka")), 1);

    // The company is Cyrillic and the sender Latin, so the search for «ромашка» drops to 0
    // although romashka still stands in the sender until the next step.
    db->execute(QStringLiteral("UPDATE attachments SET company=? WHERE id=?"), {s("ИП Иванов"), id});
    EXPECT_EQ(matches(s("ромашка")), 0);
    EXPECT_EQ(matches(s("иванов")), 1);

    // The sender lives in messages, not in attachments, so this write must reach the entries of
    // the message's attachments from the other table.
    db->execute(QStringLiteral("UPDATE messages SET sender='boss@example.com' WHERE id=?"), {m});
    EXPECT_EQ(matches(QStringLiteral("romashka")), 0);
    EXPECT_EQ(matches(QStringLiteral("example")), 1);

    // Filing changes no searched field: the entry, text included, stays as it was.
    set_text(id, s("Договор аренды"));
    // The statement names category but gives it its own value, so a trigger that fired merely
    // because the column was mentioned, and rewrote the entry, would lose the text and fail here.
    db->execute(QStringLiteral("UPDATE attachments SET status='NEW',category=category WHERE id=?"), {id});
    EXPECT_EQ(SearchIndex(*db).text(id), s("Договор аренды"));

    db->execute(QStringLiteral("DELETE FROM attachments WHERE id=?"), {id});
    EXPECT_EQ(entries(), 0);

    // Deleting the account takes its attachments' entries along through the cascade.
    attachment(message(QStringLiteral("2"), {}, {}), 1, {QStringLiteral("a.pdf")});
    // Asserted first, so that the zero after the account is deleted cannot come from an entry that
    // was never written.
    ASSERT_EQ(entries(), 1);
    db->execute(QStringLiteral("DELETE FROM accounts WHERE id=?"), {account});
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM attachments")), 0);
    EXPECT_EQ(entries(), 0);
}

TEST_F(SearchIndexTest, ARolledBackTransactionLeavesNeitherRowNorEntry)
{
    // The exception has to come out of transaction() unchanged as well as undo the work: message,
    // attachment and index entry were all written inside it.
    EXPECT_THROW(db->transaction([&] {
        const qint64 id = attachment(message(QStringLiteral("1"), {}, {}), 1, {QStringLiteral("lease.pdf")});
        set_text(id, s("Договор аренды"));
        throw FileSystemError(QStringLiteral("disk full"));
    }),
                 FileSystemError);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM attachments")), 0);
    EXPECT_EQ(entries(), 0);
    EXPECT_EQ(matches(s("аренды")), 0);
}

TEST_F(SearchIndexTest, AnOlderFileGetsTheIndexOnceAndBuildsItInBatchesThatResume)
{
    // In a fresh database these rows get ids 1 to 7, the same as their uids. The checks at the end
    // rely on it when they expect text(7) to be "text of 7".
    for (int i = 1; i <= 7; ++i)
        attachment(message(QString::number(i), {}, {}), 1, {QStringLiteral("old-%1.pdf").arg(i)});
    drop_index();
    reopen();
    SearchIndex index(*db);
    EXPECT_FALSE(index.complete());
    EXPECT_EQ(index.pending(), 7);
    EXPECT_EQ(entries(), 0);
    // Until it is built the search reads the rows themselves and finds the old ones all the same.
    Repository repo(*db);
    EXPECT_EQ(repo.attachment_count(AttachmentStatus::Processed, QStringLiteral("old-")), 7);

    // A row written meanwhile is indexed by its trigger; the build leaves its entry alone.
    const qint64 fresh = attachment(message(QStringLiteral("8"), {}, {}), 1, {QStringLiteral("new.pdf")});
    // A marker the build could not produce itself: had it rebuilt this entry, the text would read
    // "text of 8".
    set_text(fresh, QStringLiteral("kept"));

    std::vector<std::pair<qint64, qint64>> reports;
    // Returning false from the progress callback stops the build after the batch just reported,
    // and build() then returns false too.
    const auto stop_after_first = [&](qint64 done, qint64 total) {
        reports.emplace_back(done, total);
        return false;
    };
    const auto text_of = [](const Row& row) {
        return QStringLiteral("text of %1").arg(row.text(QStringLiteral("uid")));
    };
    EXPECT_FALSE(index.build(3, stop_after_first, text_of));
    // The extra parentheses keep the macro from splitting the template arguments at their comma.
    EXPECT_EQ(reports, (std::vector<std::pair<qint64, qint64>>{{3, 7}}));
    // Three entries from the first batch plus the one the trigger wrote for the fresh row.
    EXPECT_EQ(entries(), 4);

    // Opening the file again neither starts over nor makes the index a second time.
    reopen();
    SearchIndex again(*db);
    // 7 old rows less the 3 built. Progress is kept in the file, not in the SearchIndex object, or
    // this would be 7 again.
    EXPECT_EQ(again.pending(), 4);
    reports.clear();
    EXPECT_TRUE(again.build(
        3,
        [&](qint64 done, qint64 total) {
            reports.emplace_back(done, total);
            return true;
        },
        text_of));
    // The total counts what was pending when this run began, not all 7. Four rows in batches of 3
    // give a full batch and then a last one of 1.
    EXPECT_EQ(reports, (std::vector<std::pair<qint64, qint64>>{{3, 4}, {4, 4}}));
    EXPECT_TRUE(again.complete());
    EXPECT_EQ(again.pending(), 0);
    EXPECT_EQ(entries(), 8);
    EXPECT_EQ(again.text(1), QStringLiteral("text of 1"));
    EXPECT_EQ(again.text(7), QStringLiteral("text of 7"));
    EXPECT_EQ(again.text(fresh), QStringLiteral("kept"));
    Repository rebuilt(*db);
    EXPECT_EQ(rebuilt.attachment_count(AttachmentStatus::Processed, QStringLiteral("old-")), 7);
    // These words stand in no field, only in the built text, so 7 hits show that the search now
    // goes through the index. The fresh row holds "kept" and is not among them.
    EXPECT_EQ(rebuilt.attachment_count(AttachmentStatus::Processed, QStringLiteral("text of")), 7);
}

TEST_F(SearchIndexTest, ANewFileNeedsNoBuild)
{
    // The index exists from the first opening and triggers fill it from then on, so there is
    // nothing to catch up with and build() returns true at once.
    SearchIndex index(*db);
    EXPECT_TRUE(index.complete());
    EXPECT_EQ(index.pending(), 0);
    EXPECT_TRUE(index.build());
}

// One search text over the fixture's filed rows: the index and the LIKE form must list the same.
struct EquivalenceCase {
    // Becomes the end of the test's name, so it must be unique in its list and use only letters,
    // digits and underscores.
    const char* name;
    const char* search;
    // File names joined by commas in the order the search returns them; empty when nothing may be
    // found.
    const char* expected;
};

// The fixture already descends from ::testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would bring in a second Test base.
class IndexAnswersAsLikeDoes : public SearchIndexTest, public ::testing::WithParamInterface<EquivalenceCase> {
protected:
    void SetUp() override
    {
        const qint64 m1 = message(QStringLiteral("1"), QStringLiteral("buh@romashka.ru"),
                                  QStringLiteral("2024-01-05T00:00:00+00:00"));
        const qint64 m2 = message(QStringLiteral("2"), QStringLiteral("Boss@Example.COM"),
                                  QStringLiteral("2024-01-04T00:00:00+00:00"));
        // Only the address, in capitals, has the @ right after the name, so the search "главбух@"
        // matches only if Cyrillic is folded in the sender too.
        const qint64 m3 =
            message(QStringLiteral("3"), s("Главбух <ГЛАВБУХ@почта.рф>"), QStringLiteral("2024-01-03T00:00:00+00:00"));
        attachment(m1, 1,
                   {s("Счёт № 15.pdf"), s("ООО «Ромашка»"), QStringLiteral("7701234567"), QStringLiteral("Invoice"),
                    QStringLiteral("СЧ-15")});
        attachment(m1, 2, {QStringLiteral("Straße.xlsx"), {}, {}, QStringLiteral("Spreadsheet")});
        attachment(m2, 1, {s("ёлки.docx"), s("Ёлки-Палки"), {}, QStringLiteral("Contract"), QStringLiteral("Д-7")});
        attachment(m2, 2, {s("Λόγος ΣΟΦΟΣ.txt"), {}, {}, QStringLiteral("Other")});
        attachment(m3, 1,
                   {s("акт сверки.pdf"), s("ИП Елкин"), QStringLiteral("500100732259"), QStringLiteral("Act"),
                    QStringLiteral("\"42\"")});
        // Shares its company with the first row but is NEW, so a search for «РОМАШКА» that ignored
        // the status would list two files instead of one.
        attachment(m3, 2,
                   {QStringLiteral("draft.pdf"),
                    s("ООО «Ромашка»"),
                    {},
                    QStringLiteral("Invoice"),
                    {},
                    QStringLiteral("NEW")});
    }
};

TEST_P(IndexAnswersAsLikeDoes, ForTheSearchedFields)
{
    Repository repo(*db);
    const QString search = s(GetParam().search);
    // Without a phrase both halves would go through LIKE, and the comparison would pass without
    // having touched the index.
    ASSERT_TRUE(SearchIndex::phrase(search)) << "a case the index answers";
    const QString indexed = names(repo.attachments(AttachmentStatus::Processed, search));
    const qint64 indexed_count = repo.attachment_count(AttachmentStatus::Processed, search);
    // A mark of missing rows sends the search to the LIKE form.
    db->execute(QStringLiteral("UPDATE search_backfill SET below=1"));
    const QString liked = names(repo.attachments(AttachmentStatus::Processed, search));
    EXPECT_EQ(indexed.toStdString(), liked.toStdString());
    EXPECT_EQ(indexed.toStdString(), GetParam().expected);
    EXPECT_EQ(indexed_count, repo.attachment_count(AttachmentStatus::Processed, search));
}

// Both forms must compare by full case folding and nothing looser: ß equals ss and ς equals σ, but
// ё is not е and ό is not ο. So "елки" finds the row of «Елкин» and not ёлки.docx, and "λογος"
// finds nothing. Quotes, OR, NOT and SQL fragments must be matched as plain characters.
INSTANTIATE_TEST_SUITE_P(Cases, IndexAnswersAsLikeDoes,
                         ::testing::Values(EquivalenceCase{"cyrillic_other_case", "РОМАШКА", "Счёт № 15.pdf"},
                                           EquivalenceCase{"yo_is_not_ye", "елки", "акт сверки.pdf"},
                                           EquivalenceCase{"yo_in_any_case", "ЁЛКИ", "ёлки.docx"},
                                           EquivalenceCase{"full_folding_of_sharp_s", "strasse", "Straße.xlsx"},
                                           EquivalenceCase{"sharp_s_in_the_search", "STRAßE", "Straße.xlsx"},
                                           EquivalenceCase{"final_sigma_folds", "σοφος", "Λόγος ΣΟΦΟΣ.txt"},
                                           EquivalenceCase{"final_sigma_in_the_row", "ΛΌΓΟΣ", "Λόγος ΣΟΦΟΣ.txt"},
                                           EquivalenceCase{"accents_count", "λογος", ""},
                                           EquivalenceCase{"sender_any_case", "BOSS@EXAMPLE",
                                                           "Λόγος ΣΟΦΟΣ.txt,ёлки.docx"},
                                           EquivalenceCase{"cyrillic_sender", "главбух@", "акт сверки.pdf"},
                                           EquivalenceCase{"inn_digits", "0123", "Счёт № 15.pdf"},
                                           EquivalenceCase{"category", "spreadsheet", "Straße.xlsx"},
                                           EquivalenceCase{"number_with_dash", "сч-15", "Счёт № 15.pdf"},
                                           EquivalenceCase{"spaces_inside", "т № 1", "Счёт № 15.pdf"},
                                           EquivalenceCase{"double_quote", "\"42\"", "акт сверки.pdf"},
                                           EquivalenceCase{"fts_syntax_is_data", "OR NOT", ""},
                                           EquivalenceCase{"sql_is_data", "' OR 1=1 --", ""},
                                           EquivalenceCase{"status_filter_applies", "draft", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PhraseCase {
    const char* name;
    const char* search;
    bool indexed;
};

class PhraseChoice : public ::testing::TestWithParam<PhraseCase> {};

TEST_P(PhraseChoice, LeavesToLikeWhatTheIndexCannotAnswer)
{
    EXPECT_EQ(SearchIndex::phrase(s(GetParam().search)).has_value(), GetParam().indexed);
}

// Length is counted after folding and in code points: "ßa" becomes "ssa", three characters, and is
// indexed, while two emoji are four UTF-16 units in a QString yet only two characters. A search
// with % or _ goes to LIKE, where those act as wildcards and a literal phrase could not.
INSTANTIATE_TEST_SUITE_P(Cases, PhraseChoice,
                         ::testing::Values(PhraseCase{"three_letters", "акт", true},
                                           PhraseCase{"two_letters", "ак", false},
                                           PhraseCase{"two_that_fold_to_three", "ßa", true},
                                           PhraseCase{"percent_wildcard", "rep%xlsx", false},
                                           PhraseCase{"underscore_wildcard", "e_15", false},
                                           PhraseCase{"astral_counts_once", "😀😀", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SearchIndexTest, AHitInTheTextAloneComesWithThePlaceItWasFound)
{
    Repository repo(*db);
    const qint64 m =
        message(QStringLiteral("1"), QStringLiteral("buh@firma.ru"), QStringLiteral("2024-01-05T00:00:00+00:00"));
    const qint64 lease = attachment(m, 1, {QStringLiteral("scan.pdf"), s("ООО «Ромашка»")});
    // The line break falls inside the part that will be quoted, so the expected snippet also shows
    // that it turns into a space.
    set_text(lease, s("Настоящий договор аренды нежилого помещения\nзаключён между ООО «Ромашка» и ИП Ивановым "
                      "сроком на одиннадцать месяцев с правом продления на тот же срок."));
    const qint64 named = attachment(m, 2, {s("договор аренды.pdf")});
    set_text(named, s("Договор аренды, второй экземпляр."));

    const std::vector<Row> rows = repo.attachments(AttachmentStatus::Processed, s("ДОГОВОР АРЕНДЫ"));
    ASSERT_EQ(rows.size(), 2u);
    // Within one message the later attachment comes first, as in the sender case above. Its text
    // holds the words too, but a hit in a field leaves the snippet empty.
    EXPECT_EQ(rows[0].integer(QStringLiteral("id")), named);
    EXPECT_EQ(rows[0].text(QStringLiteral("snippet")), QString()) << "found by its file name";
    EXPECT_EQ(rows[1].integer(QStringLiteral("id")), lease);
    // The place lies near the start of the text, so there is no leading ellipsis; the end is cut
    // after a whole word, before "Ивановым".
    EXPECT_EQ(rows[1].text(QStringLiteral("snippet")).toStdString(),
              s("Настоящий договор аренды нежилого помещения заключён между ООО «Ромашка» и ИП…").toStdString());
    // The word stands only in the lease's text, so the count and the export must search the text
    // just as the list does.
    EXPECT_EQ(repo.attachment_count(AttachmentStatus::Processed, s("одиннадцать")), 1);
    qint64 exported = 0;
    repo.each_attachment(AttachmentStatus::Processed, s("одиннадцать"), [&](const Row&) { ++exported; });
    EXPECT_EQ(exported, 1);
    // Shorter than the index's runs of three: the fields alone, as LIKE finds them.
    EXPECT_EQ(names(repo.attachments(AttachmentStatus::Processed, s("ор"))), s("договор аренды.pdf"));
}

TEST_F(SearchIndexTest, TheIndexDrivesTheSearchWhateverTheStatusHolds)
{
    Repository repo(*db);
    (void)repo.attachments(AttachmentStatus::Processed, QStringLiteral("invoice"));
    (void)repo.attachment_count(AttachmentStatus::Processed, QStringLiteral("invoice"));
    QStringList plan;
    // The two calls above leave their prepared statements on the connection, and walking those
    // gives the exact SQL that Repository runs. This depends on Database keeping statements
    // prepared after use.
    sqlite3* connection = db->connection();
    // Collected in full before anything is explained, because db->query prepares statements of its
    // own, which also contain MATCH, on the very connection being walked.
    std::vector<std::pair<QString, int>> searches; // with their parameter counts
    for (sqlite3_stmt* stmt = sqlite3_next_stmt(connection, nullptr); stmt; stmt = sqlite3_next_stmt(connection, stmt))
        if (const QString sql = QString::fromUtf8(sqlite3_sql(stmt)); sql.contains(QLatin1String("MATCH")))
            searches.emplace_back(sql, sqlite3_bind_parameter_count(stmt));
    ASSERT_EQ(searches.size(), 2u);
    // Listed in the order the statements bind them: status, then phrase. A statement with fewer
    // parameters takes only the front of the list through mid().
    const QVariantList params{QStringLiteral("PROCESSED"), QStringLiteral("\"invoice\""), 1000, 0};
    for (const auto& [sql, count] : searches)
        for (const Row& step : db->query(QStringLiteral("EXPLAIN QUERY PLAN ") + sql, params.mid(0, count)))
            plan << step.text(QStringLiteral("detail"));
    const std::string all = plan.join(QLatin1Char('\n')).toStdString();
    // The last group ends the name there, so a scan of a longer name such as attachment_search is
    // not counted as a scan of a.
    EXPECT_TRUE(plan.filter(QRegularExpression(QStringLiteral("^SCAN (a|m)( |$)"))).isEmpty()) << all;
    EXPECT_TRUE(plan.filter(QStringLiteral("idx_attachments_status")).isEmpty()) << all;
    // One lookup by id in each of the two statements: the rows are fetched from the index's hits,
    // rather than every row of the status being tested against the index.
    EXPECT_EQ(plan.filter(QStringLiteral("SEARCH a USING INTEGER PRIMARY KEY")).size(), 2) << all;
}

struct ExcerptCase {
    const char* name;
    const char* text;
    const char* search;
    const char* expected;
};

class Excerpt : public ::testing::TestWithParam<ExcerptCase> {};

// excerpt() takes the search already folded but the text as written, and its result keeps the
// text's own case and letters.
TEST_P(Excerpt, CutsAroundTheFirstPlaceAtWordBoundaries)
{
    EXPECT_EQ(excerpt(s(GetParam().text), fold_case(s(GetParam().search))).toStdString(), GetParam().expected);
}

// Folding can lengthen the text, so a place found in the folded form must be carried back to the
// original: "ßß Mietvertrag" folds to "ssss mietvertrag", where the word starts at 5 instead of 3.
// An ellipsis marks only a side that was really cut, and a search that is absent gives an empty
// string.
INSTANTIATE_TEST_SUITE_P(
    Cases, Excerpt,
    ::testing::Values(ExcerptCase{"short_text_whole", "Акт сверки\nза март", "СВЕРКИ", "Акт сверки за март"},
                      ExcerptCase{
                          "cut_both_sides",
                          "один два три четыре пять шесть семь восемь девять десять одиннадцать двенадцать тринадцать "
                          "четырнадцать пятнадцать шестнадцать семнадцать восемнадцать девятнадцать двадцать",
                          "десять",
                          "…четыре пять шесть семь восемь девять десять одиннадцать двенадцать тринадцать четырнадцать "
                          "пятнадцать…"},
                      ExcerptCase{"expanding_fold_keeps_the_text", "Die Straße", "STRASSE", "Die Straße"},
                      ExcerptCase{"expanding_fold_before_the_place", "ßß Mietvertrag", "mietvertrag", "ßß Mietvertrag"},
                      ExcerptCase{"absent", "Акт сверки", "счёт", ""}),
    [](const auto& info) { return std::string(info.param.name); });
