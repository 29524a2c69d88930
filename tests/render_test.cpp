// Rendering: pixels read back through the phases, iResolution, the size
// rules for intermediate targets, texture units, viewports, refused renders
// and the steady state (no GL object made after the first frame).
//
// Not covered here: the count of glGenerateMipmap calls per render (no GL
// call hook in this test harness).
#include "kelvo/effect_chain.h"
#include "kelvo/flat_input.h"
#include "kelvo/resource_pool.h"

#include "chain_test_util.h"
#include "gl_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using chaintest::TestEffect;
using chaintest::TestInput;
using kelvo::EffectChain;
using kelvo::Node;
using kelvo::Phase;

// Input and output of the read-back tests share this format, so the conversions on the way in and
// out cancel and the pixels can be compared with the source bytes.
const kelvo::ImageFormat kSrgb = {kelvo::COLORSPACE_sRGB, kelvo::GAMMA_sRGB};

// A texture and the framebuffer object that draws into it, 0 meaning none. Tests hold copies of
// the GL names only; the fixture's list is what gets released, so a test must not release its own
// copy.
struct Target {
    GLuint texture = 0;
    GLuint fbo = 0;
};

// Shared ground of the render tests: one pool per test, and the targets taken from it. Chains are
// locals of the test body, so they are destroyed before TearDown runs and before the pool they
// point to goes away.
class RenderTest : public ::testing::Test {
protected:
    // Runs even when an ASSERT has left the test body early, so targets still go back to the pool.
    void TearDown() override
    {
        // Each framebuffer goes back before the texture attached to it.
        for (const Target& t : targets) {
            pool.release_fbo(t.fbo);
            pool.release_2d_texture(t.texture);
        }
        // A GL error still pending at this point fails the test, even if its pixels were right.
        EXPECT_EQ(testutil::drain_gl_errors(), static_cast<GLenum>(GL_NO_ERROR));
    }

    // Takes a texture and framebuffer from the pool and clears them to transparent black, so a
    // pixel that no render touched reads as 0. It leaves framebuffer 0 bound and the clear colour
    // at zero; ViewportRules relies on both the cleared pixels and the colour.
    Target make_target(GLenum internal_format, int width, int height)
    {
        Target t;
        t.texture = pool.create_2d_texture(internal_format, width, height);
        t.fbo = pool.create_fbo(t.texture);
        targets.push_back(t);
        glBindFramebuffer(GL_FRAMEBUFFER, t.fbo);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        return t;
    }

    // Four bytes per pixel, row after row: pixel (x, y) starts at (y * width + x) * 4. Width and
    // height should be those of the target, since the read covers that area of the bound
    // framebuffer.
    std::vector<uint8_t> read8(const Target& t, int width, int height)
    {
        glBindFramebuffer(GL_FRAMEBUFFER, t.fbo);
        std::vector<uint8_t> pixels = testutil::read_rgba8(width, height);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        return pixels;
    }

    // Same layout as read8 but in floats, for a float target whose values should not be rounded to
    // 8 bits first.
    std::vector<float> read_float(const Target& t, int width, int height)
    {
        glBindFramebuffer(GL_FRAMEBUFFER, t.fbo);
        std::vector<float> pixels = testutil::read_rgba_float(width, height);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        return pixels;
    }

    // Chains take its address, so it has to outlive them.
    kelvo::ResourcePool pool;
    std::vector<Target> targets;
};

// Worst pixel of an 8-bit comparison, as a message.
::testing::AssertionResult near8(const std::vector<uint8_t>& expected, const std::vector<uint8_t>& got, int width,
                                 int tolerance)
{
    // Checked first because the loop indexes both vectors with the size of one.
    if (expected.size() != got.size()) {
        return ::testing::AssertionFailure() << "size " << got.size() << " instead of " << expected.size();
    }
    // The index stays -1 when all bytes are equal; the difference is then 0, and with a tolerance
    // of 0 or more the function returns before the index is used.
    int worst = -1, worst_diff = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        // Widened to int before subtracting, so 3 against 5 gives 2 and does not wrap. On equal
        // differences the first one found is kept.
        int diff = std::abs(int(expected[i]) - int(got[i]));
        if (diff > worst_diff) {
            worst_diff = diff;
            worst = int(i);
        }
    }
    if (worst_diff <= tolerance) {
        return ::testing::AssertionSuccess();
    }
    // Back from a byte index to a pixel: with width 8, byte 38 is pixel 9, channel 2, reported as
    // (1, 1).
    int pixel = worst / 4;
    return ::testing::AssertionFailure() << "worst pixel (" << pixel % width << ", " << pixel / width << ") channel "
                                         << worst % 4 << ": expected " << int(expected[worst]) << ", got "
                                         << int(got[worst]);
}

