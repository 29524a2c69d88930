// The software conversions are checked against conversions this library did
// not write: the processor's F16C half conversions, the compiler's
// double-to-float and double-to-_Float16 conversions, and ldexp. Each check
// runs over the boundary values (every representable value of the narrower
// format, the midpoints between neighbours and the doubles just beside them)
// and a random sample of all exponents with both signs.
//
// Not covered here: the behaviour of the conversions under a non-default
// rounding mode (they are integer code and ignore it); the processor's
// conversions are only trusted in the default mode.
#include "kelvo/init.h"
#include "kelvo/numeric.h"

#include <gtest/gtest.h>

#include <immintrin.h>

#include <cfenv>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

uint64_t bits_of(double x)
{
    uint64_t b;
    memcpy(&b, &x, sizeof(b));
    return b;
}

uint32_t bits_of(float x)
{
    uint32_t b;
    memcpy(&b, &x, sizeof(b));
    return b;
}

double double_of(uint64_t b)
{
    double x;
    memcpy(&x, &b, sizeof(x));
    return x;
}

float float_of(uint32_t b)
{
    float x;
    memcpy(&x, &b, sizeof(x));
    return x;
}

std::string hex(uint64_t value)
{
    char text[24];
    snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

bool is_half_nan(uint16_t h)
{
    return (h & 0x7c00) == 0x7c00 && (h & 0x3ff) != 0;
}

// Value of a half pattern by its definition, with ldexp doing the scaling.
double half_value_by_definition(uint16_t h)
{
    const int e = (h >> 10) & 0x1f;
    const int f = h & 0x3ff;
    double magnitude;
    if (e == 0x1f) {
        magnitude = f == 0 ? INFINITY : NAN;
    } else if (e == 0) {
        magnitude = std::ldexp(double(f), -24);
    } else {
        magnitude = std::ldexp(1.0 + f / 1024.0, e - 15);
    }
    return (h & 0x8000) ? -magnitude : magnitude;
}

// Floats that sit on or next to a rounding decision of float-to-half: every
// half value, the exact midpoint to its upper neighbour (representable in
// single precision: 12 significant bits) and the floats one ulp either side
// of both, for both signs. Above the largest half the upper neighbour is
// 2^16, where rounding turns into overflow.
std::vector<float> half_boundary_floats()
{
    std::vector<float> values;
    for (uint32_t h = 0; h < 0x7c00; ++h) {
        const float v = float(half_value_by_definition(uint16_t(h)));
        const float next = h + 1 < 0x7c00 ? float(half_value_by_definition(uint16_t(h + 1))) : 65536.0f;
        const float mid = (v + next) / 2.0f;
        for (float x : {v, mid}) {
            for (float y : {x, std::nextafter(x, -INFINITY), std::nextafter(x, INFINITY)}) {
                values.push_back(y);
                values.push_back(-y);
            }
        }
    }
    for (float x : {65536.0f, 1e10f, FLT_MAX, INFINITY, FLT_MIN, FLT_TRUE_MIN, 0.0f}) {
        values.push_back(x);
        values.push_back(-x);
    }
    return values;
}

// Random floats of every exponent field (0 to 255) with random fractions.
std::vector<uint32_t> random_floats_of_all_exponents(int per_exponent, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint32_t> values;
    for (uint32_t e = 0; e < 256; ++e) {
        for (int i = 0; i < per_exponent; ++i) {
            const uint32_t r = rng();
            values.push_back((r & 0x80000000u) | (e << 23) | (r & 0x7fffff));
        }
    }
    return values;
}

__attribute__((target("f16c"))) uint16_t cpu_float_to_half(float x)
{
    return uint16_t(_cvtss_sh(x, _MM_FROUND_TO_NEAREST_INT));
}

__attribute__((target("f16c"))) float cpu_half_to_float(uint16_t h)
{
    return _cvtsh_ss(h);
}

bool cpu_has_f16c()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("f16c");
}

