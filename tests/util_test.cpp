/*
 * Pins down the exact results of the kelvo helpers: unit names, integer rounding, file reading,
 * matrix text, built-in shader texts, shader compilation and vertex attributes. Tests of logged
 * text open a LogCapture before the call and compare what it holds afterwards. TempFile and
 * ShaderModelScope undo their change when the scope ends, also when an assertion leaves the test
 * early. The built-in texts are checked first byte for byte and then by linking and drawing with
 * them. The shader and attribute tests need a current GL context and end by checking that no GL
 * error is pending.
 */
#include "kelvo/util.h"

#include "kelvo/init.h"
#include "gl_test_util.h"
#include "snippet_file.h"

#include <gtest/gtest.h>

#include <epoxy/egl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

// Directories in front of "kelvo/" are dropped but "kelvo/" itself stays; a path without it
// shrinks to the bare file name. The extension goes in both cases.
TEST(SourceUnitName, NamesUnitsTheWayMessagesShowThem)
{
    EXPECT_EQ(kelvo::source_unit_name("/work/main/kelvo/util.cpp"), "kelvo/util");
    EXPECT_EQ(kelvo::source_unit_name("kelvo/effect_chain.cpp"), "kelvo/effect_chain");
    EXPECT_EQ(kelvo::source_unit_name("/src/OpenGLEffect.cpp"), "OpenGLEffect");
    EXPECT_EQ(kelvo::source_unit_name("OpenGLEffectEngine.cpp"), "OpenGLEffectEngine");
}

TEST(CheckError, LogsPendingErrorWithUnitAndLine)
{
    testutil::LogCapture log;
    glEnable(0xFFFF); // GL_INVALID_ENUM
    // The expected number is that of the very next line, so the call must stay directly beneath
    // this one.
    int line = __LINE__ + 1;
    check_error();
    std::string expected = "GL error 0x500 at util_test:" + std::to_string(line) + "\n";
    EXPECT_EQ(log.text(), expected);
    log.clear();
    // The first call consumed the error, so a second one has nothing to log.
    check_error();
    EXPECT_EQ(log.text(), "");
}

TEST(ConsistencyCheck, PrintsUnitLineOperationAndCondition)
{
    // The failing check ends the process, so it runs in a child whose stderr is matched against
    // the pattern. The plus sign and the last dot are escaped because the pattern is a regular
    // expression.
    EXPECT_DEATH(KELVO_CHECK(1 + 1 == 3), "util_test:[0-9]+: .*: Assertion `1 \\+ 1 == 3' failed\\.");
}

namespace {

// A power of two maps to itself, and 0 stays 0. Above 2147483648 the next power would be 2^32,
// which a 32-bit unsigned cannot hold, so the result is 0.
TEST(IntegerUtilities, NextPowerOfTwo)
{
    const std::pair<unsigned, unsigned> cases[] = {
        { 1, 1 }, { 2, 2 }, { 3, 4 }, { 5, 8 }, { 1024, 1024 }, { 1025, 2048 },
        { 0, 0 }, { 2147483648u, 2147483648u }, { 2147483649u, 0 }, { 0xFFFFFFFFu, 0 },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kelvo::next_power_of_two(c.first), c.second) << c.first;
    }
}

// An exact quotient is not raised: 8 / 2 stays 4, while 7 / 2 = 3.5 becomes 4. A zero numerator
// gives 0.
TEST(IntegerUtilities, DivRoundUp)
{
    EXPECT_EQ(kelvo::div_round_up(7, 2), 4u);
    EXPECT_EQ(kelvo::div_round_up(8, 2), 4u);
    EXPECT_EQ(kelvo::div_round_up(0, 5), 0u);
    EXPECT_EQ(kelvo::div_round_up(1, 1), 1u);
    EXPECT_EQ(kelvo::div_round_up(1920, 16), 120u);
}

// A temporary file with the given bytes, removed at the end of the scope.
// Paths as std::string, as read_absolute_file takes them.
class TempFile : public testsupport::SnippetFile {
public:
    explicit TempFile(const std::string& content) : SnippetFile(content, "util_test") {}
    // Hides the base class's const char* version, so that the tests can join the path to other
    // strings with +.
    std::string path() const { return SnippetFile::path(); }
};

// Within a block of 256 bytes each value occurs once, since 7 is odd, and every further block is
// shifted by one: byte 0 is 0, byte 1 is 7, byte 256 is 1. Text shifted by a few bytes or by one
// block therefore compares unequal.
std::string patterned_bytes(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF); // NULs included
    }
    return bytes;
}

