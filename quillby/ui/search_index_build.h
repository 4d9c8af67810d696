#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <memory>

namespace quillby {

class Database;
class WorkerThread;

// Fills the full-text index for the rows a data folder held before it had one, on a thread of its
// own, batch by batch, each row's document text read from its staged file in the extraction helper.
// Until it is done the search reads the rows themselves, which finds the same fields more slowly.
class SearchIndexBuild : public QObject {
    Q_OBJECT

public:
    explicit SearchIndexBuild(Database& db, QObject* parent = nullptr);
    // Stops a running build and waits for it.
    ~SearchIndexBuild() override;
    SearchIndexBuild(const SearchIndexBuild&) = delete;
    SearchIndexBuild& operator=(const SearchIndexBuild&) = delete;

    // Starts the build when the index misses rows; nothing when it is complete or a build runs.
    void start();
    [[nodiscard]] bool running() const { return m_thread != nullptr; }
    // Stops a running build after the row it is reading and waits for it; the batches done stay done
    // and the next start goes on from there.
    void stop();

Q_SIGNALS:
    // "Поиск по тексту документов: подготовлено N из M", and an empty text once the build has ended.
    void status_message(const QString& text);
    // The build has ended, complete, stopped or failed.
    void finished(bool complete);

private:
    Database& m_db;
    std::shared_ptr<std::atomic_bool> m_stop;
    std::unique_ptr<WorkerThread> m_thread;
};

} // namespace quillby
