// The GPU Y'CbCr encoder against the library's own decode and against CPU
// references: planes decoded by YCbCrInput into a float picture and encoded
// again come back within one code at every depth (8, 10, 12, 16 bits, low-
// and high-bit aligned, three- and two-plane), chroma format, range and
// siting, on smooth and on busy content at an odd size and at 1 x 1, and
// within two after ten generations; the plain averaging encoder and
// back-projection measured beside it on the same clip; Y' and 4:4:4 chroma
// against a CPU textbook encode, subsampled chroma against a CPU
// least-squares solve; read-back at padded strides with garbage in the
// padding; refused descriptions, strides and formats, each leaving what was
// set up usable; and the decoder's constants against the shared ones.
//
// Not covered: GLES read-back through RGBA rows (the test context is desktop
// GL), and monochrome (no layout describes it).
#include "kelvo/effect.h"
#include "kelvo/effect_chain.h"
#include "kelvo/init.h"
#include "kelvo/pixel_format.h"
#include "kelvo/resource_pool.h"
#include "kelvo/util.h"
#include "kelvo/ycbcr_coding.h"
#include "kelvo/ycbcr_encoder.h"
#include "kelvo/ycbcr_encoder_internal.h"
#include "kelvo/ycbcr_input.h"

#include "gl_test_util.h"
#include "image_fixtures.h"
#include "input_test_util.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using namespace kelvo;
using inputtest::PassThroughEffect;
using inputtest::MissingTextureFormat;
using testsupport::RenderTarget;

