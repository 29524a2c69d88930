// The host's effect object: an effect of a fixed output size whose fragment
// shader is a host GLSL file, fed by up to six host images and controlled by
// named parameters. Configuration runs on the host's thread; the GL work runs
// as tasks of the engine's worker thread.
#ifndef QEL_OPENGL_EFFECT_OBJECT_H
#define QEL_OPENGL_EFFECT_OBJECT_H

#include "host/CBaseObject.h"
#include "host/QelOpenGLEffect.h"

#include <epoxy/gl.h>

#include <string>

namespace kelvo {
class EffectChain;
class Input;
class ResourcePool;
class WebGLEsEffect;
} // namespace kelvo

class COpenGLEffectEngine;

class COpenGLEffect : public CBaseObject, public IOpenGLEffect {
public:
    static const int kMaxInputs = 6;
    static const int kMaxParams = 12; // per kind

    // Host thread, no GL work. Takes one reference on the engine; the
    // object starts with count 0 (the engine's CreateEffect adds the host's).
    COpenGLEffect(COpenGLEffectEngine* engine, int width, int height, const char* shader_path);
    // Runs the destruction task on the worker and waits for it, then drops
    // the engine reference.
    ~COpenGLEffect() override;

    // IUnknown, host thread. IID_IUnknown and IID_IOpenGLEffect give the
    // IOpenGLEffect pointer with one more reference; a null out gives
    // 0x80000005 and no reference.
    int32_t QueryInterface(const GUID& iid, void** out) override;
    int32_t AddRef() override;
    int32_t Release() override;

    // IOpenGLEffect, host thread.
    int32_t CreateRGBAInput(int width, int height) override;
    int32_t CreateYCbCrInput(int width, int height) override;
    // Runs Initialize as a task: 0 when it answered true, 1 otherwise.
    int32_t InitEffect() override;
    int32_t NewFloatParam(const char* name, float value) override;
    int32_t NewIntParam(const char* name, int value) override;
    int32_t SetFloatParam(const char* name, float value) override;
    int32_t SetIntParam(const char* name, int value) override;
    int32_t SetInputRGBData(int index, const unsigned char* data) override;
    int32_t SetInputYcbcrData(int index, const unsigned char* y, const unsigned char* cb,
                              const unsigned char* cr) override;
    // 1 for a null output (no task); otherwise runs DoEffectInternal as a
    // task: 0 when it answered true, 1 otherwise.
    int32_t DoEffect(unsigned char* output) override;
    int32_t NewVec2Param(const char* name, float* values) override;
    int32_t NewVec3Param(const char* name, float* values) override;
    int32_t NewVec4Param(const char* name, float* values) override;
    int32_t SetVec2Param(const char* name, float* values) override;
    int32_t SetVec3Param(const char* name, float* values) override;
    int32_t SetVec4Param(const char* name, float* values) override;

    // The task bodies: the engine calls them only on its worker thread with
    // the GL context current, one task at a time. Virtual so that a test
    // double can stand in for the graph work.
    // Builds and finalises the graph and the read-back objects; false when
    // they cannot be made.
    virtual bool Initialize(kelvo::ResourcePool* pool);
    // Renders one frame into output_buffer; false when it cannot.
    virtual bool DoEffectInternal();
    // Hands every GL object back and deletes the graph; always true.
    virtual bool Destroy();

protected:
    int32_t width;
    int32_t height;
    GLuint fbo;
    GLuint pbo;
    GLuint texture;
    kelvo::EffectChain* chain;
    int32_t input_count;
    kelvo::Input* inputs[kMaxInputs];
    kelvo::WebGLEsEffect* shader_effect;
    std::string shader_path;
    COpenGLEffectEngine* engine;
    unsigned char* output_buffer;
    float float_values[kMaxParams];
    int32_t float_count;
    int32_t int_values[kMaxParams];
    int32_t int_count;
    float vec2_values[kMaxParams][2];
    int32_t vec2_count;
    float vec3_values[kMaxParams][3];
    int32_t vec3_count;
    float vec4_values[kMaxParams][4];
    int32_t vec4_count;
};

#endif
