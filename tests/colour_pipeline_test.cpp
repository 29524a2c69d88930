// The conversions the finalisation inserts, seen in pixels on real GL: an
// 8-bit input in Rec. 601 625-line primaries with the Rec. 601 curve feeds an
// effect that needs linear light and sRGB primaries, and the output is sRGB.
// The result is compared with a CPU computation made here from the published
// definitions: the Rec. 601 curve's inverse, a primaries matrix derived from
// the chromaticities through CIE XYZ, and the IEC 61966-2-1 sRGB encoding.
#include "kelvo/effect.h"
#include "kelvo/effect_chain.h"
#include "kelvo/flat_input.h"
#include "kelvo/image_format.h"

#include "gl_test_util.h"
#include "image_fixtures.h"

#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using kelvo::EffectChain;

// Needs linear light and sRGB primaries and premultiplied alpha (the base
// class answers); passes its input through.
class LinearLightEffect : public kelvo::Effect {
public:
    std::string effect_type_id() const override { return "LinearLightEffect"; }
    std::string output_fragment_shader() override
    {
        return "vec4 FUNCNAME(vec2 tc) {\n"
               "\treturn INPUT(tc);\n"
               "}\n";
    }
};

struct Mat3 {
    double m[3][3];
};

Mat3 multiply(const Mat3& a, const Mat3& b)
{
    Mat3 r = {};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            for (int k = 0; k < 3; ++k) {
                r.m[i][j] += a.m[i][k] * b.m[k][j];
            }
        }
    }
    return r;
}