// Opaque RGBA test image that differs along both axes, so a flipped, shifted or cropped copy does
// not match. Both sizes must be at least 2, because the ramps divide by size minus one.
std::vector<uint8_t> gradient(int width, int height)
{
    std::vector<uint8_t> p(width * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* px = &p[(y * width + x) * 4];
            // Red climbs from 0 in the first column to 255 in the last: at width 8, column 1 gets
            // 255 / 7 = 36. Green does the same over the rows: at height 4, they get 0, 85, 170
            // and 255.
            px[0] = uint8_t(x * 255 / (width - 1));
            px[1] = uint8_t(y * 255 / (height - 1));
            // Blue jumps between neighbours and wraps at 256: pixel (3, 2) gets 111 + 182 = 293,
            // stored as 37.
            px[2] = uint8_t((x * 37 + y * 91) % 256);
            // Full alpha, so converting between premultiplied and postmultiplied leaves the
            // colours as they are.
            px[3] = 255;
        }
    }
    return p;
}

// Builds a one-input effect whose GLSL multiplies by factor, pasted in as text. With bounce set
// the effect reads its input from a texture, which ends the phase before it; that is how the tests
// get two phases.
TestEffect* scale_effect(const char* factor, bool bounce)
{
    TestEffect* e = new TestEffect(1);
    e->snippet = std::string("vec4 FUNCNAME(vec2 tc) {\n\treturn INPUT(tc) * ") + factor + ";\n}\n";
    e->bounce = bounce;
    return e;
}

// Values above 1 survive the intermediate only in a float format: an 8-bit
// intermediate would clamp them and the second phase would give a quarter.
TEST_F(RenderTest, TwoPhasesThroughAFloatIntermediate)
{
    const int w = 8, h = 4;
    std::vector<uint8_t> pixels = gradient(w, h);
    Target target = make_target(GL_RGBA8, w, h);

    EffectChain chain(w, h, &pool);
    kelvo::FlatInput* in =
        new kelvo::FlatInput(kSrgb, kelvo::FORMAT_RGBA_POSTMULTIPLIED_ALPHA, GL_UNSIGNED_BYTE, w, h);
    in->set_pixel_data(pixels.data());
    chain.add_input(in);
    // The factors cancel (4.0 x 0.25 = 1), so the output must equal the source if nothing was
    // clamped in between.
    TestEffect* up = scale_effect("4.0", false);
    TestEffect* down = scale_effect("0.25", true);
    chain.add_effect(up, in);
    chain.add_effect(down, up);
    chain.add_output(kSrgb, kelvo::OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED);
    chain.finalize();
    ASSERT_TRUE(chain.is_finalized());
    ASSERT_EQ(chain.get_phases().size(), 2u);

    ASSERT_TRUE(chain.render_to_fbo(target.fbo, w, h));
    // One step of tolerance leaves room for rounding when the result is stored in 8 bits.
    EXPECT_TRUE(near8(pixels, read8(target, w, h), w, 1));

    Phase* first = chain.get_phases()[0];
    EXPECT_EQ(first->output_width, unsigned(w));
    EXPECT_EQ(first->output_height, unsigned(h));
    // Units are numbered afresh in each phase: the second phase reads the first one's texture at
    // unit 0, the same unit the input used in the phase before.
    EXPECT_EQ(down->input_samplers, (std::vector<GLenum>{GL_TEXTURE0}));
    EXPECT_EQ(chain.find_node_for_effect(up)->bound_sampler_num, 0);
    EXPECT_EQ(chain.find_node_for_effect(in)->bound_sampler_num, 0); // its own unit in the first phase
    // Every intermediate texture is back in the pool after the render.
    EXPECT_EQ(pool.num_textures_in_use(), 2u); // the target and the input's upload
    EXPECT_EQ(pool.num_fbos_in_use(), 1u);
    EXPECT_NE(in->get_texture_num(), 0u);
    // The upload stays in use after the render until it is invalidated, which leaves only the
    // target's texture.
    in->invalidate_pixel_data();
    EXPECT_EQ(pool.num_textures_in_use(), 1u);
}

