// The host shader effect: its answers to the graph, the snippet text it reads
// from the host's file, and the uniforms it uploads (host parameters and the
// neighbour-offset table), read back from a real program with
// glGetUniformfv. Then the effect in a chain fed by 8-bit RGBA flat inputs,
// as the host layer builds it: the assembled program's declarations, the
// offsets the chain's size reports lead to, and the example shaders of
// examples/shaders checked pixel by pixel against CPU references, which of
// the program's PREFIX(offset) uniforms get the table, and the bound on
// macro expansion (a bomb refused before the compiler, the examples and a
// macro-heavy snippet passing). Also the mirror effect, which has no
// snippet to read.
#include "kelvo/mirror_effect.h"
#include "kelvo/webgl_es_effect.h"

#include "kelvo/effect_chain.h"
#include "kelvo/flat_input.h"
#include "kelvo/resource_pool.h"
#include "gl_test_util.h"
#include "snippet_file.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

// Paths as std::string, as the effect takes them.
class TempFile : public testsupport::SnippetFile {
public:
    // The fixed second argument gives the suite's temporary files one shared tag, so a test
    // supplies nothing but the snippet text.
    explicit TempFile(const std::string& content) : SnippetFile(content, "webgl_es_effect_test") {}
    // The call is qualified because a plain path() here would name this method itself and recurse.
    std::string path() const { return SnippetFile::path(); }
};

// It has no trailing line feed, which lets the tests below tell the line feed the effect appends
// from one already in the file.
const char kPassThrough[] = "vec4 FUNCNAME(vec2 tc) { return INPUT(tc); }";

// The paths name no real file, so these answers have to come from the object itself, without a
// readable snippet.
TEST(WebGLEsEffect, AnswersTheGraphQuestions)
{
    kelvo::WebGLEsEffect effect("/nonexistent.frag", 0);
    EXPECT_EQ(effect.effect_type_id(), "WebGLEsEffect");
    EXPECT_FALSE(effect.needs_linear_light());
    EXPECT_FALSE(effect.needs_srgb_primaries());
    EXPECT_EQ(effect.alpha_handling(), kelvo::Effect::DONT_CARE_ALPHA_TYPE);
    EXPECT_FALSE(effect.needs_texture_bounce());
    EXPECT_FALSE(effect.needs_mipmaps());
    EXPECT_FALSE(effect.changes_output_size());
    EXPECT_FALSE(effect.is_single_texture());
    EXPECT_EQ(effect.output_convenience_uniforms(), "") << "registers nothing of its own";

    // The input count comes from the constructor and can be replaced later, which is how the chain
    // fixture below grows it. A negative count becomes 0 instead of wrapping to a huge unsigned
    // number.
    EXPECT_EQ(effect.num_inputs(), 0u);
    effect.set_num_inputs(3);
    EXPECT_EQ(effect.num_inputs(), 3u);
    EXPECT_EQ(kelvo::WebGLEsEffect("/x.frag", 2).num_inputs(), 2u);
    EXPECT_EQ(kelvo::WebGLEsEffect("/x.frag", -1).num_inputs(), 0u);
}

// One effect object is kept while the file beneath it is rewritten, so a snippet cached at
// construction or at the first call would fail the later comparisons.
TEST(WebGLEsEffect, SnippetIsTheFileTextPlusLineFeedReadAtEveryCall)
{
    TempFile file(kPassThrough);
    kelvo::WebGLEsEffect effect(file.path(), 1);
    testutil::LogCapture log;
    EXPECT_EQ(effect.output_fragment_shader(), std::string(kPassThrough) + "\n");
    // The comparison is exact, so it has to come after a single read; each further call of
    // output_fragment_shader may add to the captured log.
    EXPECT_EQ(log.text(), "[GLSL]" + file.path());

    // This text already ends in a line feed and still gets another, so the effect appends one
    // unconditionally rather than merely completing an unfinished last line.
    file.write("changed\n");
    EXPECT_EQ(effect.output_fragment_shader(), "changed\n\n");

    // Far beyond one read buffer (131072 bytes), its function at the very
    // end: read whole.
    std::string big = "// " + std::string(200 * 1024, 'x') + "\n" + kPassThrough;
    // The comment line alone holds 204800 filler characters. With the function placed after it, a
    // read that stops at one buffer would lose the function, not just some filler.
    file.write(big);
    const std::string text = effect.output_fragment_shader();
    // The size is checked separately so that a short read reports two numbers. The text comparison
    // below goes through EXPECT_TRUE, which keeps a failure from printing both 200 KiB strings.
    EXPECT_EQ(text.size(), big.size() + 1);
    EXPECT_TRUE(text == big + "\n") << "a 200 KiB snippet is not read whole";

    // A leading UTF-8 byte-order mark is not part of the GLSL text.
    file.write("\xEF\xBB\xBF" + std::string(kPassThrough));
    EXPECT_EQ(effect.output_fragment_shader(), std::string(kPassThrough) + "\n");
}

