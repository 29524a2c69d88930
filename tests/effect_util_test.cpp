// Uniform setters against a real program: every value type reaches its
// uniform, a missing uniform costs no GL call, and a matrix keeps its
// orientation both as a uniform and as an output_glsl_mat3 constant.
#include "kelvo/effect_util.h"

#include "kelvo/init.h"
#include "kelvo/resource_pool.h"
#include "kelvo/util.h"
#include "gl_test_util.h"

#include <gtest/gtest.h>

#include <Eigen/Core>

#include <string>
#include <vector>

namespace {

// The body must define a function named eff0, because the define placed after it makes the footer
// call that one.
std::string program_fragment(const std::string& body)
{
    return kelvo::read_version_dependent_file("header", "frag") + body + "#define INPUT eff0\n" +
           kelvo::read_version_dependent_file("footer", "frag");
}

// Every uniform except eff0_unused feeds the result, so the linker keeps it. The arrays are read
// up to their last element, since a linker may shorten an array to the highest index used.
// eff0_unused is declared but never read, to get a name without a location.
const char all_types_frag[] = R"GLSL(
uniform int eff0_i;
uniform float eff0_f;
uniform vec2 eff0_v2;
uniform vec3 eff0_v3;
uniform vec4 eff0_v4;
uniform vec2 eff0_a2[3];
uniform vec4 eff0_a4[2];
uniform mat3 eff0_m;
uniform float eff0_unused;
vec4 eff0(vec2 tc) {
    float s = float(eff0_i) + eff0_f + eff0_v2.x + eff0_v3.y + eff0_v4.z;
    s += eff0_a2[0].x + eff0_a2[1].y + eff0_a2[2].x + eff0_a4[0].w + eff0_a4[1].x;
    s += eff0_m[1][2];
    return vec4(s);
}
)GLSL";

// Each test runs with a freshly requested program already in use, as glUniform calls need.
// TearDown expects no pending GL error, so a test that raises one on purpose must see it consumed
// before it ends.
class EffectUtilTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        program_ = pool_.compile_glsl_program(kelvo::read_version_dependent_file("vs", "vert"),
                                              program_fragment(all_types_frag));
        ASSERT_NE(program_, 0u);
        glUseProgram(program_);
    }
    void TearDown() override
    {
        glUseProgram(0);
        pool_.release_glsl_program(program_);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }

    std::vector<float> get_floats(const char* name, size_t count)
    {
        // glGetUniformfv takes no buffer size and writes the whole uniform, so there is room for
        // 16 floats, more than the nine of a mat3. The -99 fill exposes components that were not
        // written; for a missing uniform nothing is written at all.
        std::vector<float> values(16, -99.0f);
        glGetUniformfv(program_, glGetUniformLocation(program_, name), values.data());
        values.resize(count);
        return values;
    }

    kelvo::ResourcePool pool_{ 100, 100 << 20, 100 };
    GLuint program_ = 0;
};

TEST_F(EffectUtilTest, LocationIsPrefixUnderscoreKey)
{
    EXPECT_EQ(kelvo::get_uniform_location(program_, "eff0", "f"), glGetUniformLocation(program_, "eff0_f"));
    EXPECT_NE(kelvo::get_uniform_location(program_, "eff0", "f"), -1);
    // The key exists under eff0 only, so another prefix must not find it.
    EXPECT_EQ(kelvo::get_uniform_location(program_, "eff1", "f"), -1);
    EXPECT_EQ(kelvo::get_uniform_location(program_, "eff0", "unused"), -1) << "removed by the compiler";
}

