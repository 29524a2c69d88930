// Colour-space conversion: the RGB-to-XYZ matrices against the published
// ones and against what the chromaticities imply, the conversion matrix as
// written into the shader, and a render through it. Not covered here: where
// the finalisation inserts the effect (the effect chain's own tests).
#include "conversion_test_util.h"
#include "gl_test_util.h"
#include "kelvo/colorspace_conversion_effect.h"
#include "kelvo/effect_chain.h"
#include "kelvo/image_format.h"
#include "kelvo/util.h"

#include <gtest/gtest.h>

#include <Eigen/LU>

#include <epoxy/gl.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using conversion_test::Output;
using conversion_test::Source;
using conversion_test::Stage;
using kelvo::ColorspaceConversionEffect;
using kelvo::Colorspace;

const char conversion_snippet[] =
    "\n \n vec4 FUNCNAME(vec2 tc) {\n vec4 x = INPUT(tc);\n x.rgb = PREFIX(conversion_matrix) * x.rgb; \n return x; "
    "\n }\n";
const char matrix_head[] = "const mat3 PREFIX(conversion_matrix) = mat3(\n";

// Half a unit in the eighth decimal: what printing to eight decimals may cost.
const double eight_decimals = 5e-9;
// Half a unit in the fourth decimal, for matrices published to four.
const double four_decimals = 5e-5;

void expect_matrix_near(const Eigen::Matrix3d& got, const Eigen::Matrix3d& expected, double tolerance)
{
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(got(r, c), expected(r, c), tolerance) << "row " << r << " column " << c;
        }
    }
}

Eigen::Matrix3d rows(double a, double b, double c, double d, double e, double f, double g, double h, double i)
{
    Eigen::Matrix3d m;
    m << a, b, c, d, e, f, g, h, i;
    return m;
}

std::string shader_of(int source, int destination)
{
    ColorspaceConversionEffect effect;
    EXPECT_TRUE(effect.set_int("source_space", source));
    EXPECT_TRUE(effect.set_int("destination_space", destination));
    return effect.output_fragment_shader();
}

// The matrix written into the shader, read back from its text (one column
// per line), after checking the text's layout around it.
Eigen::Matrix3d matrix_in_shader(const std::string& text)
{
    Eigen::Matrix3d m = Eigen::Matrix3d::Constant(NAN);
    EXPECT_EQ(text.compare(0, sizeof(matrix_head) - 1, matrix_head), 0) << text;
    double v[9];
    int n = sscanf(text.c_str() + sizeof(matrix_head) - 1, " %lf, %lf, %lf, %lf, %lf, %lf, %lf, %lf, %lf);", &v[0],
                   &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8]);
    EXPECT_EQ(n, 9) << text;
    if (n != 9) {
        return m;
    }
    for (int i = 0; i < 9; ++i) {
        m(i % 3, i / 3) = v[i];
    }
    // Exactly the declaration of that matrix, then the snippet.
    EXPECT_EQ(text, kelvo::output_glsl_mat3("PREFIX(conversion_matrix)", m) + conversion_snippet);
    return m;
}

TEST(XyzMatrix, SrgbIsTheIec61966Matrix)
{
    Eigen::Matrix3d m = ColorspaceConversionEffect::get_xyz_matrix(kelvo::COLORSPACE_sRGB);
    // What the chromaticities and D65 give, to eight decimals.
    expect_matrix_near(m,
                       rows(0.41239080, 0.35758434, 0.18048079, 0.21263901, 0.71516868, 0.07219232, 0.01933082,
                            0.11919478, 0.95053215),
                       eight_decimals);
    // As IEC 61966-2-1 publishes it, to four decimals.
    expect_matrix_near(m, rows(0.4124, 0.3576, 0.1805, 0.2126, 0.7152, 0.0722, 0.0193, 0.1192, 0.9505),
                       four_decimals);
}

struct SpaceCase {
    const char* name;
    Colorspace space;
    double rx, ry, gx, gy, bx, by;
    double luma_r, luma_g, luma_b; // published Y row, four decimals
};

class XyzMatrixOfSpace : public ::testing::TestWithParam<SpaceCase> {};

