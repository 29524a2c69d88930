// YCbCrInput: the decoding constants of the shader text, and pixels read back
// from a real chain (the input feeding a pass-through effect) against a CPU
// reference written from the decoding itself: bilinear, edge-clamped sampling
// of each plane at the mirrored coordinate plus the chroma siting offset,
// code-value offsets and scales, the decoding matrix in closed form, then red
// and blue exchanged. Also the per-frame re-upload and host input that must
// not stop the process (missing planes, planes too small to exist).
//
// Not covered here: PBO uploads (nothing sets a pixel-buffer object).
#include "kelvo/effect.h"
#include "kelvo/effect_chain.h"
#include "kelvo/resource_pool.h"
#include "kelvo/ycbcr_input.h"

#include "gl_test_util.h"
#include "image_fixtures.h"
#include "input_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using namespace kelvo;
using inputtest::PassThroughEffect;

namespace {

// Given to the input and to the chain's output alike, so the CPU reference compares decoded values
// directly, without a gamut or gamma step of its own.
const ImageFormat srgb_format = { COLORSPACE_sRGB, GAMMA_sRGB };

// The default positions of 0.5 are centred siting: the offset (0.5 - ((n - 1) * 0.5 + 0.5) / n) /
// size is 0 for each subsampling factor n, so only tests that pass other positions see a chroma
// shift.
YCbCrFormat make_format(YCbCrLumaCoefficients coefficients, bool full_range, unsigned sub_x, unsigned sub_y,
                        float cb_x = 0.5f, float cb_y = 0.5f, float cr_x = 0.5f, float cr_y = 0.5f)
{
    YCbCrFormat format;
    format.luma_coefficients = coefficients;
    format.full_range = full_range;
    format.chroma_subsampling_x = sub_x;
    format.chroma_subsampling_y = sub_y;
    format.cb_x_position = cb_x;
    format.cb_y_position = cb_y;
    format.cr_x_position = cr_x;
    format.cr_y_position = cr_y;
    return format;
}

// The host's configuration.
const YCbCrFormat host_format = make_format(YCBCR_REC_601, false, 2, 2);

// --- Shader text ---------------------------------------------------------------

const char expected_snippet[] =
    "\n uniform sampler2D PREFIX(tex_y); \n uniform sampler2D PREFIX(tex_cb); \n uniform sampler2D PREFIX(tex_cr); "
    "\n \n vec4 FUNCNAME(vec2 tc) {\n tc.y = 1.0 - tc.y; \n \n vec3 ycbcr; \n ycbcr.x = tex2D(PREFIX(tex_y), "
    "tc).x; \n ycbcr.y = tex2D(PREFIX(tex_cb), tc + PREFIX(cb_offset)).x; \n ycbcr.z = tex2D(PREFIX(tex_cr), tc + "
    "PREFIX(cr_offset)).x; \n \n ycbcr -= PREFIX(offset); \n ycbcr *= PREFIX(scale); \n \n vec4 rgba; \n "
    "rgba.rgb = PREFIX(inv_ycbcr_matrix) * ycbcr; \n rgba.a = 1.0; \n vec4 bgra; \n bgra = rgba; \n bgra.br = "
    "rgba.rb; \n return bgra; \n }\n";

// Holds each constant twice, as the printed line for exact text comparison and as numbers for
// arithmetic with a tolerance.
struct ShaderConstants {
    double matrix[3][3]; // [row R, G, B][column Y', Cb, Cr]
    double offset[3], scale[3], cb_offset[2], cr_offset[2];
    std::string offset_line, scale_line, cb_line, cr_line, snippet;
};

// Reads the constants back from the text, checking its layout on the way.
ShaderConstants parse_shader(const std::string& text)
{
    ShaderConstants c = {};
    const char head[] = "const mat3 PREFIX(inv_ycbcr_matrix) = mat3(\n";
    EXPECT_EQ(text.compare(0, sizeof(head) - 1, head), 0) << text;
    size_t pos = sizeof(head) - 1;
    // A GLSL mat3 is filled column by column, so each text line holds one column: the first line
    // is what Y' adds to R, G and B. Hence the column index stays fixed while sscanf walks the
    // rows; swapping them would test the transpose.
    for (int column = 0; column < 3; ++column) {
        size_t end = text.find('\n', pos);
        EXPECT_EQ(sscanf(text.c_str() + pos, " %lf, %lf, %lf", &c.matrix[0][column], &c.matrix[1][column],
                         &c.matrix[2][column]),
                  3);
        pos = end + 1;
    }
    EXPECT_EQ(text[pos], '\n'); // the blank line closing the matrix
    pos += 1;
    // Returns the line with its newline and moves pos past it. The calls below must therefore
    // follow the order of the constants in the text, and whatever remains after them is the
    // snippet.
    auto next_line = [&]() {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end + 1 - pos);
        pos = end + 1;
        return line;
    };
    c.offset_line = next_line();
    c.scale_line = next_line();
    c.cb_line = next_line();
    c.cr_line = next_line();
    c.snippet = text.substr(pos);
    sscanf(c.offset_line.c_str(), "const vec3 PREFIX(offset) = vec3(%lf, %lf, %lf);", &c.offset[0], &c.offset[1],
           &c.offset[2]);
    sscanf(c.scale_line.c_str(), "const vec3 PREFIX(scale) = vec3(%lf, %lf, %lf);", &c.scale[0], &c.scale[1],
           &c.scale[2]);
    sscanf(c.cb_line.c_str(), "const vec2 PREFIX(cb_offset) = vec2(%lf, %lf);", &c.cb_offset[0], &c.cb_offset[1]);
    sscanf(c.cr_line.c_str(), "const vec2 PREFIX(cr_offset) = vec2(%lf, %lf);", &c.cr_offset[0], &c.cr_offset[1]);
    return c;
}

