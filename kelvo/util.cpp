/*
 * Helpers around GL work: reading shader text, compiling it, writing matrices as GLSL, feeding
 * vertex attributes, and small size calculations. compile_shader() keeps its log in a string of
 * the calling thread and also passes it to that thread's innermost ShaderLogCapture, or to the
 * library log when there is none. The functions that call GL need a current context.
 */
#include "kelvo/util.h"

#include "kelvo/log.h"

#include <epoxy/egl.h>

#include <cmath>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kelvo {

namespace {

// Shader texts read from disk are bounded by this buffer; one read fills it.
char buf[131072];

} // namespace

std::string read_absolute_file(const std::string& filename)
{
    kelvo_log("[GLSL]%s", filename.c_str());
    // An unreadable file and an empty one both give an empty string; only the log line tells them
    // apart.
    FILE* fp = fopen(filename.c_str(), "r");
    if (fp == nullptr) {
        // The log sink is the host's only view: nothing goes to stderr.
        kelvo_log("%s %s", filename.c_str(), strerror(errno));
        return "";
    }
    size_t bytes_read = fread(buf, 1, sizeof(buf), fp);
    fclose(fp);
    return std::string(buf, bytes_read);
}

std::string read_file(const std::string& filename)
{
    kelvo_log("Cannot read shader \"%s\": no shader directory exists\n", filename.c_str());
    return "";
}

namespace {

// One per thread: GL work of one context stays on one thread.
thread_local std::string t_last_compile_log;
// The innermost live capture of this thread, or null when compile logs go to kelvo_log().
thread_local ShaderLogCapture* t_capture = nullptr;

} // namespace

// Captures nest like a stack: each remembers the one it displaces and the destructor puts that
// back. They must therefore end on the thread that created them, in reverse order, or t_capture
// would point to a dead object.
ShaderLogCapture::ShaderLogCapture() : outer(t_capture)
{
    t_capture = this;
}

ShaderLogCapture::~ShaderLogCapture()
{
    t_capture = outer;
}

// The swap empties the capture, so a second call returns only what was added since the first.
std::vector<ShaderLogCapture::Entry> ShaderLogCapture::take()
{
    std::vector<Entry> taken;
    taken.swap(entries);
    return taken;
}

const std::string& last_shader_compile_log()
{
    return t_last_compile_log;
}

// The caller owns the returned shader and has to delete it; 0 means failure. Either way
// last_shader_compile_log() holds this call's log until the thread compiles again.
GLuint compile_shader(const std::string& shader_src, GLenum type)
{
    // Cleared before anything can fail, so that an early return does not leave the previous
    // shader's log to be read as this one's.
    t_last_compile_log.clear();
    GLuint obj = glCreateShader(type);
    if (obj == 0) {
        check_error();
        kelvo_log("Could not create a shader of type 0x%x\n", type);
        return 0;
    }
    const GLchar* source[] = { shader_src.data() };
    const GLint length[] = { static_cast<GLint>(shader_src.size()) };
    glShaderSource(obj, 1, source, length);
    glCompileShader(obj);

    GLchar info_log[4096];
    GLsizei log_length = 0;
    // A longer log is cut to the buffer. GL's count excludes the terminator, so the index written
    // below stays within the array.
    glGetShaderInfoLog(obj, sizeof(info_log) - 1, &log_length, info_log);
    if (log_length < 0) {
        log_length = 0;
    }
    info_log[log_length] = '\0';
    t_last_compile_log.assign(info_log, static_cast<size_t>(log_length));
    // Drivers may also write warnings for a shader that compiles, so a log alone is no failure;
    // the compile status below decides.
    if (log_length > 0) {
        if (t_capture) {
            t_capture->add(type, t_last_compile_log);
        } else {
            kelvo_log("Shader compile log: %s\n", info_log);
        }
    }

    GLint status = GL_FALSE;
    glGetShaderiv(obj, GL_COMPILE_STATUS, &status);
    if (status == GL_FALSE) {
        glDeleteShader(obj);
        return 0;
    }
    return obj;
}