namespace {

const ImageFormat srgb_format = { COLORSPACE_sRGB, GAMMA_sRGB };
const unsigned char kGarbage = 0xA5;

enum Content { SMOOTH, BUSY };

// Codes of one image, per plane with components interleaved, and the bytes
// a layout stores them as, in rows padded with garbage.
struct Planes {
    unsigned planes = 0;
    unsigned width[3] = {}, height[3] = {}, components[3] = {};
    std::vector<unsigned> codes[3];
    std::vector<unsigned char> bytes[3];
    size_t stride[3] = {};
};

// Sized as the encoder sizes its planes; three samples of padding per row
// (half a texel of an interleaved 8-bit plane, so that such rows cannot be
// read with a row length).
Planes empty_planes(const YCbCrEncoder& encoder)
{
    const PlanarLayout& layout = encoder.get_layout();
    Planes p;
    p.planes = layout.planes;
    for (unsigned plane = 0; plane < layout.planes; ++plane) {
        p.width[plane] = encoder.get_plane_width(plane);
        p.height[plane] = encoder.get_plane_height(plane);
        p.components[plane] = layout.plane_components[plane];
        p.stride[plane] = encoder.get_plane_row_bytes(plane) + 3 * layout.sample_bytes;
        p.bytes[plane].assign(p.stride[plane] * p.height[plane], kGarbage);
        p.codes[plane].assign(size_t(p.width[plane]) * p.height[plane] * p.components[plane], 0);
    }
    return p;
}

void store(const PlanarLayout& layout, Planes* p)
{
    for (unsigned plane = 0; plane < p->planes; ++plane) {
        const size_t row_samples = size_t(p->width[plane]) * p->components[plane];
        for (unsigned y = 0; y < p->height[plane]; ++y) {
            for (size_t i = 0; i < row_samples; ++i) {
                const unsigned stored = p->codes[plane][y * row_samples + i] << layout.shift;
                unsigned char* at = &p->bytes[plane][y * p->stride[plane] + i * layout.sample_bytes];
                if (layout.sample_bytes == 1) {
                    *at = static_cast<unsigned char>(stored);
                } else {
                    const uint16_t word = static_cast<uint16_t>(stored);
                    memcpy(at, &word, 2);
                }
            }
        }
    }
}

// The codes the bytes hold; false (with the place) when a code is not
// aligned as the layout says or a padding byte changed.
::testing::AssertionResult load(const PlanarLayout& layout, Planes* p)
{
    for (unsigned plane = 0; plane < p->planes; ++plane) {
        const size_t row_samples = size_t(p->width[plane]) * p->components[plane];
        const size_t row_bytes = row_samples * layout.sample_bytes;
        for (unsigned y = 0; y < p->height[plane]; ++y) {
            const unsigned char* row = &p->bytes[plane][y * p->stride[plane]];
            for (size_t b = row_bytes; b < p->stride[plane]; ++b) {
                if (row[b] != kGarbage) {
                    return ::testing::AssertionFailure() << "plane " << plane << " row " << y << ": padding byte "
                                                         << b << " written";
                }
            }
            for (size_t i = 0; i < row_samples; ++i) {
                unsigned stored = row[i * layout.sample_bytes];
                if (layout.sample_bytes == 2) {
                    uint16_t word;
                    memcpy(&word, row + i * 2, 2);
                    stored = word;
                }
                if ((stored & ((1u << layout.shift) - 1)) != 0) {
                    return ::testing::AssertionFailure() << "plane " << plane << " sample " << i << " row " << y
                                                         << ": " << stored << " has low bits set";
                }
                p->codes[plane][y * row_samples + i] = stored >> layout.shift;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Smooth: slow waves over the whole legal range of each plane, so that the
// picture has saturated colours and codes outside the RGB cube. Busy: every
// sample drawn at random from the legal range.
void fill(const PlanarLayout& layout, bool full_range, Content content, uint32_t seed, Planes* p)
{
    const unsigned depth = 1u << (layout.bits - 8);
    uint32_t state = seed;
    for (unsigned plane = 0; plane < p->planes; ++plane) {
        for (unsigned y = 0; y < p->height[plane]; ++y) {
            for (unsigned x = 0; x < p->width[plane]; ++x) {
                for (unsigned c = 0; c < p->components[plane]; ++c) {
                    const bool chroma = plane != 0;
                    const unsigned lo = full_range ? 0 : 16 * depth;
                    const unsigned hi = full_range ? (1u << layout.bits) - 1 : (chroma ? 240 : 235) * depth;
                    double v;
                    if (content == BUSY) {
                        state = state * 1664525u + 1013904223u;
                        v = ((state >> 8) % 100001) / 100000.0;
                    } else {
                        const unsigned which = plane + c;
                        const double sx = double(x) / std::max(1u, p->width[plane]);
                        const double sy = double(y) / std::max(1u, p->height[plane]);
                        v = which == 0   ? 0.5 + 0.5 * std::sin(3.0 * sx + 2.0 * sy)
                            : which == 1 ? 0.5 + 0.5 * std::cos(4.0 * sy - 1.5 * sx)
                                         : 0.5 + 0.5 * std::sin(2.5 * sx * sy + 5.0 * sx);
                    }
                    p->codes[plane][(size_t(y) * p->width[plane] + x) * p->components[plane] + c] =
                        lo + unsigned(std::lround(v * (hi - lo)));
                }
            }
        }
    }
}

struct Difference {
    unsigned worst = 0;
    double mean = 0;
    std::string where;
};

Difference compare(const Planes& a, const Planes& b)
{
    Difference d;
    size_t count = 0;
    double sum = 0;
    for (unsigned plane = 0; plane < a.planes; ++plane) {
        for (size_t i = 0; i < a.codes[plane].size(); ++i) {
            const unsigned diff = unsigned(std::abs(int(a.codes[plane][i]) - int(b.codes[plane][i])));
            sum += diff;
            ++count;
            if (diff > d.worst) {
                d.worst = diff;
                const size_t texel = i / a.components[plane];
                d.where = "plane " + std::to_string(plane) + " (" + std::to_string(texel % a.width[plane]) + ", " +
                          std::to_string(texel / a.width[plane]) + ") component " +
                          std::to_string(i % a.components[plane]) + ": source " + std::to_string(a.codes[plane][i]) +
                          ", encoded " + std::to_string(b.codes[plane][i]);
            }
        }
    }
    d.mean = count ? sum / double(count) : 0;
    return d;
}

class YCbCrEncoderTest : public ::testing::Test {
protected:
    void SetUp() override { pool.reset(new ResourcePool(100, 104857600, 100)); }
    void TearDown() override
    {
        EXPECT_EQ(pool->num_textures_in_use(), 0u) << "a texture was not handed back";
        EXPECT_EQ(pool->num_fbos_in_use(), 0u);
        EXPECT_EQ(pool->num_programs_in_use(), 0u);
        pool.reset();
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }

    // The planes decoded by YCbCrInput, unclipped, into a float picture.
    std::unique_ptr<RenderTarget> decode(const YCbCrFormat& format, const YCbCrDelivery& delivery,
                                         const PlanarLayout& layout, unsigned w, unsigned h, const Planes& p)
    {
        YCbCrInput* input = new YCbCrInput(srgb_format, format, w, h, delivery, layout);
        EXPECT_EQ(input->get_plane_width(1), p.width[1]);
        EXPECT_EQ(input->get_plane_height(1), p.height[1]);
        input->set_plane_data(p.bytes[0].data(), p.stride[0], p.bytes[1].data(), p.stride[1],
                              layout.planes == 3 ? p.bytes[2].data() : nullptr, p.stride[2]);
        EffectChain chain(w, h, pool.get());
        chain.add_input(input);
        chain.add_effect(new PassThroughEffect, input);
        chain.add_output(srgb_format, OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED);
        EXPECT_TRUE(chain.set_output_texture_format(GL_RGBA32F));
        chain.finalize();
        std::unique_ptr<RenderTarget> target(new RenderTarget(GL_RGBA32F, w, h));
        EXPECT_TRUE(chain.render_to_fbo(target->fbo, w, h));
        return target;
    }

    // Encodes the picture into planes shaped like `shape` (fresh garbage in
    // every byte) and reads the codes back.
    ::testing::AssertionResult encode(YCbCrEncoder* encoder, GLuint picture, Planes* out)
    {
        *out = empty_planes(*encoder);
        const bool three = out->planes == 3;
        if (!encoder->encode(picture, out->bytes[0].data(), out->stride[0], out->bytes[1].data(), out->stride[1],
                             three ? out->bytes[2].data() : nullptr, three ? out->stride[2] : 0)) {
            return ::testing::AssertionFailure() << "encode refused";
        }
        return load(encoder->get_layout(), out);
    }

    std::unique_ptr<ResourcePool> pool;
};

// --- Round trips through the library's own decode ----------------------------

struct RoundTripCase {
    const char* name;
    const char* pix_fmt; // layout and subsampling, by ffmpeg's name
    YCbCrLumaCoefficients matrix;
    bool full_range;
    float cb_x, cb_y, cr_x, cr_y;
    unsigned width, height;
    Content content;
};

void PrintTo(const RoundTripCase& c, std::ostream* os)
{
    *os << c.name << " (" << c.width << " x " << c.height << ")";
}

YCbCrFormat format_of(const RoundTripCase& c)
{
    const NamedPlanarFormat* named = find_named_planar_format(c.pix_fmt);
    YCbCrFormat f;
    f.luma_coefficients = c.matrix;
    f.full_range = c.full_range;
    f.chroma_subsampling_x = named->chroma_subsampling_x;
    f.chroma_subsampling_y = named->chroma_subsampling_y;
    f.cb_x_position = c.cb_x;
    f.cb_y_position = c.cb_y;
    f.cr_x_position = c.cr_x;
    f.cr_y_position = c.cr_y;
    return f;
}

class RoundTripTest : public YCbCrEncoderTest, public ::testing::WithParamInterface<RoundTripCase> {};

// How far, in codes, the decoded picture's Y', Cb and Cr at each pixel are
// from the textbook decode of the planes (luma as is, chroma interpolated
// bilinearly at the siting): the decode's own error, which no encoder can
// take back.
double decode_error(const YCbCrFormat& f, const PlanarLayout& layout, const Planes& p, const std::vector<float>& rgb)
{
    Eigen::Matrix3d m;
    ycbcr_forward_matrix(f.luma_coefficients, false, &m);
    const double depth = std::ldexp(1.0, int(layout.bits) - 8), levels = std::ldexp(1.0, int(layout.bits)) - 1;
    const double luma_scale = f.full_range ? levels : 219 * depth, luma_zero = f.full_range ? 0 : 16 * depth;
    const double chroma_scale = f.full_range ? levels : 224 * depth, chroma_zero = std::ldexp(1.0, int(layout.bits) - 1);
    const unsigned w = p.width[0], h = p.height[0], nx = f.chroma_subsampling_x, ny = f.chroma_subsampling_y;
    auto chroma = [&](unsigned which, double position_x, double position_y, unsigned x, unsigned y) {
        const unsigned plane = p.planes == 2 ? 1 : 1 + which, component = p.planes == 2 ? which : 0;
        const double sx = std::min(std::max((x - (nx - 1) * position_x) / nx, 0.0), double(p.width[plane] - 1));
        const double sy = std::min(std::max((y - (ny - 1) * position_y) / ny, 0.0), double(p.height[plane] - 1));
        auto at = [&](int i, int j) {
            i = std::min(i, int(p.width[plane]) - 1);
            j = std::min(j, int(p.height[plane]) - 1);
            return double(p.codes[plane][(size_t(j) * p.width[plane] + i) * p.components[plane] + component]);
        };
        const int i0 = int(sx), j0 = int(sy);
        const double fx = sx - i0, fy = sy - j0;
        return (at(i0, j0) * (1 - fx) + at(i0 + 1, j0) * fx) * (1 - fy) +
               (at(i0, j0 + 1) * (1 - fx) + at(i0 + 1, j0 + 1) * fx) * fy;
    };
    double worst = 0;
    for (unsigned y = 0; y < h; ++y) {
        for (unsigned x = 0; x < w; ++x) {
            const float* q = &rgb[(size_t(y) * w + x) * 4];
            const Eigen::Vector3d ycbcr = m * Eigen::Vector3d(q[0], q[1], q[2]);
            const double got[3] = { ycbcr(0) * luma_scale + luma_zero, ycbcr(1) * chroma_scale + chroma_zero,
                                    ycbcr(2) * chroma_scale + chroma_zero };
            const double expected[3] = { double(p.codes[0][size_t(y) * w + x]),
                                         chroma(0, f.cb_x_position, f.cb_y_position, x, y),
                                         chroma(1, f.cr_x_position, f.cr_y_position, x, y) };
            for (int c = 0; c < 3; ++c) {
                worst = std::max(worst, std::fabs(got[c] - expected[c]));
            }
        }
    }
    return worst;
}

// A decode is a picture the encoder can reproduce exactly, so the planes
// come back: within one code (what the decode's own arithmetic may move a
// code by: single-precision interpolation), and within two after ten
// generations (the encode does not drift, and neither does the decode: it
// is within half a code of the textbook one, or every generation would
// pass its error on).
TEST_P(RoundTripTest, DecodedPlanesEncodeBackWithinOneCode)
{
    const RoundTripCase& c = GetParam();
    const YCbCrFormat format = format_of(c);
    const PlanarLayout& layout = *find_planar_layout(find_named_planar_format(c.pix_fmt)->layout);
    ASSERT_TRUE(YCbCrEncoder::formats_supported(layout));
    YCbCrEncoder encoder(pool.get(), format, c.width, c.height, textbook_ycbcr_delivery(), layout);
    Planes source = empty_planes(encoder);
    fill(layout, c.full_range, c.content, 99u + c.width * 7 + c.height, &source);
    store(layout, &source);

    Planes generation = source;
    double decoded_off = 0;
    for (int n = 1; n <= 10; ++n) {
        std::unique_ptr<RenderTarget> picture =
            decode(format, textbook_ycbcr_delivery(), layout, c.width, c.height, generation);
        Planes next;
        ASSERT_TRUE(encode(&encoder, picture->texture, &next)) << "generation " << n;
        const Difference d = compare(source, next);
        if (n == 1) {
            decoded_off = decode_error(format, layout, source, picture->read_float());
            EXPECT_LE(d.worst, 1u) << d.where;
            printf("[ %s ] one generation: worst %u, mean %.4f codes (the decode %.3f off); taps %u across, %u "
                   "down\n",
                   c.name, d.worst, d.mean, decoded_off, encoder.get_chroma_taps(0), encoder.get_chroma_taps(1));
        }
        if (n == 10) {
            EXPECT_LE(d.worst, 2u) << d.where;
            printf("[ %s ] ten generations: worst %u, mean %.4f codes\n", c.name, d.worst, d.mean);
        }
        generation = next;
        // Fresh garbage between the rows of the next source.
        for (unsigned plane = 0; plane < generation.planes; ++plane) {
            generation.bytes[plane].assign(generation.bytes[plane].size(), kGarbage);
        }
        store(layout, &generation);
    }
}

const float C = 0.5f; // centred

INSTANTIATE_TEST_SUITE_P(
    Descriptions, RoundTripTest,
    ::testing::Values(
        RoundTripCase{ "yuv420p_601_limited_centred_busy", "yuv420p", YCBCR_REC_601, false, C, C, C, C, 321, 181, BUSY },
        RoundTripCase{ "yuv420p_709_full_left_smooth", "yuv420p", YCBCR_REC_709, true, 0, C, 0, C, 321, 181, SMOOTH },
        RoundTripCase{ "yuv420p_2020_limited_top_left_1x1", "yuv420p", YCBCR_REC_2020, false, 0, 0, 0, 0, 1, 1, BUSY },
        RoundTripCase{ "yuv422p_709_limited_left_busy", "yuv422p", YCBCR_REC_709, false, 0, C, 0, C, 321, 181, BUSY },
        RoundTripCase{ "yuv444p_2020_full_busy", "yuv444p", YCBCR_REC_2020, true, 0, 0, 0, 0, 321, 181, BUSY },
        RoundTripCase{ "nv12_601_limited_centred_smooth", "nv12", YCBCR_REC_601, false, C, C, C, C, 321, 181, SMOOTH },
        RoundTripCase{ "yuv420p10le_709_limited_top_left_busy", "yuv420p10le", YCBCR_REC_709, false, 0, 0, 0, 0, 321,
                       181, BUSY },
        RoundTripCase{ "yuv420p10le_2020_full_centred_smooth", "yuv420p10le", YCBCR_REC_2020, true, C, C, C, C, 321,
                       181, SMOOTH },
        RoundTripCase{ "yuv422p10le_601_full_centred_1x1", "yuv422p10le", YCBCR_REC_601, true, C, C, C, C, 1, 1, BUSY },
        RoundTripCase{ "yuv444p10le_709_limited_smooth", "yuv444p10le", YCBCR_REC_709, false, 0, 0, 0, 0, 321, 181,
                       SMOOTH },
        RoundTripCase{ "p010le_709_limited_left_busy", "p010le", YCBCR_REC_709, false, 0, C, 0, C, 321, 181, BUSY },
        RoundTripCase{ "yuv420p12le_709_full_centred_busy", "yuv420p12le", YCBCR_REC_709, true, C, C, C, C, 321, 181,
                       BUSY },
        RoundTripCase{ "yuv422p12le_2020_limited_top_left_smooth", "yuv422p12le", YCBCR_REC_2020, false, 0, 0, 0, 0,
                       321, 181, SMOOTH },
        RoundTripCase{ "yuv444p12le_601_limited_1x1", "yuv444p12le", YCBCR_REC_601, false, 0, 0, 0, 0, 1, 1, BUSY },
        RoundTripCase{ "p012le_601_full_centred_busy", "p012le", YCBCR_REC_601, true, C, C, C, C, 321, 181, BUSY },
        RoundTripCase{ "yuv420p16le_709_limited_left_busy", "yuv420p16le", YCBCR_REC_709, false, 0, C, 0, C, 321, 181,
                       BUSY },
        RoundTripCase{ "yuv420p16le_601_full_centred_1x1", "yuv420p16le", YCBCR_REC_601, true, C, C, C, C, 1, 1, BUSY },
        RoundTripCase{ "yuv422p16le_709_full_centred_smooth", "yuv422p16le", YCBCR_REC_709, true, C, C, C, C, 321, 181,
                       SMOOTH },
        RoundTripCase{ "yuv444p16le_2020_full_busy", "yuv444p16le", YCBCR_REC_2020, true, 0, 0, 0, 0, 321, 181, BUSY },
        RoundTripCase{ "p016le_2020_limited_cb_cr_apart_busy", "p016le", YCBCR_REC_2020, false, 0, 1, 0, 0, 321, 181,
                       BUSY },
        RoundTripCase{ "p210le_601_limited_centred_smooth", "p210le", YCBCR_REC_601, false, C, C, C, C, 320, 180,
                       SMOOTH },
        // Busy content at every depth and subsampling: random codes are
        // where an interpolation that is not the one fitted to shows.
        RoundTripCase{ "nv16_709_full_top_left_busy", "nv16", YCBCR_REC_709, true, 0, 0, 0, 0, 321, 181, BUSY },
        RoundTripCase{ "yuv422p10le_2020_limited_left_busy", "yuv422p10le", YCBCR_REC_2020, false, 0, C, 0, C, 321,
                       181, BUSY },
        RoundTripCase{ "yuv444p10le_601_full_busy", "yuv444p10le", YCBCR_REC_601, true, 0, 0, 0, 0, 321, 181, BUSY },
        RoundTripCase{ "yuv422p12le_709_full_centred_busy", "yuv422p12le", YCBCR_REC_709, true, C, C, C, C, 321, 181,
                       BUSY },
        RoundTripCase{ "yuv444p12le_2020_limited_busy", "yuv444p12le", YCBCR_REC_2020, false, 0, 0, 0, 0, 321, 181,
                       BUSY },
        RoundTripCase{ "yuv420p16le_2020_full_top_left_busy", "yuv420p16le", YCBCR_REC_2020, true, 0, 0, 0, 0, 321,
                       181, BUSY },
        RoundTripCase{ "yuv422p16le_601_limited_left_busy", "yuv422p16le", YCBCR_REC_601, false, 0, C, 0, C, 321,
                       181, BUSY },
        RoundTripCase{ "p216le_709_full_centred_busy", "p216le", YCBCR_REC_709, true, C, C, C, C, 321, 181, BUSY },
        RoundTripCase{ "p416le_601_limited_busy", "p416le", YCBCR_REC_601, false, 0, 0, 0, 0, 321, 181, BUSY },
        // Widths the planes' textures pack at (four samples or two CbCr
        // pairs to a texel, chroma two columns to a texel between the
        // passes, the solves' inner rows from constants): three planes,
        // interleaved chroma, and Cb and Cr sited apart (no common window).
        RoundTripCase{ "yuv420p_709_limited_centred_busy_packed", "yuv420p", YCBCR_REC_709, false, C, C, C, C, 320,
                       180, BUSY },
        RoundTripCase{ "nv12_601_full_left_busy_packed", "nv12", YCBCR_REC_601, true, 0, C, 0, C, 320, 180, BUSY },
        RoundTripCase{ "yuv420p10le_2020_limited_cb_cr_apart_busy_packed", "yuv420p10le", YCBCR_REC_2020, false, 0,
                       1, 0, 0, 320, 180, BUSY }),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.name); });

class ExactDecodeTest : public RoundTripTest {};

// One decode of busy planes (every sample random) is within half a code of
// the textbook decode with the same interpolation, in every code of Y', Cb
// and Cr: what remains is single-precision arithmetic. At 16 bits the
// fixed-function filter, with its quantised weights and coordinates, is
// over a code off here; 8-bit layouts are held to the same.
TEST_P(ExactDecodeTest, BusyPlanesDecodeWithinHalfACode)
{
    const RoundTripCase& c = GetParam();
    const YCbCrFormat format = format_of(c);
    const PlanarLayout& layout = *find_planar_layout(find_named_planar_format(c.pix_fmt)->layout);
    YCbCrEncoder shape(pool.get(), format, c.width, c.height, textbook_ycbcr_delivery(), layout);
    Planes source = empty_planes(shape);
    fill(layout, c.full_range, BUSY, 1234u + c.width, &source);
    store(layout, &source);
    std::unique_ptr<RenderTarget> picture =
        decode(format, textbook_ycbcr_delivery(), layout, c.width, c.height, source);
    const double off = decode_error(format, layout, source, picture->read_float());
    EXPECT_LE(off, 0.5) << "codes";
    printf("[ %s ] decode %.4f codes off the textbook one\n", c.name, off);
}

INSTANTIATE_TEST_SUITE_P(
    SixteenBit, ExactDecodeTest,
    ::testing::Values(
        RoundTripCase{ "yuv420p16le_centred", "yuv420p16le", YCBCR_REC_709, false, C, C, C, C, 321, 181, BUSY },
        RoundTripCase{ "yuv420p16le_left", "yuv420p16le", YCBCR_REC_601, true, 0, C, 0, C, 321, 181, BUSY },
        RoundTripCase{ "yuv420p16le_top_left", "yuv420p16le", YCBCR_REC_2020, false, 0, 0, 0, 0, 321, 181, BUSY },
        RoundTripCase{ "yuv420p16le_bottom_right", "yuv420p16le", YCBCR_REC_709, true, 1, 1, 1, 1, 320, 180, BUSY },
        RoundTripCase{ "yuv422p16le_left", "yuv422p16le", YCBCR_REC_709, false, 0, C, 0, C, 321, 181, BUSY },
        RoundTripCase{ "yuv422p16le_centred", "yuv422p16le", YCBCR_REC_601, true, C, C, C, C, 321, 181, BUSY },
        RoundTripCase{ "yuv444p16le", "yuv444p16le", YCBCR_REC_2020, true, 0, 0, 0, 0, 321, 181, BUSY },
        RoundTripCase{ "p016le_centred", "p016le", YCBCR_REC_601, false, C, C, C, C, 321, 181, BUSY },
        RoundTripCase{ "p016le_cb_cr_apart", "p016le", YCBCR_REC_2020, false, 0, 1, 0, 0, 321, 181, BUSY },
        RoundTripCase{ "p216le_left", "p216le", YCBCR_REC_709, true, 0, C, 0, C, 321, 181, BUSY },
        RoundTripCase{ "p416le", "p416le", YCBCR_REC_709, false, 0, 0, 0, 0, 321, 181, BUSY },
        RoundTripCase{ "yuv420p16le_3x3", "yuv420p16le", YCBCR_REC_601, false, 0, C, 0, C, 3, 3, BUSY }),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    EightBit, ExactDecodeTest,
    ::testing::Values(
        RoundTripCase{ "yuv420p_left", "yuv420p", YCBCR_REC_709, false, 0, C, 0, C, 321, 181, BUSY },
        RoundTripCase{ "yuv422p_centred", "yuv422p", YCBCR_REC_601, true, C, C, C, C, 321, 181, BUSY },
        RoundTripCase{ "yuv444p", "yuv444p", YCBCR_REC_2020, false, 0, 0, 0, 0, 321, 181, BUSY },
        RoundTripCase{ "nv12_top_left", "nv12", YCBCR_REC_709, true, 0, 0, 0, 0, 321, 181, BUSY },
        RoundTripCase{ "nv16_cb_cr_apart", "nv16", YCBCR_REC_601, false, 0, 1, 0, 0, 321, 181, BUSY }),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.name); });

// Pooled textures come back with the sampler state their last user left.
// The same planes decoded again into textures left with other filters
// (nearest, linear, mipmapped minification) give the same picture, bit for
// bit, for the classic delivery and described 8-, 10- and 16-bit layouts
// (filtered and fetched alike).
TEST_F(YCbCrEncoderTest, SamplerStateLeftInPooledTexturesDoesNotChangeADecode)
{
    struct Layout {
        const char* name;
        const PlanarLayout& layout;
        YCbCrDelivery delivery;
    };
    const Layout layouts[] = {
        { "classic yuv420p", planar_8bit_layout(), YCbCrDelivery() },
        { "described yuv420p", planar_8bit_layout(), textbook_ycbcr_delivery() },
        { "described yuv420p10le", *find_planar_layout(PLANAR_10BIT), textbook_ycbcr_delivery() },
        { "described p016le", *find_planar_layout(SEMIPLANAR_16BIT), textbook_ycbcr_delivery() },
    };
    struct Filters {
        GLint min, mag;
    };
    const Filters left_behind[] = {
        { GL_NEAREST, GL_NEAREST },
        { GL_LINEAR, GL_LINEAR },
        { GL_NEAREST_MIPMAP_NEAREST, GL_NEAREST },
        { GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR },
    };
    const YCbCrFormat format = { YCBCR_REC_709, false, 2, 2, 0.0f, 0.5f, 0.0f, 0.5f };
    const unsigned w = 37, h = 23;
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        YCbCrEncoder shape(pool.get(), format, w, h, l.delivery, l.layout);
        Planes p = empty_planes(shape);
        fill(l.layout, false, BUSY, 77u, &p);
        store(l.layout, &p);

        YCbCrInput* input = new YCbCrInput(srgb_format, format, w, h, l.delivery, l.layout);
        input->set_plane_data(p.bytes[0].data(), p.stride[0], p.bytes[1].data(), p.stride[1],
                              l.layout.planes == 3 ? p.bytes[2].data() : nullptr, p.stride[2]);
        EffectChain chain(w, h, pool.get());
        chain.add_input(input);
        chain.add_effect(new PassThroughEffect, input);
        chain.add_output(srgb_format, OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED);
        ASSERT_TRUE(chain.set_output_texture_format(GL_RGBA32F));
        chain.finalize();
        RenderTarget target(GL_RGBA32F, w, h);
        ASSERT_TRUE(chain.render_to_fbo(target.fbo, w, h));
        const std::vector<float> fresh = target.read_float();

        for (const Filters& f : left_behind) {
            SCOPED_TRACE("left with min filter " + std::to_string(f.min) + ", mag filter " + std::to_string(f.mag));
            GLuint textures[3] = {};
            for (unsigned plane = 0; plane < l.layout.planes; ++plane) {
                textures[plane] = input->get_texture_num(plane);
                ASSERT_NE(textures[plane], 0u);
                glBindTexture(GL_TEXTURE_2D, textures[plane]);
                glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f.min);
                glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f.mag);
            }
            glBindTexture(GL_TEXTURE_2D, 0);
            input->invalidate_pixel_data();
            ASSERT_TRUE(chain.render_to_fbo(target.fbo, w, h));
            for (unsigned plane = 0; plane < l.layout.planes; ++plane) {
                // Planes alike in format and size may trade textures.
                EXPECT_NE(std::find(textures, textures + 3, input->get_texture_num(plane)), textures + 3)
                    << "plane " << plane << " is not in a texture left behind";
            }
            const std::vector<float> again = target.read_float();
            size_t differing = 0, first = 0;
            for (size_t i = 0; i < fresh.size(); ++i) {
                if (again[i] != fresh[i] && differing++ == 0) {
                    first = i;
                }
            }
            EXPECT_EQ(differing, 0u) << "first at pixel " << first / 4 << " channel " << first % 4 << ": "
                                     << fresh[first] << " fresh, " << again[first] << " now";
        }
    }
}

