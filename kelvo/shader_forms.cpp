#include "kelvo/shader_forms.h"

namespace kelvo {

const char* shader_form_name(ShaderForm form)
{
    switch (form) {
    case ShaderForm::GL_TRANSITION:
        return "gl-transitions";
    case ShaderForm::SHADERTOY:
        return "Shadertoy";
    case ShaderForm::ISF:
        return "ISF";
    case ShaderForm::SNIPPET:
        break;
    }
    return "snippet";
}

void with_output_size(TranslatedShader* shader, int width, int height)
{
    for (DeclaredParameter& p : shader->parameters) {
        if ((p.flags & DeclaredParameter::kFromOutputSize) == 0) {
            continue;
        }
        if (p.kind == ParamKind::FLOAT) {
            p.default_value[0] = float(width) / float(height);
        } else {
            p.default_value[0] = float(width);
            p.default_value[1] = float(height);
            if (p.kind == ParamKind::VEC3) {
                p.default_value[2] = 1.0f;
            }
        }
    }
}

bool translate_shader(ShaderForm form, const std::string& path, const std::string& text, TranslatedShader* out,
                      std::string* refusal, std::vector<std::string>* messages)
{
    *out = TranslatedShader();
    out->form = form;
    refusal->clear();
    if (form == ShaderForm::SNIPPET) {
        out->parameters = parse_param_declarations(text, path, messages);
        return true;
    }
    *refusal = path + ": the " + shader_form_name(form) + " form is not supported";
    return false;
}

ShaderForm sniff_shader_form(const std::string&, const std::string&)
{
    return ShaderForm::SNIPPET;
}

} // namespace kelvo
