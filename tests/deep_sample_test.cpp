// Samples of more than 8 bits through real chains: Y'CbCr layouts of 10 to
// 16 bits (three-plane with codes in the low bits, two-plane with codes in
// the high bits) and 8-bit two-plane ones, and packed RGBA of 16-bit
// words, half floats and floats, each read back against a CPU textbook
// decode at odd sizes, 1 x 1 included, from rows padded with garbage; the
// chain's choice of intermediate format and of clipping; and a 10-bit ramp
// that two gains in two phases must not band.
#include "kelvo/effect.h"
#include "kelvo/effect_chain.h"
#include "kelvo/flat_input.h"
#include "kelvo/init.h"
#include "kelvo/pixel_format.h"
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
#include <cstring>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

using namespace kelvo;
using inputtest::PassThroughEffect;
using inputtest::MissingTextureFormat;
using testsupport::RenderTarget;

namespace {

// Multiplies colour by a constant; with bounce set it reads its input from
// a texture, which puts a phase boundary (an intermediate texture) in front
// of it.
class GainEffect : public PassThroughEffect {
public:
    GainEffect(float gain, bool bounce) : gain(gain), bounce(bounce) {}
    std::string effect_type_id() const override { return "GainEffect"; }
    bool needs_texture_bounce() const override { return bounce; }
    std::string output_fragment_shader() override
    {
        char text[128];
        snprintf(text, sizeof(text), "vec4 FUNCNAME(vec2 tc) { vec4 c = INPUT(tc); return vec4(c.rgb * %.1f, c.a); }\n",
                 double(gain));
        return text;
    }
    float gain;
    bool bounce;
};

const ImageFormat srgb_format = { COLORSPACE_sRGB, GAMMA_sRGB };

class DeepSampleTest : public ::testing::Test {
protected:
    void SetUp() override { pool.reset(new ResourcePool(100, 104857600, 100)); }
    void TearDown() override
    {
        chain.reset();
        EXPECT_EQ(pool->num_textures_in_use(), 0u) << "a texture was not handed back";
        EXPECT_EQ(pool->num_fbos_in_use(), 0u);
        pool.reset();
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }

    // input -> effects (each reading the one before) -> output drawn into a
    // texture of output_texture_format.
    void build(Input* input, std::vector<Effect*> effects, GLenum output_texture_format)
    {
        chain.reset(new EffectChain(input->get_width(), input->get_height(), pool.get()));
        chain->add_input(input);
        Effect* last = input;
        for (Effect* effect : effects) {
            last = chain->add_effect(effect, last);
        }
        chain->add_output(srgb_format, OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED);
        EXPECT_TRUE(chain->set_output_texture_format(output_texture_format));
        chain->finalize();
        ASSERT_TRUE(chain->is_finalized());
    }

