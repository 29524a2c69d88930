// The effect object as a host uses it: factory, CreateEffect, inputs and
// parameters, InitEffect, DoEffect, Release. Pixels come back through the
// engine's worker and are compared with what the host gave or with CPU
// references: RGBA pass-through byte for byte with guard bytes, reduced
// output size, parameters of every kind, the neighbour offsets, several
// inputs in index order, Y'CbCr decoding with its mirror and red/blue
// exchange, the refusals of host input that the object must survive, host
// threads of their own, shaders that are missing or do not compile (each
// message once, at the file's line and column; a file written for another
// convention told what it looks like), snippet files that must be refused
// without blocking the worker and without reaching a compiler (a FIFO, a
// directory, an empty file, a NUL byte, 16 MiB + 1) or read whole (200 KiB,
// a byte-order mark), and the mistakes that must not pass silently: parameters the snippet
// does not use, misspelt parameter names, names taken by another kind,
// parameters created after InitEffect; a host parameter named offset.
//
// The support library's QXLog, ahead of libQX_Log's, records the engine's
// log so that it is checked here.
#include "OpenGLEffect.h"
#include "OpenGLEffectEngine.h"
#include "QelOpenGLEffect.h"
#include "host_log.h"
#include "image_fixtures.h"
#include "snippet_file.h"
#include "kelvo/resource_pool.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The host log: the engine hands every message to QXLog, which the support
// library defines for this program.
using testsupport::take_messages;
using testsupport::any_contains;
using testsupport::joined;

const int32_t kPointer = static_cast<int32_t>(0x80000005u);

using ShaderFile = testsupport::SnippetFile;

const char kPassThrough[] = "vec4 FUNCNAME(vec2 tc) { return INPUT(tc); }\n";

// Released at the end of the scope, as a host would.
struct EffectRef {
    IOpenGLEffect* p = nullptr;
    EffectRef() = default;
    EffectRef(const EffectRef&) = delete;
    EffectRef& operator=(const EffectRef&) = delete;
    ~EffectRef()
    {
        if (p) {
            p->Release();
        }
    }
    IOpenGLEffect* operator->() const { return p; }
};

using testsupport::random_bytes;

// A host buffer of width x height x 4 bytes followed by guard bytes that no
// frame may touch.
class OutputBuffer {
public:
    static constexpr size_t kGuard = 64;
    static constexpr uint8_t kGuardByte = 0xA5;
    OutputBuffer(int width, int height)
        : size_(size_t(width) * size_t(height) * 4), bytes_(size_ + kGuard, kGuardByte)
    {
    }
    unsigned char* data() { return bytes_.data(); }
    const uint8_t* pixels() const { return bytes_.data(); }
    size_t size() const { return size_; }
    bool guard_intact() const
    {
        return std::all_of(bytes_.begin() + size_, bytes_.end(), [](uint8_t b) { return b == kGuardByte; });
    }
    uint8_t at(int width, int x, int y, int channel) const { return bytes_[(size_t(y) * width + x) * 4 + channel]; }

private:
    size_t size_;
    std::vector<uint8_t> bytes_;
};

// The worst difference between got and expected (both width x height RGBA8)
// as a message naming the pixel; empty when within tolerance.
template <typename Expected>
std::string compare_rgba(const uint8_t* got, int width, int height, Expected expected, double tolerance)
{
    double worst = -1;
    int wx = 0, wy = 0, wc = 0;
    double wexp = 0, wgot = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 4; ++c) {
                double e = expected(x, y, c);
                double g = got[(size_t(y) * width + x) * 4 + c];
                double d = std::fabs(e - g);
                if (d > worst) {
                    worst = d, wx = x, wy = y, wc = c, wexp = e, wgot = g;
                }
            }
        }
    }
    if (worst <= tolerance) {
        return "";
    }
    char buf[160];
    snprintf(buf, sizeof(buf), "worst pixel (%d, %d) channel %d: expected %.2f, got %.0f", wx, wy, wc, wexp, wgot);
    return buf;
}

class OpenGLEffectTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(&engine), 0);
        ASSERT_NE(engine, nullptr);
        max_texture_size = static_cast<COpenGLEffectEngine*>(engine)->MaxTextureSize();
    }
    static void TearDownTestSuite()
    {
        if (engine) {
            EXPECT_EQ(engine->Release(), 0);
            engine = nullptr;
        }
    }
    void SetUp() override
    {
        ASSERT_NE(engine, nullptr);
        take_messages();
    }
    void TearDown() override
    {
        // GL runs on the engine's worker: its errors show up in the log.
        std::vector<std::string> messages = take_messages();
        EXPECT_FALSE(any_contains(messages, "GL error")) << joined(messages);
    }

    // CreateEffect with a shader file; fails the test when refused.
    void create(int width, int height, const char* path, EffectRef* effect)
    {
        ASSERT_EQ(engine->CreateEffect(width, height, path, &effect->p), 0);
        ASSERT_NE(effect->p, nullptr);
    }

    static IOpenGLEffectEngine* engine;
    static int max_texture_size;
};

IOpenGLEffectEngine* OpenGLEffectTest::engine = nullptr;
int OpenGLEffectTest::max_texture_size = 0;

TEST_F(OpenGLEffectTest, PassThroughReturnsRandomRgbaExactlyInTheHostsRowOrder)
{
    // Odd sizes: nothing may depend on rows or images of even size.
    const int w = 61, h = 37;
    ShaderFile shader(kPassThrough);
    EffectRef effect;
    create(w, h, shader.path(), &effect);
    ASSERT_EQ(effect->CreateRGBAInput(w, h), 0);
    ASSERT_EQ(effect->InitEffect(), 0);

    for (uint32_t seed : { 1u, 2u }) {
        SCOPED_TRACE(seed);
        std::vector<uint8_t> input = random_bytes(size_t(w) * h * 4, seed);
        ASSERT_EQ(effect->SetInputRGBData(0, input.data()), 0);
        OutputBuffer out(w, h);
        ASSERT_EQ(effect->DoEffect(out.data()), 0);
        std::string diff =
            compare_rgba(out.pixels(), w, h, [&](int x, int y, int c) { return input[(size_t(y) * w + x) * 4 + c]; }, 0);
        EXPECT_EQ(diff, "") << "alpha included, the bytes must come back unchanged";
        EXPECT_TRUE(out.guard_intact()) << "bytes written past width x height x 4";
    }
}

TEST_F(OpenGLEffectTest, EffectSmallerThanItsInput)
{
    // 1920 / 640 = 1080 / 360 = 3: output pixel (x, y) samples input texel
    // (3x + 1, 3y + 1) at its centre, so the result is exact.
    const int iw = 1920, ih = 1080, w = 640, h = 360;
    ShaderFile shader(kPassThrough);
    EffectRef effect;
    create(w, h, shader.path(), &effect);
    ASSERT_EQ(effect->CreateRGBAInput(iw, ih), 0);
    ASSERT_EQ(effect->InitEffect(), 0);
    std::vector<uint8_t> input = random_bytes(size_t(iw) * ih * 4, 7);
    ASSERT_EQ(effect->SetInputRGBData(0, input.data()), 0);
    OutputBuffer out(w, h);
    ASSERT_EQ(effect->DoEffect(out.data()), 0);
    EXPECT_TRUE(out.guard_intact()) << "more than 640 x 360 x 4 bytes delivered";
    std::string diff = compare_rgba(
        out.pixels(), w, h, [&](int x, int y, int c) { return input[(size_t(3 * y + 1) * iw + 3 * x + 1) * 4 + c]; },
        1);
    EXPECT_EQ(diff, "");
}

