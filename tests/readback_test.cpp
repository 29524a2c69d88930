// The ways of reading a frame back into the host's buffer: the same frames
// rendered by effects forced onto each path must come back byte for byte
// equal, the host's buffer must not change once DoEffect has returned, the
// choice (forced by the environment or measured) must be what the effect
// uses and what the capability report says, and each strategy must free the
// objects it made.
//
// The host log is recorded (test support) so that the engine's capability
// report can be read here.
#include "OpenGLEffect.h"
#include "OpenGLEffectEngine.h"
#include "OpenGLReadback.h"
#include "QelOpenGLEffect.h"
#include "gl_test_util.h"
#include "host_log.h"
#include "image_fixtures.h"
#include "snippet_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char kVariable[] = "QEL_OPENGL_EFFECT_READBACK";

using ShaderFile = testsupport::SnippetFile;

// Seeds spread apart, so that neighbouring frames share no run of bytes.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed)
{
    return testsupport::random_bytes(n, seed * 2654435761u + 7u);
}

struct Case {
    const char* name;
    int width, height;       // output
    int input_width, input_height;
    int rgba_inputs;         // 0: one Y'CbCr input
    const char* snippet;
};

// Odd sizes, an output size other than the inputs', several inputs and the
// Y'CbCr decoding: rows of every length and alignment pass through both
// paths.
const Case kCases[] = {
    { "RGBA pass-through 1280x720", 1280, 720, 1280, 720, 1, "vec4 FUNCNAME(vec2 tc) { return INPUT(tc); }\n" },
    { "RGBA 7x5 from 13x3", 7, 5, 13, 3, 1, "vec4 FUNCNAME(vec2 tc) { return vec4(tc, INPUT(tc).b, 0.75); }\n" },
    { "three RGBA inputs 33x17", 33, 17, 33, 17, 3,
      "vec4 FUNCNAME(vec2 tc) { return (INPUT1(tc) + INPUT2(tc) + INPUT3(tc)) * (1.0 / 3.0); }\n" },
    { "Y'CbCr 4:2:0 66x38", 66, 38, 66, 38, 0, "vec4 FUNCNAME(vec2 tc) { return INPUT(tc); }\n" },
};

class ReadbackTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(&engine), 0);
        ASSERT_NE(engine, nullptr);
    }
    static void TearDownTestSuite()
    {
        if (engine) {
            engine->Release();
            engine = nullptr;
        }
        unsetenv(kVariable);
    }

    // An effect for the case, initialised with the variable set to path.
    static IOpenGLEffect* make_effect(const Case& c, const ShaderFile& shader, const char* path)
    {
        setenv(kVariable, path, 1);
        IOpenGLEffect* effect = nullptr;
        EXPECT_EQ(engine->CreateEffect(c.width, c.height, shader.path(), &effect), 0);
        if (!effect) {
            return nullptr;
        }
        if (c.rgba_inputs > 0) {
            for (int i = 0; i < c.rgba_inputs; ++i) {
                EXPECT_EQ(effect->CreateRGBAInput(c.input_width, c.input_height), i);
            }
        } else {
            EXPECT_EQ(effect->CreateYCbCrInput(c.input_width, c.input_height), 0);
        }
        EXPECT_EQ(effect->InitEffect(), 0);
        unsetenv(kVariable);
        return effect;
    }

    static IOpenGLEffectEngine* engine;
};

IOpenGLEffectEngine* ReadbackTest::engine = nullptr;

