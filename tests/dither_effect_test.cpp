// The dither effect's noise texture and uniforms are read back from GL after
// set_gl_state() on a program assembled from the effect's own texts; the
// rendering tests run it at the end of a chain and read 8-bit pixels back.
//
// The noise texture is stored as half floats, so texels are compared with
// the generator's single-precision values within half precision.
#include "kelvo/dither_effect.h"
#include "kelvo/effect_chain.h"
#include "kelvo/flat_input.h"
#include "kelvo/image_format.h"
#include "kelvo/init.h"
#include "kelvo/util.h"
#include "gl_test_util.h"

#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The snippet as this effect must emit it after the NEED_EXPLICIT_ROUND line.
const char expected_snippet[] =
    "\n uniform sampler2D PREFIX(dither_tex); \n uniform vec2 PREFIX(tc_scale); \n uniform float "
    "PREFIX(round_fac), PREFIX(inv_round_fac); \n \n vec4 FUNCNAME(vec2 tc) {\n vec4 result = INPUT(tc);\n \n "
    "result.rgb += tex2D(PREFIX(dither_tex), tc * PREFIX(tc_scale)).xxx; \n \n \n#if NEED_EXPLICIT_ROUND\n result "
    "= round(result * vec4(PREFIX(round_fac))) * vec4(PREFIX(inv_round_fac));\n \n#endif\n \n return result; \n "
    "}\n";

// The generator as described for the effect: seed (width << 16) ^ height,
// x = (x * 1103515245 + 12345) & 0x7fffffff, texel (x / 2^31 - 0.5) / 2^bits,
// row by row.
std::vector<float> reference_noise(int width, int height, int num_bits)
{
    const int tw = std::min(width, 128), th = std::min(height, 128);
    std::vector<float> texels;
    uint32_t seed = (uint32_t(width) << 16) ^ uint32_t(height);
    for (int i = 0; i < tw * th; ++i) {
        seed = (seed * 1103515245u + 12345u) & 0x7fffffffu;
        texels.push_back((float(seed) * 0x1p-31f - 0.5f) / float(1u << num_bits));
    }
    return texels;
}

// Half precision of a stored texel: 11 significant bits, subnormals below
// 2^-14 with a step of 2^-24.
bool within_half_precision(float got, float expected)
{
    return std::fabs(got - expected) <= std::max(std::fabs(expected) * 0x1p-11f, 0x1p-25f);
}

class DitherEffectTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(testutil::drain_gl_errors(), GLenum(GL_NO_ERROR)); }

    void TearDown() override
    {
        if (program != 0) {
            glUseProgram(0);
            glDeleteProgram(program);
        }
        glActiveTexture(GL_TEXTURE0);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }

    // Links the effect's uniform declarations and snippet, with PREFIX
    // expanded to "dith", FUNCNAME and INPUT defined, into a program, and
    // makes it current. The snippet is taken as for a GPU that rounds wrongly
    // on store: only then does the program read (and GL keep) "round_fac"
    // and "inv_round_fac".
    void link_program(kelvo::DitherEffect* effect)
    {
        kelvo::kelvo_num_wrongly_rounded = 1;
        std::string body = effect->output_convenience_uniforms() + effect->output_fragment_shader();
        kelvo::kelvo_num_wrongly_rounded = 0;
        body = kelvo::replace_prefix(body, "dith");
        const std::string frag = "#version 130\n"
                                 "#define tex2D texture\n"
                                 "#define FUNCNAME dith_main\n"
                                 "#define INPUT dith_input\n"
                                 "vec4 dith_input(vec2 tc) { return vec4(tc, 0.5, 1.0); }\n" +
                                 body +
                                 "out vec4 frag_color;\n"
                                 "void main() { frag_color = dith_main(gl_FragCoord.xy / 64.0); }\n";
        const std::string vert = "#version 130\n"
                                 "in vec2 position;\n"
                                 "void main() { gl_Position = vec4(position, 0.0, 1.0); }\n";
        GLuint fs = kelvo::compile_shader(frag, GL_FRAGMENT_SHADER);
        GLuint vs = kelvo::compile_shader(vert, GL_VERTEX_SHADER);
        ASSERT_NE(fs, 0u) << frag;
        ASSERT_NE(vs, 0u);
        program = glCreateProgram();
        glAttachShader(program, vs);
        glAttachShader(program, fs);
        glLinkProgram(program);
        glDeleteShader(vs);
        glDeleteShader(fs);
        GLint linked = GL_FALSE;
        glGetProgramiv(program, GL_LINK_STATUS, &linked);
        ASSERT_EQ(linked, GL_TRUE);
        glUseProgram(program);
    }

    GLint uniform(const char* name) { return glGetUniformLocation(program, name); }

    float uniform_float(const char* name)
    {
        float value = NAN;
        const GLint location = uniform(name);
        EXPECT_GE(location, 0) << name << " is not in the program";
        if (location >= 0) {
            glGetUniformfv(program, location, &value);
        }
        return value;
    }

    // The texture bound to a unit, its size and its texels.
    struct Texture {
        GLuint name = 0;
        int width = 0, height = 0;
        GLint internal_format = 0;
        std::vector<float> texels;
    };

    Texture bound_texture(unsigned unit)
    {
        Texture t;
        glActiveTexture(GL_TEXTURE0 + unit);
        GLint name = 0;
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &name);
        t.name = GLuint(name);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &t.width);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &t.height);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &t.internal_format);
        t.texels.assign(size_t(t.width) * size_t(t.height), NAN);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_FLOAT, t.texels.data());
        return t;
    }

    // Every texel against the reference generator; reports the worst one.
    void expect_noise(const Texture& t, int width, int height, int num_bits)
    {
        const std::vector<float> expected = reference_noise(width, height, num_bits);
        ASSERT_EQ(t.texels.size(), expected.size());
        size_t worst = 0;
        float worst_error = 0.0f;
        for (size_t i = 0; i < expected.size(); ++i) {
            const float error = std::fabs(t.texels[i] - expected[i]);
            if (!within_half_precision(t.texels[i], expected[i]) && error > worst_error) {
                worst = i;
                worst_error = error;
            }
        }
        EXPECT_EQ(worst_error, 0.0f) << "texel (" << worst % size_t(t.width) << ", " << worst / size_t(t.width)
                                     << "): expected " << expected[worst] << ", got " << t.texels[worst];
    }

    GLuint program = 0;
};

TEST_F(DitherEffectTest, AnswersAndSnippet)
{
    kelvo::DitherEffect effect;
    EXPECT_EQ(effect.effect_type_id(), "DitherEffect");
    EXPECT_EQ(effect.alpha_handling(), kelvo::Effect::DONT_CARE_ALPHA_TYPE);
    EXPECT_TRUE(effect.needs_linear_light());
    EXPECT_TRUE(effect.needs_srgb_primaries());
    EXPECT_EQ(effect.num_inputs(), 1u);
    EXPECT_EQ(effect.output_convenience_uniforms(), "uniform int PREFIX(num_bits);\n"
                                                    "uniform int PREFIX(output_height);\n"
                                                    "uniform int PREFIX(output_width);\n");
    EXPECT_TRUE(effect.set_int("num_bits", 10));
    EXPECT_FALSE(effect.set_float("num_bits", 10.0f));

    ASSERT_EQ(kelvo::kelvo_num_wrongly_rounded, 0);
    EXPECT_EQ(effect.output_fragment_shader(), std::string("#define NEED_EXPLICIT_ROUND 0\n") + expected_snippet);

    // A GPU that rounds wrongly on store gets the rounding in the shader, if
    // the shader can round; without shader rounding it stays off.
    kelvo::kelvo_num_wrongly_rounded = 1;
    const std::string with_defect = effect.output_fragment_shader();
    kelvo::kelvo_shader_rounding_supported = false;
    const std::string without_rounding = effect.output_fragment_shader();
    kelvo::kelvo_shader_rounding_supported = true;
    kelvo::kelvo_num_wrongly_rounded = 0;
    EXPECT_EQ(with_defect, std::string("#define NEED_EXPLICIT_ROUND 1\n") + expected_snippet);
    EXPECT_EQ(without_rounding, std::string("#define NEED_EXPLICIT_ROUND 0\n") + expected_snippet);
}

