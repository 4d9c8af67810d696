#include "sync_worker.h"

#include <exception>

namespace quillby {

SyncWorker::SyncWorker(ImapService& service, std::vector<SyncJob> jobs, QObject* parent)
    : QThread(parent), m_service(service), m_jobs(std::move(jobs))
{
}

SyncWorker::~SyncWorker()
{
    // Destroying a running QThread aborts the process; the owner stops and waits first.
    if (isRunning()) {
        request_stop();
        wait();
    }
}

void SyncWorker::run()
{
    int messages = 0;
    int attachments = 0;
    try {
        for (const auto& [account, password] : m_jobs) {
            // Asked to stop between two accounts: the next one is not started.
            if (m_stop.load()) {
                Q_EMIT failed(QStringLiteral("Синхронизация прервана"));
                return;
            }
            const SyncResult result = m_service.sync(account, password, 200, &m_stop);
            messages += result.messages;
            attachments += result.attachments;
        }
    } catch (const std::exception& e) {
        Q_EMIT failed(QString::fromUtf8(e.what()));
        return;
    } catch (...) {
        Q_EMIT failed(QStringLiteral("Неизвестная ошибка синхронизации"));
        return;
    }
    Q_EMIT done(QVariantMap{{QStringLiteral("messages"), messages}, {QStringLiteral("attachments"), attachments}});
}

} // namespace quillby
