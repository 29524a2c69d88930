// RGBA inputs of 16-bit, half-float and float components through the host
// interface: each renders the picture the 8-bit input renders from the same
// values, read back from a pass-through effect, at odd sizes and 1 x 1,
// with padded rows whose padding holds garbage; refusals keep every input
// set up before them.
#include "QelOpenGLEffect.h"
#include "QelOpenGLEffectRGBAFormats.h"
#include "QelOpenGLEffectYCbCr.h"
#include "host_log.h"
#include "snippet_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using testsupport::any_contains;
using testsupport::joined;
using testsupport::take_messages;

// IEEE half of a value in 0 to 1, rounded to nearest (no infinities or NaN
// needed here).
uint16_t to_half(float value)
{
    if (value <= 0.0f) {
        return 0;
    }
    int exponent = 0;
    const float mantissa = std::frexp(value, &exponent); // value = mantissa * 2^exponent, mantissa in [0.5, 1)
    int biased = exponent - 1 + 15;
    if (biased <= 0) {
        return static_cast<uint16_t>(std::lround(value * 16777216.0f)); // subnormal: units of 2^-24
    }
    long bits = std::lround((mantissa * 2.0f - 1.0f) * 1024.0f);
    if (bits == 1024) {
        bits = 0;
        ++biased;
    }
    return static_cast<uint16_t>((biased << 10) | bits);
}

// Pixels of one format in memory from 8-bit values: 16-bit codes v * 257,
// halves and floats v / 255; rows stride bytes apart (0: packed) with 0xFF
// garbage in the padding (a NaN for halves and floats).
std::vector<uint8_t> encode(const std::vector<uint8_t>& values, int width, int height, int32_t format, int stride)
{
    static const int kComponentBytes[] = { 1, 2, 2, 4 };
    const int component = kComponentBytes[format];
    const int row = width * 4 * component;
    const int pitch = stride ? stride : row;
    std::vector<uint8_t> bytes(size_t(pitch) * height, 0xFF);
    for (int y = 0; y < height; ++y) {
        for (int i = 0; i < width * 4; ++i) {
            const uint8_t v = values[size_t(y) * width * 4 + i];
            uint8_t* at = &bytes[size_t(y) * pitch + size_t(i) * component];
            if (format == QEL_RGBA_FORMAT_8BIT) {
                at[0] = v;
            } else if (format == QEL_RGBA_FORMAT_16BIT) {
                const uint16_t w = uint16_t(v * 257);
                memcpy(at, &w, 2);
            } else if (format == QEL_RGBA_FORMAT_HALF) {
                const uint16_t h = to_half(v / 255.0f);
                memcpy(at, &h, 2);
            } else {
                const float f = v / 255.0f;
                memcpy(at, &f, 4);
            }
        }
    }
    return bytes;
}

std::vector<uint8_t> random_values(int width, int height, uint32_t seed)
{
    std::vector<uint8_t> values(size_t(width) * height * 4);
    for (size_t i = 0; i < values.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        // Opaque: the comparison is of colour; alpha passes through alike.
        values[i] = i % 4 == 3 ? 255 : uint8_t(seed >> 24);
    }
    return values;
}

class RGBAFormatsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(&engine), 0); }
    static void TearDownTestSuite()
    {
        if (engine) {
            engine->Release();
            engine = nullptr;
        }
    }
    void TearDown() override { drop(); }
    void drop()
    {
        if (formats) {
            formats->Release();
            formats = nullptr;
        }
        if (effect) {
            EXPECT_EQ(effect->Release(), 0);
            effect = nullptr;
        }
    }
    void create(int w, int h)
    {
        ASSERT_EQ(engine->CreateEffect(w, h, shader.path(), &effect), 0);
        ASSERT_EQ(effect->QueryInterface(IID_IOpenGLEffectRGBAFormats, reinterpret_cast<void**>(&formats)), 0);
        ASSERT_NE(formats, nullptr);
    }
    // The pass-through of one input of that format; the 8-bit path is
    // CreateRGBAInput and SetInputRGBData when format is -1.
    std::vector<uint8_t> render(const std::vector<uint8_t>& values, int w, int h, int32_t format, int stride)
    {
        std::vector<uint8_t> out(size_t(w) * h * 4, 0);
        create(w, h);
        if (!effect) {
            return out;
        }
        const std::vector<uint8_t> bytes = encode(values, w, h, format < 0 ? 0 : format, stride);
        if (format < 0) {
            EXPECT_EQ(effect->CreateRGBAInput(w, h), 0);
            EXPECT_EQ(effect->InitEffect(), 0);
            EXPECT_EQ(effect->SetInputRGBData(0, bytes.data()), 0);
        } else {
            EXPECT_EQ(formats->CreateFormattedRGBAInput(w, h, format), 0);
            EXPECT_EQ(effect->InitEffect(), 0);
            EXPECT_EQ(formats->SetInputRGBAPixels(0, bytes.data(), stride), 0);
        }
        EXPECT_EQ(effect->DoEffect(out.data()), 0);
        drop();
        return out;
    }

    static IOpenGLEffectEngine* engine;
    testsupport::SnippetFile shader{ "vec4 FUNCNAME(vec2 tc) { return INPUT(tc); }\n" };
    IOpenGLEffect* effect = nullptr;
    IOpenGLEffectRGBAFormats* formats = nullptr;
};

IOpenGLEffectEngine* RGBAFormatsTest::engine = nullptr;

struct FormatCase {
    const char* name;
    int32_t format;
    int width, height;
    int stride; // bytes, 0 packed
};

const FormatCase kFormatCases[] = {
    { "rgba_padded", QEL_RGBA_FORMAT_8BIT, 7, 5, 7 * 4 + 4 },
    { "rgba64le", QEL_RGBA_FORMAT_16BIT, 7, 5, 0 },
    { "rgba64le_padded", QEL_RGBA_FORMAT_16BIT, 13, 3, 13 * 8 + 6 },
    { "rgba64le_1x1", QEL_RGBA_FORMAT_16BIT, 1, 1, 0 },
    { "rgbaf16le", QEL_RGBA_FORMAT_HALF, 9, 7, 0 },
    { "rgbaf16le_padded", QEL_RGBA_FORMAT_HALF, 5, 9, 5 * 8 + 2 },
    { "rgbaf16le_1x1", QEL_RGBA_FORMAT_HALF, 1, 1, 10 },
    { "rgbaf32le", QEL_RGBA_FORMAT_FLOAT, 11, 5, 0 },
    { "rgbaf32le_padded", QEL_RGBA_FORMAT_FLOAT, 7, 3, 7 * 16 + 12 },
    { "rgbaf32le_1x1", QEL_RGBA_FORMAT_FLOAT, 1, 1, 0 },
};

class FormatTest : public RGBAFormatsTest, public ::testing::WithParamInterface<FormatCase> {};

