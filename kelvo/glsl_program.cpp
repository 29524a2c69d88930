// Its consistency checks read as they did when the dialect texts lived with
// the GL helpers.
#define KELVO_SOURCE_UNIT "kelvo/util"
#include "kelvo/glsl_program.h"

#include "kelvo/diagnostics.h"
#include "kelvo/effect_chain.h"
#include "kelvo/glsl_error_map.h"
#include "kelvo/glsl_macro_bound.h"
#include "kelvo/init.h"
#include "kelvo/log.h"
#include "kelvo/resource_pool.h"
#include "kelvo/util.h"
// The host's shader effect: its file is named in compiler errors, and it
// reports the parameters a linked program does not use.
#include "kelvo/webgl_es_effect.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace kelvo {

namespace {

// Matched as plain text with its opening parenthesis included, which is why the scan for the
// closing one starts at depth 1.
const char kPrefixMacro[] = "PREFIX(";
// sizeof counts the terminating null too: 8 - 1 = 7 characters to step over.
const size_t kPrefixMacroLength = sizeof(kPrefixMacro) - 1;

// Counts line feeds, so adding 1 gives the line on which the next appended character lands: for
// "a\nb\n" that is 2 + 1 = 3, for "a\nb" it is 2.
unsigned count_lines(const std::string& text)
{
    return static_cast<unsigned>(std::count(text.begin(), text.end(), '\n'));
}

// Built-in texts per GLSL dialect. Their bytes are fixed, blank lines and
// trailing blanks included: programs are cached by their exact text.

// Dialect 0 (GLSL 1.10): no version line; precision only where GL ES needs it.
const char header_dialect0_frag[] = R"GLSL(
 
#ifdef GL_ES
 precision highp float;
 
#endif
 
 
#ifdef GL_EXT_gpu_shader4
 
#extension GL_EXT_gpu_shader4 : enable
 
#endif
 
 uniform vec2 iResolution;
 
 vec4 tex2D(sampler2D s, vec2 coord)
 {
 return texture2D(s, coord);
 }
)GLSL";

// INPUT here is the macro that assemble_phase_program defines last, naming the function of the
// phase's final effect. Dividing the pixel position by iResolution gives that function coordinates
// from 0 to 1.
const char footer_dialect0_frag[] = R"GLSL(
 void main()
 {
 vec2 tc = gl_FragCoord.xy / iResolution.xy; 
 gl_FragColor = INPUT(tc);
 }
)GLSL";

// Positions run from 0 to 1 and are stretched to clip space: 0 becomes -1, 0.5 becomes 0 and 1
// becomes 1.
const char vs_dialect0_vert[] = R"GLSL(
 attribute vec2 position; 
 attribute vec2 texcoord; 
 varying vec2 tc; 
 
 void main()
 {
 gl_Position = vec4(2.0 * position.x - 1.0, 2.0 * position.y - 1.0, -1.0, 1.0);
 tc = texcoord; 
 }
)GLSL";

// Dialect 1 (GLSL 1.30).
const char header_dialect1_frag[] = R"GLSL(
 
#version 130
 
 uniform vec2 iResolution; 
 
 vec4 tex2D(sampler2D s, vec2 coord)
 {
 return texture(s, coord);
 }
)GLSL";

// The output variable is declared here, after the effects' texts, so those texts can only return a
// colour and not write it directly.
const char footer_dialect1_frag[] = R"GLSL(
 out vec4 FragColor; 
 
 void main()
 {
 vec2 tc = gl_FragCoord.xy / iResolution.xy;
 FragColor = INPUT(tc);
 }
)GLSL";

// Only white space and comments may stand before #version, so nothing else can be put in front of
// this text or of the matching fragment header.
const char vs_dialect1_vert[] = R"GLSL(
 