    std::unique_ptr<ResourcePool> pool;
    std::unique_ptr<EffectChain> chain;
};

// --- Y'CbCr layouts ------------------------------------------------------------

struct YCbCrCase {
    const char* name;
    const char* pix_fmt; // the layout and subsampling, by ffmpeg's name
    YCbCrLumaCoefficients matrix;
    bool full_range;
    float cb_x, cb_y, cr_x, cr_y;
    unsigned width, height;
};

void PrintTo(const YCbCrCase& c, std::ostream* os)
{
    *os << c.name << " (" << c.width << " x " << c.height << ")";
}

// Codes of one image as the layout stores them, in rows padded with
// garbage, plus the codes themselves for the reference.
struct DeepPlanes {
    unsigned width[3] = {}, height[3] = {}, components[3] = {};
    std::vector<unsigned> codes[3]; // per sample, components interleaved
    std::vector<unsigned char> bytes[3];
    size_t stride[3] = {};
};

DeepPlanes make_planes(const YCbCrInput& input, bool full_range, uint32_t seed)
{
    const PlanarLayout& layout = input.get_layout();
    const unsigned depth = 1u << (layout.bits - 8);
    DeepPlanes p;
    uint32_t state = seed;
    for (unsigned plane = 0; plane < layout.planes; ++plane) {
        p.width[plane] = input.get_plane_width(plane);
        p.height[plane] = input.get_plane_height(plane);
        p.components[plane] = layout.plane_components[plane];
        const size_t row_samples = size_t(p.width[plane]) * p.components[plane];
        // Three samples of padding: whole texels of a one-channel plane
        // (uploaded with a row length), half texels of an interleaved one
        // (uploaded row by row).
        p.stride[plane] = (row_samples + 3) * layout.sample_bytes;
        p.bytes[plane].assign(p.stride[plane] * p.height[plane], 0xA5);
        p.codes[plane].resize(row_samples * p.height[plane]);
        const unsigned lo = full_range ? 0 : 16 * depth;
        const unsigned hi = full_range ? (1u << layout.bits) - 1 : (plane == 0 ? 235 : 240) * depth;
        for (unsigned y = 0; y < p.height[plane]; ++y) {
            for (size_t i = 0; i < row_samples; ++i) {
                state = state * 1664525u + 1013904223u;
                const unsigned code = lo + (state >> 8) % (hi - lo + 1);
                p.codes[plane][y * row_samples + i] = code;
                const unsigned stored = code << layout.shift;
                unsigned char* at = &p.bytes[plane][y * p.stride[plane] + i * layout.sample_bytes];
                if (layout.sample_bytes == 1) {
                    *at = static_cast<unsigned char>(stored);
                } else {
                    const uint16_t word = static_cast<uint16_t>(stored);
                    memcpy(at, &word, 2);
                }
            }
        }
    }
    return p;
}

// Component c of a chroma plane (Cb in plane 1; Cr in plane 2, or the second
// component of plane 1), bilinear at sample position (sx, sy), edges clamped.
double chroma_at(const DeepPlanes& p, unsigned planes, unsigned which, double sx, double sy)
{
    const unsigned plane = planes == 2 ? 1 : 1 + which;
    const unsigned component = planes == 2 ? which : 0;
    auto at = [&](int x, int y) {
        x = std::min(std::max(x, 0), int(p.width[plane]) - 1);
        y = std::min(std::max(y, 0), int(p.height[plane]) - 1);
        return double(p.codes[plane][(size_t(y) * p.width[plane] + x) * p.components[plane] + component]);
    };
    const int x0 = int(std::floor(sx)), y0 = int(std::floor(sy));
    const double fx = sx - x0, fy = sy - y0;
    return (at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx) * (1 - fy) +
           (at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx) * fy;
}

// The textbook decode of pixel (x, y), unclipped, in 0..1 for colours of the
// cube.
void reference_rgb(const YCbCrCase& c, const YCbCrFormat& f, const PlanarLayout& layout, const DeepPlanes& p,
                   unsigned x, unsigned y, double rgb[3])
{
    static const double kr[] = { 0.299, 0.2126, 0.2627 }, kb[] = { 0.114, 0.0722, 0.0593 };
    const unsigned nx = f.chroma_subsampling_x, ny = f.chroma_subsampling_y;
    const double cb = chroma_at(p, layout.planes, 0, (x - (nx - 1) * double(c.cb_x)) / nx,
                                (y - (ny - 1) * double(c.cb_y)) / ny);
    const double cr = chroma_at(p, layout.planes, 1, (x - (nx - 1) * double(c.cr_x)) / nx,
                                (y - (ny - 1) * double(c.cr_y)) / ny);
    const double luma = p.codes[0][size_t(y) * p.width[0] + x];
    const double depth = std::ldexp(1.0, int(layout.bits) - 8), levels = std::ldexp(1.0, int(layout.bits)) - 1;
    const double half = std::ldexp(1.0, int(layout.bits) - 1);
    const double yn = c.full_range ? luma / levels : (luma - 16 * depth) / (219 * depth);
    const double pb = (cb - half) / (c.full_range ? levels : 224 * depth);
    const double pr = (cr - half) / (c.full_range ? levels : 224 * depth);
    const double Kr = kr[c.matrix], Kb = kb[c.matrix], Kg = 1 - Kr - Kb;
    rgb[0] = yn + 2 * (1 - Kr) * pr;
    rgb[2] = yn + 2 * (1 - Kb) * pb;
    rgb[1] = (yn - Kr * rgb[0] - Kb * rgb[2]) / Kg;
}

class YCbCrLayoutTest : public DeepSampleTest, public ::testing::WithParamInterface<YCbCrCase> {
protected:
    YCbCrInput* make_input(const YCbCrCase& c)
    {
        const NamedPlanarFormat* named = find_named_planar_format(c.pix_fmt);
        EXPECT_NE(named, nullptr) << c.pix_fmt;
        YCbCrFormat format;
        format.luma_coefficients = c.matrix;
        format.full_range = c.full_range;
        format.chroma_subsampling_x = named->chroma_subsampling_x;
        format.chroma_subsampling_y = named->chroma_subsampling_y;
        format.cb_x_position = c.cb_x;
        format.cb_y_position = c.cb_y;
        format.cr_x_position = c.cr_x;
        format.cr_y_position = c.cr_y;
        const PlanarLayout* layout = find_planar_layout(named->layout);
        EXPECT_TRUE(YCbCrInput::formats_supported(*layout, textbook_ycbcr_delivery()));
        return new YCbCrInput(srgb_format, format, c.width, c.height, textbook_ycbcr_delivery(), *layout);
    }
};

// Into a float target with a float output the decode is unclipped and
// within a tenth of a code of the input's depth: planes are read texel by
// texel and interpolated in floating point, so what remains is the shader's
// single-precision arithmetic. 8-bit layouts keep a quarter code: where the
// shading language has no texel fetches their chroma is held in half float
// and filtered (a relative 2^-11, up to 0.06 of a code at 240, times a
// chroma gain of up to 2.1). Into an 8-bit target it is the clipped decode
// within one level, the 8-bit path's own bound (its rounding).
TEST_P(YCbCrLayoutTest, MatchesTheTextbookDecodeAtItsDepth)
{
    const YCbCrCase& c = GetParam();
    for (GLenum target_format : { GLenum(GL_RGBA32F), GLenum(GL_RGBA8) }) {
        SCOPED_TRACE(target_format == GL_RGBA8 ? "8-bit output" : "float output");
        YCbCrInput* input = make_input(c);
        const PlanarLayout& layout = input->get_layout();
        const DeepPlanes p = make_planes(*input, c.full_range, 777u + c.width * 31 + c.height);
        input->set_plane_data(p.bytes[0].data(), p.stride[0], p.bytes[1].data(), p.stride[1],
                              layout.planes == 3 ? p.bytes[2].data() : nullptr, p.stride[2]);
        build(input, { new PassThroughEffect }, target_format);
        RenderTarget target(GLint(target_format), c.width, c.height);
        ASSERT_TRUE(chain->render_to_fbo(target.fbo, c.width, c.height));
        const std::vector<float> got = target.read_float();

        YCbCrFormat format;
        format.chroma_subsampling_x = find_named_planar_format(c.pix_fmt)->chroma_subsampling_x;
        format.chroma_subsampling_y = find_named_planar_format(c.pix_fmt)->chroma_subsampling_y;
        const bool eight_bit = target_format == GL_RGBA8;
        const double unit = eight_bit ? 255.0 : std::ldexp(1.0, int(layout.bits)) - 1; // levels per 1.0
        double worst = 0;
        std::string where;
        for (unsigned y = 0; y < c.height; ++y) {
            for (unsigned x = 0; x < c.width; ++x) {
                double rgb[3];
                reference_rgb(c, format, layout, p, x, y, rgb);
                for (unsigned ch = 0; ch < 4; ++ch) {
                    double expected = ch == 3 ? 1.0 : rgb[ch];
                    if (eight_bit) {
                        expected = std::min(std::max(expected, 0.0), 1.0);
                    }
                    const double err = std::fabs(got[(size_t(y) * c.width + x) * 4 + ch] - expected) * unit;
                    if (err > worst) {
                        worst = err;
                        where = "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") channel " +
                                std::to_string(ch) + ": expected " + std::to_string(expected) + ", got " +
                                std::to_string(got[(size_t(y) * c.width + x) * 4 + ch]);
                    }
                }
            }
        }
        EXPECT_LE(worst, eight_bit ? 1.0 : layout.bits == 8 ? 0.25 : 0.1) << where;
        chain.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, YCbCrLayoutTest,
    ::testing::Values(
        YCbCrCase{ "yuv420p10le_709_limited_left", "yuv420p10le", YCBCR_REC_709, false, 0, 0.5f, 0, 0.5f, 33, 17 },
        YCbCrCase{ "yuv422p10le_601_full_center", "yuv422p10le", YCBCR_REC_601, true, 0.5f, 0.5f, 0.5f, 0.5f, 9, 3 },
        YCbCrCase{ "yuv444p10le_2020_limited", "yuv444p10le", YCBCR_REC_2020, false, 0, 0, 0, 0, 7, 5 },
        YCbCrCase{ "yuv420p12le_709_full_top_left", "yuv420p12le", YCBCR_REC_709, true, 0, 0, 0, 0, 15, 9 },
        YCbCrCase{ "yuv422p12le_601_limited_left", "yuv422p12le", YCBCR_REC_601, false, 0, 0.5f, 0, 0.5f, 11, 6 },
        YCbCrCase{ "yuv444p12le_709_full_1x1", "yuv444p12le", YCBCR_REC_709, true, 0, 0, 0, 0, 1, 1 },
        YCbCrCase{ "yuv420p16le_2020_limited_1x1", "yuv420p16le", YCBCR_REC_2020, false, 0, 0, 0, 0, 1, 1 },
        YCbCrCase{ "yuv422p16le_709_limited_left", "yuv422p16le", YCBCR_REC_709, false, 0, 0.5f, 0, 0.5f, 7, 3 },
        YCbCrCase{ "yuv444p16le_709_full", "yuv444p16le", YCBCR_REC_709, true, 0, 0, 0, 0, 5, 3 },
        YCbCrCase{ "p010le_709_limited_left", "p010le", YCBCR_REC_709, false, 0, 0.5f, 0, 0.5f, 33, 17 },
        YCbCrCase{ "p010le_601_full_1x1", "p010le", YCBCR_REC_601, true, 0.5f, 0.5f, 0.5f, 0.5f, 1, 1 },
        YCbCrCase{ "p210le_2020_limited_center", "p210le", YCBCR_REC_2020, false, 0.5f, 0.5f, 0.5f, 0.5f, 13, 6 },
        YCbCrCase{ "p012le_709_full_top_left", "p012le", YCBCR_REC_709, true, 0, 0, 0, 0, 9, 7 },
        YCbCrCase{ "p016le_2020_limited_pal_dv", "p016le", YCBCR_REC_2020, false, 0, 1, 0, 0, 11, 9 },
        YCbCrCase{ "p416le_601_full", "p416le", YCBCR_REC_601, true, 0, 0, 0, 0, 3, 5 },
        YCbCrCase{ "nv12_601_limited_center", "nv12", YCBCR_REC_601, false, 0.5f, 0.5f, 0.5f, 0.5f, 7, 5 },
        YCbCrCase{ "nv12_709_full_left_1x3", "nv12", YCBCR_REC_709, true, 0, 0.5f, 0, 0.5f, 1, 3 },
        YCbCrCase{ "nv24_709_limited", "nv24", YCBCR_REC_709, false, 0, 0, 0, 0, 3, 1 },
        YCbCrCase{ "yuv420p_709_limited_left", "yuv420p", YCBCR_REC_709, false, 0, 0.5f, 0, 0.5f, 9, 7 }),
    [](const ::testing::TestParamInfo<YCbCrCase>& info) { return std::string(info.param.name); });

// A driver without 16-bit normalised textures (GLES without
// GL_EXT_texture_norm16): the deep layouts are refused with one line naming
// the format, the 8-bit ones still pass.
TEST(YCbCrLayoutSupportTest, AMissingTextureFormatIsNamedOnce)
{
    ASSERT_TRUE(kelvo_texture_format_sampleable(GL_RG16));
    MissingTextureFormat missing(GL_RG16, false, false);
    testutil::LogCapture log;
    EXPECT_FALSE(YCbCrInput::formats_supported(*find_planar_layout(SEMIPLANAR_10BIT), textbook_ycbcr_delivery()));
    EXPECT_EQ(log.text(), "YCbCrInput: the GL context cannot sample GL_RG16 textures; the 10-bit two-plane layout is "
                          "refused\n");
    log.clear();
    EXPECT_TRUE(YCbCrInput::formats_supported(*find_planar_layout(PLANAR_10BIT), textbook_ycbcr_delivery()));
    EXPECT_TRUE(YCbCrInput::formats_supported(*find_planar_layout(SEMIPLANAR_8BIT), textbook_ycbcr_delivery()));
    EXPECT_EQ(log.text(), "");
}

// --- Packed RGBA of 16-bit words, half floats and floats ----------------------

struct PackedCase {
    const char* pix_fmt;
    unsigned width, height;
    size_t padding; // bytes after each row
};

void PrintTo(const PackedCase& c, std::ostream* os)
{
    *os << c.pix_fmt << " " << c.width << " x " << c.height << " + " << c.padding;
}

class PackedFormatTest : public DeepSampleTest, public ::testing::WithParamInterface<PackedCase> {};

// Bit pattern of a half float that holds value exactly (multiples of 1/1024
// below 2 in magnitude).
uint16_t exact_half(float value)
{
    if (value == 0.0f) {
        return 0;
    }
    const uint16_t sign = value < 0.0f ? 0x8000 : 0;
    int exponent;
    const float mantissa = std::frexp(std::fabs(value), &exponent);
    return uint16_t(sign | ((exponent - 1 + 15) << 10) | uint16_t(std::lround((mantissa * 2.0f - 1.0f) * 1024.0f)));
}

// Every component in place from padded rows whose padding is garbage, into
// a float target with a float output: 16-bit words within half a code
// (normalisation is exact to float precision), half floats and floats
// exactly, values outside 0..1 included. rgba64le into a 16-bit target
// comes back word for word.
TEST_P(PackedFormatTest, DeliversEverySampleFromPaddedRows)
{
    const PackedCase& c = GetParam();
    const NamedPackedFormat* named = find_named_packed_format(c.pix_fmt);
    ASSERT_NE(named, nullptr);
    ASSERT_TRUE(FlatInput::formats_supported(named->pixel_format, named->type));
    const size_t stride = size_t(c.width) * named->bytes_per_pixel + c.padding;
    std::vector<unsigned char> bytes(stride * c.height, 0xA5);
    std::vector<double> expected(size_t(c.width) * c.height * 4);
    uint32_t state = 4242u + c.width;
    for (unsigned y = 0; y < c.height; ++y) {
        for (unsigned i = 0; i < c.width * 4; ++i) {
            state = state * 1664525u + 1013904223u;
            unsigned char* at = &bytes[y * stride + i * (named->bytes_per_pixel / 4)];
            double& value = expected[size_t(y) * c.width * 4 + i];
            if (named->type == GL_UNSIGNED_SHORT) {
                const uint16_t word = uint16_t(state >> 16);
                memcpy(at, &word, 2);
                value = word / 65535.0;
            } else if (named->type == GL_HALF_FLOAT) {
                value = (int((state >> 8) % 3072) - 1024) / 1024.0;
                const uint16_t half = exact_half(float(value));
                memcpy(at, &half, 2);
            } else if (named->type == GL_FLOAT) {
                const float f = (int((state >> 8) % 100000) - 20000) / 65536.0f;
                memcpy(at, &f, 4);
                value = f;
            } else {
                *at = static_cast<unsigned char>(state >> 24);
                value = *at / 255.0;
            }
        }
    }
    FlatInput* input = new FlatInput(srgb_format, named->pixel_format, named->type, c.width, c.height);
    ASSERT_TRUE(input->accepts_row_stride(stride));
    if (named->type == GL_UNSIGNED_BYTE) {
        input->set_pixel_data(bytes.data(), stride);
    } else if (named->type == GL_FLOAT) {
        input->set_pixel_data(reinterpret_cast<const float*>(bytes.data()), stride);
    } else {
        input->set_pixel_data(reinterpret_cast<const uint16_t*>(bytes.data()), stride);
    }
    build(input, { new PassThroughEffect }, GL_RGBA32F);
    RenderTarget target(GL_RGBA32F, c.width, c.height);
    ASSERT_TRUE(chain->render_to_fbo(target.fbo, c.width, c.height));
    const std::vector<float> got = target.read_float();
    const double tolerance = named->type == GL_UNSIGNED_SHORT ? 0.5 / 65535 : named->type == GL_UNSIGNED_BYTE ? 0.5 / 255 : 0.0;
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i], expected[i], tolerance) << "pixel " << i / 4 << " channel " << i % 4;
    }

    if (named->type == GL_UNSIGNED_SHORT) {
        RenderTarget words(GL_RGBA16, c.width, c.height);
        ASSERT_TRUE(chain->render_to_fbo(words.fbo, c.width, c.height));
        const std::vector<uint16_t> back = words.read_rgba16();
        for (unsigned y = 0; y < c.height; ++y) {
            ASSERT_EQ(memcmp(&back[size_t(y) * c.width * 4], &bytes[y * stride], size_t(c.width) * 8), 0) << "row " << y;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, PackedFormatTest,
                         ::testing::Values(PackedCase{ "rgba64le", 1, 1, 0 }, PackedCase{ "rgba64le", 7, 5, 8 },
                                           PackedCase{ "rgba64le", 33, 3, 6 }, PackedCase{ "rgbaf16le", 1, 1, 2 },
                                           PackedCase{ "rgbaf16le", 9, 7, 16 }, PackedCase{ "rgbaf32le", 1, 1, 0 },
                                           PackedCase{ "rgbaf32le", 5, 3, 8 }, PackedCase{ "rgba", 7, 5, 3 }),
                         [](const ::testing::TestParamInfo<PackedCase>& info) {
                             return std::string(info.param.pix_fmt) + "_" + std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height) + "_pad" + std::to_string(info.param.padding);
                         });

