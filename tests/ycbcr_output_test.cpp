// Y'CbCr output through the host interface: planes of a described input
// through a pass-through effect into planes of the same description come
// back code for code (within 1) for every layout, subsampling, range,
// siting and matrix, on busy and on smooth content, at odd sizes and
// 1 x 1, 1 x N, N x 1; rows padded with a guard pattern that must survive;
// 8-bit planes of an RGBA input against a CPU textbook encode; the plane
// sizes; and refusals that keep the output set up before them.
#include "QelOpenGLEffect.h"
#include "QelOpenGLEffectOutput.h"
#include "host_log.h"
#include "kelvo/init.h"
#include "snippet_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using testsupport::joined;
using testsupport::take_messages;

// Returns the input's sample unchanged, so differences between source and output planes come from
// decoding and encoding alone.
const char kPassThrough[] = "vec4 FUNCNAME(vec2 tc) { return INPUT(tc); }\n";
// The value is also a legal sample code, so it can prove padding untouched but cannot show that a
// sample was left unwritten.
const uint8_t kGuard = 0xA5;

// How one layout stores a code: bits is its depth and shift the number of unused low bits beneath
// it in the stored word. A 10-bit code of 512 with shift 6 is stored as 32768.
struct LayoutInfo {
    int planes;
    int sample_bytes;
    int bits;
    int shift;
};

// The table is indexed by the layout constant, planar depths first and then semi-planar ones, so
// its order must follow those constants. There is no range check; callers pass a valid layout.
LayoutInfo layout_info(int32_t layout)
{
    static const LayoutInfo kInfo[] = {
        { 3, 1, 8, 0 },  { 3, 2, 10, 0 }, { 3, 2, 12, 0 }, { 3, 2, 16, 0 },
        { 2, 1, 8, 0 },  { 2, 2, 10, 6 }, { 2, 2, 12, 4 }, { 2, 2, 16, 0 },
    };
    return kInfo[layout];
}

// Planes of one description, rows padded by three samples of guard bytes.
struct Planes {
    LayoutInfo info;
    int width[3] = {}, height[3] = {}, components[3] = {};
    int stride[3] = {}; // bytes
    std::vector<uint8_t> bytes[3];

    // Chroma sizes round up, so an odd edge keeps a chroma sample: 7 x 5 at 4:2:0 gives 4 x 3, and
    // 1 x 1 gives 1 x 1. 4:2:2 halves only the width.
    explicit Planes(const QelYCbCrDescription& d) : info(layout_info(d.layout))
    {
        const int nx = d.subsampling == QEL_YCBCR_SUBSAMPLING_444 ? 1 : 2;
        const int ny = d.subsampling == QEL_YCBCR_SUBSAMPLING_420 ? 2 : 1;
        for (int p = 0; p < info.planes; ++p) {
            width[p] = p == 0 ? d.width : (d.width + nx - 1) / nx;
            height[p] = p == 0 ? d.height : (d.height + ny - 1) / ny;
            // The second plane of a two-plane layout interleaves Cb and Cr, hence two components
            // per position.
            components[p] = info.planes == 2 && p == 1 ? 2 : 1;
            // The padding is counted in samples, not in pairs. An interleaved plane 17 pairs wide
            // at 2 bytes a sample has a stride of (34 + 3) * 2 = 74 bytes.
            stride[p] = (width[p] * components[p] + 3) * info.sample_bytes;
            bytes[p].assign(size_t(stride[p]) * height[p], kGuard);
        }
    }
    // Byte offset of component c at (x, y). In an interleaved plane c is 0 for Cb and 1 for Cr;
    // elsewhere it must be 0.
    size_t index(int p, int x, int y, int c) const
    {
        return size_t(y) * stride[p] + (size_t(x) * components[p] + c) * info.sample_bytes;
    }
    unsigned code(int p, int x, int y, int c) const
    {
        const size_t i = index(p, x, y, c);
        unsigned stored = bytes[p][i];
        // The word is copied out with memcpy because a byte buffer may not be read through a
        // uint16_t pointer. It is taken in the machine's own byte order.
        if (info.sample_bytes == 2) {
            uint16_t word;
            memcpy(&word, &bytes[p][i], 2);
            stored = word;
        }
        return stored >> info.shift;
    }
    // The inverse of code(). Shifting the code up leaves the low bits of the word 0.
    void set_code(int p, int x, int y, int c, unsigned code)
    {
        const size_t i = index(p, x, y, c);
        if (info.sample_bytes == 1) {
            bytes[p][i] = uint8_t(code);
        } else {
            const uint16_t word = uint16_t(code << info.shift);
            memcpy(&bytes[p][i], &word, 2);
        }
    }
    // Plane p's bytes outside its samples: the padding of each row.
    bool padding_untouched(int p) const
    {
        // From the end of the samples to the stride each byte must still be the guard, the last
        // row included, so an overrun at the end of the plane shows too.
        const size_t row = size_t(width[p]) * components[p] * info.sample_bytes;
        for (int y = 0; y < height[p]; ++y) {
            for (size_t i = row; i < size_t(stride[p]); ++i) {
                if (bytes[p][size_t(y) * stride[p] + i] != kGuard) {
                    return false;
                }
            }
        }
        return true;
    }
    // A two-plane layout has no third plane, which is passed on as a null pointer with stride 0.
    unsigned char* plane(int p) { return p < info.planes ? bytes[p].data() : nullptr; }
    int plane_stride(int p) const { return p < info.planes ? stride[p] : 0; }
};