// Compares fp64_to_fp16 of a float with the processor. NaNs: the processor
// quiets a signalling NaN, the software conversion keeps the payload as it
// is, so for those only NaN-ness and the kept top fraction bits are compared.
::testing::AssertionResult half_agrees_with_cpu(float x)
{
    const uint16_t expected = cpu_float_to_half(x);
    const uint32_t xb = bits_of(x);
    // NaNs are widened in software: the hardware would quiet a signalling one.
    const uint16_t got = kelvo::fp64_to_fp16(std::isnan(x) ? kelvo::fp32_to_fp64(xb) : double(x));
    const bool signalling_nan = std::isnan(x) && (xb & 0x400000) == 0;
    if (signalling_nan) {
        const uint16_t top = uint16_t((xb >> 13) & 0x3ff);
        const uint16_t want = uint16_t(((xb >> 16) & 0x8000) | 0x7c00 | (top != 0 ? top : 1));
        if (got == want) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "signalling NaN " << hex(xb) << ": got " << hex(got)
                                             << ", expected payload pattern " << hex(want);
    }
    if (got == expected) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "float " << hex(xb) << " (" << x << "): got " << hex(got)
                                         << ", processor gives " << hex(expected);
}

// Compares fp64_to_fp32 with the compiler's conversion (default rounding
// mode). A signalling NaN is quieted by the hardware but kept by the
// software conversion, as above.
::testing::AssertionResult float_agrees_with_compiler(double x)
{
    const uint32_t got = kelvo::fp64_to_fp32(x);
    const uint64_t xb = bits_of(x);
    if (std::isnan(x) && (xb & (uint64_t(1) << 51)) == 0) {
        const uint32_t top = uint32_t((xb >> 29) & 0x7fffff);
        const uint32_t want = uint32_t(((xb >> 32) & 0x80000000u) | 0x7f800000u | (top != 0 ? top : 1));
        if (got == want) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "signalling NaN " << hex(xb) << ": got " << hex(got)
                                             << ", expected " << hex(want);
    }
    volatile double source = x;
    const uint32_t expected = bits_of(float(source));
    if (got == expected) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "double " << hex(xb) << " (" << x << "): got " << hex(got)
                                         << ", compiler gives " << hex(expected);
}

TEST(Fp16ToFp64, EveryHalfPatternSurvivesTheRoundTrip)
{
    for (uint32_t h = 0; h <= 0xffff; ++h) {
        const double d = kelvo::fp16_to_fp64(uint16_t(h));
        ASSERT_EQ(kelvo::fp64_to_fp16(d), h) << "half " << hex(h);
    }
}

TEST(Fp16ToFp64, EveryHalfPatternHasItsDefinedValue)
{
    const bool f16c = cpu_has_f16c();
    for (uint32_t h = 0; h <= 0xffff; ++h) {
        const double got = kelvo::fp16_to_fp64(uint16_t(h));
        const double expected = half_value_by_definition(uint16_t(h));
        ASSERT_EQ(std::signbit(got), std::signbit(expected)) << "half " << hex(h);
        if (is_half_nan(uint16_t(h))) {
            ASSERT_TRUE(std::isnan(got)) << "half " << hex(h);
            // The payload sits in the top ten fraction bits.
            ASSERT_EQ((bits_of(got) >> 42) & 0x3ff, h & 0x3ff) << "half " << hex(h);
            continue;
        }
        ASSERT_EQ(got, expected) << "half " << hex(h);
        if (f16c) {
            ASSERT_EQ(got, double(cpu_half_to_float(uint16_t(h)))) << "half " << hex(h);
        }
    }
}

TEST(Fp64ToFp16, AgreesWithTheProcessorOnBoundaryFloats)
{
    if (!cpu_has_f16c()) {
        GTEST_SKIP() << "this CPU has no F16C instructions to compare with";
    }
    for (float x : half_boundary_floats()) {
        ASSERT_TRUE(half_agrees_with_cpu(x));
    }
    // NaNs: quiet and signalling, payloads in the kept and in the dropped bits.
    for (uint32_t nan : {0x7fc00000u, 0xffc00000u, 0x7fc02000u, 0x7fffffffu, 0x7f800001u, 0x7f801fffu,
                         0x7fa00000u, 0xff802000u}) {
        ASSERT_TRUE(half_agrees_with_cpu(float_of(nan)));
    }
}

