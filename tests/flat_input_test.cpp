// FlatInput through a real chain: every layout and component type, the
// red/blue and grey fix-ups, sRGB decoding for linear light, mipmaps, the
// per-frame re-upload, and host input that must not stop the process (zero
// or oversized inputs, no pixels). Pixels are read back from GL; the chain
// is the input feeding a pass-through effect into a test-owned framebuffer.
//
// Not covered here: PBO uploads (nothing sets a pixel-buffer object) and
// inputs of more than one phase.
#include "kelvo/effect.h"
#include "kelvo/effect_chain.h"
#include "kelvo/flat_input.h"
#include "kelvo/init.h"
#include "kelvo/resource_pool.h"

#include "gl_test_util.h"
#include "image_fixtures.h"
#include "input_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using namespace kelvo;
using inputtest::PassThroughEffect;

namespace {

// Wants linear light, so that the finalisation asks the input for it.
class LinearPassThroughEffect : public PassThroughEffect {
public:
    std::string effect_type_id() const override { return "LinearPassThroughEffect"; }
    bool needs_linear_light() const override { return true; }
};

// Asks for mipmaps on the inputs of its phase.
class MipmapPassThroughEffect : public PassThroughEffect {
public:
    std::string effect_type_id() const override { return "MipmapPassThroughEffect"; }
    bool needs_mipmaps() const override { return true; }
};

using testsupport::RenderTarget;

// Used as the input format and, in the tests that expect bytes back unchanged, as the output
// format too, so that no gamma step lies between the two.
const ImageFormat srgb_format = { COLORSPACE_sRGB, GAMMA_sRGB };

// Picks the output alpha kind that matches how the pixels are stored, so that the chain has no
// reason to multiply or divide by alpha. Layouts without an alpha channel, such as FORMAT_RGB or
// FORMAT_R, fall to the postmultiplied side; their alpha reads back as 1.
OutputAlphaFormat output_alpha_for(KelvoPixelFormat pixel_format)
{
    return (pixel_format == FORMAT_RGBA_PREMULTIPLIED_ALPHA || pixel_format == FORMAT_BGRA_PREMULTIPLIED_ALPHA)
               ? OUTPUT_ALPHA_FORMAT_PREMULTIPLIED
               : OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED;
}

// Fixture that gives each test a fresh pool and, through build(), one chain. TearDown then checks
// that the pool got back what the test took from it, so a leak is reported by the test that caused
// it.
class FlatInputTest : public ::testing::Test {
protected:
    void SetUp() override { pool.reset(new ResourcePool(100, 104857600, 100)); }

    void TearDown() override
    {
        // The chain goes first because the input's texture is still in use while the chain lives.
        // Counting before this reset would report a leak in nearly every test that rendered;
        // dropping the pool before it would leave the chain with a dangling pointer.
        chain.reset();
        EXPECT_EQ(pool->num_textures_in_use(), 0u) << "a texture was not handed back";
        EXPECT_EQ(pool->num_fbos_in_use(), 0u);
        pool.reset();
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }

    // input -> effect -> output of the given format, finalised.
    FlatInput* build(FlatInput* input, Effect* effect, ImageFormat output_format, OutputAlphaFormat alpha)
    {
        // The chain takes its size from the input, so a test whose input has a zero dimension has
        // to build its chain by hand. The input and effect come in as bare new pointers and are
        // not deleted by the tests: they are handed to the chain here.
        chain.reset(new EffectChain(input->get_width(), input->get_height(), pool.get()));
        chain->add_input(input);
        chain->add_effect(effect, input);
        chain->add_output(output_format, alpha);
        chain->finalize();
        EXPECT_TRUE(chain->is_finalized());
        // Returned for convenience; the pointer is good for queries such as get_texture_num()
        // until the chain is reset.
        return input;
    }

    // Draws into a framebuffer the test owns, which the pool does not count. The result must be
    // checked: a refused input shows up as false here, not as a crash.
    bool render(const RenderTarget& target) { return chain->render_to_fbo(target.fbo, target.width, target.height); }