struct RoundTripCase {
    const char* name;
    int32_t layout, subsampling, matrix, range, siting;
    int width, height;
    bool smooth;
};

void PrintTo(const RoundTripCase& c, std::ostream* os)
{
    *os << c.name;
}

// Busy: every code random over the range's legal values. Smooth: gradients
// across and down, chroma running the other way.
void fill(Planes* planes, const RoundTripCase& c, uint32_t seed)
{
    // Limits grow with the depth: at 10 bits depth is 4, so limited luma runs from 64 to 940 and
    // chroma from 64 to 960. Full range ends at 2^bits - 1, which is 1023 and not 255 * 4.
    const unsigned depth = 1u << (planes->info.bits - 8);
    const bool full = c.range == QEL_YCBCR_RANGE_FULL;
    uint32_t state = seed;
    for (int p = 0; p < planes->info.planes; ++p) {
        for (int y = 0; y < planes->height[p]; ++y) {
            for (int x = 0; x < planes->width[p]; ++x) {
                for (int k = 0; k < planes->components[p]; ++k) {
                    const bool luma = p == 0;
                    const unsigned lo = full ? 0 : 16 * depth;
                    const unsigned hi = full ? (1u << planes->info.bits) - 1 : (luma ? 235 : 240) * depth;
                    unsigned code;
                    if (c.smooth) {
                        // The position along the diagonal, from 0 in the first corner to 1 in the
                        // opposite one. A 1 x 1 plane would divide by 0 and takes the middle value
                        // instead.
                        const double t = (planes->width[p] + planes->height[p] > 2)
                                             ? double(x + y) / (planes->width[p] + planes->height[p] - 2)
                                             : 0.5;
                        // p + k makes both kinds of layout agree: Cb is odd as plane 1, component
                        // 0, and Cr is even either as plane 2 or as component 1 of plane 1. Cb
                        // falls from 1 to 0 while Cr rises from 0.25 to 0.75.
                        const double u = luma ? t : (p + k) % 2 ? 1.0 - t : 0.25 + 0.5 * t;
                        code = lo + unsigned(std::lround(u * (hi - lo)));
                    } else {
                        state = state * 1664525u + 1013904223u;
                        code = lo + (state >> 8) % (hi - lo + 1);
                    }
                    planes->set_code(p, x, y, k, code);
                }
            }
        }
    }
}