// The classic delivery (mirrored rows, red and blue exchanged, the 224/219
// chroma gain, chroma planes rounded down) is encoded as it decodes. Its
// decode filters 8-bit chroma textures, which software GL does with 8-bit
// weights (up to half a code off); the fit passes that on, within two.
TEST_F(YCbCrEncoderTest, ClassicDeliveryRoundTrips)
{
    const YCbCrFormat format = { YCBCR_REC_601, false, 2, 2, 0.5f, 0.5f, 0.5f, 0.5f };
    const YCbCrDelivery classic;
    const PlanarLayout& layout = planar_8bit_layout();
    for (unsigned w : { 320u, 321u }) {
        SCOPED_TRACE(w);
        const unsigned h = w == 320 ? 180 : 181;
        YCbCrEncoder encoder(pool.get(), format, w, h, classic, layout);
        EXPECT_EQ(encoder.get_plane_width(1), w / 2);
        Planes source = empty_planes(encoder);
        fill(layout, false, BUSY, 5u, &source);
        store(layout, &source);
        std::unique_ptr<RenderTarget> picture = decode(format, classic, layout, w, h, source);
        Planes back;
        ASSERT_TRUE(encode(&encoder, picture->texture, &back));
        const Difference d = compare(source, back);
        EXPECT_LE(d.worst, 2u) << d.where;
    }
}

