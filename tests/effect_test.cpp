// The effect base class: parameter registry, its byte-wise ordering, the
// uniform declarations it generates and the uploads under prefix_name.
#include "kelvo/effect.h"
#include "kelvo/resource_pool.h"
#include "kelvo/util.h"

#include "gl_test_util.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The smallest concrete effect: it supplies just the overrides it needs to be instantiated, so the
// registry, the uploads and the default answers under test are those of the base class.
class RegistryEffect : public kelvo::Effect {
public:
    std::string effect_type_id() const override { return "RegistryEffect"; }
    std::string output_fragment_shader() override { return ""; }
};

// The same idea for an input: a 1 x 1 sRGB source that leaves num_inputs() to its base class.
class BareInput : public kelvo::Input {
public:
    std::string effect_type_id() const override { return "BareInput"; }
    std::string output_fragment_shader() override { return ""; }
    bool can_output_linear_gamma() const override { return false; }
    unsigned get_width() const override { return 1; }
    unsigned get_height() const override { return 1; }
    kelvo::Colorspace get_color_space() const override { return kelvo::COLORSPACE_sRGB; }
    kelvo::GammaCurve get_gamma_curve() const override { return kelvo::GAMMA_sRGB; }
};

// Parameters are registered out of order on purpose. The declarations must come out grouped as
// int, float, vec2, vec3, vec4, and sorted by name inside a group, so the text does not depend on
// registration order.
TEST(EffectRegistryTest, DeclarationsGoByKindThenByteWiseName)
{
    RegistryEffect e;
    int b = 0, a = 0, c1 = 0, c10 = 0, c2 = 0, upper = 0;
    float c = 0.0f, v2[2] = {}, v3[3] = {}, v4[4] = {};
    e.register_vec4("q", v4);
    e.register_vec2("p", v2);
    e.register_int("b", &b);
    e.register_int("a", &a);
    e.register_float("c", &c);
    e.register_vec3("o", v3);
    e.register_int("c2", &c2);
    e.register_int("c10", &c10);
    e.register_int("c1", &c1);
    e.register_int("Zed", &upper);

    // Byte order puts "Zed" before "a" because upper case letters have lower codes, and "c10"
    // before "c2" because '1' is below '2'. The float "c" follows the int "c2" although its name
    // sorts first, since kind is compared before name.
    EXPECT_EQ(e.output_convenience_uniforms(),
              "uniform int PREFIX(Zed);\n"
              "uniform int PREFIX(a);\n"
              "uniform int PREFIX(b);\n"
              "uniform int PREFIX(c1);\n"
              "uniform int PREFIX(c10);\n"
              "uniform int PREFIX(c2);\n"
              "uniform float PREFIX(c);\n"
              "uniform vec2 PREFIX(p);\n"
              "uniform vec3 PREFIX(o);\n"
              "uniform vec4 PREFIX(q);\n");
}

TEST(EffectRegistryTest, NoParametersDeclareNothing)
{
    RegistryEffect e;
    EXPECT_EQ(e.output_convenience_uniforms(), "");
}

// A setter looks a name up among parameters of its own kind. A miss answers false and writes
// nothing; a hit writes through the pointer given at registration, so the test can read its own
// variables.
TEST(EffectRegistryTest, SettersWriteOnlyTheirOwnKind)
{
    RegistryEffect e;
    int i = 7;
    float f = 1.5f;
    float v2[2] = {1, 2};
    float v3[4] = {1, 2, 3, 99}; // the fourth float lies after the registered storage
    float v4[4] = {1, 2, 3, 4};
    e.register_int("n", &i);
    e.register_float("x", &f);
    e.register_vec2("n", v2); // same name, other kind: allowed
    e.register_vec3("v", v3);
    e.register_vec4("w", v4);

    EXPECT_FALSE(e.set_float("n", 3.0f)); // "n" is an int and a vec2, not a float
    EXPECT_EQ(i, 7);
    EXPECT_FALSE(e.set_int("x", 3));
    EXPECT_EQ(f, 1.5f);
    EXPECT_FALSE(e.set_int("missing", 3));

    EXPECT_TRUE(e.set_int("n", 3));
    EXPECT_EQ(i, 3);
    EXPECT_EQ(v2[0], 1.0f); // the vec2 of the same name is untouched
    EXPECT_TRUE(e.set_float("x", -2.0f));
    EXPECT_EQ(f, -2.0f);

    // Longer than a vec2 or vec3 needs, so a setter that copies too much would show. set_vec3 must
    // take 9, 8, 7 and leave the 99 behind the registered storage alone.
    const float nine[4] = {9, 8, 7, 6};
    EXPECT_TRUE(e.set_vec2("n", nine));
    EXPECT_EQ(v2[0], 9.0f);
    EXPECT_EQ(v2[1], 8.0f);
    EXPECT_TRUE(e.set_vec3("v", nine));
    EXPECT_EQ(v3[0], 9.0f);
    EXPECT_EQ(v3[2], 7.0f);
    EXPECT_EQ(v3[3], 99.0f);
    EXPECT_TRUE(e.set_vec4("w", nine));
    EXPECT_EQ(v4[3], 6.0f);
    EXPECT_FALSE(e.set_vec4("v", nine)); // a vec3 is no vec4
    EXPECT_EQ(v3[3], 99.0f);
}

