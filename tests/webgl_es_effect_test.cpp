// The host shader effect: its answers to the graph, the snippet text it reads
// from the host's file, and the uniforms it uploads (host parameters and the
// neighbour-offset table), read back from a real program with
// glGetUniformfv. Also the mirror effect, which has no snippet to read.
#include "kelvo/mirror_effect.h"
#include "kelvo/webgl_es_effect.h"

#include "kelvo/resource_pool.h"
#include "gl_test_util.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

class TempFile {
public:
    explicit TempFile(const std::string& content)
    {
        char name[] = "/tmp/webgl_es_effect_test_XXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        close(fd);
        path_ = name;
        write(content);
    }
    ~TempFile() { unlink(path_.c_str()); }
    void write(const std::string& content)
    {
        FILE* f = fopen(path_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

const char kPassThrough[] = "vec4 FUNCNAME(vec2 tc) { return INPUT(tc); }";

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

    EXPECT_EQ(effect.num_inputs(), 0u);
    effect.set_num_inputs(3);
    EXPECT_EQ(effect.num_inputs(), 3u);
    EXPECT_EQ(kelvo::WebGLEsEffect("/x.frag", 2).num_inputs(), 2u);
    EXPECT_EQ(kelvo::WebGLEsEffect("/x.frag", -1).num_inputs(), 0u);
}

TEST(WebGLEsEffect, SnippetIsTheFileTextPlusLineFeedReadAtEveryCall)
{
    TempFile file(kPassThrough);
    kelvo::WebGLEsEffect effect(file.path(), 1);
    testutil::LogCapture log;
    EXPECT_EQ(effect.output_fragment_shader(), std::string(kPassThrough) + "\n");
    EXPECT_EQ(log.text(), "[GLSL]" + file.path());

    file.write("changed\n");
    EXPECT_EQ(effect.output_fragment_shader(), "changed\n\n");

    // Bytes beyond the read limit are cut.
    std::string big(131072 + 100, 'x');
    file.write(big);
    EXPECT_EQ(effect.output_fragment_shader(), big.substr(0, 131072) + "\n");
}

TEST(WebGLEsEffect, MissingFileGivesALineFeedAndTheReason)
{
    kelvo::WebGLEsEffect effect("/nonexistent/dir/effect.frag", 1);
    testutil::LogCapture log;
    EXPECT_EQ(effect.output_fragment_shader(), "\n");
    EXPECT_NE(log.text().find("[GLSL]/nonexistent/dir/effect.frag"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("No such file or directory"), std::string::npos) << log.text();
}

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

const char kFragmentWithoutOffsets[] = R"GLSL(#version 130
uniform float eff0_strength;
out vec4 FragColor;
void main() { FragColor = vec4(eff0_strength); }
)GLSL";

class WebGLEsEffectUniforms : public ::testing::Test {
protected:
    void SetUp() override
    {
        program = pool.compile_glsl_program(kVertex, kFragmentWithUniforms);
        ASSERT_NE(program, 0u);
        glUseProgram(program);
    }
    void TearDown() override
    {
        glUseProgram(0);
        pool.release_glsl_program(program);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }

    std::vector<float> read_offsets()
    {
        std::vector<float> values;
        for (int i = 0; i < 9; ++i) {
            std::string name = "eff0_offset[" + std::to_string(i) + "]";
            GLint location = glGetUniformLocation(program, name.c_str());
            EXPECT_GE(location, 0) << name;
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
    std::vector<std::pair<unsigned, unsigned>> reported_sizes; // in input order
    int expected_width;
    int expected_height;
};

class WebGLEsEffectOffsets : public WebGLEsEffectUniforms,
                             public ::testing::WithParamInterface<OffsetCase> {};

TEST_P(WebGLEsEffectOffsets, RowsFromBelowEachLeftToRight)
{
    const OffsetCase& c = GetParam();
    kelvo::WebGLEsEffect effect("/unused.frag", int(c.reported_sizes.size()));
    for (size_t i = 0; i < c.reported_sizes.size(); ++i) {
        effect.inform_input_size(unsigned(i), c.reported_sizes[i].first, c.reported_sizes[i].second);
    }
    unsigned sampler_num = 3;
    effect.set_gl_state(program, "eff0", &sampler_num);
    EXPECT_EQ(sampler_num, 3u) << "binds no texture";

    // Single precision, as the shader receives them.
    float dx = 1.0f / float(c.expected_width);
    float dy = 1.0f / float(c.expected_height);
    const float expected[18] = {-dx, -dy, 0, -dy, dx, -dy, -dx, 0, 0, 0, dx, 0, -dx, dy, 0, dy, dx, dy};
    std::vector<float> got = read_offsets();
    for (int i = 0; i < 18; ++i) {
        EXPECT_EQ(got[i], expected[i]) << "offset " << i / 2 << (i % 2 ? " y" : " x");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, WebGLEsEffectOffsets,
    ::testing::Values(OffsetCase{"BeforeAnyDraw", {}, 1, 1},
                      OffsetCase{"OneInput1080p", {{1920, 1080}}, 1920, 1080},
                      OffsetCase{"LastOfTwoInputsWins", {{1920, 1080}, {1280, 720}}, 1280, 720},
                      OffsetCase{"LastOfThreeInputsWins", {{8, 8}, {1920, 1080}, {3, 5}}, 3, 5}),
    [](const ::testing::TestParamInfo<OffsetCase>& info) { return info.param.name; });

TEST_F(WebGLEsEffectUniforms, InputNumberDoesNotSelectTheSize)
{
    kelvo::WebGLEsEffect effect("/unused.frag", 2);
    effect.inform_input_size(1, 64, 32);
    effect.inform_input_size(0, 16, 8);
    unsigned sampler_num = 0;
    effect.set_gl_state(program, "eff0", &sampler_num);
    std::vector<float> got = read_offsets();
    EXPECT_EQ(got[16], 1.0f / 16) << "last call wins, whatever its input number";
    EXPECT_EQ(got[17], 1.0f / 8);
}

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
    ASSERT_TRUE(effect.set_float("strength", 0.75f));

    unsigned sampler_num = 0;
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
    testutil::drain_gl_errors();
    effect.set_gl_state(other, "eff0", &sampler_num);
    EXPECT_EQ(testutil::drain_gl_errors(), GLenum(GL_NO_ERROR));
    float f = 0;
    glGetUniformfv(other, glGetUniformLocation(other, "eff0_strength"), &f);
    EXPECT_EQ(f, 2.0f);
    glUseProgram(program);
    pool.release_glsl_program(other);
}

} // namespace