#version 130
 
 in vec2 position; 
 in vec2 texcoord; 
 out vec2 tc; 
 
 void main()
 {
 gl_Position = vec4(2.0 * position.x - 1.0, 2.0 * position.y - 1.0, -1.0, 1.0);
 tc = texcoord; 
 }
)GLSL";

// Dialect 2 (GLSL ES 3.00): precision is mandatory.
const char header_dialect2_frag[] = R"GLSL(
 
#version 300 es
 
 precision highp float; 
 
 uniform vec2 iResolution; 
 
 vec4 tex2D(sampler2D s, vec2 coord)
 {
 return texture(s, coord);
 }
)GLSL";

const char footer_dialect2_frag[] = R"GLSL(
 out vec4 FragColor; 
 
 void main()
 {
 vec2 tc = gl_FragCoord.xy / iResolution.xy; 
 FragColor = INPUT(tc);
 }
)GLSL";

const char vs_dialect2_vert[] = R"GLSL(
 
#version 300 es
 
 precision highp float; 
 
 in vec2 position; 
 in vec2 texcoord; 
 out vec2 tc; 
 
 void main()
 {
 gl_Position = vec4(2.0 * position.x - 1.0, 2.0 * position.y - 1.0, -1.0, 1.0);
 tc = texcoord; 
 }
)GLSL";

// The snippet among program's whose lines hold line (of the fragment text),
// or null.
const AssembledProgram::Snippet* snippet_at(const AssembledProgram& program, unsigned line)
{
    for (const AssembledProgram::Snippet& snippet : program.snippets) {
        if (line >= snippet.source.first_line && line - snippet.source.first_line < snippet.source.line_count) {
            return &snippet;
        }
    }
    // Reached for lines of the header, the footer, the input functions, the convenience uniforms
    // and the #define lines around the snippets.
    return nullptr;
}

// The driver's preprocessor must never see a text whose macros expand
// beyond what any shader needs: a few hundred bytes of doubling macros make
// it allocate gigabytes. The whole fragment text is measured, as a snippet's
// macros also expand in the texts after it.
bool macros_within_bounds(const AssembledProgram& program)
{
    // The default limits; kept in a variable because the messages below quote the same numbers
    // that the measurement used.
    const MacroBoundLimits limits;
    const MacroBound bound = bound_macro_expansion(program.fragment_text, limits);
    if (bound.verdict == MacroBound::WITHIN) {
        return true;
    }
    // Named by the host snippet that defines the macro, else by the one
    // that uses it.
    const AssembledProgram::Snippet* snippet = snippet_at(program, bound.definition_line);
    // Must stay paired with the snippet chosen: the relative line number below is computed from
    // both.
    unsigned line = bound.definition_line;
    // A definition inside a snippet without a host effect also falls through to the place of use,
    // since there is no file to name for it.
    if (!snippet || !snippet->host_effect) {
        snippet = snippet_at(program, bound.use_line);
        line = bound.use_line;
    }
    std::string what;
    if (snippet && snippet->host_effect) {
        what = "Snippet file " + snippet->source.path + " refused: its macro " +
               in_snippet_spelling(bound.macro, snippet->source) + " (line " +
               std::to_string(line - snippet->source.first_line + 1) + ")";
    } else {
        // With no host snippet to name, the line stays that of the assembled fragment text, and
        // the macro keeps its assembled spelling.
        what = "Program refused: its macro " + bound.macro + " (line " + std::to_string(line) + ")";
    }
    switch (bound.verdict) {
    case MacroBound::TOO_LARGE:
        kelvo_log("%s expands to more than %llu bytes; the phase gets no program\n", what.c_str(),
                  static_cast<unsigned long long>(limits.max_expanded_bytes));
        break;
    case MacroBound::TOO_DEEP:
        kelvo_log("%s nests more than %u expansions deep; the phase gets no program\n", what.c_str(),
                  limits.max_depth);
        break;
    // Only TOO_COSTLY is left here, as WITHIN has already returned.
    default:
        kelvo_log("%s takes more than %llu steps to measure; the phase gets no program\n", what.c_str(),
                  static_cast<unsigned long long>(limits.max_steps));
        break;
    }
    return false;
}

} // namespace

