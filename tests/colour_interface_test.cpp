// The effect's colour extension through the host interface: HDR inputs
// tone-mapped into the SDR output the shader and the host see, SDR inputs
// placed at 203 cd/m^2 in an HDR output, the linear-light working space,
// and refusals that log and keep what was set before them.
#include "QelOpenGLEffect.h"
#include "QelOpenGLEffectColour.h"
#include "QelOpenGLEffectRGBAFormats.h"
#include "QelOpenGLEffectYCbCr.h"
#include "host_log.h"
#include "snippet_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using testsupport::any_contains;
using testsupport::joined;
using testsupport::take_messages;

// Gives the PQ code, 0 to 1, for an absolute luminance, with input outside 0 to 10000 cd/m^2
// clamped. At 10000, y is 1 and the fraction is 19.6875 / 19.6875, so the code is exactly 1; at 0
// a tiny positive code of under 1e-6 remains.
double pq_of_nits(double cd_m2)
{
    const double m1 = 0.1593017578125, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
    double y = std::pow(std::clamp(cd_m2 / 10000.0, 0.0, 1.0), m1);
    return std::pow((c1 + c2 * y) / (1.0 + c3 * y), m2);
}

// Takes scene light, 0 to 1, not display luminance, so callers that start from cd/m^2 first divide
// by the 1000 peak and undo the 1.2 display power. The two branches meet at 1/12, where sqrt(3/12)
// is 0.5.
double hlg_of_scene(double e)
{
    const double a = 0.17883277, b = 1.0 - 4.0 * a, c = 0.5 - a * std::log(4.0 * a);
    return e <= 1.0 / 12.0 ? std::sqrt(3.0 * e) : a * std::log(12.0 * e - b) + c;
}

// Does not clamp, so callers must pass linear light within 0 to 1. 50/203 is 0.246, which encodes
// to 0.533 or about 136 of 255.
double srgb_encode(double c)
{
    return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
}

double srgb_decode(double v)
{
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

// One engine serves the whole suite, while each effect is created through create() and let go by
// drop(), so no colour setting carries over from one effect to the next.
class ColourInterfaceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(&engine), 0);
    }
    static void TearDownTestSuite()
    {
        // The engine is still null when its creation failed, and this runs even then.
        if (engine) {
            engine->Release();
            engine = nullptr;
        }
    }
    // Covers tests that leave early on a failed ASSERT. After render() has already dropped the
    // effect this finds null pointers and does nothing.
    void TearDown() override { drop(); }
    void drop()
    {
        // The extension interfaces hold references to the effect, so they go first; otherwise the
        // effect's own Release below could not reach 0. The loop holds the addresses of the
        // members so that it can null them as well.
        for (IUnknown** held : { reinterpret_cast<IUnknown**>(&colour), reinterpret_cast<IUnknown**>(&formats) }) {
            if (*held) {
                (*held)->Release();
                *held = nullptr;
            }
        }
        if (effect) {
            // A count other than 0 means that a test kept a reference, for instance an interface
            // it queried itself and did not release.
            EXPECT_EQ(effect->Release(), 0);
            effect = nullptr;
        }
    }
    // Overwrites the three pointers without releasing them, so an earlier effect has to be dropped
    // first. A failed ASSERT leaves this function but not its caller.
    void create(int w, int h)
    {
        ASSERT_EQ(engine->CreateEffect(w, h, shader.path(), &effect), 0);
        ASSERT_EQ(effect->QueryInterface(IID_IOpenGLEffectColour, reinterpret_cast<void**>(&colour)), 0);
        ASSERT_EQ(effect->QueryInterface(IID_IOpenGLEffectRGBAFormats, reinterpret_cast<void**>(&formats)), 0);
    }
    // One float RGBA input of the given colour (or none described), into
    // the output colour given (or none), through the snippet.
    std::vector<uint8_t> render(const std::vector<float>& rgba, int w, int32_t transfer, int32_t primaries,
                                float peak, int32_t out_transfer = -1, int32_t out_primaries = 0, bool linear = false)
    {
        // Four bytes for each of the w pixels in the single row, zeroed, so that callers can index
        // the result even when creation fails.
        std::vector<uint8_t> out(size_t(w) * 4, 0);
        create(w, 1);
        if (!effect) {
            return out;
        }
        EXPECT_EQ(formats->CreateFormattedRGBAInput(w, 1, QEL_RGBA_FORMAT_FLOAT), 0);
        // A negative transfer means that the call is left out altogether, which tests the default;
        // it is not a value handed to the interface. The output below follows the same convention.
        if (transfer >= 0) {
            EXPECT_EQ(colour->SetInputColour(0, transfer, primaries, peak), 0);
        }
        if (out_transfer >= 0) {
            EXPECT_EQ(colour->SetOutputColour(out_transfer, out_primaries, 0.0f), 0);
        }
        // The colour settings have to come before InitEffect, which fixes the graph; after it they
        // are refused. Pixels are supplied once the graph exists.
        EXPECT_EQ(colour->SetLinearLightWorkingSpace(linear ? 1 : 0), 0);
        EXPECT_EQ(effect->InitEffect(), 0);
        EXPECT_EQ(formats->SetInputRGBAPixels(0, rgba.data(), 0), 0);
        EXPECT_EQ(effect->DoEffect(out.data()), 0);
        // Lets one test call render() several times, since the next create() would otherwise
        // overwrite live pointers.
        drop();
        return out;
    }

    static IOpenGLEffectEngine* engine;
    // Returns its input untouched, so any change in the pixels comes from the colour conversions.
    // Tests may rewrite the text before they create an effect.
    testsupport::SnippetFile shader{ "vec4 FUNCNAME(vec2 tc) { return INPUT(tc); }\n" };
    IOpenGLEffect* effect = nullptr;
    IOpenGLEffectColour* colour = nullptr;
    IOpenGLEffectRGBAFormats* formats = nullptr;
};

