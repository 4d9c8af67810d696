#pragma once

#include "quillby/base/models.h"
#include "quillby/ui/table_view.h"

#include <QMetaType>
#include <QObject>
#include <QStringList>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace quillby {

class Database;
class HistoryReadJob;
class Repository;
class WorkerThread;

// What one read of a history list brought: its rows, with what they sort by and the line under their
// tips (see HistoryModel::reset), the typed statuses of the actions among them, and how many rows the
// whole list has when a full page came back (else -1: the rows listed are all there is).
struct HistoryPage {
    std::vector<TableRow> rows;
    std::vector<QStringList> sort_keys;
    std::vector<QString> notes;
    std::map<qint64, ActionStatus> statuses;
    qint64 total = -1;
};

// How a list is read, made on the GUI thread and run on the reader's: limit rows from offset on, and
// the count of the whole list.
struct HistoryQuery {
    std::function<HistoryPage(Repository& repo, int limit, int offset)> page;
    std::function<qint64(Repository& repo)> count;
};

// Reads a history list off the GUI thread, on a thread of its own with its own connection. Only the
// newest read counts: one asked later gives up the earlier ones, whose statements are stopped where
// they are, so that a search typed key by key never waits behind the keys before.
class HistoryReader : public QObject {
    Q_OBJECT

public:
    explicit HistoryReader(Database& db, QObject* parent = nullptr);
    // Gives up the running read and waits for its thread.
    ~HistoryReader() override;
    HistoryReader(const HistoryReader&) = delete;
    HistoryReader& operator=(const HistoryReader&) = delete;

    // Reads the list's rows from offset on until limit rows are listed in all, and counts the list
    // when they fill that.
    void read(HistoryQuery query, int limit, int offset);
    // Whether the newest read has not answered yet.
    [[nodiscard]] bool reading() const { return m_reading; }

Q_SIGNALS:
    // The newest read's rows, those from offset on.
    void arrived(const quillby::HistoryPage& page, int offset);
    // The newest read failed; message says why.
    void failed(const QString& message);

private:
    std::shared_ptr<std::atomic<quint64>> m_newest;
    quint64 m_last = 0;
    bool m_reading = false;
    HistoryReadJob* m_job = nullptr;
    std::unique_ptr<WorkerThread> m_thread;
};

} // namespace quillby

Q_DECLARE_METATYPE(quillby::HistoryPage)