// Picks one of the three built-in texts by kelvo_shader_model. Each array lists the dialects in
// the order 0, 1, 2, so a new dialect needs an entry in all three arrays and a wider range in the
// check that guards the index.
std::string read_version_dependent_file(const std::string& name, const std::string& extension)
{
    KELVO_CHECK(kelvo_shader_model >= 0 && kelvo_shader_model <= 2);
    if (name == "header" && extension == "frag") {
        const char* const texts[] = { header_dialect0_frag, header_dialect1_frag, header_dialect2_frag };
        return texts[kelvo_shader_model];
    }
    if (name == "footer" && extension == "frag") {
        const char* const texts[] = { footer_dialect0_frag, footer_dialect1_frag, footer_dialect2_frag };
        return texts[kelvo_shader_model];
    }
    if (name == "vs" && extension == "vert") {
        const char* const texts[] = { vs_dialect0_vert, vs_dialect1_vert, vs_dialect2_vert };
        return texts[kelvo_shader_model];
    }
    kelvo_log("No built-in shader text \"%s.%s\"\n", name.c_str(), extension.c_str());
    KELVO_CHECK(false);
    return "";
}

// Joins stem and number, so "eff" and 2 give "eff2". The distinct stems keep a phase's inputs and
// effects from sharing an identifier.
std::string numbered_id(const char* stem, size_t i)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%s%u", stem, static_cast<unsigned>(i));
    return buf;
}

// Rewrites PREFIX(name) as prefix_name: with prefix "eff0", "PREFIX(radius)" becomes
// "eff0_radius". This is a text search, so comments and strings are rewritten too. The result is
// assigned only at the end, even when false is returned for a missing parenthesis; everything
// before the unclosed use has then been replaced.
bool replace_prefix_checked(const std::string& text, const std::string& prefix, std::string* result)
{
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    bool closed = true;
    while (pos < text.size()) {
        size_t hit = text.find(kPrefixMacro, pos);
        if (hit == std::string::npos) {
            out.append(text, pos, std::string::npos);
            break;
        }
        size_t arg_start = hit + kPrefixMacroLength;
        size_t close = arg_start;
        int depth = 1;
        // Finds the parenthesis that matches the opening one: in "PREFIX(a(b))" the depth goes 1,
        // 2, 1, 0, so the argument is "a(b)" and not "a(b".
        for (; close < text.size(); ++close) {
            if (text[close] == '(') {
                ++depth;
            } else if (text[close] == ')' && --depth == 0) {
                break;
            }
        }
        if (depth != 0) {
            // Left as it stands: PREFIX is no macro in the assembled text, so
            // the program cannot compile with it.
            out.append(text, pos, std::string::npos);
            closed = false;
            break;
        }
        out.append(text, pos, hit - pos);
        out.append(prefix);
        out.push_back('_');
        // The argument is copied unchanged and the search resumes after its parenthesis, so
        // nothing inside it is replaced again.
        out.append(text, arg_start, close - arg_start);
        pos = close + 1;
    }
    *result = std::move(out);
    return closed;
}

// For callers that do not need to know about an unclosed use; its text then stays in the result
// from that point on.
std::string replace_prefix(const std::string& text, const std::string& prefix)
{
    std::string result;
    replace_prefix_checked(text, prefix, &result);
    return result;
}

