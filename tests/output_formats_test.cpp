// The effect's RGBA output formats through the host interface: 16-bit,
// half-float and float RGBA out of 8-bit RGBA, 16-bit RGBA and 10-bit
// two-plane Y'CbCr inputs, each against the 8-bit output within its
// rounding and against a CPU textbook decode at the output's own precision,
// at odd sizes and 1 x 1; a 10-bit ramp through two effects (gain 0.5, then
// 2.0) that must keep its levels through a deep output; values outside
// 0..1 kept by a float output; and refusals that keep the earlier format.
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
#include <set>
#include <string>
#include <vector>

namespace {

using testsupport::joined;
using testsupport::take_messages;

const char kPassThrough[] = "vec4 FUNCNAME(vec2 tc) { return INPUT(tc); }\n";

double from_half(uint16_t h)
{
    const int exponent = (h >> 10) & 0x1F;
    const int mantissa = h & 0x3FF;
    const double sign = (h & 0x8000) ? -1.0 : 1.0;
    if (exponent == 0) {
        return sign * std::ldexp(mantissa, -24);
    }
    if (exponent == 31) {
        return mantissa ? NAN : sign * INFINITY;
    }
    return sign * std::ldexp(1024 + mantissa, exponent - 25);
}

// Component i of an output buffer of that format as a number (8-bit and
// 16-bit codes over their maximum).
double component(const std::vector<uint8_t>& out, int32_t format, size_t i)
{
    switch (format) {
    case QEL_RGBA_FORMAT_8BIT:
        return out[i] / 255.0;
    case QEL_RGBA_FORMAT_16BIT: {
        uint16_t w;
        memcpy(&w, &out[i * 2], 2);
        return w / 65535.0;
    }
    case QEL_RGBA_FORMAT_HALF: {
        uint16_t h;
        memcpy(&h, &out[i * 2], 2);
        return from_half(h);
    }
    default: {
        float f;
        memcpy(&f, &out[i * 4], 4);
        return f;
    }
    }
}

size_t pixel_bytes(int32_t format)
{
    static const size_t kBytes[] = { 4, 8, 8, 16 };
    return kBytes[format];
}

const char* format_name(int32_t format)
{
    static const char* const kNames[] = { "8-bit", "16-bit", "half float", "float" };
    return kNames[format];
}

// One host input: its kind, and pixels or planes of random values with the
// values the textbook decode gives (sRGB R'G'B'A, unclipped).
enum InputKind { RGBA_8BIT, RGBA_16BIT, P010 };

struct HostImage {
    int width = 0, height = 0;
    std::vector<uint8_t> bytes[2]; // RGBA pixels; or the Y' and CbCr planes
    std::vector<double> expected;  // 4 per pixel
};

uint32_t next(uint32_t* state)
{
    *state = *state * 1664525u + 1013904223u;
    return *state >> 8;
}

// p010le, BT.709, limited range, left-sited 4:2:0 chroma: codes over the
// whole legal range, so that some colours fall outside the RGB cube.
HostImage make_image(InputKind kind, int w, int h, uint32_t seed)
{
    HostImage image;
    image.width = w;
    image.height = h;
    image.expected.assign(size_t(w) * h * 4, 1.0);
    uint32_t state = seed;
    if (kind != P010) {
        const size_t bytes = kind == RGBA_8BIT ? 1 : 2;
        image.bytes[0].resize(size_t(w) * h * 4 * bytes);
        for (size_t i = 0; i < size_t(w) * h * 4; ++i) {
            // Opaque: alpha passes through alike, the comparison is of colour.
            const unsigned v = i % 4 == 3 ? (bytes == 1 ? 255u : 65535u) : next(&state) % (bytes == 1 ? 256u : 65536u);
            if (bytes == 1) {
                image.bytes[0][i] = uint8_t(v);
                image.expected[i] = v / 255.0;
            } else {
                const uint16_t word = uint16_t(v);
                memcpy(&image.bytes[0][i * 2], &word, 2);
                image.expected[i] = v / 65535.0;
            }
        }
        return image;
    }
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<unsigned> luma(size_t(w) * h), cb(size_t(cw) * ch), cr(size_t(cw) * ch);
    image.bytes[0].resize(luma.size() * 2);
    image.bytes[1].resize(cb.size() * 4);
    for (size_t i = 0; i < luma.size(); ++i) {
        luma[i] = 64 + next(&state) % (940 - 64 + 1);
        const uint16_t word = uint16_t(luma[i] << 6);
        memcpy(&image.bytes[0][i * 2], &word, 2);
    }
    for (size_t i = 0; i < cb.size(); ++i) {
        cb[i] = 64 + next(&state) % (960 - 64 + 1);
        cr[i] = 64 + next(&state) % (960 - 64 + 1);
        const uint16_t words[2] = { uint16_t(cb[i] << 6), uint16_t(cr[i] << 6) };
        memcpy(&image.bytes[1][i * 4], words, 4);
    }
    auto chroma = [&](const std::vector<unsigned>& plane, double sx, double sy) {
        auto at = [&](int x, int y) {
            x = std::min(std::max(x, 0), cw - 1);
            y = std::min(std::max(y, 0), ch - 1);
            return double(plane[size_t(y) * cw + x]);
        };
        const int x0 = int(std::floor(sx)), y0 = int(std::floor(sy));
        const double fx = sx - x0, fy = sy - y0;
        return (at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx) * (1 - fy) +
               (at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx) * fy;
    };
    const double Kr = 0.2126, Kb = 0.0722, Kg = 1 - Kr - Kb;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Left siting: horizontally on the first luma sample of a pair,
            // vertically between the two rows.
            const double sx = x / 2.0, sy = (y - 0.5) / 2.0;
            const double yn = (luma[size_t(y) * w + x] - 64.0) / 876.0;
            const double pb = (chroma(cb, sx, sy) - 512.0) / 896.0, pr = (chroma(cr, sx, sy) - 512.0) / 896.0;
            double* rgb = &image.expected[(size_t(y) * w + x) * 4];
            rgb[0] = yn + 2 * (1 - Kr) * pr;
            rgb[2] = yn + 2 * (1 - Kb) * pb;
            rgb[1] = (yn - Kr * rgb[0] - Kb * rgb[2]) / Kg;
        }
    }
    return image;
}

class OutputFormatsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(&engine), 0); }
    static void TearDownTestSuite()
    {
        if (engine) {
            engine->Release();
            engine = nullptr;
        }
    }

    // An effect of that size with its extensions; released by release().
    struct Effect {
        IOpenGLEffect* effect = nullptr;
        IOpenGLEffectOutput* output = nullptr;
        IOpenGLEffectRGBAFormats* formats = nullptr;
        IOpenGLEffectYCbCr* ycbcr = nullptr;
    };
    static Effect create(int w, int h, const char* shader_path)
    {
        Effect e;
        EXPECT_EQ(engine->CreateEffect(w, h, shader_path, &e.effect), 0);
        if (!e.effect) {
            return e;
        }
        EXPECT_EQ(e.effect->QueryInterface(IID_IOpenGLEffectOutput, reinterpret_cast<void**>(&e.output)), 0);
        EXPECT_EQ(e.effect->QueryInterface(IID_IOpenGLEffectRGBAFormats, reinterpret_cast<void**>(&e.formats)), 0);
        EXPECT_EQ(e.effect->QueryInterface(IID_IOpenGLEffectYCbCr, reinterpret_cast<void**>(&e.ycbcr)), 0);
        return e;
    }
    static void release(Effect* e)
    {
        for (IUnknown* u : { static_cast<IUnknown*>(e->output), static_cast<IUnknown*>(e->formats),
                             static_cast<IUnknown*>(e->ycbcr) }) {
            if (u) {
                u->Release();
            }
        }
        if (e->effect) {
            EXPECT_EQ(e->effect->Release(), 0);
        }
        *e = Effect();
    }

    // The image through the pass-through effect with that output format.
    std::vector<uint8_t> render(InputKind kind, const HostImage& image, int32_t format)
    {
        std::vector<uint8_t> out(size_t(image.width) * image.height * pixel_bytes(format), 0);
        Effect e = create(image.width, image.height, pass_through.path());
        if (!e.effect) {
            return out;
        }
        EXPECT_EQ(e.output->SetOutputRGBAFormat(format), 0);
        if (kind == P010) {
            const QelYCbCrDescription d = { sizeof(QelYCbCrDescription), image.width, image.height,
                                            QEL_YCBCR_MATRIX_BT709, QEL_YCBCR_RANGE_LIMITED,
                                            QEL_YCBCR_SUBSAMPLING_420, QEL_YCBCR_SITING_LEFT, 0,
                                            QEL_YCBCR_LAYOUT_SEMIPLANAR_10BIT };
            EXPECT_EQ(e.ycbcr->CreateDescribedYCbCrInput(&d), 0);
            EXPECT_EQ(e.effect->InitEffect(), 0);
            EXPECT_EQ(e.ycbcr->SetInputYCbCrPlanes(0, image.bytes[0].data(), 0, image.bytes[1].data(), 0, nullptr, 0),
                      0);
        } else {
            EXPECT_EQ(e.formats->CreateFormattedRGBAInput(
                          image.width, image.height, kind == RGBA_8BIT ? QEL_RGBA_FORMAT_8BIT : QEL_RGBA_FORMAT_16BIT),
                      0);
            EXPECT_EQ(e.effect->InitEffect(), 0);
            EXPECT_EQ(e.formats->SetInputRGBAPixels(0, image.bytes[0].data(), 0), 0);
        }
        EXPECT_EQ(e.effect->DoEffect(out.data()), 0);
        release(&e);
        return out;
    }

    static IOpenGLEffectEngine* engine;
    testsupport::SnippetFile pass_through{ kPassThrough };
};

