// The HDR transfer curves of the gamma pair (PQ, HLG with its OOTF, absolute
// linear light) rendered through real GL into float targets, against an
// independent double-precision reading of SMPTE ST 2084 and ITU-R BT.2100
// written here, over every 10-bit code.
#include "conversion_test_util.h"
#include "gl_test_util.h"
#include "kelvo/gamma_compression_effect.h"
#include "kelvo/gamma_expansion_effect.h"
#include "kelvo/hdr_transfer.h"
#include "kelvo/image_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

namespace {

using conversion_test::Output;
using conversion_test::Source;
using conversion_test::Stage;
using Rgb = std::array<double, 3>;

// The light in cd/m^2 that the library's linear values call 1.0. Rendered light is multiplied by
// it before it meets the reference, and reference light is divided by it before it is rendered.
const double sdr_white = 203.0;

// SMPTE ST 2084: code <-> cd/m^2.
double pq_eotf(double e)
{
    const double m1 = 0.1593017578125, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
    // The clamp keeps pow from returning NaN for a slightly negative code.
    double p = std::pow(std::max(e, 0.0), 1.0 / m2);
    // Codes near 0 give p below c1 and are clamped to black. At code 1.0, p is 1 and both 1 - c1
    // and c2 - c3 are 0.1640625, so the quotient is 1 and the light exactly 10000.
    return 10000.0 * std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1.0 / m1);
}

double pq_inverse_eotf(double cd_m2)
{
    const double m1 = 0.1593017578125, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
    // Light outside 0 to 10000 is clamped, so overshoot from the renderer cannot produce a code
    // above 1. Black does not give exactly 0 but c1 to the power m2, about 7e-7.
    double y = std::pow(std::clamp(cd_m2 / 10000.0, 0.0, 1.0), m1);
    return std::pow((c1 + c2 * y) / (1.0 + c3 * y), m2);
}

// ITU-R BT.2100 HLG: OETF and its inverse on scene light 0..1.
const double hlg_a = 0.17883277, hlg_b = 1.0 - 4.0 * hlg_a, hlg_c = 0.5 - hlg_a * std::log(4.0 * hlg_a);

// Square root up to 1/12, logarithm above. The pieces meet at 0.5: sqrt(3/12) is 0.5, and there
// the logarithm's argument is 4a, which hlg_c is built to cancel.
double hlg_oetf(double e)
{
    return e <= 1.0 / 12.0 ? std::sqrt(3.0 * e) : hlg_a * std::log(12.0 * e - hlg_b) + hlg_c;
}

// Splits at 0.5, the image of 1/12: 0.5 * 0.5 / 3 is 1/12 again.
double hlg_inverse_oetf(double v)
{
    return v <= 0.5 ? v * v / 3.0 : (std::exp((v - hlg_c) / hlg_a) + hlg_b) / 12.0;
}

// The weights add up to 1, so a grey has its own channel value as luminance.
double luminance_2020(const Rgb& c)
{
    return 0.2627 * c[0] + 0.6780 * c[1] + 0.0593 * c[2];
}

// The OOTF exponent for a display peak: 1.2 at 1000 cd/m^2, about 1.03 at 400 and 1.33 at 2000.
double hlg_gamma(double peak)
{
    return 1.2 + 0.42 * std::log10(peak / 1000.0);
}

// Code triple -> display light in cd/m^2 (OOTF with black at 0).
Rgb hlg_decode(const Rgb& code, double peak)
{
    Rgb scene;
    for (int i = 0; i < 3; ++i) {
        scene[i] = hlg_inverse_oetf(code[i]);
    }
    double ys = luminance_2020(scene);
    Rgb display;
    for (int i = 0; i < 3; ++i) {
        // One factor, taken from the luminance, scales all three channels, which keeps their
        // ratios. For a grey of scene light s this comes to peak times s to the power gamma.
        display[i] = ys > 0.0 ? peak * std::pow(ys, hlg_gamma(peak) - 1.0) * scene[i] : 0.0;
    }
    return display;
}

// Inverts hlg_decode. Decoding turns scene luminance ys into yd = ys^g, so dividing by ys^(g-1) is
// the same as multiplying by yd^((1-g)/g).
Rgb hlg_encode(const Rgb& display, double peak)
{
    double yd = luminance_2020(display) / peak;
    double g = hlg_gamma(peak);
    Rgb code;
    for (int i = 0; i < 3; ++i) {
        // The exponent is negative for the peaks used here, so black would give infinity times
        // zero without this test.
        double scene = yd > 0.0 ? std::pow(yd, (1.0 - g) / g) * display[i] / peak : 0.0;
        // Rendered light can land slightly outside the range; the clamp keeps the square root and
        // the logarithm defined.
        code[i] = hlg_oetf(std::clamp(scene, 0.0, 1.0));
    }
    return code;
}

