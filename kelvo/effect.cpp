/*
 * Keeps one map per parameter kind from a name to storage owned elsewhere, and derives both the
 * GLSL declarations and the uniform uploads from those maps. The setters write through the stored
 * pointers and set_gl_state() reads through them at each call, so a new value reaches the next
 * draw without a new program. A parameter registered after the declarations were generated is
 * still uploaded, but the shader text has no declaration for it. The remaining virtual functions
 * are mostly empty defaults for derived effects to override.
 */
#include "kelvo/effect.h"

#include "kelvo/diagnostics.h"
#include "kelvo/effect_util.h"
#include "kelvo/log.h"

#include <cstdio>

namespace kelvo {

namespace {

// The host layer registers names chosen by the host, so a duplicate must not
// end the process: the first entry stays and the caller learns of it.
template <typename T>
bool register_param(std::map<std::string, T*>* params, const char* kind, const std::string& key, T* value)
{
    // Looked up before the assignment below, which would otherwise silently redirect the name to
    // the new storage.
    if (params->count(key) != 0) {
        kelvo_log("Parameter \"%s\" is already registered as %s; the first registration stays\n", key.c_str(),
                  kind);
        return false;
    }
    (*params)[key] = value;
    return true;
}

// The map is const but the pointers in it are not, so this changes the registered storage itself.
// An unknown key returns before values is read; otherwise both values and the storage must hold
// count elements.
template <typename T>
bool set_param(const std::map<std::string, T*>& params, const std::string& key, const T* values, size_t count)
{
    auto it = params.find(key);
    if (it == params.end()) {
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        it->second[i] = values[i];
    }
    return true;
}

// A float registered as "gain" gives the line "uniform float PREFIX(gain);". The GLSL type has to
// agree with the upload call that set_gl_state() uses for the same map.
template <typename T>
void append_declarations(std::string* out, const std::map<std::string, T*>& params, const char* glsl_type)
{
    for (const auto& entry : params) {
        out->append("uniform ");
        out->append(glsl_type);
        out->append(" PREFIX(");
        out->append(entry.first);
        out->append(");\n");
    }
}

} // namespace

Effect::Effect() = default;

Effect::~Effect() = default;

void Effect::get_output_size(unsigned*, unsigned*, unsigned*, unsigned*) const
{
    // Only effects that answer changes_output_size() with true are asked.
    KELVO_CHECK(false);
}

void Effect::inform_input_size(unsigned, unsigned, unsigned) {}

void Effect::inform_added(EffectChain*) {}

void Effect::rewrite_graph(EffectChain*, Node*) {}

std::string Effect::output_convenience_uniforms() const
{
    std::string out;
    append_declarations(&out, params_int, "int");
    append_declarations(&out, params_float, "float");
    append_declarations(&out, params_vec2, "vec2");
    append_declarations(&out, params_vec3, "vec3");
    append_declarations(&out, params_vec4, "vec4");
    return out;
}

// An override that computes registered members per draw must store them before calling this
// version, because the values are read here. An override that skips this call has to upload the
// registered parameters itself.
void Effect::set_gl_state(GLuint glsl_program_num, const std::string& prefix, unsigned*)
{
    for (const auto& entry : params_int) {
        set_uniform_int(glsl_program_num, prefix, entry.first, *entry.second);
    }
    for (const auto& entry : params_float) {
        set_uniform_float(glsl_program_num, prefix, entry.first, *entry.second);
    }
    // Vector entries are passed as pointers to their first float, where the scalar loops above
    // pass the value.
    for (const auto& entry : params_vec2) {
        set_uniform_vec2(glsl_program_num, prefix, entry.first, entry.second);
    }
    for (const auto& entry : params_vec3) {
        set_uniform_vec3(glsl_program_num, prefix, entry.first, entry.second);
    }
    for (const auto& entry : params_vec4) {
        set_uniform_vec4(glsl_program_num, prefix, entry.first, entry.second);
    }
}

void Effect::clear_gl_state() {}

// The address of the by-value argument serves as a one-element array; set_param() copies from it
// before returning, so nothing keeps that pointer.
bool Effect::set_int(const std::string& key, int value)
{
    return set_param(params_int, key, &value, 1);
}

bool Effect::set_float(const std::string& key, float value)
{
    return set_param(params_float, key, &value, 1);
}

bool Effect::set_vec2(const std::string& key, const float* values)
{
    return set_param(params_vec2, key, values, 2);
}

bool Effect::set_vec3(const std::string& key, const float* values)
{
    return set_param(params_vec3, key, values, 3);
}

// When the key is registered, values must point to at least four readable floats; the length is
// not checked.
bool Effect::set_vec4(const std::string& key, const float* values)
{
    return set_param(params_vec4, key, values, 4);
}

bool Effect::register_int(const std::string& key, int* value)
{
    return register_param(&params_int, "int", key, value);
}

bool Effect::register_float(const std::string& key, float* value)
{
    return register_param(&params_float, "float", key, value);
}

bool Effect::register_vec2(const std::string& key, float* values)
{
    return register_param(&params_vec2, "vec2", key, values);
}

bool Effect::register_vec3(const std::string& key, float* values)
{
    return register_param(&params_vec3, "vec3", key, values);
}

bool Effect::register_vec4(const std::string& key, float* values)
{
    return register_param(&params_vec4, "vec4", key, values);
}

} // namespace kelvo