// The plain averaging encoder and back-projection from it, on the same
// decoded clip: printed beside the least-squares fit, with the tap counts
// each needs. Least squares must win where chroma is busy.
TEST_F(YCbCrEncoderTest, LeastSquaresAgainstAveragingAndBackProjection)
{
    struct Fit {
        const char* name;
        ChromaFit fit;
        unsigned steps;
    };
    const Fit fits[] = { { "box average", CHROMA_FIT_BOX, 0 },
                         { "back-projection x1", CHROMA_FIT_BACK_PROJECTION, 1 },
                         { "back-projection x2", CHROMA_FIT_BACK_PROJECTION, 2 },
                         { "back-projection x4", CHROMA_FIT_BACK_PROJECTION, 4 },
                         { "back-projection x8", CHROMA_FIT_BACK_PROJECTION, 8 },
                         { "least squares", CHROMA_FIT_LEAST_SQUARES, 0 } };
    const YCbCrFormat format = { YCBCR_REC_709, false, 2, 2, 0.5f, 0.5f, 0.5f, 0.5f };
    for (PlanarLayoutId id : { PLANAR_8BIT, PLANAR_10BIT }) {
        const PlanarLayout& layout = *find_planar_layout(id);
        for (Content content : { SMOOTH, BUSY }) {
            Planes source;
            unsigned worst[6] = {};
            for (size_t f = 0; f < 6; ++f) {
                YCbCrEncoder encoder(pool.get(), format, 321, 181, textbook_ycbcr_delivery(), layout);
                ASSERT_TRUE(encoder.set_chroma_fit(fits[f].fit, fits[f].steps));
                if (f == 0) {
                    source = empty_planes(encoder);
                    fill(layout, false, content, 17u, &source);
                    store(layout, &source);
                }
                std::unique_ptr<RenderTarget> picture =
                    decode(format, textbook_ycbcr_delivery(), layout, 321, 181, source);
                Planes back;
                ASSERT_TRUE(encode(&encoder, picture->texture, &back));
                const Difference d = compare(source, back);
                worst[f] = d.worst;
                printf("[ %s %s 4:2:0 ] %-20s worst %4u, mean %.4f codes, taps %u x %u\n", layout.name,
                       content == BUSY ? "busy" : "smooth", fits[f].name, d.worst, d.mean, encoder.get_chroma_taps(0),
                       encoder.get_chroma_taps(1));
            }
            EXPECT_LE(worst[5], 1u);
            if (content == BUSY) {
                EXPECT_GT(worst[0], 4 * worst[5] + 4) << "the averaging encoder should lose visibly";
            }
        }
    }
}

