// The host layer's thread toolkit: event semantics and timing, the thread
// object's life cycle, reference counting and the recursive mutex. Timing
// checks use wide upper bounds (the machine is shared); lower bounds are
// exact, since a timed wait must never end early.
#include "host/BaseThread.h"
#include "host/CBaseObject.h"
#include "host/CCritical.h"
#include "host/SyncEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void set_after(SyncEvent* event, int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    event->Set();
}

} // namespace

TEST(SyncEvent, ResultsWithoutWaiting)
{
    struct Case {
        const char* name;
        bool manual_reset;
        bool initially_set;
        unsigned first;
        unsigned second;
    };
    const Case cases[] = {
        { "auto-reset, set: the first wait clears it", false, true, SYNC_WAIT_OBJECT_0, SYNC_WAIT_TIMEOUT },
        { "manual-reset, set: stays set", true, true, SYNC_WAIT_OBJECT_0, SYNC_WAIT_OBJECT_0 },
        { "auto-reset, not set", false, false, SYNC_WAIT_TIMEOUT, SYNC_WAIT_TIMEOUT },
        { "manual-reset, not set", true, false, SYNC_WAIT_TIMEOUT, SYNC_WAIT_TIMEOUT },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyncEvent event(c.manual_reset, c.initially_set);
        EXPECT_EQ(event.Wait(0), c.first);
        EXPECT_EQ(event.Wait(0), c.second);
    }
}

TEST(SyncEvent, SetAndReset)
{
    SyncEvent automatic(false, false);
    automatic.Set();
    automatic.Set(); // setting twice is still one signal
    EXPECT_EQ(automatic.Wait(0), SYNC_WAIT_OBJECT_0);
    EXPECT_EQ(automatic.Wait(0), SYNC_WAIT_TIMEOUT);

    SyncEvent manual(true, false);
    manual.Set();
    EXPECT_EQ(manual.Wait(10), SYNC_WAIT_OBJECT_0);
    EXPECT_EQ(manual.Wait(SYNC_INFINITE), SYNC_WAIT_OBJECT_0);
    manual.Reset();
    EXPECT_EQ(manual.Wait(0), SYNC_WAIT_TIMEOUT);
}

TEST(SyncEvent, TimedWaitOnAnUnsetEventTimesOutAfterItsTime)
{
    SyncEvent event(false, false);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(event.Wait(50), SYNC_WAIT_TIMEOUT);
    double elapsed = ms_since(start);
    EXPECT_GE(elapsed, 50.0);
    EXPECT_LT(elapsed, 1000.0);
}

// A waiter wakes when the event is set, not when its time runs out.
TEST(SyncEvent, SetWakesTheWaiter)
{
    const unsigned timeouts[] = { 5000, SYNC_INFINITE, SYNC_INFINITE - 1 };
    for (unsigned timeout : timeouts) {
        SCOPED_TRACE(timeout);
        SyncEvent event(false, false);
        Clock::time_point start = Clock::now();
        std::thread setter(set_after, &event, 20);
        EXPECT_EQ(event.Wait(timeout), SYNC_WAIT_OBJECT_0);
        double elapsed = ms_since(start);
        setter.join();
        EXPECT_GE(elapsed, 19.0);
        EXPECT_LT(elapsed, 2500.0);
        EXPECT_EQ(event.Wait(0), SYNC_WAIT_TIMEOUT) << "the waiter did not reset the auto-reset event";
    }
}