TEST(Fp64ToFp16, AgreesWithTheProcessorOnRandomFloatsOfAllExponents)
{
    if (!cpu_has_f16c()) {
        GTEST_SKIP() << "this CPU has no F16C instructions to compare with";
    }
    for (uint32_t b : random_floats_of_all_exponents(4000, 20240601u)) {
        ASSERT_TRUE(half_agrees_with_cpu(float_of(b)));
    }
}

#ifdef __FLT16_MAX__
// Doubles carry bits below single precision that decide a rounding which a
// float cannot show (a tie that is not a tie). The compiler's own
// double-to-_Float16 conversion is the reference for those.
TEST(Fp64ToFp16, AgreesWithTheCompilerOnDoublesBesideHalfMidpoints)
{
    std::mt19937_64 rng(7);
    for (uint32_t h = 0; h < 0x7c00; ++h) {
        const double v = half_value_by_definition(uint16_t(h));
        const double next = h + 1 < 0x7c00 ? half_value_by_definition(uint16_t(h + 1)) : 65536.0;
        const double mid = (v + next) / 2.0;
        const double below = std::nextafter(mid, 0.0);
        const double above = std::nextafter(mid, INFINITY);
        // A random double strictly between the neighbours.
        const double t = double(rng() >> 11) * 0x1p-53;
        const double inside = v + (next - v) * t;
        for (double x : {mid, below, above, inside}) {
            for (double y : {x, -x}) {
                volatile double source = y;
                _Float16 reference = _Float16(source);
                uint16_t expected;
                memcpy(&expected, &reference, sizeof(expected));
                ASSERT_EQ(kelvo::fp64_to_fp16(y), expected) << "double " << y << " (" << hex(bits_of(y)) << ")";
            }
        }
    }
}
#endif

TEST(Fp64ToFp32, AgreesWithTheCompilerOnBoundaryDoubles)
{
    std::vector<double> values;
    // Every float exponent, at a few fractions: the value, the midpoint to
    // the next float, and the doubles one ulp beside both.
    std::mt19937 rng(99);
    for (uint32_t e = 0; e < 255; ++e) {
        for (uint32_t f : {0u, 1u, 2u, 3u, 0x3fffffu, 0x400000u, 0x7ffffeu, 0x7fffffu, uint32_t(rng() & 0x7fffff)}) {
            const uint32_t b = (e << 23) | f;
            const double v = double(float_of(b));
            const double next = b + 1 < 0x7f800000u ? double(float_of(b + 1)) : 0x1p128;
            const double mid = (v + next) / 2.0;
            for (double x : {v, mid}) {
                values.push_back(x);
                values.push_back(std::nextafter(x, -INFINITY));
                values.push_back(std::nextafter(x, INFINITY));
            }
        }
    }
    // Far below the smallest float subnormal down to the double subnormals,
    // far above the largest float, and the specials.
    for (double x : {0x1p-150, 0x1p-151, 0x1.8p-150, 0x1p-200, 0x1p-1000, DBL_MIN, DBL_TRUE_MIN, 0x1p128,
                     0x1p200, DBL_MAX, double(INFINITY), 0.0}) {
        values.push_back(x);
    }
    for (uint64_t nan : {0x7ff8000000000000ull, 0x7ff0000000000001ull, 0x7ff0000020000000ull,
                         0x7fffffffffffffffull, 0x7ff4000000000000ull}) {
        values.push_back(double_of(nan));
    }
    for (double x : values) {
        ASSERT_TRUE(float_agrees_with_compiler(x));
        ASSERT_TRUE(float_agrees_with_compiler(-x));
    }
}

TEST(Fp64ToFp32, AgreesWithTheCompilerOnRandomDoubles)
{
    std::mt19937_64 rng(12345);
    // Exponents around the float range, where all the decisions are, then
    // arbitrary bit patterns.
    for (int i = 0; i < 1000000; ++i) {
        const uint64_t r = rng();
        const uint64_t e = 1023 - 160 + (rng() % 300);
        const uint64_t b = (r & 0x800fffffffffffffull) | (e << 52);
        ASSERT_TRUE(float_agrees_with_compiler(double_of(b)));
    }
    for (int i = 0; i < 1000000; ++i) {
        ASSERT_TRUE(float_agrees_with_compiler(double_of(rng())));
    }
}