void print_3x3_matrix(const Eigen::Matrix3d& m)
{
    for (int row = 0; row < 3; ++row) {
        kelvo_log("%6.4f %6.4f %6.4f\n", m(row, 0), m(row, 1), m(row, 2));
    }
    kelvo_log("\n");
}

std::string output_glsl_mat3(const std::string& name, const Eigen::Matrix3d& m)
{
    // One column per line: the order in which the GLSL mat3 constructor
    // takes its arguments. The name is appended as is, whatever its length.
    char elements[512];
    snprintf(elements, sizeof(elements),
             "    %.8f, %.8f, %.8f,\n"
             "    %.8f, %.8f, %.8f,\n"
             "    %.8f, %.8f, %.8f);\n\n",
             m(0, 0), m(1, 0), m(2, 0), m(0, 1), m(1, 1), m(2, 1), m(0, 2), m(1, 2), m(2, 2));
    return "const mat3 " + name + " = mat3(\n" + elements;
}

// GLuint(-1) means the program has no such active attribute, and no buffer was made. Otherwise the
// caller keeps the buffer for cleanup_vertex_attribute().
GLuint fill_vertex_attribute(GLuint glsl_program_num, const std::string& attribute_name, GLint size,
                             GLenum type, GLsizeiptr data_size, const GLvoid* data)
{
    GLint attrib = glGetAttribLocation(glsl_program_num, attribute_name.c_str());
    if (attrib == -1) {
        return GLuint(-1);
    }

    GLuint vbo = 0;
    glGenBuffers(1, &vbo);
    check_error();
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    check_error();
    glBufferData(GL_ARRAY_BUFFER, data_size, data, GL_STATIC_DRAW);
    check_error();
    glEnableVertexAttribArray(attrib);
    check_error();
    // Takes its data from the buffer bound at this moment, so the bind must come first. The
    // attribute keeps that buffer, which makes the unbinding afterwards harmless.
    glVertexAttribPointer(attrib, size, type, GL_FALSE, 0, nullptr);
    check_error();
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    check_error();
    return vbo;
}

void cleanup_vertex_attribute(GLuint glsl_program_num, const std::string& attribute_name, GLuint vbo)
{
    GLint attrib = glGetAttribLocation(glsl_program_num, attribute_name.c_str());
    // For the same program and name, this is the case where fill_vertex_attribute() created
    // nothing, so vbo is no buffer to delete.
    if (attrib == -1) {
        return;
    }
    glDisableVertexAttribArray(attrib);
    check_error();
    glDeleteBuffers(1, &vbo);
    check_error();
}

// b must not be 0 and a + b - 1 must fit in unsigned. With b = 4, 7 gives 10 / 4 = 2, 8 gives 11 /
// 4 = 2 and 0 gives 0.
unsigned div_round_up(unsigned a, unsigned b)
{
    return (a + b - 1) / b;
}

unsigned next_power_of_two(unsigned v)
{
    // Subtracting first lets powers of two map to themselves: 8 becomes 7, stays 7 and returns 8.
    // For 5, 4 is smeared to 7 and gives 8. Both 0 and values above 2^31 wrap to 0.
    uint32_t x = v - 1;
    x |= x >> 1;
    x |= x >> 2;
    x |= x >> 4;
    x |= x >> 8;
    x |= x >> 16;
    return x + 1;
}

unsigned max_texture_size()
{
    thread_local void* cached_context = nullptr;
    thread_local unsigned cached_size = 0;
    void* context = get_gl_context_identifier();
    // Remembers one context per thread, so switching contexts queries again. The null test keeps
    // the initial cached_context from counting as a hit when no context is current.
    if (context == nullptr || context != cached_context) {
        GLint size = 0;
        glGetIntegerv(GL_MAX_TEXTURE_SIZE, &size);
        check_error();
        cached_context = context;
        cached_size = size > 0 ? unsigned(size) : 0;
    }
    return cached_size;
}

void* get_gl_context_identifier()
{
    return eglGetCurrentContext();
}

} // namespace kelvo