TEST_F(ReadbackTest, BothPathsDeliverTheSameBytesAndWriteOnlyDuringDoEffect)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ShaderFile shader(c.snippet);
        IOpenGLEffect* pack = make_effect(c, shader, "pbo");
        IOpenGLEffect* direct = make_effect(c, shader, "direct");
        ASSERT_NE(pack, nullptr);
        ASSERT_NE(direct, nullptr);
        EXPECT_EQ(static_cast<COpenGLEffect*>(pack)->GetReadbackPath(), ReadbackPath::PIXEL_PACK_BUFFER);
        EXPECT_EQ(static_cast<COpenGLEffect*>(direct)->GetReadbackPath(), ReadbackPath::DIRECT);

        const size_t bytes = size_t(c.width) * size_t(c.height) * 4;
        const size_t guard = 64;
        std::vector<uint8_t> out_pack(bytes + guard, 0xA5), out_direct(bytes + guard, 0x5A);
        // The host's pixels stay valid until the last DoEffect below.
        std::vector<std::vector<uint8_t>> planes;
        for (uint32_t frame = 0; frame < 3; ++frame) {
            SCOPED_TRACE("frame " + std::to_string(frame));
            planes.clear();
            if (c.rgba_inputs > 0) {
                for (int i = 0; i < c.rgba_inputs; ++i) {
                    planes.push_back(random_bytes(size_t(c.input_width) * c.input_height * 4, frame * 10 + i));
                    ASSERT_EQ(pack->SetInputRGBData(i, planes.back().data()), 0);
                    ASSERT_EQ(direct->SetInputRGBData(i, planes.back().data()), 0);
                }
            } else {
                const size_t luma = size_t(c.input_width) * c.input_height;
                const size_t chroma = size_t(c.input_width / 2) * (c.input_height / 2);
                planes.push_back(random_bytes(luma, frame + 1));
                planes.push_back(random_bytes(chroma, frame + 2));
                planes.push_back(random_bytes(chroma, frame + 3));
                ASSERT_EQ(pack->SetInputYcbcrData(0, planes[0].data(), planes[1].data(), planes[2].data()), 0);
                ASSERT_EQ(direct->SetInputYcbcrData(0, planes[0].data(), planes[1].data(), planes[2].data()), 0);
            }
            ASSERT_EQ(pack->DoEffect(out_pack.data()), 0);
            ASSERT_EQ(direct->DoEffect(out_direct.data()), 0);
            ASSERT_EQ(memcmp(out_pack.data(), out_direct.data(), bytes), 0);
            // Not a blank frame that would compare equal whatever the paths do.
            ASSERT_NE(std::count(out_pack.begin(), out_pack.begin() + bytes, out_pack[0]), std::ptrdiff_t(bytes));
            EXPECT_TRUE(std::all_of(out_pack.begin() + bytes, out_pack.end(), [](uint8_t b) { return b == 0xA5; }));
            EXPECT_TRUE(
                std::all_of(out_direct.begin() + bytes, out_direct.end(), [](uint8_t b) { return b == 0x5A; }));
        }

        // Once DoEffect has returned the buffer is the host's again: another
        // effect's frames must leave it as the host left it.
        std::fill(out_pack.begin(), out_pack.begin() + bytes, 0x11);
        std::fill(out_direct.begin(), out_direct.begin() + bytes, 0x22);
        std::vector<uint8_t> other(bytes);
        ASSERT_EQ(direct->DoEffect(other.data()), 0);
        ASSERT_EQ(pack->DoEffect(other.data()), 0);
        EXPECT_EQ(std::count(out_pack.begin(), out_pack.begin() + bytes, 0x11), std::ptrdiff_t(bytes));
        EXPECT_EQ(std::count(out_direct.begin(), out_direct.begin() + bytes, 0x22), std::ptrdiff_t(bytes));

        pack->Release();
        direct->Release();
    }
}