struct Curve {
    const char* name;
    int curve;
    float peak; // HLG display peak, 0 for the default
    // Code triple <-> relative linear light (1.0 = SDR white).
    Rgb (*decode)(const Rgb&, double);
    Rgb (*encode)(const Rgb&, double);
};

// Applied to each channel alone. The unnamed peak is there only to fit the function pointers in
// Curve. Light on this side is in cd/m^2; the tests apply sdr_white around the call.
Rgb pq_decode_rgb(const Rgb& code, double)
{
    return { pq_eotf(code[0]), pq_eotf(code[1]), pq_eotf(code[2]) };
}

Rgb pq_encode_rgb(const Rgb& light, double)
{
    return { pq_inverse_eotf(light[0]), pq_inverse_eotf(light[1]), pq_inverse_eotf(light[2]) };
}

// A code of 1.0 stands for 10000 cd/m^2, the same top as PQ.
Rgb absolute_decode_rgb(const Rgb& code, double)
{
    return { code[0] * 10000.0, code[1] * 10000.0, code[2] * 10000.0 };
}

Rgb absolute_encode_rgb(const Rgb& light, double)
{
    return { light[0] / 10000.0, light[1] / 10000.0, light[2] / 10000.0 };
}

// HLG appears at three peaks because its exponent depends on the peak; the other curves ignore it
// and leave it at 0.
const Curve curves[] = {
    { "PQ", kelvo::GAMMA_PQ, 0.0f, pq_decode_rgb, pq_encode_rgb },
    { "HLG1000", kelvo::GAMMA_HLG, 0.0f, hlg_decode, hlg_encode },
    { "HLG400", kelvo::GAMMA_HLG, 400.0f, hlg_decode, hlg_encode },
    { "HLG2000", kelvo::GAMMA_HLG, 2000.0f, hlg_decode, hlg_encode },
    { "LinearAbsolute", kelvo::GAMMA_LINEAR_ABSOLUTE, 0.0f, absolute_decode_rgb, absolute_encode_rgb },
};

// GoogleTest finds this by argument-dependent lookup and prints the name on failure instead of the
// raw bytes of the struct.
void PrintTo(const Curve& c, std::ostream* os)
{
    *os << c.name;
}

double peak_of(const Curve& c)
{
    // Resolves the default for the reference formulas only; the effects are handed the 0 itself
    // and must choose the same 1000.
    return c.peak > 0.0f ? c.peak : 1000.0;
}

// Two rows over every 10-bit code: greys, and colours whose channels differ
// (HLG's OOTF couples them through luminance).
const unsigned codes = 1024;

std::vector<float> code_image()
{
    std::vector<float> rgba(codes * 2 * 4);
    for (unsigned i = 0; i < codes; ++i) {
        for (unsigned ch = 0; ch < 3; ++ch) {
            rgba[i * 4 + ch] = float(i) / 1023.0f;
            // The channels are shifted by 341 codes and wrap around: at i = 1000 they hold 1000,
            // 317 and 658. Each channel still passes through all 1024 codes.
            rgba[(codes + i) * 4 + ch] = float((i + ch * 341) % codes) / 1023.0f;
        }
        rgba[i * 4 + 3] = 1.0f;
        // Alpha cycles through seven values from 0 to 1. With postmultiplied data it must not
        // influence the colours, even where it is 0.
        rgba[(codes + i) * 4 + 3] = float(i % 7) / 6.0f;
    }
    return rgba;
}

// p counts pixels across both rows, so the coloured row starts at p = 1024. Alpha is left out and
// checked separately.
Rgb pixel(const std::vector<float>& rgba, size_t p)
{
    return { rgba[p * 4], rgba[p * 4 + 1], rgba[p * 4 + 2] };
}

kelvo::GammaExpansionEffect* expansion_of(const Curve& c)
{
    auto* effect = new kelvo::GammaExpansionEffect;
    // A rejected parameter would leave the effect on another curve, so the refusal is reported
    // here and not as a puzzling colour error later.
    EXPECT_TRUE(effect->set_int("source_curve", c.curve));
    effect->set_peak_luminance(c.peak);
    return effect;
}

kelvo::GammaCompressionEffect* compression_of(const Curve& c)
{
    auto* effect = new kelvo::GammaCompressionEffect;
    EXPECT_TRUE(effect->set_int("destination_curve", c.curve));
    effect->set_peak_luminance(c.peak);
    return effect;
}

// The pixels are passed by pointer, so the vector has to outlive the render() call.
Source source_of(int curve, const std::vector<float>* rgba)
{
    return { { kelvo::COLORSPACE_REC_2020, static_cast<kelvo::GammaCurve>(curve) },
             kelvo::FORMAT_RGBA_POSTMULTIPLIED_ALPHA, GL_FLOAT, codes, 2, rgba };
}