// By the adjugate.
Mat3 inverse(const Mat3& a)
{
    const double(&m)[3][3] = a.m;
    double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                 m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                 m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    Mat3 r;
    r.m[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
    r.m[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
    r.m[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
    r.m[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
    r.m[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
    r.m[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
    r.m[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
    r.m[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
    r.m[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
    return r;
}

// RGB to XYZ for primaries given as chromaticities (red, green, blue) and
// the D65 white (0.3127, 0.3290), scaled so that white has Y = 1 (SMPTE RP
// 177's normalised primary matrix).
Mat3 rgb_to_xyz(const double primaries[3][2])
{
    Mat3 p;
    for (int j = 0; j < 3; ++j) {
        double x = primaries[j][0], y = primaries[j][1];
        p.m[0][j] = x / y;
        p.m[1][j] = 1.0;
        p.m[2][j] = (1.0 - x - y) / y;
    }
    const double white[3] = {0.3127 / 0.3290, 1.0, (1.0 - 0.3127 - 0.3290) / 0.3290};
    Mat3 p_inverse = inverse(p);
    for (int j = 0; j < 3; ++j) {
        double s = 0;
        for (int k = 0; k < 3; ++k) {
            s += p_inverse.m[j][k] * white[k];
        }
        for (int i = 0; i < 3; ++i) {
            p.m[i][j] *= s;
        }
    }
    return p;
}

// ITU-R BT.601 transfer: V = 1.099 L^0.45 - 0.099 above L = 0.018, 4.5 L
// below; inverted.
double rec601_to_linear(double v)
{
    return v < 0.081 ? v / 4.5 : std::pow((v + 0.099) / 1.099, 1.0 / 0.45);
}

// IEC 61966-2-1.
double linear_to_srgb(double l)
{
    l = std::min(1.0, std::max(0.0, l));
    return l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1.0 / 2.4) - 0.055;
}

class ColourPipelineTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)); }
};

TEST_F(ColourPipelineTest, Rec601InputToSrgbOutputMatchesTheCpuReference)
{
    const double srgb_primaries[3][2] = {{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}};
    const double rec601_625_primaries[3][2] = {{0.64, 0.33}, {0.29, 0.60}, {0.15, 0.06}};
    const Mat3 to_srgb = multiply(inverse(rgb_to_xyz(srgb_primaries)), rgb_to_xyz(rec601_625_primaries));
    // The two sets differ only in green; a slip in the derivation shows here.
    EXPECT_NEAR(to_srgb.m[0][0], 1.04404321, 1e-8);
    EXPECT_NEAR(to_srgb.m[0][1], -0.04404321, 1e-8);
    EXPECT_NEAR(to_srgb.m[1][1], 1.0, 1e-8);

    // Every code in every channel, in four mixes; alpha below 1 in one row,
    // never 0 (a division by 0 has no defined colour).
    const unsigned width = 256, height = 4;
    std::vector<uint8_t> pixels(width * height * 4);
    for (unsigned x = 0; x < width; ++x) {
        const uint8_t rows[4][4] = {
            {uint8_t(x), uint8_t(x), uint8_t(x), 255},
            {uint8_t(x), uint8_t(255 - x), uint8_t(x * 7), 255},
            {uint8_t(x * 3), uint8_t(x), uint8_t(255 - x), uint8_t(64 + (x * 3) % 192)},
            {uint8_t(255 - x), uint8_t(x * 5), uint8_t(x), 255},
        };
        for (unsigned y = 0; y < height; ++y) {
            std::copy(rows[y], rows[y] + 4, &pixels[(y * width + x) * 4]);
        }
    }

    testutil::LogCapture log;
    EffectChain chain(width, height);
    kelvo::FlatInput* input =
        new kelvo::FlatInput({kelvo::COLORSPACE_REC_601_625, kelvo::GAMMA_REC_601},
                             kelvo::FORMAT_RGBA_POSTMULTIPLIED_ALPHA, GL_UNSIGNED_BYTE, width, height);
    input->set_pixel_data(pixels.data());
    chain.add_input(input);
    chain.add_effect(new LinearLightEffect, input);
    chain.add_output({kelvo::COLORSPACE_sRGB, kelvo::GAMMA_sRGB}, kelvo::OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED);
    chain.finalize();
    ASSERT_TRUE(chain.is_finalized()) << log.text();

    std::string types;
    for (kelvo::Node* node : chain.get_nodes()) {
        types += (types.empty() ? "" : " ") + node->effect->effect_type_id();
    }
    ASSERT_EQ(types, "FlatInput GammaExpansionEffect AlphaMultiplicationEffect ColorspaceConversionEffect "
                     "LinearLightEffect AlphaDivisionEffect GammaCompressionEffect");

    testsupport::RenderTarget target(GL_RGBA8, width, height);
    ASSERT_TRUE(chain.render_to_fbo(target.fbo, width, height)) << log.text();
    std::vector<uint8_t> got = target.read_rgba8();
    EXPECT_EQ(log.text().find("GL error"), std::string::npos) << log.text();

    // The shader's curves are polynomials within 0.0008 of the published
    // ones above their thresholds (exact below). The expansion's error
    // reaches each output channel through the matrix, is carried through
    // the sRGB encoding, and the compression adds its own 0.0008; then the
    // 8-bit rounding, half a code.
    const double kPolynomial = 0.0008;
    const double kExpansionThreshold = 0.08145;
    double worst_excess = -1e9, max_deviation = 0;
    char worst[256] = "";
    for (unsigned y = 0; y < height; ++y) {
        for (unsigned x = 0; x < width; ++x) {
            const uint8_t* in = &pixels[(y * width + x) * 4];
            const uint8_t* out = &got[(y * width + x) * 4];
            double v[3], linear[3];
            for (int j = 0; j < 3; ++j) {
                v[j] = in[j] / 255.0;
                linear[j] = rec601_to_linear(v[j]);
            }
            for (int i = 0; i < 3; ++i) {
                double l = 0, e = 0;
                for (int j = 0; j < 3; ++j) {
                    l += to_srgb.m[i][j] * linear[j];
                    e += std::fabs(to_srgb.m[i][j]) * (v[j] > kExpansionThreshold ? kPolynomial : 1e-6);
                }
                double expected = 255.0 * linear_to_srgb(l);
                double low = 255.0 * (linear_to_srgb(l - e) - kPolynomial) - 0.5;
                double high = 255.0 * (linear_to_srgb(l + e) + kPolynomial) + 0.5;
                double excess = std::max(low - out[i], out[i] - high);
                max_deviation = std::max(max_deviation, std::fabs(out[i] - expected));
                if (excess > worst_excess) {
                    worst_excess = excess;
                    snprintf(worst, sizeof(worst),
                             "x=%u y=%u channel %d: input (%d, %d, %d) expected %.3f (allowed %.3f to %.3f) got %d",
                             x, y, i, in[0], in[1], in[2], expected, low, high, out[i]);
                }
            }
            // Alpha passes every conversion unchanged.
            EXPECT_EQ(out[3], in[3]) << "alpha at x=" << x << " y=" << y;
        }
    }
    EXPECT_LE(worst_excess, 1e-6) << "worst " << worst;
    printf("largest deviation from the exact curves: %.3f codes\n", max_deviation);
}

} // namespace