IOpenGLEffectEngine* OutputFormatsTest::engine = nullptr;

struct OutputCase {
    const char* name;
    InputKind input;
    int32_t format;
    int width, height;
};

const OutputCase kOutputCases[] = {
    { "rgba_to_16bit", RGBA_8BIT, QEL_RGBA_FORMAT_16BIT, 7, 5 },
    { "rgba_to_half", RGBA_8BIT, QEL_RGBA_FORMAT_HALF, 1, 1 },
    { "rgba_to_float", RGBA_8BIT, QEL_RGBA_FORMAT_FLOAT, 13, 3 },
    { "rgba64le_to_16bit", RGBA_16BIT, QEL_RGBA_FORMAT_16BIT, 1, 1 },
    { "rgba64le_to_half", RGBA_16BIT, QEL_RGBA_FORMAT_HALF, 9, 7 },
    { "rgba64le_to_float", RGBA_16BIT, QEL_RGBA_FORMAT_FLOAT, 11, 5 },
    { "p010le_to_16bit", P010, QEL_RGBA_FORMAT_16BIT, 33, 17 },
    { "p010le_to_half", P010, QEL_RGBA_FORMAT_HALF, 7, 5 },
    { "p010le_to_float", P010, QEL_RGBA_FORMAT_FLOAT, 1, 1 },
    { "p010le_to_float_odd", P010, QEL_RGBA_FORMAT_FLOAT, 15, 9 },
};

class OutputFormatTest : public OutputFormatsTest, public ::testing::WithParamInterface<OutputCase> {};

