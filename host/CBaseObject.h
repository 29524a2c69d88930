// Reference-counted base of the host objects.
#ifndef QEL_CBASE_OBJECT_H
#define QEL_CBASE_OBJECT_H

#include <atomic>
#include <cstdint>

class CBaseObject {
public:
    CBaseObject() : refcount(0) {}
    virtual ~CBaseObject() {}

    // Any thread. Decrements the count; at 0 destroys the object through the
    // virtual destructor and returns 0, otherwise returns the new count.
    // Exactly one caller sees 0, so the object is destroyed exactly once,
    // by whichever thread drops the last reference.
    int32_t _Release();

protected:
    // Any thread: increments the count and returns the new one. For the
    // AddRef of the derived class.
    int32_t _AddRef();
    // Any thread: adds a reference only while the object is alive (count
    // above 0) and answers whether it did. For a registry that hands out an
    // object it does not own a reference to, and that may race that object's
    // last release.
    bool _AddRefIfAlive();

    // Host threads add and drop references at the same time: every change is
    // one atomic step, and the final decrement orders every earlier use of
    // the object before its destruction.
    std::atomic<int32_t> refcount;
};

#endif