// Within 1 level of the 8-bit path: both end in the rounding of an 8-bit
// result, and the deeper values (v * 257, v / 255 as float, as a half with
// at most 0.06 level of error) stand for the same level.
TEST_P(FormatTest, RendersTheEightBitPicture)
{
    const FormatCase& c = GetParam();
    const std::vector<uint8_t> values = random_values(c.width, c.height, 99u + unsigned(c.width * 7 + c.format));
    const std::vector<uint8_t> expected = render(values, c.width, c.height, -1, 0);
    const std::vector<uint8_t> got = render(values, c.width, c.height, c.format, c.stride);
    int worst = 0;
    size_t where = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        if (std::abs(int(got[i]) - int(expected[i])) > worst) {
            worst = std::abs(int(got[i]) - int(expected[i]));
            where = i;
        }
    }
    EXPECT_LE(worst, 1) << "byte " << where << ": expected " << int(expected[where]) << ", got " << int(got[where]);
    // And the 8-bit path shows the values themselves (sRGB in, sRGB out).
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_NEAR(expected[i], values[i], 1) << "byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, FormatTest, ::testing::ValuesIn(kFormatCases),
                         [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

TEST_F(RGBAFormatsTest, NamesAndRefusalsKeepEarlierInputs)
{
    // The result shows input 1, the 16-bit one made by name, after every
    // refusal below.
    ASSERT_TRUE(shader.write("vec4 FUNCNAME(vec2 tc) { return INPUT2(tc); }\n"));
    create(5, 3);
    ASSERT_EQ(effect->CreateRGBAInput(5, 3), 0);
    ASSERT_EQ(formats->CreateNamedRGBAInput(5, 3, "rgba64le"), 1);
    IOpenGLEffectYCbCr* ycbcr = nullptr;
    ASSERT_EQ(effect->QueryInterface(IID_IOpenGLEffectYCbCr, reinterpret_cast<void**>(&ycbcr)), 0);
    ASSERT_EQ(effect->CreateYCbCrInput(6, 4), 2);
    ycbcr->Release();
    take_messages();
    struct Refusal {
        const char* what;
        int32_t result;
    };
    const std::vector<uint8_t> values = random_values(5, 3, 5u);
    const std::vector<uint8_t> words = encode(values, 5, 3, QEL_RGBA_FORMAT_16BIT, 0);
    const Refusal refusals[] = {
        { "unknown format", formats->CreateFormattedRGBAInput(5, 3, 4) },
        { "negative format", formats->CreateFormattedRGBAInput(5, 3, -1) },
        { "unknown name", formats->CreateNamedRGBAInput(5, 3, "rgb48le") },
        { "null name", formats->CreateNamedRGBAInput(5, 3, nullptr) },
        { "zero width", formats->CreateFormattedRGBAInput(0, 3, QEL_RGBA_FORMAT_FLOAT) },
        { "huge height", formats->CreateNamedRGBAInput(5, 1 << 30, "rgbaf32le") },
    };
    for (const Refusal& r : refusals) {
        EXPECT_EQ(r.result, -1) << r.what;
    }
    const std::vector<std::string> creation = take_messages();
    EXPECT_EQ(creation.size(), 6u) << joined(creation);
    const Refusal set_refusals[] = {
        { "stride short of a row", formats->SetInputRGBAPixels(1, words.data(), 39) },
        { "half a word", formats->SetInputRGBAPixels(1, words.data(), 41) },
        { "negative stride", formats->SetInputRGBAPixels(1, words.data(), -8) },
        { "null pixels", formats->SetInputRGBAPixels(1, nullptr, 0) },
        { "a Y'CbCr input", formats->SetInputRGBAPixels(2, words.data(), 0) },
        { "no input", formats->SetInputRGBAPixels(3, words.data(), 0) },
        { "bytes for words", effect->SetInputRGBData(1, words.data()) },
    };
    for (const Refusal& r : set_refusals) {
        EXPECT_EQ(r.result, 1) << r.what;
    }
    const std::vector<std::string> setting = take_messages();
    EXPECT_EQ(setting.size(), 7u) << joined(setting);
    EXPECT_TRUE(any_contains(setting, "SetInputRGBAPixels refused")) << joined(setting);
    // The next input still takes index 3.
    EXPECT_EQ(formats->CreateNamedRGBAInput(5, 3, "rgbaf16le"), 3);

    ASSERT_EQ(effect->InitEffect(), 0);
    EXPECT_EQ(formats->CreateFormattedRGBAInput(5, 3, QEL_RGBA_FORMAT_8BIT), -1) << "after InitEffect";
    std::vector<uint8_t> eight(5 * 3 * 4, 0), halves = encode(values, 5, 3, QEL_RGBA_FORMAT_HALF, 0);
    ASSERT_EQ(formats->SetInputRGBAPixels(0, eight.data(), 0), 0) << "the 8-bit input takes bytes here too";
    ASSERT_EQ(formats->SetInputRGBAPixels(1, words.data(), 0), 0);
    ASSERT_EQ(formats->SetInputRGBAPixels(3, halves.data(), 0), 0);
    std::vector<uint8_t> out(5 * 3 * 4);
    ASSERT_EQ(effect->DoEffect(out.data()), 0);
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_NEAR(out[i], values[i], 1) << "byte " << i;
    }
    const uint8_t bytes[16] = { 0x5D, 0xD7, 0xC5, 0xBC, 0xBA, 0xF7, 0x78, 0x44,
                                0xBE, 0xCF, 0xDE, 0xB0, 0x7C, 0xBF, 0x50, 0x3E };
    EXPECT_EQ(memcmp(&IID_IOpenGLEffectRGBAFormats, bytes, 16), 0);
}

} // namespace
