// HDR inputs in graphs with SDR and HDR outputs, rendered through real GL:
// the tone mapping the finalisation puts behind an HDR input that meets an
// SDR output (BT.2390 EETF to SDR white at 203 cd/m^2, hue-keeping gamut
// mapping), HDR kept through HDR outputs, and SDR white placed at 203 cd/m^2
// in HDR outputs. References are written here from the published equations.
#include "conversion_test_util.h"
#include "format_test_util.h"
#include "gl_test_util.h"
#include "kelvo/colorspace_conversion_effect.h"
#include "kelvo/effect_chain.h"
#include "kelvo/flat_input.h"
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
using Rgb = std::array<double, 3>;

const double sdr_white = 203.0;

double pq_to_nits(double e)
{
    const double m1 = 0.1593017578125, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
    double p = std::pow(std::max(e, 0.0), 1.0 / m2);
    return 10000.0 * std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1.0 / m1);
}

double nits_to_pq(double cd_m2)
{
    const double m1 = 0.1593017578125, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
    double y = std::pow(std::clamp(cd_m2 / 10000.0, 0.0, 1.0), m1);
    return std::pow((c1 + c2 * y) / (1.0 + c3 * y), m2);
}

const double hlg_a = 0.17883277, hlg_b = 1.0 - 4.0 * hlg_a, hlg_c = 0.5 - hlg_a * std::log(4.0 * hlg_a);

double hlg_scene(double v)
{
    return v <= 0.5 ? v * v / 3.0 : (std::exp((v - hlg_c) / hlg_a) + hlg_b) / 12.0;
}

double hlg_signal(double e)
{
    return e <= 1.0 / 12.0 ? std::sqrt(3.0 * e) : hlg_a * std::log(12.0 * e - hlg_b) + hlg_c;
}

double hlg_gamma(double peak)
{
    return 1.2 + 0.42 * std::log10(peak / 1000.0);
}

// Grey HLG code -> display cd/m^2 (the OOTF on a grey is peak * E^gamma).
double hlg_grey_to_nits(double v, double peak)
{
    return peak * std::pow(hlg_scene(v), hlg_gamma(peak));
}

double srgb_encode(double c)
{
    c = std::clamp(c, 0.0, 1.0);
    return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
}

double srgb_decode(double v)
{
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

// ITU-R BT.2390 EETF from source_peak to 203 cd/m^2, black at 0.
double eetf_nits(double cd_m2, double source_peak)
{
    double source_pq = nits_to_pq(source_peak);
    double e1 = nits_to_pq(cd_m2) / source_pq;
    double max_lum = nits_to_pq(sdr_white) / source_pq;
    double ks = 1.5 * max_lum - 0.5;
    double e2 = e1;
    if (e1 > ks) {
        double t = (e1 - ks) / (1.0 - ks);
        e2 = (2 * t * t * t - 3 * t * t + 1) * ks + (t * t * t - 2 * t * t + t) * (1 - ks) +
             (-2 * t * t * t + 3 * t * t) * max_lum;
    }
    return e1 > ks ? pq_to_nits(e2 * source_pq) : cd_m2;
}

struct RampCase {
    const char* name;
    kelvo::GammaCurve curve;
    float peak; // as described; 0 for the default
    double effective_peak;
};

void PrintTo(const RampCase& c, std::ostream* os)
{
    *os << c.name;
}

double grey_nits(const RampCase& c, double code)
{
    return c.curve == kelvo::GAMMA_PQ ? pq_to_nits(code) : hlg_grey_to_nits(code, c.effective_peak);
}

// The code of a luminance, for the extra probe pixels.
double code_of_nits(const RampCase& c, double cd_m2)
{
    if (c.curve == kelvo::GAMMA_PQ) {
        return nits_to_pq(cd_m2);
    }
    return hlg_signal(std::pow(cd_m2 / c.effective_peak, 1.0 / hlg_gamma(c.effective_peak)));
}

Source hdr_source(const RampCase& c, unsigned width, unsigned height, const std::vector<float>* rgba)
{
    return { { kelvo::COLORSPACE_REC_2020, c.curve, c.peak }, kelvo::FORMAT_RGBA_POSTMULTIPLIED_ALPHA, GL_FLOAT,
             width, height, rgba };
}

const Output sdr_8bit = { { kelvo::COLORSPACE_sRGB, kelvo::GAMMA_sRGB }, kelvo::OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED,
                          GL_RGBA8 };

class HdrToSdrTest : public ::testing::TestWithParam<RampCase> {
protected:
    void TearDown() override { EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR)); }
};

