// The GLSL program of one phase: the built-in dialect texts, prefix
// rewriting, numbered identifiers, assembly of the fragment text, compilation
// through the resource pool and the hand-off of compiler errors to the error
// map. Runs on the GL worker during finalisation.
//
// Also defined here, and declared where their users have always found them:
// replace_prefix() and replace_prefix_checked() (effect_chain.h) and
// read_version_dependent_file() (util.h).
#ifndef KELVO_GLSL_PROGRAM_H
#define KELVO_GLSL_PROGRAM_H

#include "kelvo/glsl_error_map.h"

#include <epoxy/gl.h>

#include <cstddef>
#include <string>
#include <vector>

namespace kelvo {

class ResourcePool;
class WebGLEsEffect;
struct Phase;

// stem followed by i in decimal: "in0", "eff3".
std::string numbered_id(const char* stem, size_t i);

// One phase's program as assembled, before compilation.
struct AssembledProgram {
    // Where one effect's snippet sits in fragment_text, with the
    // identifiers the assembly gave its names, as the error map reads them
    // (the path is the host effect's file).
    struct Snippet {
        SnippetSource source;
        // The host's shader effect, whose snippet is a file of the host's;
        // null for built-in texts.
        WebGLEsEffect* host_effect;
    };

    std::string vertex_text;
    std::string fragment_text;
    // One per node of the phase's effects, in that order.
    std::vector<Snippet> snippets;
    // False when the text must not reach a compiler (see
    // assemble_phase_program).
    bool texts_ok = false;
};

// Assembles the phase's program: records the identifier of every node it
// refers to in effect_ids (an existing one stays) and where each effect's
// texts start in snippet_lines. The answer is program->texts_ok, false
// (logged) for a host snippet file that was not read, a "PREFIX(" that
// never closes, or macros whose expansion passes the bounds of
// glsl_macro_bound; the program is then not to be compiled.
bool assemble_phase_program(Phase* phase, AssembledProgram* program);

// Compiles and links through the pool (which caches by text). 0 when that
// fails, after logging the compiler's errors that fall inside a snippet file
// as "<path>:<line>: <message>" in terms of that file; otherwise the host
// shader effects report the parameters the program does not use.
GLuint compile_phase_program(ResourcePool* pool, const AssembledProgram& program);

} // namespace kelvo

#endif