// Tolerances at the output's precision: a 16-bit code is rounded to half a
// step of 1/65535 (the chain renders in float for it), with a step more
// for the decode's single-precision arithmetic; a half float within one
// step at its value (2^-10 from 1.0 up: the decode's half-float
// intermediate and the output round once each); a float within a tenth of
// a 10-bit code, what remains of the decode's single-precision arithmetic.
// Against the 8-bit output: within its rounding (half a level) and the
// deeper output's own error, clipped to the cube as the 8-bit output is.
TEST_P(OutputFormatTest, RendersTheTextbookPictureAtItsPrecision)
{
    const OutputCase& c = GetParam();
    const HostImage image = make_image(c.input, c.width, c.height, 1234u + unsigned(c.width * 7 + c.format));
    const std::vector<uint8_t> eight = render(c.input, image, QEL_RGBA_FORMAT_8BIT);
    const std::vector<uint8_t> deep = render(c.input, image, c.format);
    auto tolerance_at = [&](double value) {
        if (c.format == QEL_RGBA_FORMAT_16BIT) {
            return 1.5 / 65535;
        }
        if (c.format == QEL_RGBA_FORMAT_HALF) {
            int exponent = 0;
            std::frexp(std::max(std::fabs(value), std::ldexp(1.0, -14)), &exponent);
            return std::ldexp(1.0, exponent - 11);
        }
        return 0.1 / 1023;
    };
    const double tolerance = tolerance_at(1.0);
    double worst_reference = 0, worst_eight = 0;
    std::string where_reference, where_eight;
    for (size_t i = 0; i < image.expected.size(); ++i) {
        double expected = image.expected[i];
        if (c.format == QEL_RGBA_FORMAT_16BIT) {
            expected = std::min(std::max(expected, 0.0), 1.0);
        }
        const double got = component(deep, c.format, i);
        const double err = std::fabs(got - expected) / tolerance_at(expected) * tolerance;
        if (!(err <= worst_reference)) {
            worst_reference = err;
            where_reference = "component " + std::to_string(i) + ": expected " + std::to_string(expected) +
                              ", got " + std::to_string(got);
        }
        const double clipped = std::min(std::max(got, 0.0), 1.0);
        const double err_eight = std::fabs(clipped * 255.0 - eight[i]);
        if (!(err_eight <= worst_eight)) {
            worst_eight = err_eight;
            where_eight = "component " + std::to_string(i) + ": 8-bit " + std::to_string(eight[i]) + ", deep " +
                          std::to_string(got * 255.0);
        }
    }
    EXPECT_LE(worst_reference, tolerance) << where_reference;
    EXPECT_LE(worst_eight, 0.5 + tolerance * 255.0 + 1e-6) << where_eight;
}

INSTANTIATE_TEST_SUITE_P(Formats, OutputFormatTest, ::testing::ValuesIn(kOutputCases),
                         [](const ::testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.name); });

