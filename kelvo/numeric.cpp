// The numeric helpers belong to the unit kelvo/util (this file is its
// arithmetic without GL), so their messages name that unit.
#define KELVO_SOURCE_UNIT "kelvo/util"
#include "kelvo/numeric.h"

#include "kelvo/diagnostics.h"
#include "kelvo/init.h"

#include <cmath>
#include <cstring>

namespace kelvo {

namespace {

// x / 2^shift, rounded to nearest with ties to even: the one rounding step
// shared by the narrowing conversions below.
uint64_t shift_right_with_round(uint64_t x, unsigned shift)
{
    if (shift > 64) {
        return 0;
    }
    if (shift == 64) {
        // x / 2^64 is below 1; exactly one half (x = 2^63) rounds to even, 0.
        return x > (uint64_t(1) << 63) ? 1 : 0;
    }
    if (shift == 0) {
        return x;
    }
    uint64_t q = x >> shift;
    uint64_t rest = x & ((uint64_t(1) << shift) - 1);
    uint64_t half = uint64_t(1) << (shift - 1);
    if (rest < half) {
        return q;
    }
    if (rest > half) {
        return q + 1;
    }
    return q + (q & 1);
}

uint64_t double_bits(double x)
{
    uint64_t bits;
    memcpy(&bits, &x, sizeof(bits));
    return bits;
}

double double_from_bits(uint64_t bits)
{
    double x;
    memcpy(&x, &bits, sizeof(x));
    return x;
}

// Widens a binary interchange pattern with frac_bits fraction bits and an
// exponent bias of bias_delta below double's (1008 for half, 896 for single).
// Every such value is a double, so nothing is rounded.
double widen_to_fp64(uint64_t sign, unsigned exponent, uint64_t fraction, unsigned max_exponent,
                     unsigned frac_bits, unsigned bias_delta)
{
    const unsigned frac_shift = 52 - frac_bits;
    uint64_t e;
    uint64_t f;
    if (exponent == max_exponent) {
        e = 2047;
        f = fraction << frac_shift;
    } else if (exponent != 0) {
        e = exponent + bias_delta;
        f = fraction << frac_shift;
    } else if (fraction == 0) {
        e = 0;
        f = 0;
    } else {
        // Subnormal: normalise until the leading one sits at the hidden bit.
        e = bias_delta;
        f = fraction;
        while ((f & (uint64_t(1) << frac_bits)) == 0) {
            f <<= 1;
            --e;
        }
        e += 1;
        f = (f & ((uint64_t(1) << frac_bits) - 1)) << frac_shift;
    }
    return double_from_bits((sign << 63) | (e << 52) | f);
}

// Narrows a double to a pattern with frac_bits fraction bits, an exponent
// field of exp_bits bits and bias_delta as above, rounding to nearest even.
uint64_t narrow_from_fp64(double x, unsigned frac_bits, unsigned exp_bits, unsigned bias_delta)
{
    const uint64_t bits = double_bits(x);
    const uint64_t sign = bits >> 63;
    const unsigned e = unsigned((bits >> 52) & 0x7ff);
    const uint64_t f = bits & ((uint64_t(1) << 52) - 1);
    const unsigned drop = 52 - frac_bits;
    const uint64_t max_exponent = (uint64_t(1) << exp_bits) - 1;
    const uint64_t sign_bit = sign << (frac_bits + exp_bits);
    const uint64_t infinity = max_exponent << frac_bits;

    if (e == 0) {
        // Zero, or a double subnormal far below the smallest target subnormal.
        return sign_bit;
    }
    if (e == 2047) {
        if (f == 0) {
            return sign_bit | infinity;
        }
        uint64_t payload = f >> drop;
        return sign_bit | infinity | (payload != 0 ? payload : 1);
    }
    if (e <= bias_delta) {
        // Below the smallest normal: count units of the smallest subnormal.
        // A result of 1 << frac_bits is the smallest normal, whose pattern is
        // that same number.
        uint64_t fraction = shift_right_with_round((uint64_t(1) << 52) | f, bias_delta + drop + 1 - e);
        return sign_bit | fraction;
    }
    uint64_t fraction = shift_right_with_round(f, drop);
    uint64_t exponent = e - bias_delta;
    if (fraction == (uint64_t(1) << frac_bits)) {
        fraction = 0;
        exponent += 1;
    }
    if (exponent >= max_exponent) {
        return sign_bit | infinity;
    }
    return sign_bit | (exponent << frac_bits) | fraction;
}

const double pi = 3.14159265358979323846;

// Rec. 709 luma weights, summed red and green first.
double luminance_rec709(float r, float g, float b)
{
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

// Ties to even whatever rounding mode the calling thread has set, so that a
// filter's sample positions do not depend on the caller's floating-point
// environment.
float round_half_even(float x)
{
    float lower = std::floor(x);
    float diff = x - lower;
    if (diff > 0.5f) {
        return lower + 1.0f;
    }
    if (diff < 0.5f) {
        return lower;
    }
    return std::fmod(lower, 2.0f) == 0.0f ? lower : lower + 1.0f;
}

} // namespace

double fp16_to_fp64(uint16_t x)
{
    return widen_to_fp64(x >> 15, (x >> 10) & 0x1f, x & 0x3ff, 31, 10, 1008);
}

uint16_t fp64_to_fp16(double x)
{
    return uint16_t(narrow_from_fp64(x, 10, 5, 1008));
}

double fp32_to_fp64(uint32_t x)
{
    return widen_to_fp64(x >> 31, (x >> 23) & 0xff, x & 0x7fffff, 255, 23, 896);
}

uint32_t fp64_to_fp32(double x)
{
    return uint32_t(narrow_from_fp64(x, 23, 8, 896));
}

void hsv2rgb(float h, float s, float v, float* r, float* g, float* b)
{
    const float c = s * v;
    if (h < 0.0f) {
        h = float(h + 2.0 * pi);
    }
    // The hue in sixths of a turn.
    const float x = float(h * 180.0 / pi / 60.0);
    const float X = (1.0f - std::fabs(std::fmod(x, 2.0f) - 1.0f)) * c;
    if (x >= 0.0f && x < 1.0f) {
        *r = c, *g = X, *b = 0.0f;
    } else if (x >= 1.0f && x < 2.0f) {
        *r = X, *g = c, *b = 0.0f;
    } else if (x >= 2.0f && x < 3.0f) {
        *r = 0.0f, *g = c, *b = X;
    } else if (x >= 3.0f && x < 4.0f) {
        *r = 0.0f, *g = X, *b = c;
    } else if (x >= 4.0f && x < 5.0f) {
        *r = X, *g = 0.0f, *b = c;
    } else {
        *r = c, *g = 0.0f, *b = X;
    }
    const float m = v - c;
    *r += m;
    *g += m;
    *b += m;
}

void hsv2rgb_normalized(float h, float s, float v, float* r, float* g, float* b)
{
    float ref_r, ref_g, ref_b;
    hsv2rgb(h, s, v, r, g, b);
    hsv2rgb(h, 0.0f, v, &ref_r, &ref_g, &ref_b);
    const float lum = float(luminance_rec709(*r, *g, *b));
    if (!(lum > 0.001)) {
        return;
    }
    const float factor = float(luminance_rec709(ref_r, ref_g, ref_b)) / lum;
    *r *= factor;
    *g *= factor;
    *b *= factor;
}

void combine_two_samples(float w1, float w2, float* offset, float* total_weight, float* sum_sq_error)
{
    KELVO_CHECK(kelvo_initialized);
    KELVO_CHECK(w1 * w2 >= 0.0f);

    float z;
    if (std::fabs(double(w1) + double(w2)) < 1e-6) {
        z = 0.5f;
    } else {
        z = w2 / (w1 + w2);
    }

    // The GPU interpolates at a limited number of subpixel positions; the
    // weight must be fitted to the position it will really sample at.
    z = round_half_even(z / kelvo_texel_subpixel_precision) * kelvo_texel_subpixel_precision;
    const float a = 1.0f - z;
    *total_weight = (a * w1 + z * w2) / (a * a + z * z);
    *offset = z;
    if (sum_sq_error != nullptr) {
        const float err1 = a * *total_weight - w1;
        const float err2 = z * *total_weight - w2;
        *sum_sq_error = err1 * err1 + err2 * err2;
    }

    KELVO_CHECK(*offset >= 0.0f);
    KELVO_CHECK(*offset <= 1.0f);
}

} // namespace kelvo
