#include "quillby/base/search_index.h"

#include "quillby/base/database.h"
#include "quillby/base/json.h"
#include "quillby/base/text.h"

#include <QHash>

#include <vector>

namespace quillby {

namespace {

// The index holds every run of three characters, so shorter texts cannot be looked up in it.
constexpr qsizetype SHORTEST_PHRASE = 3;

// The characters of the piece of text shown before and after the place found.
constexpr qsizetype EXCERPT_BEFORE = 40;
constexpr qsizetype EXCERPT_AFTER = 60;
// How far a cut may move to reach a word boundary.
constexpr qsizetype EXCERPT_SLACK = 15;

const char* const ROWS_BY_ID = "SELECT a.*,m.account_id,m.mailbox,m.uid,m.received_at,m.sender,m.subject "
                               "FROM json_each(?) j CROSS JOIN attachments a ON a.id=j.value LEFT JOIN messages m "
                               "ON m.id=a.message_id";
// One row into the index as the insert trigger writes it; a row that is there already stays.
const char* const INDEX_ROW =
    "INSERT INTO attachment_search(rowid,original_filename,sender,company,company_inn,category,document_number,text) "
    "SELECT a.id,quillby_fold(a.original_filename),quillby_fold((SELECT sender FROM messages WHERE id=a.message_id)),"
    "quillby_fold(a.company),quillby_fold(a.company_inn),quillby_fold(a.category),quillby_fold(a.document_number),? "
    "FROM attachments a WHERE a.id=? AND NOT EXISTS (SELECT 1 FROM attachment_search WHERE rowid=a.id)";

qint64 backfill_mark(Database& db)
{
    const std::vector<Row> rows = db.query(QStringLiteral("SELECT below FROM search_backfill WHERE id=1"));
    return rows.empty() ? 0 : rows.front().integer(QStringLiteral("below"));
}

bool is_space_at(const QString& text, qsizetype i)
{
    return i >= 0 && i < text.size() && text.at(i).isSpace();
}

// Where folded text occurs in text, as a range of text's UTF-16 units; {-1, 0} when it does not.
std::pair<qsizetype, qsizetype> find_folded(const QString& text, const QString& folded)
{
    const QString whole = fold_case(text);
    if (whole.size() == text.size()) {
        // Folding kept every character's length, so positions carry over.
        const qsizetype at = whole.indexOf(folded);
        return {at, at < 0 ? 0 : folded.size()};
    }
    // Some character folded into several: fold one at a time, noting where each came from.
    QString built;
    std::vector<qsizetype> origin;
    built.reserve(whole.size());
    origin.reserve(static_cast<size_t>(whole.size()) + 1);
    for (qsizetype i = 0; i < text.size();) {
        const qsizetype width = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        const QString piece = fold_case(text.mid(i, width));
        built += piece;
        for (qsizetype k = 0; k < piece.size(); ++k)
            origin.push_back(i);
        i += width;
    }
    origin.push_back(text.size());
    const qsizetype at = built.indexOf(folded);
    if (at < 0)
        return {-1, 0};
    const qsizetype start = origin[static_cast<size_t>(at)];
    const qsizetype end = origin[static_cast<size_t>(at + folded.size())];
    return {start, qMax(end - start, qsizetype(1))};
}

} // namespace

SearchIndex::SearchIndex(Database& db) : m_db(db) {}

std::optional<QString> SearchIndex::phrase(const QString& search)
{
    if (search.contains(u'%') || search.contains(u'_') || search.contains(QChar(u'\0')))
        return std::nullopt;
    const QString folded = fold_case(search);
    if (code_point_count(folded) < SHORTEST_PHRASE)
        return std::nullopt;
    // One phrase, matched as a run of characters anywhere in a field; its quotes doubled.
    QString quoted = folded;
    quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

bool SearchIndex::complete()
{
    return backfill_mark(m_db) <= 0;
}

qint64 SearchIndex::pending()
{
    const qint64 below = backfill_mark(m_db);
    if (below <= 0)
        return 0;
    return m_db.query(QStringLiteral("SELECT COUNT(*) FROM attachments WHERE id<?"), {below})
        .front()
        .at(0)
        .toLongLong();
}

bool SearchIndex::build(int batch, const Progress& progress, const TextOf& text_of)
{
    const qint64 total = pending();
    qint64 done = 0;
    for (;;) {
        const qint64 below = backfill_mark(m_db);
        if (below <= 0)
            return true;
        const std::vector<Row> ids = m_db.query(
            QStringLiteral("SELECT id FROM attachments WHERE id<? ORDER BY id DESC LIMIT ?"), {below, qMax(1, batch)});
        if (ids.empty()) {
            m_db.execute(QStringLiteral("UPDATE search_backfill SET below=0 WHERE id=1"));
            return true;
        }
        std::vector<std::pair<qint64, QString>> entries;
        entries.reserve(ids.size());
        Json list = Json::array();
        for (const Row& id : ids) {
            entries.emplace_back(id.at(0).toLongLong(), QString());
            list.push_back(entries.back().first);
        }
        if (text_of) {
            QHash<qint64, QString> texts;
            for (const Row& row : m_db.query(QLatin1String(ROWS_BY_ID), {QString::fromStdString(list.dump())}))
                texts.insert(row.at(0).toLongLong(), text_of(row));
            for (auto& [id, text] : entries)
                text = texts.value(id);
        }
        const qint64 next = entries.back().first;
        m_db.transaction([&] {
            for (const auto& [id, text] : entries)
                m_db.execute(QLatin1String(INDEX_ROW), {text.isNull() ? QStringLiteral("") : text, id});
            // Another build may have gone on meanwhile; the mark only ever moves down.
            m_db.execute(QStringLiteral("UPDATE search_backfill SET below=? WHERE id=1 AND below>?"), {next, next});
        });
        // A long build commits many batches: the log is cut back between them.
        m_db.checkpoint();
        done += static_cast<qint64>(entries.size());
        if (progress && !progress(done, qMax(total, done)))
            return complete();
    }
}

QString SearchIndex::text(qint64 attachment_id)
{
    const std::vector<Row> rows =
        m_db.query(QStringLiteral("SELECT text FROM attachment_search WHERE rowid=?"), {attachment_id});
    return rows.empty() ? QString() : rows.front().text(QStringLiteral("text"));
}

QString excerpt(const QString& text, const QString& folded)
{
    if (folded.isEmpty())
        return {};
    const auto [at, length] = find_folded(text, folded);
    if (at < 0)
        return {};
    qsizetype start = qMax(qsizetype(0), at - EXCERPT_BEFORE);
    qsizetype end = qMin(text.size(), at + length + EXCERPT_AFTER);
    // Whole words where one ends nearby.
    for (qsizetype i = start; start > 0 && i < qMin(at, start + EXCERPT_SLACK); ++i)
        if (is_space_at(text, i)) {
            start = i + 1;
            break;
        }
    for (qsizetype i = end; end < text.size() && i > qMax(at + length, end - EXCERPT_SLACK); --i)
        if (is_space_at(text, i - 1)) {
            end = i - 1;
            break;
        }
    // Never half a surrogate pair.
    if (start > 0 && text.at(start).isLowSurrogate())
        --start;
    if (end < text.size() && end > 0 && text.at(end - 1).isHighSurrogate())
        ++end;
    QString piece = text.mid(start, end - start).simplified();
    if (start > 0)
        piece.prepend(QChar(0x2026));
    if (end < text.size())
        piece.append(QChar(0x2026));
    return piece;
}

} // namespace quillby
