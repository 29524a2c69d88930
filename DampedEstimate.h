// A damped estimate of a recurring duration (how long a frame takes, how
// long the host leaves between tasks), so that a waiter can expect the next
// one around then. One odd value (a busy machine) moves it only a little,
// three quarters of the old estimate staying; but a value below half the
// estimate starts it anew, so that a slow start (a driver still compiling)
// does not hold it up for many values. Written by one thread at a time,
// readable from any.
#ifndef QEL_DAMPED_ESTIMATE_H
#define QEL_DAMPED_ESTIMATE_H

#include <atomic>

class DampedEstimate {
public:
    // 0 before the first value.
    long long Value() const { return value.load(std::memory_order_relaxed); }

    void Note(long long sample)
    {
        const long long old = value.load(std::memory_order_relaxed);
        value.store(old > 0 && sample >= old / 2 ? (3 * old + sample) / 4 : sample, std::memory_order_relaxed);
    }

private:
    std::atomic<long long> value{0};
};

#endif
