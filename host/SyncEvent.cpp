#include "host/SyncEvent.h"

#include <cerrno>
#include <ctime>

namespace {

// How long a waiter polls before it sleeps. A frame that is ready within
// this is handed over without two threads going through the scheduler;
// anything later costs at most this much CPU per wait, and an idle engine
// none at all. A build may set it (0 turns the polling off), e.g. to
// measure what it buys.
#ifndef QEL_SYNC_EVENT_SPIN_NANOSECONDS
#define QEL_SYNC_EVENT_SPIN_NANOSECONDS 50000
#endif
const long kSpinNanoseconds = QEL_SYNC_EVENT_SPIN_NANOSECONDS;
// How long before an expected answer a waiter that slept wakes to poll.
const long long kWakeLeadNanoseconds = 150000;

long long MonotonicNanoseconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

} // namespace

SyncEvent::SyncEvent(bool manual_reset, bool initially_set)
    : signaled(initially_set ? 1 : 0), manual_reset(manual_reset ? 1 : 0)
{
    pthread_mutex_init(&mutex, nullptr);
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&condition, &attributes);
    pthread_condattr_destroy(&attributes);
}

SyncEvent::~SyncEvent()
{
    pthread_cond_destroy(&condition);
    pthread_mutex_destroy(&mutex);
}

void SyncEvent::Set()
{
    pthread_mutex_lock(&mutex);
    // Atomic, because a spinning waiter reads it without the mutex.
    __atomic_store_n(&signaled, 1, __ATOMIC_RELEASE);
    if (manual_reset) {
        pthread_cond_broadcast(&condition);
    } else {
        pthread_cond_signal(&condition);
    }
    pthread_mutex_unlock(&mutex);
}

void SyncEvent::Reset()
{
    pthread_mutex_lock(&mutex);
    __atomic_store_n(&signaled, 0, __ATOMIC_RELAXED);
    pthread_mutex_unlock(&mutex);
}

void SyncEvent::SpinUntil(long long end_ns)
{
    do {
        for (int i = 0; i < 32; ++i) {
            if (__atomic_load_n(&signaled, __ATOMIC_ACQUIRE)) {
                return;
            }
            CpuRelax();
        }
    } while (MonotonicNanoseconds() < end_ns);
}

void SyncEvent::SpinBriefly(unsigned timeout)
{
    if (kSpinNanoseconds <= 0 || timeout == 0 || __atomic_load_n(&signaled, __ATOMIC_ACQUIRE)) {
        return;
    }
    // Never longer than the caller's own timeout.
    long long limit = kSpinNanoseconds;
    if (timeout != SYNC_INFINITE && static_cast<long long>(timeout) * 1000000LL < limit) {
        limit = static_cast<long long>(timeout) * 1000000LL;
    }
    SpinUntil(MonotonicNanoseconds() + limit);
}

unsigned SyncEvent::SleepUntil(long long deadline_ns)
{
    pthread_mutex_lock(&mutex);
    if (deadline_ns < 0) {
        while (!signaled) {
            pthread_cond_wait(&condition, &mutex);
        }
    } else {
        timespec deadline;
        deadline.tv_sec = static_cast<time_t>(deadline_ns / 1000000000LL);
        deadline.tv_nsec = static_cast<long>(deadline_ns % 1000000000LL);
        // Spurious wake-ups loop back; only the deadline ends the wait.
        while (!signaled) {
            if (pthread_cond_timedwait(&condition, &mutex, &deadline) == ETIMEDOUT) {
                break;
            }
        }
    }
    if (!signaled) {
        pthread_mutex_unlock(&mutex);
        return SYNC_WAIT_TIMEOUT;
    }
    if (!manual_reset) {
        __atomic_store_n(&signaled, 0, __ATOMIC_RELAXED);
    }
    pthread_mutex_unlock(&mutex);
    return SYNC_WAIT_OBJECT_0;
}

unsigned SyncEvent::Wait(unsigned timeout)
{
    SpinBriefly(timeout);
    if (timeout == SYNC_INFINITE) {
        return SleepUntil(-1);
    }
    // 0 only tests: a deadline already passed.
    return SleepUntil(MonotonicNanoseconds() + static_cast<long long>(timeout) * 1000000LL);
}

unsigned SyncEvent::WaitExpecting(unsigned timeout, long long expected_ns)
{
    if (expected_ns <= 0 || kSpinNanoseconds <= 0 || timeout == 0) {
        return Wait(timeout);
    }
    const long long start = MonotonicNanoseconds();
    const long long deadline = timeout == SYNC_INFINITE ? -1 : start + static_cast<long long>(timeout) * 1000000LL;
    const long long expected = start + expected_ns;
    // A sleeper's timer fires up to the thread's timer slack (50 us by
    // default) late, and the wake-up itself takes some more: it sleeps
    // until that much before the expected answer.
    const long long wake = expected - kWakeLeadNanoseconds;
    long long spin_end = expected + kSpinNanoseconds;
    if (deadline >= 0 && spin_end > deadline) {
        spin_end = deadline;
    }
    if (wake > start + kSpinNanoseconds) {
        const long long first_sleep_end = deadline >= 0 && deadline < wake ? deadline : wake;
        if (SleepUntil(first_sleep_end) == SYNC_WAIT_OBJECT_0) {
            return SYNC_WAIT_OBJECT_0;
        }
    }
    SpinUntil(spin_end);
    return SleepUntil(deadline);
}
