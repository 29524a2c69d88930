#include "OpenGLEffect.h"

#include "OpenGLEffectEngine.h"

namespace {

// What the operations not built yet answer: refused.
const int32_t kNotImplemented = QEL_S_FALSE;

} // namespace

COpenGLEffect::COpenGLEffect(COpenGLEffectEngine* engine, int width, int height, const char* shader_path)
    : width(width),
      height(height),
      fbo(0),
      pbo(0),
      texture(0),
      chain(nullptr),
      input_count(0),
      inputs(),
      shader_effect(nullptr),
      shader_path(shader_path ? shader_path : ""),
      engine(engine),
      output_buffer(nullptr),
      float_values(),
      float_count(0),
      int_values(),
      int_count(0),
      vec2_values(),
      vec2_count(0),
      vec3_values(),
      vec3_count(0),
      vec4_values(),
      vec4_count(0)
{
    if (engine) {
        engine->AddRef();
    }
}

COpenGLEffect::~COpenGLEffect()
{
    if (engine) {
        engine->ReleaseEffectResource(this);
        engine->Release();
    }
}

int32_t COpenGLEffect::QueryInterface(const GUID& iid, void** out)
{
    if (!out) {
        return QEL_E_POINTER;
    }
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IOpenGLEffect)) {
        AddRef();
        *out = static_cast<IOpenGLEffect*>(this);
        return QEL_S_OK;
    }
    return QEL_E_NOINTERFACE;
}

int32_t COpenGLEffect::AddRef()
{
    return ++refcount;
}

int32_t COpenGLEffect::Release()
{
    return _Release();
}

int32_t COpenGLEffect::CreateRGBAInput(int, int)
{
    return kNotImplemented;
}

int32_t COpenGLEffect::CreateYCbCrInput(int, int)
{
    return kNotImplemented;
}

int32_t COpenGLEffect::InitEffect()
{
    return engine ? engine->InitEffect(this) : QEL_S_FALSE;
}

int32_t COpenGLEffect::NewFloatParam(const char*, float)
{
    return kNotImplemented;
}

int32_t COpenGLEffect::NewIntParam(const char*, int)
{
    return kNotImplemented;
}

int32_t COpenGLEffect::SetFloatParam(const char*, float)
{
    return kNotImplemented;
}

int32_t COpenGLEffect::SetIntParam(const char*, int)
{
    return kNotImplemented;
}

int32_t COpenGLEffect::SetInputRGBData(int, const unsigned char*)
{
    return kNotImplemented;
}

int32_t COpenGLEffect::SetInputYcbcrData(int, const unsigned char*, const unsigned char*, const unsigned char*)
{
    return kNotImplemented;
}

int32_t COpenGLEffect::DoEffect(unsigned char* output)
{
    if (!output || !engine) {
        return QEL_S_FALSE;
    }
    output_buffer = output;
    return engine->DoEffect(this);
}

int32_t COpenGLEffect::NewVec2Param(const char*, float*)
{
    return kNotImplemented;
}

int32_t COpenGLEffect::NewVec3Param(const char*, float*)
{
    return kNotImplemented;
}

int32_t COpenGLEffect::NewVec4Param(const char*, float*)
{
    return kNotImplemented;
}

int32_t COpenGLEffect::SetVec2Param(const char*, float*)
{
    return kNotImplemented;
}

int32_t COpenGLEffect::SetVec3Param(const char*, float*)
{
    return kNotImplemented;
}

int32_t COpenGLEffect::SetVec4Param(const char*, float*)
{
    return kNotImplemented;
}

bool COpenGLEffect::Initialize(kelvo::ResourcePool*)
{
    return true;
}

bool COpenGLEffect::DoEffectInternal()
{
    return true;
}

bool COpenGLEffect::Destroy()
{
    input_count = 0;
    return true;
}