class YCbCrOutputTest : public ::testing::Test {
protected:
    // One engine serves the whole suite, while each test makes its own effect from it.
    static void SetUpTestSuite() { ASSERT_EQ(QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(&engine), 0); }
    static void TearDownTestSuite()
    {
        if (engine) {
            engine->Release();
            engine = nullptr;
        }
    }
    void TearDown() override { drop(); }
    // QueryInterface hands out two further interfaces of the effect, each with a reference that
    // drop() must release. The pointers are overwritten here, so an earlier effect has to be
    // dropped first.
    void create(int w, int h, const char* path)
    {
        ASSERT_EQ(engine->CreateEffect(w, h, path, &effect), 0);
        ASSERT_EQ(effect->QueryInterface(IID_IOpenGLEffectOutput, reinterpret_cast<void**>(&output)), 0);
        ASSERT_EQ(effect->QueryInterface(IID_IOpenGLEffectYCbCr, reinterpret_cast<void**>(&ycbcr)), 0);
    }
    // The extra interfaces go first, so that the effect's own Release() is the last one and must
    // return 0; another value means a leaked reference. Cleared pointers let TearDown() call this
    // again after a test already has.
    void drop()
    {
        if (output) {
            output->Release();
            output = nullptr;
        }
        if (ycbcr) {
            ycbcr->Release();
            ycbcr = nullptr;
        }
        if (effect) {
            EXPECT_EQ(effect->Release(), 0);
            effect = nullptr;
        }
    }
    // Passes the padded strides, so the output has to step over the guard bytes between rows.
    int32_t render_into(Planes* out)
    {
        return output->DoEffectYCbCr(out->plane(0), out->plane_stride(0), out->plane(1), out->plane_stride(1),
                                     out->plane(2), out->plane_stride(2));
    }

    static IOpenGLEffectEngine* engine;
    testsupport::SnippetFile pass_through{ kPassThrough };
    IOpenGLEffect* effect = nullptr;
    IOpenGLEffectOutput* output = nullptr;
    IOpenGLEffectYCbCr* ycbcr = nullptr;
};

IOpenGLEffectEngine* YCbCrOutputTest::engine = nullptr;

enum { P8 = QEL_YCBCR_LAYOUT_PLANAR_8BIT, P10 = QEL_YCBCR_LAYOUT_PLANAR_10BIT, P12 = QEL_YCBCR_LAYOUT_PLANAR_12BIT,
       P16 = QEL_YCBCR_LAYOUT_PLANAR_16BIT, S8 = QEL_YCBCR_LAYOUT_SEMIPLANAR_8BIT,
       S10 = QEL_YCBCR_LAYOUT_SEMIPLANAR_10BIT, S12 = QEL_YCBCR_LAYOUT_SEMIPLANAR_12BIT,
       S16 = QEL_YCBCR_LAYOUT_SEMIPLANAR_16BIT };
enum { S444 = QEL_YCBCR_SUBSAMPLING_444, S422 = QEL_YCBCR_SUBSAMPLING_422, S420 = QEL_YCBCR_SUBSAMPLING_420 };
enum { M601 = QEL_YCBCR_MATRIX_BT601, M709 = QEL_YCBCR_MATRIX_BT709, M2020 = QEL_YCBCR_MATRIX_BT2020_NCL };
enum { LIM = QEL_YCBCR_RANGE_LIMITED, FULL = QEL_YCBCR_RANGE_FULL };

