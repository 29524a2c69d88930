// The polynomial fits of the transfer curves, shared by gamma expansion and
// compression: one table per curve, read in either direction. Each fit is a
// linear segment up to beta and a fourth-degree polynomial above it (in the
// value itself when expanding, in its square root when compressing).
#ifndef KELVO_GAMMA_CURVE_H
#define KELVO_GAMMA_CURVE_H

#include <epoxy/gl.h>

#include <string>

namespace kelvo {

struct GammaCurveFit {
    float linear_scale, c0, c1, c2, c3, c4, beta;
};

// The fit of curve (a GammaCurve) for decoding into linear light (expanding)
// or for encoding linear light (compressing); null for GAMMA_LINEAR and for
// anything that is no curve.
const GammaCurveFit* gamma_curve_fit(int curve, bool expanding);

// Program current, GL worker: when curve has a fit in that direction,
// uploads its seven constants as the floats prefix_linear_scale,
// prefix_c0 ... prefix_c4, prefix_beta, in that order; else nothing.
void set_gamma_curve_uniforms(GLuint glsl_program_num, const std::string& prefix, int curve, bool expanding);

// A gamma effect's snippet for curve: pass_through for GAMMA_LINEAR,
// polynomial for a curve with a fit, the published equations of an HDR
// curve or of GAMMA_LINEAR_ABSOLUTE in the effect's direction (expanding;
// peak is HLG's display peak, 0 for the default), and for anything else,
// after a log line naming the effect and its curve parameter, a text that
// does not compile (the phase then gets no program).
std::string gamma_curve_snippet(int curve, bool expanding, float peak, const char* polynomial,
                                const char* pass_through, const char* effect, const char* parameter);

} // namespace kelvo

#endif