// A file that cannot be opened counts as empty text plus the usual line feed. The caller sees no
// error value, so the log is where the path and the system's reason must appear.
TEST(WebGLEsEffect, MissingFileGivesALineFeedAndTheReason)
{
    kelvo::WebGLEsEffect effect("/nonexistent/dir/effect.frag", 1);
    testutil::LogCapture log;
    EXPECT_EQ(effect.output_fragment_shader(), "\n");
    EXPECT_NE(log.text().find("[GLSL]/nonexistent/dir/effect.frag"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("No such file or directory"), std::string::npos) << log.text();
}

// With no snippet to return, the effect gives an empty string, not the lone line feed of a missing
// host file, and the log still names mirror_effect.frag.
TEST(MirrorEffect, AnswersAndHasNoSnippet)
{
    kelvo::MirrorEffect effect;
    EXPECT_EQ(effect.effect_type_id(), "MirrorEffect");
    EXPECT_FALSE(effect.needs_linear_light());
    EXPECT_FALSE(effect.needs_srgb_primaries());
    EXPECT_EQ(effect.alpha_handling(), kelvo::Effect::DONT_CARE_ALPHA_TYPE);
    EXPECT_EQ(effect.num_inputs(), 1u);
    testutil::LogCapture log;
    EXPECT_EQ(effect.output_fragment_shader(), "");
    EXPECT_NE(log.text().find("mirror_effect.frag"), std::string::npos) << log.text();
}

// A program that keeps every uniform the effect can upload active, with the
// effect's prefix eff0.
const char kVertex[] = R"GLSL(#version 130
in vec2 position;
void main() { gl_Position = vec4(position, 0.0, 1.0); }
)GLSL";

// Each uniform feeds FragColor because a linker may drop unused ones, and glGetUniformLocation
// would then return -1. The loop runs over all nine entries, so the array stays active at its full
// length.
const char kFragmentWithUniforms[] = R"GLSL(#version 130
uniform vec2 eff0_offset[9];
uniform float eff0_strength;
uniform int eff0_gain;
uniform vec2 eff0_shift;
uniform vec3 eff0_tint;
uniform vec4 eff0_colour;
out vec4 FragColor;
void main()
{
    vec2 s = vec2(0.0);
    for (int i = 0; i < 9; ++i) s += eff0_offset[i];
    FragColor = vec4(s, eff0_strength + float(eff0_gain), 1.0) + vec4(eff0_shift, 0.0, 0.0)
        + vec4(eff0_tint, 0.0) + eff0_colour;
}
)GLSL";

// The table is absent here while a host parameter remains, so an upload has something to do and
// something to skip.
const char kFragmentWithoutOffsets[] = R"GLSL(#version 130
uniform float eff0_strength;
out vec4 FragColor;
void main() { FragColor = vec4(eff0_strength); }
)GLSL";

// Compiles and binds one program per test and lets the tests drive the effect's upload calls
// directly, without a chain. The program must be current during set_gl_state, since the glUniform
// calls act on the bound program.
class WebGLEsEffectUniforms : public ::testing::Test {
protected:
    void SetUp() override
    {
        program = pool.compile_glsl_program(kVertex, kFragmentWithUniforms);
        // A fatal failure in SetUp makes googletest skip the test body, so no test runs with
        // program 0.
        ASSERT_NE(program, 0u);
        glUseProgram(program);
    }
    void TearDown() override
    {
        // The program is unbound before it goes back to the pool. The error check comes last so
        // that a GL error left behind by the test body or by the cleanup fails the test.
        glUseProgram(0);
        pool.release_glsl_program(program);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }

    // Returns the table as 18 floats, with entry k at positions 2k (x) and 2k + 1 (y); entry 8,
    // for example, is at 16 and 17.
    std::vector<float> read_offsets()
    {
        std::vector<float> values;
        for (int i = 0; i < 9; ++i) {
            // Each element is looked up by its own name, because GL does not promise that the
            // locations of array elements are consecutive.
            std::string name = "eff0_offset[" + std::to_string(i) + "]";
            GLint location = glGetUniformLocation(program, name.c_str());
            EXPECT_GE(location, 0) << name;
            // The tests expect no offset of -99, so a query that writes nothing shows up as a
            // mismatch instead of passing for a zero.
            float v[2] = {-99.0f, -99.0f};
            glGetUniformfv(program, location, v);
            values.push_back(v[0]);
            values.push_back(v[1]);
        }
        return values;
    }

    kelvo::ResourcePool pool;
    GLuint program = 0;
};

struct OffsetCase {
    const char* name;
    // An empty list stands for an effect that has not been told any size.
    std::vector<std::pair<unsigned, unsigned>> reported_sizes; // in input order
    int expected_width;
    int expected_height;
};

class WebGLEsEffectOffsets : public WebGLEsEffectUniforms,
                             public ::testing::WithParamInterface<OffsetCase> {};

