// Reference-counted base of the host objects.
#ifndef QEL_CBASE_OBJECT_H
#define QEL_CBASE_OBJECT_H

#include <cstdint>

class CBaseObject {
public:
    CBaseObject() : refcount(0) {}
    virtual ~CBaseObject() {}

    // Decrements the count; at 0 destroys the object through the virtual
    // destructor and returns 0, otherwise returns the new count. The count is
    // a plain integer: one object must not be counted by two threads at once.
    int32_t _Release();

protected:
    // Incremented by the AddRef of the derived class.
    int32_t refcount;
};

#endif
