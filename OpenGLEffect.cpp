#include "OpenGLEffect.h"

#include "OpenGLEffectEngine.h"
#include "kelvo/effect_chain.h"
#include "kelvo/flat_input.h"
#include "kelvo/glsl_error_map.h"
#include "kelvo/image_format.h"
#include "kelvo/log.h"
#include "kelvo/resource_pool.h"
#include "kelvo/util.h"
#include "kelvo/webgl_es_effect.h"
#include "kelvo/ycbcr_input.h"

#include <epoxy/gl.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace {

const kelvo::ImageFormat kSrgb = { kelvo::COLORSPACE_sRGB, kelvo::GAMMA_sRGB };
// Rec. 601, limited range, 4:2:0 with centred chroma.
const kelvo::YCbCrFormat kHostYCbCr = { kelvo::YCBCR_REC_601, false, 2, 2, 0.5f, 0.5f, 0.5f, 0.5f };

// Host parameter names become part of GLSL identifiers (PREFIX(name)), and a
// name that is not one would only surface as a compile error far away.
bool is_glsl_identifier(const char* name)
{
    if (!(*name == '_' || (*name >= 'A' && *name <= 'Z') || (*name >= 'a' && *name <= 'z'))) {
        return false;
    }
    for (const char* p = name; *p; ++p) {
        const char c = *p;
        if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return true;
}

// Bytes of width x height RGBA8 pixels; sizes are positive and checked.
size_t rgba_bytes(int width, int height)
{
    return static_cast<size_t>(width) * static_cast<size_t>(height) * 4u;
}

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
      vec4_count(0),
      initialized(false)
{
    shader_effect = new kelvo::WebGLEsEffect(this->shader_path, 0);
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
    // An engine whose worker never started runs no destruction task. Then no
    // task ever ran for this object either, so no graph and no GL object
    // exists: the inputs and the shader effect made on the host's thread are
    // plain objects and go here.
    if (shader_effect && !chain) {
        COpenGLEffect::Destroy();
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

bool COpenGLEffect::AcceptsNewInput(const char* call, int width, int height, int minimum_size)
{
    if (chain) {
        kelvo::kelvo_log("%s refused: the effect's graph is already built\n", call);
        return false;
    }
    if (input_count >= kMaxInputs) {
        kelvo::kelvo_log("%s refused: the effect already has %d inputs\n", call, kMaxInputs);
        return false;
    }
    const int max_size = engine ? engine->MaxTextureSize() : 0;
    if (width < minimum_size || height < minimum_size || width > max_size || height > max_size) {
        kelvo::kelvo_log("%s refused: size %d x %d outside %d to %d (GL maximum texture size)\n", call, width,
                         height, minimum_size, max_size);
        return false;
    }
    return true;
}

int32_t COpenGLEffect::AddInput(kelvo::Input* input)
{
    inputs[input_count] = input;
    ++input_count;
    shader_effect->set_num_inputs(static_cast<unsigned>(input_count));
    return input_count - 1;
}

int32_t COpenGLEffect::CreateRGBAInput(int width, int height)
{
    if (!AcceptsNewInput("CreateRGBAInput", width, height, 1)) {
        return -1;
    }
    return AddInput(new kelvo::FlatInput(kSrgb, kelvo::FORMAT_RGBA_POSTMULTIPLIED_ALPHA, GL_UNSIGNED_BYTE,
                                         static_cast<unsigned>(width), static_cast<unsigned>(height)));
}

int32_t COpenGLEffect::CreateYCbCrInput(int width, int height)
{
    // Below 2 the subsampled chroma planes would have no samples at all.
    if (!AcceptsNewInput("CreateYCbCrInput", width, height, 2)) {
        return -1;
    }
    return AddInput(
        new kelvo::YCbCrInput(kSrgb, kHostYCbCr, static_cast<unsigned>(width), static_cast<unsigned>(height)));
}

int32_t COpenGLEffect::InitEffect()
{
    return engine ? engine->InitEffect(this) : QEL_S_FALSE;
}

int32_t COpenGLEffect::AcceptsNewParam(const char* call, const char* name, const void* values, int count)
{
    if (!shader_effect || !name || !values) {
        return QEL_E_POINTER;
    }
    if (!is_glsl_identifier(name)) {
        kelvo::kelvo_log("%s refused: \"%s\" is not a GLSL identifier\n", call, name);
        return QEL_S_FALSE;
    }
    if (count >= kMaxParams) {
        kelvo::kelvo_log("%s refused for \"%s\": the effect already has %d parameters of this kind\n", call, name,
                         kMaxParams);
        return QEL_S_FALSE;
    }
    return QEL_S_OK;
}

// Registers the slot first: the registry refuses a duplicate name without
// touching the slot, so a refused call changes nothing.
int32_t COpenGLEffect::NewFloatParam(const char* name, float value)
{
    int32_t result = AcceptsNewParam("NewFloatParam", name, &value, float_count);
    if (result != QEL_S_OK) {
        return result;
    }
    if (!shader_effect->register_float(name, &float_values[float_count])) {
        return QEL_S_FALSE;
    }
    float_values[float_count++] = value;
    return QEL_S_OK;
}

int32_t COpenGLEffect::NewIntParam(const char* name, int value)
{
    int32_t result = AcceptsNewParam("NewIntParam", name, &value, int_count);
    if (result != QEL_S_OK) {
        return result;
    }
    if (!shader_effect->register_int(name, &int_values[int_count])) {
        return QEL_S_FALSE;
    }
    int_values[int_count++] = value;
    return QEL_S_OK;
}

int32_t COpenGLEffect::NewVec2Param(const char* name, float* values)
{
    int32_t result = AcceptsNewParam("NewVec2Param", name, values, vec2_count);
    if (result != QEL_S_OK) {
        return result;
    }
    if (!shader_effect->register_vec2(name, vec2_values[vec2_count])) {
        return QEL_S_FALSE;
    }
    memcpy(vec2_values[vec2_count++], values, sizeof(vec2_values[0]));
    return QEL_S_OK;
}

int32_t COpenGLEffect::NewVec3Param(const char* name, float* values)
{
    int32_t result = AcceptsNewParam("NewVec3Param", name, values, vec3_count);
    if (result != QEL_S_OK) {
        return result;
    }
    if (!shader_effect->register_vec3(name, vec3_values[vec3_count])) {
        return QEL_S_FALSE;
    }
    memcpy(vec3_values[vec3_count++], values, sizeof(vec3_values[0]));
    return QEL_S_OK;
}

int32_t COpenGLEffect::NewVec4Param(const char* name, float* values)
{
    int32_t result = AcceptsNewParam("NewVec4Param", name, values, vec4_count);
    if (result != QEL_S_OK) {
        return result;
    }
    if (!shader_effect->register_vec4(name, vec4_values[vec4_count])) {
        return QEL_S_FALSE;
    }
    memcpy(vec4_values[vec4_count++], values, sizeof(vec4_values[0]));
    return QEL_S_OK;
}

int32_t COpenGLEffect::SetFloatParam(const char* name, float value)
{
    if (!shader_effect || !name) {
        return QEL_E_POINTER;
    }
    shader_effect->set_float(name, value);
    return QEL_S_OK;
}

int32_t COpenGLEffect::SetIntParam(const char* name, int value)
{
    if (!shader_effect || !name) {
        return QEL_E_POINTER;
    }
    shader_effect->set_int(name, value);
    return QEL_S_OK;
}

int32_t COpenGLEffect::SetVec2Param(const char* name, float* values)
{
    if (!shader_effect || !name || !values) {
        return QEL_E_POINTER;
    }
    shader_effect->set_vec2(name, values);
    return QEL_S_OK;
}

int32_t COpenGLEffect::SetVec3Param(const char* name, float* values)
{
    if (!shader_effect || !name || !values) {
        return QEL_E_POINTER;
    }
    shader_effect->set_vec3(name, values);
    return QEL_S_OK;
}

int32_t COpenGLEffect::SetVec4Param(const char* name, float* values)
{
    if (!shader_effect || !name || !values) {
        return QEL_E_POINTER;
    }
    shader_effect->set_vec4(name, values);
    return QEL_S_OK;
}

int32_t COpenGLEffect::SetInputRGBData(int index, const unsigned char* data)
{
    if (index < 0 || index >= input_count || inputs[index]->effect_type_id() != "FlatInput") {
        return QEL_S_FALSE;
    }
    static_cast<kelvo::FlatInput*>(inputs[index])->set_pixel_data(data);
    return QEL_S_OK;
}

int32_t COpenGLEffect::SetInputYcbcrData(int index, const unsigned char* y, const unsigned char* cb,
                                         const unsigned char* cr)
{
    if (index < 0 || index >= input_count || inputs[index]->effect_type_id() != "YCbCrInput") {
        return QEL_S_FALSE;
    }
    static_cast<kelvo::YCbCrInput*>(inputs[index])->set_pixel_data(y, cb, cr);
    return QEL_S_OK;
}

int32_t COpenGLEffect::DoEffect(unsigned char* output)
{
    if (!output || !engine) {
        return QEL_S_FALSE;
    }
    output_buffer = output;
    return engine->DoEffect(this);
}

bool COpenGLEffect::Initialize(kelvo::ResourcePool* pool)
{
    if (chain) {
        kelvo::kelvo_log("InitEffect refused: the effect's graph is already built; it stays\n");
        return false;
    }
    if (input_count < 1 || input_count > kMaxInputs) {
        kelvo::kelvo_log("InitEffect refused: the effect has no input\n");
        return false;
    }

    // The graph first: from here on the chain owns the inputs and the shader
    // effect, whatever fails later.
    chain = new kelvo::EffectChain(static_cast<float>(width), static_cast<float>(height), pool);
    for (int i = 0; i < input_count; ++i) {
        chain->add_input(inputs[i]);
    }
    chain->add_effect(shader_effect, std::vector<kelvo::Effect*>(inputs, inputs + input_count));
    chain->add_output(kSrgb, kelvo::OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED);

    texture = pool->create_2d_texture(GL_RGBA8, width, height);
    fbo = pool->create_fbo(texture);
    if (texture == 0 || fbo == 0) {
        kelvo::kelvo_log("InitEffect failed: no %d x %d render target\n", width, height);
        return false;
    }

    // An error left by earlier work must not be taken for ours.
    check_error();
    glGenBuffers(1, &pbo);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, pbo);
    glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(rgba_bytes(width, height)), nullptr, GL_STREAM_READ);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    GLenum error = kelvo::take_gl_error();
    if (error != GL_NO_ERROR) {
        kelvo::kelvo_log("InitEffect failed: GL error 0x%x making the %d x %d read-back buffer\n", error, width,
                         height);
        return false;
    }

    // A chain left unfinalised (its program did not compile; the chain has
    // logged the compiler's log and the snippet-file lines) still initialises:
    // every DoEffect then fails.
    chain->finalize();
    initialized = true;
    return true;
}

bool COpenGLEffect::DoEffectInternal()
{
    if (!initialized) {
        kelvo::kelvo_log("DoEffect refused: InitEffect has not succeeded\n");
        return false;
    }
    for (int i = 0; i < input_count; ++i) {
        const std::string type = inputs[i]->effect_type_id();
        if (type == "FlatInput") {
            static_cast<kelvo::FlatInput*>(inputs[i])->invalidate_pixel_data();
        } else if (type == "YCbCrInput") {
            static_cast<kelvo::YCbCrInput*>(inputs[i])->invalidate_pixel_data();
        }
    }
    if (!chain->render_to_fbo(fbo, static_cast<unsigned>(width), static_cast<unsigned>(height))) {
        return false;
    }

    bool delivered = false;
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    check_error();
    if (glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) {
        glBindBuffer(GL_PIXEL_PACK_BUFFER, pbo);
        check_error();
        glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        check_error();
        const void* mapped = glMapBuffer(GL_PIXEL_PACK_BUFFER, GL_READ_ONLY);
        if (mapped) {
            memcpy(output_buffer, mapped, rgba_bytes(width, height));
            delivered = true;
        }
        GLenum error = kelvo::take_gl_error();
        if (error != GL_NO_ERROR) {
            kelvo::kelvo_log("glMapBuffer failed:%d\n", static_cast<int>(error));
        }
        if (mapped) {
            glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
            check_error();
        }
        glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        check_error();
    } else {
        kelvo::kelvo_log("DoEffect failed: the effect's framebuffer is not complete\n");
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    check_error();
    // A frame that never reached the host's buffer is not a success.
    return delivered;
}

bool COpenGLEffect::Destroy()
{
    if (chain) {
        kelvo::ResourcePool* pool = chain->get_resource_pool();
        pool->release_fbo(fbo);
        pool->release_2d_texture(texture);
        if (pbo != 0) {
            glDeleteBuffers(1, &pbo);
        }
        // The chain owns the inputs and the shader effect.
        delete chain;
        chain = nullptr;
    } else {
        // No graph took them over.
        for (int i = 0; i < input_count; ++i) {
            delete inputs[i];
        }
        delete shader_effect;
    }
    fbo = 0;
    texture = 0;
    pbo = 0;
    shader_effect = nullptr;
    for (kelvo::Input*& input : inputs) {
        input = nullptr;
    }
    input_count = 0;
    initialized = false;
    return true;
}