// The size affects only the siting offsets, which are fractions of a chroma plane's width or
// height. With centred siting they are 0 at whatever size is passed.
ShaderConstants shader_of(const YCbCrFormat& format, unsigned width = 1920, unsigned height = 1080)
{
    YCbCrInput input(srgb_format, format, width, height);
    return parse_shader(input.output_fragment_shader());
}

// Printed with eight decimals: a value matches when it prints the same.
const double printed = 5.01e-9;

// The strings pin single-precision digits: 128 / 255 is 0.50196078, while the text reads
// 0.50196081. Computing the same constants in double would change the text and fail here, although
// the decoding would hardly differ.
TEST(YCbCrInputShaderTest, HostConfigurationConstants)
{
    ShaderConstants c = shader_of(host_format);
    EXPECT_EQ(c.offset_line, "const vec3 PREFIX(offset) = vec3(0.06274510, 0.50196081, 0.50196081);\n");
    EXPECT_EQ(c.scale_line, "const vec3 PREFIX(scale) = vec3(1.16438353, 1.13839281, 1.13839281);\n");
    EXPECT_EQ(c.cb_line, "const vec2 PREFIX(cb_offset) = vec2(0.00000000, 0.00000000);\n");
    EXPECT_EQ(c.cr_line, "const vec2 PREFIX(cr_offset) = vec2(0.00000000, 0.00000000);\n");
    EXPECT_EQ(c.snippet, expected_snippet);

    // Luma adds equally to all three channels. Entries that are ideally 1 or 0 may carry a
    // rounding residue in the last printed digits, so they get 1e-7 instead of the tighter
    // tolerance of the other entries.
    for (int row = 0; row < 3; ++row) {
        EXPECT_NEAR(c.matrix[row][0], 1.0, 1e-7) << "luma column, row " << row;
    }
    EXPECT_NEAR(c.matrix[0][1], 0.0, 1e-7);
    // In closed form this is 2 * (1 - 0.299) * 219 / 224 = 1.37070536, which is 6e-8 away and
    // outside the tolerance. The test thus pins the digits the input really prints, and reordering
    // its matrix arithmetic can fail here.
    EXPECT_NEAR(c.matrix[0][2], 1.37070530, printed);
    EXPECT_NEAR(c.matrix[1][1], -0.33645469, printed);
    EXPECT_NEAR(c.matrix[1][2], -0.69819569, printed);
    EXPECT_NEAR(c.matrix[2][1], 1.73244656, printed);
    EXPECT_NEAR(c.matrix[2][2], 0.0, 1e-7);

    // White and black code values through the printed constants.
    const double codes[2][3] = { { 235, 128, 128 }, { 16, 128, 128 } };
    // White gives (235 - 16) / 255 * 255 / 219 = 1 for luma and black gives 0. Chroma code 128
    // cancels against its offset, so each row must return the luma value alone. The offset is
    // subtracted before scaling, as in the shader.
    for (int k = 0; k < 2; ++k) {
        double v[3];
        for (int i = 0; i < 3; ++i) {
            v[i] = (codes[k][i] / 255.0 - c.offset[i]) * c.scale[i];
        }
        for (int row = 0; row < 3; ++row) {
            double out = c.matrix[row][0] * v[0] + c.matrix[row][1] * v[1] + c.matrix[row][2] * v[2];
            EXPECT_NEAR(out, k == 0 ? 1.0 : 0.0, 1e-6) << "code " << codes[k][0] << ", row " << row;
        }
    }
}