// --- Against CPU references --------------------------------------------------

// An RGBA32F texture of the test's own holding rgb (3 floats per pixel).
GLuint picture_texture(unsigned w, unsigned h, const std::vector<double>& rgb)
{
    std::vector<float> texels(size_t(w) * h * 4, 1.0f);
    for (size_t i = 0; i < size_t(w) * h; ++i) {
        for (int c = 0; c < 3; ++c) {
            texels[i * 4 + c] = float(rgb[i * 3 + c]);
        }
    }
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, w, h, 0, GL_RGBA, GL_FLOAT, texels.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    return texture;
}

// The interpolation of the textbook decode along one axis as a dense matrix
// (luma samples x chroma samples): bilinear at (i - (n - 1) p) / n, clamped.
Eigen::MatrixXd interpolation(unsigned size, unsigned n, double p)
{
    const unsigned s = (size + n - 1) / n;
    Eigen::MatrixXd b = Eigen::MatrixXd::Zero(size, s);
    for (unsigned i = 0; i < size; ++i) {
        const double u = std::min(std::max((i - (n - 1) * p) / n, 0.0), double(s - 1));
        const int j = int(std::floor(u));
        const double f = u - j;
        b(i, j) += 1 - f;
        if (f > 0) {
            b(i, j + 1) += f;
        }
    }
    return b;
}

struct ReferenceCase {
    const char* name;
    PlanarLayoutId layout;
    YCbCrLumaCoefficients matrix;
    bool full_range;
    unsigned nx, ny;
    float px, py;
    unsigned width, height;
};

class ReferenceTest : public YCbCrEncoderTest, public ::testing::WithParamInterface<ReferenceCase> {};

void PrintTo(const ReferenceCase& c, std::ostream* os)
{
    *os << c.name;
}

// A random picture (colours a little outside the cube included): Y' is the
// textbook Y' of each pixel rounded to the nearest code, chroma the codes of
// the least-squares plane (a dense CPU solve in double precision, separable
// as the decode's interpolation is), both within half a code plus the
// rounding of a single-precision GPU: within one code, and exact for all
// but the samples whose exact value lies that close to a rounding tie (at
// 16 bits about one in a hundred).
TEST_P(ReferenceTest, MatchesTheTextbookYPrimeAndTheLeastSquaresChroma)
{
    const ReferenceCase& c = GetParam();
    const PlanarLayout& layout = *find_planar_layout(c.layout);
    const YCbCrFormat format = { c.matrix, c.full_range, c.nx, c.ny, c.px, c.py, c.px, c.py };
    const unsigned w = c.width, h = c.height;
    std::vector<double> rgb(size_t(w) * h * 3);
    uint32_t state = 31u + w;
    for (double& v : rgb) {
        state = state * 1664525u + 1013904223u;
        v = ((state >> 8) % 10001) / 10000.0 * 1.1 - 0.05;
    }
    const GLuint texture = picture_texture(w, h, rgb);
    YCbCrEncoder encoder(pool.get(), format, w, h, textbook_ycbcr_delivery(), layout);
    Planes got;
    ASSERT_TRUE(encode(&encoder, texture, &got));
    glDeleteTextures(1, &texture);

    static const double kr[] = { 0.299, 0.2126, 0.2627 }, kb[] = { 0.114, 0.0722, 0.0593 };
    const double Kr = kr[c.matrix], Kb = kb[c.matrix], Kg = 1 - Kr - Kb;
    const double depth = std::ldexp(1.0, int(layout.bits) - 8), levels = std::ldexp(1.0, int(layout.bits)) - 1;
    const double luma_scale = c.full_range ? levels : 219 * depth, luma_zero = c.full_range ? 0 : 16 * depth;
    const double chroma_scale = c.full_range ? levels : 224 * depth, chroma_zero = std::ldexp(1.0, int(layout.bits) - 1);
    auto code = [&](double v) { return std::min(std::max(std::floor(v + 0.5), 0.0), levels); };

    Eigen::MatrixXd pb(h, w), pr(h, w);
    size_t exact = 0, total = 0;
    unsigned worst = 0;
    std::string where;
    auto check = [&](double expected, unsigned actual, const std::string& what) {
        const unsigned diff = unsigned(std::fabs(expected - double(actual)));
        exact += diff == 0;
        ++total;
        if (diff > worst) {
            worst = diff;
            where = what + ": expected " + std::to_string(expected) + ", got " + std::to_string(actual);
        }
    };
    for (unsigned y = 0; y < h; ++y) {
        for (unsigned x = 0; x < w; ++x) {
            const double* p = &rgb[(size_t(y) * w + x) * 3];
            const double luma = Kr * p[0] + Kg * p[1] + Kb * p[2];
            pb(y, x) = (p[2] - luma) / (2 * (1 - Kb));
            pr(y, x) = (p[0] - luma) / (2 * (1 - Kr));
            check(code(luma * luma_scale + luma_zero), got.codes[0][size_t(y) * w + x],
                  "Y' (" + std::to_string(x) + ", " + std::to_string(y) + ")");
        }
    }
    const Eigen::MatrixXd bx = interpolation(w, c.nx, c.px), by = interpolation(h, c.ny, c.py);
    const Eigen::MatrixXd fit_x = (bx.transpose() * bx).ldlt().solve(bx.transpose());
    const Eigen::MatrixXd fit_y = (by.transpose() * by).ldlt().solve(by.transpose());
    const Eigen::MatrixXd cb = fit_y * pb * fit_x.transpose(), cr = fit_y * pr * fit_x.transpose();
    for (unsigned j = 0; j < got.height[1]; ++j) {
        for (unsigned i = 0; i < got.width[1]; ++i) {
            const std::string at = "(" + std::to_string(i) + ", " + std::to_string(j) + ")";
            const double expected[2] = { code(cb(j, i) * chroma_scale + chroma_zero),
                                         code(cr(j, i) * chroma_scale + chroma_zero) };
            for (unsigned k = 0; k < 2; ++k) {
                const unsigned actual = layout.planes == 2 ? got.codes[1][(size_t(j) * got.width[1] + i) * 2 + k]
                                                           : got.codes[1 + k][size_t(j) * got.width[1] + i];
                check(expected[k], actual, std::string(k ? "Cr " : "Cb ") + at);
            }
        }
    }
    EXPECT_LE(worst, 1u) << where;
    EXPECT_GE(double(exact), 0.98 * double(total)) << exact << " of " << total << " exact";
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, ReferenceTest,
    ::testing::Values(ReferenceCase{ "yuv444p_601_limited", PLANAR_8BIT, YCBCR_REC_601, false, 1, 1, 0, 0, 33, 17 },
                      ReferenceCase{ "yuv420p_709_full_centred", PLANAR_8BIT, YCBCR_REC_709, true, 2, 2, 0.5f, 0.5f,
                                     37, 23 },
                      ReferenceCase{ "nv12_2020_limited_left", SEMIPLANAR_8BIT, YCBCR_REC_2020, false, 2, 2, 0, 0.5f,
                                     17, 9 },
                      ReferenceCase{ "yuv422p10le_709_limited_top", PLANAR_10BIT, YCBCR_REC_709, false, 2, 1, 0, 0, 29,
                                     5 },
                      ReferenceCase{ "p016le_601_full_bottom_right", SEMIPLANAR_16BIT, YCBCR_REC_601, true, 2, 2, 1,
                                     1, 31, 19 },
                      ReferenceCase{ "yuv444p16le_709_full_1x1", PLANAR_16BIT, YCBCR_REC_709, true, 1, 1, 0, 0, 1,
                                     1 }),
    [](const ::testing::TestParamInfo<ReferenceCase>& info) { return std::string(info.param.name); });

// --- Steady frames, refusals -------------------------------------------------

// The second frame creates no GL object and encodes the same codes; the
// textures go back to the pool with GL's default magnification filter,
// which the inputs that take them next rely on (a nearest one would turn
// their chroma interpolation off).
TEST_F(YCbCrEncoderTest, SteadyFramesCreateNoGLObjects)
{
    const YCbCrFormat format = { YCBCR_REC_709, false, 2, 2, 0.5f, 0.5f, 0.5f, 0.5f };
    const PlanarLayout& layout = *find_planar_layout(SEMIPLANAR_10BIT);
    std::vector<double> rgb(64 * 48 * 3, 0.25);
    const GLuint texture = picture_texture(64, 48, rgb);
    YCbCrEncoder encoder(pool.get(), format, 64, 48, textbook_ycbcr_delivery(), layout);
    Planes first, second;
    ASSERT_TRUE(encode(&encoder, texture, &first));
    const size_t created = pool->num_gl_objects_created();
    ASSERT_TRUE(encode(&encoder, texture, &second));
    EXPECT_EQ(pool->num_gl_objects_created(), created);
    EXPECT_EQ(compare(first, second).worst, 0u);
    for (unsigned plane = 0; plane < 2; ++plane) {
        GLint filter = 0;
        glBindTexture(GL_TEXTURE_2D, encoder.get_plane_texture(plane));
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &filter);
        EXPECT_EQ(filter, GL_LINEAR) << "plane " << plane;
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    glDeleteTextures(1, &texture);
}

