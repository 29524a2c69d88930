// Numeric helpers without GL: exact conversions between floating-point
// formats, HSV colours and the reduction of filter taps to bilinear samples.
// Pure functions (combine_two_samples also reads the texel precision set by
// init_kelvo); any thread.
#ifndef KELVO_NUMERIC_H
#define KELVO_NUMERIC_H

#include <cstdint>

namespace kelvo {

// Exact conversions between IEEE 754 bit patterns, rounding to nearest even.
double fp16_to_fp64(uint16_t x);
uint16_t fp64_to_fp16(double x);
double fp32_to_fp64(uint32_t x);
uint32_t fp64_to_fp32(double x);

void hsv2rgb(float h, float s, float v, float* r, float* g, float* b);
void hsv2rgb_normalized(float h, float s, float v, float* r, float* g, float* b);

// Reduces two neighbouring filter taps to one bilinear sample. Needs
// init_kelvo() for the texel subpixel precision.
void combine_two_samples(float w1, float w2, float* offset, float* total_weight, float* sum_sq_error);

} // namespace kelvo

#endif