// Builds the fragment text in the order header, input functions, effects, footer, and records
// where each snippet landed so that later messages can be traced back to it. The phase's effects
// must be ordered so that whatever an effect reads comes before it, and there must be at least
// one. On false the texts are still filled in, but they are not meant to be compiled.
bool assemble_phase_program(Phase* phase, AssembledProgram* program)
{
    std::string& frag = program->fragment_text;
    frag = read_version_dependent_file("header", "frag");
    program->snippets.clear();
    phase->snippet_lines.clear();
    bool texts_ok = true;

    for (size_t i = 0; i < phase->inputs.size(); ++i) {
        std::string id = numbered_id("in", i);
        // Keyed by the node that produces the input, so an effect's links find an input from
        // another phase and an effect of this phase in the same map.
        phase->effect_ids.insert(std::make_pair(phase->inputs[i]->output_node, id));
        frag += "uniform sampler2D tex_" + id + ";\n";
        // Wraps the texture in a function from vec2 to vec4, the form in which the footer calls an
        // effect, so a snippet need not know which of the two its INPUT is.
        frag += "vec4 " + id + "(vec2 tc) {\n";
        frag += "\treturn tex2D(tex_" + id + ", tc);\n";
        frag += "}\n";
        frag += "\n";
    }

    for (size_t i = 0; i < phase->effects.size(); ++i) {
        Node* node = phase->effects[i];
        phase->effect_ids.insert(std::make_pair(node, numbered_id("eff", i)));
        // The map keeps an earlier identifier of the same node.
        const std::string& prefix = phase->effect_ids[node];

        const std::vector<Node*>& links = node->incoming_links;
        // A single input is called INPUT; several are numbered from 1, so two links give INPUT1
        // and INPUT2. An effect without links gets neither.
        if (links.size() == 1) {
            // The linked node must have its identifier by now: looking up a missing one would add
            // an empty string and leave INPUT with no function to name.
            frag += "#define INPUT " + phase->effect_ids[links[0]] + "\n";
        } else {
            for (size_t j = 0; j < links.size(); ++j) {
                char buf[64];
                snprintf(buf, sizeof(buf), "#define INPUT%d ", static_cast<int>(j + 1));
                frag += buf + phase->effect_ids[links[j]] + "\n";
            }
        }
        frag += "\n";
        // The snippet names its function through this macro, and later INPUT macros expand to the
        // same identifier, which is how effects get chained.
        frag += "#define FUNCNAME " + prefix + "\n";

        Phase::SnippetLines where;
        where.node = node;
        std::string uniforms;
        std::string snippet;
        bool uniforms_ok = replace_prefix_checked(node->effect->output_convenience_uniforms(), prefix, &uniforms);
        // Kept as written, before the replacement, because the snippet's source record holds the
        // author's text and not the assembled one.
        const std::string written = node->effect->output_fragment_shader();
        bool snippet_ok = replace_prefix_checked(written, prefix, &snippet);
        if (!uniforms_ok || !snippet_ok) {
            kelvo_log("Effect %s (%s): \"PREFIX(\" without its closing parenthesis; the phase gets no program\n",
                      node->effect->effect_type_id().c_str(), prefix.c_str());
            // The loop goes on, so one run reports the problems of every effect in the phase.
            texts_ok = false;
        }
        where.uniforms_first_line = count_lines(frag) + 1;
        // The uniforms go before the snippet because GLSL needs a declaration ahead of its first
        // use.
        frag += uniforms;
        where.snippet_first_line = count_lines(frag) + 1;
        where.snippet_line_count = count_snippet_lines(snippet);
        frag += snippet;
        phase->snippet_lines.push_back(where);

        AssembledProgram::Snippet placed;
        // The cast is unchecked and rests on the type id alone, so no other class may return this
        // id.
        placed.host_effect = node->effect->effect_type_id() == "WebGLEsEffect"
                                 ? static_cast<WebGLEsEffect*>(node->effect)
                                 : nullptr;
        if (placed.host_effect && !placed.host_effect->snippet_read()) {
            // The reader has said why; a compiler run on the empty text
            // would only add messages about a function nobody wrote.
            kelvo_log("Snippet file %s was not read; its phase gets no program\n",
                      placed.host_effect->get_shader_path().c_str());
            texts_ok = false;
        }
        placed.source.first_line = where.snippet_first_line;
        placed.source.line_count = where.snippet_line_count;
        if (placed.host_effect) {
            placed.source.path = placed.host_effect->get_shader_path();
            placed.source.text = written;
            placed.source.origin_lines = placed.host_effect->get_origin_lines();
        }
        placed.source.prefix = prefix;
        // In link order, so entry 0 belongs to INPUT or INPUT1, entry 1 to INPUT2.
        for (Node* link : links) {
            placed.source.input_ids.push_back(phase->effect_ids[link]);
        }
        program->snippets.push_back(placed);

        // Nothing here defines PREFIX as a macro, and undefining an unknown name is allowed; the
        // line ends a definition that a snippet made itself.
        frag += "#undef PREFIX\n";
        frag += "#undef FUNCNAME\n";
        // Must mirror the #define lines above: the next effect defines the same names with other
        // values, and GLSL rejects a redefinition that differs without an #undef between.
        if (links.size() == 1) {
            frag += "#undef INPUT\n";
        } else {
            for (size_t j = 0; j < links.size(); ++j) {
                char buf[32];
                snprintf(buf, sizeof(buf), "#undef INPUT%d\n", static_cast<int>(j + 1));
                frag += buf;
            }
        }
        frag += "\n";
    }

    // Stays defined through the footer, whose main calls the last effect with it.
    frag += "#define INPUT " + phase->effect_ids[phase->effects.back()] + "\n";
    frag += read_version_dependent_file("footer", "frag");
    program->vertex_text = read_version_dependent_file("vs", "vert");
    // Measured only once the footer is in place and the snippets are recorded, as the check reads
    // the whole text and looks up its lines among them. Texts already refused are not measured.
    if (texts_ok) {
        texts_ok = macros_within_bounds(*program);
    }
    program->texts_ok = texts_ok;
    return texts_ok;
}

