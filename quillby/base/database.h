#pragma once

#include "quillby/base/json.h"

#include <QString>
#include <QStringList>
#include <QThreadStorage>
#include <QVariant>
#include <QVariantList>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

struct sqlite3;

namespace quillby {

// One result row, readable by column name and by position. Values are QVariant: qlonglong for
// integers, double for reals, QString for text, QByteArray for blobs, a null QVariant for NULL.
class Row {
public:
    Row() = default;
    Row(std::shared_ptr<const QStringList> columns, QVariantList values);

    [[nodiscard]] QVariant value(const QString& column) const; // null QVariant when absent
    [[nodiscard]] QVariant at(int index) const;
    [[nodiscard]] QVariant operator[](const QString& column) const { return value(column); }
    [[nodiscard]] QVariant operator[](int index) const { return at(index); }
    [[nodiscard]] bool contains(const QString& column) const;
    [[nodiscard]] int size() const { return static_cast<int>(m_values.size()); }
    [[nodiscard]] const QStringList& columns() const;
    [[nodiscard]] const QVariantList& values() const { return m_values; }
    // Column name to value, in column order.
    [[nodiscard]] std::vector<std::pair<QString, QVariant>> items() const;

    // Convenience readers.
    [[nodiscard]] QString text(const QString& column) const;
    // A real is rounded and clamped to the 64-bit range (a plain conversion of 1e30 would overflow);
    // a value that is no number gives 0.
    [[nodiscard]] qint64 integer(const QString& column) const;
    [[nodiscard]] bool is_null(const QString& column) const;

private:
    // The value under column, or nullptr when there is none; readers look through it without a copy.
    [[nodiscard]] const QVariant* find(const QString& column) const;

    std::shared_ptr<const QStringList> m_columns;
    QVariantList m_values;
};

struct ExecResult {
    qint64 last_insert_id = 0;
    int changes = 0;
    std::vector<Row> rows;
};

class Database {
public:
    static const char* const SCHEMA;

    explicit Database(const QString& path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    [[nodiscard]] const QString& path() const { return m_path; }

    // The calling thread's connection, opened at its first call and closed when the thread ends.
    [[nodiscard]] sqlite3* connection();

    // Runs one statement with positional parameters and commits at once.
    ExecResult execute(const QString& sql, const QVariantList& params = {});

    // Runs a read on the calling thread's connection and returns its rows.
    [[nodiscard]] std::vector<Row> query(const QString& sql, const QVariantList& params = {});

    // Runs a read and hands each row to visit as it is stepped, so that a result of any length needs
    // little memory; the rows come from one snapshot. Returns how many rows were visited.
    qint64 each(const QString& sql, const QVariantList& params, const std::function<void(const Row&)>& visit);

    // Runs body inside one transaction (BEGIN IMMEDIATE .. COMMIT), rolling back if it throws. Inside
    // the calling thread's open transaction (begin()), body is a unit of its own within it, as with
    // savepoint().
    void transaction(const std::function<void()>& body);
    // A transaction spread over several calls on the calling thread, for a batch of units that each
    // run in transaction() or savepoint(): begin() opens it (BEGIN IMMEDIATE), commit() ends it, and
    // rollback() takes back whatever it holds, never throwing, also when the engine took it back
    // already. Throws DatabaseError.
    void begin();
    void commit();
    void rollback() noexcept;
    // Whether a thread of this process is waiting to start a write of its own (a transaction, or a
    // statement outside one): a connection holding a long transaction ends it early for them.
    [[nodiscard]] bool writers_waiting() const { return m_waiting_writers.load() > 0; }
    // Runs body as one unit, rolling back what it did if it throws: inside the calling thread's open
    // transaction when there is one, else in a transaction of its own.
    void savepoint(const std::function<void()>& body);

    // Copies the write-ahead log into the database on this thread's connection and empties the log
    // file, unless another connection is writing or still reads from the log: it never waits for one.
    // The automatic checkpoints copy what they can but let the log grow while readers come and go, so a
    // connection that commits one transaction after another for long calls this now and then. Returns
    // whether the log was emptied; outside a transaction only.
    bool checkpoint();

private:
    struct Connection;
    // Counts the calling thread as waiting for the write lock while it stays in scope.
    class WaitingWriter;
    QString m_path;
    std::atomic<int> m_waiting_writers{0};
    QThreadStorage<Connection*> m_connections;
};

// While one lives, the statements that the calling thread runs on db stop with a DatabaseError as soon
// as stopped() answers true (it is asked every few thousand steps of the engine), so that a read whose
// answer nobody waits for any more gives its thread back early. One at a time per thread.
class ReadInterrupt {
public:
    ReadInterrupt(Database& db, std::function<bool()> stopped);
    ~ReadInterrupt();
    ReadInterrupt(const ReadInterrupt&) = delete;
    ReadInterrupt& operator=(const ReadInterrupt&) = delete;

private:
    static int asked(void* self);

    sqlite3* m_connection;
    std::function<bool()> m_stopped;
};

} // namespace quillby