// Entry 3 * row + column holds ((column - 1) / width, (row - 1) / height), with row 0 below the
// centre. For 1920x1080, entry 0 is (-1/1920, -1/1080), entry 4 is (0, 0) and entry 8 is (1/1920,
// 1/1080).
TEST_P(WebGLEsEffectOffsets, RowsFromBelowEachLeftToRight)
{
    const OffsetCase& c = GetParam();
    kelvo::WebGLEsEffect effect("/unused.frag", int(c.reported_sizes.size()));
    for (size_t i = 0; i < c.reported_sizes.size(); ++i) {
        effect.inform_input_size(unsigned(i), c.reported_sizes[i].first, c.reported_sizes[i].second);
    }
    // Starting at 3 rather than 0 exposes both an increment and a reset of the caller's sampler
    // counter.
    unsigned sampler_num = 3;
    // The linked program is inspected first and the state set afterwards with the same prefix. The
    // other tests that call the two directly keep this order.
    effect.inspect_linked_program(program, "eff0");
    effect.set_gl_state(program, "eff0", &sampler_num);
    EXPECT_EQ(sampler_num, 3u) << "binds no texture";

    // Single precision, as the shader receives them.
    float dx = 1.0f / float(c.expected_width);
    // The comparison below is exact, so the reciprocals must be computed in float as well; a
    // double quotient such as 1.0 / 1080 would differ from the float read back.
    float dy = 1.0f / float(c.expected_height);
    const float expected[18] = {-dx, -dy, 0, -dy, dx, -dy, -dx, 0, 0, 0, dx, 0, -dx, dy, 0, dy, dx, dy};
    std::vector<float> got = read_offsets();
    for (int i = 0; i < 18; ++i) {
        EXPECT_EQ(got[i], expected[i]) << "offset " << i / 2 << (i % 2 ? " y" : " x");
    }
}

// Without a reported size the table falls back to 1x1, giving offsets of whole units. In the
// three-input case the last size is neither the first nor the largest, so picking either of those
// would fail.
INSTANTIATE_TEST_SUITE_P(
    Sizes, WebGLEsEffectOffsets,
    ::testing::Values(OffsetCase{"BeforeAnyDraw", {}, 1, 1},
                      OffsetCase{"OneInput1080p", {{1920, 1080}}, 1920, 1080},
                      OffsetCase{"LastOfTwoInputsWins", {{1920, 1080}, {1280, 720}}, 1280, 720},
                      OffsetCase{"LastOfThreeInputsWins", {{8, 8}, {1920, 1080}, {3, 5}}, 3, 5}),
    [](const ::testing::TestParamInfo<OffsetCase>& info) { return info.param.name; });

// Input 1 reports 64x32 and then input 0 reports 16x8. Entry 8 must be (1/16, 1/8); an effect that
// favoured the highest input number would upload (1/64, 1/32).
TEST_F(WebGLEsEffectUniforms, InputNumberDoesNotSelectTheSize)
{
    kelvo::WebGLEsEffect effect("/unused.frag", 2);
    effect.inform_input_size(1, 64, 32);
    effect.inform_input_size(0, 16, 8);
    unsigned sampler_num = 0;
    effect.inspect_linked_program(program, "eff0");
    effect.set_gl_state(program, "eff0", &sampler_num);
    std::vector<float> got = read_offsets();
    EXPECT_EQ(got[16], 1.0f / 16) << "last call wins, whatever its input number";
    EXPECT_EQ(got[17], 1.0f / 8);
}

// Covers one parameter of each registered type, each under its bare name; the eff0_ prefix is
// added when the values are uploaded.
TEST_F(WebGLEsEffectUniforms, UploadsHostParametersOfEveryKind)
{
    kelvo::WebGLEsEffect effect("/unused.frag", 1);
    float strength = 0.25f;
    int gain = 3;
    float shift[2] = {1.5f, -2.0f};
    float tint[3] = {0.1f, 0.2f, 0.3f};
    float colour[4] = {4.0f, 5.0f, 6.0f, 7.0f};
    ASSERT_TRUE(effect.register_float("strength", &strength));
    ASSERT_TRUE(effect.register_int("gain", &gain));
    ASSERT_TRUE(effect.register_vec2("shift", shift));
    ASSERT_TRUE(effect.register_vec3("tint", tint));
    ASSERT_TRUE(effect.register_vec4("colour", colour));
    // The value changes from 0.25 to 0.75 after registration, so reading back 0.75 shows that the
    // upload takes the current value and not the one seen at registration.
    ASSERT_TRUE(effect.set_float("strength", 0.75f));

    unsigned sampler_num = 0;
    effect.inspect_linked_program(program, "eff0");
    effect.set_gl_state(program, "eff0", &sampler_num);

    float f[4] = {0, 0, 0, 0};
    glGetUniformfv(program, glGetUniformLocation(program, "eff0_strength"), f);
    EXPECT_EQ(f[0], 0.75f);
    GLint i = 0;
    glGetUniformiv(program, glGetUniformLocation(program, "eff0_gain"), &i);
    EXPECT_EQ(i, 3);
    glGetUniformfv(program, glGetUniformLocation(program, "eff0_shift"), f);
    EXPECT_EQ(f[0], 1.5f);
    EXPECT_EQ(f[1], -2.0f);
    glGetUniformfv(program, glGetUniformLocation(program, "eff0_tint"), f);
    EXPECT_EQ(f[0], 0.1f);
    EXPECT_EQ(f[2], 0.3f);
    glGetUniformfv(program, glGetUniformLocation(program, "eff0_colour"), f);
    EXPECT_EQ(f[0], 4.0f);
    EXPECT_EQ(f[3], 7.0f);
    // The table still arrives next to the host's parameters.
    EXPECT_EQ(read_offsets()[0], -1.0f);
}

