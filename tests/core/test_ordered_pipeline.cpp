#include "quillby/base/ordered_pipeline.h"

#include <gtest/gtest.h>

#include <QThread>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

using namespace quillby;
using namespace std::chrono_literals;

namespace {

using Pipeline = OrderedPipeline<int, std::string>;

// What the consumer saw, in its order: "<item>=<prepared>", or "<item>!<error>" for a failed preparation.
struct Seen {
    std::mutex mutex;
    std::vector<std::string> items;

    void add(const std::string& text)
    {
        const std::lock_guard lock(mutex);
        items.push_back(text);
    }
    std::vector<std::string> copy()
    {
        const std::lock_guard lock(mutex);
        return items;
    }
};

Pipeline::Consume recorder(Seen& seen)
{
    return [&seen](int& item, std::string& prepared, std::exception_ptr error) {
        if (!error) {
            seen.add(std::to_string(item) + "=" + prepared);
            return;
        }
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            seen.add(std::to_string(item) + "!" + e.what());
        }
    };
}

} // namespace

// Later items prepare faster than earlier ones; they are still consumed in the order pushed.
TEST(OrderedPipeline, ConsumesInTheOrderPushed)
{
    Seen seen;
    std::vector<std::string> expected;
    {
        Pipeline pipeline(
            4, 100,
            [] {
                return [](int& item) {
                    QThread::msleep(static_cast<unsigned long>((20 - item) % 7));
                    return "p" + std::to_string(item);
                };
            },
            [&] { return recorder(seen); });
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(pipeline.push(i));
            expected.push_back(std::to_string(i) + "=p" + std::to_string(i));
        }
        // Straight to the consumer, still in its place.
        ASSERT_TRUE(pipeline.push(20, false));
        expected.push_back("20=");
        pipeline.finish();
        EXPECT_EQ(pipeline.consumed(), 21U);
        EXPECT_EQ(pipeline.held().items, 0U);
    }
    EXPECT_EQ(seen.copy(), expected);
}

// With the consumer held up, the queue never holds more than its capacity: push waits for room.
TEST(OrderedPipeline, PushWaitsWhileTheQueueIsFull)
{
    std::atomic_bool gate{false};
    std::atomic_int most_held{0};
    Seen seen;
    Pipeline pipeline(
        2, 3, [] { return [](int& item) { return std::to_string(item); }; },
        [&] {
            return [&](int& item, std::string& prepared, std::exception_ptr error) {
                while (!gate.load())
                    QThread::msleep(1);
                recorder(seen)(item, prepared, error);
            };
        });
    std::atomic_int pushed{0};
    auto* producer = QThread::create([&] {
        for (int i = 0; i < 6; ++i) {
            pipeline.push(i, true, 10);
            most_held = std::max<int>(most_held, static_cast<int>(pipeline.held().items));
            ++pushed;
        }
    });
    producer->start();
    QThread::msleep(200);
    EXPECT_EQ(pushed.load(), 3) << "the fourth push must wait for the consumer";
    EXPECT_EQ(pipeline.held().items, 3U);
    EXPECT_EQ(pipeline.held().weight, 30);
    gate = true;
    producer->wait();
    delete producer;
    pipeline.finish();
    EXPECT_LE(most_held.load(), 3);
    EXPECT_EQ(pipeline.held().weight, 0);
    EXPECT_EQ(seen.copy(), (std::vector<std::string>{"0=0", "1=1", "2=2", "3=3", "4=4", "5=5"}));
}

// A preparation that throws reaches the consumer with its item; the others go on.
TEST(OrderedPipeline, APreparationsExceptionReachesTheConsumer)
{
    Seen seen;
    Pipeline pipeline(
        3, 10,
        [] {
            return [](int& item) -> std::string {
                if (item == 1)
                    throw std::runtime_error("unreadable");
                return "ok";
            };
        },
        [&] { return recorder(seen); });
    for (int i = 0; i < 3; ++i)
        pipeline.push(i);
    pipeline.finish();
    EXPECT_EQ(seen.copy(), (std::vector<std::string>{"0=ok", "1!unreadable", "2=ok"}));
}

// A consumer that throws fails the pipeline: the failure is rethrown, nothing more is taken.
TEST(OrderedPipeline, AConsumersExceptionFailsThePipeline)
{
    Seen seen;
    Pipeline pipeline(
        2, 10, [] { return [](int& item) { return std::to_string(item); }; },
        [&] {
            return [&](int& item, std::string& prepared, std::exception_ptr error) {
                if (item == 2)
                    throw std::runtime_error("disk full");
                recorder(seen)(item, prepared, error);
            };
        });
    for (int i = 0; i < 5; ++i)
        pipeline.push(i);
    EXPECT_THROW(pipeline.finish(), std::runtime_error);
    EXPECT_THROW(pipeline.rethrow_failure(), std::runtime_error);
    EXPECT_FALSE(pipeline.push(9));
    EXPECT_EQ(seen.copy(), (std::vector<std::string>{"0=0", "1=1"}));
}