TEST_F(DitherEffectTest, DefaultConfigurationTextureAndUniforms)
{
    kelvo::DitherEffect effect;
    ASSERT_NO_FATAL_FAILURE(link_program(&effect));
    unsigned sampler_num = 2;
    effect.set_gl_state(program, "dith", &sampler_num);
    EXPECT_EQ(sampler_num, 3u);

    GLint dither_tex = -1;
    glGetUniformiv(program, uniform("dith_dither_tex"), &dither_tex);
    EXPECT_EQ(dither_tex, 2);
    float tc_scale[2] = {NAN, NAN};
    glGetUniformfv(program, uniform("dith_tc_scale"), tc_scale);
    EXPECT_EQ(tc_scale[0], 10.0f);
    EXPECT_EQ(tc_scale[1], 5.625f);
    EXPECT_EQ(uniform_float("dith_round_fac"), 255.0f);
    EXPECT_EQ(uniform_float("dith_inv_round_fac"), 1.0f / 255.0f);

    const Texture t = bound_texture(2);
    EXPECT_NE(t.name, 0u);
    EXPECT_EQ(t.width, 128);
    EXPECT_EQ(t.height, 128);
    EXPECT_EQ(t.internal_format, GL_R16F);
    ASSERT_EQ(t.texels.size(), 128u * 128u);
    // The seed of 1280 x 720 is 83886800; its first two outputs.
    EXPECT_TRUE(within_half_precision(t.texels[0], -0.00101510f)) << t.texels[0];
    EXPECT_TRUE(within_half_precision(t.texels[1], 0.00031070f)) << t.texels[1];
    expect_noise(t, 1280, 720, 8);
    // At most half an 8-bit step either way, and not a constant.
    float lowest = 1, highest = -1;
    for (float v : t.texels) {
        lowest = std::min(lowest, v);
        highest = std::max(highest, v);
    }
    EXPECT_GE(lowest, -0.5f / 256.0f);
    EXPECT_LE(highest, 0.5f / 256.0f);
    EXPECT_LT(lowest, -0.4f / 256.0f);
    EXPECT_GT(highest, 0.4f / 256.0f);
}

TEST_F(DitherEffectTest, SmallOutputGetsATextureOfItsOwnSize)
{
    kelvo::DitherEffect effect;
    ASSERT_TRUE(effect.set_int("output_width", 100));
    ASSERT_TRUE(effect.set_int("output_height", 50));
    ASSERT_NO_FATAL_FAILURE(link_program(&effect));
    unsigned sampler_num = 0;
    effect.set_gl_state(program, "dith", &sampler_num);
    EXPECT_EQ(sampler_num, 1u);

    float tc_scale[2] = {NAN, NAN};
    glGetUniformfv(program, uniform("dith_tc_scale"), tc_scale);
    EXPECT_EQ(tc_scale[0], 1.0f);
    EXPECT_EQ(tc_scale[1], 1.0f);
    const Texture t = bound_texture(0);
    EXPECT_EQ(t.width, 100);
    EXPECT_EQ(t.height, 50);
    expect_noise(t, 100, 50, 8);
}