// Column k of an 11 x 1 effect shows component k of the parameters, in the
// order float, int, vec2, vec3, vec4, as code values in red.
const char kParameterShader[] = R"GLSL(
vec4 FUNCNAME(vec2 tc)
{
    float v[11];
    v[0] = PREFIX(f);
    v[1] = float(PREFIX(i)) / 255.0;
    v[2] = PREFIX(v2).x;
    v[3] = PREFIX(v2).y;
    v[4] = PREFIX(v3).x;
    v[5] = PREFIX(v3).y;
    v[6] = PREFIX(v3).z;
    v[7] = PREFIX(v4).x;
    v[8] = PREFIX(v4).y;
    v[9] = PREFIX(v4).z;
    v[10] = PREFIX(v4).w;
    int k = int(tc.x * 11.0);
    float r = 0.0;
    for (int j = 0; j < 11; ++j) {
        if (j == k) {
            r = v[j];
        }
    }
    return vec4(r, 0.0, 0.0, INPUT(tc).a);
}
)GLSL";

TEST_F(OpenGLEffectTest, ParametersOfEveryKindReachTheirUniformsAndSetChangesTheNextFrame)
{
    ShaderFile shader(kParameterShader);
    EffectRef effect;
    create(11, 1, shader.path(), &effect);
    ASSERT_EQ(effect->CreateRGBAInput(1, 1), 0);
    const uint8_t opaque[4] = { 0, 0, 0, 255 };
    ASSERT_EQ(effect->SetInputRGBData(0, opaque), 0);

    auto code = [](int c) { return float(c) / 255.0f; };
    float v2[2] = { code(2), code(3) };
    float v3[3] = { code(4), code(5), code(6) };
    float v4[4] = { code(7), code(8), code(9), code(10) };
    ASSERT_EQ(effect->NewFloatParam("f", code(1)), 0);
    ASSERT_EQ(effect->NewIntParam("i", 200), 0);
    ASSERT_EQ(effect->NewVec2Param("v2", v2), 0);
    ASSERT_EQ(effect->NewVec3Param("v3", v3), 0);
    ASSERT_EQ(effect->NewVec4Param("v4", v4), 0);
    // The host's arrays are copied: changing them afterwards does nothing.
    v2[0] = v3[0] = v4[0] = code(99);
    ASSERT_EQ(effect->InitEffect(), 0);

    auto frame = [&]() {
        OutputBuffer out(11, 1);
        EXPECT_EQ(effect->DoEffect(out.data()), 0);
        std::vector<int> red;
        for (int x = 0; x < 11; ++x) {
            red.push_back(out.at(11, x, 0, 0));
        }
        return red;
    };
    EXPECT_EQ(frame(), (std::vector<int>{ 1, 200, 2, 3, 4, 5, 6, 7, 8, 9, 10 }));

    float n2[2] = { code(22), code(23) };
    float n3[3] = { code(24), code(25), code(26) };
    float n4[4] = { code(27), code(28), code(29), code(30) };
    EXPECT_EQ(effect->SetFloatParam("f", code(21)), 0);
    EXPECT_EQ(effect->SetIntParam("i", 100), 0);
    EXPECT_EQ(effect->SetVec2Param("v2", n2), 0);
    EXPECT_EQ(effect->SetVec3Param("v3", n3), 0);
    EXPECT_EQ(effect->SetVec4Param("v4", n4), 0);
    EXPECT_EQ(frame(), (std::vector<int>{ 21, 100, 22, 23, 24, 25, 26, 27, 28, 29, 30 }));

    // Names of another kind, or never registered: accepted and ignored.
    EXPECT_EQ(effect->SetFloatParam("i", code(250)), 0);
    EXPECT_EQ(effect->SetIntParam("f", 250), 0);
    EXPECT_EQ(effect->SetVec3Param("v2", n3), 0);
    EXPECT_EQ(effect->SetFloatParam("unknown", code(250)), 0);
    EXPECT_EQ(frame(), (std::vector<int>{ 21, 100, 22, 23, 24, 25, 26, 27, 28, 29, 30 }));
}

// PREFIX(offset)[which] read through the host's int parameter.
const char kOffsetShader[] = R"GLSL(
uniform vec2 PREFIX(offset)[9];
vec4 FUNCNAME(vec2 tc) { return INPUT(tc + PREFIX(offset)[PREFIX(which)]); }
)GLSL";

TEST_F(OpenGLEffectTest, NeighbourOffsetsReadTheNeighbourTexelsExactly)
{
    const int w = 24, h = 16;
    ShaderFile shader(kOffsetShader);
    EffectRef effect;
    create(w, h, shader.path(), &effect);
    ASSERT_EQ(effect->CreateRGBAInput(w, h), 0);
    ASSERT_EQ(effect->NewIntParam("which", 4), 0);
    ASSERT_EQ(effect->InitEffect(), 0);
    std::vector<uint8_t> input = random_bytes(size_t(w) * h * 4, 11);
    ASSERT_EQ(effect->SetInputRGBData(0, input.data()), 0);

    // Index -> neighbour: rows from the one below (lower y) to the one above,
    // each from left to right; sampling clamps at the edges.
    for (int which = 0; which < 9; ++which) {
        SCOPED_TRACE(which);
        const int dx = which % 3 - 1, dy = which / 3 - 1;
        ASSERT_EQ(effect->SetIntParam("which", which), 0);
        OutputBuffer out(w, h);
        ASSERT_EQ(effect->DoEffect(out.data()), 0);
        std::string diff = compare_rgba(
            out.pixels(), w, h,
            [&](int x, int y, int c) {
                int sx = std::min(std::max(x + dx, 0), w - 1), sy = std::min(std::max(y + dy, 0), h - 1);
                return input[(size_t(sy) * w + sx) * 4 + c];
            },
            0);
        EXPECT_EQ(diff, "");
    }
}

class InputOrderTest : public OpenGLEffectTest, public ::testing::WithParamInterface<int> {};