TEST_F(WebGLEsEffectUniforms, ProgramWithoutTheTableRaisesNoGLError)
{
    GLuint other = pool.compile_glsl_program(kVertex, kFragmentWithoutOffsets);
    ASSERT_NE(other, 0u);
    glUseProgram(other);
    kelvo::WebGLEsEffect effect("/unused.frag", 1);
    float strength = 2.0f;
    effect.register_float("strength", &strength);
    unsigned sampler_num = 0;
    // Clearing older errors first ties the check below to the two effect calls in between.
    testutil::drain_gl_errors();
    effect.inspect_linked_program(other, "eff0");
    effect.set_gl_state(other, "eff0", &sampler_num);
    EXPECT_EQ(testutil::drain_gl_errors(), GLenum(GL_NO_ERROR));
    float f = 0;
    glGetUniformfv(other, glGetUniformLocation(other, "eff0_strength"), &f);
    EXPECT_EQ(f, 2.0f);
    // The fixture's program is made current again first, so the other one is no longer in use when
    // it is released.
    glUseProgram(program);
    pool.release_glsl_program(other);
}

// Which PREFIX(offset) gets the table: only an array of vec2 that no host
// parameter claims. A host's own parameter of that name keeps its value,
// and a snippet's own offset of another type is left alone (the table
// would be a GL error there).
struct OffsetNameCase {
    const char* name;
    const char* declaration;
    // Selects which register call the test makes under the name "offset"; null registers nothing.
    const char* host_kind; // "float", "vec2" or null
    // True when the neighbour table is expected in the uniform.
    bool table;
};

class OffsetNameTest : public ::testing::TestWithParam<OffsetNameCase> {};

// Links a tiny program around the case's declaration, optionally registers a host parameter of the
// same name, then reads the uniform back. Three distinct values tell the outcomes apart: 1/4 for
// the table, 7 for the host's value and 0 for an untouched uniform.
TEST_P(OffsetNameTest, TableOnlyForAnUnclaimedArrayOfVec2)
{
    const OffsetNameCase& c = GetParam();
    // The expression is fitted to the declared type so that it compiles: eff0_offset[8].x for the
    // array, eff0_offset.x for a vec2 and plain eff0_offset for a float. Reading index 8 also
    // keeps the whole array active.
    const std::string fragment = std::string("#version 130\n") + c.declaration +
                                 "out vec4 FragColor;\n"
                                 "void main() { FragColor = vec4(float(eff0_offset" +
                                 (std::string(c.declaration).find("[9]") != std::string::npos ? "[8]" : "") +
                                 (std::string(c.declaration).find("vec2") != std::string::npos ? ".x" : "") + ")); }\n";
    kelvo::ResourcePool pool;
    GLuint program = pool.compile_glsl_program(kVertex, fragment);
    ASSERT_NE(program, 0u) << fragment;
    glUseProgram(program);
    kelvo::WebGLEsEffect effect("/unused.frag", 1);
    // A size of 4x2 makes the last entry (1/4, 1/2), which float represents exactly and which
    // cannot be mistaken for the host's 7 and 8.
    effect.inform_input_size(0, 4, 2);
    // One buffer serves both kinds: register_float uses the first element and register_vec2 uses
    // both.
    float host_value[2] = { 7.0f, 8.0f };
    if (c.host_kind && std::string(c.host_kind) == "float") {
        ASSERT_TRUE(effect.register_float("offset", host_value));
    } else if (c.host_kind) {
        ASSERT_TRUE(effect.register_vec2("offset", host_value));
    }
    testutil::LogCapture log;
    testutil::drain_gl_errors();
    effect.inspect_linked_program(program, "eff0");
    unsigned sampler_num = 0;
    effect.set_gl_state(program, "eff0", &sampler_num);
    EXPECT_EQ(testutil::drain_gl_errors(), GLenum(GL_NO_ERROR));
    // An error may already have been taken off GL's queue and written to the log, so the queue and
    // the log are both checked.
    EXPECT_EQ(log.text().find("GL error"), std::string::npos) << log.text();
    const bool array = std::string(c.declaration).find("[9]") != std::string::npos;
    float v[2] = { -99.0f, -99.0f };
    glGetUniformfv(program, glGetUniformLocation(program, array ? "eff0_offset[8]" : "eff0_offset"), v);
    if (c.table) {
        EXPECT_EQ(v[0], 1.0f / 4) << "the table's last entry";
        EXPECT_EQ(v[1], 1.0f / 2);
    } else if (c.host_kind) {
        EXPECT_EQ(v[0], 7.0f) << "the host's value";
    } else {
        // GL sets uniforms to zero at link time, so zero means that nothing was uploaded.
        EXPECT_EQ(v[0], 0.0f) << "left as linked";
    }
    glUseProgram(0);
    pool.release_glsl_program(program);
}