// Each name becomes part of a test name and must be unique. Sizes are mostly odd to exercise
// rounded-up chroma planes, and the one-pixel-wide or one-pixel-high cases leave the chroma filter
// no neighbour in that direction.
const RoundTripCase kRoundTrips[] = {
    { "yuv420p_601_limited_center_busy", P8, S420, M601, LIM, QEL_YCBCR_SITING_CENTER, 33, 17, false },
    { "yuv420p_709_full_left_1x1", P8, S420, M709, FULL, QEL_YCBCR_SITING_LEFT, 1, 1, false },
    { "yuv422p_2020_limited_top_left_smooth", P8, S422, M2020, LIM, QEL_YCBCR_SITING_TOP_LEFT, 9, 5, true },
    { "yuv444p_709_full_busy", P8, S444, M709, FULL, QEL_YCBCR_SITING_CENTER, 7, 3, false },
    { "yuv420p10le_709_limited_left_busy", P10, S420, M709, LIM, QEL_YCBCR_SITING_LEFT, 31, 17, false },
    { "yuv420p10le_709_limited_left_smooth", P10, S420, M709, LIM, QEL_YCBCR_SITING_LEFT, 35, 19, true },
    { "yuv420p10le_2020_full_top_left_1x9", P10, S420, M2020, FULL, QEL_YCBCR_SITING_TOP_LEFT, 1, 9, true },
    { "yuv422p10le_601_full_center_busy", P10, S422, M601, FULL, QEL_YCBCR_SITING_CENTER, 13, 6, false },
    { "yuv444p12le_709_limited_busy", P12, S444, M709, LIM, QEL_YCBCR_SITING_CENTER, 5, 3, false },
    { "yuv420p12le_601_limited_bottom_smooth", P12, S420, M601, LIM, QEL_YCBCR_SITING_BOTTOM, 11, 7, true },
    { "yuv420p16le_2020_limited_top_busy", P16, S420, M2020, LIM, QEL_YCBCR_SITING_TOP, 9, 9, false },
    { "yuv444p16le_709_full_smooth", P16, S444, M709, FULL, QEL_YCBCR_SITING_CENTER, 4, 3, true },
    { "nv12_601_limited_pal_dv_busy", S8, S420, M601, LIM, QEL_YCBCR_SITING_PAL_DV, 15, 9, false },
    { "nv16_709_full_bottom_left_busy", S8, S422, M709, FULL, QEL_YCBCR_SITING_BOTTOM_LEFT, 7, 4, false },
    { "p010le_709_limited_left_busy", S10, S420, M709, LIM, QEL_YCBCR_SITING_LEFT, 33, 17, false },
    { "p010le_2020_full_top_left_9x1", S10, S420, M2020, FULL, QEL_YCBCR_SITING_TOP_LEFT, 9, 1, true },
    { "p210le_601_limited_center_busy", S10, S422, M601, LIM, QEL_YCBCR_SITING_CENTER, 11, 5, false },
    { "p012le_709_full_top_busy", S12, S420, M709, FULL, QEL_YCBCR_SITING_TOP, 7, 7, false },
    { "p016le_2020_limited_left_busy", S16, S420, M2020, LIM, QEL_YCBCR_SITING_LEFT, 13, 11, false },
    { "p416le_601_full_busy", S16, S444, M601, FULL, QEL_YCBCR_SITING_CENTER, 3, 5, false },
};

class RoundTripTest : public YCbCrOutputTest, public ::testing::WithParamInterface<RoundTripCase> {};