// Input i is a solid colour of its own and of a size of its own; column k of
// an n x 1 effect shows INPUT(k + 1).
TEST_P(InputOrderTest, InputsArriveInIndexOrder)
{
    const int n = GetParam();
    std::string text = "vec4 FUNCNAME(vec2 tc)\n{\n    int k = int(tc.x * " + std::to_string(n) + ".0);\n";
    for (int k = 0; k < n; ++k) {
        text += "    if (k == " + std::to_string(k) + ") return INPUT" + std::to_string(k + 1) + "(tc);\n";
    }
    text += "    return vec4(0.0);\n}\n";
    ShaderFile shader(text);
    EffectRef effect;
    create(n, 1, shader.path(), &effect);

    std::vector<std::vector<uint8_t>> images(n);
    for (int k = 0; k < n; ++k) {
        const int w = 3 + k, h = 2 + 2 * k;
        ASSERT_EQ(effect->CreateRGBAInput(w, h), k);
        const uint8_t colour[4] = { uint8_t(10 + 40 * k), uint8_t(200 - 30 * k), uint8_t(7 * k), uint8_t(255 - k) };
        for (int p = 0; p < w * h; ++p) {
            images[k].insert(images[k].end(), colour, colour + 4);
        }
        ASSERT_EQ(effect->SetInputRGBData(k, images[k].data()), 0);
    }
    ASSERT_EQ(effect->InitEffect(), 0);
    OutputBuffer out(n, 1);
    ASSERT_EQ(effect->DoEffect(out.data()), 0);
    EXPECT_EQ(compare_rgba(out.pixels(), n, 1, [&](int x, int, int c) { return images[x][c]; }, 0), "");
}

INSTANTIATE_TEST_SUITE_P(TwoAndSix, InputOrderTest, ::testing::Values(2, 6),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "Inputs";
                         });

// The decoding the library states for host Y'CbCr (Rec. 601, limited range):
// offsets 16/255 and 128/255, scales 255/219 and 255/224, and the inverse of
// the forward matrix whose chroma rows carry 224/219 over 2 (1 - K).
Eigen::Matrix3d host_decoding_matrix()
{
    const double kr = 0.299, kg = 0.587, kb = 0.114;
    const double f1 = (224.0 / 219.0) / (2 * (1 - kb)), f2 = (224.0 / 219.0) / (2 * (1 - kr));
    Eigen::Matrix3d forward;
    forward << kr, kg, kb, -kr * f1, -kg * f1, (1 - kb) * f1, (1 - kr) * f2, -kg * f2, -kb * f2;
    return forward.inverse();
}

using testsupport::sample_plane;

struct YCbCrCase {
    const char* name;
    int width, height;
    // Chroma in steps of 16 codes, or one value per plane. Software GL
    // filters 8-bit textures in 8-bit precision, which the chroma gain (up
    // to 1.97) would turn into errors beyond two levels; with these planes
    // every interpolated chroma sample is a whole code.
    bool flat_chroma;
};

// Without it gtest prints the case's raw bytes, padding included, which
// valgrind reports as reads of uninitialised memory.
void PrintTo(const YCbCrCase& c, std::ostream* os)
{
    *os << c.name;
}

class YCbCrTest : public OpenGLEffectTest, public ::testing::WithParamInterface<YCbCrCase> {};

TEST_P(YCbCrTest, MatchesTheStatedDecodingMirroredWithRedAndBlueExchanged)
{
    const YCbCrCase& c = GetParam();
    const int w = c.width, h = c.height, cw = w / 2, ch = h / 2;
    std::vector<uint8_t> planes[3] = { random_bytes(size_t(w) * h, 3), random_bytes(size_t(cw) * ch, 4),
                                       random_bytes(size_t(cw) * ch, 5) };
    // Legal code ranges: luma 16-235, chroma 16-240.
    for (uint8_t& v : planes[0]) {
        v = uint8_t(16 + v % 220);
    }
    for (int p = 1; p < 3; ++p) {
        for (uint8_t& v : planes[p]) {
            v = uint8_t(16 + 16 * ((c.flat_chroma ? planes[p][0] : v) % 15));
        }
    }
    ShaderFile shader(kPassThrough);
    EffectRef effect;
    create(w, h, shader.path(), &effect);
    ASSERT_EQ(effect->CreateYCbCrInput(w, h), 0);
    ASSERT_EQ(effect->SetInputYcbcrData(0, planes[0].data(), planes[1].data(), planes[2].data()), 0);
    ASSERT_EQ(effect->InitEffect(), 0);
    OutputBuffer out(w, h);
    ASSERT_EQ(effect->DoEffect(out.data()), 0);
    EXPECT_TRUE(out.guard_intact());

    const Eigen::Matrix3d decode = host_decoding_matrix();
    const double offset[3] = { double(16.0f / 255.0f), double(128.0f / 255.0f), double(128.0f / 255.0f) };
    const double scale[3] = { double(255.0f / 219.0f), double(255.0f / 224.0f), double(255.0f / 224.0f) };
    auto expected = [&](int x, int k, int channel) {
        if (channel == 3) {
            return 255.0;
        }
        // Output row k shows plane row h - 1 - k.
        const double s = (x + 0.5) / w, t = 1.0 - (k + 0.5) / h;
        Eigen::Vector3d ycbcr(sample_plane(planes[0], w, h, s, t), sample_plane(planes[1], cw, ch, s, t),
                              sample_plane(planes[2], cw, ch, s, t));
        for (int i = 0; i < 3; ++i) {
            ycbcr[i] = (ycbcr[i] - offset[i]) * scale[i];
        }
        Eigen::Vector3d rgb = decode * ycbcr;
        // Red and blue exchanged.
        const double value = channel == 0 ? rgb[2] : channel == 2 ? rgb[0] : rgb[1];
        return std::min(std::max(value, 0.0), 1.0) * 255.0;
    };
    EXPECT_EQ(compare_rgba(out.pixels(), w, h, expected, 2.0), "");
}

INSTANTIATE_TEST_SUITE_P(Sizes, YCbCrTest,
                         ::testing::Values(YCbCrCase{ "Even64x48", 64, 48, false }, YCbCrCase{ "Odd33x17", 33, 17, true }),
                         [](const ::testing::TestParamInfo<YCbCrCase>& info) { return info.param.name; });

TEST_F(OpenGLEffectTest, YCbCrColoursAtTheirStatedCodes)
{
    // Fully saturated Rec. 601 red (81, 90, 240): the decoded red arrives in
    // the blue channel, about 4 levels short of the textbook 255 because of
    // the 219/224 chroma gain.
    ShaderFile shader(kPassThrough);
    EffectRef effect;
    create(2, 2, shader.path(), &effect);
    ASSERT_EQ(effect->CreateYCbCrInput(2, 2), 0);
    const uint8_t y[4] = { 81, 81, 81, 81 }, cb[1] = { 90 }, cr[1] = { 240 };
    ASSERT_EQ(effect->SetInputYcbcrData(0, y, cb, cr), 0);
    ASSERT_EQ(effect->InitEffect(), 0);
    OutputBuffer out(2, 2);
    ASSERT_EQ(effect->DoEffect(out.data()), 0);
    const Eigen::Vector3d rgb =
        host_decoding_matrix() * Eigen::Vector3d((81 - 16) / 219.0, (90 - 128) / 224.0, (240 - 128) / 224.0);
    EXPECT_NEAR(out.at(2, 0, 0, 2), std::min(rgb[0], 1.0) * 255, 1.0);
    EXPECT_NEAR(out.at(2, 0, 0, 1), rgb[1] * 255, 1.0);
    EXPECT_NEAR(out.at(2, 0, 0, 0), std::max(rgb[2], 0.0) * 255, 1.0);
    EXPECT_EQ(out.at(2, 0, 0, 3), 255);
    EXPECT_GE(out.at(2, 0, 0, 2), 249);
    EXPECT_LE(out.at(2, 0, 0, 2), 252);
}