TEST_F(DitherEffectTest, RebuildsOnlyWhenSizeOrBitDepthChange)
{
    kelvo::DitherEffect effect;
    ASSERT_TRUE(effect.set_int("output_width", 64));
    ASSERT_TRUE(effect.set_int("output_height", 32));
    ASSERT_NO_FATAL_FAILURE(link_program(&effect));
    unsigned sampler_num = 0;
    effect.set_gl_state(program, "dith", &sampler_num);
    const Texture first = bound_texture(0);

    // Mark the texture: a rebuild would overwrite the mark.
    const float mark = 0.25f;
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RED, GL_FLOAT, &mark);
    ASSERT_TRUE(effect.set_int("output_width", 64));
    ASSERT_TRUE(effect.set_int("output_height", 32));
    ASSERT_TRUE(effect.set_int("num_bits", 8));
    sampler_num = 0;
    effect.set_gl_state(program, "dith", &sampler_num);
    const Texture unchanged = bound_texture(0);
    EXPECT_EQ(unchanged.name, first.name);
    EXPECT_EQ(unchanged.texels[0], mark);

    // Same size, 10 bits: the same pattern at a quarter of the amplitude.
    ASSERT_TRUE(effect.set_int("num_bits", 10));
    sampler_num = 0;
    effect.set_gl_state(program, "dith", &sampler_num);
    EXPECT_EQ(uniform_float("dith_round_fac"), 1023.0f);
    EXPECT_EQ(uniform_float("dith_inv_round_fac"), 1.0f / 1023.0f);
    const Texture ten_bits = bound_texture(0);
    EXPECT_EQ(ten_bits.name, first.name);
    ASSERT_EQ(ten_bits.texels.size(), first.texels.size());
    for (size_t i = 0; i < first.texels.size(); ++i) {
        ASSERT_TRUE(within_half_precision(ten_bits.texels[i], first.texels[i] / 4.0f))
            << "texel " << i << ": 8-bit " << first.texels[i] << ", 10-bit " << ten_bits.texels[i];
    }

    // Another width seeds another pattern.
    ASSERT_TRUE(effect.set_int("output_width", 65));
    sampler_num = 0;
    effect.set_gl_state(program, "dith", &sampler_num);
    const Texture wider = bound_texture(0);
    EXPECT_EQ(wider.width, 65);
    expect_noise(wider, 65, 32, 10);
}

TEST_F(DitherEffectTest, EveryBitDepthGetsAnExactStep)
{
    // From 31 bits on, 1 << num_bits no longer fits an int.
    struct Case {
        int num_bits;
        float amplitude;
        float round_fac;
    };
    const Case cases[] = {
        {1, 0.5f, 1.0f},
        {16, 0x1p-16f, 65535.0f},
        {31, 0x1p-31f, 0x1p31f},
        {32, 0x1p-32f, 0x1p32f},
        {40, 0x1p-40f, 0x1p40f},
    };
    for (const Case& c : cases) {
        kelvo::DitherEffect effect;
        ASSERT_TRUE(effect.set_int("output_width", 8));
        ASSERT_TRUE(effect.set_int("output_height", 4));
        ASSERT_TRUE(effect.set_int("num_bits", c.num_bits));
        ASSERT_NO_FATAL_FAILURE(link_program(&effect));
        unsigned sampler_num = 0;
        effect.set_gl_state(program, "dith", &sampler_num);
        EXPECT_EQ(uniform_float("dith_round_fac"), c.round_fac) << c.num_bits << " bits";
        EXPECT_EQ(uniform_float("dith_inv_round_fac"), 1.0f / c.round_fac) << c.num_bits << " bits";
        const Texture t = bound_texture(0);
        const std::vector<float> unit = reference_noise(8, 4, 0); // amplitude 1
        for (size_t i = 0; i < unit.size(); ++i) {
            const float expected = unit[i] * c.amplitude;
            // Half floats flush what lies far below their subnormals.
            EXPECT_NEAR(t.texels[i], expected, std::max(std::fabs(expected) * 0x1p-11f, 0x1p-25f))
                << c.num_bits << " bits, texel " << i;
        }
        glUseProgram(0);
        glDeleteProgram(program);
        program = 0;
    }
}

TEST_F(DitherEffectTest, TwoEffectsOfOneSizeShareThePattern)
{
    kelvo::DitherEffect a, b;
    for (kelvo::DitherEffect* e : {&a, &b}) {
        ASSERT_TRUE(e->set_int("output_width", 300));
        ASSERT_TRUE(e->set_int("output_height", 200));
    }
    ASSERT_NO_FATAL_FAILURE(link_program(&a));
    unsigned sampler_num = 0;
    a.set_gl_state(program, "dith", &sampler_num);
    b.set_gl_state(program, "dith", &sampler_num);
    EXPECT_EQ(sampler_num, 2u);
    const Texture ta = bound_texture(0);
    const Texture tb = bound_texture(1);
    EXPECT_NE(ta.name, tb.name);
    EXPECT_EQ(ta.texels, tb.texels);
    expect_noise(ta, 300, 200, 8);
}