TEST(ReadAbsoluteFile, ReturnsAtMost131072BytesExactly)
{
    // The sizes straddle the limit of 131072 bytes: one below, exactly at it, one above and far
    // above. Longer files are cut there without any message, as the log check below shows.
    const size_t sizes[] = { 1, 131071, 131072, 131073, 300000 };
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        std::string content = patterned_bytes(size);
        TempFile file(content);
        testutil::LogCapture log;
        std::string text = kelvo::read_absolute_file(file.path());
        EXPECT_EQ(text.size(), std::min<size_t>(size, 131072));
        // EXPECT_TRUE instead of EXPECT_EQ keeps a mismatch from printing up to 128 KiB of binary
        // data.
        EXPECT_TRUE(text == content.substr(0, 131072)) << "bytes differ";
        EXPECT_EQ(log.text(), "[GLSL]" + file.path());
    }
}

// An empty result alone does not tell an empty file from a missing one; only the log does, which
// here holds the path and no reason.
TEST(ReadAbsoluteFile, EmptyFileGivesEmptyTextWithoutError)
{
    TempFile file("");
    testutil::LogCapture log;
    testing::internal::CaptureStderr();
    EXPECT_EQ(kelvo::read_absolute_file(file.path()), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(log.text(), "[GLSL]" + file.path());
}

TEST(ReadAbsoluteFile, MissingFileGivesEmptyTextAndTheReasonInTheLogOnly)
{
    const std::string path = "/nonexistent-dir/shader.frag";
    testutil::LogCapture log;
    testing::internal::CaptureStderr();
    EXPECT_EQ(kelvo::read_absolute_file(path), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the host's log sink is the only channel";
    // The path comes twice in a row: once from the "[GLSL]" entry written for each read, once at
    // the head of the error text. No newline separates them.
    EXPECT_EQ(log.text(), "[GLSL]" + path + path + " " + strerror(ENOENT));
}

TEST(ReadFile, NoShaderDirectoryExists)
{
    testutil::LogCapture log;
    EXPECT_EQ(kelvo::read_file("mirror_effect.frag"), "");
    // Only the file name is looked for, so the directory put in front of it is left open.
    EXPECT_NE(log.text().find("mirror_effect.frag"), std::string::npos) << log.text();
}

// The identity is symmetric, so this fixes the layout and number format but cannot tell rows from
// columns; the next test does that.
TEST(OutputGlslMat3, IdentityIsOneColumnPerLine)
{
    EXPECT_EQ(kelvo::output_glsl_mat3("m", Eigen::Matrix3d::Identity()),
              "const mat3 m = mat3(\n"
              "    1.00000000, 0.00000000, 0.00000000,\n"
              "    0.00000000, 1.00000000, 0.00000000,\n"
              "    0.00000000, 0.00000000, 1.00000000);\n"
              "\n");
}

// GLSL's mat3 constructor takes its values column by column, so each printed line is a column of
// the Eigen matrix. m(0, 1) is the first value of column 1 and m(2, 0) the last of column 0. Eight
// decimals round -0.123456789 to -0.12345679.
TEST(OutputGlslMat3, ElementOfRowZeroColumnOneOpensTheSecondLine)
{
    Eigen::Matrix3d m = Eigen::Matrix3d::Zero();
    m(0, 1) = 2.0;
    m(2, 0) = -0.123456789;
    EXPECT_EQ(kelvo::output_glsl_mat3("PREFIX(rgb_matrix)", m),
              "const mat3 PREFIX(rgb_matrix) = mat3(\n"
              "    0.00000000, 0.00000000, -0.12345679,\n"
              "    2.00000000, 0.00000000, 0.00000000,\n"
              "    0.00000000, 0.00000000, 0.00000000);\n"
              "\n");
}

TEST(Print3x3Matrix, LogsOneLinePerRow)
{
    Eigen::Matrix3d m;
    // Eigen's comma initialiser fills row by row, and the log keeps that order, unlike the GLSL
    // text. Four decimals turn 0.12345 into 0.1235, and an empty line closes the matrix.
    m << 1, 2, 3, 4, 5, 6, 7, 8, 0.12345;
    testutil::LogCapture log;
    kelvo::print_3x3_matrix(m);
    EXPECT_EQ(log.text(), "1.0000 2.0000 3.0000\n4.0000 5.0000 6.0000\n7.0000 8.0000 0.1235\n\n");
}

// Sets kelvo_shader_model for one scope.
class ShaderModelScope {
public:
    // The model is a global that all tests share, so the old value is kept here and put back by
    // the destructor; a test that fails or skips midway does not pass its dialect on to the next
    // one.
    explicit ShaderModelScope(int model) : saved_(kelvo::kelvo_shader_model) { kelvo::kelvo_shader_model = model; }
    ~ShaderModelScope() { kelvo::kelvo_shader_model = saved_; }

private:
    int saved_;
};

// Escaped, not raw, so that the two spellings check each other.
struct BuiltInText {
    const char* name;
    const char* extension;
    // The value given to kelvo_shader_model. The header for 0 has no #version line, 1 declares
    // version 130 and 2 declares 300 es.
    int dialect;
    const char* text;
};
// Three texts in three dialects, compared in full: spaces before a line end and empty lines count
// too. A change to a built-in text has to be made here as well.
const BuiltInText built_in_texts[] = {
    { "header", "frag", 0, "\n \n#ifdef GL_ES\n precision highp float;\n \n#endif\n \n \n#ifdef GL_EXT_gpu_shader4\n \n#extension GL_EXT_gpu_shader4 : enable\n \n#endif\n \n uniform vec2 iResolution;\n \n vec4 tex2D(sampler2D s, vec2 coord)\n {\n return texture2D(s, coord);\n }\n" },
    { "header", "frag", 1, "\n \n#version 130\n \n uniform vec2 iResolution; \n \n vec4 tex2D(sampler2D s, vec2 coord)\n {\n return texture(s, coord);\n }\n" },
    { "header", "frag", 2, "\n \n#version 300 es\n \n precision highp float; \n \n uniform vec2 iResolution; \n \n vec4 tex2D(sampler2D s, vec2 coord)\n {\n return texture(s, coord);\n }\n" },
    { "footer", "frag", 0, "\n void main()\n {\n vec2 tc = gl_FragCoord.xy / iResolution.xy; \n gl_FragColor = INPUT(tc);\n }\n" },
    { "footer", "frag", 1, "\n out vec4 FragColor; \n \n void main()\n {\n vec2 tc = gl_FragCoord.xy / iResolution.xy;\n FragColor = INPUT(tc);\n }\n" },
    { "footer", "frag", 2, "\n out vec4 FragColor; \n \n void main()\n {\n vec2 tc = gl_FragCoord.xy / iResolution.xy; \n FragColor = INPUT(tc);\n }\n" },
    { "vs", "vert", 0, "\n attribute vec2 position; \n attribute vec2 texcoord; \n varying vec2 tc; \n \n void main()\n {\n gl_Position = vec4(2.0 * position.x - 1.0, 2.0 * position.y - 1.0, -1.0, 1.0);\n tc = texcoord; \n }\n" },
    { "vs", "vert", 1, "\n \n#version 130\n \n in vec2 position; \n in vec2 texcoord; \n out vec2 tc; \n \n void main()\n {\n gl_Position = vec4(2.0 * position.x - 1.0, 2.0 * position.y - 1.0, -1.0, 1.0);\n tc = texcoord; \n }\n" },
    { "vs", "vert", 2, "\n \n#version 300 es\n \n precision highp float; \n \n in vec2 position; \n in vec2 texcoord; \n out vec2 tc; \n \n void main()\n {\n gl_Position = vec4(2.0 * position.x - 1.0, 2.0 * position.y - 1.0, -1.0, 1.0);\n tc = texcoord; \n }\n" },
};

TEST(ReadVersionDependentFile, GivesTheBuiltInTextOfTheCurrentDialect)
{
    for (const BuiltInText& t : built_in_texts) {
        SCOPED_TRACE(testing::Message() << t.name << "." << t.extension << " dialect " << t.dialect);
        // The dialect is not an argument of the call below, so it must be set first.
        ShaderModelScope model(t.dialect);
        EXPECT_EQ(kelvo::read_version_dependent_file(t.name, t.extension), t.text);
    }
}

TEST(ReadVersionDependentFileDeathTest, UnknownPairIsAProgrammingError)
{
    // "header" exists, but only with "frag": name and extension must match as a pair.
    EXPECT_DEATH(kelvo::read_version_dependent_file("header", "vert"), "Assertion `false' failed");
    EXPECT_DEATH(kelvo::read_version_dependent_file("mirror_effect", "frag"), "Assertion `false' failed");
}

// Asks for the names one by one, since core profiles no longer offer the single extension string.
// If the count query fails, count stays 0 and the answer is false.
bool gl_has_extension(const char* name)
{
    GLint count = 0;
    glGetIntegerv(GL_NUM_EXTENSIONS, &count);
    for (GLint i = 0; i < count; ++i) {
        if (strcmp(reinterpret_cast<const char*>(glGetStringi(GL_EXTENSIONS, i)), name) == 0) {
            return true;
        }
    }
    return false;
}

class DialectTest : public ::testing::TestWithParam<int> {
protected:
    // Runs after an early return from the test body too, so a GL error left by any step is still
    // reported.
    void TearDown() override { EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)); }
};