TEST_F(OpenGLEffectTest, RefusedHostInputChangesNothing)
{
    // Red shows the float "gain", green the vec2 "shift".x, blue INPUT6.
    const char text[] = "vec4 FUNCNAME(vec2 tc) { return vec4(PREFIX(gain), PREFIX(shift).x, INPUT6(tc).b, 1.0); }\n";
    ShaderFile shader(text);
    EffectRef effect;
    create(4, 4, shader.path(), &effect);

    // No input yet, and no graph: nothing to run.
    OutputBuffer before(4, 4);
    EXPECT_EQ(effect->DoEffect(before.data()), 1);
    EXPECT_EQ(effect->InitEffect(), 1);
    EXPECT_TRUE(any_contains(take_messages(), "InitEffect refused: the effect has no input"));

    struct SizeCase {
        int width, height;
        bool ycbcr;
    };
    const SizeCase bad_sizes[] = { { 0, 4, false },
                                   { 4, -1, false },
                                   { max_texture_size + 1, 4, false },
                                   { 4, max_texture_size + 1, true },
                                   { 1, 8, true },
                                   { 8, 1, true },
                                   { -2147483647 - 1, 8, true } };
    for (const SizeCase& s : bad_sizes) {
        SCOPED_TRACE(testing::Message() << s.width << " x " << s.height << (s.ycbcr ? " Y'CbCr" : " RGBA"));
        EXPECT_EQ(s.ycbcr ? effect->CreateYCbCrInput(s.width, s.height) : effect->CreateRGBAInput(s.width, s.height),
                  -1);
        EXPECT_TRUE(any_contains(take_messages(), "refused: size"));
    }

    std::vector<uint8_t> pixels(4 * 4 * 4, 0);
    std::vector<uint8_t> sixth(4 * 4 * 4, 200);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(effect->CreateRGBAInput(4, 4), i);
        ASSERT_EQ(effect->SetInputRGBData(i, pixels.data()), 0);
    }
    ASSERT_EQ(effect->CreateRGBAInput(4, 4), 5);
    ASSERT_EQ(effect->SetInputRGBData(5, sixth.data()), 0);
    EXPECT_EQ(effect->CreateRGBAInput(4, 4), -1) << "a seventh input";
    EXPECT_EQ(effect->CreateYCbCrInput(4, 4), -1) << "a seventh input";
    EXPECT_TRUE(any_contains(take_messages(), "already has 6 inputs"));
    EXPECT_EQ(effect->SetInputRGBData(6, pixels.data()), 1);
    EXPECT_EQ(effect->SetInputRGBData(-1, pixels.data()), 1);
    EXPECT_EQ(effect->SetInputYcbcrData(0, pixels.data(), pixels.data(), pixels.data()), 1) << "an RGBA input";

    float zero2[2] = { 0.0f, 0.0f };
    float shift[2] = { 100 / 255.0f, 0.0f };
    ASSERT_EQ(effect->NewFloatParam("gain", 50 / 255.0f), 0);
    ASSERT_EQ(effect->NewVec2Param("shift", shift), 0);
    // The same name again in its kind: refused, the first registration and
    // its value stay.
    EXPECT_EQ(effect->NewFloatParam("gain", 1.0f), 1);
    EXPECT_EQ(effect->NewVec2Param("shift", zero2), 1);
    EXPECT_TRUE(any_contains(take_messages(), "already registered"));
    // Null pointers and names that cannot become GLSL identifiers.
    EXPECT_EQ(effect->NewFloatParam(nullptr, 1.0f), kPointer);
    EXPECT_EQ(effect->NewVec3Param("v", nullptr), kPointer);
    EXPECT_EQ(effect->SetVec4Param("v", nullptr), kPointer);
    EXPECT_EQ(effect->SetIntParam(nullptr, 1), kPointer);
    for (const char* name : { "", "2x", "a b", "gain)", "x;y" }) {
        SCOPED_TRACE(name);
        EXPECT_EQ(effect->NewIntParam(name, 1), 1);
    }
    EXPECT_TRUE(any_contains(take_messages(), "is not a GLSL identifier"));

    // Twelve of a kind fit ("gain" and "shift" are the first float and
    // vec2); the thirteenth of each kind is refused. Names differ between
    // kinds: each becomes a uniform of the same program.
    float values[4] = { 0.5f, 0.5f, 0.5f, 0.5f };
    for (int i = 0; i < 12; ++i) {
        const std::string n = std::to_string(i);
        EXPECT_EQ(effect->NewIntParam(("i" + n).c_str(), i), 0);
        if (i >= 1) {
            EXPECT_EQ(effect->NewFloatParam(("f" + n).c_str(), 0.5f), 0);
            EXPECT_EQ(effect->NewVec2Param(("a" + n).c_str(), values), 0);
        }
        EXPECT_EQ(effect->NewVec3Param(("b" + n).c_str(), values), 0);
        EXPECT_EQ(effect->NewVec4Param(("c" + n).c_str(), values), 0);
    }
    EXPECT_EQ(effect->NewFloatParam("one_float_too_many", 1.0f), 1);
    EXPECT_EQ(effect->NewIntParam("one_int_too_many", 1), 1);
    EXPECT_EQ(effect->NewVec2Param("one_vec2_too_many", values), 1);
    EXPECT_EQ(effect->NewVec3Param("one_vec3_too_many", values), 1);
    EXPECT_EQ(effect->NewVec4Param("one_vec4_too_many", values), 1);
    EXPECT_TRUE(any_contains(take_messages(), "already has 12 parameters"));

    // Everything set up before the refusals works.
    ASSERT_EQ(effect->InitEffect(), 0);
    OutputBuffer out(4, 4);
    ASSERT_EQ(effect->DoEffect(out.data()), 0);
    static const double kExpected[4] = { 50, 100, 200, 255 };
    EXPECT_EQ(compare_rgba(out.pixels(), 4, 4, [](int, int, int c) { return kExpected[c]; }, 0), "");

    // Once the graph is built: no second graph, no new input; the first graph
    // keeps rendering.
    EXPECT_EQ(effect->InitEffect(), 1);
    EXPECT_TRUE(any_contains(take_messages(), "already built"));
    EXPECT_EQ(effect->CreateRGBAInput(4, 4), -1);
    ASSERT_EQ(effect->SetFloatParam("gain", 150 / 255.0f), 0);
    ASSERT_EQ(effect->DoEffect(out.data()), 0);
    EXPECT_EQ(out.at(4, 0, 0, 0), 150);
    EXPECT_TRUE(out.guard_intact());
}

