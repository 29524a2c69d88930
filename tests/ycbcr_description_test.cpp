// Described Y'CbCr inputs through the host interface: the extension reached
// with QueryInterface, pixels read back from a pass-through effect against a
// CPU reference of the textbook decode (bilinear chroma from the stated
// siting, clamped at the edges), per matrix, range, subsampling and siting at
// odd sizes; the delivery flags, padded rows, and descriptions that are
// refused without losing what was set up.
#include "QelOpenGLEffect.h"
#include "QelOpenGLEffectYCbCr.h"
#include "host_log.h"
#include "snippet_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The body returns its input unchanged, so the pixels read back are the engine's own Y'CbCr decode
// with no effect arithmetic on top. The fixture writes this text to the shader file by default.
const char kPassThrough[] = "vec4 FUNCNAME(vec2 tc) { return INPUT(tc); }\n";

using ShaderFile = testsupport::SnippetFile;
using testsupport::any_contains;
using testsupport::joined;
using testsupport::take_messages;

// Index 0 is Y', 1 is Cb and 2 is Cr. The rows are tightly packed, width[i] bytes each, which is
// why the tests can pass these buffers with a stride of 0.
struct Planes {
    int width[3], height[3];
    std::vector<uint8_t> data[3];
};

// Plane sizes as the format defines them: chroma rounded up. Codes within
// the range's legal values.
Planes random_planes(int w, int h, int subsampling, int range, uint32_t seed)
{
    Planes p;
    // nx and ny are the luma pixels per chroma sample across and down: 1 x 1 for 4:4:4, 2 x 1 for
    // 4:2:2 and 2 x 2 for 4:2:0.
    const int nx = subsampling == QEL_YCBCR_SUBSAMPLING_444 ? 1 : 2;
    const int ny = subsampling == QEL_YCBCR_SUBSAMPLING_420 ? 2 : 1;
    uint32_t state = seed;
    for (int i = 0; i < 3; ++i) {
        // Adding nx - 1 before the division rounds up, so an odd last column still has a chroma
        // sample: 7 x 5 luma in 4:2:0 gives 4 x 3 chroma.
        p.width[i] = i == 0 ? w : (w + nx - 1) / nx;
        p.height[i] = i == 0 ? h : (h + ny - 1) / ny;
        p.data[i].resize(size_t(p.width[i]) * p.height[i]);
        const unsigned lo = range == QEL_YCBCR_RANGE_FULL ? 0 : 16;
        // In limited range luma ends at 235 but chroma at 240. The + 1 in the modulus below keeps
        // hi itself reachable: limited luma draws from 220 values, 16 to 235.
        const unsigned hi = range == QEL_YCBCR_RANGE_FULL ? 255 : i == 0 ? 235 : 240;
        for (uint8_t& b : p.data[i]) {
            // A linear congruential step that relies on unsigned wrap-around. The low bits of such
            // a generator repeat quickly, so the code is taken from bit 8 upwards. The same seed
            // gives the same planes, so a failure can be repeated.
            state = state * 1664525u + 1013904223u;
            b = static_cast<uint8_t>(lo + (state >> 8) % (hi - lo + 1));
        }
    }
    return p;
}

// Bilinear sample of a plane at a position in sample units (sample centres
// at integers), clamped at the edges.
double bilinear(const Planes& p, int plane, double sx, double sy)
{
    // Clamping each lookup, not the position, lets the caller ask for the neighbour at -1 or one
    // past the end. On a 1 x 1 plane all four lookups return the one sample.
    auto at = [&](int x, int y) {
        x = std::min(std::max(x, 0), p.width[plane] - 1);
        y = std::min(std::max(y, 0), p.height[plane] - 1);
        return double(p.data[plane][size_t(y) * p.width[plane] + x]);
    };
    // floor is needed because positions can be negative. At -0.25 it gives x0 = -1 and fx = 0.75,
    // and both neighbours clamp to sample 0, so the edge value results. A plain cast would give x0
    // = 0 with a negative weight.
    const int x0 = int(std::floor(sx)), y0 = int(std::floor(sy));
    const double fx = sx - x0, fy = sy - y0;
    return (at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx) * (1 - fy) +
           (at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx) * fy;
}

// Positions of Cb and Cr inside their block (0 first luma sample, 1 last):
// Cb x, Cb y, Cr x, Cr y, by siting.
const double kPositions[][4] = {
    { 0.5, 0.5, 0.5, 0.5 }, { 0, 0.5, 0, 0.5 }, { 0, 0, 0, 0 }, { 0.5, 0, 0.5, 0 },
    { 0, 1, 0, 1 },         { 0.5, 1, 0.5, 1 }, { 0, 1, 0, 0 },
};

// The textbook decode of plane pixel (x, y) to 0..255 RGB.
void reference_rgb(const QelYCbCrDescription& d, const Planes& p, int x, int y, double rgb[3])
{
    // Indexed by d.matrix, so the entries must stay in the order of the matrix constants: BT.601,
    // BT.709, BT.2020. The green weight is not listed, as the three add up to 1.
    static const double kr[] = { 0.299, 0.2126, 0.2627 }, kb[] = { 0.114, 0.0722, 0.0593 };
    const int nx = d.subsampling == QEL_YCBCR_SUBSAMPLING_444 ? 1 : 2;
    const int ny = d.subsampling == QEL_YCBCR_SUBSAMPLING_420 ? 2 : 1;
    // The siting value picks the row directly, so the table order must follow the siting
    // constants. The last row is the only one where Cb and Cr sit at different places, which is
    // why each has its own pair of coordinates.
    const double* pos = kPositions[d.siting];
    // Turns a luma position into chroma sample units by removing the siting offset and dividing by
    // the block size. For x = 3 and nx = 2, a left siting gives 1.5 and a centred one (3 - 0.5) /
    // 2 = 1.25. When nx or ny is 1 the offset is multiplied by 0, so siting has no effect in that
    // direction.
    const double cb = bilinear(p, 1, (x - (nx - 1) * pos[0]) / nx, (y - (ny - 1) * pos[1]) / ny);
    const double cr = bilinear(p, 2, (x - (nx - 1) * pos[2]) / nx, (y - (ny - 1) * pos[3]) / ny);
    const double luma = p.data[0][size_t(y) * p.width[0] + x];
    const bool full = d.range == QEL_YCBCR_RANGE_FULL;
    // Limited luma maps 16 to 0 and 235 to 1; full range spreads 0 to 255 over the same interval.
    const double yn = full ? luma / 255 : (luma - 16) / 219;
    // Chroma is centred on 128 and scaled to about -0.5 to 0.5: a limited code of 240 gives 112 /
    // 224 = 0.5.
    const double pb = (cb - 128) / (full ? 255 : 224), pr = (cr - 128) / (full ? 255 : 224);
    const double Kr = kr[d.matrix], Kb = kb[d.matrix], Kg = 1 - Kr - Kb;
    // Red and blue come straight from their colour differences; green is then solved from Y' = Kr
    // R + Kg G + Kb B, so it has to be computed last. Neutral chroma (128, 128) leaves all three
    // equal to yn: limited luma 126 gives 110 / 219 = 0.502, or about 128.1 on the 0 to 255 scale.
    const double r = yn + 2 * (1 - Kr) * pr, b = yn + 2 * (1 - Kb) * pb;
    const double g = (yn - Kr * r - Kb * b) / Kg;
    const double v[3] = { r, g, b };
    for (int c = 0; c < 3; ++c) {
        // Random codes often describe colours outside the RGB cube, so the clamp is needed to
        // compare with an 8-bit result. The value is left unrounded; the tolerance of the tests
        // allows for the rounding.
        rgb[c] = std::min(std::max(v[c], 0.0), 1.0) * 255;
    }
}