TEST(PackedFormatSupportTest, AMissingTextureFormatIsNamedOnce)
{
    testutil::LogCapture log;
    {
        MissingTextureFormat missing(GL_RGBA16, false, false);
        EXPECT_FALSE(FlatInput::formats_supported(FORMAT_RGBA_POSTMULTIPLIED_ALPHA, GL_UNSIGNED_SHORT));
        EXPECT_TRUE(FlatInput::formats_supported(FORMAT_RGBA_POSTMULTIPLIED_ALPHA, GL_HALF_FLOAT));
    }
    EXPECT_TRUE(FlatInput::formats_supported(FORMAT_RGBA_POSTMULTIPLIED_ALPHA, GL_UNSIGNED_SHORT));
    EXPECT_EQ(log.text(), "FlatInput: the GL context cannot sample GL_RGBA16 textures; pixel format 2 of type 0x1403 "
                          "is refused\n");
    FlatInput input(srgb_format, FORMAT_RGB, GL_UNSIGNED_BYTE, 5, 2);
    EXPECT_TRUE(input.accepts_row_stride(0));
    EXPECT_TRUE(input.accepts_row_stride(16));
    EXPECT_FALSE(input.accepts_row_stride(14));
    FlatInput wide(srgb_format, FORMAT_RGBA_POSTMULTIPLIED_ALPHA, GL_UNSIGNED_SHORT, 5, 2);
    EXPECT_TRUE(wide.accepts_row_stride(42));
    EXPECT_FALSE(wide.accepts_row_stride(41));
}

