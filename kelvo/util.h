// GL and file helpers of the effect library: files, shader compilation,
// matrices, vertex buffers, the capability cache and the current context.
// Everything that touches GL must be called on the GL worker thread with a
// context current. The diagnostics and the numeric helpers have units of
// their own; this installed header includes both as well, so that a library
// user who includes only util.h keeps finding them.
#ifndef KELVO_UTIL_H
#define KELVO_UTIL_H

#include "kelvo/diagnostics.h"
#include "kelvo/numeric.h"

#include <epoxy/gl.h>

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvo {

// Whole text of the file at an absolute path (at most 131072 bytes), or the
// empty string when it cannot be opened. Not re-entrant.
std::string read_absolute_file(const std::string& filename);

// Shader text by bare file name: no data directory exists in this system,
// so this logs and returns the empty string.
std::string read_file(const std::string& filename);

// Built-in shader text of the current dialect (kelvo_shader_model, read at
// each call) for ("header", "frag"), ("footer", "frag") or ("vs", "vert").
// No file is read; any other pair is a programming error.
std::string read_version_dependent_file(const std::string& name, const std::string& extension);

// Compiles one stage; 0 when it does not compile. Logs the compiler's log
// whenever it is not empty, or hands it to the thread's ShaderLogCapture.
GLuint compile_shader(const std::string& shader_src, GLenum type);

// While one lives on its thread, compile_shader() hands the compiler's logs
// to it instead of logging them, for a caller that reports them in terms of
// its own sources. Nests: the innermost takes them.
class ShaderLogCapture {
public:
    struct Entry {
        GLenum type;
        std::string log;
    };
    ShaderLogCapture();
    ~ShaderLogCapture();
    ShaderLogCapture(const ShaderLogCapture&) = delete;
    ShaderLogCapture& operator=(const ShaderLogCapture&) = delete;

    // The logs so far, in compile order; non-empty ones only.
    std::vector<Entry> take();
    void add(GLenum type, const std::string& log) { entries.push_back({ type, log }); }

private:
    std::vector<Entry> entries;
    ShaderLogCapture* outer;
};

// The compiler's log of the last compile_shader() call on this thread (empty
// when the compiler wrote none or no shader object could be made), so that a
// caller can explain a failure in terms of its own sources.
const std::string& last_shader_compile_log();

void print_3x3_matrix(const Eigen::Matrix3d& m);

// A GLSL "const mat3" declaration equal to m (one column per line).
std::string output_glsl_mat3(const std::string& name, const Eigen::Matrix3d& m);

// New array buffer behind the named attribute; GLuint(-1) when the program
// has no such active attribute.
GLuint fill_vertex_attribute(GLuint glsl_program_num, const std::string& attribute_name, GLint size,
                             GLenum type, GLsizeiptr data_size, const GLvoid* data);
void cleanup_vertex_attribute(GLuint glsl_program_num, const std::string& attribute_name, GLuint vbo);

unsigned div_round_up(unsigned a, unsigned b);
unsigned next_power_of_two(unsigned v);

// GL_MAX_TEXTURE_SIZE of the current context. Asked of GL once per context
// and thread: inputs check host sizes against it on every upload.
unsigned max_texture_size();

// Equal for calls under the same current context, different between live
// contexts (the EGL current context).
void* get_gl_context_identifier();

} // namespace kelvo

#endif
