#include "host/CBaseObject.h"

int32_t CBaseObject::_Release()
{
    int32_t remaining = --refcount;
    if (remaining == 0) {
        delete this;
        return 0;
    }
    return remaining;
}