// A lone vec2 and an array of vec2 report the same GL type, so the SnippetsOwnVec2 case shows that
// the array size has to be considered too.
INSTANTIATE_TEST_SUITE_P(
    Table, OffsetNameTest,
    ::testing::Values(OffsetNameCase{ "ArrayOfVec2", "uniform vec2 eff0_offset[9];\n", nullptr, true },
                      OffsetNameCase{ "HostFloat", "uniform float eff0_offset;\n", "float", false },
                      OffsetNameCase{ "HostVec2", "uniform vec2 eff0_offset;\n", "vec2", false },
                      OffsetNameCase{ "SnippetsOwnFloat", "uniform float eff0_offset;\n", nullptr, false },
                      OffsetNameCase{ "SnippetsOwnVec2", "uniform vec2 eff0_offset;\n", nullptr, false }),
    [](const ::testing::TestParamInfo<OffsetNameCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// In a chain: FlatInput(s) -> WebGLEsEffect -> output, all sRGB, 8-bit RGBA
// with postmultiplied alpha, as the host layer builds it.

std::string example_shader(const std::string& name)
{
    // The path is derived from this source file's location at compile time, so the source tree
    // must still be there when the test runs. An empty name yields the directory itself, which the
    // test over all examples uses.
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/../examples/shaders/" + name;
}

struct Image {
    int width;
    int height;
    std::vector<uint8_t> pixels;
    // Returns the four RGBA bytes of a pixel, and coordinates outside the image are allowed:
    // at(-1, 0) gives pixel (0, 0). This lets the neighbour references below run over the border
    // without special cases.
    const uint8_t* at(int x, int y) const
    {
        x = std::min(std::max(x, 0), width - 1); // clamp to edge, as the input samples
        y = std::min(std::max(y, 0), height - 1);
        return &pixels[(size_t(y) * width + x) * 4];
    }
};

// Varied colours and alphas, different for every seed.
Image pattern(int width, int height, int seed)
{
    // For seed 1, pixel 0 is (91, 73, 46, 255) and pixel 1 is (128, 84, 119, 36). One pixel in
    // three is opaque and the rest have varying alpha, so wrong alpha handling changes the result.
    Image image{width, height, {}};
    for (int i = 0; i < width * height; ++i) {
        image.pixels.push_back(uint8_t((i * 37 + seed * 91) % 256));
        image.pixels.push_back(uint8_t((i * 11 + 60 + seed * 13) % 256));
        image.pixels.push_back(uint8_t((i * 73 + 5 + seed * 41) % 256));
        image.pixels.push_back(uint8_t(i % 3 == 0 ? 255 : (i * 29 + seed * 7) % 256));
    }
    return image;
}

// Runs the effect in a real chain: build assembles it and creates a target, render draws and reads
// back, and expect_image compares with a CPU reference. The tests check is_finalized() themselves,
// because some of them expect building to fail.
class HostShaderChain : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The pointer is cleared and the fbo is tested for 0 so that TearDown can run more than
        // once. Tests that build in a loop call it between rounds, and googletest calls it again
        // at the end.
        delete chain;
        chain = nullptr;
        if (fbo != 0) {
            pool.release_fbo(fbo);
            pool.release_2d_texture(texture);
            fbo = texture = 0;
        }
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }

    // Builds and finalises the chain; the effect's parameters are registered
    // by the caller through register_params before the effect joins it.
    void build(const std::string& shader_path, const std::vector<const Image*>& images, int out_width,
               int out_height, const std::function<void(kelvo::WebGLEsEffect*)>& register_params = nullptr)
    {
        // The output size is kept in members because render, expect_image and the vignette
        // reference use it later.
        width = out_width;
        height = out_height;
        chain = new kelvo::EffectChain(float(width), float(height), &pool);
        // Created with no inputs; the count is raised as each image is added, so it is right
        // before the effect joins the chain.
        effect = new kelvo::WebGLEsEffect(shader_path, 0);
        std::vector<kelvo::Effect*> inputs;
        for (const Image* image : images) {
            auto* input = new kelvo::FlatInput({kelvo::COLORSPACE_sRGB, kelvo::GAMMA_sRGB},
                                               kelvo::FORMAT_RGBA_POSTMULTIPLIED_ALPHA, GL_UNSIGNED_BYTE,
                                               unsigned(image->width), unsigned(image->height));
            input->set_pixel_data(image->pixels.data());
            chain->add_input(input);
            inputs.push_back(input);
            effect->set_num_inputs(unsigned(inputs.size()));
        }
        if (register_params) {
            register_params(effect);
        }
        chain->add_effect(effect, inputs);
        chain->add_output({kelvo::COLORSPACE_sRGB, kelvo::GAMMA_sRGB}, kelvo::OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED);
        chain->finalize();
        // The target is created even if finalize did not succeed, so a test can call render_to_fbo
        // on such a chain and see it return false.
        texture = pool.create_2d_texture(GL_RGBA8, width, height);
        fbo = pool.create_fbo(texture);
        ASSERT_NE(fbo, 0u);
    }

    std::vector<uint8_t> render()
    {
        // Invalidating the pixel data before each draw makes an input supply its pixels afresh.
        // The cast holds because build adds nothing but FlatInput objects as inputs.
        for (kelvo::Input* input : chain->get_inputs()) {
            static_cast<kelvo::FlatInput*>(input)->invalidate_pixel_data();
        }
        EXPECT_TRUE(chain->render_to_fbo(fbo, unsigned(width), unsigned(height)));
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        std::vector<uint8_t> pixels = testutil::read_rgba8(width, height);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        return pixels;
    }

    // The program of the last phase, the one that writes the output. Valid after a successful
    // finalize, since an unfinalised chain may have no program to return.
    GLuint program() const { return chain->get_phases().back()->glsl_program_num; }

    // Type and array size of an active uniform of the chain's program; type 0
    // when there is none of that name.
    std::pair<GLenum, GLint> active_uniform(const std::string& name) const
    {
        // GL lists an active array once, under the name of its first element, so callers must ask
        // for "eff2_offset[0]" and get the array length as the size.
        GLint count = 0;
        glGetProgramiv(program(), GL_ACTIVE_UNIFORMS, &count);
        for (GLint i = 0; i < count; ++i) {
            char buffer[256];
            GLint size = 0;
            GLenum type = 0;
            glGetActiveUniform(program(), GLuint(i), sizeof(buffer), nullptr, &size, &type, buffer);
            if (name == buffer) {
                return {type, size};
            }
        }
        return {0, 0};
    }

    // Compares with reference(x, y, channel) at ±1 code value (8-bit
    // rounding) and reports the worst pixel.
    void expect_image(const std::vector<uint8_t>& got, const std::function<double(int, int, int)>& reference)
    {
        // Guards the indexing below; a readback of the wrong size ends the comparison here.
        ASSERT_EQ(got.size(), size_t(width) * height * 4);
        double worst = 0;
        int wx = 0, wy = 0, wc = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                for (int c = 0; c < 4; ++c) {
                    double error = std::fabs(got[(size_t(y) * width + x) * 4 + c] - reference(x, y, c));
                    // The strict comparison keeps the first of several equally bad pixels. One
                    // report for the whole image replaces a failure line per channel.
                    if (error > worst) {
                        worst = error;
                        wx = x;
                        wy = y;
                        wc = c;
                    }
                }
            }
        }
        EXPECT_LE(worst, 1.0) << "worst pixel x=" << wx << " y=" << wy << " channel " << wc << ": expected "
                              << reference(wx, wy, wc) << ", got " << int(got[(size_t(wy) * width + wx) * 4 + wc]);
    }

    kelvo::ResourcePool pool;
    kelvo::EffectChain* chain = nullptr;
    kelvo::WebGLEsEffect* effect = nullptr; // owned by the chain
    GLuint texture = 0;
    GLuint fbo = 0;
    int width = 0;
    int height = 0;
};