// Compiles and links the texts, logs what the compiler said, and returns the program or 0. It does
// not look at texts_ok, so the caller must have seen assemble_phase_program succeed.
GLuint compile_phase_program(ResourcePool* pool, const AssembledProgram& program)
{
    // A snippet author reads line numbers of the file they wrote, not of the
    // assembled program they never see: each compiler message is logged
    // once, in the file's terms where it lies in one.
    std::vector<ShaderLogCapture::Entry> logs;
    GLuint program_num;
    {
        // The inner block limits the capture to this one compilation; the entries are taken out
        // before it ends, so the logging below runs without a capture.
        ShaderLogCapture capture;
        program_num = pool->compile_glsl_program(program.vertex_text, program.fragment_text);
        logs = capture.take();
    }
    std::vector<SnippetSource> sources;
    for (const AssembledProgram::Snippet& snippet : program.snippets) {
        if (snippet.host_effect) {
            sources.push_back(snippet.source);
        }
    }
    for (const ShaderLogCapture::Entry& entry : logs) {
        // Vertex messages, and those of a phase without host snippets, have no file to be mapped
        // to and are logged unchanged.
        if (entry.type != GL_FRAGMENT_SHADER || sources.empty()) {
            kelvo_log("Shader compile log: %s\n", entry.log.c_str());
            continue;
        }
        for (const std::string& line : report_compiler_log(entry.log, sources, program_num == 0)) {
            kelvo_log("%s\n", line.c_str());
        }
    }
    // Checked only after the messages are logged, so a failed compilation still gets its
    // explanation.
    if (program_num == 0) {
        return 0;
    }
    // Both calls query a linked program, and the prefix lets them find this effect's own names in
    // it, such as "eff0_radius".
    for (const AssembledProgram::Snippet& snippet : program.snippets) {
        if (snippet.host_effect) {
            snippet.host_effect->log_unused_parameters(program_num, snippet.source.prefix);
            snippet.host_effect->inspect_linked_program(program_num, snippet.source.prefix);
        }
    }
    return program_num;
}

} // namespace kelvo
