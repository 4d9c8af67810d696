#pragma once

#include <QString>

#include <functional>
#include <optional>

namespace quillby {

class Database;
class Row;

// The full-text index over the attachments (the table attachment_search): the fields the search looks
// through, folded as the search folds its text, and each document's text. The database's triggers
// keep it in step with the rows; this adds the rows a file held before it had the index, and reads it.
class SearchIndex {
public:
    explicit SearchIndex(Database& db);
    SearchIndex(const SearchIndex&) = delete;
    SearchIndex& operator=(const SearchIndex&) = delete;

    // The searched text as a query of the index, or nothing when the index cannot answer it as the
    // LIKE form does: fewer than three characters once folded (the index holds runs of three), or a
    // "%" or "_", which LIKE reads as wildcards.
    [[nodiscard]] static std::optional<QString> phrase(const QString& search);

    // Whether every attachment is in the index.
    [[nodiscard]] bool complete();
    // How many attachments the build has still to look at.
    [[nodiscard]] qint64 pending();

    // done of total rows looked at so far; returning false stops the build after that batch.
    using Progress = std::function<bool(qint64 done, qint64 total)>;
    // The document text of one attachment row (the list's columns), or empty text.
    using TextOf = std::function<QString(const Row& attachment)>;

    // Adds the attachments stored before the file had the index, newest first, `batch` rows to a
    // transaction that also moves the mark of how far it got, so that a cut build goes on from its
    // last batch. text_of, when given, reads each row's document text before its batch's
    // transaction, so that no lock is held while documents are read. Rows already in the index are
    // left as they are. Returns whether the index is complete.
    bool build(int batch = 500, const Progress& progress = {}, const TextOf& text_of = {});

    // The document text stored for an attachment, empty when it has none.
    [[nodiscard]] QString text(qint64 attachment_id);

private:
    Database& m_db;
};

// A short piece of text around the first place where folded (a search text folded by fold_case)
// occurs in it, cut at word boundaries and with its white space made single spaces, "…" marking where
// text was left out; empty when it does not occur.
[[nodiscard]] QString excerpt(const QString& text, const QString& folded);

} // namespace quillby