// A waiter polls only briefly before it sleeps: an engine waiting for its
// next task must not burn a core. The bound is wide (the poll itself is tens
// of microseconds); a waiter that kept polling would use about all of its
// 300 ms.
TEST(SyncEvent, LongWaitSleepsInsteadOfPolling)
{
    const unsigned timeouts[] = { 300, SYNC_INFINITE };
    for (unsigned timeout : timeouts) {
        SCOPED_TRACE(timeout);
        SyncEvent event(false, false);
        double cpu_ms = -1;
        std::thread waiter([&] {
            timespec start, end;
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
            event.Wait(timeout);
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
            cpu_ms = (end.tv_sec - start.tv_sec) * 1e3 + (end.tv_nsec - start.tv_nsec) * 1e-6;
        });
        if (timeout == SYNC_INFINITE) {
            set_after(&event, 300);
        }
        waiter.join();
        EXPECT_GE(cpu_ms, 0.0);
        EXPECT_LT(cpu_ms, 30.0);
    }
}

// A wait that expects its answer at some moment still answers at once when
// the event comes earlier, still waits for one that comes later, keeps its
// time limit whatever it expected, and sleeps rather than polls for all but
// tens of microseconds around the expected moment.
TEST(SyncEvent, WaitExpectingKeepsTheWaitsResults)
{
    struct Case {
        const char* name;
        long long expected_ms;
        int set_after_ms; // -1: never
        unsigned timeout;
        unsigned result;
        double min_ms;
    };
    const Case cases[] = {
        { "answer earlier than expected", 200, 20, SYNC_INFINITE, SYNC_WAIT_OBJECT_0, 19.0 },
        { "answer when expected", 40, 40, 5000, SYNC_WAIT_OBJECT_0, 39.0 },
        { "answer later than expected", 10, 150, SYNC_INFINITE, SYNC_WAIT_OBJECT_0, 149.0 },
        { "limit before the expected moment", 500, -1, 50, SYNC_WAIT_TIMEOUT, 50.0 },
        { "limit after the expected moment", 10, -1, 100, SYNC_WAIT_TIMEOUT, 100.0 },
        { "nothing expected: a plain wait", 0, 30, 5000, SYNC_WAIT_OBJECT_0, 29.0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyncEvent event(false, false);
        std::thread setter;
        double cpu_ms = -1;
        const Clock::time_point start = Clock::now();
        if (c.set_after_ms >= 0) {
            setter = std::thread(set_after, &event, c.set_after_ms);
        }
        timespec cpu_start, cpu_end;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_start);
        EXPECT_EQ(event.WaitExpecting(c.timeout, c.expected_ms * 1000000LL), c.result);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_end);
        const double elapsed = ms_since(start);
        cpu_ms = (cpu_end.tv_sec - cpu_start.tv_sec) * 1e3 + (cpu_end.tv_nsec - cpu_start.tv_nsec) * 1e-6;
        if (setter.joinable()) {
            setter.join();
        }
        EXPECT_GE(elapsed, c.min_ms);
        EXPECT_LT(elapsed, c.min_ms + 2500.0);
        EXPECT_LT(cpu_ms, 30.0);
        EXPECT_EQ(event.Wait(0), SYNC_WAIT_TIMEOUT) << "the answer was not consumed, or a late one came";
    }
}

// One Set of an auto-reset event lets exactly one of two waiters through,
// whatever the order of setting and waiting; a manual-reset event lets both.
TEST(SyncEvent, WaitersPerSet)
{
    for (bool manual : { false, true }) {
        SCOPED_TRACE(manual ? "manual-reset" : "auto-reset");
        SyncEvent event(manual, false);
        std::atomic<int> woken(0);
        auto waiter = [&]() {
            if (event.Wait(300) == SYNC_WAIT_OBJECT_0) {
                ++woken;
            }
        };
        std::thread first(waiter);
        std::thread second(waiter);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        event.Set();
        first.join();
        second.join();
        EXPECT_EQ(woken.load(), manual ? 2 : 1);
    }
}

namespace {

// A body that ends when told to through its own event, or at once.
class TestThread : public BaseThread {
public:
    explicit TestThread(bool returns_at_once) : returns_at_once(returns_at_once), release(true, false) {}
    // Joins before the members the body uses go away.
    ~TestThread() override
    {
        release.Set();
        Wait(SYNC_INFINITE);
    }
    void svc() override
    {
        ++runs;
        if (!returns_at_once) {
            release.Wait(SYNC_INFINITE);
        }
    }
    bool returns_at_once;
    SyncEvent release;
    std::atomic<int> runs{ 0 };
};

} // namespace

