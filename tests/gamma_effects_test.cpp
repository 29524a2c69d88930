// Gamma expansion and compression: the snippets byte for byte, the curve
// constants as the program receives them, and rendered ramps against the
// published transfer functions. Not covered here: where the finalisation
// inserts these effects (the effect chain's own tests).
#include "conversion_test_util.h"
#include "gl_test_util.h"
#include "kelvo/effect_chain.h"
#include "kelvo/gamma_compression_effect.h"
#include "kelvo/gamma_expansion_effect.h"
#include "kelvo/image_format.h"

#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using conversion_test::Output;
using conversion_test::Source;
using conversion_test::Stage;
using kelvo::GammaCompressionEffect;
using kelvo::GammaExpansionEffect;

// Both segments are computed for each colour channel and f, a 0 or 1 per channel, picks one in
// mix(). The test is strictly greater, so a value equal to beta stays on the linear segment. There
// is no clamp: negative input follows the line and input above 1 follows the polynomial. Alpha is
// carried over from x.a. The text is compared whole, so a changed space or line break fails the
// test.
const char expansion_snippet[] =
    "\n \n uniform float PREFIX(linear_scale); \n uniform float PREFIX(c0), PREFIX(c1), PREFIX(c2), PREFIX(c3), "
    "PREFIX(c4); \n uniform float PREFIX(beta); \n \n vec4 FUNCNAME(vec2 tc) {\n vec4 x = INPUT(tc);\n \n vec3 a = "
    "x.rgb * PREFIX(linear_scale); \n \n vec3 b = PREFIX(c0) + (PREFIX(c1) + (PREFIX(c2) + (PREFIX(c3) + "
    "PREFIX(c4) * x.rgb) * x.rgb) * x.rgb) * x.rgb; \n \n vec3 f = vec3(greaterThan(x.rgb, vec3(PREFIX(beta)))); "
    "\n x = vec4(mix(a, b, f), x.a); \n \n return x; \n }\n";
// Kept apart from compression_passthrough because the two differ in whitespace: that one has a
// space after the semicolon of the return statement. One shared string would fail the exact
// comparison for one of the effects.
const char expansion_passthrough[] = "\n vec4 FUNCNAME(vec2 tc)\n { \n return INPUT(tc);\n }\n \n";

// The polynomial runs in sqrt(x), not in x as in the expansion. The clamp has to come first, since
// sqrt() of a negative number is undefined in GLSL, and it also means the beta comparison sees the
// clamped value.
const char compression_snippet[] =
    "\n \n uniform float PREFIX(linear_scale); \n uniform float PREFIX(c0), PREFIX(c1), PREFIX(c2), PREFIX(c3), "
    "PREFIX(c4); \n uniform float PREFIX(beta); \n \n vec4 FUNCNAME(vec2 tc) {\n vec4 x = INPUT(tc);\n \n x.rgb = "
    "clamp(x.rgb, 0.0, 1.0); \n \n vec3 a = x.rgb * PREFIX(linear_scale); \n \n vec3 s = sqrt(x.rgb); \n vec3 b "
    "= PREFIX(c0) + (PREFIX(c1) + (PREFIX(c2) + (PREFIX(c3) + PREFIX(c4) * s) * s) * s) * s; \n \n vec3 f = "
    "vec3(greaterThan(x.rgb, vec3(PREFIX(beta)))); \n x = vec4(mix(a, b, f), x.a); \n \n return x; \n }\n";
const char compression_passthrough[] = "\n vec4 FUNCNAME(vec2 tc)\n { \n return INPUT(tc); \n }\n \n";

// The tables below fill this by position, so the order of the fields must match the order of the
// numbers in each row. The fields are float, not double, because they are compared for equality
// with what the program stores.
struct Constants {
    float linear_scale, c0, c1, c2, c3, c4, beta;
};