// Output and input have the same size, so each output pixel centre falls on a texel centre and no
// filtering blurs the comparison.
TEST_F(HostShaderChain, PassThroughGivesTheInput)
{
    Image in = pattern(7, 5, 1);
    build(example_shader("passthrough.frag"), {&in}, 7, 5);
    ASSERT_TRUE(chain->is_finalized());
    expect_image(render(), [&](int x, int y, int c) { return in.at(x, y)[c]; });
}

TEST_F(HostShaderChain, HostFloatParameterIsDeclaredUnderTheEffectsPrefix)
{
    Image in = pattern(8, 8, 2);
    float strength = 0.5f;
    build(example_shader("vignette.frag"), {&in}, 8, 8,
          [&](kelvo::WebGLEsEffect* e) { ASSERT_TRUE(e->register_float("strength", &strength)); });
    ASSERT_TRUE(chain->is_finalized());
    const kelvo::Phase* phase = chain->get_phases().back();
    // The single input is eff0 and the effect follows it as eff1. With two inputs the effect
    // becomes eff2, as in the next test.
    EXPECT_EQ(phase->effect_ids.at(chain->find_node_for_effect(effect)), "eff1") << "second effect of its phase";
    std::pair<GLenum, GLint> uniform = active_uniform("eff1_strength");
    EXPECT_EQ(uniform.first, GLenum(GL_FLOAT));
    EXPECT_EQ(uniform.second, 1);
}

TEST_F(HostShaderChain, OffsetsFollowTheLastInputsSize)
{
    // The two inputs and the 16x9 output all differ in size, so 1/40 and 1/20 can come from the
    // second input alone. Reading entry 8 in the snippet keeps all nine entries active.
    Image a = pattern(48, 24, 3), b = pattern(40, 20, 4);
    TempFile file(std::string("uniform vec2 PREFIX(offset)[9];\n") +
                  "vec4 FUNCNAME(vec2 tc) { return INPUT1(tc + PREFIX(offset)[8]) + INPUT2(tc); }");
    build(file.path(), {&a, &b}, 16, 9);
    ASSERT_TRUE(chain->is_finalized());
    // A draw has to come first, so that the values read back are the ones the chain uploaded for
    // it.
    render();
    EXPECT_EQ(active_uniform("eff2_offset[0]"), std::make_pair(GLenum(GL_FLOAT_VEC2), GLint(9)));
    float v[2] = {0, 0};
    glGetUniformfv(program(), glGetUniformLocation(program(), "eff2_offset[8]"), v);
    EXPECT_EQ(v[0], 1.0f / 40) << "the second input's width";
    EXPECT_EQ(v[1], 1.0f / 20);
}

