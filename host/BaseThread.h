// A POSIX thread whose body is a virtual function.
#ifndef QEL_BASE_THREAD_H
#define QEL_BASE_THREAD_H

#include "SyncEvent.h"

#include <pthread.h>

#include <atomic>

class BaseThread {
public:
    enum State { THREAD_NOT_STARTED = 0, THREAD_RUNNING = 1, THREAD_FINISHED = 2 };

    BaseThread();
    // Asks the body to end (stop_event), waits for it without limit and joins
    // the thread. A body that ignores stop_event blocks this forever.
    virtual ~BaseThread();

    // The thread body, on the new thread. The default returns once
    // stop_event is set.
    virtual void svc();

    // Controlling thread. Starts a thread running svc(); false when one is
    // already running or the thread cannot be created (both events are then
    // left set, the object stays not started).
    bool Start();
    // Controlling thread. Abort() and then Wait() without limit; false when
    // no thread is running (a finished body is joined by the destructor).
    bool Stop();
    // Controlling thread. SYNC_WAIT_OBJECT_0 when the body has returned
    // within timeout milliseconds (the thread is then joined) or no thread
    // is running; SYNC_WAIT_TIMEOUT otherwise.
    unsigned Wait(unsigned timeout);
    // Controlling thread. Sets stop_event; false when no thread is running.
    bool Abort();

    // Any thread.
    State GetState() const { return static_cast<State>(state.load()); }

    // The POSIX entry: runs svc() of the BaseThread it is given (nothing for
    // null), then sets exit_event and marks the thread finished.
    static void* thread_func(void* argument);

protected:
    pthread_t* thread_handle;
    bool joined;
    SyncEvent* stop_event; // manual-reset; set: the body should return
    SyncEvent* exit_event; // manual-reset; set: the body has returned
    // Written by the thread itself when its body returns and read by the
    // controlling thread, hence atomic.
    std::atomic<int> state;

private:
    void JoinIfNeeded();
};

#endif