TEST_F(ReadbackTest, ReportNamesTheChoiceAndEffectsWithoutTheVariableFollowIt)
{
    // Everything since the engine started: this suite's first test took
    // nothing from the log.
    const std::string report = testsupport::joined(testsupport::take_messages());
    // The line after the fixed report, from the probe (nothing forced here).
    const size_t at = report.find("Read-back: ");
    ASSERT_NE(at, std::string::npos) << report;
    const std::string line = report.substr(at, report.find('\n', at) - at);
    EXPECT_NE(line.find("probe of 512 x 512"), std::string::npos) << line;
    EXPECT_LT(report.find("OpenGL Extensions:"), at);
    const bool chose_direct = line.compare(0, 17, "Read-back: direct") == 0;
    EXPECT_TRUE(chose_direct || line.compare(0, 14, "Read-back: pbo") == 0) << line;

    ShaderFile shader("vec4 FUNCNAME(vec2 tc) { return INPUT(tc); }\n");
    const Case c = { "unforced", 16, 16, 16, 16, 1, "" };
    // An unknown value is ignored, not taken for either path.
    IOpenGLEffect* effect = make_effect(c, shader, "fastest");
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(static_cast<COpenGLEffect*>(effect)->GetReadbackPath(),
              chose_direct ? ReadbackPath::DIRECT : ReadbackPath::PIXEL_PACK_BUFFER);
    effect->Release();
    EXPECT_TRUE(testsupport::any_contains(testsupport::take_messages(), "QEL_OPENGL_EFFECT_READBACK=fastest ignored"));
}

// The probe on this thread's own context: measured once, then remembered.
TEST(ReadbackChoice, ProbeRunsOncePerContextAndTheVariableOverridesIt)
{
    unsetenv(kVariable);
    const std::string first = DescribeReadbackChoice();
    EXPECT_EQ(first.compare(0, 11, "Read-back: "), 0) << first;
    EXPECT_EQ(DescribeReadbackChoice(), first); // the same figures: not measured again
    const ReadbackPath probed = ChooseReadbackPath();
    EXPECT_NE(first.find(std::string("Read-back: ") + ReadbackPathName(probed) + " (probe"), std::string::npos);
    EXPECT_EQ(testutil::drain_gl_errors(), GLenum(GL_NO_ERROR));

    setenv(kVariable, "pbo", 1);
    EXPECT_EQ(ChooseReadbackPath(), ReadbackPath::PIXEL_PACK_BUFFER);
    EXPECT_EQ(DescribeReadbackChoice(), "Read-back: pbo (set by QEL_OPENGL_EFFECT_READBACK)");
    setenv(kVariable, "direct", 1);
    EXPECT_EQ(ChooseReadbackPath(), ReadbackPath::DIRECT);
    unsetenv(kVariable);
    EXPECT_EQ(ChooseReadbackPath(), probed);
}

// Each strategy straight through the unit, on this thread's own context: a
// framebuffer of known bytes comes back byte for byte, a shut gate leaves
// the destination as it was, and release frees every buffer object prepare
// made (the reader holds them; the unit makes and frees them).
TEST(ReadbackStrategies, EachReadsTheFramebufferAndFreesWhatItMade)
{
    const int width = 7, height = 5; // rows of 28 bytes: no alignment to lean on
    const std::vector<uint8_t> pixels = random_bytes(size_t(width) * height * 4, 99);
    GLuint texture = 0, fbo = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
    ASSERT_EQ(testutil::drain_gl_errors(), GLenum(GL_NO_ERROR));

    for (ReadbackPath path : { ReadbackPath::PIXEL_PACK_BUFFER, ReadbackPath::DIRECT }) {
        SCOPED_TRACE(ReadbackPathName(path));
        FrameReadback readback;
        ASSERT_EQ(PrepareReadback(&readback, path, width, height), GLenum(GL_NO_ERROR));
        const GLuint made = readback.pbo;
        EXPECT_EQ(made != 0, path == ReadbackPath::PIXEL_PACK_BUFFER);

        std::vector<uint8_t> out(pixels.size() + 16, 0xA5);
        ASSERT_TRUE(ReadBackFrame(readback, out.data()));
        EXPECT_EQ(memcmp(out.data(), pixels.data(), pixels.size()), 0);
        EXPECT_TRUE(std::all_of(out.begin() + pixels.size(), out.end(), [](uint8_t b) { return b == 0xA5; }));

        std::vector<uint8_t> untouched(pixels.size(), 0x3C);
        const HostBufferGate shut = { [] { return false; }, [] {} };
        EXPECT_FALSE(ReadBackFrame(readback, untouched.data(), shut));
        EXPECT_EQ(std::count(untouched.begin(), untouched.end(), 0x3C), std::ptrdiff_t(untouched.size()));

        GLint pack = -1;
        glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &pack);
        EXPECT_EQ(pack, 0);
        ReleaseReadback(&readback);
        EXPECT_EQ(readback.pbo, 0u);
        if (made != 0) {
            EXPECT_EQ(glIsBuffer(made), GLboolean(GL_FALSE));
        }
        EXPECT_EQ(testutil::drain_gl_errors(), GLenum(GL_NO_ERROR));
    }

    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &texture);
}

} // namespace