TEST_F(HostShaderChain, Greyscale)
{
    Image in = pattern(6, 4, 5);
    build(example_shader("greyscale.frag"), {&in}, 6, 4);
    ASSERT_TRUE(chain->is_finalized());
    // The weights act directly on the stored 8-bit values, with no conversion to linear light and
    // no multiplication by alpha, so the test also shows that the chain adds neither around this
    // effect.
    expect_image(render(), [&](int x, int y, int c) {
        const uint8_t* p = in.at(x, y);
        return c == 3 ? p[3] : 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
    });
}

TEST_F(HostShaderChain, VignetteFollowsItsStrength)
{
    Image in = pattern(10, 6, 6);
    float strength = 1.0f;
    build(example_shader("vignette.frag"), {&in}, 10, 6,
          [&](kelvo::WebGLEsEffect* e) { e->register_float("strength", &strength); });
    ASSERT_TRUE(chain->is_finalized());
    // One chain serves all three strengths, so a new value has to reach the next draw without
    // rebuilding.
    for (float s : {1.0f, 0.3f, 0.0f}) {
        SCOPED_TRACE(s);
        ASSERT_TRUE(effect->set_float("strength", s));
        expect_image(render(), [&](int x, int y, int c) {
            // Positions are pixel centres relative to the middle. For pixel (0, 0) of 10x6, u is
            // -0.45 and v about -0.417, so at strength 1 the falloff is 1 - 2 * 0.376, about
            // 0.248. At strength 0 it is 1 and the input comes back unchanged.
            double u = (x + 0.5) / width - 0.5, v = (y + 0.5) / height - 0.5;
            double falloff = 1.0 - s * std::min(1.0, 2.0 * (u * u + v * v));
            return c == 3 ? in.at(x, y)[3] : in.at(x, y)[c] * falloff;
        });
    }
}

TEST_F(HostShaderChain, SharpenReadsTheFourDirectNeighbours)
{
    Image in = pattern(9, 7, 7);
    build(example_shader("sharpen.frag"), {&in}, 9, 7);
    ASSERT_TRUE(chain->is_finalized());
    // The array is active up to the highest index the snippet reads, [7].
    EXPECT_EQ(active_uniform("eff1_offset[0]"), std::make_pair(GLenum(GL_FLOAT_VEC2), GLint(8)));
    expect_image(render(), [&](int x, int y, int c) {
        if (c == 3) {
            return double(in.at(x, y)[3]);
        }
        // The weights 5 and four times -1 add up to 1, so a flat area keeps its value. The
        // neighbours correspond to table entries 1, 3, 5 and 7, and the clamp matches what an
        // 8-bit target can store.
        double v = 5.0 * in.at(x, y)[c] - in.at(x, y - 1)[c] - in.at(x - 1, y)[c] - in.at(x + 1, y)[c] -
                   in.at(x, y + 1)[c];
        return std::min(255.0, std::max(0.0, v));
    });
}

TEST_F(HostShaderChain, CrossfadeBlendsPremultipliedInInputOrder)
{
    Image a = pattern(5, 5, 8), b = pattern(5, 5, 9);
    float mix = 0.0f;
    build(example_shader("crossfade.frag"), {&a, &b}, 5, 5,
          [&](kelvo::WebGLEsEffect* e) { e->register_float("mix", &mix); });
    ASSERT_TRUE(chain->is_finalized());
    for (float t : {0.0f, 0.25f, 1.0f}) {
        SCOPED_TRACE(t);
        effect->set_float("mix", t);
        expect_image(render(), [&](int x, int y, int c) {
            const uint8_t* p = a.at(x, y);
            const uint8_t* q = b.at(x, y);
            // Colours are weighted by their own alpha and divided by the blended alpha. With t =
            // 0.25, an opaque p and a fully transparent q, alpha is 0.75 and the colour is 0.75 *
            // p / 0.75 = p, so the invisible pixel does not tint the result.
            double alpha = (1 - t) * p[3] / 255.0 + t * q[3] / 255.0;
            if (c == 3) {
                return alpha * 255.0;
            }
            // With both contributions transparent the division below would be 0/0, so the expected
            // colour is black.
            if (alpha == 0) {
                return 0.0;
            }
            return ((1 - t) * p[c] * p[3] / 255.0 + t * q[c] * q[3] / 255.0) / alpha;
        });
    }
}

TEST_F(HostShaderChain, UnreadableOrBrokenSnippetLeavesTheChainUnfinalised)
{
    Image in = pattern(4, 4, 10);
    // The return statement lacks its semicolon, so this file can be read but does not compile,
    // while the other path fails at reading.
    TempFile broken("vec4 FUNCNAME(vec2 tc) { return INPUT(tc) }\n");
    for (const std::string& path : {std::string("/nonexistent/effect.frag"), broken.path()}) {
        SCOPED_TRACE(path);
        testutil::LogCapture log;
        build(path, {&in}, 4, 4);
        EXPECT_FALSE(chain->is_finalized());
        EXPECT_FALSE(chain->render_to_fbo(fbo, 4, 4));
        // Releases this round's chain and target before the next build overwrites the pointers.
        TearDown();
    }
}

