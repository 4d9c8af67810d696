#pragma once

#include "quillby/analysis/extraction.h"
#include "quillby/base/database.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace quillby {

struct ImapLiteral;

// Takes in one message's bytes: its staged files, then its row and its attachment rows. Needs no
// connection, only the database and the staging folder.
class MessageIntake {
public:
    // extraction: the limits of the helper process that reads attachments' text. Recognised scans are
    // remembered in the folder "ocr" beside staging_root unless extraction names another. Creates
    // staging_root; throws FileSystemError when it cannot.
    MessageIntake(Database& db, const QString& staging_root, TextExtractorOptions extraction = {});
    MessageIntake(const MessageIntake&) = delete;
    MessageIntake& operator=(const MessageIntake&) = delete;

    // Absolute.
    [[nodiscard]] const QString& staging_root() const { return m_staging_root; }
    // The options of this intake's extractor, for the extractors of threads that prepare messages.
    [[nodiscard]] const TextExtractorOptions& extraction() const { return m_extractor.options(); }

    // Intake of one raw message as one unit: its staged files, then its row and all its attachment
    // rows in one transaction. Returns the number of attachment rows inserted. stop, when set, cuts a
    // running text extraction short. Throws FileSystemError (DiskFullError naming the staging root when
    // the disk is full), DatabaseError, InvalidValueError.
    int store_message(qint64 account_id, const QString& mailbox, const QString& uid, const QByteArray& raw,
                      const std::atomic_bool* stop = nullptr);
    // The same for a message as the client received it, read where it lies (in memory or in the file
    // a large one was spilled to) without a copy of it. A dropped literal throws InvalidValueError.
    int store_message(qint64 account_id, const QString& mailbox, const QString& uid, const ImapLiteral& message,
                      const std::atomic_bool* stop = nullptr);

    // store_message() in two steps, so that several messages can be made ready side by side while
    // one thread writes their rows in order: prepare_message() parses, stages and analyses, reading
    // the database but writing only files, with extractor (one per thread); commit_message() writes
    // the rows (or takes a retired message back) and returns what store_message() returns. A prepared
    // message that is never committed takes its staged files with it.
    struct PreparedMessage;
    struct PreparedDeleter {
        void operator()(PreparedMessage* prepared) const;
    };
    using PreparedPtr = std::unique_ptr<PreparedMessage, PreparedDeleter>;
    [[nodiscard]] PreparedPtr prepare_message(qint64 account_id, const QString& mailbox, const QString& uid,
                                              const ImapLiteral& message, TextExtractor& extractor,
                                              const std::atomic_bool* stop);
    // On one thread at a time: a message staged again here uses this intake's own extractor.
    int commit_message(PreparedMessage& prepared, const std::atomic_bool* stop);

    // Several messages in one transaction, so that what they share (pages of the tables and indexes,
    // the search index's segments) is written once for all of them. Between begin_batch() and
    // end_batch(), commit_message() writes each message's rows as a unit of its own inside the batch
    // (a message that fails takes back its own rows alone), and end_batch() makes them visible and
    // durable together. A batch never ended (the process killed) leaves none of its messages: they are
    // above every stored UID, so the next run takes them in again, into fresh staging folders.
    // drop_batch() takes a batch back and removes the staged folders of its messages. All on the
    // committing thread; end_batch() and drop_batch() do nothing without a batch. Throw DatabaseError
    // (end_batch() drops the batch first).
    void begin_batch();
    void end_batch();
    void drop_batch() noexcept;
    [[nodiscard]] bool batch_open() const { return m_batch.has_value(); }
    // Messages committed into the open batch; 0 without one.
    [[nodiscard]] int batch_messages() const { return m_batch ? m_batch->messages : 0; }

    // Scans of this account whose recognition ran out of its budget when they were taken in (a busy
    // computer) are recognised once more, with the whole budget; what they give replaces the fields
    // stored for them unless the row was filed or its values changed since. Each is tried once: its
    // mark goes whatever this try gives, unless stop cut the try short. Returns the rows that gained
    // text. Throws DatabaseError.
    // Documents stored unread because no helper could start to read them are read the same way, as
    // intake reads them; while there is still no helper, every mark stays.
    int retry_recognition(qint64 account_id, const std::atomic_bool* stop = nullptr);
    // Every this many messages committed (or taken back), a checkpoint on the committing thread cuts
    // the database's write-ahead log back, unless another connection is reading from it.
    static constexpr int COMMITS_PER_CHECKPOINT = 64;
    // This account's documents stored unread because no helper could start, not yet read since.
    // Throws DatabaseError.
    [[nodiscard]] int unread_documents(qint64 account_id);

private:
    void stage(PreparedMessage& prepared, TextExtractor& extractor, const std::atomic_bool* stop);
    // A message stored under an earlier UIDVALIDITY with the same sender, subject, date (when the
    // message has one) and attachment checksums in order.
    [[nodiscard]] std::optional<qint64> matching_retired_message(qint64 account_id, const QString& mailbox,
                                                                 const QString& sender, const QString& subject,
                                                                 const std::optional<QString>& received_at,
                                                                 const QStringList& checksums);
    // A message stored from another mailbox of the account with the same sender, subject, date (when the
    // message has one) and attachment checksums in order.
    [[nodiscard]] std::optional<qint64> matching_twin(qint64 account_id, const QString& mailbox, const QString& sender,
                                                      const QString& subject, const std::optional<QString>& received_at,
                                                      const QStringList& checksums);
    // Gives such a retired message the new UID; false when there is none.
    [[nodiscard]] bool take_back_retired(qint64 account_id, const QString& mailbox, const QString& uid,
                                         const QString& sender, const QString& subject,
                                         const std::optional<QString>& received_at, const QStringList& checksums);
    // The staging folder of one message, under its mailbox's current folder.
    [[nodiscard]] QString message_folder(qint64 account_id, const QString& mailbox, const QString& uid);

    // Counts commits of messages (a batch's when it ends); after every COMMITS_PER_CHECKPOINT of
    // them, a checkpoint that cuts the log back if no one reads it.
    void count_commits(int commits);

    struct Batch {
        int messages = 0;
        QStringList folders; // staged by its messages
        // Attachment ids with their documents' texts, for the search index at the batch's end.
        std::vector<std::pair<qint64, QString>> texts;
    };

    Database& m_db;
    QString m_staging_root;
    std::optional<Batch> m_batch;       // by commit_message(), so on one thread at a time
    TextExtractor m_extractor;          // used by store_message() and commit_message(), so by one thread at a time
    int m_commits_since_checkpoint = 0; // by commit_message(), so on one thread at a time
};

} // namespace quillby