struct RefusedDescription {
    const char* name;
    YCbCrFormat format;
    unsigned width, height;
    const char* log;
};

// Descriptions a host may hand over and the encoder cannot encode: refused
// with one line, nothing taken from the pool, no GL error.
TEST_F(YCbCrEncoderTest, RefusesDescriptionsItCannotEncode)
{
    const unsigned too_big = max_texture_size() + 1;
    const std::string too_big_line = "YCbCrEncoder: cannot make a " + std::to_string(too_big) +
                                     " x 4 texture for the Y' plane; nothing encoded\n";
    const RefusedDescription cases[] = {
        { "no coefficients", { YCbCrLumaCoefficients(7), false, 2, 2, 0.5f, 0.5f, 0.5f, 0.5f }, 8, 8,
          "YCbCrEncoder: no luma coefficients 7; nothing encoded\n" },
        { "subsampling 0", { YCBCR_REC_709, false, 0, 2, 0.5f, 0.5f, 0.5f, 0.5f }, 8, 8,
          "YCbCrEncoder: chroma subsampling 0 x 2; nothing encoded\n" },
        { "siting outside the block", { YCBCR_REC_709, false, 2, 2, 1.5f, 0.5f, 0.5f, 0.5f }, 8, 8,
          "YCbCrEncoder: chroma siting 1.5 is outside 0..1; nothing encoded\n" },
        { "empty", { YCBCR_REC_709, false, 2, 2, 0.5f, 0.5f, 0.5f, 0.5f }, 0, 8,
          "YCbCrEncoder: cannot make a 0 x 8 texture for the Y' plane; nothing encoded\n" },
        { "too wide", { YCBCR_REC_709, false, 1, 1, 0.5f, 0.5f, 0.5f, 0.5f }, too_big, 4, too_big_line.c_str() },
    };
    RenderTarget picture(GL_RGBA32F, 8, 8);
    for (const RefusedDescription& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::LogCapture log;
        YCbCrEncoder encoder(pool.get(), c.format, c.width, c.height);
        std::vector<unsigned char> plane(64, 0);
        EXPECT_FALSE(encoder.encode(picture.texture, plane.data(), 0, plane.data(), 0, plane.data(), 0));
        EXPECT_EQ(log.text(), c.log);
        EXPECT_EQ(pool->num_textures_in_use(), 0u);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }
}

// Refused pictures, planes and strides leave the encoder as it was: the
// planes of the last good render are still there to read, and the next good
// render works.
TEST_F(YCbCrEncoderTest, RefusedCallsKeepWhatWasSetUp)
{
    const YCbCrFormat format = { YCBCR_REC_601, true, 2, 1, 0.0f, 0.5f, 0.0f, 0.5f };
    const PlanarLayout& layout = *find_planar_layout(PLANAR_10BIT);
    std::vector<double> rgb(9 * 5 * 3, 0.5);
    const GLuint texture = picture_texture(9, 5, rgb);
    RenderTarget small(GL_RGBA32F, 8, 5);
    YCbCrEncoder encoder(pool.get(), format, 9, 5, textbook_ycbcr_delivery(), layout);
    Planes good = empty_planes(encoder);
    {
        testutil::LogCapture log;
        EXPECT_FALSE(encoder.read_planes(good.bytes[0].data(), 0, good.bytes[1].data(), 0, good.bytes[2].data(), 0));
        EXPECT_EQ(log.text(), "YCbCrEncoder: no planes rendered yet; nothing read\n");
    }
    Planes first;
    ASSERT_TRUE(encode(&encoder, texture, &first));
    const unsigned row = unsigned(encoder.get_plane_row_bytes(1)); // 5 samples of 2 bytes
    struct Refusal {
        const char* name;
        GLuint picture;
        size_t cb_stride;
        bool null_cr;
        std::string log;
    };
    const Refusal refusals[] = {
        { "no texture", 0, 0, false, "YCbCrEncoder: 0 is no texture; nothing encoded\n" },
        { "small texture", small.texture, 0, false,
          "YCbCrEncoder: texture " + std::to_string(small.texture) + " is 8 x 5, not at least 9 x 5; nothing encoded\n" },
        { "short stride", texture, row - 2, false,
          "YCbCrEncoder: a stride of 8 bytes cannot hold the Cb plane's rows of 10 bytes; nothing read\n" },
        { "half a sample", texture, row + 1, false,
          "YCbCrEncoder: a stride of 11 bytes cannot hold the Cb plane's rows of 10 bytes; nothing read\n" },
        { "no Cr plane", texture, 0, true, "YCbCrEncoder: no memory for the Cr plane; nothing read\n" },
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        testutil::LogCapture log;
        Planes out = empty_planes(encoder);
        EXPECT_FALSE(encoder.encode(r.picture, out.bytes[0].data(), out.stride[0], out.bytes[1].data(), r.cb_stride,
                                    r.null_cr ? nullptr : out.bytes[2].data(), out.stride[2]));
        EXPECT_EQ(log.text(), r.log);
        for (unsigned plane = 0; plane < 3; ++plane) {
            EXPECT_EQ(std::count(out.bytes[plane].begin(), out.bytes[plane].end(), kGarbage),
                      long(out.bytes[plane].size()))
                << "plane " << plane << " written";
        }
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        // What the last good render left is still read back whole.
        Planes again = empty_planes(encoder);
        ASSERT_TRUE(encoder.read_planes(again.bytes[0].data(), again.stride[0], again.bytes[1].data(),
                                        again.stride[1], again.bytes[2].data(), again.stride[2]));
        ASSERT_TRUE(load(layout, &again));
        EXPECT_EQ(compare(first, again).worst, 0u);
    }
    EXPECT_FALSE(encoder.set_chroma_fit(CHROMA_FIT_BOX));
    Planes last;
    ASSERT_TRUE(encode(&encoder, texture, &last));
    EXPECT_EQ(compare(first, last).worst, 0u);
    glDeleteTextures(1, &texture);
}

// A driver that cannot render into 16-bit normalised textures: the deep
// layouts are refused with one line naming the format, and an encoder of
// one renders nothing; the 8-bit layouts still encode.
TEST_F(YCbCrEncoderTest, AMissingTextureFormatIsNamedOnce)
{
    MissingTextureFormat missing(GL_R16, true, false);
    testutil::LogCapture log;
    EXPECT_FALSE(YCbCrEncoder::formats_supported(*find_planar_layout(PLANAR_12BIT)));
    EXPECT_EQ(log.text(), "YCbCrEncoder: the GL context cannot render into GL_R16 textures; the 12-bit three-plane "
                          "layout is refused\n");
    log.clear();
    const YCbCrFormat format = { YCBCR_REC_709, false, 2, 2, 0.5f, 0.5f, 0.5f, 0.5f };
    RenderTarget picture(GL_RGBA32F, 4, 4);
    YCbCrEncoder refused(pool.get(), format, 4, 4, textbook_ycbcr_delivery(), *find_planar_layout(PLANAR_16BIT));
    std::vector<unsigned char> plane(64, 0);
    EXPECT_FALSE(refused.encode(picture.texture, plane.data(), 0, plane.data(), 0, plane.data(), 0));
    EXPECT_EQ(log.text(), "YCbCrEncoder: the GL context cannot render into GL_R16 textures; the 16-bit three-plane "
                          "layout is refused\n");
    EXPECT_EQ(pool->num_textures_in_use(), 0u);
    log.clear();
    YCbCrEncoder eight(pool.get(), format, 4, 4, textbook_ycbcr_delivery(), planar_8bit_layout());
    EXPECT_TRUE(eight.encode(picture.texture, plane.data(), 0, plane.data(), 0, plane.data(), 0));
    EXPECT_EQ(log.text(), "");
}

// --- One source of numbers for both directions --------------------------------