// A gain of 0.5 and then one of 2.0 in two effects, the first one's output
// handed to the second as an input of the same format: a 10-bit ramp of
// 1024 levels keeps at least 1000 of them through a deep output, and no more
// than 256 through the 8-bit one.
TEST_F(OutputFormatsTest, TenBitRampKeepsItsLevelsThroughTwoGains)
{
    const int w = 1024, h = 2;
    testsupport::SnippetFile half_gain("vec4 FUNCNAME(vec2 tc) { vec4 c = INPUT(tc); return vec4(c.rgb * 0.5, c.a); }\n");
    testsupport::SnippetFile double_gain(
        "vec4 FUNCNAME(vec2 tc) { vec4 c = INPUT(tc); return vec4(c.rgb * 2.0, c.a); }\n");
    // Full-range grey, 4:4:4: luma code x in column x, chroma at 512.
    std::vector<uint16_t> luma(size_t(w) * h), chroma(size_t(w) * h, 512);
    for (size_t i = 0; i < luma.size(); ++i) {
        luma[i] = uint16_t(i % w);
    }
    const QelYCbCrDescription d = { sizeof(QelYCbCrDescription), w, h, QEL_YCBCR_MATRIX_BT709, QEL_YCBCR_RANGE_FULL,
                                    QEL_YCBCR_SUBSAMPLING_444, QEL_YCBCR_SITING_CENTER, 0,
                                    QEL_YCBCR_LAYOUT_PLANAR_10BIT };
    for (int32_t format : { QEL_RGBA_FORMAT_8BIT, QEL_RGBA_FORMAT_16BIT, QEL_RGBA_FORMAT_HALF, QEL_RGBA_FORMAT_FLOAT }) {
        SCOPED_TRACE(format_name(format));
        Effect first = create(w, h, half_gain.path());
        Effect second = create(w, h, double_gain.path());
        ASSERT_NE(second.effect, nullptr);
        ASSERT_EQ(first.output->SetOutputRGBAFormat(format), 0);
        ASSERT_EQ(second.output->SetOutputRGBAFormat(format), 0);
        ASSERT_EQ(first.ycbcr->CreateDescribedYCbCrInput(&d), 0);
        ASSERT_EQ(second.formats->CreateFormattedRGBAInput(w, h, format), 0);
        ASSERT_EQ(first.effect->InitEffect(), 0);
        ASSERT_EQ(second.effect->InitEffect(), 0);
        const unsigned char* luma_bytes = reinterpret_cast<const unsigned char*>(luma.data());
        const unsigned char* chroma_bytes = reinterpret_cast<const unsigned char*>(chroma.data());
        ASSERT_EQ(first.ycbcr->SetInputYCbCrPlanes(0, luma_bytes, 0, chroma_bytes, 0, chroma_bytes, 0), 0);
        std::vector<uint8_t> halfway(size_t(w) * h * pixel_bytes(format)), out(halfway.size());
        ASSERT_EQ(first.effect->DoEffect(halfway.data()), 0);
        ASSERT_EQ(second.formats->SetInputRGBAPixels(0, halfway.data(), 0), 0);
        ASSERT_EQ(second.effect->DoEffect(out.data()), 0);
        std::set<double> levels;
        for (int x = 0; x < w; ++x) {
            levels.insert(component(out, format, size_t(x) * 4));
        }
        if (format == QEL_RGBA_FORMAT_8BIT) {
            EXPECT_LE(levels.size(), 256u);
        } else {
            EXPECT_GE(levels.size(), 1000u);
        }
        // And the ramp comes back where it was: the two gains cancel.
        EXPECT_NEAR(component(out, format, size_t(w - 1) * 4), 1.0, 1.0 / 255);
        EXPECT_NEAR(component(out, format, size_t(w / 2) * 4), 512.0 / 1023, 1.0 / 255);
        release(&first);
        release(&second);
    }
}

// A snippet that writes 2.0 and -0.5: float and half-float outputs keep
// both, a 16-bit one holds them at its range, the 8-bit one at the cube.
TEST_F(OutputFormatsTest, DeepOutputsKeepOrClampValuesOutsideTheCube)
{
    testsupport::SnippetFile outside("vec4 FUNCNAME(vec2 tc) { return vec4(2.0, -0.5, 0.25, INPUT(tc).a); }\n");
    struct Expectation {
        int32_t format;
        double red, green;
    };
    const Expectation expectations[] = {
        { QEL_RGBA_FORMAT_8BIT, 1.0, 0.0 },
        { QEL_RGBA_FORMAT_16BIT, 1.0, 0.0 },
        { QEL_RGBA_FORMAT_HALF, 2.0, -0.5 },
        { QEL_RGBA_FORMAT_FLOAT, 2.0, -0.5 },
    };
    const std::vector<uint8_t> opaque(3 * 2 * 4, 255);
    for (const Expectation& x : expectations) {
        SCOPED_TRACE(format_name(x.format));
        Effect e = create(3, 2, outside.path());
        ASSERT_NE(e.effect, nullptr);
        ASSERT_EQ(e.output->SetOutputRGBAFormat(x.format), 0);
        ASSERT_EQ(e.effect->CreateRGBAInput(3, 2), 0);
        ASSERT_EQ(e.effect->InitEffect(), 0);
        ASSERT_EQ(e.effect->SetInputRGBData(0, opaque.data()), 0);
        std::vector<uint8_t> out(3 * 2 * pixel_bytes(x.format));
        ASSERT_EQ(e.effect->DoEffect(out.data()), 0);
        for (size_t p = 0; p < 6; ++p) {
            EXPECT_NEAR(component(out, x.format, p * 4 + 0), x.red, 1e-6);
            EXPECT_NEAR(component(out, x.format, p * 4 + 1), x.green, 1e-6);
            EXPECT_NEAR(component(out, x.format, p * 4 + 2), 0.25, 0.5 / 255);
            EXPECT_NEAR(component(out, x.format, p * 4 + 3), 1.0, 1e-6);
        }
        release(&e);
    }
}

