// The shader forms' translations and the parameter declarations, fed any
// text: they must answer without a crash, an overrun or a hang, and what
// they answer must hang together: every line of the user's text stands in
// the translation once, in order, with its number; the translation has one
// origin for each of its lines; every declared parameter has a name a
// snippet may use, a known kind and zeros past its components; a refusal
// says why.
#include "kelvo/param_declarations.h"
#include "kelvo/shader_forms.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void fail(const char* form, const char* what)
{
    fprintf(stderr, "fuzz_shader_forms: %s: %s\n", form, what);
    abort();
}

unsigned lines_of(const std::string& text)
{
    unsigned n = 0;
    for (char c : text) {
        n += c == '\n' ? 1u : 0u;
    }
    return n + (!text.empty() && text.back() != '\n' ? 1u : 0u);
}

void check_parameters(const char* form, const std::vector<kelvo::DeclaredParameter>& parameters)
{
    for (const kelvo::DeclaredParameter& p : parameters) {
        if (!kelvo::is_param_identifier(p.name) && p.line != 0) {
            fail(form, "a parameter name a snippet may not use");
        }
        const unsigned n = kelvo::param_components(p.kind);
        for (unsigned i = n; i < 4; ++i) {
            if (p.default_value[i] != 0.0f || p.minimum[i] != 0.0f || p.maximum[i] != 0.0f) {
                fail(form, "a value past the kind's components");
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> errors;
    check_parameters("snippet", kelvo::parse_param_declarations(text, "f.frag", &errors));
    kelvo::sniff_shader_form("f.glsl", text);
    const kelvo::ShaderForm forms[] = { kelvo::ShaderForm::GL_TRANSITION, kelvo::ShaderForm::SHADERTOY,
                                        kelvo::ShaderForm::ISF };
    for (kelvo::ShaderForm form : forms) {
        const char* name = kelvo::shader_form_name(form);
        kelvo::TranslatedShader out;
        std::string refusal;
        std::vector<std::string> messages;
        if (!kelvo::translate_shader(form, "f", text, &out, &refusal, &messages)) {
            if (refusal.empty()) {
                fail(name, "refused without a reason");
            }
            continue;
        }
        if (out.origin_lines.size() != lines_of(out.text)) {
            fail(name, "not one origin per line of the translation");
        }
        unsigned next = 1;
        for (unsigned origin : out.origin_lines) {
            if (origin != 0 && origin != next++) {
                fail(name, "a user line out of order or twice");
            }
        }
        if (next - 1 != lines_of(text)) {
            fail(name, "a user line missing");
        }
        check_parameters(name, out.parameters);
        kelvo::with_output_size(&out, 3, 2);
    }
    return 0;
}