// --- Precision of the chain ---------------------------------------------------

YCbCrInput* make_ramp_input(PlanarLayoutId id, unsigned width, unsigned height)
{
    YCbCrFormat format;
    format.luma_coefficients = YCBCR_REC_709;
    format.full_range = true;
    format.chroma_subsampling_x = format.chroma_subsampling_y = 1;
    format.cb_x_position = format.cb_y_position = format.cr_x_position = format.cr_y_position = 0.5f;
    return new YCbCrInput(srgb_format, format, width, height, textbook_ycbcr_delivery(), *find_planar_layout(id));
}

// Intermediates stay half float unless an input or the output carries more
// than 10 bits (half float's 11 significant bits hold 10-bit codes and half
// floats unchanged).
TEST_F(DeepSampleTest, IntermediateFormatFollowsTheDeepestInputOrOutput)
{
    struct Case {
        const char* input;
        GLenum output;
        GLenum expected;
    } cases[] = {
        { "rgba", GL_RGBA8, GL_RGBA16F },       { "rgba", GL_RGBA16F, GL_RGBA16F },
        { "rgba", GL_RGBA16, GL_RGBA32F },      { "rgba", GL_RGBA32F, GL_RGBA32F },
        { "rgbaf16le", GL_RGBA8, GL_RGBA16F },  { "rgba64le", GL_RGBA8, GL_RGBA32F },
        { "rgbaf32le", GL_RGBA16F, GL_RGBA32F }, { "yuv420p10le", GL_RGBA16F, GL_RGBA16F },
        { "p010le", GL_RGBA8, GL_RGBA16F },     { "yuv420p12le", GL_RGBA8, GL_RGBA32F },
        { "p016le", GL_RGBA16F, GL_RGBA32F },   { "nv12", GL_RGBA16, GL_RGBA32F },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " into 0x" + std::to_string(c.output));
        Input* input;
        if (const NamedPackedFormat* packed = find_named_packed_format(c.input)) {
            input = new FlatInput(srgb_format, packed->pixel_format, packed->type, 4, 4);
        } else {
            input = make_ramp_input(find_named_planar_format(c.input)->layout, 4, 4);
        }
        build(input, { new PassThroughEffect, new GainEffect(1.0f, true) }, c.output);
        EXPECT_EQ(chain->get_intermediate_format(), c.expected);
        ASSERT_EQ(chain->get_phases().size(), 2u);
        chain.reset();
    }
}