// The encode is the decode's counterpart: the picture decoded from planes
// encodes back into them, every code within 1 (what the least-squares
// chroma fit and the picture's half-float or float precision leave).
TEST_P(RoundTripTest, PlanesComeBackWithinOneCode)
{
    const RoundTripCase& c = GetParam();
    // Positional: after the sizes come matrix, range, subsampling, siting, flags (0) and layout.
    // The same description serves input and output; if they differed, the codes could not be
    // expected back.
    const QelYCbCrDescription d = { sizeof(QelYCbCrDescription), c.width, c.height, c.matrix, c.range,
                                    c.subsampling, c.siting, 0, c.layout };
    Planes source(d);
    // Random codes often decode to colours outside 0 to 1, for instance the darkest luma with
    // strong Cr, which makes green negative. They can come back only if the picture between decode
    // and encode keeps such values unclamped.
    fill(&source, c, 4242u + unsigned(c.width * 13 + c.height));
    Planes out(d);
    create(c.width, c.height, pass_through.path());
    ASSERT_EQ(ycbcr->CreateDescribedYCbCrInput(&d), 0);
    // The output has to be described before InitEffect(); afterwards the call is refused.
    ASSERT_EQ(output->SetOutputYCbCr(&d), 0);
    // All three indices are asked even for two-plane layouts: a plane the layout lacks is answered
    // with success and size 0 x 0. The -1 start values expose a call that writes nothing.
    for (int p = 0; p < 3; ++p) {
        int w = -1, h = -1;
        ASSERT_EQ(output->GetOutputYCbCrPlaneSize(p, &w, &h), 0);
        EXPECT_EQ(w, p < out.info.planes ? out.width[p] : 0) << "plane " << p;
        EXPECT_EQ(h, p < out.info.planes ? out.height[p] : 0) << "plane " << p;
    }
    ASSERT_EQ(effect->InitEffect(), 0);
    ASSERT_EQ(ycbcr->SetInputYCbCrPlanes(0, source.plane(0), source.plane_stride(0), source.plane(1),
                                         source.plane_stride(1), source.plane(2), source.plane_stride(2)),
              0);
    ASSERT_EQ(render_into(&out), 0);
    for (int p = 0; p < out.info.planes; ++p) {
        SCOPED_TRACE("plane " + std::to_string(p));
        EXPECT_TRUE(out.padding_untouched(p));
        int worst = 0;
        std::string where;
        for (int y = 0; y < out.height[p]; ++y) {
            for (int x = 0; x < out.width[p]; ++x) {
                for (int k = 0; k < out.components[p]; ++k) {
                    // Both codes are unsigned, so they are converted before subtracting; otherwise
                    // a source code above the output's would wrap to a huge error.
                    const int err = std::abs(int(out.code(p, x, y, k)) - int(source.code(p, x, y, k)));
                    if (err > worst) {
                        worst = err;
                        where = "(" + std::to_string(x) + ", " + std::to_string(y) + ") component " +
                                std::to_string(k) + ": source " + std::to_string(source.code(p, x, y, k)) +
                                ", got " + std::to_string(out.code(p, x, y, k));
                    }
                }
            }
        }
        EXPECT_LE(worst, 1) << where;
    }
    // The low bits under a high-bit code stay 0, as the layout stores codes.
    if (out.info.shift > 0) {
        // With shift 6 the mask is 63. Comparing codes cannot catch stray low bits, since code()
        // shifts them away, so the first luma word is examined as stored.
        uint16_t word;
        memcpy(&word, out.bytes[0].data(), 2);
        EXPECT_EQ(word & ((1u << out.info.shift) - 1), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Descriptions, RoundTripTest, ::testing::ValuesIn(kRoundTrips),
                         [](const ::testing::TestParamInfo<RoundTripCase>& info) {
                             return std::string(info.param.name);
                         });

// 8-bit 4:4:4 planes of an RGBA input against the textbook encode of each
// pixel (sRGB in, R'G'B' encoded as it is): within 1 code, the rounding of
// the CPU's double against the GPU's float arithmetic around .5. Luma of a
// 4:2:0 output is per pixel too.
TEST_F(YCbCrOutputTest, RGBAInputEncodesAsTheTextbookSays)
{
    struct Case {
        int32_t matrix, range, subsampling;
    };
    const Case cases[] = { { M601, LIM, S444 }, { M709, FULL, S444 }, { M2020, LIM, S420 } };
    const int w = 11, h = 7;
    std::vector<uint8_t> rgba(size_t(w) * h * 4);
    uint32_t state = 77;
    for (size_t i = 0; i < rgba.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        // The top byte of the generator is its most random one. Alpha is kept opaque so that it
        // plays no part in the comparison.
        rgba[i] = i % 4 == 3 ? 255 : uint8_t(state >> 24);
    }
    // Both tables are indexed by the matrix constant, in the order BT.601, BT.709, BT.2020; Kg
    // follows below because the three weights add up to 1.
    static const double kr[] = { 0.299, 0.2126, 0.2627 }, kb[] = { 0.114, 0.0722, 0.0593 };
    for (const Case& c : cases) {
        SCOPED_TRACE("matrix " + std::to_string(c.matrix) + " range " + std::to_string(c.range));
        const QelYCbCrDescription d = { sizeof(QelYCbCrDescription), w, h, c.matrix, c.range, c.subsampling,
                                        QEL_YCBCR_SITING_CENTER, 0, P8 };
        create(w, h, pass_through.path());
        ASSERT_EQ(effect->CreateRGBAInput(w, h), 0);
        ASSERT_EQ(output->SetOutputYCbCr(&d), 0);
        ASSERT_EQ(effect->InitEffect(), 0);
        ASSERT_EQ(effect->SetInputRGBData(0, rgba.data()), 0);
        Planes out(d);
        ASSERT_EQ(render_into(&out), 0);
        const double Kr = kr[c.matrix], Kb = kb[c.matrix], Kg = 1 - Kr - Kb;
        const bool full = c.range == FULL;
        int worst = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const uint8_t* px = &rgba[(size_t(y) * w + x) * 4];
                const double r = px[0] / 255.0, g = px[1] / 255.0, b = px[2] / 255.0;
                const double luma = Kr * r + Kg * g + Kb * b;
                // Pb and Pr run from -0.5 to 0.5. The divisors are the plain 2 * (1 - K), so pure
                // blue gives (1 - Kb) / (2 * (1 - Kb)) = 0.5.
                const double pb = (b - luma) / (2 * (1 - Kb)), pr = (r - luma) / (2 * (1 - Kr));
                const double expected[3] = { full ? luma * 255 : 16 + 219 * luma, full ? 128 + 255 * pb : 128 + 224 * pb,
                                             full ? 128 + 255 * pr : 128 + 224 * pr };
                // At 4:2:0 a chroma sample is fitted over several pixels, so this per-pixel
                // formula holds for luma alone.
                for (int p = 0; p < (c.subsampling == S444 ? 3 : 1); ++p) {
                    // Full-range chroma can reach 128 + 255 * 0.5 = 255.5, which rounds to 256 and
                    // has to be clamped to 255.
                    const long code = std::min(255l, std::max(0l, std::lround(expected[p])));
                    worst = std::max(worst, int(std::labs(long(out.code(p, x, y, 0)) - code)));
                }
            }
        }
        EXPECT_LE(worst, 1);
        // Releases this round's effect before create() overwrites the pointers in the next one.
        drop();
    }
}

