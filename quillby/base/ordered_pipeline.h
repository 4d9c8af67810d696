#pragma once

#include <QThread>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quillby {

// Items prepared side by side by a few threads and consumed one at a time, in the order they were
// pushed, on one thread of its own: slow preparation (parsing, extraction) overlaps while the
// consumer stays the only writer. The queue holds at most capacity items; push() waits for room.
//
// A preparation that throws hands its exception to the consumer with its item; a consumer that throws
// fails the pipeline, which then takes nothing more, and the failure is rethrown to the producer.
// Destroying the pipeline (or stop()) abandons what is still queued. Prepared must be default-
// constructible and movable; what an abandoned item holds goes with it.
//
// The consumer may leave work spread over several items (a transaction holding a few of them) to an
// idle function, which runs on the consuming thread when items were consumed since it last ran and the
// next item is still not ready idle_after after the last, after an item that failed, and when the
// consumer ends. With the queue empty it counts as part of the last item: finish() returns only after
// it. An exception from it fails the pipeline as a consumer's does.
template <typename Item, typename Prepared>
class OrderedPipeline {
public:
    // Made once on each preparing thread, so that each has its own state.
    using Prepare = std::function<Prepared(Item&)>;
    // Made once on the consuming thread. error: the exception of the item's preparation, if any.
    using Consume = std::function<void(Item& item, Prepared& prepared, std::exception_ptr error)>;
    using Idle = std::function<void()>;
    struct Held {
        std::size_t items = 0;   // pushed and not consumed yet, the one being consumed included
        std::int64_t weight = 0; // their weights, as pushed
    };

    OrderedPipeline(int preparers, std::size_t capacity, std::function<Prepare()> make_prepare,
                    std::function<Consume()> make_consume, Idle idle = {},
                    std::chrono::milliseconds idle_after = std::chrono::milliseconds(0))
        : m_capacity(std::max<std::size_t>(1, capacity)), m_idle(std::move(idle)), m_idle_after(idle_after)
    {
        m_threads.emplace_back(QThread::create([this, make_consume] { consume_loop(make_consume); }));
        for (int i = 0; i < std::max(1, preparers); ++i)
            m_threads.emplace_back(QThread::create([this, make_prepare] { prepare_loop(make_prepare); }));
        for (const auto& thread : m_threads)
            thread->start();
    }
    ~OrderedPipeline()
    {
        stop();
        for (const auto& thread : m_threads)
            thread->wait();
        m_slots.clear();
    }
    OrderedPipeline(const OrderedPipeline&) = delete;
    OrderedPipeline& operator=(const OrderedPipeline&) = delete;

    // Queues item once there is room; prepare: whether it goes through preparation or straight to the
    // consumer. False when the pipeline was stopped or has failed (the item is dropped).
    bool push(Item item, bool prepare = true, std::int64_t weight = 0)
    {
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [&] { return m_abandon || m_failure || held_items() < m_capacity; });
            if (m_abandon || m_failure)
                return false;
            Slot& slot = m_slots.emplace_back();
            slot.state = prepare ? Slot::Waiting : Slot::Ready;
            slot.item = std::move(item);
            slot.weight = weight;
            m_weight += weight;
        }
        m_changed.notify_all();
        return true;
    }

    [[nodiscard]] Held held()
    {
        const std::lock_guard lock(m_mutex);
        return {held_items(), m_weight};
    }
    // Items consumed so far, whatever the consumer made of them.
    [[nodiscard]] std::size_t consumed()
    {
        const std::lock_guard lock(m_mutex);
        return m_consumed;
    }
    // Waits up to timeout for the next item to be consumed; at once when the pipeline has failed.
    void wait_for_progress(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        const std::size_t before = m_consumed;
        m_changed.wait_for(lock, timeout, [&] { return m_consumed != before || m_failure; });
    }
    void rethrow_failure()
    {
        const std::lock_guard lock(m_mutex);
        if (m_failure)
            std::rethrow_exception(m_failure);
    }
    // Waits until everything pushed is consumed; rethrows the pipeline's failure.
    void finish()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return held_items() == 0 || m_failure || m_abandon; });
        if (m_failure)
            std::rethrow_exception(m_failure);
    }
    // Ends the threads after the items they are busy with; what is still queued is dropped.
    void stop()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_abandon = true;
        }
        m_changed.notify_all();
    }

