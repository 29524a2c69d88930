#include "host/SyncEvent.h"

#include <cerrno>
#include <ctime>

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
    signaled = 1;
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
    signaled = 0;
    pthread_mutex_unlock(&mutex);
}

unsigned SyncEvent::Wait(unsigned timeout)
{
    pthread_mutex_lock(&mutex);
    if (!signaled && timeout != 0) {
        if (timeout == SYNC_INFINITE) {
            while (!signaled) {
                pthread_cond_wait(&condition, &mutex);
            }
        } else {
            timespec deadline;
            clock_gettime(CLOCK_MONOTONIC, &deadline);
            deadline.tv_sec += timeout / 1000;
            deadline.tv_nsec += static_cast<long>(timeout % 1000) * 1000000L;
            if (deadline.tv_nsec >= 1000000000L) {
                deadline.tv_sec += 1;
                deadline.tv_nsec -= 1000000000L;
            }
            // Spurious wake-ups loop back; only the deadline ends the wait.
            while (!signaled) {
                if (pthread_cond_timedwait(&condition, &mutex, &deadline) == ETIMEDOUT) {
                    break;
                }
            }
        }
    }
    if (!signaled) {
        pthread_mutex_unlock(&mutex);
        return SYNC_WAIT_TIMEOUT;
    }
    if (!manual_reset) {
        signaled = 0;
    }
    pthread_mutex_unlock(&mutex);
    return SYNC_WAIT_OBJECT_0;
}