// The decoder's shader carries the inverse of the shared matrix and the
// shared offsets and scales, and samples chroma where the shared siting
// says, for every depth, range, coefficient set and delivery.
TEST(YCbCrCodingTest, TheDecoderUsesTheSharedNumbers)
{
    struct Case {
        PlanarLayoutId layout;
        YCbCrLumaCoefficients matrix;
        bool full_range;
        unsigned nx, ny;
        float px, py;
        unsigned width, height;
        bool classic;
    };
    const Case cases[] = {
        { PLANAR_8BIT, YCBCR_REC_601, false, 2, 2, 0.5f, 0.5f, 1920, 1080, true },
        { PLANAR_8BIT, YCBCR_REC_709, true, 2, 2, 0.0f, 0.5f, 1921, 1081, true },
        { PLANAR_8BIT, YCBCR_REC_2020, false, 2, 1, 0.0f, 0.0f, 321, 181, false },
        { PLANAR_10BIT, YCBCR_REC_709, false, 2, 2, 0.0f, 0.5f, 321, 181, false },
        { SEMIPLANAR_10BIT, YCBCR_REC_2020, true, 2, 2, 0.5f, 0.5f, 33, 17, false },
        { PLANAR_12BIT, YCBCR_REC_601, true, 1, 1, 0.0f, 0.0f, 7, 5, false },
        { SEMIPLANAR_16BIT, YCBCR_REC_709, false, 2, 2, 0.0f, 1.0f, 1, 1, false },
    };
    for (const Case& c : cases) {
        const PlanarLayout& layout = *find_planar_layout(c.layout);
        SCOPED_TRACE(std::string(layout.name) + " " + std::to_string(c.width) + " x " + std::to_string(c.height));
        const YCbCrFormat format = { c.matrix, c.full_range, c.nx, c.ny, c.px, c.py, c.px, c.py };
        const YCbCrDelivery delivery = c.classic ? YCbCrDelivery() : textbook_ycbcr_delivery();
        YCbCrInput input(srgb_format, format, c.width, c.height, delivery, layout);
        // A described delivery under a shading language without texel
        // fetches keeps the filtered text; that text is checked below, the
        // fetching one after it.
        const int shader_model = kelvo_shader_model;
        if (!c.classic) {
            kelvo_shader_model = 0;
        }
        const std::string text = input.output_fragment_shader();
        kelvo_shader_model = shader_model;

        Eigen::Matrix3d forward;
        ASSERT_TRUE(ycbcr_forward_matrix(c.matrix, delivery.classic_chroma_gain, &forward));
        EXPECT_NE(text.find(output_glsl_mat3("PREFIX(inv_ycbcr_matrix)", forward.inverse())), std::string::npos)
            << text;
        const YCbCrCodeMapping codes = ycbcr_code_mapping(layout, c.full_range);
        char line[256];
        snprintf(line, sizeof(line), "const vec3 PREFIX(offset) = vec3(%.8f, %.8f, %.8f);\n", codes.luma_offset,
                 codes.chroma_offset, codes.chroma_offset);
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
        snprintf(line, sizeof(line), "const vec3 PREFIX(scale) = vec3(%.8f, %.8f, %.8f);\n", codes.luma_scale,
                 codes.chroma_scale, codes.chroma_scale);
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
        EXPECT_EQ(input.get_plane_width(1), ycbcr_chroma_plane_size(c.width, c.nx, delivery.round_chroma_up));
        EXPECT_EQ(input.get_plane_height(1), ycbcr_chroma_plane_size(c.height, c.ny, delivery.round_chroma_up));

        // Chroma texture coordinate = tc * scale + offset, per axis, where
        // tc is the luma texel centre: the siting's step and first position
        // rewritten in those terms.
        const unsigned sizes[2] = { c.width, c.height };
        const unsigned planes[2] = { input.get_plane_width(1), input.get_plane_height(1) };
        const unsigned n[2] = { c.nx, c.ny };
        const float p[2] = { c.px, c.py };
        double scale[2], offset[2];
        for (int axis = 0; axis < 2; ++axis) {
            const ChromaSiting siting =
                c.classic ? ycbcr_classic_chroma_siting(n[axis], p[axis], sizes[axis], planes[axis])
                          : ycbcr_chroma_siting(n[axis], p[axis]);
            scale[axis] = siting.step * sizes[axis] / planes[axis];
            offset[axis] = (siting.first + 0.5 - 0.5 * siting.step) / planes[axis];
        }
        double got_scale[2] = { 1.0, 1.0 }, got_offset[2];
        if (c.classic) {
            const size_t at = text.find("const vec2 PREFIX(cb_offset) = vec2(");
            ASSERT_NE(at, std::string::npos);
            ASSERT_EQ(sscanf(text.c_str() + at, "const vec2 PREFIX(cb_offset) = vec2(%lf, %lf)", &got_offset[0],
                             &got_offset[1]),
                      2);
            EXPECT_NEAR(got_offset[0], offset[0], 1e-8);
            EXPECT_NEAR(got_offset[1], offset[1], 1e-8);
        } else {
            size_t at = text.find("const vec2 PREFIX(cb_scale) = vec2(");
            ASSERT_NE(at, std::string::npos);
            ASSERT_EQ(sscanf(text.c_str() + at, "const vec2 PREFIX(cb_scale) = vec2(%lf, %lf)", &got_scale[0],
                             &got_scale[1]),
                      2);
            at = text.find("const vec2 PREFIX(cb_offset) = vec2(");
            ASSERT_NE(at, std::string::npos);
            ASSERT_EQ(sscanf(text.c_str() + at, "const vec2 PREFIX(cb_offset) = vec2(%lf, %lf)", &got_offset[0],
                             &got_offset[1]),
                      2);
            for (int axis = 0; axis < 2; ++axis) {
                EXPECT_NEAR(got_scale[axis], scale[axis], 1e-7 * scale[axis]);
                EXPECT_NEAR(got_offset[axis], offset[axis], 1e-7 * std::fabs(offset[axis]) + 1e-12);
            }

            // The fetching text: luma sample i lies at chroma sample
            // (i - a) / n, a being the siting's distance into the block.
            const std::string exact = input.output_fragment_shader();
            if (exact == text) {
                continue; // the depth or the shading language keeps the filtered text
            }
            EXPECT_NE(exact.find(output_glsl_mat3("PREFIX(inv_ycbcr_matrix)", forward.inverse())), std::string::npos);
            unsigned got_n[2] = {}, got_last[2] = {};
            double got_a[2] = {};
            at = exact.find("const ivec2 PREFIX(subsampling) = ivec2(");
            ASSERT_NE(at, std::string::npos) << exact;
            ASSERT_EQ(sscanf(exact.c_str() + at, "const ivec2 PREFIX(subsampling) = ivec2(%u, %u)", &got_n[0],
                             &got_n[1]),
                      2);
            at = exact.find("const ivec2 PREFIX(chroma_last) = ivec2(");
            ASSERT_NE(at, std::string::npos);
            ASSERT_EQ(sscanf(exact.c_str() + at, "const ivec2 PREFIX(chroma_last) = ivec2(%u, %u)", &got_last[0],
                             &got_last[1]),
                      2);
            at = exact.find("const vec2 PREFIX(cb_siting) = vec2(");
            ASSERT_NE(at, std::string::npos);
            ASSERT_EQ(sscanf(exact.c_str() + at, "const vec2 PREFIX(cb_siting) = vec2(%lf, %lf)", &got_a[0],
                             &got_a[1]),
                      2);
            for (int axis = 0; axis < 2; ++axis) {
                const ChromaSiting siting = ycbcr_chroma_siting(n[axis], p[axis]);
                EXPECT_DOUBLE_EQ(1.0 / got_n[axis], siting.step);
                EXPECT_NEAR(-got_a[axis] / got_n[axis], siting.first, 1e-9);
                EXPECT_EQ(got_last[axis] + 1, planes[axis]);
            }
        }
    }
}

// --- Y' drawn by the gather --------------------------------------------------

struct GatherLumaCase {
    const char* name;
    PlanarLayoutId layout;
    unsigned subsampling_x, subsampling_y;
    float cb_x, cb_y, cr_x, cr_y;
    unsigned width, height;
    ChromaFit fit;
    bool classic; // mirrored rows, red and blue exchanged, the classic gain
    GLenum picture_format;
    unsigned luma_rows; // the gather's, 0 where Y' keeps a pass of its own
};

void PrintTo(const GatherLumaCase& c, std::ostream* os)
{
    *os << c.name << " (" << c.width << " x " << c.height << ")";
}

class GatherLumaTest : public YCbCrEncoderTest, public ::testing::WithParamInterface<GatherLumaCase> {
protected:
    void TearDown() override
    {
        set_separate_luma_pass(false);
        YCbCrEncoderTest::TearDown();
    }
};