TEST(YCbCrInputShaderTest, MatricesOfTheOtherCoefficientSets)
{
    struct Case {
        YCbCrLumaCoefficients coefficients;
        // Named by row, then column: r_cr is what Cr adds to red. These four entries are the ones
        // that depend on the luma coefficients; red takes nothing from Cb and blue nothing from
        // Cr.
        double r_cr, g_cb, g_cr, b_cb;
    } cases[] = {
        { YCBCR_REC_709, 1.53964820, -0.18314292, -0.45767505, 1.81418029 },
        { YCBCR_REC_2020, 1.44168479, -0.16088009, -0.55859970, 1.83940461 },
    };
    for (const Case& k : cases) {
        ShaderConstants c = shader_of(make_format(k.coefficients, false, 2, 2));
        EXPECT_NEAR(c.matrix[0][2], k.r_cr, printed) << k.coefficients;
        EXPECT_NEAR(c.matrix[1][1], k.g_cb, printed) << k.coefficients;
        EXPECT_NEAR(c.matrix[1][2], k.g_cr, printed) << k.coefficients;
        EXPECT_NEAR(c.matrix[2][1], k.b_cb, printed) << k.coefficients;
        EXPECT_NEAR(c.matrix[0][1], 0.0, 1e-7);
        EXPECT_NEAR(c.matrix[2][2], 0.0, 1e-7);
    }
}

TEST(YCbCrInputShaderTest, FullRangeHasNoLumaOffsetAndUnitScales)
{
    // Chroma keeps its 128 / 255 offset, since its neutral value is code 128 in both ranges; only
    // the luma offset goes away.
    ShaderConstants c = shader_of(make_format(YCBCR_REC_601, true, 2, 2));
    EXPECT_EQ(c.offset_line, "const vec3 PREFIX(offset) = vec3(0.00000000, 0.50196081, 0.50196081);\n");
    EXPECT_EQ(c.scale_line, "const vec3 PREFIX(scale) = vec3(1.00000000, 1.00000000, 1.00000000);\n");
}