// Every refusal answers 1 with one log line and keeps the output set up
// before it: the 10-bit 4:2:0 output still renders afterwards.
TEST_F(YCbCrOutputTest, RefusalsKeepTheEarlierOutput)
{
    const int w = 7, h = 5;
    const QelYCbCrDescription good = { sizeof(QelYCbCrDescription), w, h, M709, LIM, S420,
                                       QEL_YCBCR_SITING_LEFT, 0, P10 };
    create(w, h, pass_through.path());
    ASSERT_EQ(effect->CreateRGBAInput(w, h), 0);
    // A description of the old size reads as the 8-bit three-plane layout;
    // the 10-bit one replaces it, and the codes rendered at the end are
    // 10-bit ones.
    QelYCbCrDescription old = good;
    old.size = QEL_YCBCR_DESCRIPTION_SIZE_8BIT;
    ASSERT_EQ(output->SetOutputYCbCr(&old), 0);
    ASSERT_EQ(output->SetOutputYCbCr(&good), 0);
    // Empties the log, so that the count further down covers the refusals alone.
    take_messages();
    // Changes one field of a copy of the good description, so each refusal has a single cause. The
    // lambdas passed in capture nothing, which is what lets them convert to a function pointer.
    auto with = [&](void (*change)(QelYCbCrDescription*)) {
        QelYCbCrDescription d = good;
        change(&d);
        return output->SetOutputYCbCr(&d);
    };
    struct Refusal {
        const char* what;
        int32_t result;
        const char* message;
    };
    // The calls run while the array is being initialised. A braced list is evaluated from left to
    // right, so message i belongs to entry i; the loop over the messages relies on that.
    const Refusal refusals[] = {
        { "null", output->SetOutputYCbCr(nullptr), "SetOutputYCbCr refused: no description" },
        { "short", with([](QelYCbCrDescription* d) { d->size = 28; }), "description of 28 bytes" },
        { "matrix", with([](QelYCbCrDescription* d) { d->matrix = 3; }), "unknown matrix 3" },
        { "range", with([](QelYCbCrDescription* d) { d->range = -1; }), "unknown range -1" },
        { "subsampling", with([](QelYCbCrDescription* d) { d->subsampling = 3; }), "unknown subsampling 3" },
        { "siting", with([](QelYCbCrDescription* d) { d->siting = 7; }), "unknown siting 7" },
        { "layout", with([](QelYCbCrDescription* d) { d->layout = 8; }), "unknown layout 8" },
        { "unknown flags", with([](QelYCbCrDescription* d) { d->flags = 4; }), "unknown flags 4" },
        { "known flags", with([](QelYCbCrDescription* d) { d->flags = QEL_YCBCR_FLAG_MIRRORED_ROWS; }),
          "SetOutputYCbCr refused: flags 1" },
        { "width", with([](QelYCbCrDescription* d) { d->width = 8; }), "size 8 x 5, the effect's is 7 x 5" },
        { "height", with([](QelYCbCrDescription* d) { d->height = 0; }), "size 7 x 0" },
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.result, 1);
    }
    const std::vector<std::string> messages = take_messages();
    ASSERT_EQ(messages.size(), sizeof(refusals) / sizeof(refusals[0])) << joined(messages);
    for (size_t i = 0; i < messages.size(); ++i) {
        EXPECT_NE(messages[i].find(refusals[i].message), std::string::npos) << messages[i];
        EXPECT_EQ(messages[i].compare(0, 15, "SetOutputYCbCr "), 0) << messages[i];
    }
    // A context that cannot render into a plane's texture or into the
    // picture's: one line naming the format.
    struct Missing {
        GLenum format;
        int32_t layout;
        const char* named;
    };
    // Each layout is chosen because it needs the format: 10-bit planes are rendered as GL_R16, the
    // interleaved 8-bit chroma plane as GL_RG8, and the 16-bit layout's picture as GL_RGBA32F.
    const Missing missing[] = { { GL_R16, P10, "GL_R16" }, { GL_RG8, S8, "GL_RG8" }, { GL_RGBA32F, P16, "GL_RGBA32F" } };
    for (const Missing& m : missing) {
        SCOPED_TRACE(m.named);
        // Format support is state shared beyond this test, so the real answers are saved here and
        // restored right after the call, ahead of the ASSERT that could leave the function with
        // the format still disabled.
        const bool sampleable = kelvo::kelvo_texture_format_sampleable(m.format);
        const bool renderable = kelvo::kelvo_texture_format_renderable(m.format);
        kelvo::kelvo_set_texture_format_support(m.format, sampleable, false);
        QelYCbCrDescription d = good;
        d.layout = m.layout;
        EXPECT_EQ(output->SetOutputYCbCr(&d), 1);
        kelvo::kelvo_set_texture_format_support(m.format, sampleable, renderable);
        const std::vector<std::string> lines = take_messages();
        ASSERT_EQ(lines.size(), 1u) << joined(lines);
        EXPECT_NE(lines[0].find(std::string(m.named) + " textures"), std::string::npos) << lines[0];
    }
    int cw = 0, ch = 0;
    // The plane sizes are still those of the accepted description: (7 + 1) / 2 = 4 by (5 + 1) / 2
    // = 3.
    ASSERT_EQ(output->GetOutputYCbCrPlaneSize(1, &cw, &ch), 0);
    EXPECT_EQ(cw, 4);
    EXPECT_EQ(ch, 3);
    int* null = nullptr;
    EXPECT_EQ(output->GetOutputYCbCrPlaneSize(3, &cw, &ch), 1);
    EXPECT_EQ(output->GetOutputYCbCrPlaneSize(-1, &cw, &ch), 1);
    EXPECT_EQ(output->GetOutputYCbCrPlaneSize(0, null, &ch), 1);

    ASSERT_EQ(effect->InitEffect(), 0);
    take_messages();
    EXPECT_EQ(output->SetOutputYCbCr(&good), 1) << "after InitEffect";
    EXPECT_EQ(output->SetOutputRGBAFormat(QEL_RGBA_FORMAT_8BIT), 1) << "after InitEffect";
    const std::vector<uint8_t> rgba(size_t(w) * h * 4, 200);
    ASSERT_EQ(effect->SetInputRGBData(0, rgba.data()), 0);
    // Starts at 0 so that the check after the refused DoEffect() can tell that nothing was
    // written.
    std::vector<uint8_t> pixels(size_t(w) * h * 4, 0);
    EXPECT_EQ(effect->DoEffect(pixels.data()), 1) << "a Y'CbCr output has no RGBA frame";
    EXPECT_TRUE(std::all_of(pixels.begin(), pixels.end(), [](uint8_t b) { return b == 0; }));
    Planes out(good);
    struct PlaneRefusal {
        const char* what;
        int32_t result;
    };
    // Planes not at issue get stride 0, so only the named fault can be the cause. 13 is below the
    // 7 * 2 bytes of a luma row; 9 exceeds the 4 * 2 bytes of a chroma row but is not a whole
    // number of samples.
    const PlaneRefusal plane_refusals[] = {
        { "null Y'", output->DoEffectYCbCr(nullptr, 0, out.plane(1), 0, out.plane(2), 0) },
        { "null Cr", output->DoEffectYCbCr(out.plane(0), 0, out.plane(1), 0, nullptr, 0) },
        { "short stride", output->DoEffectYCbCr(out.plane(0), 13, out.plane(1), 0, out.plane(2), 0) },
        { "half a sample", output->DoEffectYCbCr(out.plane(0), 0, out.plane(1), 9, out.plane(2), 0) },
        { "negative stride", output->DoEffectYCbCr(out.plane(0), 0, out.plane(1), 0, out.plane(2), -8) },
    };
    for (const PlaneRefusal& r : plane_refusals) {
        EXPECT_EQ(r.result, 1) << r.what;
    }
    const std::vector<std::string> refused = take_messages();
    // The first three lines come from the two calls refused after InitEffect() and from
    // DoEffect(). So index 2 is DoEffect's line, and index 5 is the third plane refusal, the short
    // stride.
    ASSERT_EQ(refused.size(), 3 + sizeof(plane_refusals) / sizeof(plane_refusals[0])) << joined(refused);
    EXPECT_NE(refused[2].find("DoEffect refused: the effect's output is Y'CbCr planes"), std::string::npos);
    EXPECT_NE(refused[5].find("DoEffectYCbCr refused: Y' plane given with stride 13 (plane width 7, 10-bit "
                              "three-plane layout, 2 bytes a sample)"),
              std::string::npos)
        << refused[5];
    // The whole buffers are compared, samples as well as padding: a refused call must write
    // nothing, not even the planes that were given correctly.
    for (const std::vector<uint8_t>& bytes : out.bytes) {
        EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == kGuard; }));
    }
    // Grey 200 of 255: Y' of a 10-bit limited range 64 + 876 * 200 / 255,
    // chroma at 512.
    ASSERT_EQ(render_into(&out), 0);
    // About 751, a value only a 10-bit output can produce, so the replaced 8-bit description has
    // left no trace.
    EXPECT_NEAR(out.code(0, 3, 2, 0), 64 + 876 * 200 / 255.0, 1);
    EXPECT_NEAR(out.code(1, 1, 1, 0), 512, 1);
    // The last sample of the 4 x 3 Cr plane. Its block reaches past the 7 x 5 picture in both
    // directions, so it must be computed from the pixels that exist.
    EXPECT_NEAR(out.code(2, 3, 2, 0), 512, 1);
    for (int p = 0; p < 3; ++p) {
        EXPECT_TRUE(out.padding_untouched(p)) << p;
    }
}

} // namespace