    // Declared before the chain, which holds a raw pointer to it. Members are destroyed in reverse
    // order, so the chain goes first even if TearDown did not run.
    std::unique_ptr<ResourcePool> pool;
    std::unique_ptr<EffectChain> chain;
};

// --- Shader text and answers -------------------------------------------------

const char expected_snippet[] =
    "\n uniform sampler2D PREFIX(tex); \n \n vec4 FUNCNAME(vec2 tc) { \n \n vec4 pixel = tex2D(PREFIX(tex), tc); \n"
    " \n \n#if FIXUP_SWAP_RB\n pixel.rb = pixel.br;\n \n#endif\n \n#if FIXUP_RED_TO_GRAYSCALE\n pixel.gb = "
    "pixel.rr;\n \n#endif\n return pixel; \n }\n \n \n#undef FIXUP_SWAP_RB\n \n#undef FIXUP_RED_TO_GRAYSCALE\n";

// Compares the whole shader text, so a changed blank or line break fails as well as changed logic.
// Both macros are expected with an explicit 0 or 1 in front of the fixed body, and the #undef
// lines at its end let a second input in the same shader define them afresh.
TEST(FlatInputShaderTest, SnippetIsExactAndCarriesTheFixupMacros)
{
    struct Case {
        KelvoPixelFormat pixel_format;
        const char* defines;
    } cases[] = {
        { FORMAT_RGBA_POSTMULTIPLIED_ALPHA, "#define FIXUP_SWAP_RB 0\n#define FIXUP_RED_TO_GRAYSCALE 0\n" },
        { FORMAT_BGRA_POSTMULTIPLIED_ALPHA, "#define FIXUP_SWAP_RB 1\n#define FIXUP_RED_TO_GRAYSCALE 0\n" },
        { FORMAT_BGR, "#define FIXUP_SWAP_RB 1\n#define FIXUP_RED_TO_GRAYSCALE 0\n" },
        { FORMAT_GRAYSCALE, "#define FIXUP_SWAP_RB 0\n#define FIXUP_RED_TO_GRAYSCALE 1\n" },
        { FORMAT_RG, "#define FIXUP_SWAP_RB 0\n#define FIXUP_RED_TO_GRAYSCALE 0\n" },
    };
    for (const Case& c : cases) {
        // A local object is enough here: the text is asked for without a chain, a texture or pixel
        // data.
        FlatInput input(srgb_format, c.pixel_format, GL_UNSIGNED_BYTE, 4, 4);
        EXPECT_EQ(input.output_fragment_shader(), std::string(c.defines) + expected_snippet)
            << "pixel format " << c.pixel_format;
    }
}

TEST(FlatInputShaderTest, AnswersFollowTheStoredLayout)
{
    struct Case {
        KelvoPixelFormat pixel_format;
        GLenum type;
        GammaCurve gamma;
        Effect::AlphaHandling alpha;
        // True needs 8-bit components, an RGB or RGBA layout that is not premultiplied, and sRGB
        // or linear gamma. The later rows break one or more of these conditions: Rec. 709 gamma,
        // half float, 16-bit, or a one- or two-channel layout. The FORMAT_R row shows that data
        // which is already linear still answers false as float.
        bool linear;
    } cases[] = {
        { FORMAT_RGB, GL_UNSIGNED_BYTE, GAMMA_sRGB, Effect::OUTPUT_BLANK_ALPHA, true },
        { FORMAT_BGR, GL_UNSIGNED_BYTE, GAMMA_LINEAR, Effect::OUTPUT_BLANK_ALPHA, true },
        { FORMAT_RGBA_POSTMULTIPLIED_ALPHA, GL_UNSIGNED_BYTE, GAMMA_sRGB, Effect::OUTPUT_POSTMULTIPLIED_ALPHA, true },
        { FORMAT_BGRA_POSTMULTIPLIED_ALPHA, GL_UNSIGNED_BYTE, GAMMA_sRGB, Effect::OUTPUT_POSTMULTIPLIED_ALPHA, true },
        { FORMAT_RGBA_PREMULTIPLIED_ALPHA, GL_UNSIGNED_BYTE, GAMMA_sRGB,
          Effect::INPUT_AND_OUTPUT_PREMULTIPLIED_ALPHA, false },
        { FORMAT_BGRA_PREMULTIPLIED_ALPHA, GL_UNSIGNED_BYTE, GAMMA_sRGB,
          Effect::INPUT_AND_OUTPUT_PREMULTIPLIED_ALPHA, false },
        { FORMAT_RGBA_POSTMULTIPLIED_ALPHA, GL_UNSIGNED_BYTE, GAMMA_REC_709, Effect::OUTPUT_POSTMULTIPLIED_ALPHA,
          false },
        { FORMAT_RGBA_POSTMULTIPLIED_ALPHA, GL_HALF_FLOAT, GAMMA_sRGB, Effect::OUTPUT_POSTMULTIPLIED_ALPHA, false },
        { FORMAT_RGB, GL_UNSIGNED_SHORT, GAMMA_sRGB, Effect::OUTPUT_BLANK_ALPHA, false },
        { FORMAT_GRAYSCALE, GL_UNSIGNED_BYTE, GAMMA_sRGB, Effect::OUTPUT_BLANK_ALPHA, false },
        { FORMAT_RG, GL_UNSIGNED_BYTE, GAMMA_sRGB, Effect::OUTPUT_BLANK_ALPHA, false },
        { FORMAT_R, GL_FLOAT, GAMMA_LINEAR, Effect::OUTPUT_BLANK_ALPHA, false },
    };
    // The linear column is written for a context with sRGB textures; on another one the
    // comparisons below would say nothing about FlatInput, so the test stops here.
    ASSERT_TRUE(kelvo_srgb_textures_supported);
    for (const Case& c : cases) {
        FlatInput input({ COLORSPACE_sRGB, c.gamma }, c.pixel_format, c.type, 4, 4);
        EXPECT_EQ(input.effect_type_id(), "FlatInput");
        EXPECT_EQ(input.num_inputs(), 0u);
        EXPECT_TRUE(input.is_single_texture());
        EXPECT_EQ(input.alpha_handling(), c.alpha) << "pixel format " << c.pixel_format;
        EXPECT_EQ(input.can_output_linear_gamma(), c.linear)
            << "pixel format " << c.pixel_format << ", type 0x" << std::hex << c.type << ", gamma " << c.gamma;
        // The return value tells that the parameter name is known. The two are set in the opposite
        // order to the one in which the uniforms are expected below, so the declarations must not
        // follow the order of the set calls.
        EXPECT_TRUE(input.set_int("output_linear_gamma", 0));
        EXPECT_TRUE(input.set_int("needs_mipmaps", 0));
        EXPECT_EQ(input.output_convenience_uniforms(),
                  "uniform int PREFIX(needs_mipmaps);\nuniform int PREFIX(output_linear_gamma);\n");
    }
}

// --- Every layout and component type ---------------------------------------

// Exact half-precision bit pattern of a value that half represents exactly
// (the test values are multiples of 1/256 below 8 in magnitude).
uint16_t exact_half(float value)
{
    // Zero needs its own branch: frexp gives mantissa 0 for it, and the formula below would turn
    // that into -1024 instead of empty fraction bits.
    if (value == 0.0f) {
        return 0;
    }
    uint16_t sign = value < 0.0f ? 0x8000 : 0;
    int exponent;
    float mantissa = std::frexp(std::fabs(value), &exponent); // [0.5, 1)
    // frexp yields a mantissa in [0.5, 1), while half stores 1.f, so the mantissa is doubled and
    // the exponent lowered by one before the bias of 15 is added. For 0.75 the exponent is 0,
    // biased is 14 and bits is 512, giving 0x3A00. Subnormals and overflow are not handled: biased
    // has to stay within 1 to 30, which the test values do.
    int biased = exponent - 1 + 15;
    uint16_t bits = uint16_t(std::lround((mantissa * 2.0f - 1.0f) * 1024.0f));
    return uint16_t(sign | (biased << 10) | bits);
}

// One parameter of the layout test. The name is a borrowed pointer, so the string behind it must
// outlive the test run; all_layouts() sees to that.
struct LayoutCase {
    const char* name;
    KelvoPixelFormat pixel_format;
    GLenum type;
};

// Counts components stored per pixel, not channels delivered, which are four for any layout.
// Buffer sizes and pixel offsets are computed from it, so a new layout with fewer than four
// components needs its own case or it lands in the default.
unsigned memory_components(KelvoPixelFormat pixel_format)
{
    switch (pixel_format) {
    case FORMAT_RGB:
    case FORMAT_BGR:
        return 3;
    case FORMAT_RG:
        return 2;
    case FORMAT_GRAYSCALE:
    case FORMAT_R:
        return 1;
    default:
        return 4;
    }
}

// What the input must deliver for one pixel given its components in memory.
void expected_rgba(KelvoPixelFormat pixel_format, const float* m, float* out)
{
    // The output order is RGBA whatever the memory order: BGR bytes (10, 20, 30) become red 30,
    // green 20, blue 10, alpha 1. Absent colour channels read as 0 and absent alpha as 1, except
    // that grey is copied to all three colours. There is no default, so an unlisted layout would
    // leave out unset.
    switch (pixel_format) {
    case FORMAT_RGB:
        out[0] = m[0], out[1] = m[1], out[2] = m[2], out[3] = 1.0f;
        break;
    case FORMAT_BGR:
        out[0] = m[2], out[1] = m[1], out[2] = m[0], out[3] = 1.0f;
        break;
    case FORMAT_RGBA_PREMULTIPLIED_ALPHA:
    case FORMAT_RGBA_POSTMULTIPLIED_ALPHA:
        out[0] = m[0], out[1] = m[1], out[2] = m[2], out[3] = m[3];
        break;
    case FORMAT_BGRA_PREMULTIPLIED_ALPHA:
    case FORMAT_BGRA_POSTMULTIPLIED_ALPHA:
        out[0] = m[2], out[1] = m[1], out[2] = m[0], out[3] = m[3];
        break;
    case FORMAT_GRAYSCALE:
        out[0] = out[1] = out[2] = m[0], out[3] = 1.0f;
        break;
    case FORMAT_RG:
        out[0] = m[0], out[1] = m[1], out[2] = 0.0f, out[3] = 1.0f;
        break;
    case FORMAT_R:
        out[0] = m[0], out[1] = out[2] = 0.0f, out[3] = 1.0f;
        break;
    }
}

// Google Test finds this by argument-dependent lookup, so it has to sit in the same namespace as
// LayoutCase. Failures then show the case name instead of a dump of the struct's bytes.
void PrintTo(const LayoutCase& c, std::ostream* os)
{
    *os << c.name;
}

class FlatInputLayoutTest : public FlatInputTest, public ::testing::WithParamInterface<LayoutCase> {};

// Runs once for each pairing of layout and component type, with the fixture's pool checks after
// each. It fills a small image, works out the expected RGBA on the CPU with expected_rgba(), and
// compares that with what the chain drew.
TEST_P(FlatInputLayoutTest, DeliversEveryComponentInPlace)
{
    const LayoutCase& c = GetParam();
    // Odd width: 8-bit RGB rows of 9 bytes need the unpack alignment of 1.
    // Two rows show the row order (first row in memory at y = 0).
    const unsigned width = 3, height = 2;
    // With six pixels, count runs from 6 for one component to 24 for four, which keeps the
    // generators below free of repeats.
    const unsigned components = memory_components(c.pixel_format);
    const size_t count = size_t(width) * height * components;

    // Distinct values per pixel and component; the float types include
    // values outside 0..1, which must come through unclamped.
    std::vector<float> values(count);
    // One of these is filled, depending on the type; shorts serves both normalised 16-bit values
    // and half bit patterns. They live to the end of the test because the input reads its pixels
    // during render(), not in the constructor.
    std::vector<uint8_t> bytes(count);
    std::vector<uint16_t> shorts(count);
    std::vector<float> floats(count);
    for (size_t i = 0; i < count; ++i) {
        switch (c.type) {
        case GL_UNSIGNED_BYTE:
            // 37 is odd, so the codes do not repeat within 256 steps. Component 7, for example, is
            // 272 % 256 = 16. Two swapped components therefore give a visible mismatch.
            bytes[i] = uint8_t((i * 37 + 13) % 256);
            values[i] = bytes[i] / 255.0f;
            break;
        case GL_UNSIGNED_SHORT:
            shorts[i] = uint16_t((i * 9973 + 1234) % 65536);
            values[i] = shorts[i] / 65535.0f;
            break;
        case GL_HALF_FLOAT:
            // Multiples of 1/256 are exact in half, as exact_half() requires. The first value is
            // -60/256, about -0.234, and component 13 is 317/256, about 1.238, so both sides of
            // 0..1 are covered once there are enough components.
            values[i] = (float(int(i * 29 % 400)) - 60.0f) / 256.0f;
            shorts[i] = exact_half(values[i]);
            break;
        case GL_FLOAT:
            // Starts at -100/499, about -0.2, and reaches 589/499, about 1.18, at component 13.
            // Most of these fractions are not exact in binary, unlike the half values.
            values[i] = (float(int(i * 53 % 700)) - 100.0f) / 499.0f;
            floats[i] = values[i];
            break;
        }
    }

    // Premultiplied pixels are linear light by contract.
    bool premultiplied = output_alpha_for(c.pixel_format) == OUTPUT_ALPHA_FORMAT_PREMULTIPLIED;
    const ImageFormat format = premultiplied ? ImageFormat{COLORSPACE_sRGB, GAMMA_LINEAR} : srgb_format;
    FlatInput* input = new FlatInput(format, c.pixel_format, c.type, width, height);
    switch (c.type) {
    case GL_UNSIGNED_BYTE:
        input->set_pixel_data(bytes.data());
        break;
    case GL_UNSIGNED_SHORT:
    case GL_HALF_FLOAT:
        input->set_pixel_data(shorts.data());
        break;
    case GL_FLOAT:
        input->set_pixel_data(floats.data());
        break;
    }
    // The output asks for the same colour format and alpha kind as the input has, so the expected
    // values can be the stored ones with no conversion worked in.
    build(input, new PassThroughEffect, format, output_alpha_for(c.pixel_format));
    // A float target is needed for the values below 0 and above 1; GL_RGBA8 would clamp them and
    // round the rest to 8 bits.
    RenderTarget target(GL_RGBA32F, width, height);
    ASSERT_TRUE(render(target));
    std::vector<float> got = target.read_float();

    // 8 bits: one code; 16-bit normalised: two codes; half: relative 1e-3;
    // float: the GL's own float precision.
    double tolerance = c.type == GL_UNSIGNED_BYTE    ? 1.0 / 255.0
                       : c.type == GL_UNSIGNED_SHORT ? 2.0 / 65535.0
                       : c.type == GL_HALF_FLOAT     ? 1e-3
                                                     : 1e-6;
    // Starts below zero so that even an exact match records a pixel for the message. Keeping the
    // largest error gives one report per layout instead of one per channel.
    double worst = -1.0;
    unsigned worst_x = 0, worst_y = 0, worst_ch = 0;
    float worst_expected = 0, worst_got = 0;
    for (unsigned y = 0; y < height; ++y) {
        for (unsigned x = 0; x < width; ++x) {
            float expected[4];
            // The two arrays have different strides: values has components floats per pixel, got
            // has four. For FORMAT_RG, pixel (1, 1) is number 4, so it starts at values[8] but at
            // got[16].
            expected_rgba(c.pixel_format, &values[(y * width + x) * components], expected);
            for (unsigned ch = 0; ch < 4; ++ch) {
                float g = got[(y * width + x) * 4 + ch];
                double err = std::fabs(double(g) - expected[ch]);
                if (c.type == GL_HALF_FLOAT) {
                    // Relative above magnitude 1 and absolute below it. Without the lower bound of
                    // 1, expected values of 0, such as the missing blue of FORMAT_RG, would divide
                    // by zero.
                    err /= std::max(1.0, std::fabs(double(expected[ch])));
                }
                if (err > worst) {
                    worst = err, worst_x = x, worst_y = y, worst_ch = ch, worst_expected = expected[ch], worst_got = g;
                }
            }
        }
    }
    EXPECT_LE(worst, tolerance) << "worst pixel (" << worst_x << ", " << worst_y << ") channel " << worst_ch
                                << ": expected " << worst_expected << ", got " << worst_got;
}

std::vector<LayoutCase> all_layouts()
{
    struct Named {
        const char* name;
        KelvoPixelFormat value;
    } layouts[] = {
        { "RGB", FORMAT_RGB },         { "RGBA_Premultiplied", FORMAT_RGBA_PREMULTIPLIED_ALPHA },
        { "RGBA", FORMAT_RGBA_POSTMULTIPLIED_ALPHA }, { "BGR", FORMAT_BGR },
        { "BGRA_Premultiplied", FORMAT_BGRA_PREMULTIPLIED_ALPHA }, { "BGRA", FORMAT_BGRA_POSTMULTIPLIED_ALPHA },
        { "Grayscale", FORMAT_GRAYSCALE }, { "RG", FORMAT_RG }, { "R", FORMAT_R },
    };
    struct NamedType {
        const char* name;
        GLenum value;
    } types[] = {
        { "UnsignedByte", GL_UNSIGNED_BYTE },
        { "UnsignedShort", GL_UNSIGNED_SHORT },
        { "HalfFloat", GL_HALF_FLOAT },
        { "Float", GL_FLOAT },
    };
    // Static because the cases hold c_str() pointers into these strings, and the tests run long
    // after this function has returned.
    static std::vector<std::string> names;
    std::vector<LayoutCase> cases;
    // Room for 9 * 4 = 36 names. If push_back had to reallocate, the strings would move, and short
    // ones such as R_Float may keep their characters inside the object, leaving earlier c_str()
    // pointers dangling.
    names.reserve(sizeof(layouts) / sizeof(layouts[0]) * sizeof(types) / sizeof(types[0]));
    for (const NamedType& t : types) {
        for (const Named& l : layouts) {
            // Also becomes the suffix of the test name, where Google Test requires uniqueness and
            // accepts letters, digits and underscores; a layout name with a space or a dash would
            // be rejected.
            names.push_back(std::string(l.name) + "_" + t.name);
            cases.push_back({ names.back().c_str(), l.value, t.value });
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(AllLayoutsAndTypes, FlatInputLayoutTest, ::testing::ValuesIn(all_layouts()),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// --- 8-bit round trip and linear light --------------------------------------

// All 256 codes in every channel, each channel in another order.
std::vector<uint8_t> all_codes_rgba()
{
    // One pixel for each code, in a 16 by 16 image. Pixel 12 is (12, 243, 87, 0): it keeps its
    // colour under zero alpha, so a detour through premultiplied alpha would lose it and fail the
    // exact round trip.
    std::vector<uint8_t> pixels(16 * 16 * 4);
    for (unsigned i = 0; i < 256; ++i) {
        pixels[i * 4 + 0] = uint8_t(i);
        pixels[i * 4 + 1] = uint8_t(255 - i);
        pixels[i * 4 + 2] = uint8_t(i * 7 + 3); // 7 is odd: a permutation
        pixels[i * 4 + 3] = uint8_t(i * 13 + 100);
    }
    return pixels;
}

TEST_F(FlatInputTest, RgbaEightBitPassThroughIsExact)
{
    std::vector<uint8_t> pixels = all_codes_rgba();
    FlatInput* input = new FlatInput(srgb_format, FORMAT_RGBA_POSTMULTIPLIED_ALPHA, GL_UNSIGNED_BYTE, 16, 16);
    input->set_pixel_data(pixels.data());
    build(input, new PassThroughEffect, srgb_format, OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED);
    RenderTarget target(GL_RGBA8, 16, 16);
    ASSERT_TRUE(render(target));
    std::vector<uint8_t> got = target.read_rgba8();
    // A row has 64 bytes, so byte 70 is pixel 17, which the message gives as (1, 1), channel 2.
    // ASSERT stops at the first mismatch instead of printing up to 1024 lines.
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(int(got[i]), int(pixels[i])) << "pixel (" << (i / 4) % 16 << ", " << i / 64 << ") channel "
                                               << i % 4;
    }
}

double linear_to_srgb(double c)
{
    // The sRGB encoding curve: a straight line near black, a power curve above. A linear 0.5 gives
    // about 0.735, or code 187.5. It is meant for colour; alpha is not gamma encoded and must not
    // go through it.
    return c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
}

TEST_F(FlatInputTest, LinearLightComesFromAnSrgbTexture)
{
    struct Case {
        KelvoPixelFormat pixel_format;
        // The sized format the texture must have for GL itself to decode sRGB when sampling.
        // FORMAT_BGR gets the three-component one, as its red and blue are swapped in the shader,
        // after the decode.
        GLint expected_internal_format;
    } cases[] = {
        { FORMAT_RGBA_POSTMULTIPLIED_ALPHA, GL_SRGB8_ALPHA8 },
        { FORMAT_BGR, GL_SRGB8 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pixel_format);
        std::vector<uint8_t> rgba = all_codes_rgba();
        std::vector<uint8_t> pixels;
        unsigned components = memory_components(c.pixel_format);
        for (unsigned i = 0; i < 256; ++i) {
            // Takes the leading bytes of each RGBA pixel as they are. For FORMAT_BGR the first
            // byte, which counts up with i, is therefore blue, and expected_rgba() puts it back in
            // the blue channel.
            pixels.insert(pixels.end(), &rgba[i * 4], &rgba[i * 4] + components);
        }
        FlatInput* input = new FlatInput(srgb_format, c.pixel_format, GL_UNSIGNED_BYTE, 16, 16);
        input->set_pixel_data(pixels.data());
        // What the finalisation asks of an input that can deliver linear
        // light to an effect that needs it; set here as well so that the
        // test does not depend on the format passes.
        ASSERT_TRUE(input->can_output_linear_gamma());
        ASSERT_TRUE(input->set_int("output_linear_gamma", 1));
        build(input, new LinearPassThroughEffect, { COLORSPACE_sRGB, GAMMA_LINEAR },
              OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED);
        // The input itself delivers linear light: no conversion effect.
        EXPECT_EQ(chain->get_nodes().size(), 2u);

        RenderTarget target(GL_RGBA32F, 16, 16);
        ASSERT_TRUE(render(target));
        std::vector<float> got = target.read_float();

        GLint internal_format = 0;
        // Asked after the render, because the input has no texture before its first upload. The
        // binding is put back to 0 so that the query leaves nothing behind.
        glBindTexture(GL_TEXTURE_2D, input->get_texture_num());
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &internal_format);
        glBindTexture(GL_TEXTURE_2D, 0);
        EXPECT_EQ(internal_format, c.expected_internal_format);

        // Compared in sRGB code values, re-encoding what the GL decoded: its
        // decode tables are within a fraction of a code of the curve (half a
        // code keeps neighbouring codes apart); a missing decode is off by
        // up to 60 codes.
        double worst = 0.0;
        unsigned worst_i = 0;
        for (unsigned i = 0; i < 256 * 4; ++i) {
            const uint8_t* p = &pixels[(i / 4) * components];
            // p is in memory order here; expected_rgba() does the reordering. The fourth byte is
            // read just for four-component layouts: for FORMAT_BGR it belongs to the next pixel,
            // and after the last one it lies past the end of the vector.
            float m[4] = { p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, components == 4 ? p[3] / 255.0f : 1.0f };
            float encoded[4];
            expected_rgba(c.pixel_format, m, encoded);
            // Channel 3 skips the curve, since sRGB textures store alpha linearly. The other three
            // are brought back to codes so that half a code means the same in dark and bright
            // pixels.
            double got_code = (i % 4 == 3) ? got[i] * 255.0 : linear_to_srgb(got[i]) * 255.0;
            double err = std::fabs(got_code - encoded[i % 4] * 255.0);
            if (err > worst) {
                worst = err, worst_i = i;
            }
        }
        EXPECT_LE(worst, 0.5) << "worst pixel " << worst_i / 4 << " channel " << worst_i % 4 << ": got "
                              << got[worst_i] << " (linear)";
        // Frees the first chain before the next case. Without this, build() would construct the
        // second chain while the first still held its texture in the pool.
        chain.reset();
    }
}

// --- Mipmaps -----------------------------------------------------------------

GLint texture_min_filter(GLuint texture)
{
    GLint filter = 0;
    glBindTexture(GL_TEXTURE_2D, texture);
    // Reads the filter from the texture object itself, which shows what the input set up, whatever
    // its parameters say by now.
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &filter);
    glBindTexture(GL_TEXTURE_2D, 0);
    return filter;
}

std::vector<uint8_t> texture_level_rgba8(GLuint texture, int level, int width, int height)
{
    // The caller passes the size of the level, not of the base image: level 1 of an 8 by 8 texture
    // is 4 by 4. GL writes the full level, so too small a size here would overrun the vector.
    std::vector<uint8_t> pixels(size_t(width) * height * 4);
    glBindTexture(GL_TEXTURE_2D, texture);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, level, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    return pixels;
}

TEST_F(FlatInputTest, MipmapsAreMadeWhenThePhaseAsksForThem)
{
    // Columns alternate 0 and 200: level 1 averages pairs to 100.
    std::vector<uint8_t> pixels(8 * 8 * 4);
    // Rows are 8 wide, an even number, so the parity of i is the parity of the column. Rows are
    // identical, so the vertical half of the averaging changes nothing.
    for (unsigned i = 0; i < 64; ++i) {
        uint8_t v = (i % 2) ? 200 : 0;
        pixels[i * 4 + 0] = pixels[i * 4 + 1] = pixels[i * 4 + 2] = v;
        pixels[i * 4 + 3] = 255;
    }
    FlatInput* input = new FlatInput(srgb_format, FORMAT_RGBA_POSTMULTIPLIED_ALPHA, GL_UNSIGNED_BYTE, 8, 8);
    input->set_pixel_data(pixels.data());
    // The test sets no parameter on the input: the request comes from the effect's needs_mipmaps()
    // and has to reach the input during finalisation, before the first upload.
    build(input, new MipmapPassThroughEffect, srgb_format, OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED);
    RenderTarget target(GL_RGBA8, 8, 8);
    ASSERT_TRUE(render(target));

    GLuint texture = input->get_texture_num();
    ASSERT_NE(texture, 0u);
    EXPECT_EQ(texture_min_filter(texture), GL_LINEAR_MIPMAP_NEAREST);
    std::vector<uint8_t> level1 = texture_level_rgba8(texture, 1, 4, 4);
    for (unsigned i = 0; i < 16; ++i) {
        // The average is taken on stored codes, since linear light was not asked for: (0 + 200) /
        // 2 = 100. Averaging in linear light would give about 146. The margin of 1 leaves room for
        // the GL's rounding.
        EXPECT_NEAR(level1[i * 4], 100, 1) << "level 1 texel " << i;
    }
}

TEST_F(FlatInputTest, MipmapRequestTakesEffectOnlyWithTheNextTexture)
{
    std::vector<uint8_t> pixels(8 * 8 * 4, 255);
    FlatInput* input = new FlatInput(srgb_format, FORMAT_RGBA_POSTMULTIPLIED_ALPHA, GL_UNSIGNED_BYTE, 8, 8);
    input->set_pixel_data(pixels.data());
    build(input, new PassThroughEffect, srgb_format, OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED);
    RenderTarget target(GL_RGBA8, 8, 8);
    ASSERT_TRUE(render(target));
    GLuint first = input->get_texture_num();
    EXPECT_EQ(texture_min_filter(first), GL_LINEAR);

    // The parameter is accepted at once but is looked at when a texture is set up. The render that
    // follows just binds the existing one, so both its name and its filter stay as they were.
    ASSERT_TRUE(input->set_int("needs_mipmaps", 1));
    ASSERT_TRUE(render(target));
    EXPECT_EQ(input->get_texture_num(), first);
    EXPECT_EQ(texture_min_filter(first), GL_LINEAR);

    // Hands the old texture back, so the next render has to set one up and applies the new filter.
    input->invalidate_pixel_data();
    ASSERT_TRUE(render(target));
    // Not compared with first, because the pool may well hand out the same texture again.
    ASSERT_NE(input->get_texture_num(), 0u);
    EXPECT_EQ(texture_min_filter(input->get_texture_num()), GL_LINEAR_MIPMAP_NEAREST);
}

// --- Per-frame upload --------------------------------------------------------

TEST_F(FlatInputTest, UploadsOncePerFrameAndAgainAfterInvalidate)
{
    std::vector<uint8_t> frame_a(4 * 2 * 4, 10), frame_b(4 * 2 * 4, 250);
    FlatInput* input = new FlatInput(srgb_format, FORMAT_RGBA_POSTMULTIPLIED_ALPHA, GL_UNSIGNED_BYTE, 4, 2);
    input->set_pixel_data(frame_a.data());
    build(input, new PassThroughEffect, srgb_format, OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED);
    RenderTarget target(GL_RGBA8, 4, 2);

    ASSERT_TRUE(render(target));
    EXPECT_EQ(target.read_rgba8()[0], 10);
    GLuint first = input->get_texture_num();
    // Taken after the first render, as the baseline for the check at the end that the second
    // upload created nothing new.
    size_t textures_created = pool->num_textures_created();

    // Without invalidate_pixel_data the texture is only bound again: new
    // content in the same buffer does not reach the output.
    std::fill(frame_a.begin(), frame_a.end(), 99);
    ASSERT_TRUE(render(target));
    EXPECT_EQ(target.read_rgba8()[0], 10);
    EXPECT_EQ(input->get_texture_num(), first);

    // The next frame: new pointer, invalidate, render uploads it.
    input->set_pixel_data(frame_b.data());
    // Needed in addition to the new pointer: it is what makes the next render upload. The two
    // checks below show that the texture goes back to the pool right here, not at that render.
    input->invalidate_pixel_data();
    EXPECT_EQ(input->get_texture_num(), 0u);
    EXPECT_EQ(pool->num_textures_in_use(), 0u);
    ASSERT_TRUE(render(target));
    std::vector<uint8_t> got = target.read_rgba8();
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], 250) << "byte " << i;
    }
    // The texture came back from the pool's free list.
    EXPECT_EQ(pool->num_textures_created(), textures_created);
    // This one is the input's. The render target belongs to the test and is not counted, as the
    // zero after the invalidation shows.
    EXPECT_EQ(pool->num_textures_in_use(), 1u);
}