// A consumer that cannot start fails the pipeline the same way.
TEST(OrderedPipeline, AConsumerThatCannotStartFailsThePipeline)
{
    Pipeline pipeline(
        1, 10, [] { return [](int& item) { return std::to_string(item); }; },
        []() -> Pipeline::Consume { throw std::runtime_error("no connection"); });
    pipeline.push(1);
    EXPECT_THROW(pipeline.finish(), std::runtime_error);
}

// stop() ends the threads after what they are busy with; what is queued is dropped, and so are later pushes.
TEST(OrderedPipeline, StopDropsWhatIsQueued)
{
    std::atomic_bool consuming{false};
    std::atomic_bool gate{false};
    Seen seen;
    Pipeline pipeline(
        1, 10, [] { return [](int& item) { return std::to_string(item); }; },
        [&] {
            return [&](int& item, std::string& prepared, std::exception_ptr error) {
                consuming = true;
                while (!gate.load())
                    QThread::msleep(1);
                recorder(seen)(item, prepared, error);
            };
        });
    for (int i = 0; i < 5; ++i)
        pipeline.push(i);
    while (!consuming.load())
        QThread::msleep(1);
    pipeline.stop();
    gate = true;
    pipeline.finish(); // returns: nothing more will be consumed
    EXPECT_FALSE(pipeline.push(7));
    QThread::msleep(50);
    EXPECT_EQ(seen.copy(), (std::vector<std::string>{"0=0"}));
}

// Items ready one after another are consumed without the idle function between them; it runs once
// no item is ready for a while after the last, before finish() returns.
TEST(OrderedPipeline, IdleRunsWhenNoItemComesForAWhileAndBeforeFinishReturns)
{
    std::atomic_bool gate{false};
    Seen seen;
    Pipeline pipeline(
        2, 10,
        [&] {
            return [&](int& item) {
                while (!gate.load())
                    QThread::msleep(1);
                return std::to_string(item);
            };
        },
        [&] { return recorder(seen); },
        [&] {
            QThread::msleep(30); // finish() must wait for this too
            seen.add("idle");
        },
        500ms);
    for (int i = 0; i < 4; ++i)
        pipeline.push(i);
    QThread::msleep(50); // all four wait in the queue, two of them being prepared
    gate = true;
    pipeline.finish();
    EXPECT_EQ(seen.copy(), (std::vector<std::string>{"0=0", "1=1", "2=2", "3=3", "idle"}));
    EXPECT_EQ(pipeline.consumed(), 4U);
    // The queue running dry for less than that is no reason to run it.
    pipeline.push(9);
    QThread::msleep(20);
    pipeline.push(10);
    pipeline.finish();
    EXPECT_EQ(seen.copy(), (std::vector<std::string>{"0=0", "1=1", "2=2", "3=3", "idle", "9=9", "10=10", "idle"}));
}

// The next item being slow to prepare, what was consumed is not held back for it: idle runs after
// idle_after. It also runs after an item that failed, before the failure reaches finish().
TEST(OrderedPipeline, IdleRunsWhenTheNextItemIsSlowAndAfterAFailure)
{
    std::atomic_bool gate{false};
    const auto gated = [&] {
        return [&](int& item) {
            while (!gate.load())
                QThread::msleep(1);
            if (item == 1)
                QThread::msleep(400);
            return std::to_string(item);
        };
    };
    Seen seen;
    {
        Pipeline pipeline(
            1, 10, gated, [&] { return recorder(seen); }, [&] { seen.add("idle"); }, 20ms);
        pipeline.push(0);
        pipeline.push(1);
        gate = true;
        pipeline.finish();
        EXPECT_EQ(seen.copy(), (std::vector<std::string>{"0=0", "idle", "1=1", "idle"}));
    }
    gate = false;
    Seen failed;
    Pipeline pipeline(
        1, 10, gated,
        [&] {
            return [&](int& item, std::string& prepared, std::exception_ptr error) {
                if (item == 1)
                    throw std::runtime_error("disk full");
                recorder(failed)(item, prepared, error);
            };
        },
        [&] { failed.add("idle"); }, 10000ms);
    pipeline.push(0);
    pipeline.push(1);
    gate = true;
    EXPECT_THROW(pipeline.finish(), std::runtime_error);
    EXPECT_EQ(failed.copy(), (std::vector<std::string>{"0=0", "idle"}));
}