// Builds a description with the full struct size. Fields without a parameter stay zero, so layout
// is 0, the first 8-bit entry of bits_of; tests of deeper layouts set it afterwards.
QelYCbCrDescription describe(int w, int h, int matrix, int range, int subsampling, int siting, uint32_t flags = 0)
{
    // Zeroing first gives layout and anything else not assigned below a defined value.
    QelYCbCrDescription d = {};
    d.size = sizeof(d);
    d.width = w;
    d.height = h;
    d.matrix = matrix;
    d.range = range;
    d.subsampling = subsampling;
    d.siting = siting;
    d.flags = flags;
    return d;
}

// The engine is shared by the tests of a suite, while each test has its own shader file, effect
// and extension pointer. The derived parameterised suites use the same static pointer and run the
// suite set-up and tear-down for themselves, so it is cleared after release.
class YCbCrDescriptionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(&engine), 0); }
    static void TearDownTestSuite()
    {
        if (engine) {
            engine->Release();
            engine = nullptr;
        }
    }
    void TearDown() override
    {
        // Both pointers hold references on one shared count, so the extension goes first and the
        // effect's release must then bring the count to 0. Any other result means a test or the
        // library leaked a reference. The pointers are not cleared here, so a test that calls this
        // by hand must do that itself.
        if (ycbcr) {
            ycbcr->Release();
        }
        if (effect) {
            EXPECT_EQ(effect->Release(), 0);
        }
    }

    // A failed ASSERT leaves only this function, not its caller, so callers that go on must look
    // at the pointers themselves, as render does with effect.
    void create(int w, int h)
    {
        // The effect has the size of the input in these tests, so each output pixel falls on one
        // luma sample and can be compared without any scaling.
        ASSERT_EQ(engine->CreateEffect(w, h, shader.path(), &effect), 0);
        ASSERT_EQ(effect->QueryInterface(IID_IOpenGLEffectYCbCr, reinterpret_cast<void**>(&ycbcr)), 0);
        ASSERT_NE(ycbcr, nullptr);
    }

    // Renders one described input through the pass-through effect.
    std::vector<uint8_t> render(const QelYCbCrDescription& d, const Planes& p)
    {
        create(d.width, d.height);
        std::vector<uint8_t> out(size_t(d.width) * d.height * 4);
        // Returns a zeroed buffer of the right size, so the caller's comparison can still index it
        // and reports a mismatch in addition to the failure from create.
        if (!effect) {
            return out;
        }
        // The value 0 is the index of the first input, not just a success code. The order matters:
        // inputs are described before InitEffect, which closes the set, and the planes are handed
        // over before DoEffect draws.
        EXPECT_EQ(ycbcr->CreateDescribedYCbCrInput(&d), 0);
        EXPECT_EQ(effect->InitEffect(), 0);
        // A stride of 0 stands for tightly packed rows, which is how random_planes stores them.
        EXPECT_EQ(ycbcr->SetInputYCbCrPlanes(0, p.data[0].data(), 0, p.data[1].data(), 0, p.data[2].data(), 0), 0);
        EXPECT_EQ(effect->DoEffect(out.data()), 0);
        return out;
    }

    static IOpenGLEffectEngine* engine;
    // Constructed anew for each test, so a test that rewrites the text does not affect the others.
    ShaderFile shader{ kPassThrough };
    IOpenGLEffect* effect = nullptr;
    IOpenGLEffectYCbCr* ycbcr = nullptr;
};

IOpenGLEffectEngine* YCbCrDescriptionTest::engine = nullptr;

// Largest difference between the result and the reference with the pixel
// that shows it; output row k shows plane row k (or height - 1 - k mirrored),
// channel c shows reference channel c (or 2 - c swapped).
std::string worst_difference(const QelYCbCrDescription& d, const Planes& p, const std::vector<uint8_t>& out,
                             double* worst)
{
    *worst = 0;
    // Stays empty when no channel differs from the reference at all.
    char where[160] = "";
    for (int k = 0; k < d.height; ++k) {
        // With mirrored rows and a height of 5, output row 0 is checked against plane row 4. Only
        // the lookup row changes; the output is still read from top to bottom.
        const int row = (d.flags & QEL_YCBCR_FLAG_MIRRORED_ROWS) ? d.height - 1 - k : k;
        for (int x = 0; x < d.width; ++x) {
            double rgb[3];
            reference_rgb(d, p, x, row, rgb);
            for (int c = 0; c < 4; ++c) {
                // For alpha with swapped channels this gives -1, which is harmless because the
                // next line picks the constant 255 when c is 3 and does not index rgb.
                const int source = (d.flags & QEL_YCBCR_FLAG_SWAP_RED_BLUE) ? 2 - c : c;
                const double expected = c == 3 ? 255 : rgb[source];
                const double got = out[(size_t(k) * d.width + x) * 4 + c];
                if (std::fabs(got - expected) > *worst) {
                    *worst = std::fabs(got - expected);
                    // The strict comparison above keeps the first pixel that shows the worst
                    // value. The row printed is the output row k, not the plane row, when the rows
                    // are mirrored.
                    snprintf(where, sizeof(where), "pixel (%d, %d) channel %d: expected %.2f, got %.0f", x, k, c,
                             expected, got);
                }
            }
        }
    }
    return where;
}