// A float target, because light goes far above 1.0 (10000 / 203 is about 49) and a normalised
// format would clamp it.
Output output_of(int curve)
{
    return { { kelvo::COLORSPACE_REC_2020, static_cast<kelvo::GammaCurve>(curve) },
             kelvo::OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED, GL_RGBA32F };
}

class HdrCurveTest : public ::testing::TestWithParam<Curve> {
protected:
    void TearDown() override { EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR)); }
};

// The standard's own anchors, for the reference above and for the
// library's CPU evaluation that the tone mapping builds its constants from.
TEST(HdrCurveReference, KnownPoints)
{
    // The anchors are rounded to four decimals, hence the tolerance of half a unit in the last
    // place.
    EXPECT_NEAR(pq_inverse_eotf(100.0), 0.5081, 5e-5);
    EXPECT_NEAR(pq_inverse_eotf(1000.0), 0.7518, 5e-5);
    EXPECT_NEAR(pq_inverse_eotf(10000.0), 1.0, 1e-12);
    EXPECT_NEAR(hlg_oetf(1.0 / 12.0), 0.5, 1e-12);
    EXPECT_NEAR(hlg_oetf(1.0), 1.0, 1e-7);
    EXPECT_NEAR(hlg_c, 0.55991073, 1e-8);
    for (double cd : { 0.0, 0.01, 1.0, 100.0, 203.0, 1000.0, 4000.0, 10000.0 }) {
        SCOPED_TRACE(cd);
        EXPECT_NEAR(kelvo::pq_encode_luminance(cd), pq_inverse_eotf(cd), 1e-12);
        // The tolerance is absolute near black and relative for bright light, where 1e-9 alone
        // would be too strict.
        EXPECT_NEAR(kelvo::pq_decode_luminance(pq_inverse_eotf(cd)), cd, 1e-9 * (1.0 + cd));
    }
    EXPECT_DOUBLE_EQ(kelvo::hlg_system_gamma(1000.0), 1.2);
}

// Expansion: each code's light, re-encoded by the reference, lands within
// one 10-bit code of where it started; compression of the reference's light
// gives the code back within one. Light leaves and enters relative to SDR
// white (203 cd/m^2).
TEST_P(HdrCurveTest, EveryTenBitCodeWithinOneOfTheStandard)
{
    const Curve& c = GetParam();
    const double peak = peak_of(c);
    const std::vector<float> codes_rgba = code_image();

    std::vector<float> light = conversion_test::render(
        source_of(c.curve, &codes_rgba), { { expansion_of(c), -1, kelvo::GAMMA_LINEAR, -1 } },
        output_of(kelvo::GAMMA_LINEAR));
    ASSERT_EQ(light.size(), codes_rgba.size());
    double worst = 0.0;
    size_t worst_at = 0;
    for (size_t p = 0; p < codes * 2; ++p) {
        Rgb got = pixel(light, p);
        for (double& v : got) {
            v *= sdr_white;
        }
        Rgb back = c.encode(got, peak);
        Rgb want = pixel(codes_rgba, p);
        for (int ch = 0; ch < 3; ++ch) {
            // Measured in 10-bit codes and not in light: the size of one code step in light varies
            // enormously along these curves, so no single tolerance in cd/m^2 would fit.
            double error = std::fabs(back[ch] - want[ch]) * 1023.0;
            // Written as a negation so that NaN, which fails every comparison, enters the branch
            // as well. It is stored as infinity, and the check after the loop is then sure to
            // fail.
            if (!(error <= worst)) {
                worst = std::isnan(error) ? INFINITY : error;
                worst_at = p;
            }
        }
        EXPECT_EQ(light[p * 4 + 3], codes_rgba[p * 4 + 3]);
    }
    EXPECT_LE(worst, 1.0) << "expansion, pixel " << worst_at;

    // The second half starts from the reference's light and not from the rendered light above, so
    // an error in the expansion cannot cancel one in the compression.
    std::vector<float> linear_rgba(codes_rgba.size());
    for (size_t p = 0; p < codes * 2; ++p) {
        Rgb display = c.decode(pixel(codes_rgba, p), peak);
        for (int ch = 0; ch < 3; ++ch) {
            linear_rgba[p * 4 + ch] = float(display[ch] / sdr_white);
        }
        linear_rgba[p * 4 + 3] = codes_rgba[p * 4 + 3];
    }
    std::vector<float> encoded = conversion_test::render(
        source_of(kelvo::GAMMA_LINEAR, &linear_rgba), { { compression_of(c), -1, c.curve, -1 } }, output_of(c.curve));
    ASSERT_EQ(encoded.size(), codes_rgba.size());
    worst = 0.0;
    for (size_t i = 0; i < encoded.size(); ++i) {
        // Runs over all four components, so alpha is held to the same limit; dividing i by 4 turns
        // it back into a pixel number.
        double error = std::fabs(double(encoded[i]) - codes_rgba[i]) * 1023.0;
        if (!(error <= worst)) {
            worst = std::isnan(error) ? INFINITY : error;
            worst_at = i / 4;
        }
    }
    EXPECT_LE(worst, 1.0) << "compression, pixel " << worst_at;
}