// The three texts of a dialect make a working program: the vertex text
// covers the target and the footer's tc = gl_FragCoord / iResolution is the
// texel centre. With the fragment's colour = (tc, 0, 1), pixel (x, y) of a
// 4x4 target is ((x + 0.5) / 4, (y + 0.5) / 4).
TEST_P(DialectTest, TextsLinkAndCoverTheTarget)
{
    int dialect = GetParam();
    // A desktop GL accepts "#version 300 es" only with this extension; dialects 0 and 1 are never
    // skipped.
    if (dialect == 2 && !gl_has_extension("GL_ARB_ES3_compatibility")) {
        GTEST_SKIP() << "no GLSL ES 3.00 on this GL";
    }
    ShaderModelScope model(dialect);
    // The header comes first because #version must precede all other code. The footer comes last
    // because its main() calls INPUT, which has to be defined as eff0 by then.
    std::string fragment = kelvo::read_version_dependent_file("header", "frag") +
                           "vec4 eff0(vec2 tc) { return vec4(tc, 0.0, 1.0); }\n#define INPUT eff0\n" +
                           kelvo::read_version_dependent_file("footer", "frag");
    std::string vertex = kelvo::read_version_dependent_file("vs", "vert");
    GLuint vs = kelvo::compile_shader(vertex, GL_VERTEX_SHADER);
    GLuint fs = kelvo::compile_shader(fragment, GL_FRAGMENT_SHADER);
    ASSERT_NE(vs, 0u);
    ASSERT_NE(fs, 0u);
    GLuint program = glCreateProgram();
    glAttachShader(program, vs);
    glAttachShader(program, fs);
    glLinkProgram(program);
    GLint linked = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    ASSERT_TRUE(linked);

    GLuint texture = 0, fbo = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    glViewport(0, 0, 4, 4);
    // A clear colour no expected pixel has: blue is 255 instead of 0 and alpha 0 instead of 255,
    // so a pixel the quad misses is noticed.
    glClearColor(1, 1, 1, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    glUseProgram(program);
    // glUniform2f acts on the program in use, so this has to follow glUseProgram.
    glUniform2f(glGetUniformLocation(program, "iResolution"), 4.0f, 4.0f);
    // Corners of the unit square in strip order. The vertex text maps 0..1 to -1..1 by 2 * p - 1,
    // which covers the whole viewport.
    static const float quad[] = { 0, 0, 1, 0, 0, 1, 1, 1 };
    GLuint position = kelvo::fill_vertex_attribute(program, "position", 2, GL_FLOAT, sizeof(quad), quad);
    GLuint texcoord = kelvo::fill_vertex_attribute(program, "texcoord", 2, GL_FLOAT, sizeof(quad), quad);
    // Only position is required. The footer computes tc from gl_FragCoord, so the linker may drop
    // texcoord as unused, and its lookup may then fail.
    ASSERT_NE(position, GLuint(-1));
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    std::vector<uint8_t> pixels = testutil::read_rgba8(4, 4);

    // 8-bit target: +-1 code value.
    int worst = 0, worst_x = 0, worst_y = 0, worst_c = 0, worst_expected = 0, worst_got = 0;
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            // The + 0.5 at the end rounds to nearest: x = 0 gives 0.125 * 255 = 31.875, thus 32,
            // and x = 3 gives 223.125, thus 223.
            const int expected[4] = { int((x + 0.5) / 4 * 255 + 0.5), int((y + 0.5) / 4 * 255 + 0.5), 0, 255 };
            for (int c = 0; c < 4; ++c) {
                int got = pixels[(y * 4 + x) * 4 + c];
                // Keeps just the largest of the 64 deviations, so a broken shader yields one
                // message instead of dozens.
                if (abs(got - expected[c]) > worst) {
                    worst = abs(got - expected[c]);
                    worst_x = x, worst_y = y, worst_c = c, worst_expected = expected[c], worst_got = got;
                }
            }
        }
    }
    EXPECT_LE(worst, 1) << "pixel (" << worst_x << ", " << worst_y << ") channel " << worst_c << ": expected "
                        << worst_expected << ", got " << worst_got;

    // Cleanup finds the attribute by name in the program, so it comes before glDeleteProgram.
    kelvo::cleanup_vertex_attribute(program, "position", position);
    kelvo::cleanup_vertex_attribute(program, "texcoord", texcoord);
    EXPECT_FALSE(glIsBuffer(position));
    glUseProgram(0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &texture);
    glDeleteProgram(program);
    glDeleteShader(vs);
    glDeleteShader(fs);
}

