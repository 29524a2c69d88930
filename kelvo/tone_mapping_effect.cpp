/*
 * Builds the GLSL text of the whole tone-mapping step on the CPU. output_fragment_shader() checks
 * the four curve and space fields, reduces the source peak and the two colour spaces to constants,
 * and joins curve functions, an encode function, those constants and the fixed body. The body goes
 * last because GLSL needs each name declared before its use. The settings end up as literals in
 * the text, so a changed field shows only in a text built afterwards.
 */
#include "kelvo/tone_mapping_effect.h"

#include "kelvo/colorspace_conversion_effect.h"
#include "kelvo/hdr_transfer.h"
#include "kelvo/image_format.h"
#include "kelvo/log.h"
#include "kelvo/util.h"

#include <Eigen/LU>

namespace kelvo {

namespace {

// The published encodings of the SDR curves, not their fits: the tone
// mapping's result is compared against SDR white and the curve's own codes.
const char srgb_encode[] = R"GLSL(
 vec3 PREFIX(encode)(vec3 c) {
 return mix(12.92 * c, 1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055, greaterThan(c, vec3(0.0031308)));
 }
)GLSL";

// The comparison picks a branch per channel. Both meet at the threshold: at 0.018 the straight
// part gives 4.5 * 0.018 = 0.081 and the power part about 0.081 too, so there is no visible step.
const char rec709_encode[] = R"GLSL(
 vec3 PREFIX(encode)(vec3 c) {
 return mix(4.5 * c, 1.099 * pow(c, vec3(0.45)) - 0.099, greaterThanEqual(c, vec3(0.018)));
 }
)GLSL";

const char rec2020_encode[] = R"GLSL(
 vec3 PREFIX(encode)(vec3 c) {
 return mix(4.5 * c, 1.0993 * pow(c, vec3(0.45)) - 0.0993, greaterThanEqual(c, vec3(0.0181)));
 }
)GLSL";

// Exists so that the body can call PREFIX(encode) whatever the destination curve. Linear output is
// still limited to 0..1, because the body clamps before it encodes.
const char linear_encode[] = R"GLSL(
 vec3 PREFIX(encode)(vec3 c) {
 return c;
 }
)GLSL";

// Follows the constants and functions output_fragment_shader() puts in front:
// PREFIX(decode), PREFIX(gamut), PREFIX(weights), the EETF's PREFIX(knee),
// PREFIX(max_lum) and PREFIX(source_pq) (the source peak's PQ code), and
// PREFIX(encode). The EETF works on PQ codes normalised to the source peak
// (black at 0, so its black-lift term vanishes).
const char tone_mapping_frag[] = R"GLSL(
 vec4 FUNCNAME(vec2 tc) {
 vec4 x = INPUT(tc);
 vec3 rgb = PREFIX(decode)(x.rgb);
 
 float m = max(max(rgb.r, rgb.g), rgb.b);
 float e1 = PREFIX(relative_to_pq)(vec3(m)).r / PREFIX(source_pq);
 if (e1 > PREFIX(knee)) {
 float t = (e1 - PREFIX(knee)) / (1.0 - PREFIX(knee));
 float t2 = t * t, t3 = t2 * t;
 float e2 = (2.0 * t3 - 3.0 * t2 + 1.0) * PREFIX(knee) + (t3 - 2.0 * t2 + t) * (1.0 - PREFIX(knee))
 + (-2.0 * t3 + 3.0 * t2) * PREFIX(max_lum);
 rgb *= PREFIX(pq_to_relative)(vec3(min(e2, 1.0) * PREFIX(source_pq))).r / m;
 }
 
 rgb = PREFIX(gamut) * rgb;
 float y = clamp(dot(PREFIX(weights), rgb), 0.0, 1.0);
 float s = 1.0;
 for (int i = 0; i < 3; ++i) {
 if (rgb[i] < 0.0) {
 s = min(s, y / (y - rgb[i]));
 } else if (rgb[i] > 1.0) {
 s = min(s, (1.0 - y) / (rgb[i] - y));
 }
 }
 rgb = clamp(vec3(y) + s * (rgb - vec3(y)), 0.0, 1.0);
 
 x.rgb = PREFIX(encode)(rgb);
 return x;
 }
)GLSL";

const char tone_mapping_refused_frag[] = R"GLSL(
#error ToneMappingEffect: unknown curve or colour space
)GLSL";

// Null stands for every curve that cannot be a destination, PQ and HLG included. The caller must
// test for it before appending the result to a std::string, which does not accept a null pointer.
const char* encode_of(int curve)
{
    switch (curve) {
    case GAMMA_LINEAR:
        return linear_encode;
    case GAMMA_sRGB:
        return srgb_encode;
    case GAMMA_REC_709:
        return rec709_encode;
    case GAMMA_REC_2020_12_BIT:
        return rec2020_encode;
    default:
        return nullptr;
    }
}