// A context that cannot render into float textures keeps half-float
// intermediates and says so once; the chain still renders.
TEST_F(DeepSampleTest, WithoutFloatTargetsIntermediatesStayHalfFloat)
{
    testutil::LogCapture log;
    {
        MissingTextureFormat missing(GL_RGBA32F, true, false);
        build(new FlatInput(srgb_format, FORMAT_RGBA_POSTMULTIPLIED_ALPHA, GL_UNSIGNED_SHORT, 4, 4),
              { new PassThroughEffect, new GainEffect(1.0f, true) }, GL_RGBA16);
    }
    EXPECT_EQ(chain->get_intermediate_format(), GLenum(GL_RGBA16F));
    EXPECT_EQ(log.text(), "EffectChain::finalize: the GL context cannot render into and filter GL_RGBA32F textures; "
                          "intermediates stay GL_RGBA16F\n");
    RenderTarget target(GL_RGBA16, 4, 4);
    EXPECT_TRUE(chain->render_to_fbo(target.fbo, 4, 4));
}

TEST_F(DeepSampleTest, OutputTextureFormatsOutsideTheFourAreRefused)
{
    testutil::LogCapture log;
    chain.reset(new EffectChain(4, 4, pool.get()));
    EXPECT_FALSE(chain->set_output_texture_format(GL_RGB8));
    EXPECT_NE(log.text().find("internal format 0x8051 is not an RGBA format"), std::string::npos) << log.text();
    log.clear();
    {
        MissingTextureFormat missing(GL_RGBA16, true, false);
        EXPECT_FALSE(chain->set_output_texture_format(GL_RGBA16));
    }
    EXPECT_EQ(log.text(), "EffectChain::set_output_texture_format: the GL context cannot render into GL_RGBA16 "
                          "textures; refused\n");
    EXPECT_EQ(chain->get_output_texture_format(), GLenum(GL_RGBA8));
    EXPECT_TRUE(chain->set_output_texture_format(GL_RGBA16F));
    EXPECT_EQ(chain->get_output_texture_format(), GLenum(GL_RGBA16F));

    // Once programs exist, the format they were made for stays.
    build(new FlatInput(srgb_format, FORMAT_RGBA_POSTMULTIPLIED_ALPHA, GL_UNSIGNED_BYTE, 4, 4),
          { new PassThroughEffect }, GL_RGBA16F);
    log.clear();
    EXPECT_FALSE(chain->set_output_texture_format(GL_RGBA8));
    EXPECT_NE(log.text().find("the chain is finalised"), std::string::npos) << log.text();
    EXPECT_EQ(chain->get_output_texture_format(), GLenum(GL_RGBA16F));
}