// All test values are exact in a float, so the values read back can be compared with == and need
// no tolerance.
TEST_F(EffectUtilTest, EverySetterReachesItsUniform)
{
    testutil::LogCapture log;
    const float v2[2] = { 1.5f, -2.0f };
    const float v3[3] = { 0.25f, 3.0f, -4.5f };
    const float v4[4] = { 5.0f, 6.5f, -7.0f, 8.0f };
    const float a2[6] = { 1, 2, 3, 4, 5, 6 };
    const float a4[8] = { 10, 11, 12, 13, 14, 15, 16, 17 };
    Eigen::Matrix3d m;
    // Eigen's comma initialiser fills row by row, so the first row is 1, 2, 3 and the first column
    // is 1, 4, 7.
    m << 1, 2, 3, 4, 5, 6, 7, 8, 9.5;

    kelvo::set_uniform_int(program_, "eff0", "i", -3);
    kelvo::set_uniform_float(program_, "eff0", "f", 0.75f);
    kelvo::set_uniform_vec2(program_, "eff0", "v2", v2);
    kelvo::set_uniform_vec3(program_, "eff0", "v3", v3);
    kelvo::set_uniform_vec4(program_, "eff0", "v4", v4);
    // The count is in vectors, not floats: 3 for the six floats here, and 2 for the eight floats
    // of the vec4 array below.
    kelvo::set_uniform_vec2_array(program_, "eff0", "a2", a2, 3);
    kelvo::set_uniform_vec4_array(program_, "eff0", "a4", a4, 2);
    kelvo::set_uniform_mat3(program_, "eff0", "m", m);
    EXPECT_EQ(log.text(), "");

    GLint i = 0;
    glGetUniformiv(program_, glGetUniformLocation(program_, "eff0_i"), &i);
    EXPECT_EQ(i, -3);
    EXPECT_EQ(get_floats("eff0_f", 1), std::vector<float>({ 0.75f }));
    EXPECT_EQ(get_floats("eff0_v2", 2), std::vector<float>(v2, v2 + 2));
    EXPECT_EQ(get_floats("eff0_v3", 3), std::vector<float>(v3, v3 + 3));
    EXPECT_EQ(get_floats("eff0_v4", 4), std::vector<float>(v4, v4 + 4));
    // A query for an array element returns that element alone. Checking the last one as well shows
    // that the whole array was uploaded, not just its start.
    EXPECT_EQ(get_floats("eff0_a2[0]", 2), std::vector<float>({ 1, 2 }));
    EXPECT_EQ(get_floats("eff0_a2[2]", 2), std::vector<float>({ 5, 6 })) << "num_values counts vec2 elements";
    EXPECT_EQ(get_floats("eff0_a4[1]", 4), std::vector<float>({ 14, 15, 16, 17 }));
    // GL returns a mat3 column by column, as Eigen stores it.
    EXPECT_EQ(get_floats("eff0_m", 9), std::vector<float>({ 1, 4, 7, 2, 5, 8, 3, 6, 9.5f }));
}

