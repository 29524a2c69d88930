/*
 * Joins the parameters given on the command line with those a shader declares. read_declared asks
 * an effect for its form, inputs and declared names and kinds; register_parameters checks the
 * options against that list, hands their first values to the effect and then lets the library
 * register what the shader declares. set_param changes values once the parameters exist.
 * describe_shader stands apart: it brings up an engine of its own, prints the declarations and
 * releases everything again.
 */
#include "declared.h"

#include "QelOpenGLEffectEngineForms.h"
#include "QelOpenGLEffectParameters.h"
#include "console.h"

#include <cstdio>
#include <cstring>

namespace qelfx {

namespace {

// This table and the next are indexed by Param::Kind as well as by the library's kind number, so
// their order must match both.
const char* const kKindNames[] = { "float", "int", "vec2", "vec3", "vec4" };
const int kComponents[] = { 1, 1, 2, 3, 4 };

// Creates the parameter with its current value; nonzero means refused, which is also the answer
// for a kind outside the switch.
int32_t add_param(IOpenGLEffect* effect, Param& p)
{
    switch (p.kind) {
    case Param::FLOAT:
        return effect->NewFloatParam(p.name.c_str(), p.values[0]);
    case Param::INT:
        return effect->NewIntParam(p.name.c_str(), p.int_value);
    case Param::VEC2:
        return effect->NewVec2Param(p.name.c_str(), p.values);
    case Param::VEC3:
        return effect->NewVec3Param(p.name.c_str(), p.values);
    case Param::VEC4:
        return effect->NewVec4Param(p.name.c_str(), p.values);
    }
    return 1;
}

// A value as the declaration syntax writes it: one number, or a list.
std::string value_text(const float* v, int kind)
{
    char buf[32];
    // A vec3 comes out as "(1, 0.5, 0)", a float as plain "0.5". The buffer holds one component at
    // a time, and %g with its six significant digits stays well within it.
    std::string text = kComponents[kind] > 1 ? "(" : "";
    for (int i = 0; i < kComponents[kind]; ++i) {
        snprintf(buf, sizeof(buf), "%s%g", i ? ", " : "", double(v[i]));
        text += buf;
    }
    return text + (kComponents[kind] > 1 ? ")" : "");
}

// Limits and step appear only where the shader gave them, for example: float amount = 0.5 min 0
// max 1 label "Amount".
std::string describe_line(const QelDeclaredParameter& p)
{
    std::string line = std::string("  ") + kKindNames[p.kind] + " " + p.name + " = " + value_text(p.default_value, p.kind);
    if (p.has_minimum) {
        line += " min " + value_text(p.minimum, p.kind);
    }
    if (p.has_maximum) {
        line += " max " + value_text(p.maximum, p.kind);
    }
    if (p.has_step) {
        line += " step " + value_text(p.step, p.kind);
    }
    line += std::string(" label \"") + p.label + "\"";
    if (p.flags & QEL_PARAM_FROM_OUTPUT_SIZE) {
        line += "  (from the output size unless set)";
    }
    if (p.flags & QEL_PARAM_HOST_ANIMATED) {
        line += "  (set per frame by the host)";
    }
    return line;
}

} // namespace

const char* form_name(int form)
{
    // The order follows the form numbers 0 to 3; a number outside them reads "unknown".
    static const char* const names[] = { "snippet", "gl-transitions", "Shadertoy", "ISF" };
    return form >= 0 && form <= 3 ? names[form] : "unknown";
}

bool read_declared(IOpenGLEffect* effect, Declared* out)
{
    IOpenGLEffectParameters* params = nullptr;
    // On failure out is left as it was, since nothing has been written to it yet.
    if (effect->QueryInterface(IID_IOpenGLEffectParameters, reinterpret_cast<void**>(&params)) != 0) {
        return false;
    }
    out->form = params->GetShaderForm();
    out->inputs = params->GetDeclaredInputCount();
    out->parameters.clear();
    for (int i = 0; i < params->GetDeclaredParameterCount(); ++i) {
        QelDeclaredParameter p;
        // Cleared so that a field the library leaves alone reads as zero; size states the
        // structure's extent and has to be set before the call.
        memset(&p, 0, sizeof(p));
        p.size = sizeof(p);
        // An entry that cannot be read is passed over, so the list may be shorter than the
        // library's count.
        if (params->GetDeclaredParameter(i, &p) == 0) {
            out->parameters.push_back({ p.name, static_cast<Param::Kind>(p.kind) });
        }
    }
    params->Release();
    return true;
}

int describe_shader(const Options& options)
{
    hold_log();
    IOpenGLEffectEngine* engine = nullptr;
    const int32_t result = QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(&engine);
    // A failed start shows everything held, because the reason may be among it; a good one shows
    // only warnings unless verbose.
    release_held_log(options.verbose || result != 0 ? Held::SHOW : Held::SHOW_WARNINGS);
    if (result != 0 || !engine) {
        error_message("no OpenGL effect engine");
        return kExitFailure;
    }
    IOpenGLEffectEngineForms* forms = nullptr;
    IOpenGLEffect* effect = nullptr;
    int exit_code = kExitFailure;
    // Without a stated size the effect is made 1 x 1, as nothing is rendered here. forms can be
    // obtained even though creating the effect then fails, so it is released after both branches.
    if (engine->QueryInterface(IID_IOpenGLEffectEngineForms, reinterpret_cast<void**>(&forms)) == 0 &&
        forms->CreateEffectFromFile(options.width > 0 ? options.width : 1, options.height > 0 ? options.height : 1,
                                    options.shader.c_str(), QEL_SHADER_FORM_SNIFF, &effect) == 0) {
        IOpenGLEffectParameters* params = nullptr;
        effect->QueryInterface(IID_IOpenGLEffectParameters, reinterpret_cast<void**>(&params));
        const int inputs = params->GetDeclaredInputCount();
        const int count = params->GetDeclaredParameterCount();
        // A count of zero means different things: a snippet works on whatever inputs it is given,
        // while another form reads none. The temporary string behind c_str() lives until the
        // printf statement ends.
        printf("%s: %s form, %s, %d declared parameter%s\n", options.shader.c_str(),
               form_name(params->GetShaderForm()),
               inputs > 0 ? (std::to_string(inputs) + " input" + (inputs > 1 ? "s" : "")).c_str()
               : params->GetShaderForm() == QEL_SHADER_FORM_SNIPPET ? "the inputs given"
                                                                    : "no input read (one sets the size)",
               count, count == 1 ? "" : "s");
        for (int i = 0; i < count; ++i) {
            QelDeclaredParameter p;
            memset(&p, 0, sizeof(p));
            p.size = sizeof(p);
            if (params->GetDeclaredParameter(i, &p) == 0) {
                printf("%s\n", describe_line(p).c_str());
            }
        }
        fflush(stdout);
        params->Release();
        effect->Release();
        exit_code = kExitOk;
    } else {
        error_message("cannot describe " + options.shader + " (see the message above)");
    }
    if (forms) {
        forms->Release();
    }
    engine->Release();
    return exit_code;
}

// Returns 0 or an exit code, with the message already shown. Entries of params are changed in
// place: their kind may be adapted and their values become those of first_frame. After an error
// the options handled earlier remain set on the effect.
int register_parameters(IOpenGLEffect* effect, const Declared& declared, std::vector<Param>& params,
                        long first_frame, double fps)
{
    for (Param& param : params) {
        const Declared::Parameter* match = nullptr;
        for (const Declared::Parameter& d : declared.parameters) {
            // Scans the whole list, so the last declaration of a name wins.
            match = d.name == param.name ? &d : match;
        }
        // A frame number held as float is turned into an int where the shader declares one. This
        // has to come before the check below, which would refuse it as a mismatch.
        if (match && match->kind == Param::INT && param.kind == Param::FLOAT && param.source == Param::FRAME_NUMBER) {
            param.kind = Param::INT;
        }
        // A vec2 given for a parameter "tint" declared as vec3 ends here with the advice to use
        // --vec3. Names the shader does not declare pass through.
        if (match && match->kind != param.kind) {
            return usage_error("parameter " + param.name + " is declared as " + kKindNames[match->kind] +
                               ": give it with --" + kKindNames[match->kind]);
        }
        // Evaluated before it is handed over, so the effect starts out with the first frame's
        // value.
        param.evaluate(first_frame, fps);
        // A translated form's parameters are registered when the effect is
        // made; a snippet's are registered below, after the options'.
        const bool registered = match && declared.form != QEL_SHADER_FORM_SNIPPET;
        if (registered) {
            set_param(effect, param);
        } else if (add_param(effect, param) != 0) {
            return usage_error("parameter " + param.name + " refused (see the message above)");
        }
    }
    IOpenGLEffectParameters* extension = nullptr;
    // An effect without this interface is no error: the options alone are registered. The release
    // comes before the result is examined, so both outcomes give the reference back.
    if (effect->QueryInterface(IID_IOpenGLEffectParameters, reinterpret_cast<void**>(&extension)) == 0) {
        const int32_t all = extension->RegisterDeclaredParameters();
        extension->Release();
        if (all != 0) {
            error_message("the shader's declared parameters cannot all be registered (see the message above)");
            return kExitFailure;
        }
    }
    return 0;
}

// Expects a parameter that is already registered with this kind; an int is read from int_value,
// the others from values. Results of the calls are not reported.
void set_param(IOpenGLEffect* effect, Param& p)
{
    switch (p.kind) {
    case Param::FLOAT:
        effect->SetFloatParam(p.name.c_str(), p.values[0]);
        break;
    case Param::INT:
        effect->SetIntParam(p.name.c_str(), p.int_value);
        break;
    case Param::VEC2:
        effect->SetVec2Param(p.name.c_str(), p.values);
        break;
    case Param::VEC3:
        effect->SetVec3Param(p.name.c_str(), p.values);
        break;
    case Param::VEC4:
        effect->SetVec4Param(p.name.c_str(), p.values);
        break;
    }
}

} // namespace qelfx