TEST(YCbCrInputShaderTest, ChromaSitingAndOddPlaneSizes)
{
    // Odd luma width: the chroma planes round down.
    YCbCrInput input(srgb_format, make_format(YCBCR_REC_601, false, 2, 2, 0.0f, 0.5f, 1.0f, 0.0f), 1921, 1081);
    EXPECT_EQ(input.get_plane_width(0), 1921u);
    EXPECT_EQ(input.get_plane_width(1), 960u);
    EXPECT_EQ(input.get_plane_width(2), 960u);
    EXPECT_EQ(input.get_plane_height(1), 540u);
    ShaderConstants c = parse_shader(input.output_fragment_shader());
    // Left-sited Cb: the sample sits a quarter texel left of its texel centre.
    EXPECT_EQ(c.cb_line, "const vec2 PREFIX(cb_offset) = vec2(0.00026042, 0.00000000);\n");
    // With factor 2 and position 0 the offset is (0.5 - 0.5 / 2) / 960 = 0.25 / 960. Position 1
    // gives (0.5 - 1.5 / 2) / 960, the same distance with the opposite sign. The divisor is the
    // rounded-down plane size, not half of 1921.
    EXPECT_NEAR(c.cb_offset[0], 0.25 / 960, printed);
    // Cr sited at the block's last sample horizontally, its first vertically.
    EXPECT_NEAR(c.cr_offset[0], -0.25 / 960, printed);
    EXPECT_NEAR(c.cr_offset[1], 0.25 / 540, printed);

    // A factor that is not a power of two: 10 / 3 rounds down to 3 texels, and position 0 gives
    // (0.5 - 0.5 / 3) / 3, about 0.111. The vertical factor of 1 leaves nothing to shift, whatever
    // the position.
    YCbCrInput subsampled_by_three(srgb_format, make_format(YCBCR_REC_601, false, 3, 1, 0.5f, 0.5f, 0.0f, 0.5f),
                                   10, 4);
    EXPECT_EQ(subsampled_by_three.get_plane_width(1), 3u);
    EXPECT_EQ(subsampled_by_three.get_plane_height(1), 4u);
    c = parse_shader(subsampled_by_three.output_fragment_shader());
    EXPECT_EQ(c.cb_line, "const vec2 PREFIX(cb_offset) = vec2(0.00000000, 0.00000000);\n");
    EXPECT_NEAR(c.cr_offset[0], (0.5 - 0.5 / 3) / 3, printed);
}

TEST(YCbCrInputShaderTest, Answers)
{
    YCbCrInput input(srgb_format, host_format, 8, 6);
    EXPECT_EQ(input.effect_type_id(), "YCbCrInput");
    EXPECT_EQ(input.alpha_handling(), Effect::OUTPUT_BLANK_ALPHA);
    EXPECT_FALSE(input.can_output_linear_gamma());
    EXPECT_FALSE(input.is_single_texture());
    EXPECT_EQ(input.num_inputs(), 0u);
    EXPECT_EQ(input.get_width(), 8u);
    EXPECT_EQ(input.get_height(), 6u);
    EXPECT_EQ(input.get_color_space(), COLORSPACE_sRGB);
    EXPECT_EQ(input.get_gamma_curve(), GAMMA_sRGB);
    // set_int answers whether the parameter was accepted. Linear output is refused, in keeping
    // with can_output_linear_gamma() above.
    EXPECT_TRUE(input.set_int("needs_mipmaps", 1));
    EXPECT_FALSE(input.set_int("output_linear_gamma", 1));
}

// --- Pixels through a chain ----------------------------------------------------

using testsupport::RenderTarget;

// Index 0 is Y', 1 is Cb and 2 is Cr. Rows are tightly packed, with no padding between them.
struct Planes {
    unsigned widths[3], heights[3];
    std::vector<uint8_t> data[3];
};

// Takes the plane sizes from the input itself, so the buffers match what it will read. The same
// seed and sizes give the same bytes, which makes a failure repeatable.
Planes make_planes(const YCbCrInput& input, uint32_t seed, bool full_range)
{
    Planes p;
    uint32_t state = seed;
    for (unsigned plane = 0; plane < 3; ++plane) {
        p.widths[plane] = input.get_plane_width(plane);
        p.heights[plane] = input.get_plane_height(plane);
        p.data[plane].resize(size_t(p.widths[plane]) * p.heights[plane]);
        // Limited range ends at 235 for luma but at 240 for chroma. Keeping to legal codes leaves
        // 220 luma values and 225 chroma values to draw from.
        unsigned lo = full_range ? 0 : 16, hi = full_range ? 255 : (plane == 0 ? 235 : 240);
        for (uint8_t& v : p.data[plane]) {
            // A linear congruential step modulo 2^32, using unsigned wrap-around. The low bits of
            // such a generator repeat after short periods, so the next line drops eight of them
            // before taking the remainder.
            state = state * 1664525u + 1013904223u;
            v = uint8_t(lo + (state >> 8) % (hi - lo + 1));
        }
    }
    return p;
}