TEST(Fp32ToFp64, AgreesWithTheCompilerOnAllExponents)
{
    std::vector<uint32_t> values = random_floats_of_all_exponents(4000, 4242u);
    for (uint32_t b : {0x00000000u, 0x80000000u, 0x00000001u, 0x007fffffu, 0x00800000u, 0x3f800000u, 0x7f7fffffu,
                       0x7f800000u, 0xff800000u}) {
        values.push_back(b);
    }
    for (uint32_t b : values) {
        const double got = kelvo::fp32_to_fp64(b);
        const float f = float_of(b);
        if (std::isnan(f)) {
            ASSERT_TRUE(std::isnan(got));
            ASSERT_EQ(bits_of(got) >> 63, b >> 31);
            ASSERT_EQ((bits_of(got) >> 29) & 0x7fffff, b & 0x7fffff) << "payload of " << hex(b);
            continue;
        }
        ASSERT_EQ(bits_of(got), bits_of(double(f))) << "float " << hex(b);
        ASSERT_EQ(kelvo::fp64_to_fp32(got), b) << "float " << hex(b);
    }
}

struct ToHalfCase {
    double value;
    uint16_t expected;
};

TEST(Fp64ToFp16, EdgeCases)
{
    const ToHalfCase cases[] = {
        {1.0, 0x3c00},
        {-2.0, 0xc000},
        {65504.0, 0x7bff},
        {65519.0, 0x7bff},
        {65520.0, 0x7c00},             // the midpoint to 2^16 rounds to even: overflow
        {-65520.0, 0xfc00},
        {1e300, 0x7c00},
        {0x1p-24, 0x0001},             // smallest subnormal
        {0x1p-25, 0x0000},             // tie between 0 and the smallest subnormal: even
        {0x1.0000000000001p-25, 0x0001},
        {0x1.8p-24, 0x0002},           // tie between 1 and 2 units: even
        {0x1.4p-23, 0x0002},           // 2.5 units: even
        {0x1.ff8p-15, 0x03ff},         // largest subnormal
        {0x1.ffcp-15, 0x0400},         // tie with the smallest normal: even
        {0x1.ffap-15, 0x03ff},
        {0x1p-14, 0x0400},
        {0x1p-40, 0x0000},             // far below: the shift leaves nothing
        {-0x1p-40, 0x8000},
        {1.0 + 0x1p-11, 0x3c00},       // tie: even
        {1.0 + 3 * 0x1p-11, 0x3c02},   // tie: up to even
        {1.0 + 0x1p-11 + 0x1p-40, 0x3c01},
        {0x1.ffep0, 0x4000},           // fraction carries into the exponent
        {0.0, 0x0000},
        {-0.0, 0x8000},
        {DBL_TRUE_MIN, 0x0000},
        {-DBL_MIN / 2, 0x8000},
        {double(INFINITY), 0x7c00},
        {-double(INFINITY), 0xfc00},
        {double_of(0x7ff8000000000000ull), 0x7e00},
        {double_of(0xfff0000000000001ull), 0xfc01}, // payload only in dropped bits: fraction 1
        {double_of(0x7ff0040000000000ull), 0x7c01},
    };
    for (const ToHalfCase& c : cases) {
        EXPECT_EQ(kelvo::fp64_to_fp16(c.value), c.expected)
            << "value " << c.value << " (" << hex(bits_of(c.value)) << ")";
    }
}

struct ToFloatCase {
    double value;
    uint32_t expected;
};

