/*
 * Converts between PQ or HLG code values and light, once as double-precision functions and once as
 * GLSL text put together at run time. For a snippet, hdr_curve_snippet picks the direction, writes
 * the function's name into a small body and puts the text of hdr_curve_functions in front. The
 * absolute linear curve needs only a scale factor, so its snippets are complete constants. PREFIX,
 * FUNCNAME and INPUT stay in the returned text for the program assembly to resolve. The CPU
 * functions for PQ work in cd/m^2, whereas the GLSL works relative to SDR white.
 */
#include "kelvo/hdr_transfer.h"

#include "kelvo/image_format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kelvo {

namespace {

// SMPTE ST 2084, exactly as published (ratios of integers).
const double pq_m1 = 2610.0 / 16384.0;
const double pq_m2 = 2523.0 / 4096.0 * 128.0;
// c1 equals c3 - c2 + 1 (18.6875 - 18.8515625 + 1 = 0.8359375), which makes full luminance encode
// to exactly 1. The GLSL text repeats these five values as decimals, so both sets must change
// together.
const double pq_c1 = 3424.0 / 4096.0;
const double pq_c2 = 2413.0 / 4096.0 * 32.0;
const double pq_c3 = 2392.0 / 4096.0 * 32.0;

// Every linear stage is relative to SDR white; PQ's unit is 10000 cd/m^2.
const char pq_functions[] = R"GLSL(
 const float PREFIX(pq_m1) = 0.1593017578125; 
 const float PREFIX(pq_m2) = 78.84375; 
 const float PREFIX(pq_c1) = 0.8359375; 
 const float PREFIX(pq_c2) = 18.8515625; 
 const float PREFIX(pq_c3) = 18.6875; 
 
 vec3 PREFIX(pq_to_relative)(vec3 code) {
 vec3 e = pow(clamp(code, 0.0, 1.0), vec3(1.0 / PREFIX(pq_m2)));
 vec3 y = pow(max(e - PREFIX(pq_c1), 0.0) / (PREFIX(pq_c2) - PREFIX(pq_c3) * e), vec3(1.0 / PREFIX(pq_m1)));
 return y * (10000.0 / 203.0);
 }
 
 vec3 PREFIX(relative_to_pq)(vec3 light) {
 vec3 p = pow(clamp(light * (203.0 / 10000.0), 0.0, 1.0), vec3(PREFIX(pq_m1)));
 return pow((PREFIX(pq_c1) + PREFIX(pq_c2) * p) / (1.0 + PREFIX(pq_c3) * p), vec3(PREFIX(pq_m2)));
 }
)GLSL";

// ITU-R BT.2100 HLG: the OETF's inverse gives scene light, the OOTF
// (Lw * Ys^(gamma - 1) * E, black at 0) display light, and both directions
// run on BT.2020 luminance. The log's argument is held positive because the
// branch not taken is still evaluated.
const char hlg_functions[] = R"GLSL(
 const float PREFIX(hlg_a) = 0.17883277; 
 const float PREFIX(hlg_b) = 0.28466892; 
 const float PREFIX(hlg_c) = 0.55991073; 
 const vec3 PREFIX(hlg_weights) = vec3(0.2627, 0.678, 0.0593); 
 
 vec3 PREFIX(hlg_to_relative)(vec3 code) {
 vec3 e = clamp(code, 0.0, 1.0);
 vec3 s = mix(e * e / 3.0, (exp((e - PREFIX(hlg_c)) / PREFIX(hlg_a)) + PREFIX(hlg_b)) / 12.0, greaterThan(e, vec3(0.5)));
 float ys = dot(PREFIX(hlg_weights), s);
 float g = ys > 0.0 ? pow(ys, PREFIX(hlg_gamma) - 1.0) : 0.0;
 return s * (g * PREFIX(hlg_peak) / 203.0);
 }
 
 vec3 PREFIX(relative_to_hlg)(vec3 light) {
 vec3 d = max(light, 0.0) * (203.0 / PREFIX(hlg_peak));
 float yd = dot(PREFIX(hlg_weights), d);
 vec3 s = yd > 0.0 ? d * pow(yd, (1.0 - PREFIX(hlg_gamma)) / PREFIX(hlg_gamma)) : vec3(0.0);
 s = clamp(s, 0.0, 1.0);
 return mix(sqrt(3.0 * s), PREFIX(hlg_a) * log(max(12.0 * s - PREFIX(hlg_b), 1e-6)) + PREFIX(hlg_c), greaterThan(s, vec3(1.0 / 12.0)));
 }
)GLSL";

