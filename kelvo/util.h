// GL, file and numeric helpers of the effect library. Everything that touches
// GL must be called on the GL worker thread with a context current.
#ifndef KELVO_UTIL_H
#define KELVO_UTIL_H

#include <epoxy/gl.h>

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvo {

// "kelvo/util" for .../kelvo/util.cpp, "OpenGLEffect" for .../OpenGLEffect.cpp:
// the name of a source unit as messages show it.
std::string source_unit_name(const char* file);

// Logs "GL error 0x%x at %s:%d\n" when glGetError() reports an error; the work
// goes on. Use through check_error().
void check_error_at(const char* file, int line);

// Always-on consistency check for broken invariants (never host input):
// prints "<unit>:<line>: <operation>: Assertion `<condition>' failed." and
// aborts.
[[noreturn]] void consistency_check_failed(const char* file, int line, const char* operation,
                                           const char* condition);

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
// whenever it is not empty.
GLuint compile_shader(const std::string& shader_src, GLenum type);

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

// Exact conversions between IEEE 754 bit patterns, rounding to nearest even.
double fp16_to_fp64(uint16_t x);
uint16_t fp64_to_fp16(double x);
double fp32_to_fp64(uint32_t x);
uint32_t fp64_to_fp32(double x);

void hsv2rgb(float h, float s, float v, float* r, float* g, float* b);
void hsv2rgb_normalized(float h, float s, float v, float* r, float* g, float* b);

// Reduces two neighbouring filter taps to one bilinear sample. Needs
// init_kelvo() for the texel subpixel precision.
void combine_two_samples(float w1, float w2, float* offset, float* total_weight, float* sum_sq_error);

} // namespace kelvo

#define check_error() ::kelvo::check_error_at(__FILE__, __LINE__)

#define KELVO_CHECK(condition)                                                            \
    ((condition) ? static_cast<void>(0)                                                   \
                 : ::kelvo::consistency_check_failed(__FILE__, __LINE__, __PRETTY_FUNCTION__, \
                                                     #condition))

#endif