// Where the gather draws Y' with the chroma, every byte of every plane
// (padding included) is the one the luma pass of its own writes: a busy
// picture reaching past the RGB cube, so that luma clamps at both ends and
// every texel of a luma texel and every row of a chroma row counts.
TEST_P(GatherLumaTest, WritesTheBytesOfTheLumaPass)
{
    const GatherLumaCase& c = GetParam();
    const YCbCrFormat format = { YCBCR_REC_709, false, c.subsampling_x, c.subsampling_y, c.cb_x, c.cb_y, c.cr_x,
                                 c.cr_y };
    const YCbCrDelivery delivery = c.classic ? YCbCrDelivery() : textbook_ycbcr_delivery();
    const PlanarLayout& layout = *find_planar_layout(c.layout);
    std::vector<float> texels(size_t(c.width) * c.height * 4);
    uint32_t state = 7u;
    for (float& t : texels) {
        state = state * 1664525u + 1013904223u;
        t = float((state >> 8) % 12001) / 10000.0f - 0.1f;
    }
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GLint(c.picture_format), GLsizei(c.width), GLsizei(c.height), 0, GL_RGBA,
                 GL_FLOAT, texels.data());
    glBindTexture(GL_TEXTURE_2D, 0);

    Planes planes[2];
    for (int separate = 0; separate < 2; ++separate) {
        set_separate_luma_pass(separate != 0);
        YCbCrEncoder encoder(pool.get(), format, c.width, c.height, delivery, layout);
        ASSERT_TRUE(encoder.set_chroma_fit(c.fit, c.fit == CHROMA_FIT_BACK_PROJECTION ? 3 : 0));
        ASSERT_TRUE(encode(&encoder, texture, &planes[separate]));
        EXPECT_EQ(encoder.get_gather_luma_rows(), separate ? 0u : c.luma_rows);
        EXPECT_EQ(encoder.get_odd_luma_texture() != 0, !separate && c.luma_rows == 2);
    }
    for (unsigned plane = 0; plane < planes[0].planes; ++plane) {
        const std::vector<unsigned char>& gathered = planes[0].bytes[plane];
        const std::vector<unsigned char>& own = planes[1].bytes[plane];
        ASSERT_EQ(gathered.size(), own.size());
        const auto first = std::mismatch(gathered.begin(), gathered.end(), own.begin());
        EXPECT_TRUE(first.first == gathered.end())
            << "plane " << plane << " byte " << (first.first - gathered.begin()) << " (row "
            << (first.first - gathered.begin()) / ptrdiff_t(planes[0].stride[plane]) << "): "
            << unsigned(*first.first) << " against the luma pass's " << unsigned(*first.second);
    }
    glDeleteTextures(1, &texture);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, GatherLumaTest,
    ::testing::Values(
        // Two rows, luma four samples to a texel, from the common window's
        // run and at the edges from the tables.
        GatherLumaCase{ "420_8bit", PLANAR_8BIT, 2, 2, 0.5f, 0.5f, 0.5f, 0.5f, 64, 48, CHROMA_FIT_LEAST_SQUARES,
                        false, GL_RGBA32F, 2 },
        GatherLumaCase{ "420_8bit_half_float", PLANAR_8BIT, 2, 2, 0.5f, 0.5f, 0.5f, 0.5f, 320, 180,
                        CHROMA_FIT_LEAST_SQUARES, false, GL_RGBA16F, 2 },
        GatherLumaCase{ "420_10bit", PLANAR_10BIT, 2, 2, 0.5f, 0.5f, 0.5f, 0.5f, 96, 40, CHROMA_FIT_LEAST_SQUARES,
                        false, GL_RGBA16F, 2 },
        GatherLumaCase{ "420_12bit", PLANAR_12BIT, 2, 2, 0.5f, 0.5f, 0.5f, 0.5f, 40, 24, CHROMA_FIT_LEAST_SQUARES,
                        false, GL_RGBA32F, 2 },
        GatherLumaCase{ "nv12", SEMIPLANAR_8BIT, 2, 2, 0.5f, 0.5f, 0.5f, 0.5f, 64, 36, CHROMA_FIT_LEAST_SQUARES,
                        false, GL_RGBA32F, 2 },
        GatherLumaCase{ "p010", SEMIPLANAR_10BIT, 2, 2, 0.5f, 0.5f, 0.5f, 0.5f, 64, 36, CHROMA_FIT_LEAST_SQUARES,
                        false, GL_RGBA16F, 2 },
        GatherLumaCase{ "p016", SEMIPLANAR_16BIT, 2, 2, 0.5f, 0.5f, 0.5f, 0.5f, 48, 20, CHROMA_FIT_LEAST_SQUARES,
                        false, GL_RGBA32F, 2 },
        // The box fit's window is the texel's own luma samples; back-
        // projection's is wider.
        GatherLumaCase{ "420_box", PLANAR_8BIT, 2, 2, 0.5f, 0.5f, 0.5f, 0.5f, 64, 48, CHROMA_FIT_BOX, false,
                        GL_RGBA32F, 2 },
        GatherLumaCase{ "420_back_projection", PLANAR_10BIT, 2, 2, 0.5f, 0.5f, 0.5f, 0.5f, 64, 48,
                        CHROMA_FIT_BACK_PROJECTION, false, GL_RGBA32F, 2 },
        // Chroma sited on the first luma sample (left, top) and the classic
        // delivery (rows mirrored, red and blue exchanged, its own siting).
        GatherLumaCase{ "420_top_left", PLANAR_8BIT, 2, 2, 0.0f, 0.0f, 0.0f, 0.0f, 64, 48, CHROMA_FIT_LEAST_SQUARES,
                        false, GL_RGBA32F, 2 },
        GatherLumaCase{ "420_classic", PLANAR_8BIT, 2, 2, 0.5f, 0.5f, 0.5f, 0.5f, 320, 180,
                        CHROMA_FIT_LEAST_SQUARES, true, GL_RGBA16F, 2 },
        // Cb and Cr sited apart: no common window, every texel from the
        // tables.
        GatherLumaCase{ "420_sited_apart", PLANAR_8BIT, 2, 2, 0.0f, 0.5f, 1.0f, 0.5f, 64, 48,
                        CHROMA_FIT_LEAST_SQUARES, false, GL_RGBA32F, 2 },
        // One row: 4:2:2 into the luma plane's own texture.
        GatherLumaCase{ "422_8bit", PLANAR_8BIT, 2, 1, 0.0f, 0.5f, 0.0f, 0.5f, 64, 24, CHROMA_FIT_LEAST_SQUARES,
                        false, GL_RGBA32F, 1 },
        GatherLumaCase{ "p210", SEMIPLANAR_10BIT, 2, 1, 0.0f, 0.5f, 0.0f, 0.5f, 64, 24, CHROMA_FIT_LEAST_SQUARES,
                        false, GL_RGBA16F, 1 },
        // Odd chroma widths: one chroma column to a gather texel, luma two
        // samples to a texel.
        GatherLumaCase{ "420_odd_chroma_width", PLANAR_8BIT, 2, 2, 0.5f, 0.5f, 0.5f, 0.5f, 66, 50,
                        CHROMA_FIT_LEAST_SQUARES, false, GL_RGBA32F, 2 },
        // 4:4:4 with two samples to a luma texel, as the gather's two
        // columns.
        GatherLumaCase{ "444_two_columns", PLANAR_8BIT, 1, 1, 0.5f, 0.5f, 0.5f, 0.5f, 66, 20,
                        CHROMA_FIT_LEAST_SQUARES, false, GL_RGBA32F, 1 },
        // Where the gather's texels do not cover whole luma texels (four
        // to a texel against its two columns) or leave luma over at the
        // edges, Y' keeps its pass.
        GatherLumaCase{ "444_four_to_a_texel", PLANAR_8BIT, 1, 1, 0.5f, 0.5f, 0.5f, 0.5f, 64, 20,
                        CHROMA_FIT_LEAST_SQUARES, false, GL_RGBA32F, 0 },
        GatherLumaCase{ "420_odd_size", PLANAR_8BIT, 2, 2, 0.5f, 0.5f, 0.5f, 0.5f, 65, 49, CHROMA_FIT_LEAST_SQUARES,
                        false, GL_RGBA32F, 0 },
        // Chroma subsampled down only (luma four to a texel against the
        // gather's two columns), and a picture too short for the gather's
        // common window down.
        GatherLumaCase{ "440", PLANAR_8BIT, 1, 2, 0.5f, 0.5f, 0.5f, 0.5f, 64, 48, CHROMA_FIT_LEAST_SQUARES, false,
                        GL_RGBA32F, 0 },
        GatherLumaCase{ "420_short", PLANAR_8BIT, 2, 2, 0.5f, 0.5f, 0.5f, 0.5f, 64, 4, CHROMA_FIT_LEAST_SQUARES, false,
                        GL_RGBA32F, 2 },
        GatherLumaCase{ "411", PLANAR_8BIT, 4, 1, 0.5f, 0.5f, 0.5f, 0.5f, 64, 24, CHROMA_FIT_LEAST_SQUARES, false,
                        GL_RGBA32F, 0 }),
    [](const ::testing::TestParamInfo<GatherLumaCase>& info) { return std::string(info.param.name); });

} // namespace
