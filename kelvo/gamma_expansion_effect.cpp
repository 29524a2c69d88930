#include "kelvo/gamma_expansion_effect.h"

#include "kelvo/gamma_curve.h"
#include "kelvo/image_format.h"

namespace kelvo {

namespace {

// Per channel v: c0 + c1 v + ... + c4 v^4 above beta, v * linear_scale at or
// below it. No clamp: values above 1 are extrapolated by the polynomial.
const char gamma_expansion_frag[] = R"GLSL(
 
 uniform float PREFIX(linear_scale); 
 uniform float PREFIX(c0), PREFIX(c1), PREFIX(c2), PREFIX(c3), PREFIX(c4); 
 uniform float PREFIX(beta); 
 
 vec4 FUNCNAME(vec2 tc) {
 vec4 x = INPUT(tc);
 
 vec3 a = x.rgb * PREFIX(linear_scale); 
 
 vec3 b = PREFIX(c0) + (PREFIX(c1) + (PREFIX(c2) + (PREFIX(c3) + PREFIX(c4) * x.rgb) * x.rgb) * x.rgb) * x.rgb; 
 
 vec3 f = vec3(greaterThan(x.rgb, vec3(PREFIX(beta)))); 
 x = vec4(mix(a, b, f), x.a); 
 
 return x; 
 }
)GLSL";

// GAMMA_LINEAR: the values already are linear light.
const char gamma_expansion_passthrough_frag[] = R"GLSL(
 vec4 FUNCNAME(vec2 tc)
 { 
 return INPUT(tc);
 }
 
)GLSL";

} // namespace

GammaExpansionEffect::GammaExpansionEffect()
    : source_curve(GAMMA_LINEAR)
{
    register_int("source_curve", &source_curve);
}

std::string GammaExpansionEffect::output_fragment_shader()
{
    return gamma_curve_snippet(source_curve, true, peak_luminance, gamma_expansion_frag, gamma_expansion_passthrough_frag,
                               "GammaExpansionEffect", "source_curve");
}

void GammaExpansionEffect::set_gl_state(GLuint glsl_program_num, const std::string& prefix, unsigned* sampler_num)
{
    Effect::set_gl_state(glsl_program_num, prefix, sampler_num);
    set_gamma_curve_uniforms(glsl_program_num, prefix, source_curve, true);
}

} // namespace kelvo