using testsupport::sample_plane;

// Framebuffer pixel (x, k) as the decoding defines it, in 8-bit codes.
void reference_pixel(const YCbCrFormat& f, const Planes& p, unsigned x, unsigned k, double out[4])
{
    // Indexed by the enum value of luma_coefficients, so the rows must stay in the order Rec. 601,
    // Rec. 709, Rec. 2020.
    static const double weights[3][3] = { { 0.299, 0.587, 0.114 }, { 0.2126, 0.7152, 0.0722 },
                                          { 0.2627, 0.678, 0.0593 } };
    const double kr = weights[f.luma_coefficients][0], kg = weights[f.luma_coefficients][1],
                 kb = weights[f.luma_coefficients][2];
    // A block of n luma samples shares one chroma texel, and the sample sits at ((n - 1) *
    // position + 0.5) / n of that texel. The offset is the way from there to the texel centre at
    // 0.5, divided by the plane size to become a texture coordinate.
    auto siting = [](unsigned n, float position, unsigned size) {
        return (0.5 - ((n - 1) * position + 0.5) / n) / size;
    };
    double s = (x + 0.5) / p.widths[0];
    // For a height of 6, k = 0 gives t = 1 - 0.5 / 6 = 0.917, the centre of the last plane row.
    double t = 1.0 - (k + 0.5) / p.heights[0]; // the vertical mirror
    double y = sample_plane(p.data[0], p.widths[0], p.heights[0], s, t);
    // The luma coordinates are reused because they are normalised. When an odd size rounds the
    // chroma plane down, as 5 luma columns over 2 chroma texels, that plane is stretched over the
    // whole image, here as in the shader.
    double cb = sample_plane(p.data[1], p.widths[1], p.heights[1],
                       s + siting(f.chroma_subsampling_x, f.cb_x_position, p.widths[1]),
                       t + siting(f.chroma_subsampling_y, f.cb_y_position, p.heights[1]));
    double cr = sample_plane(p.data[2], p.widths[2], p.heights[2],
                       s + siting(f.chroma_subsampling_x, f.cr_x_position, p.widths[2]),
                       t + siting(f.chroma_subsampling_y, f.cr_y_position, p.heights[2]));
    if (f.full_range) {
        cb -= 128 / 255.0, cr -= 128 / 255.0;
    } else {
        y = (y - 16 / 255.0) * 255 / 219.0;
        cb = (cb - 128 / 255.0) * 255 / 224.0;
        cr = (cr - 128 / 255.0) * 255 / 224.0;
    }
    // Chroma gain of the forward matrix: 224/219 over 2 (1 - K).
    const double k224 = 224.0 / 219.0;
    // Undoes Cr = k224 * (R - Y') / (2 * (1 - Kr)), and likewise for blue. The gain applies in
    // both ranges, independently of the code scaling above.
    double r = y + 2 * (1 - kr) / k224 * cr;
    double b = y + 2 * (1 - kb) / k224 * cb;
    // Green comes from solving Y' = Kr R + Kg G + Kb B. It needs red and blue before they are
    // clamped; with clamped values, out-of-gamut codes would disagree with the matrix product.
    double g = (y - kr * r - kb * b) / kg;
    double rgb[3] = { b, g, r }; // red and blue exchanged
    // Clamped as an 8-bit render target would do it, but left unrounded, so a correct pixel can
    // still differ by half a code.
    for (int ch = 0; ch < 3; ++ch) {
        out[ch] = std::min(std::max(rgb[ch], 0.0), 1.0) * 255.0;
    }
    out[3] = 255.0;
}