// The decimals are the shortest that give the intended floats; the program
// must receive exactly these.
const Constants expansion_constants[] = {
    { 0.07739938f, 0.0013244696f, 0.022274166f, 0.5917615f, 0.47335324f, -0.08880738f, 0.04045f },
    { 0.22222222f, 0.0051370286f, 0.09802597f, 0.7255769f, 0.2135068f, -0.042250946f, 0.08145f },
    { 0.22222222f, 0.0051675458f, 0.09835586f, 0.725482f, 0.21312912f, -0.042138774f, 0.08145f },
};
// Rows are for curves 1, 2 and 3, as in the expansion table. beta here is a linear-light
// threshold, whereas in the expansion table it is an encoded one: for sRGB 0.0031308 here and
// 0.04045 there, since 12.92 * 0.0031308 is about 0.04045.
const Constants compression_constants[] = {
    { 12.92f, -0.03679676f, 1.4438031f, -0.9239781f, 0.80604917f, -0.28915587f, 0.0031308f },
    { 4.5f, -0.08541688f, 1.2927934f, -0.40704176f, 0.29238918f, -0.092737f, 0.018f },
    { 4.5f, -0.08569685f, 1.2930009f, -0.40672913f, 0.29197413f, -0.09256206f, 0.0181f },
};

// Valid for curves 1 to 3 only. Curve 0 has no row, because it uses the passthrough snippet and
// needs no constants; asking for it would read before the start of the array.
const Constants& constants_of(bool expansion, int curve)
{
    return expansion ? expansion_constants[curve - 1] : compression_constants[curve - 1];
}

// Evaluates the same nested form as the snippets, but in double, to give reference values. t is
// the encoded value itself for expansion constants and the square root of the linear value for
// compression constants; the caller takes that root.
double polynomial(const Constants& k, double t)
{
    return k.c0 + (k.c1 + (k.c2 + (k.c3 + double(k.c4) * t) * t) * t) * t;
}

// The published curves. Encoding: IEC 61966-2-1 for sRGB; ITU-R BT.601/709
// 1.099 x^0.45 - 0.099 with 4.5 x below 0.018; ITU-R BT.2020 (12 bits)
// 1.0993 x^0.45 - 0.0993 with 4.5 x below 0.0181. Decoding is their inverse.
double encode(int curve, double x)
{
    // The default branch stands for the 12-bit BT.2020 curve, so any other number, 0 included,
    // would silently get that curve too. As an example, sRGB encodes 0.5 as 1.055 * 0.7492 -
    // 0.055, about 0.735.
    switch (curve) {
    case kelvo::GAMMA_sRGB:
        return x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1.0 / 2.4) - 0.055;
    case kelvo::GAMMA_REC_709:
        return x < 0.018 ? 4.5 * x : 1.099 * std::pow(x, 0.45) - 0.099;
    default:
        return x < 0.0181 ? 4.5 * x : 1.0993 * std::pow(x, 0.45) - 0.0993;
    }
}

double decode(int curve, double v)
{
    // The thresholds are on the encoded side, so they are the linear ones times the slope: 4.5 *
    // 0.018 = 0.081 for BT.709 and 4.5 * 0.0181 = 0.08145 for BT.2020.
    switch (curve) {
    case kelvo::GAMMA_sRGB:
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    case kelvo::GAMMA_REC_709:
        return v < 4.5 * 0.018 ? v / 4.5 : std::pow((v + 0.099) / 1.099, 1.0 / 0.45);
    default:
        return v < 4.5 * 0.0181 ? v / 4.5 : std::pow((v + 0.0993) / 1.0993, 1.0 / 0.45);
    }
}

// Returns a raw pointer that nothing in this function keeps or frees; the tests hand it on to a
// chain. The check is an EXPECT because the fatal ASSERT macros only work in functions returning
// void.
kelvo::Effect* make_effect(bool expansion, int curve)
{
    kelvo::Effect* effect = expansion ? static_cast<kelvo::Effect*>(new GammaExpansionEffect)
                                      : static_cast<kelvo::Effect*>(new GammaCompressionEffect);
    EXPECT_TRUE(effect->set_int(expansion ? "source_curve" : "destination_curve", curve));
    return effect;
}

// Input and output formats of a graph around one gamma effect, shaped as the
// finalisation would leave it: encoded -> expansion -> linear output, or
// linear -> compression -> encoded output.
struct GammaGraph {
    Source source;
    std::vector<Stage> stages;
    Output output;
};

