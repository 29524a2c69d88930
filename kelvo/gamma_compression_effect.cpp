#include "kelvo/gamma_compression_effect.h"

#include "kelvo/effect_util.h"
#include "kelvo/image_format.h"
#include "kelvo/log.h"

namespace kelvo {

namespace {

// Clamps first: sqrt() of a negative channel is undefined, and the curves are
// only defined on 0..1. Per channel x, with s = sqrt(x): c0 + c1 s + ... +
// c4 s^4 above beta, x * linear_scale at or below it.
const char gamma_compression_frag[] = R"GLSL(
 
 uniform float PREFIX(linear_scale); 
 uniform float PREFIX(c0), PREFIX(c1), PREFIX(c2), PREFIX(c3), PREFIX(c4); 
 uniform float PREFIX(beta); 
 
 vec4 FUNCNAME(vec2 tc) {
 vec4 x = INPUT(tc);
 
 x.rgb = clamp(x.rgb, 0.0, 1.0); 
 
 vec3 a = x.rgb * PREFIX(linear_scale); 
 
 vec3 s = sqrt(x.rgb); 
 vec3 b = PREFIX(c0) + (PREFIX(c1) + (PREFIX(c2) + (PREFIX(c3) + PREFIX(c4) * s) * s) * s) * s; 
 
 vec3 f = vec3(greaterThan(x.rgb, vec3(PREFIX(beta)))); 
 x = vec4(mix(a, b, f), x.a); 
 
 return x; 
 }
)GLSL";

// GAMMA_LINEAR: the output wants linear light.
const char gamma_compression_passthrough_frag[] = R"GLSL(
 vec4 FUNCNAME(vec2 tc)
 { 
 return INPUT(tc); 
 }
 
)GLSL";

// Refuses an unknown curve at compile time: the phase then gets no program,
// which the chain already handles as a failed compile.
const char gamma_compression_unknown_curve_frag[] = R"GLSL(
#error GammaCompressionEffect: unknown destination_curve
)GLSL";

struct CurveConstants {
    float linear_scale, c0, c1, c2, c3, c4, beta;
};

// Fourth-degree fits in sqrt(x) of the published curves, within 0.0008 over
// 0..1: 1.055 x^(1/2.4) - 0.055 (IEC 61966-2-1), 1.099 x^0.45 - 0.099
// (ITU-R BT.601/709), 1.0993 x^0.45 - 0.0993 (ITU-R BT.2020, 12 bits). The
// decimals are the shortest ones that give exactly these floats.
const CurveConstants compression_constants[] = {
    // GAMMA_sRGB
    { 12.92f, -0.03679676f, 1.4438031f, -0.9239781f, 0.80604917f, -0.28915587f, 0.0031308f },
    // GAMMA_REC_601/709
    { 4.5f, -0.08541688f, 1.2927934f, -0.40704176f, 0.29238918f, -0.092737f, 0.018f },
    // GAMMA_REC_2020_12_BIT
    { 4.5f, -0.08569685f, 1.2930009f, -0.40672913f, 0.29197413f, -0.09256206f, 0.0181f },
};

bool has_polynomial(int curve)
{
    return curve == GAMMA_sRGB || curve == GAMMA_REC_709 || curve == GAMMA_REC_2020_12_BIT;
}

} // namespace

GammaCompressionEffect::GammaCompressionEffect()
    : destination_curve(GAMMA_LINEAR)
{
    register_int("destination_curve", &destination_curve);
}

std::string GammaCompressionEffect::output_fragment_shader()
{
    if (destination_curve == GAMMA_LINEAR) {
        return gamma_compression_passthrough_frag;
    }
    if (has_polynomial(destination_curve)) {
        return gamma_compression_frag;
    }
    kelvo_log("GammaCompressionEffect: destination_curve %d is not a gamma curve (0 to 3); no program\n",
              destination_curve);
    return gamma_compression_unknown_curve_frag;
}

void GammaCompressionEffect::set_gl_state(GLuint glsl_program_num, const std::string& prefix, unsigned* sampler_num)
{
    Effect::set_gl_state(glsl_program_num, prefix, sampler_num);
    if (!has_polynomial(destination_curve)) {
        return;
    }
    const CurveConstants& k = compression_constants[destination_curve - GAMMA_sRGB];
    set_uniform_float(glsl_program_num, prefix, "linear_scale", k.linear_scale);
    set_uniform_float(glsl_program_num, prefix, "c0", k.c0);
    set_uniform_float(glsl_program_num, prefix, "c1", k.c1);
    set_uniform_float(glsl_program_num, prefix, "c2", k.c2);
    set_uniform_float(glsl_program_num, prefix, "c3", k.c3);
    set_uniform_float(glsl_program_num, prefix, "c4", k.c4);
    set_uniform_float(glsl_program_num, prefix, "beta", k.beta);
}

} // namespace kelvo