// The fields are plain ints and may hold any value, so this has to pass before they are cast to
// Colorspace. It relies on the enum having no gaps between the two ends.
bool is_known_space(int space)
{
    return space >= COLORSPACE_sRGB && space <= COLORSPACE_REC_2020;
}

std::string float_constant(const char* name, double value)
{
    return std::string(" const float PREFIX(") + name + ") = " + glsl_float_literal(value) + "; \n";
}

} // namespace

ToneMappingEffect::ToneMappingEffect()
    : source_curve(GAMMA_PQ), source_space(COLORSPACE_REC_2020), destination_space(COLORSPACE_sRGB),
      destination_curve(GAMMA_sRGB), source_peak(0.0f)
{
    register_int("source_curve", &source_curve);
    register_int("source_space", &source_space);
    register_int("destination_space", &destination_space);
    register_int("destination_curve", &destination_curve);
    register_float("source_peak", &source_peak);
}

std::string ToneMappingEffect::output_fragment_shader()
{
    const char* encode = encode_of(destination_curve);
    if (!is_hdr_curve(source_curve) || encode == nullptr || !is_known_space(source_space) ||
        !is_known_space(destination_space)) {
        kelvo_log("ToneMappingEffect: source_curve %d, destination_curve %d, source_space %d, destination_space "
                  "%d: not an HDR curve to an SDR or linear one between colour spaces 0 to 4; no program\n",
                  source_curve, destination_curve, source_space, destination_space);
        return tone_mapping_refused_frag;
    }

    // BT.2390 with the target's white and peak both at SDR white.
    const double peak = effective_peak_luminance(source_peak);
    // The EETF's scale runs from 0 to 1 at the source peak, and max_lum is where SDR white falls
    // on it. For a peak of 1000 cd/m^2 the PQ codes are about 0.752 and 0.581, so max_lum is about
    // 0.772 and the knee 1.5 * 0.772 - 0.5 = 0.66. The body's cubic starts at the knee with slope
    // 1 and reaches max_lum at the peak.
    const double source_pq = pq_encode_luminance(peak);
    const double max_lum = pq_encode_luminance(SDR_WHITE_LUMINANCE) / source_pq;
    // A source no brighter than SDR white needs no compression: the knee
    // moves above every value.
    const double knee = max_lum >= 1.0 ? 2.0 : 1.5 * max_lum - 0.5;

    const Eigen::Matrix3d to_destination =
        ColorspaceConversionEffect::get_xyz_matrix(static_cast<Colorspace>(destination_space));
    // Read from right to left: linear source RGB to XYZ, then XYZ to linear destination RGB. It
    // holds for linear light only, which is why the body applies it between decode and encode.
    const Eigen::Matrix3d gamut =
        to_destination.inverse() * ColorspaceConversionEffect::get_xyz_matrix(static_cast<Colorspace>(source_space));
    // The Y row of the destination's RGB to XYZ matrix, hence luminance in destination primaries.
    // The body pulls a colour towards this grey until its worst channel fits: with y = 0.5 and a
    // channel at 1.5, s = 0.5 / 1.0 = 0.5, and the channel lands on 0.5 + 0.5 * 1.0 = 1.0.
    const Eigen::Vector3d weights = to_destination.row(1).transpose();

    // Needed for an HLG source too, since the EETF in the body works on PQ codes whatever the
    // input curve is. The decode wrapper below gives the body one name for either source.
    std::string text = hdr_curve_functions(GAMMA_PQ, 0.0f);
    if (source_curve == GAMMA_HLG) {
        text += hdr_curve_functions(GAMMA_HLG, source_peak);
        text += "\n vec3 PREFIX(decode)(vec3 code) { return PREFIX(hlg_to_relative)(code); }\n";
    } else {
        text += "\n vec3 PREFIX(decode)(vec3 code) { return PREFIX(pq_to_relative)(code); }\n";
    }
    text += encode;
    text += "\n" + float_constant("source_pq", source_pq) + float_constant("max_lum", max_lum) +
            float_constant("knee", knee);
    text += " const vec3 PREFIX(weights) = vec3(" + glsl_float_literal(weights(0)) + ", " +
            glsl_float_literal(weights(1)) + ", " + glsl_float_literal(weights(2)) + "); \n";
    text += output_glsl_mat3("PREFIX(gamut)", gamut);
    return text + tone_mapping_frag;
}

} // namespace kelvo
