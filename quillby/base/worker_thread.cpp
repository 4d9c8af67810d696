#include "quillby/base/worker_thread.h"

#include <QDeadlineTimer>

namespace quillby {

WorkerThread::WorkerThread(QObject* parent) : QObject(parent)
{
    // Queued: the signal reaches this object's thread behind what the worker emitted before it.
    connect(&m_thread, &QThread::finished, this, &WorkerThread::finished, Qt::QueuedConnection);
}

WorkerThread::~WorkerThread()
{
    m_thread.quit();
    m_thread.wait();
}

bool WorkerThread::wait(int ms)
{
    return m_thread.wait(ms < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(ms));
}

void WorkerThread::launch(QObject* worker)
{
    worker->moveToThread(&m_thread);
    connect(&m_thread, &QThread::finished, worker, &QObject::deleteLater);
    m_thread.start();
}

} // namespace quillby