// The name becomes part of the test name, so it must be unique in the table and use only letters,
// digits and underscores.
struct DecodeCase {
    const char* name;
    int width, height, matrix, range, subsampling, siting;
    uint32_t flags;
};

// Every matrix, range, subsampling and siting, each at an odd size, and the
// sizes where the rounded-up chroma planes have a single sample.
const DecodeCase kDecodeCases[] = {
    { "601_limited_420_center", 7, 5, QEL_YCBCR_MATRIX_BT601, QEL_YCBCR_RANGE_LIMITED, QEL_YCBCR_SUBSAMPLING_420, QEL_YCBCR_SITING_CENTER, 0 },
    { "709_limited_420_left", 33, 17, QEL_YCBCR_MATRIX_BT709, QEL_YCBCR_RANGE_LIMITED, QEL_YCBCR_SUBSAMPLING_420, QEL_YCBCR_SITING_LEFT, 0 },
    { "2020_limited_420_top_left", 9, 7, QEL_YCBCR_MATRIX_BT2020_NCL, QEL_YCBCR_RANGE_LIMITED, QEL_YCBCR_SUBSAMPLING_420, QEL_YCBCR_SITING_TOP_LEFT, 0 },
    { "601_full_420_left", 15, 9, QEL_YCBCR_MATRIX_BT601, QEL_YCBCR_RANGE_FULL, QEL_YCBCR_SUBSAMPLING_420, QEL_YCBCR_SITING_LEFT, 0 },
    { "709_full_420_pal_dv", 11, 9, QEL_YCBCR_MATRIX_BT709, QEL_YCBCR_RANGE_FULL, QEL_YCBCR_SUBSAMPLING_420, QEL_YCBCR_SITING_PAL_DV, 0 },
    { "709_limited_420_top", 7, 7, QEL_YCBCR_MATRIX_BT709, QEL_YCBCR_RANGE_LIMITED, QEL_YCBCR_SUBSAMPLING_420, QEL_YCBCR_SITING_TOP, 0 },
    { "601_limited_420_bottom_left", 9, 5, QEL_YCBCR_MATRIX_BT601, QEL_YCBCR_RANGE_LIMITED, QEL_YCBCR_SUBSAMPLING_420, QEL_YCBCR_SITING_BOTTOM_LEFT, 0 },
    { "2020_full_420_bottom", 5, 9, QEL_YCBCR_MATRIX_BT2020_NCL, QEL_YCBCR_RANGE_FULL, QEL_YCBCR_SUBSAMPLING_420, QEL_YCBCR_SITING_BOTTOM, 0 },
    { "709_limited_422_left", 13, 6, QEL_YCBCR_MATRIX_BT709, QEL_YCBCR_RANGE_LIMITED, QEL_YCBCR_SUBSAMPLING_422, QEL_YCBCR_SITING_LEFT, 0 },
    { "601_full_422_center", 9, 3, QEL_YCBCR_MATRIX_BT601, QEL_YCBCR_RANGE_FULL, QEL_YCBCR_SUBSAMPLING_422, QEL_YCBCR_SITING_CENTER, 0 },
    { "2020_limited_444", 7, 5, QEL_YCBCR_MATRIX_BT2020_NCL, QEL_YCBCR_RANGE_LIMITED, QEL_YCBCR_SUBSAMPLING_444, QEL_YCBCR_SITING_LEFT, 0 },
    { "1x1_420", 1, 1, QEL_YCBCR_MATRIX_BT709, QEL_YCBCR_RANGE_LIMITED, QEL_YCBCR_SUBSAMPLING_420, QEL_YCBCR_SITING_LEFT, 0 },
    { "1x3_420", 1, 3, QEL_YCBCR_MATRIX_BT601, QEL_YCBCR_RANGE_FULL, QEL_YCBCR_SUBSAMPLING_420, QEL_YCBCR_SITING_CENTER, 0 },
    { "mirrored", 7, 5, QEL_YCBCR_MATRIX_BT709, QEL_YCBCR_RANGE_LIMITED, QEL_YCBCR_SUBSAMPLING_420, QEL_YCBCR_SITING_TOP_LEFT, QEL_YCBCR_FLAG_MIRRORED_ROWS },
    { "swapped", 7, 5, QEL_YCBCR_MATRIX_BT601, QEL_YCBCR_RANGE_LIMITED, QEL_YCBCR_SUBSAMPLING_420, QEL_YCBCR_SITING_LEFT, QEL_YCBCR_FLAG_SWAP_RED_BLUE },
    { "classic_delivery", 8, 6, QEL_YCBCR_MATRIX_BT601, QEL_YCBCR_RANGE_LIMITED, QEL_YCBCR_SUBSAMPLING_420, QEL_YCBCR_SITING_CENTER, QEL_YCBCR_FLAG_MIRRORED_ROWS | QEL_YCBCR_FLAG_SWAP_RED_BLUE },
};

// Adds GetParam to the shared fixture; the cases come from kDecodeCases through the instantiation
// below.
class DecodeTest : public YCbCrDescriptionTest, public ::testing::WithParamInterface<DecodeCase> {};

// Within 1 level: the chroma planes are filtered in floating point, so what
// remains is the rounding of the 8-bit result (half a level) and the
// half-float storage of chroma codes (below 0.1 level after the chroma gain).
TEST_P(DecodeTest, MatchesTheTextbookDecode)
{
    const DecodeCase& c = GetParam();
    const QelYCbCrDescription d = describe(c.width, c.height, c.matrix, c.range, c.subsampling, c.siting, c.flags);
    // The seed depends on the size, so cases of different sizes get different data while each run
    // repeats the same planes: 7 x 5 gives 1234 + 222 = 1456.
    const Planes p = random_planes(c.width, c.height, c.subsampling, c.range, 1234u + unsigned(c.width * 31 + c.height));
    const std::vector<uint8_t> out = render(d, p);
    double worst = 0;
    const std::string where = worst_difference(d, p, out, &worst);
    EXPECT_LE(worst, 1.0) << where;
}