// The named curve goes on the encoded side and GAMMA_LINEAR on the other: expansion with curve 2
// gives a BT.709 source and a linear output. The stage carries the output curve as well, so that
// the node can be marked with what the effect really emits. The pixels are passed by pointer, so
// keep the vector alive until the graph has been rendered.
GammaGraph gamma_graph(bool expansion, int curve, GLenum type, GLenum fbo_format, unsigned width, unsigned height,
                       const std::vector<float>* rgba)
{
    kelvo::GammaCurve in_curve = expansion ? static_cast<kelvo::GammaCurve>(curve) : kelvo::GAMMA_LINEAR;
    kelvo::GammaCurve out_curve = expansion ? kelvo::GAMMA_LINEAR : static_cast<kelvo::GammaCurve>(curve);
    GammaGraph graph;
    graph.source = { { kelvo::COLORSPACE_sRGB, in_curve }, kelvo::FORMAT_RGBA_POSTMULTIPLIED_ALPHA, type, width,
                     height, rgba };
    graph.stages = { { make_effect(expansion, curve), -1, out_curve, -1 } };
    graph.output = { { kelvo::COLORSPACE_sRGB, out_curve }, kelvo::OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED, fbo_format };
    return graph;
}

std::vector<float> render_gamma(const GammaGraph& graph)
{
    return conversion_test::render(graph.source, graph.stages, graph.output);
}

class GammaGLTest : public ::testing::Test {
protected:
    // A GL error flag stays set until it is read, so one check after the body also catches an
    // error raised by an earlier call in the test.
    void TearDown() override { EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR)); }
};

TEST(GammaEffectsText, SnippetsAreByteExactPerCurve)
{
    // Curves 1 to 3 share one text because their differences travel as uniforms; only curve 0
    // switches to the passthrough. The curve must be set before the shader text is asked for, as
    // the text depends on it.
    for (int curve = 0; curve <= 3; ++curve) {
        SCOPED_TRACE("curve " + std::to_string(curve));
        GammaExpansionEffect expansion;
        ASSERT_TRUE(expansion.set_int("source_curve", curve));
        EXPECT_EQ(expansion.output_fragment_shader(), curve == 0 ? expansion_passthrough : expansion_snippet);

        GammaCompressionEffect compression;
        ASSERT_TRUE(compression.set_int("destination_curve", curve));
        EXPECT_EQ(compression.output_fragment_shader(), curve == 0 ? compression_passthrough : compression_snippet);
    }
}

TEST(GammaEffectsText, OnlyTheCurveIsARegisteredParameter)
{
    GammaExpansionEffect expansion;
    GammaCompressionEffect compression;
    EXPECT_EQ(expansion.output_convenience_uniforms(), "uniform int PREFIX(source_curve);\n");
    EXPECT_EQ(compression.output_convenience_uniforms(), "uniform int PREFIX(destination_curve);\n");
    EXPECT_FALSE(expansion.set_int("destination_curve", 1));
    EXPECT_FALSE(compression.set_int("source_curve", 1));
    // The polynomial constants are not parameters; they reach the program through set_gl_state, so
    // a caller cannot override them by name.
    EXPECT_FALSE(expansion.set_float("c0", 1.0f));
}

// The finalisation relies on these answers and type names.
TEST(GammaEffectsText, AnswersTheFinalisationReliesOn)
{
    GammaExpansionEffect expansion;
    GammaCompressionEffect compression;
    EXPECT_EQ(expansion.effect_type_id(), "GammaExpansionEffect");
    EXPECT_FALSE(expansion.needs_linear_light());
    EXPECT_FALSE(expansion.needs_srgb_primaries());
    EXPECT_EQ(expansion.alpha_handling(), kelvo::Effect::DONT_CARE_ALPHA_TYPE);
    EXPECT_EQ(expansion.num_inputs(), 1u);
    EXPECT_EQ(compression.effect_type_id(), "GammaCompressionEffect");
    EXPECT_TRUE(compression.needs_linear_light());
    EXPECT_FALSE(compression.needs_srgb_primaries());
    // Encoding is not linear, so it must see colour that is not multiplied by alpha. With sRGB,
    // linear 0.5 at alpha 0.5 encodes to 0.735, or 0.368 once multiplied; encoding the
    // premultiplied 0.25 instead would give about 0.537.
    EXPECT_EQ(compression.alpha_handling(), kelvo::Effect::OUTPUT_POSTMULTIPLIED_ALPHA);
    EXPECT_EQ(compression.num_inputs(), 1u);
}