class YCbCrInputTest : public ::testing::Test {
protected:
    void SetUp() override { pool.reset(new ResourcePool(100, 104857600, 100)); }
    void TearDown() override
    {
        // The chain holds a raw pointer to the pool and must go first. Its destruction also has to
        // hand back the textures, or the counts checked next would not be 0.
        chain.reset();
        EXPECT_EQ(pool->num_textures_in_use(), 0u) << "a plane texture was not handed back";
        EXPECT_EQ(pool->num_fbos_in_use(), 0u);
        pool.reset();
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }

    // Returns the input for feeding planes; no test deletes it. A further call replaces the chain
    // of the previous one, so use only the pointer from the latest call.
    YCbCrInput* build(const YCbCrFormat& format, unsigned width, unsigned height)
    {
        YCbCrInput* input = new YCbCrInput(srgb_format, format, width, height);
        chain.reset(new EffectChain(width, height, pool.get()));
        chain->add_input(input);
        chain->add_effect(new PassThroughEffect, input);
        chain->add_output(srgb_format, OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED);
        chain->finalize();
        EXPECT_TRUE(chain->is_finalized());
        return input;
    }

    // Needs a chain from build(). The bytes are RGBA, and channel ch of pixel (x, k) is at (k *
    // width + x) * 4 + ch.
    std::vector<uint8_t> render(unsigned width, unsigned height)
    {
        RenderTarget target(GL_RGBA8, width, height);
        EXPECT_TRUE(chain->render_to_fbo(target.fbo, width, height));
        return target.read_rgba8();
    }

    // Declared before the chain, because members are destroyed in reverse order and the chain
    // refers to the pool.
    std::unique_ptr<ResourcePool> pool;
    std::unique_ptr<EffectChain> chain;
};

struct DecodeCase {
    // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    YCbCrFormat format;
    unsigned width, height;
};

void PrintTo(const DecodeCase& c, std::ostream* os)
{
    *os << c.name << " (" << c.width << " x " << c.height << ")";
}

class YCbCrDecodeTest : public YCbCrInputTest, public ::testing::WithParamInterface<DecodeCase> {};

// Within 2 codes: software GL filters 8-bit textures in 8-bit precision, so
// an interpolated chroma sample can be up to about one code off, which the
// chroma gain (up to 1.97 with the limited-range scale) turns into about two
// output codes with the final rounding; 4:4:4 sampled at texel centres stays
// within half a code.
TEST_P(YCbCrDecodeTest, MatchesTheCpuReference)
{
    const DecodeCase& c = GetParam();
    YCbCrInput* input = build(c.format, c.width, c.height);
    Planes planes = make_planes(*input, 12345u + c.width * 31 + c.height, c.format.full_range);
    input->set_pixel_data(planes.data[0].data(), planes.data[1].data(), planes.data[2].data());
    std::vector<uint8_t> got = render(c.width, c.height);

    // Starting below 0 lets the first channel record a position even if its error is 0. Only the
    // worst difference is reported, so a broken decode gives one message instead of one per
    // channel.
    double worst = -1.0, worst_expected = 0;
    unsigned worst_x = 0, worst_y = 0, worst_ch = 0;
    for (unsigned k = 0; k < c.height; ++k) {
        for (unsigned x = 0; x < c.width; ++x) {
            double expected[4];
            reference_pixel(c.format, planes, x, k, expected);
            for (unsigned ch = 0; ch < 4; ++ch) {
                double err = std::fabs(got[(k * c.width + x) * 4 + ch] - expected[ch]);
                if (err > worst) {
                    worst = err, worst_x = x, worst_y = k, worst_ch = ch, worst_expected = expected[ch];
                }
            }
        }
    }
    EXPECT_LE(worst, 2.0) << "worst pixel (" << worst_x << ", " << worst_y << ") channel " << worst_ch
                          << ": expected " << worst_expected << ", got "
                          << int(got[(worst_y * c.width + worst_x) * 4 + worst_ch]);
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, YCbCrDecodeTest,
    ::testing::Values(DecodeCase{ "Host601Limited420", host_format, 8, 6 },
                      DecodeCase{ "OddSize5x3", host_format, 5, 3 },
                      DecodeCase{ "OddSizeSitedChroma",
                                  make_format(YCBCR_REC_601, false, 2, 2, 0.0f, 0.0f, 1.0f, 0.5f), 7, 5 },
                      DecodeCase{ "Rec709FullRange422LeftSited",
                                  make_format(YCBCR_REC_709, true, 2, 1, 0.0f, 0.5f, 0.0f, 0.5f), 6, 4 },
                      DecodeCase{ "Rec2020Limited444", make_format(YCBCR_REC_2020, false, 1, 1), 4, 3 }),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST_F(YCbCrInputTest, OddLumaSizeGivesRoundedDownChromaPlanes)
{
    YCbCrInput* input = build(host_format, 5, 3);
    EXPECT_EQ(input->get_plane_width(1), 2u);
    EXPECT_EQ(input->get_plane_height(1), 1u);
    EXPECT_EQ(input->get_plane_width(2), 2u);
    EXPECT_EQ(input->get_plane_height(2), 1u);
    Planes planes = make_planes(*input, 7u, false);
    input->set_pixel_data(planes.data[0].data(), planes.data[1].data(), planes.data[2].data());
    // Rendering uploads the planes; only then are the textures asked for their real sizes.
    render(5, 3);
    GLint w = 0, h = 0;
    glBindTexture(GL_TEXTURE_2D, input->get_texture_num(1));
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
    glBindTexture(GL_TEXTURE_2D, 0);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 1);
}