TEST(Fp64ToFp32, EdgeCases)
{
    const ToFloatCase cases[] = {
        {1.0 / 3.0, 0x3eaaaaab},
        {0x1p-149, 0x00000001},
        {0x1p-150, 0x00000000},        // tie: even
        {0x1.8p-149, 0x00000002},      // tie: up to even
        {0x1.fffffcp-127, 0x007fffff}, // largest subnormal
        {0x1.fffffep-127, 0x00800000}, // rounds into the smallest normal
        {3.5e38, 0x7f800000},
        {double(FLT_MAX), 0x7f7fffff},
        {0x1.ffffffp127, 0x7f800000},  // midpoint above FLT_MAX: overflow
        {-0.0, 0x80000000},
        {DBL_TRUE_MIN, 0x00000000},
        {double_of(0x7ff8000000000000ull), 0x7fc00000},
        {double_of(0x7ff0000000000001ull), 0x7f800001},
    };
    for (const ToFloatCase& c : cases) {
        EXPECT_EQ(kelvo::fp64_to_fp32(c.value), c.expected)
            << "value " << c.value << " (" << hex(bits_of(c.value)) << ")";
    }
}

TEST(Fp16ToFp64, EdgeCases)
{
    EXPECT_EQ(kelvo::fp16_to_fp64(0x3c00), 1.0);
    EXPECT_EQ(kelvo::fp16_to_fp64(0x0001), 0x1p-24);
    EXPECT_EQ(kelvo::fp16_to_fp64(0x03ff), 0x1.ff8p-15);
    EXPECT_EQ(kelvo::fp16_to_fp64(0x0200), 0x1p-15);
    EXPECT_EQ(bits_of(kelvo::fp16_to_fp64(0x8000)), bits_of(-0.0));
    EXPECT_EQ(kelvo::fp16_to_fp64(0x7c00), INFINITY);
    EXPECT_EQ(kelvo::fp16_to_fp64(0xfbff), -65504.0);
    EXPECT_TRUE(std::isnan(kelvo::fp16_to_fp64(0x7e00)));
    EXPECT_EQ(kelvo::fp32_to_fp64(0x00000001), 0x1p-149);
    EXPECT_EQ(kelvo::fp32_to_fp64(0x00400000), 0x1p-127);
}

struct HsvCase {
    const char* name;
    float h, s, v;
    float r, g, b;
};

TEST(Hsv2Rgb, Table)
{
    const float pi = float(M_PI);
    const HsvCase cases[] = {
        {"red", 0.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f},
        {"green", 2.0f * pi / 3.0f, 1.0f, 1.0f, 0.0f, 1.0f, 0.0f},
        {"blue", 4.0f * pi / 3.0f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f},
        {"yellow", pi / 3.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0.0f},
        {"orange, half value", pi / 6.0f, 1.0f, 0.5f, 0.5f, 0.25f, 0.0f},
        {"negative hue wraps once to magenta", -pi / 3.0f, 1.0f, 1.0f, 1.0f, 0.0f, 1.0f},
        {"no saturation is grey", 1.0f, 0.0f, 0.3f, 0.3f, 0.3f, 0.3f},
        {"half saturation", 0.0f, 0.5f, 0.8f, 0.8f, 0.4f, 0.4f},
    };
    for (const HsvCase& c : cases) {
        float r = -1, g = -1, b = -1;
        kelvo::hsv2rgb(c.h, c.s, c.v, &r, &g, &b);
        // A few float ulps: the hue goes through radians and back.
        EXPECT_NEAR(r, c.r, 1e-6) << c.name;
        EXPECT_NEAR(g, c.g, 1e-6) << c.name;
        EXPECT_NEAR(b, c.b, 1e-6) << c.name;
    }
}

TEST(Hsv2RgbNormalized, KeepsHueAndTakesTheLuminanceOfTheGrey)
{
    float r, g, b;
    kelvo::hsv2rgb_normalized(0.0f, 1.0f, 1.0f, &r, &g, &b);
    EXPECT_FLOAT_EQ(r, 1.0f / 0.2126f);
    EXPECT_EQ(g, 0.0f);
    EXPECT_EQ(b, 0.0f);

    kelvo::hsv2rgb_normalized(0.0f, 1.0f, 0.0f, &r, &g, &b);
    EXPECT_EQ(r, 0.0f);
    EXPECT_EQ(g, 0.0f);
    EXPECT_EQ(b, 0.0f);

    // Too dark to scale, and a NaN luminance: returned as they are.
    kelvo::hsv2rgb_normalized(0.0f, 1.0f, 0.0005f, &r, &g, &b);
    EXPECT_EQ(r, 0.0005f);
    EXPECT_EQ(g, 0.0f);
    kelvo::hsv2rgb_normalized(NAN, 1.0f, 1.0f, &r, &g, &b);
    EXPECT_EQ(r, 1.0f);
    EXPECT_EQ(g, 0.0f);
    EXPECT_TRUE(std::isnan(b));

    kelvo::hsv2rgb_normalized(1.3f, 0.6f, 0.7f, &r, &g, &b);
    float hr, hg, hb;
    kelvo::hsv2rgb(1.3f, 0.6f, 0.7f, &hr, &hg, &hb);
    EXPECT_NEAR(0.2126 * r + 0.7152 * g + 0.0722 * b, 0.7, 1e-6);
    EXPECT_NEAR(r / g, hr / hg, 1e-5);
    EXPECT_NEAR(b / g, hb / hg, 1e-5);
}

