#pragma once

#include <QObject>
#include <QThread>

namespace quillby {

// Work off the calling thread, the one way this code runs it: a worker object moved onto a thread
// owned here. The worker ends the thread by emitting the signal named at start(); it is deleted on
// its thread as the thread finishes. A running thread must never be destroyed (that aborts the
// process), so the destructor waits for it: the owner asks its worker to stop first.
class WorkerThread : public QObject {
    Q_OBJECT

public:
    explicit WorkerThread(QObject* parent = nullptr);
    ~WorkerThread() override;
    Q_DISABLE_COPY_MOVE(WorkerThread)

    // Moves worker (which has no parent) onto the thread, takes it over and starts the thread; entry
    // then runs there. The thread ends once the worker emits ended. Once per WorkerThread.
    template <typename Worker, typename Ended>
    void start(Worker* worker, void (Worker::*entry)(), Ended ended)
    {
        QObject::connect(worker, ended, &m_thread, &QThread::quit, Qt::DirectConnection);
        launch(worker);
        QMetaObject::invokeMethod(worker, entry, Qt::QueuedConnection);
    }

    [[nodiscard]] bool isRunning() const { return m_thread.isRunning(); }
    // Waits up to ms (forever when negative) for the thread to end; whether it has.
    bool wait(int ms = -1);

Q_SIGNALS:
    // The thread has ended; on this object's thread, after everything the worker emitted.
    void finished();

private:
    void launch(QObject* worker);

    QThread m_thread;
};

} // namespace quillby
