// The shader forms people already have, turned into the snippet form the
// host shader effect runs: gl-transitions (vec4 transition(vec2 uv)),
// Shadertoy single-pass shaders (mainImage(out vec4, in vec2)) and ISF
// single-pass files (a JSON header and main()). Also the snippet form's own
// parameter declarations, so that every form answers the same questions.
//
// A translation keeps every line the user wrote, in order, one for one
// (declarations the library makes itself become empty lines), between lines
// of its own before and after; origin_lines says which is which, so that
// compile errors name the user's lines. The names the user's code reads
// (a transition's uniforms, iTime, TIME, iChannel0, an ISF image) are macros
// onto the uniforms and inputs of the snippet form, undefined again at its
// end. What a form declares that the library cannot do is refused: the
// translation fails with one message naming it. Pure functions, no GL, any
// thread.
#ifndef KELVO_SHADER_FORMS_H
#define KELVO_SHADER_FORMS_H

#include "kelvo/param_declarations.h"

#include <string>
#include <vector>

namespace kelvo {

enum class ShaderForm { SNIPPET = 0, GL_TRANSITION = 1, SHADERTOY = 2, ISF = 3 };

// "snippet", "gl-transitions", "Shadertoy", "ISF".
const char* shader_form_name(ShaderForm form);

struct TranslatedShader {
    ShaderForm form = ShaderForm::SNIPPET;
    // The snippet-form text; empty for SNIPPET, whose file the effect reads
    // at every program assembly.
    std::string text;
    // For each line of text: its 1-based line in the user's file, 0 for a
    // line of the translation's own.
    std::vector<unsigned> origin_lines;
    // The form's host-set parameters first, then the declared ones in the
    // file's order. Parameters flagged kFromOutputSize carry the default of
    // an output of 1 x 1 until with_output_size() fills them in.
    std::vector<DeclaredParameter> parameters;
    // The inputs the text reads (INPUT1 ... in order); 0 for SNIPPET.
    unsigned inputs = 0;
};

// The form text is in: ISF when it opens (after blanks) with a comment
// holding a JSON object, Shadertoy when it defines mainImage, gl-transitions
// when it defines vec4 transition(vec2 ...), the snippet form otherwise.
// A path ending in ".fs" or ".isf" is ISF, one ending in ".glsl" with a
// transition function gl-transitions, whatever else the text holds.
ShaderForm sniff_shader_form(const std::string& path, const std::string& text);

// Translates text (the file at path, as read) from form into the snippet
// form. SNIPPET parses the declarations only (text stays empty). False with
// *refusal set (one message naming the path and what is refused) when the
// form declares what the library cannot do or its header does not parse;
// declarations that do not parse are skipped with one message each in
// *messages, which is filled either way.
bool translate_shader(ShaderForm form, const std::string& path, const std::string& text, TranslatedShader* out,
                      std::string* refusal, std::vector<std::string>* messages);

// Fills the defaults that follow the output's size (ratio, iResolution,
// RENDERSIZE) for an output of width x height.
void with_output_size(TranslatedShader* shader, int width, int height);

} // namespace kelvo

#endif