IOpenGLEffectEngine* ColourInterfaceTest::engine = nullptr;

// Equal channels keep the expected values simple: BT.709 and BT.2020 share the D65 white, so a
// change of primaries leaves a grey as it is.
std::vector<float> greys(const std::vector<double>& codes)
{
    std::vector<float> rgba;
    for (double code : codes) {
        rgba.insert(rgba.end(), { float(code), float(code), float(code), 1.0f });
    }
    return rgba;
}

// BT.2020 PQ and HLG pictures into the default SDR output: black stays
// black, the source peak becomes white, 50 cd/m^2 is 50/203 of SDR white;
// the same codes undescribed are taken as sRGB and come out unchanged. The
// output is 8-bit: one code of rounding, two for the 50 cd/m^2 point.
TEST_F(ColourInterfaceTest, HdrInputsAreToneMappedIntoTheSdrOutput)
{
    // A peak of 0 leaves the choice to the effect, and the expected codes take that to be 1000
    // cd/m^2. For HLG, 50 cd/m^2 is scene light 0.05^(1/1.2) = 0.0824, just under 1/12, so its
    // code is sqrt(3 * 0.0824) = 0.497.
    struct Case {
        const char* name;
        int32_t transfer;
        float peak;
        double peak_code, code_50;
    } cases[] = {
        { "PQ", QEL_TRANSFER_PQ, 0.0f, pq_of_nits(1000.0), pq_of_nits(50.0) },
        { "PQ 4000", QEL_TRANSFER_PQ, 4000.0f, pq_of_nits(4000.0), pq_of_nits(50.0) },
        { "HLG", QEL_TRANSFER_HLG, 0.0f, 1.0, hlg_of_scene(std::pow(50.0 / 1000.0, 1.0 / 1.2)) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> rgba = greys({ 0.0, c.peak_code, c.code_50 });
        std::vector<uint8_t> got = render(rgba, 3, c.transfer, QEL_PRIMARIES_2020, c.peak);
        for (int ch = 0; ch < 3; ++ch) {
            EXPECT_EQ(got[ch], 0) << "black";
            EXPECT_GE(got[4 + ch], 254) << "peak";
            EXPECT_NEAR(got[8 + ch], srgb_encode(50.0 / 203.0) * 255.0, 2.0) << "50 cd/m^2";
        }
        // The control: the same floats without a description must not be tone-mapped, which shows
        // that the result above comes from SetInputColour.
        std::vector<uint8_t> plain = render(rgba, 3, -1, 0, 0.0f);
        EXPECT_NEAR(plain[8], c.code_50 * 255.0, 1.0) << "undescribed, the codes are sRGB";
    }
}

// A 10-bit BT.2020 HLG picture as a phone records it, through a described
// Y'CbCr input (4:4:4 full range here, so that the greys' codes are
// exact): black, the code nearest 50 cd/m^2 and the peak, into 8-bit SDR.
TEST_F(ColourInterfaceTest, TenBitHlgYCbCrInputIsToneMapped)
{
    // Built by hand because render() makes an RGBA input.
    create(3, 1);
    IOpenGLEffectYCbCr* ycbcr = nullptr;
    ASSERT_EQ(effect->QueryInterface(IID_IOpenGLEffectYCbCr, reinterpret_cast<void**>(&ycbcr)), 0);
    const QelYCbCrDescription description = { sizeof(QelYCbCrDescription), 3, 1, QEL_YCBCR_MATRIX_BT2020_NCL,
                                              QEL_YCBCR_RANGE_FULL, QEL_YCBCR_SUBSAMPLING_444,
                                              QEL_YCBCR_SITING_CENTER, 0, QEL_YCBCR_LAYOUT_PLANAR_10BIT };
    ASSERT_EQ(ycbcr->CreateDescribedYCbCrInput(&description), 0);
    ASSERT_EQ(colour->SetInputColour(0, QEL_TRANSFER_HLG, QEL_PRIMARIES_2020, 0.0f), 0);
    ASSERT_EQ(effect->InitEffect(), 0);
    // The way back from a full-range 10-bit code to display luminance: undo the HLG curve, apply
    // the 1.2 display power and scale to 1000 cd/m^2. Code 1023 gives 1000.
    auto hlg_nits = [](int code) {
        const double a = 0.17883277, b = 1.0 - 4.0 * a, c = 0.5 - a * std::log(4.0 * a), v = code / 1023.0;
        return 1000.0 * std::pow(v <= 0.5 ? v * v / 3.0 : (std::exp((v - c) / a) + b) / 12.0, 1.2);
    };
    int code_50 = 0;
    // Stops at the highest code that does not exceed 50 cd/m^2, which is 508, at about 49.9. The
    // expectation below is computed from that code, so its rounding uses up none of the tolerance.
    while (hlg_nits(code_50 + 1) <= 50.0) {
        ++code_50;
    }
    const uint16_t luma[3] = { 0, uint16_t(code_50), 1023 };
    // 512 is half of the 10-bit range and stands for zero colour difference, so Cb and Cr can
    // share one array and the pixels are grey.
    const uint16_t chroma[3] = { 512, 512, 512 };
    ASSERT_EQ(ycbcr->SetInputYCbCrPlanes(0, reinterpret_cast<const unsigned char*>(luma), 0,
                                         reinterpret_cast<const unsigned char*>(chroma), 0,
                                         reinterpret_cast<const unsigned char*>(chroma), 0),
              0);
    uint8_t out[12] = {};
    ASSERT_EQ(effect->DoEffect(out), 0);
    for (int ch = 0; ch < 3; ++ch) {
        EXPECT_EQ(out[ch], 0) << "black";
        EXPECT_NEAR(out[4 + ch], srgb_encode(hlg_nits(code_50) / 203.0) * 255.0, 2.0) << "code " << code_50;
        EXPECT_GE(out[8 + ch], 254) << "peak";
    }
    // Has to happen before TearDown, which expects the effect's last Release to return 0.
    ycbcr->Release();
}

// SDR white into PQ and HLG outputs sits at 203 cd/m^2; black stays black.
TEST_F(ColourInterfaceTest, SdrWhiteLandsAt203InHdrOutputs)
{
    const std::vector<float> rgba = greys({ 1.0, 0.0 });
    // The expected white is about 0.581 in PQ (148 of 255) and 0.750 in HLG (191). HLG light is
    // relative, so 203 is first divided by the 1000 peak and the 1.2 display power undone.
    struct Case {
        const char* name;
        int32_t transfer;
        double white;
    } cases[] = {
        { "PQ", QEL_TRANSFER_PQ, pq_of_nits(203.0) },
        { "HLG", QEL_TRANSFER_HLG, hlg_of_scene(std::pow(203.0 / 1000.0, 1.0 / 1.2)) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> got = render(rgba, 2, QEL_TRANSFER_SDR, QEL_PRIMARIES_709, 0.0f, c.transfer,
                                          QEL_PRIMARIES_2020);
        for (int ch = 0; ch < 3; ++ch) {
            EXPECT_NEAR(got[ch], c.white * 255.0, 1.0);
            EXPECT_EQ(got[4 + ch], 0);
        }
    }
}

// A snippet that halves its input: on sRGB values by default, on linear
// light once asked for (8-bit output: one code).
TEST_F(ColourInterfaceTest, LinearLightWorkingSpaceDecodesForTheSnippet)
{
    // Must precede render(), which hands the file's path to CreateEffect. The fixture is
    // constructed anew for each test, so the other tests keep the pass-through snippet.
    ASSERT_TRUE(shader.write("vec4 FUNCNAME(vec2 tc) { vec4 c = INPUT(tc); return vec4(c.rgb * 0.5, c.a); }\n"));
    const std::vector<float> rgba = greys({ 0.8 });
    std::vector<uint8_t> encoded = render(rgba, 1, -1, 0, 0.0f);
    std::vector<uint8_t> linear = render(rgba, 1, -1, 0, 0.0f, -1, 0, true);
    // The two working spaces are far apart for this input: halving the code 0.8 gives 102, while
    // halving its linear light, 0.604, and encoding again gives about 149.
    EXPECT_NEAR(encoded[0], 0.4 * 255.0, 1.0);
    EXPECT_NEAR(linear[0], srgb_encode(0.5 * srgb_decode(0.8)) * 255.0, 1.0);
    EXPECT_EQ(linear[3], 255);
}

// Every refusal logs one line, answers 1 and changes nothing: the colour
// set first still tone-maps the frame.
TEST_F(ColourInterfaceTest, RefusalsKeepWhatWasSet)
{
    create(1, 1);
    ASSERT_EQ(formats->CreateFormattedRGBAInput(1, 1, QEL_RGBA_FORMAT_FLOAT), 0);
    ASSERT_EQ(colour->SetInputColour(0, QEL_TRANSFER_PQ, QEL_PRIMARIES_2020, 0.0f), 0);
    // Takes away what the setup logged, so that the count below covers the refusals alone.
    take_messages();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The calls run while the array is being initialised, in the order listed, and their results
    // are checked afterwards. NaN has its own entry because it compares false with both limits, so
    // a check for below 0 or above 10000 would let it through.
    struct Refusal {
        const char* what;
        int32_t result;
    } refusals[] = {
        { "no such input", colour->SetInputColour(1, QEL_TRANSFER_SDR, QEL_PRIMARIES_709, 0.0f) },
        { "negative index", colour->SetInputColour(-1, QEL_TRANSFER_SDR, QEL_PRIMARIES_709, 0.0f) },
        { "unknown transfer", colour->SetInputColour(0, 5, QEL_PRIMARIES_709, 0.0f) },
        { "negative transfer", colour->SetInputColour(0, -1, QEL_PRIMARIES_709, 0.0f) },
        { "unknown primaries", colour->SetInputColour(0, QEL_TRANSFER_SDR, 4, 0.0f) },
        { "negative peak", colour->SetInputColour(0, QEL_TRANSFER_SDR, QEL_PRIMARIES_709, -1.0f) },
        { "peak not a number", colour->SetInputColour(0, QEL_TRANSFER_SDR, QEL_PRIMARIES_709, nan) },
        { "peak above 10000", colour->SetInputColour(0, QEL_TRANSFER_SDR, QEL_PRIMARIES_709, 10001.0f) },
        { "output transfer", colour->SetOutputColour(7, QEL_PRIMARIES_709, 0.0f) },
        { "output primaries", colour->SetOutputColour(QEL_TRANSFER_PQ, -2, 0.0f) },
        { "output peak", colour->SetOutputColour(QEL_TRANSFER_HLG, QEL_PRIMARIES_2020, 1e30f) },
    };
    for (const Refusal& r : refusals) {
        EXPECT_EQ(r.result, 1) << r.what;
    }
    std::vector<std::string> messages = take_messages();
    EXPECT_EQ(messages.size(), sizeof(refusals) / sizeof(refusals[0])) << joined(messages);
    EXPECT_TRUE(any_contains(messages, "SetInputColour refused: unknown transfer 5")) << joined(messages);

    // From here the arguments are valid, so the refusals come from the timing alone.
    ASSERT_EQ(effect->InitEffect(), 0);
    EXPECT_EQ(colour->SetInputColour(0, QEL_TRANSFER_SDR, QEL_PRIMARIES_709, 0.0f), 1) << "after InitEffect";
    EXPECT_EQ(colour->SetOutputColour(QEL_TRANSFER_PQ, QEL_PRIMARIES_2020, 0.0f), 1) << "after InitEffect";
    EXPECT_EQ(colour->SetLinearLightWorkingSpace(1), 1) << "after InitEffect";
    messages = take_messages();
    EXPECT_TRUE(any_contains(messages, "graph is already built")) << joined(messages);

    // The PQ code of 1000 cd/m^2 is about 0.75. Had a refused call replaced the description with
    // SDR, the pixel would come out near 192 instead of white.
    const float peak[4] = { float(pq_of_nits(1000.0)), float(pq_of_nits(1000.0)), float(pq_of_nits(1000.0)), 1.0f };
    ASSERT_EQ(formats->SetInputRGBAPixels(0, peak, 0), 0);
    uint8_t out[4] = {};
    ASSERT_EQ(effect->DoEffect(out), 0);
    EXPECT_GE(out[0], 254) << "still tone-mapped from PQ";
}

} // namespace