TEST_F(EffectUtilTest, MissingUniformMakesNoGLCallEvenWithAnErrorPending)
{
    const float values[8] = {};
    const Eigen::Matrix3d m = Eigen::Matrix3d::Identity();
    testutil::LogCapture log;
    glEnable(0xFFFF); // leaves GL_INVALID_ENUM pending
    // One key was never declared and the other was declared but dropped by the linker; both have
    // location -1, and every setter must return before it touches GL.
    for (const char* key : { "nonexistent", "unused" }) {
        kelvo::set_uniform_int(program_, "eff0", key, 1);
        kelvo::set_uniform_float(program_, "eff0", key, 1.0f);
        kelvo::set_uniform_vec2(program_, "eff0", key, values);
        kelvo::set_uniform_vec3(program_, "eff0", key, values);
        kelvo::set_uniform_vec4(program_, "eff0", key, values);
        kelvo::set_uniform_vec2_array(program_, "eff0", key, values, 4);
        kelvo::set_uniform_vec4_array(program_, "eff0", key, values, 2);
        kelvo::set_uniform_mat3(program_, "eff0", key, m);
    }
    EXPECT_EQ(log.text(), "");
    // glGetError clears what it returns. Finding the original error first and nothing after it
    // shows that no setter checked for errors or raised one of its own.
    EXPECT_EQ(glGetError(), GLenum(GL_INVALID_ENUM)) << "the pending error was neither read nor replaced";
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// The counterpart of the test above: for a uniform that exists, the setter does check for errors.
// It logs the one left by earlier code, 0x500 being GL_INVALID_ENUM, and still sets the value.
// That check also consumes the error, as TearDown requires.
TEST_F(EffectUtilTest, PendingErrorIsReportedBeforeAnExistingUniformIsSet)
{
    testutil::LogCapture log;
    glEnable(0xFFFF);
    kelvo::set_uniform_float(program_, "eff0", "f", 2.5f);
    // rfind with position 0 matches only at the very start of the text, so this is a "starts with"
    // check that leaves the rest of the message free.
    EXPECT_EQ(log.text().rfind("GL error 0x500 at kelvo/effect_util:", 0), 0u) << log.text();
    EXPECT_EQ(get_floats("eff0_f", 1), std::vector<float>({ 2.5f }));
}

// Draws the phase-style program into a 1x1 RGBA8 target and reads it back.
std::vector<uint8_t> draw_1x1(kelvo::ResourcePool& pool, GLuint program)
{
    GLuint texture = pool.create_2d_texture(GL_RGBA8, 1, 1);
    GLuint fbo = pool.create_fbo(texture);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glViewport(0, 0, 1, 1);
    glUseProgram(program);
    // If the program has no iResolution the location is -1, which glUniform2f silently ignores.
    glUniform2f(glGetUniformLocation(program, "iResolution"), 1.0f, 1.0f);
    // Four corners in strip order, (0,0), (1,0), (0,1), (1,1), forming two triangles over the unit
    // square. The same numbers serve as positions and as texture coordinates.
    static const float quad[] = { 0, 0, 1, 0, 0, 1, 1, 1 };
    GLuint position = kelvo::fill_vertex_attribute(program, "position", 2, GL_FLOAT, sizeof(quad), quad);
    GLuint texcoord = kelvo::fill_vertex_attribute(program, "texcoord", 2, GL_FLOAT, sizeof(quad), quad);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    // Read while the framebuffer is still bound, before anything is released.
    std::vector<uint8_t> pixels = testutil::read_rgba8(1, 1);
    kelvo::cleanup_vertex_attribute(program, "position", position);
    kelvo::cleanup_vertex_attribute(program, "texcoord", texcoord);
    glUseProgram(0);
    // Program and framebuffer are unbound first, so neither is current when its owner hands it
    // back to the pool.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    pool.release_fbo(fbo);
    pool.release_2d_texture(texture);
    return pixels;
}

// The uniform and the constant must both be the matrix GLSL indexes as
// m[column][row]; a transposed upload or a row-per-line constant fails.
TEST(MatrixOrientation, UniformAndGlslConstantEqualTheMatrixInGlsl)
{
    // Every element is a sum of a few powers of two and so exact in a float, which lets the shader
    // compare with ==. The matrix is not symmetric, so a transposed copy differs.
    Eigen::Matrix3d m;
    m << 0.5, 2.0, -1.5,
        0.25, 3.0, 0.125,
        4.0, 0.75, -2.0;
    // Red tells whether the uniform equals the constant, green whether the constant is the right
    // way round. Both are needed: if both were transposed, red alone would still pass. Row 0,
    // column 1 holds 2.0, which GLSL reads as [1][0]; a transposed constant would have 0.25 there.
    std::string body = "uniform mat3 eff0_m;\n" + kelvo::output_glsl_mat3("eff0_c", m) + R"GLSL(
vec4 eff0(vec2 tc) {
    bool same = eff0_m == eff0_c;
    bool element = eff0_c[1][0] == 2.0 && eff0_c[0][1] == 0.25;
    return vec4(same ? 1.0 : 0.0, element ? 1.0 : 0.0, 0.0, 1.0);
}
)GLSL";
    kelvo::ResourcePool pool(100, 100 << 20, 100);
    GLuint program =
        pool.compile_glsl_program(kelvo::read_version_dependent_file("vs", "vert"), program_fragment(body));
    ASSERT_NE(program, 0u);
    glUseProgram(program);
    // Uniform values belong to the program object, so this one survives draw_1x1 binding the
    // program again.
    kelvo::set_uniform_mat3(program, "eff0", "m", m);
    std::vector<uint8_t> pixel = draw_1x1(pool, program);
    EXPECT_EQ(pixel[0], 255) << "uniform differs from the constant";
    EXPECT_EQ(pixel[1], 255) << "constant is transposed";
    pool.release_glsl_program(program);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

} // namespace