// Independent of how the matrix is solved for: every primary keeps its
// chromaticity, R = G = B = 1 lands on D65 with Y = 1, and the Y row is the
// luma weights the standards publish.
TEST_P(XyzMatrixOfSpace, KeepsPrimariesAndMapsWhiteToD65)
{
    const SpaceCase& c = GetParam();
    Eigen::Matrix3d m = ColorspaceConversionEffect::get_xyz_matrix(c.space);
    const double chromaticities[3][2] = { { c.rx, c.ry }, { c.gx, c.gy }, { c.bx, c.by } };
    for (int j = 0; j < 3; ++j) {
        double sum = m.col(j).sum();
        EXPECT_NEAR(m(0, j) / sum, chromaticities[j][0], 1e-12) << "primary " << j;
        EXPECT_NEAR(m(1, j) / sum, chromaticities[j][1], 1e-12) << "primary " << j;
    }
    Eigen::Vector3d white = m * Eigen::Vector3d::Ones();
    EXPECT_NEAR(white(0), 0.9504559270516716, 1e-12);
    EXPECT_NEAR(white(1), 1.0, 1e-12);
    EXPECT_NEAR(white(2), 1.0890577507598784, 1e-12);
    EXPECT_NEAR(m(1, 0), c.luma_r, four_decimals);
    EXPECT_NEAR(m(1, 1), c.luma_g, four_decimals);
    EXPECT_NEAR(m(1, 2), c.luma_b, four_decimals);
}

INSTANTIATE_TEST_SUITE_P(
    Spaces, XyzMatrixOfSpace,
    ::testing::Values(
        SpaceCase{ "Srgb", kelvo::COLORSPACE_sRGB, 0.64, 0.33, 0.30, 0.60, 0.15, 0.06, 0.2126, 0.7152, 0.0722 },
        SpaceCase{ "Rec601_525", kelvo::COLORSPACE_REC_601_525, 0.63, 0.34, 0.31, 0.595, 0.155, 0.07, 0.2124,
                   0.7011, 0.0866 },
        SpaceCase{ "Rec601_625", kelvo::COLORSPACE_REC_601_625, 0.64, 0.33, 0.29, 0.60, 0.15, 0.06, 0.2220, 0.7067,
                   0.0713 },
        SpaceCase{ "Rec2020", kelvo::COLORSPACE_REC_2020, 0.708, 0.292, 0.170, 0.797, 0.131, 0.046, 0.2627, 0.6780,
                   0.0593 }),
    [](const ::testing::TestParamInfo<SpaceCase>& info) { return std::string(info.param.name); });

TEST(XyzMatrix, XyzIsTheIdentity)
{
    EXPECT_EQ(ColorspaceConversionEffect::get_xyz_matrix(kelvo::COLORSPACE_XYZ), Eigen::Matrix3d::Identity());
}

// Outside the vocabulary: logged, never a crash, and no usable numbers.
TEST(XyzMatrix, UnknownSpaceIsRefused)
{
    for (int space : { -1, 5, 1 << 30 }) {
        testutil::LogCapture log;
        Eigen::Matrix3d m = ColorspaceConversionEffect::get_xyz_matrix(static_cast<Colorspace>(space));
        EXPECT_FALSE(m.allFinite()) << space;
        EXPECT_NE(log.text().find(std::to_string(space) + " is not a colour space"), std::string::npos)
            << log.text();
    }
}

TEST(ConversionShader, EqualSpacesGiveTheIdentity)
{
    for (int space = 0; space <= 4; ++space) {
        SCOPED_TRACE("space " + std::to_string(space));
        expect_matrix_near(matrix_in_shader(shader_of(space, space)), Eigen::Matrix3d::Identity(), eight_decimals);
    }
}

// Only the green primary differs between Rec. 601 625-line and sRGB, so only
// green is mixed into red and blue.
TEST(ConversionShader, Rec601_625ToSrgbMixesOnlyGreen)
{
    Eigen::Matrix3d m = matrix_in_shader(shader_of(kelvo::COLORSPACE_REC_601_625, kelvo::COLORSPACE_sRGB));
    EXPECT_NEAR(m(0, 0), 1.04404321, eight_decimals);
    EXPECT_NEAR(m(0, 1), -0.04404321, eight_decimals);
    EXPECT_NEAR(m(0, 2), 0.0, eight_decimals);
    EXPECT_NEAR(m(1, 0), 0.0, eight_decimals);
    EXPECT_NEAR(m(1, 1), 1.0, eight_decimals);
    EXPECT_NEAR(m(1, 2), 0.0, eight_decimals);
    EXPECT_NEAR(m(2, 0), 0.0, eight_decimals);
}