// Y'CbCr codes outside the RGB cube: a float output keeps them, the 8-bit
// output (the default) clips them as an 8-bit picture of them would be,
// also where the target happens to be float.
TEST_F(DeepSampleTest, DecodedColourIsClippedOnlyForAnEightBitOutput)
{
    for (GLenum output : { GLenum(GL_RGBA8), GLenum(GL_RGBA16), GLenum(GL_RGBA32F) }) {
        YCbCrInput* input = make_ramp_input(PLANAR_10BIT, 2, 1);
        // The largest Cr with full-range white luma (red far above 1) and
        // with black luma (green below 0).
        const uint16_t y[2] = { 1023, 0 }, cb[2] = { 512, 512 }, cr[2] = { 1023, 1023 };
        input->set_plane_data(y, 0, cb, 0, cr, 0);
        build(input, { new PassThroughEffect }, output);
        RenderTarget target(GL_RGBA32F, 2, 1);
        ASSERT_TRUE(chain->render_to_fbo(target.fbo, 2, 1));
        const std::vector<float> got = target.read_float();
        if (output == GL_RGBA8) {
            EXPECT_FLOAT_EQ(got[0], 1.0f);
            EXPECT_FLOAT_EQ(got[5], 0.0f);
        } else {
            EXPECT_NEAR(got[0], 1.0 + 2 * (1 - 0.2126) * 511 / 1023.0, 1e-4) << "output 0x" << std::hex << output;
            EXPECT_LT(got[5], -0.2f) << "output 0x" << std::hex << output;
        }
        chain.reset();
    }
}