// This is a printf format: the one %s takes the function name, and any other percent sign added
// here would have to be doubled.
const char expansion_body[] = R"GLSL(
 vec4 FUNCNAME(vec2 tc) {
 vec4 x = INPUT(tc);
 x.rgb = PREFIX(%s)(x.rgb);
 return x;
 }
)GLSL";

// Absolute linear light is relative light in other units: no clamp, as for
// GAMMA_LINEAR.
const char absolute_expansion_frag[] = R"GLSL(
 vec4 FUNCNAME(vec2 tc) {
 vec4 x = INPUT(tc);
 x.rgb = x.rgb * (10000.0 / 203.0);
 return x;
 }
)GLSL";

const char absolute_compression_frag[] = R"GLSL(
 vec4 FUNCNAME(vec2 tc) {
 vec4 x = INPUT(tc);
 x.rgb = x.rgb * (203.0 / 10000.0);
 return x;
 }
)GLSL";

} // namespace

double pq_encode_luminance(double cd_m2)
{
    // The clamp keeps the base of pow from going negative. As an example, 203 cd/m^2 gives y =
    // 0.0203 and a code of about 0.58.
    const double y = std::min(std::max(cd_m2 / 10000.0, 0.0), 1.0);
    const double p = std::pow(y, pq_m1);
    return std::pow((pq_c1 + pq_c2 * p) / (1.0 + pq_c3 * p), pq_m2);
}

double pq_decode_luminance(double code)
{
    const double e = std::pow(std::min(std::max(code, 0.0), 1.0), 1.0 / pq_m2);
    // Codes near 0 bring e below c1, and the max turns them into black. As e is at most 1, the
    // divisor stays at or above c2 - c3 = 0.1640625 and cannot reach zero.
    return 10000.0 * std::pow(std::max(e - pq_c1, 0.0) / (pq_c2 - pq_c3 * e), 1.0 / pq_m1);
}

double hlg_system_gamma(double display_peak)
{
    // The peak must be above 0 for the logarithm. A peak of 10000 gives 1.2 + 0.42 = 1.62.
    return 1.2 + 0.42 * std::log10(display_peak / 1000.0);
}

std::string glsl_float_literal(double value)
{
    char text[64];
    // Nine significant digits are enough to restore any float. A whole number such as 1000 prints
    // without a dot and would be an int in GLSL, so it becomes 1000.0; an exponent already marks a
    // float.
    snprintf(text, sizeof(text), "%.9g", value);
    std::string literal = text;
    if (literal.find_first_of(".e") == std::string::npos) {
        literal += ".0";
    }
    return literal;
}

std::string hdr_curve_functions(int curve, float peak)
{
    if (curve == GAMMA_PQ) {
        return pq_functions;
    }
    if (curve == GAMMA_HLG) {
        // The peak is resolved first, so that the gamma is computed from the same value the shader
        // gets: 0 becomes 1000 and yields gamma 1.2. Both constants precede the functions because
        // GLSL needs a declaration before its use.
        const double display_peak = effective_peak_luminance(peak);
        return "\n const float PREFIX(hlg_peak) = " + glsl_float_literal(display_peak) +
               "; \n const float PREFIX(hlg_gamma) = " + glsl_float_literal(hlg_system_gamma(display_peak)) +
               "; \n" + hlg_functions;
    }
    return std::string();
}

std::string hdr_curve_snippet(int curve, bool expanding, float peak)
{
    // Tested ahead of is_hdr_curve, which is false for this curve and would send it to the empty
    // string.
    if (curve == GAMMA_LINEAR_ABSOLUTE) {
        return expanding ? absolute_expansion_frag : absolute_compression_frag;
    }
    if (!is_hdr_curve(curve)) {
        return std::string();
    }
    const char* function = nullptr;
    if (curve == GAMMA_PQ) {
        function = expanding ? "pq_to_relative" : "relative_to_pq";
    } else {
        function = expanding ? "hlg_to_relative" : "relative_to_hlg";
    }
    char body[256];
    snprintf(body, sizeof(body), expansion_body, function);
    // The body calls one of the functions, so their text has to come first.
    return hdr_curve_functions(curve, peak) + body;
}

} // namespace kelvo
