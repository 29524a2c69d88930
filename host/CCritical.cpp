/*
 * CSingleLock takes the recursive mutex at most once per guard and records that in locked, so
 * explicit Lock() and Unlock() calls can be mixed with the release in its destructor.
 */
#include "host/CCritical.h"

CCritical::CCritical()
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

CCritical::~CCritical()
{
    pthread_mutex_destroy(&mutex);
}

void CCritical::Lock()
{
    pthread_mutex_lock(&mutex);
}

void CCritical::Unlock()
{
    pthread_mutex_unlock(&mutex);
}

CSingleLock::CSingleLock(CCritical* critical, bool lock_now)
    : critical(critical), locked(false)
{
    if (lock_now) {
        Lock();
    }
}

CSingleLock::~CSingleLock()
{
    Unlock();
}

void CSingleLock::Lock()
{
    // With a null critical the guard does nothing and locked stays false.
    if (critical && !locked) {
        critical->Lock();
        locked = true;
    }
}

void CSingleLock::Unlock()
{
    if (critical && locked) {
        critical->Unlock();
        locked = false;
    }
}