// The refused registration must leave no trace except the log line: the value goes to the first
// pointer, the second variable keeps its 2, and the uniform is declared once, since a second
// declaration would not compile.
TEST(EffectRegistryTest, DuplicateNameKeepsTheFirstEntryAndAnswersFalse)
{
    RegistryEffect e;
    int first = 1, second = 2;
    testutil::LogCapture log;
    EXPECT_TRUE(e.register_int("gain", &first));
    EXPECT_FALSE(e.register_int("gain", &second));
    EXPECT_NE(log.text().find("gain"), std::string::npos) << log.text();

    EXPECT_TRUE(e.set_int("gain", 5));
    EXPECT_EQ(first, 5);
    EXPECT_EQ(second, 2);
    EXPECT_EQ(e.output_convenience_uniforms(), "uniform int PREFIX(gain);\n");
}

// Registering stores the address without writing through it, so whatever the variable holds at
// that moment is the default.
TEST(EffectRegistryTest, RegistrationKeepsTheDefaultValue)
{
    RegistryEffect e;
    float f = 0.25f;
    e.register_float("f", &f);
    EXPECT_EQ(f, 0.25f);
}

TEST(EffectRegistryTest, DefaultAnswers)
{
    RegistryEffect e;
    BareInput in;
    // An ordinary effect reads one input by default, while an Input starts a chain and reads none.
    EXPECT_EQ(e.num_inputs(), 1u);
    EXPECT_EQ(in.num_inputs(), 0u);
    EXPECT_TRUE(e.needs_linear_light());
    EXPECT_TRUE(e.needs_srgb_primaries());
    EXPECT_EQ(e.alpha_handling(), kelvo::Effect::INPUT_AND_OUTPUT_PREMULTIPLIED_ALPHA);
    // Pins the number itself, so inserting or reordering enumerators before this one is noticed.
    EXPECT_EQ(static_cast<int>(kelvo::Effect::DONT_CARE_ALPHA_TYPE), 4);
    EXPECT_FALSE(e.needs_texture_bounce());
    EXPECT_FALSE(e.needs_mipmaps());
    EXPECT_FALSE(e.changes_output_size());
    EXPECT_FALSE(e.is_single_texture());
}

class EffectUploadTest : public ::testing::Test {
protected:
    // Any GL error a test leaves behind fails it here, which is how a bad upload shows even when
    // the values read back look right.
    void TearDown() override { EXPECT_EQ(testutil::drain_gl_errors(), static_cast<GLenum>(GL_NO_ERROR)); }
};

// The uploads must land under prefix_name, the name the chain gives each
// PREFIX(name) declaration, and parameters the program lacks are skipped.
TEST_F(EffectUploadTest, SetGlStateUploadsEveryKindUnderPrefixName)
{
    // A hand-built program with the names written out as prefix_name. The function uses every
    // uniform, because a linker may drop an unused one and its location would then be -1. The
    // define tells the footer which function to call.
    const std::string vs = kelvo::read_version_dependent_file("vs", "vert");
    const std::string fs = kelvo::read_version_dependent_file("header", "frag") +
                           "uniform int eff3_n;\n"
                           "uniform float eff3_x;\n"
                           "uniform vec2 eff3_p;\n"
                           "uniform vec3 eff3_o;\n"
                           "uniform vec4 eff3_q;\n"
                           "vec4 eff3(vec2 tc) { return vec4(float(eff3_n) + eff3_x, eff3_p.x + eff3_o.y, "
                           "eff3_q.z, eff3_q.w); }\n"
                           "#define INPUT eff3\n" +
                           kelvo::read_version_dependent_file("footer", "frag");
    kelvo::ResourcePool pool;
    GLuint program = pool.compile_glsl_program(vs, fs);
    ASSERT_NE(program, 0u);

    RegistryEffect e;
    int n = 4, unused = 1;
    float x = 0.5f, p[2] = {1, 2}, o[3] = {3, 4, 5}, q[4] = {6, 7, 8, 9};
    e.register_int("n", &n);
    // Has no uniform in the program above. The upload must pass over it without a GL error, which
    // TearDown checks.
    e.register_int("not_in_program", &unused);
    e.register_float("x", &x);
    e.register_vec2("p", p);
    e.register_vec3("o", o);
    e.register_vec4("q", q);

    // The glUniform calls write to the program in use, so it must be bound before the state is
    // set.
    glUseProgram(program);
    unsigned sampler_num = 3;
    e.set_gl_state(program, "eff3", &sampler_num);
    // The base class binds no textures, so the next free sampler number comes back unchanged.
    EXPECT_EQ(sampler_num, 3u);

    GLint got_int = 0;
    glGetUniformiv(program, glGetUniformLocation(program, "eff3_n"), &got_int);
    EXPECT_EQ(got_int, 4);
    // Reused for every read below. Each query overwrites as many components as its uniform has,
    // from the front, and the values all differ, so a stale or swapped upload would not match.
    GLfloat got[4] = {};
    glGetUniformfv(program, glGetUniformLocation(program, "eff3_x"), got);
    EXPECT_EQ(got[0], 0.5f);
    glGetUniformfv(program, glGetUniformLocation(program, "eff3_p"), got);
    EXPECT_EQ(got[1], 2.0f);
    glGetUniformfv(program, glGetUniformLocation(program, "eff3_o"), got);
    EXPECT_EQ(got[1], 4.0f);
    glGetUniformfv(program, glGetUniformLocation(program, "eff3_q"), got);
    EXPECT_EQ(got[2], 8.0f);
    EXPECT_EQ(got[3], 9.0f);

    // Unbound before it goes back to the pool, so that no released program stays current for the
    // next test.
    glUseProgram(0);
    pool.release_glsl_program(program);
}

} // namespace