INSTANTIATE_TEST_SUITE_P(Descriptions, DecodeTest, ::testing::ValuesIn(kDecodeCases),
                         [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST_F(YCbCrDescriptionTest, PaddedRowsAndPlaneSizes)
{
    const QelYCbCrDescription d =
        describe(9, 5, QEL_YCBCR_MATRIX_BT709, QEL_YCBCR_RANGE_LIMITED, QEL_YCBCR_SUBSAMPLING_420, QEL_YCBCR_SITING_LEFT);
    const Planes p = random_planes(9, 5, d.subsampling, d.range, 99u);
    create(9, 5);
    ASSERT_EQ(ycbcr->CreateDescribedYCbCrInput(&d), 0);
    // Chroma is rounded up from 9 x 5: (9 + 1) / 2 = 5 and (5 + 1) / 2 = 3. The sizes can be asked
    // for before InitEffect, as a host needs them to lay out its buffers.
    const int expected_sizes[3][2] = { { 9, 5 }, { 5, 3 }, { 5, 3 } };
    for (int plane = 0; plane < 3; ++plane) {
        int w = 0, h = 0;
        ASSERT_EQ(ycbcr->GetInputYCbCrPlaneSize(0, plane, &w, &h), 0);
        EXPECT_EQ(w, expected_sizes[plane][0]);
        EXPECT_EQ(h, expected_sizes[plane][1]);
    }
    // Rows padded to a stride of width + 7 with garbage that must not show.
    const int strides[3] = { 16, 12, 12 };
    std::vector<uint8_t> padded[3];
    for (int plane = 0; plane < 3; ++plane) {
        // The whole buffer starts as garbage and only the samples are copied over it, so the last
        // 7 bytes of each row keep 0xEE. An upload that ignored the stride would begin the second
        // luma row at byte 9, inside that padding.
        padded[plane].assign(size_t(strides[plane]) * p.height[plane], 0xEE);
        for (int row = 0; row < p.height[plane]; ++row) {
            std::copy_n(&p.data[plane][size_t(row) * p.width[plane]], p.width[plane],
                        &padded[plane][size_t(row) * strides[plane]]);
        }
    }
    ASSERT_EQ(effect->InitEffect(), 0);
    ASSERT_EQ(ycbcr->SetInputYCbCrPlanes(0, padded[0].data(), strides[0], padded[1].data(), strides[1],
                                         padded[2].data(), strides[2]),
              0);
    std::vector<uint8_t> out(9 * 5 * 4);
    ASSERT_EQ(effect->DoEffect(out.data()), 0);
    double worst = 0;
    const std::string where = worst_difference(d, p, out, &worst);
    EXPECT_LE(worst, 1.0) << where;
}

TEST_F(YCbCrDescriptionTest, InterfaceIdentityAndReferences)
{
    create(4, 4);
    // The extension shares the object's count: one from create, one from
    // QueryInterface.
    EXPECT_EQ(ycbcr->AddRef(), 3);
    // Undoes the AddRef above, so that TearDown still sees a count that ends at 0.
    EXPECT_EQ(ycbcr->Release(), 2);
    IOpenGLEffect* back = nullptr;
    ASSERT_EQ(ycbcr->QueryInterface(IID_IOpenGLEffect, reinterpret_cast<void**>(&back)), 0);
    // Going back from the extension must return the very same pointer, not merely a working one.
    EXPECT_EQ(back, effect);
    // Each successful QueryInterface added a reference; without this release the final count in
    // TearDown would not be 0.
    back->Release();
    IUnknown* unknown = nullptr;
    ASSERT_EQ(ycbcr->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), 0);
    // COM identifies an object by its IUnknown pointer, so asking through either interface has to
    // give one address. The cast makes both sides the same type for the comparison.
    EXPECT_EQ(unknown, static_cast<IUnknown*>(effect));
    unknown->Release();
    // Pins the identifier as it lies in memory. Hosts compiled against it would no longer find the
    // interface if a single byte changed.
    const uint8_t bytes[16] = { 0x0C, 0x8E, 0xF3, 0x88, 0xB4, 0x13, 0x82, 0x4E,
                                0x9E, 0xC9, 0xDA, 0xAF, 0x53, 0xCB, 0xD0, 0xDA };
    EXPECT_EQ(memcmp(&IID_IOpenGLEffectYCbCr, bytes, 16), 0);
}

TEST_F(YCbCrDescriptionTest, RefusedDescriptionsChangeNothing)
{
    // The result shows the first described input (index 1), decoded after
    // every refusal below.
    ASSERT_TRUE(shader.write("vec4 FUNCNAME(vec2 tc) { return INPUT2(tc); }\n"));
    // Created only after the file holds the INPUT2 text, so that the effect is made from that and
    // not from the fixture's default.
    create(6, 4);
    const QelYCbCrDescription good =
        describe(6, 4, QEL_YCBCR_MATRIX_BT709, QEL_YCBCR_RANGE_FULL, QEL_YCBCR_SUBSAMPLING_420, QEL_YCBCR_SITING_LEFT);
    // RGBA and described inputs share one sequence of indices: this one takes 0, so the described
    // input gets 1.
    ASSERT_EQ(effect->CreateRGBAInput(6, 4), 0);
    ASSERT_EQ(ycbcr->CreateDescribedYCbCrInput(&good), 1);
    // Drops whatever was logged so far, so the counts below cover only the refusals.
    take_messages();
    struct Bad {
        const char* what;
        QelYCbCrDescription d;
    };
    std::vector<Bad> bad;
    // Each entry starts as a copy of the good description and changes one field, so a refusal can
    // have only that one cause. The changes are lambdas without captures, which convert to the
    // plain function pointer.
    auto with = [&](const char* what, void (*change)(QelYCbCrDescription*)) {
        QelYCbCrDescription d = good;
        change(&d);
        bad.push_back({ what, d });
    };
    with("matrix", [](QelYCbCrDescription* d) { d->matrix = 3; });
    with("negative matrix", [](QelYCbCrDescription* d) { d->matrix = -1; });
    with("range", [](QelYCbCrDescription* d) { d->range = 2; });
    with("subsampling", [](QelYCbCrDescription* d) { d->subsampling = 3; });
    // One past the last row of kPositions, which has seven entries, 0 to 6.
    with("siting", [](QelYCbCrDescription* d) { d->siting = 7; });
    with("flags", [](QelYCbCrDescription* d) { d->flags = 4; });
    with("layout", [](QelYCbCrDescription* d) { d->layout = QEL_YCBCR_LAYOUT_SEMIPLANAR_16BIT + 1; });
    with("negative layout", [](QelYCbCrDescription* d) { d->layout = -1; });
    with("zero width", [](QelYCbCrDescription* d) { d->width = 0; });
    with("zero height", [](QelYCbCrDescription* d) { d->height = 0; });
    with("negative width", [](QelYCbCrDescription* d) { d->width = -1; });
    with("negative height", [](QelYCbCrDescription* d) { d->height = -5; });
    // Positive and within an int, so a check for sizes of zero or less does not catch it; an upper
    // limit has to.
    with("huge width", [](QelYCbCrDescription* d) { d->width = 1 << 30; });
    // A short size is not wrong in itself: the 8-bit size is accepted in
    // AnOldSizeDescriptionIsEightBitThreePlanes. Eight bytes is too little for even that.
    with("short struct", [](QelYCbCrDescription* d) { d->size = 8; });
    for (const Bad& b : bad) {
        EXPECT_EQ(ycbcr->CreateDescribedYCbCrInput(&b.d), -1) << b.what;
        const std::vector<std::string> messages = take_messages();
        // Exactly one line per refusal, so a bad description neither fails silently nor floods the
        // host's log.
        EXPECT_EQ(messages.size(), 1u) << b.what << ": " << joined(messages);
        EXPECT_TRUE(any_contains(messages, "CreateDescribedYCbCrInput refused")) << b.what << ": " << joined(messages);
    }
    EXPECT_EQ(ycbcr->CreateDescribedYCbCrInput(nullptr), -1);
    EXPECT_TRUE(any_contains(take_messages(), "CreateDescribedYCbCrInput refused"));
    // Nothing was added: the next inputs take indices 2 to 5, a seventh is
    // refused with a line of its own.
    for (int i = 2; i < 6; ++i) {
        // A gap in these indices would show that a refused description had still used up a slot.
        EXPECT_EQ(ycbcr->CreateDescribedYCbCrInput(&good), i);
    }
    take_messages();
    EXPECT_EQ(ycbcr->CreateDescribedYCbCrInput(&good), -1);
    EXPECT_TRUE(any_contains(take_messages(), "already has 6 inputs"));

    // Large enough for each plane of a 6 x 4 input: 24 luma samples and 3 x 2 chroma samples.
    const uint8_t plane[64] = {};
    EXPECT_EQ(ycbcr->SetInputYCbCrPlanes(0, plane, 0, plane, 0, plane, 0), 1) << "an RGBA input";
    // One past the last index, since the six inputs are 0 to 5. The plane calls report a refusal
    // as 1, while the create call returns -1 because its other results are indices.
    EXPECT_EQ(ycbcr->SetInputYCbCrPlanes(6, plane, 0, plane, 0, plane, 0), 1);
    EXPECT_EQ(ycbcr->SetInputYCbCrPlanes(-1, plane, 0, plane, 0, plane, 0), 1);
    EXPECT_EQ(ycbcr->SetInputYCbCrPlanes(1, plane, 5, plane, 0, plane, 0), 1) << "stride below the width";
    EXPECT_EQ(ycbcr->SetInputYCbCrPlanes(1, plane, 0, nullptr, 0, plane, 0), 1);
    EXPECT_EQ(ycbcr->SetInputYCbCrPlanes(1, plane, 0, plane, -3, plane, 0), 1);
    // One line for each of the six refused calls above.
    EXPECT_EQ(take_messages().size(), 6u);
    int w = 0, h = 0;
    // Three different reasons: an RGBA input has no planes, plane 3 is past Cr, and a null width
    // pointer leaves nowhere to write.
    EXPECT_EQ(ycbcr->GetInputYCbCrPlaneSize(0, 0, &w, &h), 1);
    EXPECT_EQ(ycbcr->GetInputYCbCrPlaneSize(1, 3, &w, &h), 1);
    EXPECT_EQ(ycbcr->GetInputYCbCrPlaneSize(1, 1, nullptr, &h), 1);
    // The legacy setter still takes a described input.
    EXPECT_EQ(effect->SetInputYcbcrData(1, plane, plane, plane), 0);

    // From here on the set of inputs is fixed, which the next call checks with a description that
    // was accepted before.
    ASSERT_EQ(effect->InitEffect(), 0);
    EXPECT_EQ(ycbcr->CreateDescribedYCbCrInput(&good), -1) << "after InitEffect";
    EXPECT_TRUE(any_contains(take_messages(), "already built"));

    // Every input set up before the refusals still works: input 1 decodes
    // as described.
    const Planes p = random_planes(6, 4, good.subsampling, good.range, 77u);
    const uint8_t rgba[6 * 4 * 4] = {};
    // All-zero pixels: if INPUT2 read this input by mistake, alpha would be 0 instead of 255 and
    // the comparison would fail.
    ASSERT_EQ(effect->SetInputRGBData(0, rgba), 0);
    // Gives every described input its planes, though the shader samples only input 1. For that
    // input this also replaces the zero planes set through the legacy call.
    for (int i = 1; i < 6; ++i) {
        ASSERT_EQ(ycbcr->SetInputYCbCrPlanes(i, p.data[0].data(), 0, p.data[1].data(), 0, p.data[2].data(), 0), 0);
    }
    std::vector<uint8_t> out(6 * 4 * 4);
    ASSERT_EQ(effect->DoEffect(out.data()), 0);
    double worst = 0;
    const std::string where = worst_difference(good, p, out, &worst);
    EXPECT_LE(worst, 1.0) << where;
}

// Deeper layouts: the codes of each plane as words (or bytes), Y' first,
// then Cb and Cr or the interleaved CbCr plane, each row padded to
// row bytes + pad with garbage after the samples.
struct DeepPlanes {
    // code keeps the sample values that the reference reads, with chroma in two separate lists
    // whatever the layout; bytes is the same data as the host would hand it over. With two planes,
    // bytes[2] stays empty and width[1] counts CbCr pairs.
    int width[3], height[3];
    std::vector<double> code[3]; // per sample, Cb and Cr apart
    std::vector<uint8_t> bytes[3];
    // In bytes. 0 means tight rows, as in SetInputYCbCrPlanes, so it can be passed on unchanged.
    int stride[3] = { 0, 0, 0 };
};

// Indexed by the layout value: the four three-plane layouts first, then the four two-plane ones,
// each from 8 to 16 bits.
int bits_of(int layout)
{
    static const int kBits[] = { 8, 10, 12, 16, 8, 10, 12, 16 };
    return kBits[layout];
}

// Depends on the two-plane layouts following all three-plane ones in the constants.
bool two_planes(int layout) { return layout >= QEL_YCBCR_LAYOUT_SEMIPLANAR_8BIT; }

DeepPlanes random_deep_planes(const QelYCbCrDescription& d, int pad, uint32_t seed)
{
    DeepPlanes p;
    const int nx = d.subsampling == QEL_YCBCR_SUBSAMPLING_444 ? 1 : 2;
    const int ny = d.subsampling == QEL_YCBCR_SUBSAMPLING_420 ? 2 : 1;
    const int bits = bits_of(d.layout);
    const int word = bits > 8 ? 2 : 1;
    // Codes in the high bits of the word for the two-plane layouts (p010le).
    const int shift = two_planes(d.layout) && bits > 8 ? 16 - bits : 0;
    // The legal limits grow with the depth: at 10 bits the scale is 4, so limited luma runs from
    // 64 to 940 and chroma to 960.
    const double scale = double(1 << (bits - 8));
    uint32_t state = seed;
    for (int i = 0; i < 3; ++i) {
        p.width[i] = i == 0 ? d.width : (d.width + nx - 1) / nx;
        p.height[i] = i == 0 ? d.height : (d.height + ny - 1) / ny;
        const bool full = d.range == QEL_YCBCR_RANGE_FULL;
        const double lo = full ? 0 : 16 * scale;
        const double hi = full ? (1 << bits) - 1 : (i == 0 ? 235 : 240) * scale;
        for (int k = 0; k < p.width[i] * p.height[i]; ++k) {
            state = state * 1664525u + 1013904223u;
            p.code[i].push_back(lo + (state >> 8) % unsigned(hi - lo + 1));
        }
    }
    const int planes = two_planes(d.layout) ? 2 : 3;
    for (int i = 0; i < planes; ++i) {
        // The second plane of a two-plane layout holds a Cb and a Cr sample per position, so its
        // rows are twice as long.
        const int per_texel = (planes == 2 && i == 1) ? 2 : 1;
        // For p010le at 15 x 9 this gives 15 * 2 = 30 bytes of luma and 8 * 2 * 2 = 32 of chroma;
        // the pad of 8 makes the strides 38 and 40.
        const int row_bytes = p.width[i] * per_texel * word;
        // Tight rows are recorded as 0 to exercise that meaning of the argument, while the local
        // stride below keeps the real row length for filling the buffer.
        p.stride[i] = pad ? row_bytes + pad : 0;
        const int stride = pad ? p.stride[i] : row_bytes;
        p.bytes[i].assign(size_t(stride) * p.height[i], 0xA5);
        for (int row = 0; row < p.height[i]; ++row) {
            for (int x = 0; x < p.width[i]; ++x) {
                for (int c = 0; c < per_texel; ++c) {
                    // For the interleaved plane c selects Cb (1 + 0) and then Cr (1 + 1);
                    // elsewhere c is 0 and this is the plane's own list.
                    const double code = p.code[i + c][size_t(row) * p.width[i] + x];
                    // The stored word is shifted but code is not, so the reference works with
                    // plain codes. A 10-bit 940 in a two-plane layout becomes 940 << 6 = 0xEB00.
                    const unsigned v = unsigned(code) << shift;
                    uint8_t* at = &p.bytes[i][size_t(row) * stride + (size_t(x) * per_texel + c) * word];
                    // Written byte by byte, low byte first, so the data is little-endian whatever
                    // machine runs the test.
                    at[0] = uint8_t(v & 0xFF);
                    if (word == 2) {
                        at[1] = uint8_t(v >> 8);
                    }
                }
            }
        }
    }
    return p;
}

// The textbook decode of deep codes to 0..255 RGB: the 8-bit reference with
// every code scaled to its depth.
void reference_deep_rgb(const QelYCbCrDescription& d, const DeepPlanes& p, int x, int y, double rgb[3])
{
    // The same clamped bilinear filter as bilinear(), here over codes that can exceed a byte.
    auto sample = [&](int plane, double sx, double sy) {
        auto at = [&](int px, int py) {
            px = std::min(std::max(px, 0), p.width[plane] - 1);
            py = std::min(std::max(py, 0), p.height[plane] - 1);
            return p.code[plane][size_t(py) * p.width[plane] + px];
        };
        const int x0 = int(std::floor(sx)), y0 = int(std::floor(sy));
        const double fx = sx - x0, fy = sy - y0;
        return (at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx) * (1 - fy) +
               (at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx) * fy;
    };
    static const double kr[] = { 0.299, 0.2126, 0.2627 }, kb[] = { 0.114, 0.0722, 0.0593 };
    const int nx = d.subsampling == QEL_YCBCR_SUBSAMPLING_444 ? 1 : 2;
    const int ny = d.subsampling == QEL_YCBCR_SUBSAMPLING_420 ? 2 : 1;
    const double* pos = kPositions[d.siting];
    const int bits = bits_of(d.layout);
    // Limited range scales the 8-bit limits by a power of two, but full range divides by the
    // largest code, which is 1023 at 10 bits and not 255 * 4 = 1020.
    const double scale = double(1 << (bits - 8)), max_code = double((1 << bits) - 1);
    const double cb = sample(1, (x - (nx - 1) * pos[0]) / nx, (y - (ny - 1) * pos[1]) / ny);
    const double cr = sample(2, (x - (nx - 1) * pos[2]) / nx, (y - (ny - 1) * pos[3]) / ny);
    const double luma = p.code[0][size_t(y) * p.width[0] + x];
    const bool full = d.range == QEL_YCBCR_RANGE_FULL;
    // At 10 bits limited, code 940 gives (940 - 64) / 876 = 1. With 8 bits the scale is 1 and
    // max_code 255, and the formula is that of reference_rgb.
    const double yn = full ? luma / max_code : (luma - 16 * scale) / (219 * scale);
    // The neutral chroma code is 128 times the scale in both ranges, 512 at 10 bits, even though
    // full range divides by max_code.
    const double half = 128 * scale, chroma_range = full ? max_code : 224 * scale;
    const double pb = (cb - half) / chroma_range, pr = (cr - half) / chroma_range;
    const double Kr = kr[d.matrix], Kb = kb[d.matrix], Kg = 1 - Kr - Kb;
    const double r = yn + 2 * (1 - Kr) * pr, b = yn + 2 * (1 - Kb) * pb;
    const double g = (yn - Kr * r - Kb * b) / Kg;
    const double v[3] = { r, g, b };
    for (int c = 0; c < 3; ++c) {
        rgb[c] = std::min(std::max(v[c], 0.0), 1.0) * 255;
    }
}

// pad is in bytes after each row. It must be even for layouts stored as words, because a stride
// has to hold whole samples; nv12 can use 3.
struct DeepCase {
    const char* name;
    int layout, width, height, matrix, range, subsampling, siting, pad;
};

// Every layout at odd sizes, padded and tight rows, both ranges, and 1 x 1.
const DeepCase kDeepCases[] = {
    { "yuv420p10le", QEL_YCBCR_LAYOUT_PLANAR_10BIT, 9, 7, QEL_YCBCR_MATRIX_BT709, QEL_YCBCR_RANGE_LIMITED, QEL_YCBCR_SUBSAMPLING_420, QEL_YCBCR_SITING_LEFT, 6 },
    { "yuv422p10le_full", QEL_YCBCR_LAYOUT_PLANAR_10BIT, 13, 5, QEL_YCBCR_MATRIX_BT2020_NCL, QEL_YCBCR_RANGE_FULL, QEL_YCBCR_SUBSAMPLING_422, QEL_YCBCR_SITING_TOP_LEFT, 0 },
    { "yuv444p10le", QEL_YCBCR_LAYOUT_PLANAR_10BIT, 7, 5, QEL_YCBCR_MATRIX_BT601, QEL_YCBCR_RANGE_LIMITED, QEL_YCBCR_SUBSAMPLING_444, QEL_YCBCR_SITING_CENTER, 2 },
    { "yuv420p12le", QEL_YCBCR_LAYOUT_PLANAR_12BIT, 11, 9, QEL_YCBCR_MATRIX_BT709, QEL_YCBCR_RANGE_LIMITED, QEL_YCBCR_SUBSAMPLING_420, QEL_YCBCR_SITING_CENTER, 4 },
    { "yuv444p16le_full", QEL_YCBCR_LAYOUT_PLANAR_16BIT, 5, 3, QEL_YCBCR_MATRIX_BT709, QEL_YCBCR_RANGE_FULL, QEL_YCBCR_SUBSAMPLING_444, QEL_YCBCR_SITING_CENTER, 10 },
    { "yuv420p16le", QEL_YCBCR_LAYOUT_PLANAR_16BIT, 7, 7, QEL_YCBCR_MATRIX_BT601, QEL_YCBCR_RANGE_LIMITED, QEL_YCBCR_SUBSAMPLING_420, QEL_YCBCR_SITING_LEFT, 0 },
    { "nv12", QEL_YCBCR_LAYOUT_SEMIPLANAR_8BIT, 9, 5, QEL_YCBCR_MATRIX_BT709, QEL_YCBCR_RANGE_LIMITED, QEL_YCBCR_SUBSAMPLING_420, QEL_YCBCR_SITING_LEFT, 3 },
    { "p010le", QEL_YCBCR_LAYOUT_SEMIPLANAR_10BIT, 15, 9, QEL_YCBCR_MATRIX_BT2020_NCL, QEL_YCBCR_RANGE_LIMITED, QEL_YCBCR_SUBSAMPLING_420, QEL_YCBCR_SITING_TOP_LEFT, 8 },
    { "p012le_full", QEL_YCBCR_LAYOUT_SEMIPLANAR_12BIT, 7, 3, QEL_YCBCR_MATRIX_BT601, QEL_YCBCR_RANGE_FULL, QEL_YCBCR_SUBSAMPLING_420, QEL_YCBCR_SITING_CENTER, 0 },
    { "p016le", QEL_YCBCR_LAYOUT_SEMIPLANAR_16BIT, 9, 7, QEL_YCBCR_MATRIX_BT709, QEL_YCBCR_RANGE_LIMITED, QEL_YCBCR_SUBSAMPLING_422, QEL_YCBCR_SITING_LEFT, 6 },
    { "p010le_1x1", QEL_YCBCR_LAYOUT_SEMIPLANAR_10BIT, 1, 1, QEL_YCBCR_MATRIX_BT709, QEL_YCBCR_RANGE_LIMITED, QEL_YCBCR_SUBSAMPLING_420, QEL_YCBCR_SITING_LEFT, 2 },
    { "yuv420p12le_1x1", QEL_YCBCR_LAYOUT_PLANAR_12BIT, 1, 1, QEL_YCBCR_MATRIX_BT601, QEL_YCBCR_RANGE_FULL, QEL_YCBCR_SUBSAMPLING_420, QEL_YCBCR_SITING_CENTER, 0 },
};

class DeepDecodeTest : public YCbCrDescriptionTest, public ::testing::WithParamInterface<DeepCase> {};

// Within 1 level, as the 8-bit decode: what remains is the rounding of the
// 8-bit result; the codes themselves reach the shader unrounded.
TEST_P(DeepDecodeTest, MatchesTheTextbookDecode)
{
    const DeepCase& c = GetParam();
    QelYCbCrDescription d = describe(c.width, c.height, c.matrix, c.range, c.subsampling, c.siting);
    // Must be set before random_deep_planes, which takes the depth, the word size and the number
    // of planes from it.
    d.layout = c.layout;
    const DeepPlanes p = random_deep_planes(d, c.pad, 4321u + unsigned(c.layout * 97 + c.width));
    create(d.width, d.height);
    ASSERT_EQ(ycbcr->CreateDescribedYCbCrInput(&d), 0);
    int w = 0, h = 0;
    // Plane 1 is Cb or the interleaved CbCr plane. Its width is counted in positions, so a pair
    // counts once and the expected size is the same for both kinds of layout.
    ASSERT_EQ(ycbcr->GetInputYCbCrPlaneSize(0, 1, &w, &h), 0);
    EXPECT_EQ(w, p.width[1]);
    EXPECT_EQ(h, p.height[1]);
    ASSERT_EQ(effect->InitEffect(), 0);
    // A two-plane layout carries Cr inside the second plane, so the third pointer is null and its
    // stride stays 0.
    const unsigned char* cr = two_planes(c.layout) ? nullptr : p.bytes[2].data();
    ASSERT_EQ(ycbcr->SetInputYCbCrPlanes(0, p.bytes[0].data(), p.stride[0], p.bytes[1].data(), p.stride[1], cr,
                                         p.stride[2]),
              0);
    std::vector<uint8_t> out(size_t(d.width) * d.height * 4);
    ASSERT_EQ(effect->DoEffect(out.data()), 0);
    double worst = 0;
    std::string where;
    // The cases have no delivery flags, so output row y is compared with plane row y and the
    // channels need no reordering. The output has 8 bits per channel whatever the depth of the
    // input.
    for (int y = 0; y < d.height; ++y) {
        for (int x = 0; x < d.width; ++x) {
            double rgb[3];
            reference_deep_rgb(d, p, x, y, rgb);
            for (int ch = 0; ch < 4; ++ch) {
                const double expected = ch == 3 ? 255 : rgb[ch];
                const double got = out[(size_t(y) * d.width + x) * 4 + ch];
                if (std::fabs(got - expected) > worst) {
                    worst = std::fabs(got - expected);
                    where = "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") channel " +
                            std::to_string(ch) + ": expected " + std::to_string(expected) + ", got " +
                            std::to_string(got);
                }
            }
        }
    }
    EXPECT_LE(worst, 1.0) << where;
}