// A curve outside 0 to 3 must not end the process: it is logged, and the
// phase gets no program.
TEST_F(GammaGLTest, UnknownCurveLeavesTheChainUnfinalised)
{
    for (bool expansion : { true, false }) {
        for (int curve : { -1, 4, 1000 }) {
            SCOPED_TRACE(std::string(expansion ? "expansion" : "compression") + " curve " + std::to_string(curve));
            testutil::LogCapture log;
            std::vector<float> rgba(4, 0.5f);
            // The graph is built with the valid curve 1 and the bad number is set on the effect
            // afterwards. The formats of source and output thus stay valid, and the effect's own
            // curve is the only thing wrong.
            GammaGraph graph = gamma_graph(expansion, 1, GL_FLOAT, GL_RGBA32F, 1, 1, &rgba);
            ASSERT_TRUE(graph.stages[0].effect->set_int(expansion ? "source_curve" : "destination_curve", curve));

            kelvo::EffectChain chain(1.0f, 1.0f);
            kelvo::FlatInput* input = new kelvo::FlatInput(graph.source.format, graph.source.pixel_format,
                                                           GL_FLOAT, 1, 1);
            input->set_pixel_data(rgba.data());
            chain.add_input(input);
            chain.add_effect(graph.stages[0].effect, input);
            // With a hand-built chain the node has to be told which curve leaves the effect, so
            // that it agrees with the output format added next.
            chain.find_node_for_effect(graph.stages[0].effect)->output_gamma_curve =
                static_cast<kelvo::GammaCurve>(graph.stages[0].gamma_curve);
            chain.add_output(graph.output.format, graph.output.alpha_format);
            chain.finalize();
            EXPECT_FALSE(chain.is_finalized());
            EXPECT_NE(log.text().find(std::to_string(curve) + " is not a gamma curve"), std::string::npos)
                << log.text();
            // Rendering a chain that was not finalised must report failure through its return
            // value rather than draw.
            EXPECT_FALSE(chain.render_to_fbo(0, 1, 1));
        }
    }
}

// set_gl_state hands the program exactly the single-precision constants of
// the curve, and takes no texture unit.
TEST_F(GammaGLTest, ProgramReceivesTheExactCurveConstants)
{
    std::vector<float> rgba(4, 0.5f);
    for (bool expansion : { true, false }) {
        for (int curve = 1; curve <= 3; ++curve) {
            SCOPED_TRACE(std::string(expansion ? "expansion" : "compression") + " curve " + std::to_string(curve));
            GammaGraph graph = gamma_graph(expansion, curve, GL_FLOAT, GL_RGBA32F, 1, 1, &rgba);
            kelvo::EffectChain chain(1.0f, 1.0f);
            // No pixel data is set, because nothing is drawn: the test needs only the linked
            // program and its uniforms.
            kelvo::FlatInput* input = new kelvo::FlatInput(graph.source.format, graph.source.pixel_format,
                                                           GL_FLOAT, 1, 1);
            chain.add_input(input);
            kelvo::Effect* effect = graph.stages[0].effect;
            chain.add_effect(effect, input);
            kelvo::Node* node = chain.find_node_for_effect(effect);
            node->output_gamma_curve = static_cast<kelvo::GammaCurve>(graph.stages[0].gamma_curve);
            chain.add_output(graph.output.format, graph.output.alpha_format);
            chain.finalize();
            ASSERT_TRUE(chain.is_finalized());
            kelvo::Phase* phase = chain.get_phases().back();
            GLuint program = phase->glsl_program_num;
            const std::string& prefix = phase->effect_ids.at(node);

            // Uniform uploads act on the current program, so it must be bound before set_gl_state
            // runs.
            glUseProgram(program);
            // Starts at a value other than zero, so that both taking a unit and resetting the
            // counter would show up in the check below.
            unsigned sampler_num = 3;
            effect->set_gl_state(program, prefix, &sampler_num);
            EXPECT_EQ(sampler_num, 3u);
            const Constants& k = constants_of(expansion, curve);
            const std::pair<const char*, float> wanted[] = {
                { "linear_scale", k.linear_scale }, { "c0", k.c0 }, { "c1", k.c1 }, { "c2", k.c2 },
                { "c3", k.c3 }, { "c4", k.c4 }, { "beta", k.beta },
            };
            for (const auto& [key, value] : wanted) {
                GLint location = glGetUniformLocation(program, (prefix + "_" + key).c_str());
                // Every one of the seven uniforms is used by the snippet, so a location of -1
                // points to a wrong name or prefix and not to an unused uniform.
                ASSERT_NE(location, -1) << key;
                float got = 0.0f;
                glGetUniformfv(program, location, &got);
                EXPECT_EQ(got, value) << key; // bit-exact: the same float
            }
            effect->clear_gl_state();
            glUseProgram(0);
        }
    }
}