TEST_F(OpenGLEffectTest, InputKindsAndIndicesOfTheDataSetters)
{
    ShaderFile shader("vec4 FUNCNAME(vec2 tc) { return INPUT1(tc) + INPUT2(tc) + INPUT3(tc); }\n");
    EffectRef effect;
    create(4, 4, shader.path(), &effect);
    EXPECT_EQ(effect->CreateRGBAInput(4, 4), 0);
    EXPECT_EQ(effect->CreateRGBAInput(4, 4), 1);
    EXPECT_EQ(effect->CreateYCbCrInput(4, 4), 2);
    const uint8_t plane[16] = {};
    EXPECT_EQ(effect->SetInputRGBData(2, plane), 1);
    EXPECT_EQ(effect->SetInputYcbcrData(2, plane, plane, plane), 0);
    EXPECT_EQ(effect->SetInputYcbcrData(1, plane, plane, plane), 1);
    EXPECT_EQ(effect->SetInputYcbcrData(3, plane, plane, plane), 1);
    EXPECT_EQ(effect->SetInputRGBData(1, nullptr), 0) << "a null frame renders as zeros";
    // Released without InitEffect: the inputs and the shader effect go with
    // the object (the sanitizer run reports a leak otherwise).
}

// Each host thread runs an effect of its own; frame n adds n levels to red.
TEST_F(OpenGLEffectTest, FourHostThreadsWithEffectsOfTheirOwn)
{
    ShaderFile shader("vec4 FUNCNAME(vec2 tc) { vec4 c = INPUT(tc); return vec4(c.r + PREFIX(add), c.gba); }\n");
    const int kThreads = 4, kFrames = 50, w = 32, h = 16;
    std::vector<EffectRef> effects(kThreads);
    for (EffectRef& effect : effects) {
        create(w, h, shader.path(), &effect);
    }
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> hosts;
    for (int t = 0; t < kThreads; ++t) {
        hosts.emplace_back([&, t]() {
            IOpenGLEffect* effect = effects[t].p;
            std::vector<uint8_t> input = random_bytes(size_t(w) * h * 4, 100 + t);
            for (size_t i = 0; i < input.size(); i += 4) {
                input[i] = std::min<uint8_t>(input[i], 200);
            }
            if (effect->CreateRGBAInput(w, h) != 0 || effect->NewFloatParam("add", 0.0f) != 0 ||
                effect->SetInputRGBData(0, input.data()) != 0 || effect->InitEffect() != 0) {
                failures[t] = "set-up failed";
                return;
            }
            OutputBuffer out(w, h);
            for (int frame = 0; frame < kFrames; ++frame) {
                effect->SetFloatParam("add", frame / 255.0f);
                if (effect->DoEffect(out.data()) != 0) {
                    failures[t] = "DoEffect failed at frame " + std::to_string(frame);
                    return;
                }
                std::string diff = compare_rgba(
                    out.pixels(), w, h,
                    [&](int x, int y, int c) {
                        return double(input[(size_t(y) * w + x) * 4 + c]) + (c == 0 ? frame : 0);
                    },
                    0);
                if (!diff.empty() || !out.guard_intact()) {
                    failures[t] = "frame " + std::to_string(frame) + ": " + diff;
                    return;
                }
            }
        });
    }
    for (std::thread& host : hosts) {
        host.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], "") << "host thread " << t;
    }
}

TEST_F(OpenGLEffectTest, MissingShaderFileFailsEveryFrameAfterASuccessfulInit)
{
    EffectRef effect;
    create(8, 8, "/nonexistent/opengl_effect_test.frag", &effect);
    ASSERT_EQ(effect->CreateRGBAInput(8, 8), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(effect->InitEffect(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the host's log sink is the library's only output";
    EXPECT_TRUE(any_contains(take_messages(), "/nonexistent/opengl_effect_test.frag No such file or directory"));
    OutputBuffer out(8, 8);
    EXPECT_EQ(effect->DoEffect(out.data()), 1);
    EXPECT_EQ(effect->DoEffect(out.data()), 1);
    EXPECT_TRUE(std::all_of(out.pixels(), out.pixels() + out.size() + OutputBuffer::kGuard,
                            [](uint8_t b) { return b == OutputBuffer::kGuardByte; }))
        << "a failed frame wrote into the host's buffer";
}

TEST_F(OpenGLEffectTest, CompileErrorIsShownAtTheSnippetFilesLine)
{
    const char text[] = "// line 1\n"
                        "vec4 FUNCNAME(vec2 tc)\n"
                        "{\n"
                        "    return INPUT(tc) * no_such_thing;\n"
                        "}\n";
    ShaderFile shader(text);
    EffectRef effect;
    create(8, 8, shader.path(), &effect);
    ASSERT_EQ(effect->CreateRGBAInput(8, 8), 0);
    ASSERT_EQ(effect->NewFloatParam("gain", 1.0f), 0);
    EXPECT_EQ(effect->InitEffect(), 0);
    std::vector<std::string> messages = take_messages();
    // Once, at the file's line and the column where the name stands.
    const std::string mapped = std::string(shader.path()) + ":4:24: error: `no_such_thing' undeclared";
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [&](const std::string& m) { return m.find(mapped) != std::string::npos; }),
              1)
        << "the snippet-file line is not logged once\n"
        << joined(messages);
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [&](const std::string& m) { return m.find("no_such_thing") != std::string::npos; }),
              1)
        << "the compiler's raw line is logged besides its mapped one\n"
        << joined(messages);
    OutputBuffer out(8, 8);
    EXPECT_EQ(effect->DoEffect(out.data()), 1);
}

// Snippets written for other conventions: the log says, with the file,
// which function is missing and what the text looks like, instead of the
// compiler's line about an identifier the author never wrote.
TEST_F(OpenGLEffectTest, SnippetWithoutItsFunctionIsToldWhatItLooksLike)
{
    const std::pair<const char*, const char*> cases[] = {
        { "void mainImage(out vec4 fragColor, in vec2 fragCoord)\n{\n    fragColor = vec4(fragCoord, 0.0, 1.0);\n}\n",
          "; it looks like a Shadertoy-style mainImage(out vec4, in vec2)" },
        { "vec4 transition(vec2 uv)\n{\n    return mix(INPUT1(uv), INPUT2(uv), 0.5);\n}\n",
          "; it looks like a gl-transitions-style vec4 transition(vec2)" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        ShaderFile shader(c.first);
        EffectRef effect;
        create(4, 4, shader.path(), &effect);
        ASSERT_EQ(effect->CreateRGBAInput(4, 4), 0);
        ASSERT_EQ(effect->CreateRGBAInput(4, 4), 1);
        EXPECT_EQ(effect->InitEffect(), 0);
        std::vector<std::string> messages = take_messages();
        const std::string line = std::string(shader.path()) +
                                 ": the snippet defines no vec4 FUNCNAME(vec2 tc), the function the library calls for "
                                 "every pixel" + c.second;
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                [&](const std::string& m) { return m.find(line) != std::string::npos; }),
                  1)
            << joined(messages);
        EXPECT_FALSE(any_contains(messages, "eff2")) << "the assembled name of the function\n" << joined(messages);
        OutputBuffer out(4, 4);
        EXPECT_EQ(effect->DoEffect(out.data()), 1);
        take_messages();
    }
}

