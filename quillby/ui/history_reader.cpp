#include "quillby/ui/history_reader.h"

#include "quillby/base/database.h"
#include "quillby/base/errors.h"
#include "quillby/base/repository.h"
#include "quillby/base/worker_thread.h"

#include <limits>

namespace quillby {

// The reads themselves, one after another on the reader's thread.
class HistoryReadJob : public QObject {
    Q_OBJECT

public:
    HistoryReadJob(Database& db, std::shared_ptr<std::atomic<quint64>> newest) : m_db(db), m_newest(std::move(newest))
    {
    }

    void ready() {}
    void finish() { Q_EMIT ended(); }

    void run(quint64 ticket, const HistoryQuery& query, int limit, int offset)
    {
        const auto given_up = [this, ticket] { return m_newest->load() != ticket; };
        // A read asked for meanwhile has made this one pointless.
        if (given_up())
            return;
        HistoryPage page;
        try {
            const ReadInterrupt interrupt(m_db, given_up);
            Repository repo(m_db);
            page = query.page(repo, limit - offset, offset);
            const auto listed = offset + static_cast<qint64>(page.rows.size());
            // Only a full page can have more behind it; a short one spares the count.
            page.total = listed < limit ? -1 : query.count(repo);
        } catch (const std::exception& e) {
            if (!given_up())
                Q_EMIT failed(ticket, message_of(e));
            return;
        } catch (...) {
            if (!given_up())
                Q_EMIT failed(ticket, QStringLiteral("Неизвестная ошибка"));
            return;
        }
        if (!given_up())
            Q_EMIT done(ticket, page, offset);
    }

Q_SIGNALS:
    void done(quint64 ticket, const quillby::HistoryPage& page, int offset);
    void failed(quint64 ticket, const QString& message);
    void ended();

private:
    Database& m_db;
    std::shared_ptr<std::atomic<quint64>> m_newest;
};

HistoryReader::HistoryReader(Database& db, QObject* parent)
    : QObject(parent), m_newest(std::make_shared<std::atomic<quint64>>(0))
{
    qRegisterMetaType<HistoryPage>();
    m_job = new HistoryReadJob(db, m_newest);
    m_thread = std::make_unique<WorkerThread>();
    connect(m_job, &HistoryReadJob::done, this, [this](quint64 ticket, const HistoryPage& page, int offset) {
        if (ticket != m_last)
            return;
        m_reading = false;
        Q_EMIT arrived(page, offset);
    });
    connect(m_job, &HistoryReadJob::failed, this, [this](quint64 ticket, const QString& message) {
        if (ticket != m_last)
            return;
        m_reading = false;
        Q_EMIT failed(message);
    });
    m_thread->start(m_job, &HistoryReadJob::ready, &HistoryReadJob::ended);
}

HistoryReader::~HistoryReader()
{
    // No ticket is ever this one: the running read stops at its next check, the queued ones at once.
    m_newest->store(std::numeric_limits<quint64>::max());
    QMetaObject::invokeMethod(m_job, &HistoryReadJob::finish, Qt::QueuedConnection);
    m_thread->wait();
}

void HistoryReader::read(HistoryQuery query, int limit, int offset)
{
    const quint64 ticket = ++m_last;
    m_newest->store(ticket);
    m_reading = true;
    QMetaObject::invokeMethod(
        m_job,
        [job = m_job, ticket, query = std::move(query), limit, offset] { job->run(ticket, query, limit, offset); },
        Qt::QueuedConnection);
}

} // namespace quillby

#include "history_reader.moc"
