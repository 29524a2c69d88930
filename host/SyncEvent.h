// An event that one thread sets and another waits for, with a timeout.
#ifndef QEL_SYNC_EVENT_H
#define QEL_SYNC_EVENT_H

#include <pthread.h>

// Wait results and the timeout that means no limit (about 49.7 days).
constexpr unsigned SYNC_WAIT_OBJECT_0 = 0;
constexpr unsigned SYNC_WAIT_TIMEOUT = 258;
constexpr unsigned SYNC_INFINITE = 0xFFFFFFFFu;

class SyncEvent {
public:
    // manual_reset: a successful wait leaves the event set; otherwise the
    // waiter that sees it set clears it (auto-reset).
    SyncEvent(bool manual_reset, bool initially_set);
    ~SyncEvent();
    SyncEvent(const SyncEvent&) = delete;
    SyncEvent& operator=(const SyncEvent&) = delete;

    // Any thread. Wakes the waiters (one of them for an auto-reset event).
    void Set();
    // Any thread.
    void Reset();

    // SYNC_WAIT_OBJECT_0 once the event is set (clearing an auto-reset
    // event), SYNC_WAIT_TIMEOUT when timeout milliseconds passed first. 0
    // only tests the event; SYNC_INFINITE waits without limit. Sleeps on a
    // condition variable with a monotonic clock: a set event wakes the
    // waiter at once, and a change of the wall clock moves no deadline.
    // Before it sleeps, a waiter polls the event for a few tens of
    // microseconds (never longer than timeout), so that an answer that is
    // that close wakes no thread through the scheduler.
    unsigned Wait(unsigned timeout);

    // As Wait, for an event that is expected to be set about expected_ns
    // nanoseconds from now (a task whose earlier runs took that long): the
    // waiter sleeps until 150 us before that moment (what a sleeper's timer
    // and wake-up may take) and polls the event until the brief poll of Wait
    // has passed after it, so that an answer that comes when expected wakes
    // no thread through the scheduler. An answer that comes earlier wakes
    // the sleeper as Wait does; one that comes later finds it asleep again.
    // expected_ns <= 0 (nothing known yet) is Wait.
    unsigned WaitExpecting(unsigned timeout, long long expected_ns);

private:
    void SpinBriefly(unsigned timeout);
    // Polls until the event is set or the monotonic clock reaches end_ns.
    void SpinUntil(long long end_ns);
    // Sleeps until the event is set (clearing an auto-reset event:
    // SYNC_WAIT_OBJECT_0) or the monotonic clock reaches deadline_ns
    // (SYNC_WAIT_TIMEOUT); deadline_ns < 0 waits without limit.
    unsigned SleepUntil(long long deadline_ns);

    pthread_mutex_t mutex;
    pthread_cond_t condition;
    int signaled;
    int manual_reset;
};

#endif