// The fragment coordinate is gl_FragCoord / iResolution, so iResolution is
// the size of each phase's own target: here 36 x 20 for the intermediate
// (the size rule's fit of 20 x 20 and 32 x 18 to 32:18) and the caller's
// 48 x 24 viewport for the last phase, although the chain says 32 x 18.
TEST_F(RenderTest, IResolutionIsTheSizeOfEachPhaseTarget)
{
    // A float target keeps the written sizes unrounded. Dividing them by 256 is exact in binary
    // and keeps them below 1.
    Target target = make_target(GL_RGBA32F, 48, 24);
    EffectChain chain(32, 18, &pool);
    // At 32:18 the 20 x 20 input needs a width of 20 x 32 / 18 = 35.6, rounded to 36. The
    // resulting 36 x 20 is larger than 32 x 18, so it sets the phase size.
    TestInput* a = new TestInput(20, 20);
    TestInput* b = new TestInput(32, 18);
    chain.add_input(a);
    chain.add_input(b);
    // Its snippet reads neither input; they are there to feed the size rule and the record of
    // informed sizes.
    TestEffect* first = new TestEffect(2);
    first->snippet = "vec4 FUNCNAME(vec2 tc) {\n\treturn vec4(iResolution / 256.0, 0.0, 1.0);\n}\n";
    TestEffect* last = new TestEffect(1);
    last->bounce = true;
    // Passes on the first phase's size in red and green and adds its own in blue and alpha, so one
    // pixel shows both phases.
    last->snippet = "vec4 FUNCNAME(vec2 tc) {\n\treturn vec4(INPUT(tc).xy, iResolution / 256.0);\n}\n";
    chain.add_effect(first, a, b);
    chain.add_effect(last, first);
    chain.finalize();
    ASSERT_TRUE(chain.is_finalized());
    ASSERT_TRUE(chain.render_to_fbo(target.fbo, 48, 24));

    std::vector<float> got = read_float(target, 48, 24);
    const float expected[4] = {36 / 256.0f, 20 / 256.0f, 48 / 256.0f, 24 / 256.0f};
    for (int i = 0; i < 48 * 24; ++i) {
        for (int c = 0; c < 4; ++c) {
            ASSERT_NEAR(got[i * 4 + c], expected[c], 1e-3) << "pixel (" << i % 48 << ", " << i / 48 << ") channel "
                                                           << c;
        }
    }
    EXPECT_EQ(chain.get_phases()[0]->output_width, 36u);
    EXPECT_EQ(chain.get_phases()[0]->output_height, 20u);
    // One entry per input, in input order, each holding the input's own size and not the fitted
    // one. The last effect is told the intermediate's real size, 36 x 20, not the chain's 32 x 18.
    ASSERT_EQ(first->informed_sizes.size(), 2u);
    EXPECT_EQ(first->informed_sizes[0].width, 20u);
    EXPECT_EQ(first->informed_sizes[1].width, 32u);
    EXPECT_EQ(first->informed_sizes[1].input_num, 1u);
    EXPECT_EQ(last->informed_sizes.back().width, 36u);
    EXPECT_EQ(last->informed_sizes.back().height, 20u);
}