// The pool's counters, seen through an effect object that records the pool
// its initialisation task is given.
class PoolProbeEffect : public COpenGLEffect {
public:
    PoolProbeEffect(COpenGLEffectEngine* engine, const char* path) : COpenGLEffect(engine, 16, 16, path) {}
    bool Initialize(kelvo::ResourcePool* pool) override
    {
        seen = pool;
        return COpenGLEffect::Initialize(pool);
    }
    kelvo::ResourcePool* seen = nullptr;
};

TEST_F(OpenGLEffectTest, FramesReuseTheirGLObjectsAndDestructionHandsThemBack)
{
    ShaderFile shader("vec4 FUNCNAME(vec2 tc) { return INPUT1(tc) * INPUT2(tc); }\n");
    PoolProbeEffect* effect = new PoolProbeEffect(static_cast<COpenGLEffectEngine*>(engine), shader.path());
    effect->AddRef();
    ASSERT_EQ(effect->CreateRGBAInput(16, 16), 0);
    ASSERT_EQ(effect->CreateYCbCrInput(16, 16), 1);
    std::vector<uint8_t> rgba(16 * 16 * 4, 9), plane(16 * 16, 128);
    ASSERT_EQ(effect->SetInputRGBData(0, rgba.data()), 0);
    ASSERT_EQ(effect->SetInputYcbcrData(1, plane.data(), plane.data(), plane.data()), 0);
    ASSERT_EQ(effect->InitEffect(), 0);
    ASSERT_NE(effect->seen, nullptr);
    kelvo::ResourcePool* pool = effect->seen;

    OutputBuffer out(16, 16);
    ASSERT_EQ(effect->DoEffect(out.data()), 0);
    // Read between tasks: the worker does not touch the pool now.
    const size_t created = pool->num_gl_objects_created();
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(effect->DoEffect(out.data()), 0);
    }
    EXPECT_EQ(pool->num_gl_objects_created(), created) << "a steady frame loop made new GL objects";
    EXPECT_EQ(effect->Release(), 0);
    EXPECT_EQ(pool->num_textures_in_use(), 0u);
    EXPECT_EQ(pool->num_fbos_in_use(), 0u);
    EXPECT_EQ(pool->num_programs_in_use(), 0u);
}

// Runs call on a thread of its own; when it has not returned within the
// limit, unblock is called until it does (so that a regression fails the
// test instead of hanging it), and the answer is false.
bool returns_within(std::chrono::seconds limit, const std::function<void()>& call,
                    const std::function<void()>& unblock)
{
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread runner([&]() {
        call();
        std::lock_guard<std::mutex> hold(mutex);
        done = true;
        finished.notify_all();
    });
    bool in_time;
    {
        std::unique_lock<std::mutex> hold(mutex);
        in_time = finished.wait_for(hold, limit, [&] { return done; });
        while (!done) {
            hold.unlock();
            unblock();
            hold.lock();
            finished.wait_for(hold, std::chrono::milliseconds(100), [&] { return done; });
        }
    }
    runner.join();
    return in_time;
}

// A directory of its own for the special files of one test.
class TempDir {
public:
    TempDir()
    {
        char name[] = "/tmp/opengl_effect_test_dir_XXXXXX";
        EXPECT_NE(mkdtemp(name), nullptr);
        path_ = name;
    }
    ~TempDir()
    {
        for (const std::string& entry : entries_) {
            unlink(entry.c_str());
            rmdir(entry.c_str());
        }
        rmdir(path_.c_str());
    }
    // A path inside the directory, removed with it.
    std::string entry(const char* name)
    {
        entries_.push_back(path_ + "/" + name);
        return entries_.back();
    }

private:
    std::string path_;
    std::vector<std::string> entries_;
};

TEST_F(OpenGLEffectTest, SnippetFilesThatCannotServeAreRefusedAtOnceWithPathAndReason)
{
    TempDir dir;
    const std::string fifo = dir.entry("fifo.frag");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string directory = dir.entry("directory.frag");
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    ShaderFile empty("");
    ShaderFile mark_only("\xEF\xBB\xBF");
    ShaderFile nul(std::string("vec4 FUNCNAME(vec2 tc)\n{\n\0 return INPUT(tc); }\n", 42));
    ShaderFile no_permission(kPassThrough);
    chmod(no_permission.path(), 0);
    // One byte beyond the 16 MiB a snippet may have.
    ShaderFile too_long(std::string(kPassThrough) + std::string(16 * 1024 * 1024 + 1 - strlen(kPassThrough), ' '));

    struct Case {
        std::string path;
        std::string reason; // the log line holds the path, then this
    };
    std::vector<Case> cases = {
        { fifo, " refused: it is not a regular file" },
        { directory, " refused: it is a directory" },
        { empty.path(), " refused: it is empty" },
        { mark_only.path(), " refused: it is empty apart from its byte-order mark" },
        { nul.path(), " refused: it holds a NUL byte at offset 25 (line 3)" },
        // A regular file whose read fails.
        { "/proc/self/mem", " refused: it cannot be read (Input/output error)" },
        { "/nonexistent/opengl_effect_test.frag", " No such file or directory" },
        { too_long.path(), " refused: it has 16777217 bytes, more than the 16777216 a snippet may have" },
    };
    // Root reads whatever the permissions say.
    if (geteuid() != 0) {
        cases.push_back({ no_permission.path(), " Permission denied" });
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EffectRef effect;
        create(8, 8, c.path.c_str(), &effect);
        ASSERT_EQ(effect->CreateRGBAInput(8, 8), 0);
        int32_t init = -1;
        const bool in_time = returns_within(
            std::chrono::seconds(10), [&] { init = effect->InitEffect(); },
            [&] {
                // A reader blocked in open() is let go by a writer.
                int fd = open(c.path.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) {
                    close(fd);
                }
            });
        EXPECT_TRUE(in_time) << "InitEffect blocked on the snippet file";
        // As for a missing file: the graph is built, its program is not.
        EXPECT_EQ(init, 0);
        std::vector<std::string> messages = take_messages();
        const std::string line = c.path + c.reason;
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                [&](const std::string& m) { return m.find(line) != std::string::npos; }),
                  1)
            << "expected one line \"" << line << "\"\n"
            << joined(messages);
        // A file that was not read reaches no compiler: one line says so,
        // and none speaks of the function the empty text lacks.
        const std::string not_read = "Snippet file " + c.path + " was not read; its phase gets no program";
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                [&](const std::string& m) { return m.find(not_read) != std::string::npos; }),
                  1)
            << joined(messages);
        EXPECT_FALSE(any_contains(messages, "Shader compile log")) << joined(messages);
        EXPECT_FALSE(any_contains(messages, "eff1")) << joined(messages);
        EXPECT_FALSE(any_contains(messages, "FUNCNAME")) << joined(messages);
        OutputBuffer out(8, 8);
        EXPECT_EQ(effect->DoEffect(out.data()), 1);
        EXPECT_TRUE(std::all_of(out.pixels(), out.pixels() + out.size() + OutputBuffer::kGuard,
                                [](uint8_t b) { return b == OutputBuffer::kGuardByte; }));
    }
}