TEST(BaseThread, DefaultBodyEndsOnStop)
{
    BaseThread thread;
    EXPECT_EQ(thread.GetState(), BaseThread::THREAD_NOT_STARTED);
    EXPECT_FALSE(thread.Stop());
    EXPECT_FALSE(thread.Abort());
    EXPECT_EQ(thread.Wait(0), SYNC_WAIT_OBJECT_0);
    ASSERT_TRUE(thread.Start());
    EXPECT_EQ(thread.GetState(), BaseThread::THREAD_RUNNING);
    EXPECT_FALSE(thread.Start()) << "a second start on a running thread";
    EXPECT_EQ(thread.Wait(20), SYNC_WAIT_TIMEOUT);
    EXPECT_TRUE(thread.Stop());
    EXPECT_EQ(thread.GetState(), BaseThread::THREAD_FINISHED);
    EXPECT_FALSE(thread.Stop());
}

TEST(BaseThread, StartsOnceUntilFinished)
{
    TestThread thread(false);
    ASSERT_TRUE(thread.Start());
    EXPECT_FALSE(thread.Start());
    EXPECT_EQ(thread.Wait(20), SYNC_WAIT_TIMEOUT);
    thread.release.Set();
    EXPECT_EQ(thread.Wait(5000), SYNC_WAIT_OBJECT_0);
    EXPECT_EQ(thread.runs.load(), 1);
}

TEST(BaseThread, FinishedBodyIsJoinedByTheDestructor)
{
    TestThread* thread = new TestThread(true);
    ASSERT_TRUE(thread->Start());
    for (int i = 0; i < 500 && thread->GetState() != BaseThread::THREAD_FINISHED; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(thread->GetState(), BaseThread::THREAD_FINISHED);
    EXPECT_FALSE(thread->Stop()) << "Stop after the body returned";
    EXPECT_FALSE(thread->Abort());
    // Restarting a finished thread joins the old one first and runs the body
    // again.
    ASSERT_TRUE(thread->Start());
    EXPECT_EQ(thread->Wait(5000), SYNC_WAIT_OBJECT_0);
    EXPECT_EQ(thread->runs.load(), 2);
    delete thread; // joins; a leaked thread would show under the sanitizers
}

TEST(BaseThread, ThreadFuncIgnoresNull)
{
    EXPECT_EQ(BaseThread::thread_func(nullptr), nullptr);
}

namespace {

class Counted : public CBaseObject {
public:
    explicit Counted(bool* destroyed) : destroyed(destroyed) {}
    ~Counted() override { *destroyed = true; }
    int32_t AddRef() { return ++refcount; }
    bool* destroyed;
};

} // namespace

TEST(CBaseObject, LastReleaseDestroys)
{
    bool destroyed = false;
    Counted* object = new Counted(&destroyed);
    EXPECT_EQ(object->AddRef(), 1);
    EXPECT_EQ(object->AddRef(), 2);
    EXPECT_EQ(object->_Release(), 1);
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(object->_Release(), 0);
    EXPECT_TRUE(destroyed);
}

TEST(CCritical, RecursiveAndExclusive)
{
    CCritical critical;
    critical.Lock();
    critical.Lock(); // the owner may lock again
    critical.Unlock();
    critical.Unlock();

    long counter = 0;
    auto add = [&]() {
        for (int i = 0; i < 20000; ++i) {
            CSingleLock hold(&critical);
            ++counter;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back(add);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, 80000);

    CSingleLock deferred(&critical, false);
    EXPECT_FALSE(deferred.IsLocked());
    deferred.Lock();
    EXPECT_TRUE(deferred.IsLocked());
    deferred.Unlock();
    EXPECT_FALSE(deferred.IsLocked());
}