INSTANTIATE_TEST_SUITE_P(Layouts, DeepDecodeTest, ::testing::ValuesIn(kDeepCases),
                         [](const ::testing::TestParamInfo<DeepCase>& info) { return std::string(info.param.name); });

// A host built before the layout field writes the 8-bit size: what follows
// its struct is never read, and the input decodes as 8-bit three planes.
TEST_F(YCbCrDescriptionTest, AnOldSizeDescriptionIsEightBitThreePlanes)
{
    QelYCbCrDescription d =
        describe(7, 5, QEL_YCBCR_MATRIX_BT709, QEL_YCBCR_RANGE_LIMITED, QEL_YCBCR_SUBSAMPLING_420, QEL_YCBCR_SITING_LEFT);
    const Planes p = random_planes(7, 5, d.subsampling, d.range, 55u);
    // The 8-bit size, and one byte short of the whole: a field cut short is
    // not read either.
    for (uint32_t size : { uint32_t(QEL_YCBCR_DESCRIPTION_SIZE_8BIT), uint32_t(sizeof(d) - 1) }) {
        d.size = size;
        // A value that must be ignored because it lies outside the stated size. If it were read,
        // the input would expect two planes of 16-bit words and the 8-bit planes passed by render
        // would not give the reference picture.
        d.layout = QEL_YCBCR_LAYOUT_SEMIPLANAR_16BIT;
        const std::vector<uint8_t> out = render(d, p);
        d.layout = QEL_YCBCR_LAYOUT_PLANAR_8BIT;
        double worst = 0;
        const std::string where = worst_difference(d, p, out, &worst);
        EXPECT_LE(worst, 1.0) << "size " << size << ": " << where;
        // render creates a new effect on each pass, so the previous one is released here. Clearing
        // the pointers keeps the fixture's own TearDown from releasing them a second time.
        TearDown();
        effect = nullptr;
        ycbcr = nullptr;
    }
}