struct RampCase {
    // Becomes part of the GoogleTest name, so it must be unique and contain no spaces or
    // punctuation.
    const char* name;
    bool expansion;
    int curve;
    GLenum type;       // of the input texture
    GLenum fbo_format; // of the render target
};

class GammaRampTest : public GammaGLTest, public ::testing::WithParamInterface<RampCase> {};

// A dense ramp over 0..1 (both ends included) in every colour channel, each
// channel shifted along it, and distinct alpha values that must pass through.
// The polynomials stay within 0.0008 of the published curves; a half-float
// path adds the input's quantisation (accounted for by converting the
// quantised value) and one output step (2^-11 below 1): the GL may round
// toward zero when it stores a half float, and llvmpipe does.
TEST_P(GammaRampTest, FollowsThePublishedCurveWithin0p0008)
{
    const RampCase& c = GetParam();
    const unsigned width = 256, height = 16, count = width * height;
    std::vector<float> rgba(count * 4);
    for (unsigned i = 0; i < count; ++i) {
        for (unsigned ch = 0; ch < 3; ++ch) {
            // The 4096 pixels step through 0 to 1 in units of 1/4095. The shift of 1365 is a third
            // of 4095, so pixel 0 holds 0, 1/3 and 2/3, and swapped channels would be noticed. The
            // modulo lets each channel still visit every step once.
            rgba[i * 4 + ch] = float((i + ch * 1365) % count) / float(count - 1);
        }
        // The period of 251 does not divide the row width of 256, so alpha is not the same from
        // row to row.
        rgba[i * 4 + 3] = float(i % 251) / 250.0f;
    }
    bool half = c.type == GL_HALF_FLOAT;
    // Used for the expected values only; the graph below is still given the unrounded rgba.
    std::vector<float> input = rgba;
    if (half) {
        for (float& v : input) {
            v = conversion_test::as_half(v);
        }
    }
    std::vector<double> expected(input.size());
    for (size_t i = 0; i < input.size(); ++i) {
        bool alpha = i % 4 == 3;
        expected[i] = alpha ? input[i] : c.expansion ? decode(c.curve, input[i]) : encode(c.curve, input[i]);
    }

    std::vector<float> got =
        render_gamma(gamma_graph(c.expansion, c.curve, c.type, c.fbo_format, width, height, &rgba));
    // 0.00049 is 2^-11 rounded up, the spacing of half floats between 0.5 and 1, which makes the
    // half-float limit 0.00129.
    conversion_test::expect_near_all(input, expected, got, width, half ? 0.0008 + 0.00049 : 0.0008);
}

// The float rows cover all three curves in both directions. The half-float rows are a selection in
// which each curve and each direction still occurs.
INSTANTIATE_TEST_SUITE_P(
    Curves, GammaRampTest,
    ::testing::Values(RampCase{ "ExpandSrgbFloat", true, kelvo::GAMMA_sRGB, GL_FLOAT, GL_RGBA32F },
                      RampCase{ "ExpandRec709Float", true, kelvo::GAMMA_REC_709, GL_FLOAT, GL_RGBA32F },
                      RampCase{ "ExpandRec2020Float", true, kelvo::GAMMA_REC_2020_12_BIT, GL_FLOAT, GL_RGBA32F },
                      RampCase{ "CompressSrgbFloat", false, kelvo::GAMMA_sRGB, GL_FLOAT, GL_RGBA32F },
                      RampCase{ "CompressRec709Float", false, kelvo::GAMMA_REC_709, GL_FLOAT, GL_RGBA32F },
                      RampCase{ "CompressRec2020Float", false, kelvo::GAMMA_REC_2020_12_BIT, GL_FLOAT, GL_RGBA32F },
                      RampCase{ "ExpandSrgbHalf", true, kelvo::GAMMA_sRGB, GL_HALF_FLOAT, GL_RGBA16F },
                      RampCase{ "ExpandRec709Half", true, kelvo::GAMMA_REC_709, GL_HALF_FLOAT, GL_RGBA16F },
                      RampCase{ "CompressSrgbHalf", false, kelvo::GAMMA_sRGB, GL_HALF_FLOAT, GL_RGBA16F },
                      RampCase{ "CompressRec2020Half", false, kelvo::GAMMA_REC_2020_12_BIT, GL_HALF_FLOAT,
                                GL_RGBA16F }),
    [](const ::testing::TestParamInfo<RampCase>& info) { return std::string(info.param.name); });