// A phase whose size differs from the chain's aspect values still holds the
// whole image, not a corner of it.
TEST_F(RenderTest, PhaseSmallerThanTheAspectValuesHoldsTheWholeImage)
{
    const int w = 4, h = 4;
    std::vector<uint8_t> pixels = gradient(w, h);
    Target target = make_target(GL_RGBA8, w, h);
    // The chain says 8 x 4, but the only candidate is 4 x 4 and is kept. Geometry laid out from
    // the chain's values would stretch or crop the image, which the gradient would show.
    EffectChain chain(8, 4, &pool);
    kelvo::FlatInput* in =
        new kelvo::FlatInput(kSrgb, kelvo::FORMAT_RGBA_POSTMULTIPLIED_ALPHA, GL_UNSIGNED_BYTE, w, h);
    in->set_pixel_data(pixels.data());
    chain.add_input(in);
    TestEffect* a = new TestEffect(1);
    TestEffect* b = new TestEffect(1);
    b->bounce = true;
    chain.add_effect(a, in);
    chain.add_effect(b, a);
    chain.finalize();
    ASSERT_TRUE(chain.is_finalized());
    ASSERT_TRUE(chain.render_to_fbo(target.fbo, w, h));
    EXPECT_EQ(chain.get_phases()[0]->output_width, 4u);
    EXPECT_TRUE(near8(pixels, read8(target, w, h), w, 1));
    in->invalidate_pixel_data();
}

// One row of the size rule: the chain's aspect, the input sizes that compete, and the size the
// joining phase must get. The name becomes part of the test name, so it must be unique and use
// only letters, digits and underscores.
struct SizeCase {
    const char* name;
    float aspect_numerator, aspect_denominator;
    std::vector<std::pair<unsigned, unsigned>> inputs;
    unsigned expected_width, expected_height;
};

// Takes the pool, target helpers and cleanup from RenderTest and adds the table row as parameter.
class SizeRuleTest : public RenderTest, public ::testing::WithParamInterface<SizeCase> {};

// Inputs -> join -> bounce: the join's phase is sized by the rules.
TEST_P(SizeRuleTest, IntermediateSize)
{
    const SizeCase& c = GetParam();
    // No row expects 4 x 4, so the viewport's size cannot pass for a computed one.
    Target target = make_target(GL_RGBA8, 4, 4);
    EffectChain chain(c.aspect_numerator, c.aspect_denominator, &pool);
    std::vector<kelvo::Effect*> inputs;
    for (const auto& size : c.inputs) {
        TestInput* in = new TestInput(size.first, size.second);
        chain.add_input(in);
        inputs.push_back(in);
    }
    TestEffect* join = new TestEffect(inputs.size());
    chain.add_effect(join, inputs);
    // Without this second phase the join would be in the last one, which takes the caller's
    // viewport size instead of following the rule.
    TestEffect* out = new TestEffect(1);
    out->bounce = true;
    chain.add_effect(out, join);
    chain.finalize();
    ASSERT_TRUE(chain.is_finalized());
    ASSERT_TRUE(chain.render_to_fbo(target.fbo, 4, 4));
    Phase* phase = chain.get_phases()[0];
    EXPECT_EQ(phase->output_width, c.expected_width);
    EXPECT_EQ(phase->output_height, c.expected_height);
    EXPECT_EQ(phase->virtual_output_width, c.expected_width);
    EXPECT_EQ(phase->virtual_output_height, c.expected_height);
}

// The portrait row is the mirrored fit: 1000 wide needs 1000 x 1920 / 1080 = 1777.8, so 1778 high,
// and 720 x 1280 lies inside that.
const SizeCase kSizeCases[] = {
    {"all_equal", 1920, 1080, {{1920, 1080}, {1920, 1080}}, 1920, 1080},
    // 1000 x 1920 / 1080 = 1777.8 rounds to 1778; 1280 x 720 fits inside.
    {"fit_1778_x_1000", 1920, 1080, {{1000, 1000}, {1280, 720}}, 1778, 1000},
    // One candidate is taken as it is, whatever the aspect.
    {"single_candidate_kept", 1920, 1080, {{640, 360}}, 640, 360},
    {"larger_wins", 1920, 1080, {{1280, 720}, {1920, 1080}}, 1920, 1080},
    {"portrait", 1080, 1920, {{1000, 1000}, {720, 1280}}, 1000, 1778},
    // 8 x 9 / 16 = 4.5 rounds to even (4); 16 x 16 scales to 28 x 16.
    {"ties_to_even", 16, 9, {{8, 4}, {16, 16}}, 28, 16},
};

INSTANTIATE_TEST_SUITE_P(Rules, SizeRuleTest, ::testing::ValuesIn(kSizeCases),
                         [](const ::testing::TestParamInfo<SizeCase>& info) { return info.param.name; });

