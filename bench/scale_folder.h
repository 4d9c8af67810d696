#pragma once
// The deterministic data folder of the scale benches: attachment rows two to a message, half of them
// filed with their actions, a hundredth of the messages stored under an earlier UIDVALIDITY, and a
// made-up Russian text for each row that the search index holds.

#include <QString>
#include <QStringList>

namespace quillby {
class Database;
}

namespace quillby::bench {

// Words that one filed row holds, that every third row holds up to 10,000 rows (half of them filed),
// and that none holds.
extern const char* const RARE_COMPANY;
extern const char* const FREQUENT_COMPANY;
extern const char* const ABSENT;
extern const char* const RARE_WORD;
extern const char* const FREQUENT_WORD;
inline constexpr qint64 FREQUENT_ROWS = 10000;

[[nodiscard]] QString u(const char* utf8);

// A deterministic vocabulary of made-up Russian words, so that texts share trigrams as real ones do.
class Words {
public:
    Words();
    // About 40 words of text for the row with this id.
    [[nodiscard]] QString text(qint64 id) const;

private:
    QStringList m_words;
};

// The objects a file written before the search index lacks.
void drop_newer_schema(Database& db);
// rows attachment rows, two to a message, in transactions of 20,000 messages.
void fill(Database& db, qint64 rows);

} // namespace quillby::bench