INSTANTIATE_TEST_SUITE_P(AllDialects, DialectTest, ::testing::Values(0, 1, 2));

TEST(CompileShader, ShaderWithWarningsIsReturnedAndItsLogWritten)
{
    // Mesa skips compiling a text its disk cache has seen, and then has no
    // log to give: make the text new to every run.
    char unique[64];
    snprintf(unique, sizeof(unique), "// run %ld.%ld\n", static_cast<long>(getpid()), static_cast<long>(time(nullptr)));
    testutil::LogCapture log;
    // The unique line goes behind the header, so it cannot push a #version line out of first
    // place. Reading an unset variable is legal GLSL with an undefined value, which earns a
    // warning but still compiles.
    std::string source = kelvo::read_version_dependent_file("header", "frag") + unique +
                         "vec4 eff0(vec2 tc) { float unset_value; return vec4(unset_value); }\n"
                         "#define INPUT eff0\n" +
                         kelvo::read_version_dependent_file("footer", "frag");
    GLuint shader = kelvo::compile_shader(source, GL_FRAGMENT_SHADER);
    EXPECT_NE(shader, 0u);
    // rfind with position 0 can match only at the very start, so this tests for a prefix.
    EXPECT_EQ(log.text().rfind("Shader compile log: ", 0), 0u) << log.text();
    EXPECT_NE(log.text().find("warning"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("unset_value"), std::string::npos) << log.text();
    glDeleteShader(shader);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST(CompileShader, FailedCompileGivesZeroAndTheLog)
{
    testutil::LogCapture log;
    EXPECT_EQ(kelvo::compile_shader("void main() { undeclared = 1.0; }\n", GL_FRAGMENT_SHADER), 0u);
    EXPECT_EQ(log.text().rfind("Shader compile log: ", 0), 0u) << log.text();
    EXPECT_NE(log.text().find("undeclared"), std::string::npos) << log.text();
    // A failed compile is a shader status, not a GL error, so none may be pending.
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST(VertexAttribute, MissingAttributeGivesAllBitsSetAndNoGLWork)
{
    std::string vertex = kelvo::read_version_dependent_file("vs", "vert");
    std::string fragment = kelvo::read_version_dependent_file("header", "frag") +
                           "vec4 eff0(vec2 tc) { return vec4(1.0); }\n#define INPUT eff0\n" +
                           kelvo::read_version_dependent_file("footer", "frag");
    GLuint vs = kelvo::compile_shader(vertex, GL_VERTEX_SHADER);
    GLuint fs = kelvo::compile_shader(fragment, GL_FRAGMENT_SHADER);
    GLuint program = glCreateProgram();
    glAttachShader(program, vs);
    glAttachShader(program, fs);
    glLinkProgram(program);

    const float data[8] = {};
    GLint bound_before = -1;
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &bound_before);
    EXPECT_EQ(kelvo::fill_vertex_attribute(program, "no_such", 2, GL_FLOAT, sizeof(data), data), GLuint(-1));

    GLuint position = kelvo::fill_vertex_attribute(program, "position", 2, GL_FLOAT, sizeof(data), data);
    ASSERT_NE(position, GLuint(-1));
    EXPECT_TRUE(glIsBuffer(position));
    GLint bound_after = -1;
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &bound_after);
    EXPECT_EQ(bound_after, 0) << "the array buffer is unbound again";
    // Cleanup also goes by the attribute's name: with an unknown one it does nothing, even though
    // the buffer passed is valid. The second call, with the right name, deletes it.
    kelvo::cleanup_vertex_attribute(program, "no_such", position);
    EXPECT_TRUE(glIsBuffer(position)) << "cleanup of a missing attribute leaves the buffer alone";
    kelvo::cleanup_vertex_attribute(program, "position", position);
    EXPECT_FALSE(glIsBuffer(position));

    glDeleteProgram(program);
    glDeleteShader(vs);
    glDeleteShader(fs);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST(GlContextIdentifier, IsTheCurrentEglContext)
{
    void* id = kelvo::get_gl_context_identifier();
    EXPECT_NE(id, nullptr);
    EXPECT_EQ(id, kelvo::get_gl_context_identifier());
    // The identifier is the EGL context handle itself, so it stays the same for as long as this
    // context is current.
    EXPECT_EQ(id, static_cast<void*>(eglGetCurrentContext()));
}

} // namespace
