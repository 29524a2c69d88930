// The high-dynamic-range transfer curves: SMPTE ST 2084 (PQ) and ARIB
// STD-B67 / ITU-R BT.2100 HLG with its OOTF, evaluated by their published
// equations (no fits), on the CPU in double precision and as GLSL in float.
// Linear light leaves and enters them relative to SDR reference white
// (1.0 = SDR_WHITE_LUMINANCE cd/m^2), the unit of every linear-light stage
// of a graph; PQ's own unit is 10000 cd/m^2 (GAMMA_LINEAR_ABSOLUTE).
#ifndef KELVO_HDR_TRANSFER_H
#define KELVO_HDR_TRANSFER_H

#include <string>

namespace kelvo {

// PQ code value (0..1) of a luminance in cd/m^2 and back; the luminance is
// clamped to 0..10000, the code to 0..1.
double pq_encode_luminance(double cd_m2);
double pq_decode_luminance(double code);

// HLG's system gamma for a display peak in cd/m^2 (1.2 at 1000).
double hlg_system_gamma(double display_peak);

// The snippet of a gamma expansion (expanding) or compression for an HDR
// curve or GAMMA_LINEAR_ABSOLUTE; empty for any other curve. peak is the HLG
// display peak in cd/m^2 (0: the default), baked into the text.
std::string hdr_curve_snippet(int curve, bool expanding, float peak);

// GLSL functions named PREFIX(name), for snippets that decode or encode
// inside their own body. GAMMA_PQ: vec3 PREFIX(pq_to_relative)(vec3 code)
// and vec3 PREFIX(relative_to_pq)(vec3 light). GAMMA_HLG:
// PREFIX(hlg_to_relative) and PREFIX(relative_to_hlg), with the OOTF at peak
// (0: the default) on BT.2020 luminance weights. Empty for other curves.
std::string hdr_curve_functions(int curve, float peak);

// A float as a GLSL literal that reads back as the same float.
std::string glsl_float_literal(double value);

} // namespace kelvo

#endif