// Two input phases at units 0 and 1 in the order of phase->inputs, then the
// phase's single-texture input at unit 2; an input phase's size competes
// with the chain input's in the size rule.
TEST_F(RenderTest, UnitsAndSizesOfAPhaseReadingTwoPhases)
{
    Target target = make_target(GL_RGBA8, 4, 4);
    EffectChain chain(2, 1, &pool);
    TestInput* src1 = new TestInput(100, 50);
    TestInput* src2 = new TestInput(100, 50);
    TestInput* direct = new TestInput(60, 60, true);
    chain.add_input(src1);
    chain.add_input(src2);
    chain.add_input(direct);
    TestEffect* a1 = new TestEffect(1);
    TestEffect* a2 = new TestEffect(1);
    chain.add_effect(a1, src1);
    chain.add_effect(a2, src2);
    // Bouncing here makes a1 and a2 each end a phase of their own, while the single-texture input
    // is read directly.
    TestEffect* mix = new TestEffect(3);
    mix->bounce = true;
    chain.add_effect(mix, a1, a2, direct);
    // Keeps mix out of the last phase, so that its size comes from the rule and not from the
    // viewport.
    TestEffect* out = new TestEffect(1);
    out->bounce = true;
    chain.add_effect(out, mix);
    chain.finalize();
    ASSERT_TRUE(chain.is_finalized());
    ASSERT_EQ(chain.get_phases().size(), 4u);
    ASSERT_TRUE(chain.render_to_fbo(target.fbo, 4, 4));

    // Phases come after those they read: a1 and a2 in either order, then mix, then out.
    Phase* mix_phase = chain.get_phases()[2];
    ASSERT_EQ(mix_phase->output_node, chain.find_node_for_effect(mix));
    ASSERT_EQ(mix_phase->inputs.size(), 2u);
    // The test does not fix which of the two input phases is listed first, so it looks up the unit
    // of a1. The other one follows from the sum: if a1 has GL_TEXTURE1, the difference is
    // GL_TEXTURE0. The samplers themselves follow the effect's input order: a1, a2, direct.
    GLenum unit_a1 = GL_TEXTURE0 + (mix_phase->inputs[0]->output_node == chain.find_node_for_effect(a1) ? 0 : 1);
    EXPECT_EQ(mix->input_samplers, (std::vector<GLenum>{unit_a1, GLenum(GL_TEXTURE0 + GL_TEXTURE1 - unit_a1),
                                                        GLenum(GL_TEXTURE2)}));
    // 100 x 50 already has the chain's 2:1; 60 x 60 becomes 120 x 60.
    EXPECT_EQ(mix_phase->output_width, 120u);
    EXPECT_EQ(mix_phase->output_height, 60u);
    ASSERT_EQ(mix->informed_sizes.size(), 3u);
    EXPECT_EQ(mix->informed_sizes[0].width, 100u);
    EXPECT_EQ(mix->informed_sizes[2].width, 60u);
    EXPECT_EQ(mix->informed_sizes[2].input_num, 2u);
}

TEST_F(RenderTest, ViewportRules)
{
    Target target = make_target(GL_RGBA8, 8, 8);
    EffectChain chain(8, 8, &pool);
    TestInput* in = new TestInput(8, 8);
    // Pure red, so the red channel alone tells a drawn pixel (255) from a cleared one (0).
    in->set_color(1, 0, 0, 1);
    chain.add_input(in);
    chain.add_effect(new TestEffect(1), in);
    chain.finalize();
    ASSERT_TRUE(chain.is_finalized());

    // 0 x 0: the current GL viewport.
    glViewport(0, 0, 4, 2);
    // Only the 4 x 2 corner is painted: (3, 1) turns red, while (4, 1) keeps the clear from
    // make_target.
    ASSERT_TRUE(chain.render_to_fbo(target.fbo, 0, 0));
    std::vector<uint8_t> got = read8(target, 8, 8);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            bool inside = x < 4 && y < 2;
            EXPECT_EQ(got[(y * 8 + x) * 4], inside ? 255 : 0) << "pixel (" << x << ", " << y << ")";
        }
    }
    EXPECT_EQ(chain.get_phases()[0]->output_width, 4u);

    // Only one of them 0: that viewport, not the GL one; nothing is drawn.
    glBindFramebuffer(GL_FRAMEBUFFER, target.fbo);
    // Wipes the red of the first render. glClear is not limited by the viewport, so all 8 x 8
    // pixels go back to 0.
    glClear(GL_COLOR_BUFFER_BIT);
    // Covers the whole target, so falling back to the GL viewport would paint it red and be
    // noticed.
    glViewport(0, 0, 8, 8);
    ASSERT_TRUE(chain.render_to_fbo(target.fbo, 0, 6));
    got = read8(target, 8, 8);
    for (size_t i = 0; i < got.size(); i += 4) {
        ASSERT_EQ(got[i], 0) << "pixel " << i / 4;
    }
}