TEST_F(OpenGLEffectTest, SnippetLongerThanOneReadBufferAndSnippetWithByteOrderMarkRender)
{
    const std::string padding = "// " + std::string(200 * 1024, '.') + "\n";
    ShaderFile long_snippet(padding + kPassThrough);
    ShaderFile marked("\xEF\xBB\xBF" + std::string(kPassThrough));
    for (const char* path : { long_snippet.path(), marked.path() }) {
        SCOPED_TRACE(path);
        EffectRef effect;
        create(8, 8, path, &effect);
        ASSERT_EQ(effect->CreateRGBAInput(8, 8), 0);
        std::vector<uint8_t> input = random_bytes(8 * 8 * 4, 5);
        ASSERT_EQ(effect->SetInputRGBData(0, input.data()), 0);
        ASSERT_EQ(effect->InitEffect(), 0);
        OutputBuffer out(8, 8);
        ASSERT_EQ(effect->DoEffect(out.data()), 0) << joined(take_messages());
        EXPECT_EQ(compare_rgba(out.pixels(), 8, 8, [&](int x, int y, int c) { return input[(y * 8 + x) * 4 + c]; }, 0),
                  "");
        EXPECT_FALSE(any_contains(take_messages(), "refused"));
    }
}

TEST_F(OpenGLEffectTest, ParametersTheProgramDoesNotUseAreLoggedOncePerEffectAndName)
{
    // "removed" is read only in code the compiler drops, so its uniform is
    // gone from the program as much as "unused", which is never read.
    ShaderFile shader("vec4 FUNCNAME(vec2 tc)\n"
                      "{\n"
                      "    vec4 c = INPUT(tc) * PREFIX(used);\n"
                      "    if (false) { c.r = PREFIX(removed).x; }\n"
                      "    return c;\n"
                      "}\n");
    float zero2[2] = { 0.0f, 0.0f };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first effect" : "second effect, same snippet");
        EffectRef effect;
        create(4, 4, shader.path(), &effect);
        ASSERT_EQ(effect->CreateRGBAInput(4, 4), 0);
        EXPECT_EQ(effect->NewFloatParam("used", 1.0f), 0);
        EXPECT_EQ(effect->NewIntParam("unused", 3), 0);
        EXPECT_EQ(effect->NewVec2Param("removed", zero2), 0);
        EXPECT_TRUE(take_messages().empty()) << "before the program exists nothing is known";
        ASSERT_EQ(effect->InitEffect(), 0);
        std::vector<std::string> messages = take_messages();
        const std::string prefix = std::string(shader.path()) + ": the snippet does not use the ";
        for (const std::string& line : { prefix + "int parameter \"unused\"", prefix + "vec2 parameter \"removed\"" }) {
            EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                    [&](const std::string& m) { return m.find(line) != std::string::npos; }),
                      1)
                << line << "\n"
                << joined(messages);
        }
        EXPECT_FALSE(any_contains(messages, "\"used\"")) << joined(messages);

        // Setting them keeps its answer and repeats nothing; frames render.
        EXPECT_EQ(effect->SetIntParam("unused", 4), 0);
        EXPECT_EQ(effect->SetVec2Param("removed", zero2), 0);
        std::vector<uint8_t> input(4 * 4 * 4, 77);
        ASSERT_EQ(effect->SetInputRGBData(0, input.data()), 0);
        OutputBuffer out(4, 4);
        ASSERT_EQ(effect->DoEffect(out.data()), 0);
        EXPECT_EQ(out.at(4, 1, 1, 0), 77);
        EXPECT_FALSE(any_contains(take_messages(), "does not use")) << "logged again after InitEffect";
    }
}

TEST_F(OpenGLEffectTest, MisspeltParameterIsReportedAsTheSnippetWroteIt)
{
    ShaderFile shader("vec4 FUNCNAME(vec2 tc)\n"
                      "{\n"
                      "    return INPUT(tc) * PREFIX(strenght);\n"
                      "}\n");
    EffectRef effect;
    create(4, 4, shader.path(), &effect);
    ASSERT_EQ(effect->CreateRGBAInput(4, 4), 0);
    ASSERT_EQ(effect->NewFloatParam("strength", 1.0f), 0);
    EXPECT_EQ(effect->InitEffect(), 0);
    std::vector<std::string> messages = take_messages();
    const std::string mapped = std::string(shader.path()) + ":3:24: error: `PREFIX(strenght)' undeclared";
    EXPECT_TRUE(any_contains(messages, mapped)) << joined(messages);
    for (const std::string& m : messages) {
        if (m.find(std::string(shader.path()) + ":3:") != std::string::npos) {
            EXPECT_EQ(m.find("_strenght"), std::string::npos) << "an assembled name in a snippet-file line: " << m;
        }
    }
    OutputBuffer out(4, 4);
    EXPECT_EQ(effect->DoEffect(out.data()), 1);
}

TEST_F(OpenGLEffectTest, NamesTakenByAnotherKindAreRefusedAtCreation)
{
    // Reads the float "gain" and, through the library's own offset table,
    // the right-hand neighbour (which only a declared table can reach).
    ShaderFile shader("uniform vec2 PREFIX(offset)[9];\n"
                      "vec4 FUNCNAME(vec2 tc) { return INPUT(tc + PREFIX(offset)[5]) * PREFIX(gain); }\n");
    EffectRef effect;
    create(4, 1, shader.path(), &effect);
    ASSERT_EQ(effect->CreateRGBAInput(4, 1), 0);
    ASSERT_EQ(effect->NewFloatParam("gain", 1.0f), 0);
    float values[4] = { 0.0f, 0.0f, 0.0f, 0.0f };
    struct Refusal {
        std::function<int32_t()> call;
        const char* line;
    };
    const Refusal refusals[] = {
        { [&] { return effect->NewIntParam("gain", 2); },
          "NewIntParam refused: \"gain\" is already registered as float; the first registration stays" },
        { [&] { return effect->NewVec3Param("gain", values); },
          "NewVec3Param refused: \"gain\" is already registered as float; the first registration stays" },
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.line);
        EXPECT_EQ(r.call(), 1) << "the answer for a duplicate";
        std::vector<std::string> messages = take_messages();
        EXPECT_EQ(messages.size(), 1u) << joined(messages);
        EXPECT_TRUE(any_contains(messages, r.line)) << joined(messages);
    }
    // The refused calls changed nothing: the program compiles and reads the
    // float gain and the offsets.
    EXPECT_EQ(effect->SetIntParam("gain", 0), 0) << "ignored: gain is no int";
    const uint8_t input[16] = { 10, 0, 0, 255, 20, 0, 0, 255, 30, 0, 0, 255, 40, 0, 0, 255 };
    ASSERT_EQ(effect->SetInputRGBData(0, input), 0);
    ASSERT_EQ(effect->InitEffect(), 0);
    EXPECT_FALSE(any_contains(take_messages(), "error"));
    OutputBuffer out(4, 1);
    ASSERT_EQ(effect->DoEffect(out.data()), 0);
    EXPECT_EQ(out.at(4, 0, 0, 0), 20);
    EXPECT_EQ(out.at(4, 2, 0, 0), 40);
}