// A 10-bit BT.2020 grey ramp (every code), then probes at exactly the source
// peak and at 50 cd/m^2, into 8-bit sRGB. 8-bit output: one code covers the
// output's rounding plus float evaluation; 50 cd/m^2 gets the two codes the
// requirement allows.
TEST_P(HdrToSdrTest, GreyRampFollowsTheEetfIntoEightBits)
{
    const RampCase& c = GetParam();
    const unsigned codes = 1024, width = codes + 2;
    std::vector<float> rgba(width * 4, 1.0f);
    for (unsigned i = 0; i < width; ++i) {
        double code = i < codes ? i / 1023.0 : code_of_nits(c, i == codes ? c.effective_peak : 50.0);
        for (int ch = 0; ch < 3; ++ch) {
            rgba[i * 4 + ch] = float(code);
        }
    }
    // Straight to the output, and through an effect that needs linear light
    // (the SDR picture is then decoded and encoded again by the sRGB fits,
    // which move it by up to 0.0008, a fifth of an 8-bit code).
    for (bool through_linear : { false, true }) {
        SCOPED_TRACE(through_linear ? "through a linear-light effect" : "straight");
        std::vector<conversion_test::Stage> stages;
        if (through_linear) {
            auto* effect = new formattest::FormatEffect(1, true, false, kelvo::Effect::DONT_CARE_ALPHA_TYPE);
            stages.push_back({ effect, -1, -1, -1 });
        }
        const double tolerance = through_linear ? 1.2 : 1.0;
        std::vector<float> got = conversion_test::render(hdr_source(c, width, 1, &rgba), stages, sdr_8bit);
        ASSERT_EQ(got.size(), rgba.size());
        auto code_at = [&](unsigned i, int ch) { return std::lround(got[i * 4 + ch] * 255.0); };

        long previous = 0;
        double worst = 0.0;
        unsigned worst_at = 0;
        for (unsigned i = 0; i < codes; ++i) {
            for (int ch = 1; ch < 3; ++ch) {
                EXPECT_LE(std::abs(code_at(i, ch) - code_at(i, 0)), 1) << "grey not neutral at code " << i;
            }
            EXPECT_GE(code_at(i, 1), previous) << "not monotonic at code " << i;
            previous = code_at(i, 1);
            double nits = grey_nits(c, rgba[i * 4]);
            double mapped = eetf_nits(std::min(nits, c.effective_peak), c.effective_peak);
            double want = srgb_encode(mapped / sdr_white) * 255.0;
            double error = std::fabs(got[i * 4 + 1] * 255.0 - want);
            if (error > worst) {
                worst = error;
                worst_at = i;
            }
        }
        EXPECT_LE(worst, tolerance) << "against the EETF, worst at code " << worst_at;
        for (int ch = 0; ch < 3; ++ch) {
            EXPECT_EQ(code_at(0, ch), 0) << "black";
            EXPECT_GE(code_at(codes, ch), 254) << "source peak";
            EXPECT_NEAR(got[(codes + 1) * 4 + ch] * 255.0, srgb_encode(50.0 / sdr_white) * 255.0, 2.0)
                << "50 cd/m^2";
        }
        EXPECT_EQ(got[3], 1.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, HdrToSdrTest,
                         ::testing::Values(RampCase{ "Pq", kelvo::GAMMA_PQ, 0.0f, 1000.0 },
                                           RampCase{ "Pq4000", kelvo::GAMMA_PQ, 4000.0f, 4000.0 },
                                           RampCase{ "Hlg", kelvo::GAMMA_HLG, 0.0f, 1000.0 },
                                           RampCase{ "Hlg2000", kelvo::GAMMA_HLG, 2000.0f, 2000.0 }),
                         [](const ::testing::TestParamInfo<RampCase>& info) { return std::string(info.param.name); });

Eigen::Vector3d xyz_of(kelvo::Colorspace space, const Rgb& linear)
{
    return kelvo::ColorspaceConversionEffect::get_xyz_matrix(space) *
           Eigen::Vector3d(linear[0], linear[1], linear[2]);
}

// Colours of BT.2020 outside BT.709, dark and bright, into a float target
// (sRGB-encoded, decoded here): each stays in gamut, keeps its luminance
// while dark (tone mapping leaves it alone), and keeps its hue: its
// chromaticity moves only along the line to the D65 white point.
TEST(HdrToSdrGamut, OutOfGamutColoursKeepTheirHue)
{
    const Rgb colours[] = {
        { 0.0, 1.0, 0.0 }, { 1.0, 0.0, 0.0 }, { 0.0, 0.0, 1.0 }, { 0.2, 1.0, 0.9 }, { 1.0, 0.1, 0.6 },
    };
    const double levels[] = { 40.0, 900.0 }; // cd/m^2 of the largest channel
    std::vector<float> rgba;
    std::vector<Rgb> linear_in;
    for (double level : levels) {
        for (const Rgb& colour : colours) {
            Rgb light;
            for (int ch = 0; ch < 3; ++ch) {
                light[ch] = colour[ch] * level;
                rgba.push_back(float(nits_to_pq(light[ch])));
            }
            rgba.push_back(1.0f);
            linear_in.push_back(light);
        }
    }
    const unsigned width = unsigned(linear_in.size());
    const RampCase pq = { "Pq", kelvo::GAMMA_PQ, 0.0f, 1000.0 };
    Output output = sdr_8bit;
    output.internal_format = GL_RGBA32F;
    std::vector<float> got = conversion_test::render(hdr_source(pq, width, 1, &rgba), {}, output);
    ASSERT_EQ(got.size(), rgba.size());

    const double white_x = 0.3127, white_y = 0.3290;
    for (unsigned i = 0; i < width; ++i) {
        SCOPED_TRACE("colour " + std::to_string(i));
        Rgb out;
        for (int ch = 0; ch < 3; ++ch) {
            // In gamut by construction: every channel an encoded 0..1.
            EXPECT_GE(got[i * 4 + ch], -1e-6f);
            EXPECT_LE(got[i * 4 + ch], 1.0f + 1e-6f);
            out[ch] = srgb_decode(got[i * 4 + ch]);
        }
        Eigen::Vector3d in_xyz = xyz_of(kelvo::COLORSPACE_REC_2020, linear_in[i]);
        Eigen::Vector3d out_xyz = xyz_of(kelvo::COLORSPACE_sRGB, out);
        double in_x = in_xyz(0) / in_xyz.sum(), in_y = in_xyz(1) / in_xyz.sum();
        double out_x = out_xyz(0) / out_xyz.sum(), out_y = out_xyz(1) / out_xyz.sum();
        // The same direction from white, nearer to it or as near.
        double in_angle = std::atan2(in_y - white_y, in_x - white_x);
        double out_angle = std::atan2(out_y - white_y, out_x - white_x);
        EXPECT_NEAR(std::remainder(out_angle - in_angle, 2 * M_PI), 0.0, 0.01);
        EXPECT_LE(std::hypot(out_x - white_x, out_y - white_y), std::hypot(in_x - white_x, in_y - white_y) + 1e-4);
        if (i < width / 2) {
            EXPECT_NEAR(out_xyz(1), in_xyz(1) / sdr_white, 2e-3 * in_xyz(1) / sdr_white + 1e-5) << "luminance";
        }
    }
}

// PQ in and PQ out (the same primaries) and HLG in and out at a stated peak,
// through an effect that needs linear light: the graph decodes and encodes
// around it with the input's and the output's peak, and every 10-bit code
// comes back. Float target.
TEST(HdrThroughHdr, EveryTenBitCodeSurvivesALinearLightEffect)
{
    struct Case {
        const char* name;
        kelvo::GammaCurve curve;
        float peak;
    } cases[] = { { "PQ", kelvo::GAMMA_PQ, 0.0f }, { "HLG 2000", kelvo::GAMMA_HLG, 2000.0f },
                  { "HLG 600", kelvo::GAMMA_HLG, 600.0f } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned codes = 1024;
        std::vector<float> rgba(codes * 4, 1.0f);
        for (unsigned i = 0; i < codes; ++i) {
            for (int ch = 0; ch < 3; ++ch) {
                rgba[i * 4 + ch] = float((i + ch * 300) % codes) / 1023.0f;
            }
        }
        Source source = { { kelvo::COLORSPACE_REC_2020, c.curve, c.peak }, kelvo::FORMAT_RGBA_POSTMULTIPLIED_ALPHA,
                          GL_FLOAT, codes, 1, &rgba };
        Output output = { { kelvo::COLORSPACE_REC_2020, c.curve, c.peak }, kelvo::OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED,
                          GL_RGBA32F };
        auto* linear_effect = new formattest::FormatEffect(1, true, false, kelvo::Effect::DONT_CARE_ALPHA_TYPE);
        std::vector<float> got = conversion_test::render(source, { { linear_effect, -1, -1, -1 } }, output);
        ASSERT_EQ(got.size(), rgba.size());
        double worst = 0.0;
        for (size_t i = 0; i < got.size(); ++i) {
            worst = std::max(worst, std::fabs(double(got[i]) - rgba[i]) * 1023.0);
        }
        EXPECT_LT(worst, 0.5);
    }
}

// An SDR input into HDR outputs: SDR white lands on 203 cd/m^2 and nothing
// is stretched above it. The sRGB decoding is the library's fit (within
// 0.0008), which the tolerance of a quarter 10-bit code covers.
TEST(SdrIntoHdr, SdrWhiteIsPlacedAt203)
{
    std::vector<float> rgba = { 1.0f, 1.0f, 1.0f, 1.0f, 0.5f, 0.5f, 0.5f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f };
    Source source = { { kelvo::COLORSPACE_sRGB, kelvo::GAMMA_sRGB }, kelvo::FORMAT_RGBA_POSTMULTIPLIED_ALPHA,
                      GL_FLOAT, 3, 1, &rgba };
    for (kelvo::GammaCurve curve : { kelvo::GAMMA_PQ, kelvo::GAMMA_HLG }) {
        SCOPED_TRACE(curve);
        Output output = { { kelvo::COLORSPACE_REC_2020, curve }, kelvo::OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED,
                          GL_RGBA32F };
        std::vector<float> got = conversion_test::render(source, {}, output);
        ASSERT_EQ(got.size(), 12u);
        for (int p = 0; p < 3; ++p) {
            double nits = sdr_white * srgb_decode(rgba[p * 4]);
            double want = curve == kelvo::GAMMA_PQ ? nits_to_pq(nits)
                                                   : hlg_signal(std::pow(nits / 1000.0, 1.0 / hlg_gamma(1000.0)));
            for (int ch = 0; ch < 3; ++ch) {
                EXPECT_NEAR(got[p * 4 + ch], want, 0.25 / 1023.0) << "pixel " << p;
            }
        }
    }
}

} // namespace