// Renders float RGBA pixels (premultiplied, alpha 1, linear light in sRGB
// primaries: the finalisation inserts no conversion) through a chain, with a
// dither effect for the output size in front of the output when dither is
// set, into a target of internal_format, and reads it back. Linear light
// matters: the noise then lands on the output's own code values.
struct Render {
    bool ok = false;
    std::vector<uint8_t> rgba8;
    std::vector<float> rgba_float;
};

Render render_chain(const std::vector<float>& pixels, unsigned width, unsigned height, bool dither,
                    GLenum internal_format)
{
    Render result;
    testutil::LogCapture log;
    const kelvo::ImageFormat format = {kelvo::COLORSPACE_sRGB, kelvo::GAMMA_LINEAR};
    kelvo::EffectChain chain(static_cast<float>(width), static_cast<float>(height));
    kelvo::FlatInput* input =
        new kelvo::FlatInput(format, kelvo::FORMAT_RGBA_PREMULTIPLIED_ALPHA, GL_FLOAT, width, height);
    chain.add_input(input);
    input->set_pixel_data(pixels.data());
    if (dither) {
        kelvo::DitherEffect* effect = new kelvo::DitherEffect;
        chain.add_effect(effect, input);
        EXPECT_TRUE(effect->set_int("output_width", int(width)));
        EXPECT_TRUE(effect->set_int("output_height", int(height)));
    }
    chain.add_output(format, kelvo::OUTPUT_ALPHA_FORMAT_PREMULTIPLIED);
    chain.finalize();
    if (!chain.is_finalized()) {
        ADD_FAILURE() << "chain not finalised; log:\n" << log.text();
        return result;
    }
    EXPECT_EQ(chain.get_nodes().size(), dither ? 2u : 1u) << "the finalisation inserted conversions";

    GLuint texture = 0, fbo = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, internal_format, width, height, 0, GL_RGBA, GL_FLOAT, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);

    result.ok = chain.render_to_fbo(fbo, width, height);
    EXPECT_TRUE(result.ok) << log.text();
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    if (internal_format == GL_RGBA8) {
        result.rgba8 = testutil::read_rgba8(int(width), int(height));
    } else {
        result.rgba_float = testutil::read_rgba_float(int(width), int(height));
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &texture);
    EXPECT_EQ(log.text().find("GL error"), std::string::npos) << log.text();
    return result;
}

// A smooth ramp per channel, finer than 8-bit steps, alpha 1.
std::vector<float> ramp(unsigned width, unsigned height)
{
    std::vector<float> pixels;
    for (unsigned y = 0; y < height; ++y) {
        for (unsigned x = 0; x < width; ++x) {
            const float t = float(y * width + x) / float(width * height);
            pixels.insert(pixels.end(), {t, 1.0f - t, 0.25f + 0.5f * t, 1.0f});
        }
    }
    return pixels;
}

class DitherRenderTest : public DitherEffectTest {};

