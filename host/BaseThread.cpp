/*
 * Runs svc() on a POSIX thread and tracks it through state and two events. Start() clears both
 * events and creates the thread; Abort() sets stop_event, and thread_func() sets exit_event once
 * the body returns, which wakes Wait(). The joined flag keeps a thread from being joined twice,
 * whether Wait(), the next Start() or the destructor gets there first.
 */
#include "host/BaseThread.h"

#include <unistd.h>

BaseThread::BaseThread()
    : thread_handle(nullptr),
      joined(true),
      stop_event(new SyncEvent(true, true)),
      exit_event(new SyncEvent(true, true)),
      state(THREAD_NOT_STARTED)
{
}

BaseThread::~BaseThread()
{
    Abort();
    Wait(SYNC_INFINITE);
    // Wait() returns early for a body that has already finished, so its thread may still be
    // unjoined here.
    JoinIfNeeded();
    state = THREAD_NOT_STARTED;
    delete thread_handle;
    delete stop_event;
    delete exit_event;
}

void BaseThread::svc()
{
    stop_event->Wait(SYNC_INFINITE);
}

bool BaseThread::Start()
{
    if (state == THREAD_RUNNING) {
        return false;
    }
    // A body that finished earlier still has its thread to be joined.
    JoinIfNeeded();
    // Manual-reset events stay set from the last run; a set stop_event would end the default body
    // at once.
    stop_event->Reset();
    exit_event->Reset();
    // Marked running before the thread exists, so that a body which returns
    // at once stores THREAD_FINISHED after this and not before.
    state = THREAD_RUNNING;
    pthread_t handle;
    if (pthread_create(&handle, nullptr, thread_func, this) != 0) {
        state = THREAD_NOT_STARTED;
        stop_event->Set();
        exit_event->Set();
        return false;
    }
    if (!thread_handle) {
        thread_handle = new pthread_t;
    }
    *thread_handle = handle;
    joined = false;
    usleep(1000);
    return true;
}

bool BaseThread::Abort()
{
    if (state != THREAD_RUNNING) {
        return false;
    }
    stop_event->Set();
    return true;
}

unsigned BaseThread::Wait(unsigned timeout)
{
    if (state != THREAD_RUNNING) {
        return SYNC_WAIT_OBJECT_0;
    }
    if (exit_event->Wait(timeout) == SYNC_WAIT_TIMEOUT) {
        return SYNC_WAIT_TIMEOUT;
    }
    // exit_event is set before state leaves THREAD_RUNNING; the join ensures THREAD_FINISHED is
    // stored, so a Start() right after is not refused.
    JoinIfNeeded();
    return SYNC_WAIT_OBJECT_0;
}

bool BaseThread::Stop()
{
    if (state != THREAD_RUNNING) {
        return false;
    }
    Abort();
    Wait(SYNC_INFINITE);
    return true;
}

void* BaseThread::thread_func(void* argument)
{
    BaseThread* thread = static_cast<BaseThread*>(argument);
    if (!thread) {
        return nullptr;
    }
    thread->svc();
    thread->exit_event->Set();
    thread->state = THREAD_FINISHED;
    return nullptr;
}

void BaseThread::JoinIfNeeded()
{
    if (!joined && thread_handle) {
        pthread_join(*thread_handle, nullptr);
        joined = true;
    }
}