namespace {

// Each strategy reads every RGBA format of the table as its client type:
// words of a 16-bit texture, halves of a half-float one, floats of a float
// one, byte for byte what the texture holds (stored exactly: the uploads
// are of the texture's own client type), into a buffer whose bytes past
// the frame stay untouched.
TEST(ReadbackStrategies, EachReadsEveryRGBAFormatAsItsClientType)
{
    struct Format {
        GLenum internal_format;
        GLenum type;
        size_t pixel_bytes;
    };
    const Format formats[] = {
        { GL_RGBA8, GL_UNSIGNED_BYTE, 4 },
        { GL_RGBA16, GL_UNSIGNED_SHORT, 8 },
        { GL_RGBA16F, GL_HALF_FLOAT, 8 },
        { GL_RGBA32F, GL_FLOAT, 16 },
    };
    const int width = 5, height = 3;
    for (const Format& f : formats) {
        SCOPED_TRACE(f.internal_format);
        std::vector<uint8_t> pixels = random_bytes(size_t(width) * height * f.pixel_bytes, 7 + f.pixel_bytes);
        // Normal, finite halves and floats below 1 (no driver may flush or
        // clamp them): the sign and the top exponent bit clear, a low one set.
        if (f.type == GL_HALF_FLOAT) {
            for (size_t i = 1; i < pixels.size(); i += 2) {
                pixels[i] = uint8_t((pixels[i] & 0x3B) | 0x04);
            }
        } else if (f.type == GL_FLOAT) {
            for (size_t i = 3; i < pixels.size(); i += 4) {
                pixels[i] = uint8_t((pixels[i] & 0x3E) | 0x20);
            }
        }
        GLuint texture = 0, fbo = 0;
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_2D, 0, f.internal_format, width, height, 0, GL_RGBA, f.type, pixels.data());
        glGenFramebuffers(1, &fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
        ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
        for (ReadbackPath path : { ReadbackPath::PIXEL_PACK_BUFFER, ReadbackPath::DIRECT }) {
            SCOPED_TRACE(ReadbackPathName(path));
            FrameReadback readback;
            ASSERT_EQ(PrepareReadback(&readback, path, width, height, f.internal_format), GLenum(GL_NO_ERROR));
            EXPECT_EQ(readback.pixel_bytes, f.pixel_bytes);
            std::vector<uint8_t> out(pixels.size() + 16, 0xA5);
            ASSERT_TRUE(ReadBackFrame(readback, out.data()));
            EXPECT_EQ(memcmp(out.data(), pixels.data(), pixels.size()), 0);
            EXPECT_TRUE(std::all_of(out.begin() + pixels.size(), out.end(), [](uint8_t b) { return b == 0xA5; }));
            ReleaseReadback(&readback);
        }
        FrameReadback unknown;
        EXPECT_EQ(PrepareReadback(&unknown, ReadbackPath::PIXEL_PACK_BUFFER, width, height, GL_RGB8),
                  GLenum(GL_INVALID_ENUM));
        ReleaseReadback(&unknown);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &fbo);
        glDeleteTextures(1, &texture);
        EXPECT_EQ(testutil::drain_gl_errors(), GLenum(GL_NO_ERROR));
    }
}

} // namespace