// A lone phase draws straight into the caller's framebuffer. The counters are read after finalize,
// so only what the render creates would show.
TEST_F(RenderTest, SinglePhaseTakesNothingFromThePool)
{
    Target target = make_target(GL_RGBA8, 4, 4);
    EffectChain chain(4, 4, &pool);
    TestInput* in = new TestInput(4, 4);
    chain.add_input(in);
    chain.add_effect(new TestEffect(1), in);
    chain.finalize();
    ASSERT_TRUE(chain.is_finalized());
    size_t textures = pool.num_textures_created();
    size_t fbos = pool.num_fbos_created();
    ASSERT_TRUE(chain.render_to_fbo(target.fbo, 4, 4));
    EXPECT_EQ(pool.num_textures_created(), textures);
    EXPECT_EQ(pool.num_fbos_created(), fbos);
}

// Renders that must return false and create nothing. The chain itself finalizes normally in each
// case, even with an input of size zero; the refusal comes at render time.
class RefusedRenderTest : public RenderTest {
protected:
    // in -> A -> B (bounce): two phases, so a refused render would otherwise
    // take an intermediate texture.
    void build(EffectChain* chain, unsigned input_width, unsigned input_height)
    {
        TestInput* in = new TestInput(input_width, input_height);
        chain->add_input(in);
        TestEffect* a = new TestEffect(1);
        chain->add_effect(a, in);
        TestEffect* b = new TestEffect(1);
        b->bounce = true;
        chain->add_effect(b, a);
        chain->finalize();
        // A failure here returns from build only; the calling test carries on with the failure
        // recorded.
        ASSERT_TRUE(chain->is_finalized());
    }
};

TEST_F(RefusedRenderTest, IncompleteFramebuffer)
{
    EffectChain chain(4, 4, &pool);
    build(&chain, 4, 4);
    GLuint incomplete = 0;
    // Made with plain GL, outside the pool, so it does not enter the pool's count and is deleted
    // by hand below.
    glGenFramebuffers(1, &incomplete); // no attachment
    size_t objects = pool.num_gl_objects_created();
    // Has to exist before the render, whose message it records.
    testutil::LogCapture log;
    EXPECT_FALSE(chain.render_to_fbo(incomplete, 4, 4));
    EXPECT_NE(log.text().find("not complete"), std::string::npos) << log.text();
    EXPECT_EQ(pool.num_gl_objects_created(), objects);
    GLint bound = -1;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
    // The refusal, too, leaves framebuffer 0 bound.
    EXPECT_EQ(bound, 0);
    glDeleteFramebuffers(1, &incomplete);
}

TEST_F(RefusedRenderTest, InputOfZeroSize)
{
    Target target = make_target(GL_RGBA8, 4, 4);
    // Either side being zero is enough to refuse, so width, height and both are tried, each with a
    // fresh chain.
    const std::pair<unsigned, unsigned> sizes[] = {{0, 4}, {4, 0}, {0, 0}};
    for (const auto& size : sizes) {
        EffectChain chain(4, 4, &pool);
        build(&chain, size.first, size.second);
        size_t objects = pool.num_gl_objects_created();
        testutil::LogCapture log;
        EXPECT_FALSE(chain.render_to_fbo(target.fbo, 4, 4));
        // The message must name the input that has no size.
        EXPECT_NE(log.text().find("TestInput"), std::string::npos) << log.text();
        EXPECT_EQ(pool.num_gl_objects_created(), objects);
    }
}