TEST_F(YCbCrInputTest, ImageIsMirroredVertically)
{
    const unsigned width = 4, height = 6;
    YCbCrInput* input = build(host_format, width, height);
    std::vector<uint8_t> y(width * height), cb(2 * 3, 128), cr(2 * 3, 128);
    for (unsigned row = 0; row < height; ++row) {
        // The rows hold 16, 56, 96, 136, 176 and 216, all legal luma codes and far enough apart
        // that a shift by one row cannot pass the tolerance of 1.
        std::fill(y.begin() + row * width, y.begin() + (row + 1) * width, uint8_t(16 + 40 * row));
    }
    input->set_pixel_data(y.data(), cb.data(), cr.data());
    std::vector<uint8_t> got = render(width, height);
    for (unsigned k = 0; k < height; ++k) {
        // Framebuffer row 0 must show the last plane row: 40 * 5 * 255 / 219, about 232.9.
        double expected = (40.0 * (height - 1 - k)) * 255.0 / 219.0;
        for (unsigned ch = 0; ch < 3; ++ch) {
            EXPECT_NEAR(got[(k * width) * 4 + ch], expected, 1.0) << "framebuffer row " << k << " channel " << ch;
        }
    }
}

TEST_F(YCbCrInputTest, RedAndBlueAreExchanged)
{
    // Code values of pure red and pure blue (Rec. 601, limited range, with
    // this input's chroma gain), uniform over the image.
    struct Case {
        // The usual peak chroma code is 240; this decoding expects 128 + 112 * 224 / 219 = 242.6,
        // hence 243. Red then decodes to (81 - 16) / 219 + (243 - 128) / 224 * 1.3707, just over
        // 1.
        const char* name;
        uint8_t y, cb, cr;
        int high_channel; // where the colour must come out
    } cases[] = {
        { "red", 81, 89, 243, 2 },
        { "blue", 41, 243, 109, 0 },
    };
    for (const Case& c : cases) {
        YCbCrInput* input = build(host_format, 4, 4);
        std::vector<uint8_t> y(16, c.y), cb(4, c.cb), cr(4, c.cr);
        input->set_pixel_data(y.data(), cb.data(), cr.data());
        std::vector<uint8_t> got = render(4, 4);
        for (int ch = 0; ch < 3; ++ch) {
            if (ch == c.high_channel) {
                EXPECT_GE(got[ch], 250) << c.name << " channel " << ch;
            } else {
                EXPECT_LE(got[ch], 6) << c.name << " channel " << ch;
            }
        }
        EXPECT_EQ(got[3], 255);
    }
}

