#include "kelvo/gamma_compression_effect.h"

#include "kelvo/gamma_curve.h"
#include "kelvo/image_format.h"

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

} // namespace

GammaCompressionEffect::GammaCompressionEffect()
    : destination_curve(GAMMA_LINEAR)
{
    register_int("destination_curve", &destination_curve);
}

std::string GammaCompressionEffect::output_fragment_shader()
{
    return gamma_curve_snippet(destination_curve, false, peak_luminance, gamma_compression_frag, gamma_compression_passthrough_frag,
                               "GammaCompressionEffect", "destination_curve");
}

void GammaCompressionEffect::set_gl_state(GLuint glsl_program_num, const std::string& prefix, unsigned* sampler_num)
{
    Effect::set_gl_state(glsl_program_num, prefix, sampler_num);
    set_gamma_curve_uniforms(glsl_program_num, prefix, destination_curve, false);
}

} // namespace kelvo