// Strides of a deep plane must hold the row and whole samples; the legacy
// 8-bit setter refuses a deep input; none of it loses the planes set before.
TEST_F(YCbCrDescriptionTest, DeepStrideRefusalsKeepTheInput)
{
    QelYCbCrDescription d =
        describe(5, 3, QEL_YCBCR_MATRIX_BT601, QEL_YCBCR_RANGE_LIMITED, QEL_YCBCR_SUBSAMPLING_420, QEL_YCBCR_SITING_CENTER);
    d.layout = QEL_YCBCR_LAYOUT_SEMIPLANAR_10BIT;
    // Luma rows take 5 * 2 = 10 bytes and CbCr rows 3 * 2 * 2 = 12; with the pad of 4 the strides
    // are 14 and 16.
    const DeepPlanes p = random_deep_planes(d, 4, 8u);
    create(5, 3);
    ASSERT_EQ(ycbcr->CreateDescribedYCbCrInput(&d), 0);
    ASSERT_EQ(effect->InitEffect(), 0);
    // These planes are what the final picture must show; the calls after it are refused and must
    // not replace them.
    ASSERT_EQ(ycbcr->SetInputYCbCrPlanes(0, p.bytes[0].data(), p.stride[0], p.bytes[1].data(), p.stride[1], nullptr, 0),
              0);
    take_messages();
    const unsigned char* y = p.bytes[0].data();
    const unsigned char* uv = p.bytes[1].data();
    EXPECT_EQ(ycbcr->SetInputYCbCrPlanes(0, y, 9, uv, 0, nullptr, 0), 1) << "Y' row of 10 bytes in 9";
    // 11 bytes would hold the 10-byte row, but the next row would then start in the middle of a
    // 16-bit sample.
    EXPECT_EQ(ycbcr->SetInputYCbCrPlanes(0, y, 11, uv, 0, nullptr, 0), 1) << "half a word";
    EXPECT_EQ(ycbcr->SetInputYCbCrPlanes(0, y, 0, uv, 11, nullptr, 0), 1) << "CbCr row of 12 bytes in 11";
    EXPECT_EQ(ycbcr->SetInputYCbCrPlanes(0, y, 0, nullptr, 0, nullptr, 0), 1) << "no CbCr plane";
    EXPECT_EQ(effect->SetInputYcbcrData(0, y, uv, uv), 1) << "bytes for a deep input";
    const std::vector<std::string> messages = take_messages();
    // One line for each of the five refusals, the legacy setter's included.
    EXPECT_EQ(messages.size(), 5u) << joined(messages);
    EXPECT_TRUE(any_contains(messages, "10-bit two-plane")) << joined(messages);
    std::vector<uint8_t> out(5 * 3 * 4);
    // Drawn without setting the planes again, so a refused call that had dropped or overwritten
    // them would show in the pixels.
    ASSERT_EQ(effect->DoEffect(out.data()), 0);
    // x runs over all 15 pixels in row order: 7 stands for column 7 % 5 = 2 of row 7 / 5 = 1.
    for (int x = 0; x < 5 * 3; ++x) {
        double rgb[3];
        reference_deep_rgb(d, p, x % 5, x / 5, rgb);
        for (int ch = 0; ch < 3; ++ch) {
            EXPECT_NEAR(out[size_t(x) * 4 + ch], rgb[ch], 1.0) << "pixel " << x << " channel " << ch;
        }
    }
}

} // namespace