// A transition in the shape of the TVStatic of the gl-transitions
// collection: the first input until progress passes the float offset, the
// second once it is within offset of the end, grey noise between. The host
// parameter offset is the transition's own, not the neighbour table.
const char kStaticTransition[] = R"GLSL(
float PREFIX(noise)(vec2 co)
{
    return fract(sin(dot(co, vec2(12.9898, 78.233))) * 43758.5453);
}

vec4 FUNCNAME(vec2 tc)
{
    if (PREFIX(progress) < PREFIX(offset)) {
        return INPUT1(tc);
    }
    if (PREFIX(progress) > 1.0 - PREFIX(offset)) {
        return INPUT2(tc);
    }
    return vec4(vec3(PREFIX(noise)(tc)), 1.0);
}
)GLSL";

TEST_F(OpenGLEffectTest, FloatParameterNamedOffsetIsTheSnippetsOwn)
{
    ShaderFile shader(kStaticTransition);
    EffectRef effect;
    create(8, 4, shader.path(), &effect);
    ASSERT_EQ(effect->CreateRGBAInput(8, 4), 0);
    ASSERT_EQ(effect->CreateRGBAInput(8, 4), 1);
    ASSERT_EQ(effect->NewFloatParam("progress", 0.0f), 0);
    ASSERT_EQ(effect->NewFloatParam("offset", 0.05f), 0) << joined(take_messages());
    std::vector<uint8_t> from = random_bytes(8 * 4 * 4, 21), to = random_bytes(8 * 4 * 4, 22);
    for (size_t i = 3; i < from.size(); i += 4) {
        from[i] = to[i] = 255; // opaque: the bytes come back exactly
    }
    ASSERT_EQ(effect->SetInputRGBData(0, from.data()), 0);
    ASSERT_EQ(effect->SetInputRGBData(1, to.data()), 0);
    ASSERT_EQ(effect->InitEffect(), 0);
    std::vector<std::string> messages = take_messages();
    EXPECT_FALSE(any_contains(messages, "error")) << joined(messages);
    EXPECT_FALSE(any_contains(messages, "does not use")) << joined(messages);

    struct Frame {
        float progress;
        float offset;
        const std::vector<uint8_t>* expected; // null: the noise
    };
    // 0.5 against an offset of 0.6 shows that the host's value, not the
    // table's, reaches the shader.
    const Frame frames[] = { { 0.02f, 0.05f, &from }, { 0.98f, 0.05f, &to }, { 0.5f, 0.05f, nullptr },
                             { 0.5f, 0.6f, &from } };
    for (const Frame& f : frames) {
        SCOPED_TRACE(testing::Message() << "progress " << f.progress << ", offset " << f.offset);
        ASSERT_EQ(effect->SetFloatParam("progress", f.progress), 0);
        ASSERT_EQ(effect->SetFloatParam("offset", f.offset), 0);
        OutputBuffer out(8, 4);
        ASSERT_EQ(effect->DoEffect(out.data()), 0) << joined(take_messages());
        if (f.expected) {
            EXPECT_EQ(compare_rgba(out.pixels(), 8, 4, [&](int x, int y, int c) { return (*f.expected)[(y * 8 + x) * 4 + c]; },
                                   0),
                      "");
        } else {
            // Grey and opaque everywhere, and not one flat value.
            bool varied = false;
            for (int y = 0; y < 4; ++y) {
                for (int x = 0; x < 8; ++x) {
                    EXPECT_EQ(out.at(8, x, y, 0), out.at(8, x, y, 1));
                    EXPECT_EQ(out.at(8, x, y, 0), out.at(8, x, y, 2));
                    EXPECT_EQ(out.at(8, x, y, 3), 255);
                    varied = varied || out.at(8, x, y, 0) != out.at(8, 0, 0, 0);
                }
            }
            EXPECT_TRUE(varied);
        }
    }
}

TEST_F(OpenGLEffectTest, OffsetDeclaredByTheSnippetAndByTheHostIsARedeclarationAtItsLine)
{
    ShaderFile shader("// the table, while the host declares a float of that name\n"
                      "uniform vec2 PREFIX(offset)[9];\n"
                      "vec4 FUNCNAME(vec2 tc) { return INPUT(tc + PREFIX(offset)[5]); }\n");
    EffectRef effect;
    create(4, 4, shader.path(), &effect);
    ASSERT_EQ(effect->CreateRGBAInput(4, 4), 0);
    ASSERT_EQ(effect->NewFloatParam("offset", 1.0f), 0);
    EXPECT_EQ(effect->InitEffect(), 0);
    std::vector<std::string> messages = take_messages();
    const std::string at = std::string(shader.path()) + ":2:";
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
        return m.find(at) != std::string::npos && m.find("PREFIX(offset)") != std::string::npos &&
               m.find("redeclar") != std::string::npos;
    })) << joined(messages);
    OutputBuffer out(4, 4);
    EXPECT_EQ(effect->DoEffect(out.data()), 1);
}

TEST_F(OpenGLEffectTest, ParametersCreatedAfterInitEffectAreRefused)
{
    ShaderFile shader(kPassThrough);
    EffectRef effect;
    create(4, 4, shader.path(), &effect);
    ASSERT_EQ(effect->CreateRGBAInput(4, 4), 0);
    ASSERT_EQ(effect->InitEffect(), 0);
    take_messages();
    float values[4] = { 1.0f, 1.0f, 1.0f, 1.0f };
    const std::pair<const char*, std::function<int32_t()>> calls[] = {
        { "NewFloatParam", [&] { return effect->NewFloatParam("late", 1.0f); } },
        { "NewIntParam", [&] { return effect->NewIntParam("late", 1); } },
        { "NewVec2Param", [&] { return effect->NewVec2Param("late", values); } },
        { "NewVec3Param", [&] { return effect->NewVec3Param("late", values); } },
        { "NewVec4Param", [&] { return effect->NewVec4Param("late", values); } },
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.first);
        EXPECT_EQ(call.second(), 1);
        std::vector<std::string> messages = take_messages();
        EXPECT_EQ(messages.size(), 1u) << joined(messages);
        EXPECT_TRUE(any_contains(messages, std::string(call.first) +
                                               " refused for \"late\": the effect's graph is already built"))
            << joined(messages);
    }
    // Nothing was registered: setting it changes nothing and frames go on.
    EXPECT_EQ(effect->SetFloatParam("late", 0.0f), 0);
    OutputBuffer out(4, 4);
    EXPECT_EQ(effect->DoEffect(out.data()), 0);
}

} // namespace