// ITU-R BT.2087 publishes the Rec. 2020 to Rec. 709 matrix to four decimals.
TEST(ConversionShader, Rec2020ToSrgbIsThePublishedMatrix)
{
    expect_matrix_near(matrix_in_shader(shader_of(kelvo::COLORSPACE_REC_2020, kelvo::COLORSPACE_sRGB)),
                       rows(1.6605, -0.5876, -0.0728, -0.1246, 1.1329, -0.0083, -0.0182, -0.1006, 1.1187),
                       four_decimals);
}

// The other direction of BT.2087 (Rec. 709 into Rec. 2020, which HDR
// outputs take), and the Rec. 2020 to XYZ matrix to four decimals as
// derived in ITU-R BT.2087 from the BT.2020 primaries and D65.
TEST(ConversionShader, SrgbToRec2020AndRec2020ToXyzAreThePublishedMatrices)
{
    expect_matrix_near(matrix_in_shader(shader_of(kelvo::COLORSPACE_sRGB, kelvo::COLORSPACE_REC_2020)),
                       rows(0.6274, 0.3293, 0.0433, 0.0691, 0.9195, 0.0114, 0.0164, 0.0880, 0.8956), four_decimals);
    expect_matrix_near(matrix_in_shader(shader_of(kelvo::COLORSPACE_REC_2020, kelvo::COLORSPACE_XYZ)),
                       rows(0.6370, 0.1446, 0.1689, 0.2627, 0.6780, 0.0593, 0.0000, 0.0281, 1.0610), four_decimals);
}

// Between RGB spaces of the same white, white stays white; the two
// directions are each other's inverse.
TEST(ConversionShader, RgbSpacesKeepWhiteAndInvertEachOther)
{
    const int spaces[] = { kelvo::COLORSPACE_sRGB, kelvo::COLORSPACE_REC_601_525, kelvo::COLORSPACE_REC_601_625,
                           kelvo::COLORSPACE_REC_2020 };
    for (int a : spaces) {
        for (int b : spaces) {
            SCOPED_TRACE("from " + std::to_string(a) + " to " + std::to_string(b));
            Eigen::Matrix3d forward = matrix_in_shader(shader_of(a, b));
            Eigen::Matrix3d back = matrix_in_shader(shader_of(b, a));
            Eigen::Vector3d white = forward * Eigen::Vector3d::Ones();
            for (int r = 0; r < 3; ++r) {
                EXPECT_NEAR(white(r), 1.0, 3 * eight_decimals);
            }
            expect_matrix_near(forward * back, Eigen::Matrix3d::Identity(), 1e-7);
        }
    }
}

TEST(ConversionShader, XyzUsesTheSpaceMatrixOrItsInverse)
{
    for (int space = 0; space <= 4; ++space) {
        SCOPED_TRACE("space " + std::to_string(space));
        Eigen::Matrix3d to_xyz = ColorspaceConversionEffect::get_xyz_matrix(static_cast<Colorspace>(space));
        expect_matrix_near(matrix_in_shader(shader_of(space, kelvo::COLORSPACE_XYZ)), to_xyz, eight_decimals);
        expect_matrix_near(matrix_in_shader(shader_of(kelvo::COLORSPACE_XYZ, space)), to_xyz.inverse(),
                           eight_decimals);
    }
}

// The snippet declares no uniform; the two spaces are the only parameters.
TEST(ConversionShader, OnlyTheSpacesAreParameters)
{
    ColorspaceConversionEffect effect;
    EXPECT_EQ(effect.output_convenience_uniforms(),
              "uniform int PREFIX(destination_space);\nuniform int PREFIX(source_space);\n");
    EXPECT_EQ(effect.effect_type_id(), "ColorspaceConversionEffect");
    EXPECT_FALSE(effect.needs_srgb_primaries());
    EXPECT_TRUE(effect.needs_linear_light());
    EXPECT_EQ(effect.alpha_handling(), kelvo::Effect::DONT_CARE_ALPHA_TYPE);
    // The default pair converts sRGB to sRGB.
    expect_matrix_near(matrix_in_shader(effect.output_fragment_shader()), Eigen::Matrix3d::Identity(),
                       eight_decimals);
}

class ColorspaceGLTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR)); }
};