// Counts the distinct values of the red channel.
template <typename T> size_t distinct_reds(const std::vector<T>& rgba)
{
    std::set<T> reds;
    for (size_t i = 0; i < rgba.size(); i += 4) {
        reds.insert(rgba[i]);
    }
    return reds.size();
}

// A 10-bit grey ramp (every code 0 to 1023) halved in one phase and doubled
// in the next keeps its levels wherever the output is deeper than 8 bits,
// and a 16-bit ramp (every code) keeps all of them into a 16-bit output,
// which only float intermediates do (half float holds 11 bits).
TEST_F(DeepSampleTest, TwoGainsInTwoPhasesKeepTheLevels)
{
    struct Case {
        PlanarLayoutId layout;
        unsigned width, height;
        GLenum output;
        size_t at_least, at_most;
    } cases[] = {
        { PLANAR_10BIT, 1024, 1, GL_RGBA16, 1000, 1024 },
        { PLANAR_10BIT, 1024, 1, GL_RGBA16F, 1000, 1024 },
        { PLANAR_10BIT, 1024, 1, GL_RGBA32F, 1000, 1024 },
        { SEMIPLANAR_10BIT, 1024, 1, GL_RGBA16, 1000, 1024 },
        { PLANAR_10BIT, 1024, 1, GL_RGBA8, 1, 256 },
        { PLANAR_16BIT, 256, 256, GL_RGBA16, 65536, 65536 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.layout) + " into 0x" + std::to_string(c.output));
        YCbCrInput* input = make_ramp_input(c.layout, c.width, c.height);
        const PlanarLayout& layout = input->get_layout();
        const size_t count = size_t(c.width) * c.height;
        std::vector<uint16_t> luma(count), chroma(count * 2);
        for (size_t i = 0; i < count; ++i) {
            luma[i] = uint16_t(i << layout.shift);
            chroma[2 * i] = chroma[2 * i + 1] = uint16_t((1u << (layout.bits - 1)) << layout.shift);
        }
        input->set_plane_data(luma.data(), 0, chroma.data(), 0, chroma.data(), 0);
        build(input, { new GainEffect(0.5f, false), new GainEffect(2.0f, true) }, c.output);
        ASSERT_EQ(chain->get_phases().size(), 2u);
        RenderTarget target(GLint(c.output), c.width, c.height);
        ASSERT_TRUE(chain->render_to_fbo(target.fbo, c.width, c.height));
        size_t levels = c.output == GL_RGBA16   ? distinct_reds(target.read_rgba16())
                        : c.output == GL_RGBA8 ? distinct_reds(target.read_rgba8())
                                                : distinct_reds(target.read_float());
        EXPECT_GE(levels, c.at_least);
        EXPECT_LE(levels, c.at_most);
        chain.reset();
    }
}

} // namespace