// After the first frame the same chain creates no GL object, and a second
// chain with the same texts shares the first one's programs.
TEST_F(RenderTest, SteadyStateAndSharedPrograms)
{
    const int w = 16, h = 8;
    std::vector<uint8_t> pixels = gradient(w, h);
    Target target = make_target(GL_RGBA8, w, h);

    // Gives the same effect texts on each call, which is what lets two chains share programs. The
    // input is returned so that the caller can invalidate its upload.
    auto build = [&](EffectChain* chain) {
        kelvo::FlatInput* in =
            new kelvo::FlatInput(kSrgb, kelvo::FORMAT_RGBA_POSTMULTIPLIED_ALPHA, GL_UNSIGNED_BYTE, w, h);
        in->set_pixel_data(pixels.data());
        chain->add_input(in);
        TestEffect* a = scale_effect("2.0", false);
        TestEffect* b = scale_effect("0.5", true);
        chain->add_effect(a, in);
        chain->add_effect(b, a);
        chain->finalize();
        return in;
    };

    EffectChain chain(w, h, &pool);
    kelvo::FlatInput* in = build(&chain);
    ASSERT_TRUE(chain.is_finalized());
    ASSERT_TRUE(chain.render_to_fbo(target.fbo, w, h));
    // Counted after the first frame, which may create the upload and the intermediate.
    size_t objects = pool.num_gl_objects_created();
    for (int frame = 0; frame < 3; ++frame) {
        // Forces a new upload on each frame, so the count holds only if the pool hands out the
        // returned texture again.
        in->invalidate_pixel_data();
        ASSERT_TRUE(chain.render_to_fbo(target.fbo, w, h));
    }
    EXPECT_EQ(pool.num_gl_objects_created(), objects);
    EXPECT_TRUE(near8(pixels, read8(target, w, h), w, 1));

    // Read before the twin is finalized, because that is where its programs would be made.
    size_t programs = pool.num_programs_created();
    EffectChain twin(w, h, &pool);
    kelvo::FlatInput* twin_in = build(&twin);
    ASSERT_TRUE(twin.is_finalized());
    EXPECT_EQ(pool.num_programs_created(), programs);
    ASSERT_EQ(twin.get_phases().size(), chain.get_phases().size());
    // Equal numbers phase by phase show that the programs are shared, not merely that none was
    // added.
    for (size_t i = 0; i < chain.get_phases().size(); ++i) {
        EXPECT_EQ(twin.get_phases()[i]->glsl_program_num, chain.get_phases()[i]->glsl_program_num);
    }
    ASSERT_TRUE(twin.render_to_fbo(target.fbo, w, h));
    EXPECT_TRUE(near8(pixels, read8(target, w, h), w, 1));
    in->invalidate_pixel_data();
    twin_in->invalidate_pixel_data();
}

// A render leaves framebuffer 0, program 0 and unit 0 behind, blending and
// depth test off.
TEST_F(RenderTest, StateLeftBehind)
{
    Target target = make_target(GL_RGBA8, 4, 4);
    EffectChain chain(4, 4, &pool);
    TestInput* in = new TestInput(4, 4, true);
    // Two phases, so the render also binds an intermediate target and has more state to put back.
    chain.add_input(in);
    TestEffect* b = new TestEffect(1);
    b->bounce = true;
    TestEffect* a = new TestEffect(1);
    chain.add_effect(a, in);
    chain.add_effect(b, a);
    chain.finalize();
    ASSERT_TRUE(chain.is_finalized());
    // Turned on beforehand, so the check below proves that the render switches it off.
    glEnable(GL_BLEND);
    ASSERT_TRUE(chain.render_to_fbo(target.fbo, 4, 4));
    GLint value = -1;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &value);
    EXPECT_EQ(value, 0);
    glGetIntegerv(GL_CURRENT_PROGRAM, &value);
    EXPECT_EQ(value, 0);
    glGetIntegerv(GL_ACTIVE_TEXTURE, &value);
    // GL reports the active unit as an enum, so unit 0 reads as GL_TEXTURE0 and not as 0.
    EXPECT_EQ(value, GL_TEXTURE0);
    EXPECT_FALSE(glIsEnabled(GL_BLEND));
    EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
    // Puts depth writes back to GL's default.
    glDepthMask(GL_TRUE);
}

} // namespace
