// Recursive mutex of the host layer and a scoped lock over it. Part of the
// installed thread toolkit, whose hosts may build on it: kept and exported
// although the library's own locks (SyncEvent's included) do not use it.
#ifndef QEL_CCRITICAL_H
#define QEL_CCRITICAL_H

#include <pthread.h>

class CCritical {
public:
    CCritical();
    ~CCritical();
    CCritical(const CCritical&) = delete;
    CCritical& operator=(const CCritical&) = delete;

    // Blocks until the calling thread holds the mutex; the owner may lock
    // again (each Lock needs its Unlock).
    void Lock();
    void Unlock();

private:
    pthread_mutex_t mutex;
};

// Holds a CCritical for its scope.
class CSingleLock {
public:
    explicit CSingleLock(CCritical* critical, bool lock_now = true);
    ~CSingleLock();
    CSingleLock(const CSingleLock&) = delete;
    CSingleLock& operator=(const CSingleLock&) = delete;

    void Lock();
    void Unlock();
    bool IsLocked() const { return locked; }

private:
    CCritical* critical;
    bool locked;
};

#endif
