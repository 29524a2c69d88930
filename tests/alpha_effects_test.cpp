// Alpha multiplication and division: the snippets byte for byte and the
// rendered arithmetic, fully transparent pixels included. Not covered here:
// where the finalisation inserts these effects (the effect chain's own tests).
#include "conversion_test_util.h"
#include "kelvo/alpha_division_effect.h"
#include "kelvo/alpha_multiplication_effect.h"
#include "kelvo/image_format.h"

#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include <cmath>
#include <vector>

namespace {

using conversion_test::Output;
using conversion_test::Source;
using conversion_test::Stage;
using kelvo::AlphaDivisionEffect;
using kelvo::AlphaMultiplicationEffect;

const char multiplication_snippet[] =
    "\n vec4 FUNCNAME(vec2 tc) {\n vec4 x = INPUT(tc); \n x.rgb *= x.aaa; \n return x; \n }\n";
const char division_snippet[] =
    "\n vec4 FUNCNAME(vec2 tc) {\n vec4 x = INPUT(tc); \n if (x.a > 0.0) {\n x.rgb /= x.aaa; \n }\n return x; \n }\n";

TEST(AlphaEffectsText, SnippetsAreByteExactAndDeclareNoUniforms)
{
    AlphaMultiplicationEffect multiplication;
    AlphaDivisionEffect division;
    EXPECT_EQ(multiplication.output_fragment_shader(), multiplication_snippet);
    EXPECT_EQ(division.output_fragment_shader(), division_snippet);
    EXPECT_EQ(multiplication.output_convenience_uniforms(), "");
    EXPECT_EQ(division.output_convenience_uniforms(), "");
}

// The finalisation recognises both by name; everything else is the default.
TEST(AlphaEffectsText, AnswersTheFinalisationReliesOn)
{
    AlphaMultiplicationEffect multiplication;
    AlphaDivisionEffect division;
    EXPECT_EQ(multiplication.effect_type_id(), "AlphaMultiplicationEffect");
    EXPECT_EQ(division.effect_type_id(), "AlphaDivisionEffect");
    kelvo::Effect* effects[] = { &multiplication, &division };
    for (kelvo::Effect* effect : effects) {
        EXPECT_TRUE(effect->needs_linear_light());
        EXPECT_TRUE(effect->needs_srgb_primaries());
        EXPECT_EQ(effect->alpha_handling(), kelvo::Effect::INPUT_AND_OUTPUT_PREMULTIPLIED_ALPHA);
        EXPECT_EQ(effect->num_inputs(), 1u);
    }
}

class AlphaGLTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR)); }

    static Source source_of(kelvo::KelvoPixelFormat pixel_format, const std::vector<float>* rgba)
    {
        return { { kelvo::COLORSPACE_sRGB, kelvo::GAMMA_LINEAR }, pixel_format, GL_FLOAT,
                 static_cast<unsigned>(rgba->size() / 4), 1, rgba };
    }
    static Output output_of(kelvo::OutputAlphaFormat alpha_format)
    {
        return { { kelvo::COLORSPACE_sRGB, kelvo::GAMMA_LINEAR }, alpha_format, GL_RGBA32F };
    }
};

// Colour times alpha, alpha unchanged; values beyond 0..1 are not clamped.
TEST_F(AlphaGLTest, MultiplicationPremultipliesColour)
{
    const std::vector<float> rgba = {
        0.5f, 1.0f, 0.2f, 0.5f, 0.3f, 0.6f, 0.9f, 0.0f, 0.3f, 0.6f, 0.9f, 1.0f, 2.0f, -0.5f, 0.25f, 0.75f,
    };
    std::vector<double> expected;
    for (size_t i = 0; i < rgba.size(); ++i) {
        expected.push_back(i % 4 == 3 ? rgba[i] : double(rgba[i]) * rgba[i - i % 4 + 3]);
    }
    std::vector<float> got = conversion_test::render(
        source_of(kelvo::FORMAT_RGBA_POSTMULTIPLIED_ALPHA, &rgba),
        { Stage{ new AlphaMultiplicationEffect, -1, -1, kelvo::ALPHA_PREMULTIPLIED } },
        output_of(kelvo::OUTPUT_ALPHA_FORMAT_PREMULTIPLIED));
    // One single-precision product per channel.
    conversion_test::expect_near_all(rgba, expected, got, 4, 1e-7);
}

// Colour divided by alpha, alpha unchanged. A fully transparent pixel keeps
// its colour and its alpha of 0 instead of turning into NaN.
TEST_F(AlphaGLTest, DivisionRecoversColourAndKeepsTransparentPixelsFinite)
{
    const std::vector<float> rgba = {
        0.25f, 0.5f, 0.1f, 0.5f, 0.125f, 0.25f, 0.5f, 0.25f, 0.0f, 0.0f, 0.0f, 0.0f,
        0.3f,  0.2f, 0.1f, 0.0f, 0.4f,   0.7f,  0.1f, 1.0f,
    };
    const std::vector<double> expected = {
        0.5, 1.0, 0.2, 0.5, 0.5, 1.0, 2.0, 0.25, 0.0, 0.0, 0.0, 0.0, 0.3f, 0.2f, 0.1f, 0.0, 0.4f, 0.7f, 0.1f, 1.0,
    };
    std::vector<float> got = conversion_test::render(
        source_of(kelvo::FORMAT_RGBA_PREMULTIPLIED_ALPHA, &rgba),
        { Stage{ new AlphaDivisionEffect, -1, -1, kelvo::ALPHA_POSTMULTIPLIED } },
        output_of(kelvo::OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED));
    // One single-precision quotient per channel (GPU division may be a few
    // ulps off).
    conversion_test::expect_near_all(rgba, expected, got, 5, 1e-6);
}

// Multiplication then division gives the postmultiplied values back wherever
// alpha is not 0.
TEST_F(AlphaGLTest, MultiplicationThenDivisionRoundTrips)
{
    const std::vector<float> rgba = {
        0.5f, 1.0f, 0.2f, 0.5f, 0.9f, 0.1f, 0.7f, 0.01f, 0.33f, 0.66f, 0.99f, 1.0f, 1.5f, 0.0f, 0.8f, 0.3f,
    };
    std::vector<double> expected(rgba.begin(), rgba.end());
    std::vector<float> got = conversion_test::render(
        source_of(kelvo::FORMAT_RGBA_POSTMULTIPLIED_ALPHA, &rgba),
        { Stage{ new AlphaMultiplicationEffect, -1, -1, kelvo::ALPHA_PREMULTIPLIED },
          Stage{ new AlphaDivisionEffect, -1, -1, kelvo::ALPHA_POSTMULTIPLIED } },
        output_of(kelvo::OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED));
    conversion_test::expect_near_all(rgba, expected, got, 4, 1e-6);
}

} // namespace
