#include "kelvo/gamma_curve.h"

#include "kelvo/effect_util.h"
#include "kelvo/hdr_transfer.h"
#include "kelvo/image_format.h"
#include "kelvo/log.h"

namespace kelvo {

namespace {

struct CurveFits {
    GammaCurveFit expansion;
    GammaCurveFit compression;
};

// Fourth-degree fits within 0.0008 of the published curves over 0..1:
// 1.055 x^(1/2.4) - 0.055 (IEC 61966-2-1), 1.099 x^0.45 - 0.099 (ITU-R
// BT.601/709) and 1.0993 x^0.45 - 0.0993 (ITU-R BT.2020, 12 bits), in sqrt(x)
// for compression, and of their inverses for expansion. The decimals are the
// shortest ones that give exactly these floats. Expansion of curves 2 and 3
// both switches to the polynomial above 0.08145, not at 4.5 * 0.018.
const CurveFits curve_fits[] = {
    // GAMMA_sRGB
    { { 0.07739938f, 0.0013244696f, 0.022274166f, 0.5917615f, 0.47335324f, -0.08880738f, 0.04045f },
      { 12.92f, -0.03679676f, 1.4438031f, -0.9239781f, 0.80604917f, -0.28915587f, 0.0031308f } },
    // GAMMA_REC_601/709
    { { 0.22222222f, 0.0051370286f, 0.09802597f, 0.7255769f, 0.2135068f, -0.042250946f, 0.08145f },
      { 4.5f, -0.08541688f, 1.2927934f, -0.40704176f, 0.29238918f, -0.092737f, 0.018f } },
    // GAMMA_REC_2020_12_BIT
    { { 0.22222222f, 0.0051675458f, 0.09835586f, 0.725482f, 0.21312912f, -0.042138774f, 0.08145f },
      { 4.5f, -0.08569685f, 1.2930009f, -0.40672913f, 0.29197413f, -0.09256206f, 0.0181f } },
};

} // namespace

const GammaCurveFit* gamma_curve_fit(int curve, bool expanding)
{
    if (curve != GAMMA_sRGB && curve != GAMMA_REC_709 && curve != GAMMA_REC_2020_12_BIT) {
        return nullptr;
    }
    const CurveFits& fits = curve_fits[curve - GAMMA_sRGB];
    return expanding ? &fits.expansion : &fits.compression;
}

void set_gamma_curve_uniforms(GLuint glsl_program_num, const std::string& prefix, int curve, bool expanding)
{
    const GammaCurveFit* fit = gamma_curve_fit(curve, expanding);
    if (!fit) {
        return;
    }
    set_uniform_float(glsl_program_num, prefix, "linear_scale", fit->linear_scale);
    set_uniform_float(glsl_program_num, prefix, "c0", fit->c0);
    set_uniform_float(glsl_program_num, prefix, "c1", fit->c1);
    set_uniform_float(glsl_program_num, prefix, "c2", fit->c2);
    set_uniform_float(glsl_program_num, prefix, "c3", fit->c3);
    set_uniform_float(glsl_program_num, prefix, "c4", fit->c4);
    set_uniform_float(glsl_program_num, prefix, "beta", fit->beta);
}

std::string gamma_curve_snippet(int curve, bool expanding, float peak, const char* polynomial,
                                const char* pass_through, const char* effect, const char* parameter)
{
    if (curve == GAMMA_LINEAR) {
        return pass_through;
    }
    if (gamma_curve_fit(curve, true) != nullptr) {
        return polynomial;
    }
    std::string published = hdr_curve_snippet(curve, expanding, peak);
    if (!published.empty()) {
        return published;
    }
    kelvo_log("%s: %s %d is not a gamma curve (0 to 3, 16, 18 or 100); no program\n", effect, parameter, curve);
    // Refused at compile time: the chain already handles a failed compile.
    return std::string("\n#error ") + effect + ": unknown " + parameter + "\n";
}

} // namespace kelvo