// A space outside 0 to 4 is logged and leaves the chain without a program:
// no crash, nothing drawn.
TEST_F(ColorspaceGLTest, UnknownSpaceLeavesTheChainUnfinalised)
{
    for (const char* key : { "source_space", "destination_space" }) {
        SCOPED_TRACE(key);
        testutil::LogCapture log;
        std::vector<float> rgba = { 0.5f, 0.5f, 0.5f, 1.0f };
        kelvo::EffectChain chain(1.0f, 1.0f);
        kelvo::FlatInput* input = new kelvo::FlatInput({ kelvo::COLORSPACE_sRGB, kelvo::GAMMA_LINEAR },
                                                       kelvo::FORMAT_RGBA_POSTMULTIPLIED_ALPHA, GL_FLOAT, 1, 1);
        input->set_pixel_data(rgba.data());
        chain.add_input(input);
        ColorspaceConversionEffect* effect = new ColorspaceConversionEffect;
        ASSERT_TRUE(effect->set_int(key, 5));
        chain.add_effect(effect, input);
        chain.find_node_for_effect(effect)->output_color_space = kelvo::COLORSPACE_sRGB;
        chain.add_output({ kelvo::COLORSPACE_sRGB, kelvo::GAMMA_LINEAR }, kelvo::OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED);
        chain.finalize();
        EXPECT_FALSE(chain.is_finalized());
        EXPECT_NE(log.text().find("not both colour spaces"), std::string::npos) << log.text();
        EXPECT_FALSE(chain.render_to_fbo(0, 1, 1));
    }
}

struct RenderCase {
    const char* name;
    Colorspace source, destination;
};

class ColorspaceRenderTest : public ColorspaceGLTest, public ::testing::WithParamInterface<RenderCase> {};

// Primaries, white, grey, black and values beyond 1 go through the matrix
// unclamped (out-of-gamut results stay negative or above 1); alpha passes.
// Changing the spaces after finalisation must not change the picture: the
// matrix lives in the program text.
TEST_P(ColorspaceRenderTest, AppliesTheMatrixUnclamped)
{
    const RenderCase& c = GetParam();
    const std::vector<float> rgba = {
        1.0f, 0.0f, 0.0f, 1.0f,  0.0f, 1.0f, 0.0f, 0.5f,  0.0f, 0.0f, 1.0f, 0.25f, 1.0f, 1.0f, 1.0f, 1.0f,
        0.5f, 0.5f, 0.5f, 0.75f, 0.0f, 0.0f, 0.0f, 0.0f,  2.0f, 0.25f, 0.75f, 1.0f, 0.1f, 0.9f, 0.3f, 1.0f,
    };
    const unsigned width = 8, height = 1;
    Eigen::Matrix3d m = matrix_in_shader(shader_of(c.source, c.destination));
    std::vector<double> expected(rgba.size());
    for (size_t p = 0; p < rgba.size() / 4; ++p) {
        Eigen::Vector3d in(rgba[p * 4], rgba[p * 4 + 1], rgba[p * 4 + 2]);
        Eigen::Vector3d out = m * in;
        expected[p * 4] = out(0);
        expected[p * 4 + 1] = out(1);
        expected[p * 4 + 2] = out(2);
        expected[p * 4 + 3] = rgba[p * 4 + 3];
    }

    ColorspaceConversionEffect* effect = new ColorspaceConversionEffect;
    ASSERT_TRUE(effect->set_int("source_space", c.source));
    ASSERT_TRUE(effect->set_int("destination_space", c.destination));
    Source source = { { c.source, kelvo::GAMMA_LINEAR }, kelvo::FORMAT_RGBA_POSTMULTIPLIED_ALPHA, GL_FLOAT, width,
                      height, &rgba };
    Output output = { { c.destination, kelvo::GAMMA_LINEAR }, kelvo::OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED, GL_RGBA32F };
    std::vector<float> got = conversion_test::render(source, { Stage{ effect, c.destination, -1, -1 } }, output, [&] {
        EXPECT_TRUE(effect->set_int("source_space", c.destination));
        EXPECT_TRUE(effect->set_int("destination_space", c.source));
    });
    // Single-precision matrix and arithmetic on values up to about 3.
    conversion_test::expect_near_all(rgba, expected, got, width, 2e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Conversions, ColorspaceRenderTest,
    ::testing::Values(RenderCase{ "Rec2020ToSrgb", kelvo::COLORSPACE_REC_2020, kelvo::COLORSPACE_sRGB },
                      RenderCase{ "SrgbToRec601_525", kelvo::COLORSPACE_sRGB, kelvo::COLORSPACE_REC_601_525 },
                      RenderCase{ "Rec601_625ToXyz", kelvo::COLORSPACE_REC_601_625, kelvo::COLORSPACE_XYZ }),
    [](const ::testing::TestParamInfo<RenderCase>& info) { return std::string(info.param.name); });

} // namespace
