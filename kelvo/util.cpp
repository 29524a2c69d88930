#include "kelvo/util.h"

#include "kelvo/init.h"
#include "kelvo/log.h"

#include <epoxy/egl.h>

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kelvo {

namespace {

// Shader texts read from disk are bounded by this buffer; one read fills it.
char buf[131072];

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

const char footer_dialect0_frag[] = R"GLSL(
 void main()
 {
 vec2 tc = gl_FragCoord.xy / iResolution.xy; 
 gl_FragColor = INPUT(tc);
 }
)GLSL";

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

const char footer_dialect1_frag[] = R"GLSL(
 out vec4 FragColor; 
 
 void main()
 {
 vec2 tc = gl_FragCoord.xy / iResolution.xy;
 FragColor = INPUT(tc);
 }
)GLSL";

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

} // namespace

std::string source_unit_name(const char* file)
{
    std::string path = file ? file : "";
    std::string unit;
    size_t kelvo_pos = path.rfind("/kelvo/");
    if (path.compare(0, 6, "kelvo/") == 0) {
        unit = path;
    } else if (kelvo_pos != std::string::npos) {
        unit = path.substr(kelvo_pos + 1);
    } else {
        size_t slash = path.rfind('/');
        unit = slash == std::string::npos ? path : path.substr(slash + 1);
    }
    size_t dot = unit.rfind('.');
    if (dot != std::string::npos && unit.find('/', dot) == std::string::npos) {
        unit.erase(dot);
    }
    return unit;
}

void check_error_at(const char* file, int line)
{
    GLenum err = glGetError();
    if (err != GL_NO_ERROR) {
        kelvo_log("GL error 0x%x at %s:%d\n", err, source_unit_name(file).c_str(), line);
    }
}

void consistency_check_failed(const char* file, int line, const char* operation, const char* condition)
{
    fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", source_unit_name(file).c_str(), line, operation,
            condition);
    fflush(stderr);
    abort();
}

std::string read_absolute_file(const std::string& filename)
{
    kelvo_log("[GLSL]%s", filename.c_str());
    FILE* fp = fopen(filename.c_str(), "r");
    if (fp == nullptr) {
        int saved_errno = errno;
        perror(filename.c_str());
        kelvo_log("%s %s", filename.c_str(), strerror(saved_errno));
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

GLuint compile_shader(const std::string& shader_src, GLenum type)
{
    GLuint obj = glCreateShader(type);
    const GLchar* source[] = { shader_src.data() };
    const GLint length[] = { static_cast<GLint>(shader_src.size()) };
    glShaderSource(obj, 1, source, length);
    glCompileShader(obj);

    GLchar info_log[4096];
    GLsizei log_length = 0;
    glGetShaderInfoLog(obj, sizeof(info_log) - 1, &log_length, info_log);
    if (log_length < 0) {
        log_length = 0;
    }
    info_log[log_length] = '\0';
    if (log_length > 0) {
        kelvo_log("Shader compile log: %s\n", info_log);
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
    glVertexAttribPointer(attrib, size, type, GL_FALSE, 0, nullptr);
    check_error();
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    check_error();
    return vbo;
}

void cleanup_vertex_attribute(GLuint glsl_program_num, const std::string& attribute_name, GLuint vbo)
{
    GLint attrib = glGetAttribLocation(glsl_program_num, attribute_name.c_str());
    if (attrib == -1) {
        return;
    }
    glDisableVertexAttribArray(attrib);
    check_error();
    glDeleteBuffers(1, &vbo);
    check_error();
}

unsigned div_round_up(unsigned a, unsigned b)
{
    return (a + b - 1) / b;
}

unsigned next_power_of_two(unsigned v)
{
    uint32_t x = v - 1;
    x |= x >> 1;
    x |= x >> 2;
    x |= x >> 4;
    x |= x >> 8;
    x |= x >> 16;
    return x + 1;
}

void* get_gl_context_identifier()
{
    return eglGetCurrentContext();
}

// ---- numeric helpers ----
// ---- end numeric helpers ----

} // namespace kelvo