TEST_F(FlatInputTest, InvalidateBeforeAnyPixelsKeepsTheTexture)
{
    testutil::LogCapture log;
    FlatInput* input = new FlatInput(srgb_format, FORMAT_RGBA_POSTMULTIPLIED_ALPHA, GL_UNSIGNED_BYTE, 4, 2);
    build(input, new PassThroughEffect, srgb_format, OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED);
    RenderTarget target(GL_RGBA8, 4, 2);
    ASSERT_TRUE(render(target));
    GLuint first = input->get_texture_num();
    ASSERT_NE(first, 0u);
    // With no pixels set there is nothing to upload again, so the call leaves the texture in
    // place, unlike in the test above, where pixels had been set.
    input->invalidate_pixel_data();
    EXPECT_EQ(input->get_texture_num(), first);
}

// --- Host input that must not stop the process -------------------------------

TEST_F(FlatInputTest, MissingPixelsGiveZerosNotAReadFromAddressZero)
{
    // Leave a non-zero texture of the same key in the pool's free list: the
    // input must not show what a previous user left in it.
    GLuint stale = pool->create_2d_texture(GL_RGBA8, 4, 2);
    std::vector<uint8_t> junk(4 * 2 * 4, 0xAB);
    glBindTexture(GL_TEXTURE_2D, stale);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 4, 2, GL_RGBA, GL_UNSIGNED_BYTE, junk.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    pool->release_2d_texture(stale);

    testutil::LogCapture log;
    FlatInput* input = new FlatInput(srgb_format, FORMAT_RGBA_POSTMULTIPLIED_ALPHA, GL_UNSIGNED_BYTE, 4, 2);
    build(input, new PassThroughEffect, srgb_format, OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED);
    RenderTarget target(GL_RGBA8, 4, 2);
    ASSERT_TRUE(render(target));
    // Guards the premise of the test: if the input had received a different texture, the zeros
    // below would not prove that old content is cleared.
    EXPECT_EQ(input->get_texture_num(), stale);
    std::vector<uint8_t> got = target.read_rgba8();
    for (size_t i = 0; i < got.size(); ++i) {
        // Alpha is checked as well, so the result is transparent black, not opaque black.
        ASSERT_EQ(got[i], 0) << "byte " << i;
    }
    EXPECT_NE(log.text().find("no pixel data"), std::string::npos) << log.text();
}