// Code -> light -> code in one program, into a float target: every 10-bit
// code comes back as itself.
TEST_P(HdrCurveTest, RoundTripReturnsEveryTenBitCode)
{
    const Curve& c = GetParam();
    const std::vector<float> codes_rgba = code_image();
    std::vector<float> got = conversion_test::render(source_of(c.curve, &codes_rgba),
                                                     { { expansion_of(c), -1, kelvo::GAMMA_LINEAR, -1 },
                                                       { compression_of(c), -1, c.curve, -1 } },
                                                     output_of(c.curve));
    ASSERT_EQ(got.size(), codes_rgba.size());
    unsigned wrong = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        // Both sides are rounded to the nearest code, so float noise is tolerated but a result
        // that rounds to a neighbouring code is not.
        if (std::lround(got[i] * 1023.0) != std::lround(codes_rgba[i] * 1023.0)) {
            // Only the first five mismatches are printed, while the counter goes on, so a broken
            // curve does not flood the log with thousands of lines.
            if (wrong++ < 5) {
                ADD_FAILURE() << "pixel " << i / 4 << " channel " << i % 4 << ": " << codes_rgba[i] * 1023.0
                              << " came back as " << got[i] * 1023.0;
            }
        }
    }
    EXPECT_EQ(wrong, 0u);
}

INSTANTIATE_TEST_SUITE_P(Curves, HdrCurveTest, ::testing::ValuesIn(curves),
                         [](const ::testing::TestParamInfo<Curve>& info) { return std::string(info.param.name); });

// Points where the units show: SDR white is 203 cd/m^2 in every curve, PQ's
// 1.0 is 10000 cd/m^2, HLG's 1.0 is the display peak, 75% HLG is about
// BT.2408's reference white at a 1000 cd/m^2 display.
TEST(HdrCurvePoints, UnitsAreRelativeToSdrWhite)
{
    // The tolerance is a fraction of the expected light. For HLG 0.75 the scene light is about
    // 0.265, which to the power 1.2 gives about 0.203 of the peak, or 203 cd/m^2; this is only
    // approximately reference white, hence the wider 0.02.
    struct Point {
        const char* name;
        int curve;
        float peak;
        float code;
        double light; // relative
        double tolerance;
    } points[] = {
        { "PQ 203 cd/m^2", kelvo::GAMMA_PQ, 0.0f, float(pq_inverse_eotf(203.0)), 1.0, 1e-4 },
        { "PQ 1.0", kelvo::GAMMA_PQ, 0.0f, 1.0f, 10000.0 / 203.0, 1e-3 },
        { "HLG 1.0 at 1000", kelvo::GAMMA_HLG, 0.0f, 1.0f, 1000.0 / 203.0, 1e-3 },
        { "HLG 1.0 at 600", kelvo::GAMMA_HLG, 600.0f, 1.0f, 600.0 / 203.0, 1e-3 },
        { "HLG 0.75 at 1000", kelvo::GAMMA_HLG, 0.0f, 0.75f, 1.0, 0.02 },
        { "absolute 203/10000", kelvo::GAMMA_LINEAR_ABSOLUTE, 0.0f, 0.0203f, 1.0, 1e-6 },
    };
    for (const Point& point : points) {
        SCOPED_TRACE(point.name);
        std::vector<float> rgba = { point.code, point.code, point.code, 1.0f };
        Source source = { { kelvo::COLORSPACE_REC_2020, static_cast<kelvo::GammaCurve>(point.curve) },
                          kelvo::FORMAT_RGBA_POSTMULTIPLIED_ALPHA, GL_FLOAT, 1, 1, &rgba };
        // The reference functions stay null because expansion_of() reads only the curve and the
        // peak.
        Curve c = { point.name, point.curve, point.peak, nullptr, nullptr };
        std::vector<float> got = conversion_test::render(
            source, { { expansion_of(c), -1, kelvo::GAMMA_LINEAR, -1 } }, output_of(kelvo::GAMMA_LINEAR));
        ASSERT_EQ(got.size(), 4u);
        for (int ch = 0; ch < 3; ++ch) {
            EXPECT_NEAR(got[ch], point.light, point.tolerance * point.light);
        }
    }
}

} // namespace
