// The host's binary interface: two reference-counted interfaces in COM style,
// their identifiers, the result codes and the exported factory.
#ifndef QEL_OPENGL_EFFECT_H
#define QEL_OPENGL_EFFECT_H

#include <cstdint>

#ifndef QEL_GUID_DEFINED
#define QEL_GUID_DEFINED
// 16 bytes: a 32-bit, two 16-bit and eight 8-bit fields, little-endian in
// memory. Identifiers are compared as 16 raw bytes.
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
#endif

typedef int32_t QELRESULT;

enum : int32_t {
    QEL_S_OK = 0,
    QEL_S_FALSE = 1, // the operation failed or was refused
    QEL_E_NOT_READY = static_cast<int32_t>(0x80000002u), // the engine's start-up failed
    QEL_E_NOINTERFACE = static_cast<int32_t>(0x80000004u),
    QEL_E_POINTER = static_cast<int32_t>(0x80000005u), // a required pointer is null
    QEL_E_GL_BRINGUP = static_cast<int32_t>(0x800AA000u),
};

extern "C++" {
extern const GUID IID_IUnknown;
extern const GUID IID_IOpenGLEffect;
extern const GUID IID_IOpenGLEffectEngine;
}

// Compares the 16 raw bytes.
bool IsEqualGUID(const GUID& a, const GUID& b);

class IUnknown {
public:
    virtual int32_t QueryInterface(const GUID& iid, void** out) = 0;
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
};

class IOpenGLEffect : public IUnknown {
public:
    // Input index (0 to 5) or a negative value when refused.
    virtual int32_t CreateRGBAInput(int width, int height) = 0;
    virtual int32_t CreateYCbCrInput(int width, int height) = 0;
    virtual int32_t InitEffect() = 0;
    virtual int32_t NewFloatParam(const char* name, float value) = 0;
    virtual int32_t NewIntParam(const char* name, int value) = 0;
    virtual int32_t SetFloatParam(const char* name, float value) = 0;
    virtual int32_t SetIntParam(const char* name, int value) = 0;
    virtual int32_t SetInputRGBData(int index, const unsigned char* data) = 0;
    virtual int32_t SetInputYcbcrData(int index, const unsigned char* y, const unsigned char* cb,
                                      const unsigned char* cr) = 0;
    virtual int32_t DoEffect(unsigned char* output) = 0;
    virtual int32_t NewVec2Param(const char* name, float* values) = 0;
    virtual int32_t NewVec3Param(const char* name, float* values) = 0;
    virtual int32_t NewVec4Param(const char* name, float* values) = 0;
    virtual int32_t SetVec2Param(const char* name, float* values) = 0;
    virtual int32_t SetVec3Param(const char* name, float* values) = 0;
    virtual int32_t SetVec4Param(const char* name, float* values) = 0;
};

class IOpenGLEffectEngine : public IUnknown {
public:
    virtual int32_t CreateEffect(int width, int height, const char* shader_path, IOpenGLEffect** out) = 0;
};

namespace QelOpenGLEffectEngineLib {
// The engine singleton with one more reference: 0 on success, 0x80000005 for
// a null out, 0x80000002 when the engine's start-up failed.
int32_t CreateQelOpenGLEffectEngineInstance(IOpenGLEffectEngine** out);
} // namespace QelOpenGLEffectEngineLib

extern "C" {
// The same factory under an unmangled name, for hosts that load the library
// with dlopen: dlsym(handle, "CreateQelOpenGLEffectEngineInstance") gives a
// QelCreateEngineInstanceFn.
int32_t CreateQelOpenGLEffectEngineInstance(IOpenGLEffectEngine** out);
typedef int32_t (*QelCreateEngineInstanceFn)(IOpenGLEffectEngine** out);

// The log sink the library calls with every message, one zero-terminated
// UTF-32 string per call (the library's own libQX_Log writes it to standard
// error). A host that wants the messages defines this function itself, after
// including this header, so that it gets C linkage: a definition without the
// declaration above is a different, C++ symbol that the library never calls.
// A host that loads the library with dlopen must also export it from its
// executable (link with -rdynamic).
void QXLog(const wchar_t* message);
}

#endif
