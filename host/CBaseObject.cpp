#include "host/CBaseObject.h"

int32_t CBaseObject::_AddRef()
{
    // A new reference is always made from an existing one (or by the object's
    // creator), so nothing needs ordering here.
    return refcount.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool CBaseObject::_AddRefIfAlive()
{
    int32_t count = refcount.load(std::memory_order_relaxed);
    while (count > 0) {
        if (refcount.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

int32_t CBaseObject::_Release()
{
    // Release so that this thread's use happens before the destruction;
    // acquire on the last one so that the destructor sees every thread's use.
    const int32_t remaining = refcount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (remaining == 0) {
        delete this;
        return 0;
    }
    return remaining;
}
