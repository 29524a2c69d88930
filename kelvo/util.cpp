#include "kelvo/util.h"

#include "kelvo/init.h"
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

namespace {

// One per thread: GL work of one context stays on one thread.
thread_local std::string t_last_compile_log;

} // namespace

const std::string& last_shader_compile_log()
{
    return t_last_compile_log;
}

GLuint compile_shader(const std::string& shader_src, GLenum type)
{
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
    glGetShaderInfoLog(obj, sizeof(info_log) - 1, &log_length, info_log);
    if (log_length < 0) {
        log_length = 0;
    }
    info_log[log_length] = '\0';
    t_last_compile_log.assign(info_log, static_cast<size_t>(log_length));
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

unsigned max_texture_size()
{
    thread_local void* cached_context = nullptr;
    thread_local unsigned cached_size = 0;
    void* context = get_gl_context_identifier();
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

// ---- numeric helpers ----

namespace {

// x / 2^shift, rounded to nearest with ties to even: the one rounding step
// shared by the narrowing conversions below.
uint64_t shift_right_with_round(uint64_t x, unsigned shift)
{
    if (shift > 64) {
        return 0;
    }
    if (shift == 64) {
        // x / 2^64 is below 1; exactly one half (x = 2^63) rounds to even, 0.
        return x > (uint64_t(1) << 63) ? 1 : 0;
    }
    if (shift == 0) {
        return x;
    }
    uint64_t q = x >> shift;
    uint64_t rest = x & ((uint64_t(1) << shift) - 1);
    uint64_t half = uint64_t(1) << (shift - 1);
    if (rest < half) {
        return q;
    }
    if (rest > half) {
        return q + 1;
    }
    return q + (q & 1);
}

uint64_t double_bits(double x)
{
    uint64_t bits;
    memcpy(&bits, &x, sizeof(bits));
    return bits;
}

double double_from_bits(uint64_t bits)
{
    double x;
    memcpy(&x, &bits, sizeof(x));
    return x;
}

// Widens a binary interchange pattern with frac_bits fraction bits and an
// exponent bias of bias_delta below double's (1008 for half, 896 for single).
// Every such value is a double, so nothing is rounded.
double widen_to_fp64(uint64_t sign, unsigned exponent, uint64_t fraction, unsigned max_exponent,
                     unsigned frac_bits, unsigned bias_delta)
{
    const unsigned frac_shift = 52 - frac_bits;
    uint64_t e;
    uint64_t f;
    if (exponent == max_exponent) {
        e = 2047;
        f = fraction << frac_shift;
    } else if (exponent != 0) {
        e = exponent + bias_delta;
        f = fraction << frac_shift;
    } else if (fraction == 0) {
        e = 0;
        f = 0;
    } else {
        // Subnormal: normalise until the leading one sits at the hidden bit.
        e = bias_delta;
        f = fraction;
        while ((f & (uint64_t(1) << frac_bits)) == 0) {
            f <<= 1;
            --e;
        }
        e += 1;
        f = (f & ((uint64_t(1) << frac_bits) - 1)) << frac_shift;
    }
    return double_from_bits((sign << 63) | (e << 52) | f);
}

// Narrows a double to a pattern with frac_bits fraction bits, an exponent
// field of exp_bits bits and bias_delta as above, rounding to nearest even.
uint64_t narrow_from_fp64(double x, unsigned frac_bits, unsigned exp_bits, unsigned bias_delta)
{
    const uint64_t bits = double_bits(x);
    const uint64_t sign = bits >> 63;
    const unsigned e = unsigned((bits >> 52) & 0x7ff);
    const uint64_t f = bits & ((uint64_t(1) << 52) - 1);
    const unsigned drop = 52 - frac_bits;
    const uint64_t max_exponent = (uint64_t(1) << exp_bits) - 1;
    const uint64_t sign_bit = sign << (frac_bits + exp_bits);
    const uint64_t infinity = max_exponent << frac_bits;

    if (e == 0) {
        // Zero, or a double subnormal far below the smallest target subnormal.
        return sign_bit;
    }
    if (e == 2047) {
        if (f == 0) {
            return sign_bit | infinity;
        }
        uint64_t payload = f >> drop;
        return sign_bit | infinity | (payload != 0 ? payload : 1);
    }
    if (e <= bias_delta) {
        // Below the smallest normal: count units of the smallest subnormal.
        // A result of 1 << frac_bits is the smallest normal, whose pattern is
        // that same number.
        uint64_t fraction = shift_right_with_round((uint64_t(1) << 52) | f, bias_delta + drop + 1 - e);
        return sign_bit | fraction;
    }
    uint64_t fraction = shift_right_with_round(f, drop);
    uint64_t exponent = e - bias_delta;
    if (fraction == (uint64_t(1) << frac_bits)) {
        fraction = 0;
        exponent += 1;
    }
    if (exponent >= max_exponent) {
        return sign_bit | infinity;
    }
    return sign_bit | (exponent << frac_bits) | fraction;
}

const double pi = 3.14159265358979323846;

// Rec. 709 luma weights, summed red and green first.
double luminance_rec709(float r, float g, float b)
{
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

// Ties to even whatever rounding mode the calling thread has set, so that a
// filter's sample positions do not depend on the caller's floating-point
// environment.
float round_half_even(float x)
{
    float lower = std::floor(x);
    float diff = x - lower;
    if (diff > 0.5f) {
        return lower + 1.0f;
    }
    if (diff < 0.5f) {
        return lower;
    }
    return std::fmod(lower, 2.0f) == 0.0f ? lower : lower + 1.0f;
}

} // namespace

double fp16_to_fp64(uint16_t x)
{
    return widen_to_fp64(x >> 15, (x >> 10) & 0x1f, x & 0x3ff, 31, 10, 1008);
}

uint16_t fp64_to_fp16(double x)
{
    return uint16_t(narrow_from_fp64(x, 10, 5, 1008));
}

double fp32_to_fp64(uint32_t x)
{
    return widen_to_fp64(x >> 31, (x >> 23) & 0xff, x & 0x7fffff, 255, 23, 896);
}

uint32_t fp64_to_fp32(double x)
{
    return uint32_t(narrow_from_fp64(x, 23, 8, 896));
}

void hsv2rgb(float h, float s, float v, float* r, float* g, float* b)
{
    const float c = s * v;
    if (h < 0.0f) {
        h = float(h + 2.0 * pi);
    }
    // The hue in sixths of a turn.
    const float x = float(h * 180.0 / pi / 60.0);
    const float X = (1.0f - std::fabs(std::fmod(x, 2.0f) - 1.0f)) * c;
    if (x >= 0.0f && x < 1.0f) {
        *r = c, *g = X, *b = 0.0f;
    } else if (x >= 1.0f && x < 2.0f) {
        *r = X, *g = c, *b = 0.0f;
    } else if (x >= 2.0f && x < 3.0f) {
        *r = 0.0f, *g = c, *b = X;
    } else if (x >= 3.0f && x < 4.0f) {
        *r = 0.0f, *g = X, *b = c;
    } else if (x >= 4.0f && x < 5.0f) {
        *r = X, *g = 0.0f, *b = c;
    } else {
        *r = c, *g = 0.0f, *b = X;
    }
    const float m = v - c;
    *r += m;
    *g += m;
    *b += m;
}

void hsv2rgb_normalized(float h, float s, float v, float* r, float* g, float* b)
{
    float ref_r, ref_g, ref_b;
    hsv2rgb(h, s, v, r, g, b);
    hsv2rgb(h, 0.0f, v, &ref_r, &ref_g, &ref_b);
    const float lum = float(luminance_rec709(*r, *g, *b));
    if (!(lum > 0.001)) {
        return;
    }
    const float factor = float(luminance_rec709(ref_r, ref_g, ref_b)) / lum;
    *r *= factor;
    *g *= factor;
    *b *= factor;
}

void combine_two_samples(float w1, float w2, float* offset, float* total_weight, float* sum_sq_error)
{
    KELVO_CHECK(kelvo_initialized);
    KELVO_CHECK(w1 * w2 >= 0.0f);

    float z;
    if (std::fabs(double(w1) + double(w2)) < 1e-6) {
        z = 0.5f;
    } else {
        z = w2 / (w1 + w2);
    }

    // The GPU interpolates at a limited number of subpixel positions; the
    // weight must be fitted to the position it will really sample at.
    z = round_half_even(z / kelvo_texel_subpixel_precision) * kelvo_texel_subpixel_precision;
    const float a = 1.0f - z;
    *total_weight = (a * w1 + z * w2) / (a * a + z * z);
    *offset = z;
    if (sum_sq_error != nullptr) {
        const float err1 = a * *total_weight - w1;
        const float err2 = z * *total_weight - w2;
        *sum_sq_error = err1 * err1 + err2 * err2;
    }

    KELVO_CHECK(*offset >= 0.0f);
    KELVO_CHECK(*offset <= 1.0f);
}

// ---- end numeric helpers ----

} // namespace kelvo
