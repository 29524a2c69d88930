#include "host/QelOpenGLEffect.h"

#include <cstring>

static_assert(sizeof(GUID) == 16, "a GUID is 16 bytes in memory");

// The identifiers of the base interfaces. Each extension defines its own in
// its unit, beside its header, so that a new extension touches nothing here.
const GUID IID_IUnknown = { 0x00000000, 0x0000, 0x0000, { 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46 } };
const GUID IID_IOpenGLEffect = { 0xCECC1434, 0xB4A0, 0x4D15, { 0xB8, 0x12, 0x11, 0x5F, 0xDF, 0x51, 0x42, 0x65 } };
const GUID IID_IOpenGLEffectEngine = { 0x29D55EBE, 0xFF62, 0x4F16,
                                       { 0x82, 0x1E, 0x48, 0x8A, 0xC5, 0x70, 0xE7, 0xFF } };

bool IsEqualGUID(const GUID& a, const GUID& b)
{
    return memcmp(&a, &b, sizeof(GUID)) == 0;
}

extern "C" int32_t CreateQelOpenGLEffectEngineInstance(IOpenGLEffectEngine** out)
{
    return QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(out);
}