TEST_F(FlatInputTest, ZeroSizeIsRefusedWithoutStopping)
{
    testutil::LogCapture log;
    // Real pixels are supplied so that the refusal can be put down to the width of 0 and not to
    // missing data.
    std::vector<uint8_t> pixels(16, 255);
    FlatInput* input = new FlatInput(srgb_format, FORMAT_RGBA_POSTMULTIPLIED_ALPHA, GL_UNSIGNED_BYTE, 0, 4);
    input->set_pixel_data(pixels.data());
    // Built by hand with a valid 4 by 4 size, since build() would pass the input's zero width to
    // the chain and also expect the finalisation to succeed.
    chain.reset(new EffectChain(4, 4, pool.get()));
    chain->add_input(input);
    chain->add_effect(new PassThroughEffect, input);
    chain->add_output(srgb_format, OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED);
    chain->finalize();
    RenderTarget target(GL_RGBA8, 4, 4);
    // The failure has to arrive as a return value, with no texture taken from the pool and
    // something written to the log.
    EXPECT_FALSE(render(target));
    EXPECT_EQ(input->get_texture_num(), 0u);
    EXPECT_FALSE(log.text().empty());
}

TEST_F(FlatInputTest, SizeBeyondTheTextureLimitIsLoggedAndLeftEmpty)
{
    // The limit depends on the driver, so it is queried. One is added after the cast to unsigned,
    // which avoids signed overflow whatever the driver reports.
    GLint max_size = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
    testutil::LogCapture log;
    // No pixel buffer is needed: the size is refused before any upload.
    FlatInput* input = new FlatInput(srgb_format, FORMAT_RGBA_POSTMULTIPLIED_ALPHA, GL_UNSIGNED_BYTE, 1,
                                     unsigned(max_size) + 1);
    build(input, new PassThroughEffect, srgb_format, OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED);
    // The target's size is independent of the input's; one as tall as the input would itself be
    // over the limit.
    RenderTarget target(GL_RGBA8, 2, 2);
    // Unlike a zero size, this does not fail the render: the frame is drawn with the input left
    // without a texture.
    EXPECT_TRUE(render(target));
    EXPECT_EQ(input->get_texture_num(), 0u);
    // Matches up to the width, as the height in the message varies with the driver's limit.
    EXPECT_NE(log.text().find("cannot make a 1 x"), std::string::npos) << log.text();
    // No GL error may be pending, which fits a size refused before it reaches GL; a failed texture
    // allocation would have left one.
    EXPECT_EQ(testutil::drain_gl_errors(), GLenum(GL_NO_ERROR));
}

} // namespace