TEST_F(DitherRenderTest, EightBitOutputMovesAtMostOneLevel)
{
    // Wider than one noise tile, so the pattern repeats across the image.
    const unsigned width = 200, height = 60;
    const std::vector<float> pixels = ramp(width, height);
    const Render plain = render_chain(pixels, width, height, false, GL_RGBA8);
    const Render dithered = render_chain(pixels, width, height, true, GL_RGBA8);
    ASSERT_TRUE(plain.ok && dithered.ok);

    int worst = 0;
    size_t worst_index = 0;
    size_t changed = 0;
    for (size_t i = 0; i < plain.rgba8.size(); ++i) {
        const int diff = std::abs(int(dithered.rgba8[i]) - int(plain.rgba8[i]));
        if (i % 4 == 3) {
            ASSERT_EQ(dithered.rgba8[i], 255) << "alpha of pixel " << i / 4;
            continue;
        }
        changed += diff != 0;
        if (diff > worst) {
            worst = diff;
            worst_index = i;
        }
    }
    const size_t pixel = worst_index / 4;
    EXPECT_LE(worst, 1) << "worst at x=" << pixel % width << " y=" << pixel / width << " channel "
                        << worst_index % 4 << ": undithered " << int(plain.rgba8[worst_index]) << ", dithered "
                        << int(dithered.rgba8[worst_index]);
    // Noise of up to half a step moves roughly half of the values whose
    // fraction is near one half: a quarter of all channels, give or take.
    EXPECT_GT(changed, plain.rgba8.size() * 3 / 4 / 10) << changed << " channels changed";
}

TEST_F(DitherRenderTest, FlatFieldAveragesToItsValueBetweenTwoLevels)
{
    // 100.25 steps: undithered every pixel stores 100; dithered, a pixel
    // stores 101 exactly where its noise texel lifts it past 100.5, about a
    // quarter of them, so the mean keeps the quarter step that plain
    // rounding drops. The image spans more than one noise tile each way, to
    // show one texel per pixel and the repeat.
    const unsigned width = 300, height = 160;
    const float value = 100.25f / 255.0f;
    std::vector<float> pixels;
    for (unsigned i = 0; i < width * height; ++i) {
        pixels.insert(pixels.end(), {value, value, value, 1.0f});
    }
    const Render plain = render_chain(pixels, width, height, false, GL_RGBA8);
    const Render dithered = render_chain(pixels, width, height, true, GL_RGBA8);
    ASSERT_TRUE(plain.ok && dithered.ok);

    const std::vector<float> noise = reference_noise(int(width), int(height), 8);
    size_t high = 0;
    for (unsigned y = 0; y < height; ++y) {
        for (unsigned x = 0; x < width; ++x) {
            const size_t i = (size_t(y) * width + x) * 4;
            ASSERT_EQ(plain.rgba8[i], 100);
            // The same noise on all three colour channels.
            ASSERT_EQ(dithered.rgba8[i + 1], dithered.rgba8[i]) << "x=" << x << " y=" << y;
            ASSERT_EQ(dithered.rgba8[i + 2], dithered.rgba8[i]) << "x=" << x << " y=" << y;
            high += dithered.rgba8[i] == 101;
            const float steps = noise[(y % 128) * 128 + x % 128] * 255.0f;
            if (std::fabs(steps - 0.25f) < 0.01f) {
                continue; // too close to call after half-float storage
            }
            ASSERT_EQ(int(dithered.rgba8[i]), steps > 0.25f ? 101 : 100)
                << "x=" << x << " y=" << y << ": noise " << steps << " steps";
        }
    }
    const double fraction = double(high) / double(width * height);
    EXPECT_GT(fraction, 0.20);
    EXPECT_LT(fraction, 0.30);
}

TEST_F(DitherRenderTest, ExplicitRoundingStoresWholeLevels)
{
    // As on a GPU that rounds wrongly on store: the shader rounds itself, so
    // a float target receives whole 8-bit levels.
    const unsigned width = 150, height = 20;
    const std::vector<float> pixels = ramp(width, height);
    kelvo::kelvo_num_wrongly_rounded = 1;
    const Render rounded = render_chain(pixels, width, height, true, GL_RGBA32F);
    kelvo::kelvo_num_wrongly_rounded = 0;
    ASSERT_TRUE(rounded.ok);
    for (size_t i = 0; i < pixels.size(); ++i) {
        const float level = rounded.rgba_float[i] * 255.0f;
        ASSERT_NEAR(level, std::round(level), 1e-3) << "pixel " << i / 4 << " channel " << i % 4;
        // Within half a step of noise plus half a step of rounding.
        ASSERT_LE(std::fabs(rounded.rgba_float[i] - pixels[i]), 1.0f / 255.0f)
            << "pixel " << i / 4 << " channel " << i % 4;
    }
}

} // namespace