// Doubling macros in the shape of the 579-byte file that made a driver's
// compiler allocate gigabytes: 2^40 copies of a short expression.
std::string macro_bomb()
{
    std::string text = "#define A0 vec4(1.0)\n";
    for (int i = 1; i <= 40; ++i) {
        text += "#define A" + std::to_string(i) + " A" + std::to_string(i - 1) + "+A" + std::to_string(i - 1) + "\n";
    }
    return text + "vec4 FUNCNAME(vec2 tc)\n{\n    return INPUT(tc) * A40;\n}\n";
}

// The limit is 4 MiB. A0 is 9 bytes and each level doubles the text and adds a plus sign, giving
// 10 * 2^n - 1 bytes, so A19 at 5242879 is already over. The message names A40, the macro the
// function uses.
TEST_F(HostShaderChain, MacroBombIsRefusedBeforeTheCompilerSeesIt)
{
    Image in = pattern(4, 4, 11);
    TempFile bomb(macro_bomb());
    testutil::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    build(bomb.path(), {&in}, 4, 4);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(chain->is_finalized());
    const std::string line = "Snippet file " + bomb.path() +
                             " refused: its macro A40 (line 41) expands to more than 4194304 bytes; the phase gets no "
                             "program\n";
    EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("Shader compile log"), std::string::npos) << "the compiler saw the bomb\n" << log.text();
    // Generous: the driver takes minutes and gigabytes, the bound a
    // fraction of a second.
    EXPECT_LT(seconds, 20.0);
}

// Every example shader, as the host gets them: read, measured, compiled.
TEST_F(HostShaderChain, EveryExampleShaderPassesTheMacroBound)
{
    // The directory is listed at run time, so a newly added example is covered without editing
    // this test.
    const std::string directory = example_shader("");
    DIR* dir = opendir(directory.c_str());
    ASSERT_NE(dir, nullptr) << directory;
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // Requiring more than five characters keeps size() - 5 from wrapping around and skips the
        // entries "." and "..".
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".frag") == 0) {
            names.push_back(name);
        }
    }
    closedir(dir);
    // Without this check an empty directory would let the loop below pass with nothing tested.
    ASSERT_FALSE(names.empty());
    Image a = pattern(4, 4, 12), b = pattern(4, 4, 13);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        testutil::LogCapture log;
        float value = 0.5f;
        // Two inputs serve the examples that read INPUT1 and INPUT2.
        const bool two = name == "crossfade.frag";
        build(example_shader(name), two ? std::vector<const Image*>{&a, &b} : std::vector<const Image*>{&a}, 4, 4,
              [&](kelvo::WebGLEsEffect* e) {
                  // Both parameters are registered for each example, whether its snippet uses them
                  // or not, so an unused one must not stop the chain from finalising.
                  e->register_float("strength", &value);
                  e->register_float("mix", &value);
              });
        EXPECT_TRUE(chain->is_finalized()) << log.text();
        EXPECT_EQ(log.text().find("refused"), std::string::npos) << log.text();
        TearDown();
    }
}

// Macros as a hand-written shader uses them, with parameters used more than
// once, nested calls, conditionals on driver macros and #undef after use.
const char kMacroHeavySnippet[] = R"GLSL(
#define SAT(x) clamp(x, 0.0, 1.0)
#define TAP(o) INPUT(tc + (o) * PREFIX(offset)[5])
#define AVG3(a, b, c) (((a) + (b) + (c)) / 3.0)
#define BLUR(o) AVG3(TAP(-(o)), TAP(0.0), TAP(o))
#ifdef GL_ES
#define WEIGHT 0.0
#else
#define WEIGHT 1.0
#endif
uniform vec2 PREFIX(offset)[9];
vec4 FUNCNAME(vec2 tc)
{
    return SAT(WEIGHT * BLUR(1.0));
}
#undef SAT
#undef TAP
#undef AVG3
#undef BLUR
#undef WEIGHT
)GLSL";

// Table entry 5 is one pixel to the right, so TAP(-(1.0)), TAP(0.0) and TAP(1.0) read the left,
// centre and right pixels. The reference needs WEIGHT to be 1.0, so the #else branch must be
// taken, as it is where the driver does not define GL_ES.
TEST_F(HostShaderChain, MacroHeavyLegalSnippetRendersAsWritten)
{
    Image in = pattern(6, 1, 14);
    TempFile file(kMacroHeavySnippet);
    testutil::LogCapture log;
    build(file.path(), {&in}, 6, 1);
    ASSERT_TRUE(chain->is_finalized()) << log.text();
    // The mean of a pixel and its left and right neighbours, clamped to the
    // edge as the input samples.
    expect_image(render(), [&](int x, int y, int c) {
        // At x = 0 the left neighbour is the pixel itself, so the mean is (2 * p0 + p1) / 3. Alpha
        // is averaged like the colours.
        return (double(in.at(x - 1, y)[c]) + in.at(x, y)[c] + in.at(x + 1, y)[c]) / 3.0;
    });
}

} // namespace