private:
    struct Slot {
        enum State { Waiting, Preparing, Ready } state = Waiting;
        Item item{};
        Prepared prepared{};
        std::exception_ptr error;
        std::int64_t weight = 0;
    };

    [[nodiscard]] std::size_t held_items() const { return m_slots.size() + (m_busy ? 1 : 0); }

    void fail(std::exception_ptr failure)
    {
        {
            const std::lock_guard lock(m_mutex);
            if (!m_failure)
                m_failure = std::move(failure);
        }
        m_changed.notify_all();
    }

    void prepare_loop(const std::function<Prepare()>& make_prepare)
    {
        Prepare prepare;
        try {
            prepare = make_prepare();
        } catch (...) {
            fail(std::current_exception());
            return;
        }
        for (;;) {
            Slot* slot = nullptr;
            {
                std::unique_lock lock(m_mutex);
                const auto waiting = [&] {
                    return std::find_if(m_slots.begin(), m_slots.end(),
                                        [](const Slot& s) { return s.state == Slot::Waiting; });
                };
                m_changed.wait(lock, [&] { return m_abandon || m_failure || waiting() != m_slots.end(); });
                if (m_abandon || m_failure)
                    return;
                slot = &*waiting(); // stays in place: only Ready slots leave the queue
                slot->state = Slot::Preparing;
            }
            Prepared prepared{};
            std::exception_ptr error;
            try {
                prepared = prepare(slot->item);
            } catch (...) {
                error = std::current_exception();
            }
            {
                const std::lock_guard lock(m_mutex);
                slot->prepared = std::move(prepared);
                slot->error = error;
                slot->state = Slot::Ready;
            }
            m_changed.notify_all();
        }
    }

    void consume_loop(const std::function<Consume()>& make_consume)
    {
        Consume consume;
        try {
            consume = make_consume();
        } catch (...) {
            fail(std::current_exception());
            return;
        }
        bool unfinished = false; // items consumed since idle last ran
        for (;;) {
            Slot slot;
            {
                std::unique_lock lock(m_mutex);
                const auto can_go_on = [&] { return m_abandon || m_failure || next_ready(); };
                if (unfinished && !m_changed.wait_for(lock, m_idle_after, can_go_on)) {
                    // The next item is slow to come: what was consumed is not held back for it.
                    m_busy = true;
                    lock.unlock();
                    unfinished = false;
                    std::exception_ptr failure = run_idle();
                    lock.lock();
                    m_busy = false;
                    m_changed.notify_all(); // finish() may wait for this
                    if (failure) {
                        if (!m_failure)
                            m_failure = failure;
                        lock.unlock();
                        m_changed.notify_all();
                        return;
                    }
                }
                m_changed.wait(lock, can_go_on);
                if (m_abandon || m_failure)
                    break;
                slot = std::move(m_slots.front());
                m_slots.pop_front();
                m_busy = true;
            }
            std::exception_ptr failure;
            try {
                consume(slot.item, slot.prepared, slot.error);
            } catch (...) {
                failure = std::current_exception();
            }
            slot.prepared = Prepared{};
            unfinished = static_cast<bool>(m_idle);
            if (failure && unfinished) {
                unfinished = false;
                (void)run_idle(); // the item's failure is the one to report
            }
            {
                const std::lock_guard lock(m_mutex);
                // With the queue empty and work unfinished the consumer stays busy, so that finish()
                // returns only after the idle step that the next item not coming in time brings.
                m_busy = unfinished && m_slots.empty() && !m_abandon && !m_failure;
                m_weight -= slot.weight;
                ++m_consumed;
                if (failure && !m_failure)
                    m_failure = failure;
            }
            m_changed.notify_all();
            if (failure)
                return;
        }
        if (unfinished) {
            if (std::exception_ptr failure = run_idle())
                fail(failure);
        }
        {
            const std::lock_guard lock(m_mutex);
            m_busy = false;
        }
        m_changed.notify_all();
    }

    [[nodiscard]] bool next_ready() const { return !m_slots.empty() && m_slots.front().state == Slot::Ready; }

    std::exception_ptr run_idle()
    {
        try {
            m_idle();
        } catch (...) {
            return std::current_exception();
        }
        return {};
    }

    const std::size_t m_capacity;
    const Idle m_idle;
    const std::chrono::milliseconds m_idle_after;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Slot> m_slots; // in the order pushed; the front is the next to consume
    std::int64_t m_weight = 0;
    std::size_t m_consumed = 0;
    bool m_busy = false;
    bool m_abandon = false;
    std::exception_ptr m_failure;
    std::vector<std::unique_ptr<QThread>> m_threads;
};

} // namespace quillby
