// What the effect's shader declares: its form, the inputs it reads and its
// parameters, answered before InitEffect from the translation the engine
// made or from the snippet file's own declarations.
#include "OpenGLEffect.h"

#include "kelvo/log.h"
#include "kelvo/shader_forms.h"
#include "kelvo/webgl_es_effect.h"

#include <cstring>

// The declarations are answered from one cached translation, which the form, input-count and
// parameter queries read through DeclaredShader. When nothing is cached, the first query reads and
// translates the file at shader_path; UseTranslation instead puts a finished translation in the
// cache, passes it to shader_effect and registers its parameters. The cache is filled before the
// file is read, so an unreadable file leaves an empty translation that later queries return
// without another attempt.
const kelvo::TranslatedShader& COpenGLEffect::DeclaredShader()
{
    if (declared) {
        return *declared;
    }
    declared = std::make_shared<kelvo::TranslatedShader>();
    std::string text;
    if (!kelvo::WebGLEsEffect::read_snippet_file(shader_path, &text)) {
        return *declared;
    }
    std::string refusal;
    std::vector<std::string> messages;
    kelvo::translate_shader(kelvo::ShaderForm::SNIPPET, shader_path, text, declared.get(), &refusal, &messages);
    for (const std::string& line : messages) {
        kelvo::kelvo_log("%s\n", line.c_str());
    }
    return *declared;
}

void COpenGLEffect::UseTranslation(std::shared_ptr<kelvo::TranslatedShader> translation)
{
    // Must run before the move below, which leaves the local pointer empty.
    kelvo::with_output_size(translation.get(), width, height);
    declared = std::move(translation);
    ApplyTranslation();
    RegisterDeclaredParameters();
}

void COpenGLEffect::ApplyTranslation()
{
    // A snippet translation serves only the queries and the registration; its text is not handed
    // to shader_effect here.
    if (shader_effect && declared && declared->form != kelvo::ShaderForm::SNIPPET) {
        shader_effect->set_translated_text(declared->text, declared->origin_lines);
        std::vector<std::string> host_set;
        for (const kelvo::DeclaredParameter& p : declared->parameters) {
            if (p.line == 0) {
                host_set.push_back(p.name);
            }
        }
        shader_effect->set_unlogged_parameters(host_set);
    }
}

int32_t COpenGLEffect::GetShaderForm()
{
    return static_cast<int32_t>(DeclaredShader().form);
}

int32_t COpenGLEffect::GetDeclaredInputCount()
{
    return static_cast<int32_t>(DeclaredShader().inputs);
}

int32_t COpenGLEffect::GetDeclaredParameterCount()
{
    return static_cast<int32_t>(DeclaredShader().parameters.size());
}

int32_t COpenGLEffect::GetDeclaredParameter(int index, QelDeclaredParameter* out)
{
    if (!out) {
        return QEL_E_POINTER;
    }
    const std::vector<kelvo::DeclaredParameter>& parameters = DeclaredShader().parameters;
    // The caller must set out->size before the call, because it is compared here. With 3
    // parameters, indices 0 to 2 are answered and 3 returns QEL_S_FALSE with out untouched, so a
    // host can count up until then.
    if (index < 0 || size_t(index) >= parameters.size() || out->size < sizeof(QelDeclaredParameter)) {
        return QEL_S_FALSE;
    }
    const kelvo::DeclaredParameter& p = parameters[size_t(index)];
    out->kind = static_cast<int32_t>(p.kind);
    out->flags = static_cast<int32_t>(p.flags);
    memcpy(out->default_value, p.default_value, sizeof(out->default_value));
    memcpy(out->minimum, p.minimum, sizeof(out->minimum));
    memcpy(out->maximum, p.maximum, sizeof(out->maximum));
    memcpy(out->step, p.step, sizeof(out->step));
    out->has_minimum = p.has_minimum ? 1 : 0;
    out->has_maximum = p.has_maximum ? 1 : 0;
    out->has_step = p.has_step ? 1 : 0;
    out->line = static_cast<int32_t>(p.line);
    // Both strings stay owned by the cached translation, so they are valid only while it lives;
    // UseTranslation may free it.
    out->name = p.name.c_str();
    out->label = p.label.c_str();
    return QEL_S_OK;
}

int32_t COpenGLEffect::RegisterDeclaredParameters()
{
    const std::vector<kelvo::DeclaredParameter>& parameters = DeclaredShader().parameters;
    if (chain) {
        kelvo::kelvo_log("RegisterDeclaredParameters refused: the effect's graph is already built\n");
        return QEL_S_FALSE;
    }
    bool all = true;
    for (const kelvo::DeclaredParameter& p : parameters) {
        const char* registered = shader_effect ? shader_effect->parameter_type(p.name) : nullptr;
        if (registered) {
            // An existing registration wins. If the kinds agree it is kept silently with its
            // present value; if they differ the call ends in QEL_S_FALSE, but the remaining
            // parameters are still handled.
            if (strcmp(registered, kelvo::param_kind_name(p.kind)) != 0) {
                kelvo::kelvo_log("%s:%u: parameter %s is declared as %s but registered as %s; the registration "
                                 "stays\n",
                                 shader_path.c_str(), p.line, p.name.c_str(), kelvo::param_kind_name(p.kind),
                                 registered);
                all = false;
            }
            continue;
        }
        float values[4];
        memcpy(values, p.default_value, sizeof(values));
        // Starts as a failure, so a kind that matches no case below is reported and not passed
        // over.
        int32_t result = QEL_S_FALSE;
        switch (p.kind) {
        case kelvo::ParamKind::FLOAT:
            result = NewFloatParam(p.name.c_str(), values[0]);
            break;
        case kelvo::ParamKind::INT:
            // Defaults are held as floats, and the cast drops the fraction: 2.9 registers as 2.
            result = NewIntParam(p.name.c_str(), static_cast<int>(values[0]));
            break;
        case kelvo::ParamKind::VEC2:
            result = NewVec2Param(p.name.c_str(), values);
            break;
        case kelvo::ParamKind::VEC3:
            result = NewVec3Param(p.name.c_str(), values);
            break;
        case kelvo::ParamKind::VEC4:
            result = NewVec4Param(p.name.c_str(), values);
            break;
        }
        // Evaluated after the registration, so one failure does not keep later parameters from
        // being registered.
        all = all && result == QEL_S_OK;
    }
    return all ? QEL_S_OK : QEL_S_FALSE;
}