struct PointCase {
    const char* name;
    bool expansion;
    int curve;
    float input;
    double expected;
};

// Which segment each value takes, the clamp of the compression and the
// extrapolation of the expansion, against values worked out from the
// constants (float evaluation: a few ulps of slack).
TEST_F(GammaGLTest, SegmentsClampAndExtrapolation)
{
    const Constants& es = expansion_constants[0];
    const Constants& e709 = expansion_constants[1];
    const Constants& cs = compression_constants[0];
    const double es_one = polynomial(es, 1.0);
    // Inputs sit close to the thresholds on purpose. 0.0812 is above 0.081 but below the table's
    // 0.08145, so it must come out as 0.0812 * 0.2222, about 0.01804. For compression, 2 clamps to
    // 1, whose square root is 1, so the result is the plain sum of c0 to c4, about 0.99992.
    const PointCase cases[] = {
        { "sRGB 0.04 is linear", true, 1, 0.04f, 0.04f * double(es.linear_scale) },
        { "sRGB 0.5 on the polynomial", true, 1, 0.5f, polynomial(es, 0.5) },
        { "sRGB 1 is the sum of c0..c4", true, 1, 1.0f, es_one },
        { "sRGB 1.5 is extrapolated, not clamped", true, 1, 1.5f, polynomial(es, 1.5) },
        { "sRGB -0.1 stays on the linear segment", true, 1, -0.1f, -0.1f * double(es.linear_scale) },
        { "Rec.709 0.0812 is linear (threshold 0.08145)", true, 2, 0.0812f, 0.0812f * double(e709.linear_scale) },
        { "Rec.709 0.0815 on the polynomial", true, 2, 0.0815f, polynomial(e709, 0.0815f) },
        { "compress -0.2 clamps to 0", false, 1, -0.2f, 0.0 },
        { "compress 0.0031 is linear", false, 1, 0.0031f, 0.0031f * double(cs.linear_scale) },
        { "compress 2 gives the value of 1", false, 1, 2.0f, polynomial(cs, 1.0) },
    };
    // Checks the reference itself against known numbers, so that an error in polynomial() cannot
    // hide by agreeing with a wrong table. The sum of the constants is about 0.99991, so full
    // white does not expand to exactly 1.
    EXPECT_NEAR(polynomial(es, 0.5), 0.2140, 0.0001);
    EXPECT_NEAR(es_one, 0.9999, 0.0001);
    for (const PointCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> rgba = { c.input, c.input, c.input, 0.75f };
        std::vector<float> got = render_gamma(gamma_graph(c.expansion, c.curve, GL_FLOAT, GL_RGBA32F, 1, 1, &rgba));
        ASSERT_EQ(got.size(), 4u);
        for (int ch = 0; ch < 3; ++ch) {
            // The fixed part of the tolerance is needed where the expected value is 0, as in the
            // clamp case; the relative part grows with extrapolated results.
            EXPECT_NEAR(got[ch], c.expected, 4e-7 + 4e-7 * std::fabs(c.expected)) << "channel " << ch;
        }
        EXPECT_EQ(got[3], 0.75f);
    }
}

// GAMMA_LINEAR passes every value through untouched, out-of-range ones too.
TEST_F(GammaGLTest, LinearCurvePassesValuesThrough)
{
    std::vector<float> rgba = { -0.25f, 0.0f, 0.3f, 0.5f, 1.0f, 1.75f, 0.125f, 1.0f };
    std::vector<double> expected(rgba.begin(), rgba.end());
    for (bool expansion : { true, false }) {
        SCOPED_TRACE(expansion ? "expansion" : "compression");
        GammaGraph graph = gamma_graph(expansion, kelvo::GAMMA_LINEAR, GL_FLOAT, GL_RGBA32F, 2, 1, &rgba);
        std::vector<float> got = render_gamma(graph);
        // A tolerance of 0 is possible because both the texture and the target hold 32-bit floats
        // and the snippet does no arithmetic. The values -0.25 and 1.75 would expose a clamp left
        // in the compression's linear path.
        conversion_test::expect_near_all(rgba, expected, got, 2, 0.0);
    }
}

} // namespace
