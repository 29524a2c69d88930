#include "kelvo/gamma_expansion_effect.h"

#include "kelvo/effect_util.h"
#include "kelvo/image_format.h"
#include "kelvo/log.h"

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

// Refuses an unknown curve at compile time: the phase then gets no program,
// which the chain already handles as a failed compile.
const char gamma_expansion_unknown_curve_frag[] = R"GLSL(
#error GammaExpansionEffect: unknown source_curve
)GLSL";

struct CurveConstants {
    float linear_scale, c0, c1, c2, c3, c4, beta;
};

// Fourth-degree fits of the inverse curves, within 0.0008 of the published
// formulas over 0..1 (IEC 61966-2-1; ITU-R BT.601/709; ITU-R BT.2020 12-bit).
// The decimals are the shortest ones that give exactly these floats. Curves 2
// and 3 both switch to the polynomial above 0.08145, not at 4.5 * 0.018.
const CurveConstants expansion_constants[] = {
    // GAMMA_sRGB
    { 0.07739938f, 0.0013244696f, 0.022274166f, 0.5917615f, 0.47335324f, -0.08880738f, 0.04045f },
    // GAMMA_REC_601/709
    { 0.22222222f, 0.0051370286f, 0.09802597f, 0.7255769f, 0.2135068f, -0.042250946f, 0.08145f },
    // GAMMA_REC_2020_12_BIT
    { 0.22222222f, 0.0051675458f, 0.09835586f, 0.725482f, 0.21312912f, -0.042138774f, 0.08145f },
};

bool has_polynomial(int curve)
{
    return curve == GAMMA_sRGB || curve == GAMMA_REC_601 || curve == GAMMA_REC_2020_12_BIT;
}

} // namespace

GammaExpansionEffect::GammaExpansionEffect()
    : source_curve(GAMMA_LINEAR)
{
    register_int("source_curve", &source_curve);
}

std::string GammaExpansionEffect::output_fragment_shader()
{
    if (source_curve == GAMMA_LINEAR) {
        return gamma_expansion_passthrough_frag;
    }
    if (has_polynomial(source_curve)) {
        return gamma_expansion_frag;
    }
    kelvo_log("GammaExpansionEffect: source_curve %d is not a gamma curve (0 to 3); no program\n",
              source_curve);
    return gamma_expansion_unknown_curve_frag;
}

void GammaExpansionEffect::set_gl_state(GLuint glsl_program_num, const std::string& prefix, unsigned* sampler_num)
{
    Effect::set_gl_state(glsl_program_num, prefix, sampler_num);
    if (!has_polynomial(source_curve)) {
        return;
    }
    const CurveConstants& k = expansion_constants[source_curve - GAMMA_sRGB];
    set_uniform_float(glsl_program_num, prefix, "linear_scale", k.linear_scale);
    set_uniform_float(glsl_program_num, prefix, "c0", k.c0);
    set_uniform_float(glsl_program_num, prefix, "c1", k.c1);
    set_uniform_float(glsl_program_num, prefix, "c2", k.c2);
    set_uniform_float(glsl_program_num, prefix, "c3", k.c3);
    set_uniform_float(glsl_program_num, prefix, "c4", k.c4);
    set_uniform_float(glsl_program_num, prefix, "beta", k.beta);
}

} // namespace kelvo