TEST_F(YCbCrInputTest, UploadsOncePerFrameAndAgainAfterInvalidate)
{
    YCbCrInput* input = build(host_format, 4, 4);
    std::vector<uint8_t> black(16, 16), white(16, 235), chroma(4, 128);
    input->set_pixel_data(black.data(), chroma.data(), chroma.data());
    EXPECT_LE(render(4, 4)[0], 1);
    GLuint first[3] = { input->get_texture_num(0), input->get_texture_num(1), input->get_texture_num(2) };
    size_t textures_created = pool->num_textures_created();

    // The same frame again: bound, not uploaded.
    std::fill(black.begin(), black.end(), 235);
    EXPECT_LE(render(4, 4)[0], 1);
    for (unsigned plane = 0; plane < 3; ++plane) {
        EXPECT_EQ(input->get_texture_num(plane), first[plane]);
    }

    input->set_pixel_data(white.data(), chroma.data(), chroma.data());
    input->invalidate_pixel_data();
    // Invalidating hands the textures back at once, not at the next render.
    EXPECT_EQ(pool->num_textures_in_use(), 0u);
    std::vector<uint8_t> got = render(4, 4);
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_GE(got[i], 254) << "byte " << i;
    }
    // The second upload took its textures from the pool: three are in use again, yet the total
    // ever created has not grown.
    EXPECT_EQ(pool->num_textures_created(), textures_created);
    EXPECT_EQ(pool->num_textures_in_use(), 3u);
}

TEST_F(YCbCrInputTest, InvalidateBeforeAnyPlanesKeepsTheTextures)
{
    testutil::LogCapture log;
    YCbCrInput* input = build(host_format, 4, 4);
    render(4, 4);
    GLuint luma = input->get_texture_num(0);
    ASSERT_NE(luma, 0u);
    // Without planes there is nothing to upload again, so the textures stay. In the test above,
    // where planes had been set, the same call released them.
    input->invalidate_pixel_data();
    EXPECT_EQ(input->get_texture_num(0), luma);
}

// --- Host input that must not stop the process -------------------------------

TEST_F(YCbCrInputTest, MissingPlanesDecodeToBlack)
{
    testutil::LogCapture log;
    YCbCrInput* input = build(host_format, 4, 4);
    std::vector<uint8_t> luma(16, 200);
    input->set_pixel_data(luma.data(), nullptr, nullptr);
    std::vector<uint8_t> got = render(4, 4);
    // Luma comes through, the missing chroma is neutral: grey.
    double expected = (200 - 16) * 255.0 / 219.0;
    for (unsigned ch = 0; ch < 3; ++ch) {
        EXPECT_NEAR(got[ch], expected, 1.0) << "channel " << ch;
    }
    EXPECT_NE(log.text().find("no data for the Cb plane"), std::string::npos) << log.text();

    // With luma missing as well the result must be black, not the grey of the previous frame, and
    // alpha must still be 255.
    input->set_pixel_data(nullptr, nullptr, nullptr);
    input->invalidate_pixel_data();
    got = render(4, 4);
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], i % 4 == 3 ? 255 : 0) << "byte " << i;
    }
}

TEST_F(YCbCrInputTest, ChromaPlanesTooSmallToExistAreLoggedNotFatal)
{
    testutil::LogCapture log;
    // A 1 x 1 luma image has 0 x 0 chroma planes at 2 x 2 subsampling.
    YCbCrInput* input = build(host_format, 1, 1);
    std::vector<uint8_t> luma(1, 235), chroma(1, 128);
    input->set_pixel_data(luma.data(), chroma.data(), chroma.data());
    // Only completion is checked, not the pixel. The luma texture exists, the Cb one stays 0, and
    // the failed creation must leave no GL error behind.
    render(1, 1);
    EXPECT_NE(input->get_texture_num(0), 0u);
    EXPECT_EQ(input->get_texture_num(1), 0u);
    EXPECT_NE(log.text().find("cannot make a 0 x 0 texture for the Cb plane"), std::string::npos) << log.text();
    EXPECT_EQ(testutil::drain_gl_errors(), GLenum(GL_NO_ERROR));
}

} // namespace