struct CombineCase {
    float w1, w2;
    float offset, total_weight, sum_sq_error;
};

TEST(CombineTwoSamples, Table)
{
    ASSERT_TRUE(kelvo::kelvo_initialized);
    const CombineCase cases[] = {
        {1.0f, 1.0f, 0.5f, 2.0f, 0.0f},
        {1.0f, 0.0f, 0.0f, 1.0f, 0.0f},
        {0.0f, 1.0f, 1.0f, 1.0f, 0.0f},
        {0.0f, 0.0f, 0.5f, 0.0f, 0.0f},
        {-2.0f, -2.0f, 0.5f, -4.0f, 0.0f},
        // 0.3 / 1.0 is not on the 1/256 grid: quantised to 77/256.
        {0.7f, 0.3f, 77.0f / 256.0f, -1.0f, -1.0f},
    };
    for (const CombineCase& c : cases) {
        float offset = -1, total = -1, err = -1;
        kelvo::combine_two_samples(c.w1, c.w2, &offset, &total, &err);
        EXPECT_EQ(offset, c.offset) << c.w1 << ", " << c.w2;
        if (c.total_weight != -1.0f) {
            EXPECT_FLOAT_EQ(total, c.total_weight) << c.w1 << ", " << c.w2;
            EXPECT_FLOAT_EQ(err, c.sum_sq_error) << c.w1 << ", " << c.w2;
        } else {
            // The least-squares weight for the quantised position.
            const double z = offset, a = 1.0 - z;
            const double t = (a * c.w1 + z * c.w2) / (a * a + z * z);
            EXPECT_NEAR(total, t, 1e-6);
            EXPECT_NEAR(err, (a * t - c.w1) * (a * t - c.w1) + (z * t - c.w2) * (z * t - c.w2), 1e-6);
            EXPECT_GT(err, 0.0f);
        }
    }
    float offset, total;
    kelvo::combine_two_samples(1.0f, 3.0f, &offset, &total, nullptr);
    EXPECT_EQ(offset, 0.75f);
    EXPECT_FLOAT_EQ(total, 4.0f);
}

TEST(CombineTwoSamples, QuantisesTiesToEvenInEveryRoundingMode)
{
    // w2 / (w1 + w2) = 5/512 and 7/512 are exact: 2.5 and 3.5 subpixel steps.
    const int modes[] = {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
    const int saved = fegetround();
    for (int mode : modes) {
        ASSERT_EQ(fesetround(mode), 0);
        float offset_a, offset_b, total;
        kelvo::combine_two_samples(507.0f, 5.0f, &offset_a, &total, nullptr);
        kelvo::combine_two_samples(505.0f, 7.0f, &offset_b, &total, nullptr);
        fesetround(saved);
        EXPECT_EQ(offset_a, 2.0f / 256.0f) << "rounding mode " << mode;
        EXPECT_EQ(offset_b, 4.0f / 256.0f) << "rounding mode " << mode;
    }
}

TEST(CombineTwoSamplesDeathTest, RefusesWeightsOfOppositeSigns)
{
    float offset, total;
    EXPECT_DEATH(kelvo::combine_two_samples(1.0f, -1.0f, &offset, &total, nullptr), "w1 \\* w2 >= 0.0f");
}

} // namespace
