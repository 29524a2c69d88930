#include "kelvo/dither_effect.h"

#include "kelvo/diagnostics.h"
#include "kelvo/effect_util.h"
#include "kelvo/init.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace kelvo {

namespace {

// The noise is one value for red, green and blue alike (the same offset on
// all three keeps the noise free of colour); alpha stays as it is. On GPUs
// that truncate instead of rounding when storing, NEED_EXPLICIT_ROUND rounds
// all four channels to the output's steps here.
const char dither_frag[] = R"GLSL(
 uniform sampler2D PREFIX(dither_tex); 
 uniform vec2 PREFIX(tc_scale); 
 uniform float PREFIX(round_fac), PREFIX(inv_round_fac); 
 
 vec4 FUNCNAME(vec2 tc) {
 vec4 result = INPUT(tc);
 
 result.rgb += tex2D(PREFIX(dither_tex), tc * PREFIX(tc_scale)).xxx; 
 
 
#if NEED_EXPLICIT_ROUND
 result = round(result * vec4(PREFIX(round_fac))) * vec4(PREFIX(inv_round_fac));
 
#endif
 
 return result; 
 }
)GLSL";

// Larger outputs repeat the pattern; 128 x 128 is enough that the repeat
// does not show.
const int max_noise_texture_size = 128;

} // namespace

DitherEffect::DitherEffect()
    : output_width(1280),
      output_height(720),
      num_bits(8),
      last_width(-1),
      last_height(-1),
      last_num_bits(-1),
      texture_width(0),
      texture_height(0),
      texnum(0)
{
    register_int("output_width", &output_width);
    register_int("output_height", &output_height);
    register_int("num_bits", &num_bits);

    glGenTextures(1, &texnum);
    check_error();
}

DitherEffect::~DitherEffect()
{
    glDeleteTextures(1, &texnum);
    check_error();
}

std::string DitherEffect::output_fragment_shader()
{
    char define[64];
    snprintf(define, sizeof(define), "#define NEED_EXPLICIT_ROUND %d\n",
             (kelvo_num_wrongly_rounded > 0 && kelvo_shader_rounding_supported) ? 1 : 0);
    return std::string(define) + dither_frag;
}

void DitherEffect::update_texture(GLuint, const std::string&, unsigned* sampler_num)
{
    const int width = output_width;
    const int height = output_height;
    texture_width = std::min(width, max_noise_texture_size);
    texture_height = std::min(height, max_noise_texture_size);

    // About one output step; the noise spans half of it either side of zero.
    // Exact for every bit depth, where (1 << num_bits) would overflow an int
    // from 31 bits on.
    const float amplitude = std::ldexp(1.0f, -num_bits);

    // A linear congruential generator (multiplier 1103515245, increment
    // 12345, 31-bit result) seeded from the size alone, so that the pattern
    // is the same for every frame and every instance of one size.
    uint32_t seed = (uint32_t(width) << 16) ^ uint32_t(height);
    std::vector<float> dither_noise(size_t(texture_width) * size_t(texture_height));
    for (float& texel : dither_noise) {
        seed = seed * 1103515245u + 12345u;
        seed &= 0x7fffffffu;
        const float normalized = float(seed) * 0x1p-31f - 0.5f;
        texel = normalized * amplitude;
    }

    glActiveTexture(GL_TEXTURE0 + *sampler_num);
    check_error();
    glBindTexture(GL_TEXTURE_2D, texnum);
    check_error();
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    check_error();
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    check_error();
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    check_error();
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    check_error();

    glTexImage2D(GL_TEXTURE_2D, 0, GL_R16F, texture_width, texture_height, 0, GL_RED, GL_FLOAT,
                 dither_noise.data());
    check_error();
}

void DitherEffect::set_gl_state(GLuint glsl_program_num, const std::string& prefix, unsigned* sampler_num)
{
    Effect::set_gl_state(glsl_program_num, prefix, sampler_num);

    const int width = output_width;
    const int height = output_height;
    KELVO_CHECK(width > 0);
    KELVO_CHECK(height > 0);
    KELVO_CHECK(num_bits > 0);

    if (width != last_width || height != last_height || num_bits != last_num_bits) {
        update_texture(glsl_program_num, prefix, sampler_num);
        last_width = width;
        last_height = height;
        last_num_bits = num_bits;
    }

    glActiveTexture(GL_TEXTURE0 + *sampler_num);
    check_error();
    glBindTexture(GL_TEXTURE_2D, texnum);
    check_error();

    set_uniform_int(glsl_program_num, prefix, "dither_tex", int(*sampler_num));
    ++*sampler_num;

    // One noise texel per output pixel.
    const float tc_scale[] = {float(width) / float(texture_width), float(height) / float(texture_height)};
    set_uniform_vec2(glsl_program_num, prefix, "tc_scale", tc_scale);

    // The output's largest code value, 2^num_bits - 1, as a float.
    const float round_fac = float(std::ldexp(1.0, num_bits) - 1.0);
    set_uniform_float(glsl_program_num, prefix, "round_fac", round_fac);
    set_uniform_float(glsl_program_num, prefix, "inv_round_fac", 1.0f / round_fac);
}

} // namespace kelvo