// Stands in for a driver that cannot render into a format while alive.
class UnrenderableFormat {
public:
    explicit UnrenderableFormat(GLenum format)
        : format(format), sampleable(kelvo::kelvo_texture_format_sampleable(format)),
          renderable(kelvo::kelvo_texture_format_renderable(format))
    {
        kelvo::kelvo_set_texture_format_support(format, sampleable, false);
    }
    ~UnrenderableFormat() { kelvo::kelvo_set_texture_format_support(format, sampleable, renderable); }

private:
    GLenum format;
    bool sampleable, renderable;
};

// Every refusal answers 1 with one line and leaves the format set before it:
// the float output still renders its values afterwards.
TEST_F(OutputFormatsTest, RefusalsKeepTheEarlierFormat)
{
    testsupport::SnippetFile outside("vec4 FUNCNAME(vec2 tc) { return vec4(2.0, -0.5, 0.25, 1.0); }\n");
    Effect e = create(4, 3, outside.path());
    ASSERT_NE(e.effect, nullptr);
    ASSERT_EQ(e.output->SetOutputRGBAFormat(QEL_RGBA_FORMAT_FLOAT), 0);
    take_messages();
    {
        UnrenderableFormat missing(GL_RGBA16);
        EXPECT_EQ(e.output->SetOutputRGBAFormat(QEL_RGBA_FORMAT_16BIT), 1);
    }
    const std::vector<std::string> unrenderable = take_messages();
    ASSERT_EQ(unrenderable.size(), 1u) << joined(unrenderable);
    EXPECT_NE(unrenderable[0].find("SetOutputRGBAFormat refused"), std::string::npos) << unrenderable[0];
    EXPECT_NE(unrenderable[0].find("GL_RGBA16"), std::string::npos) << unrenderable[0];
    for (int32_t bad : { -1, 4, 1 << 30 }) {
        EXPECT_EQ(e.output->SetOutputRGBAFormat(bad), 1) << bad;
        EXPECT_EQ(take_messages().size(), 1u) << bad;
    }
    ASSERT_EQ(e.effect->CreateRGBAInput(4, 3), 0);
    ASSERT_EQ(e.effect->InitEffect(), 0);
    take_messages();
    EXPECT_EQ(e.output->SetOutputRGBAFormat(QEL_RGBA_FORMAT_8BIT), 1) << "after InitEffect";
    EXPECT_EQ(take_messages().size(), 1u);
    const std::vector<uint8_t> pixels(4 * 3 * 4, 255);
    ASSERT_EQ(e.effect->SetInputRGBData(0, pixels.data()), 0);
    std::vector<uint8_t> out(4 * 3 * 16, 0);
    ASSERT_EQ(e.effect->DoEffect(out.data()), 0);
    EXPECT_FLOAT_EQ(float(component(out, QEL_RGBA_FORMAT_FLOAT, 0)), 2.0f);
    EXPECT_FLOAT_EQ(float(component(out, QEL_RGBA_FORMAT_FLOAT, 4 * 3 * 4 - 3)), -0.5f);
    // An RGBA output has no planes.
    int pw = -1, ph = -1;
    EXPECT_EQ(e.output->GetOutputYCbCrPlaneSize(0, &pw, &ph), 1);
    uint8_t plane[16];
    EXPECT_EQ(e.output->DoEffectYCbCr(plane, 0, plane, 0, plane, 0), 1);
    EXPECT_EQ(take_messages().size(), 1u);
    const uint8_t bytes[16] = { 0x8F, 0xEC, 0xF5, 0xDC, 0x7E, 0x39, 0xDC, 0x41,
                                0x88, 0x3D, 0xBA, 0xF3, 0xD8, 0x6A, 0xB2, 0x4F };
    EXPECT_EQ(memcmp(&IID_IOpenGLEffectOutput, bytes, 16), 0);
    release(&e);
}

} // namespace
