// Frames in flight through the effect's extension: every frame of a stream
// of changing inputs and parameters is byte for byte the frame DoEffect
// gives (RGBA, Y'CbCr and described Y'CbCr inputs; one, two and three in
// flight; guard bytes around every output; input buffers refilled as soon
// as each submit returns; every way of keeping frames in flight, two graphs
// on two workers among them), the refusals change nothing, and the task limit,
// a lost worker, a release and exit() hold per frame: a stuck frame gives up
// at the limit and the frames after it answer 1 until InitEffect, no buffer
// is written after its collect has answered, a release with frames in
// flight leaves their buffers alone and waits for a frame still drawing (on
// either graph) until the limit, and exit() with two frames in flight
// ends the process with exit()'s status. Run under ThreadSanitizer in CI as
// well. The steady stream's counting (no GL object, no allocation) is in
// steady_frame_test.
#include "OpenGLEffect.h"
#include "OpenGLEffectEngine.h"
#include "QelOpenGLEffect.h"
#include "QelOpenGLEffectEngineControl.h"
#include "QelOpenGLEffectInFlight.h"
#include "QelOpenGLEffectOutput.h"
#include "QelOpenGLEffectYCbCr.h"
#include "host/SyncEvent.h"
#include "child_process.h"
#include "host_log.h"
#include "kelvo/log.h"
#include "snippet_file.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::take_messages;
using Clock = std::chrono::steady_clock;
using ShaderFile = testsupport::SnippetFile;

size_t count_containing(const std::vector<std::string>& messages, const std::vector<std::string>& parts)
{
    size_t n = 0;
    for (const std::string& m : messages) {
        bool all = true;
        for (const std::string& p : parts) {
            all = all && m.find(p) != std::string::npos;
        }
        n += all ? 1 : 0;
    }
    return n;
}

template <typename Done>
bool wait_until(Done done, int limit_ms)
{
    const auto start = Clock::now();
    while (!done()) {
        if (std::chrono::duration<double, std::milli>(Clock::now() - start).count() > limit_ms) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Reads the input off its own position, so that rows, columns and planes
// that landed in the wrong place show, and takes a parameter that changes
// every frame.
const char kShader[] = R"(
vec4 FUNCNAME(vec2 tc) {
    vec4 c = INPUT(tc);
    return vec4(c.rgb * PREFIX(gain) + vec3(tc.x * 0.25, tc.y * 0.125, 0.0), c.a);
}
)";

const int kGuard = 64;
const unsigned char kGuardByte = 0xA5;

// One output buffer with guard bytes before and after.
struct Guarded {
    explicit Guarded(size_t bytes) : storage(bytes + 2 * kGuard, kGuardByte), bytes(bytes) {}
    unsigned char* data() { return storage.data() + kGuard; }
    bool guards_intact() const
    {
        for (size_t i = 0; i < kGuard; ++i) {
            if (storage[i] != kGuardByte || storage[kGuard + bytes + i] != kGuardByte) {
                return false;
            }
        }
        return true;
    }
    void fill(unsigned char value) { memset(data(), value, bytes); }
    bool all(unsigned char value) const
    {
        for (size_t i = 0; i < bytes; ++i) {
            if (storage[kGuard + i] != value) {
                return false;
            }
        }
        return true;
    }
    std::vector<unsigned char> storage;
    size_t bytes;
};

enum class InputKind { RGBA, YCBCR, DESCRIBED };

// An effect with one input of a kind, whose pixels come from buffers this
// object owns and refills with the pattern of a frame number.
class Source {
public:
    // output_format: a QEL_RGBA_FORMAT_* of the effect's output.
    Source(IOpenGLEffectEngine* engine, const char* shader, InputKind kind, int width, int height,
           int32_t output_format = QEL_RGBA_FORMAT_8BIT)
        : kind(kind), width(width), height(height),
          pixel_bytes(output_format == QEL_RGBA_FORMAT_FLOAT ? 16 : output_format == QEL_RGBA_FORMAT_8BIT ? 4 : 8)
    {
        if (engine->CreateEffect(width, height, shader, &effect) != 0) {
            return;
        }
        bool made = false;
        if (kind == InputKind::RGBA) {
            planes[0].resize(size_t(width) * height * 4);
            made = effect->CreateRGBAInput(width, height) == 0;
        } else if (kind == InputKind::YCBCR) {
            planes[0].resize(size_t(width) * height);
            planes[1].resize(size_t(width / 2) * (height / 2));
            planes[2].resize(planes[1].size());
            made = effect->CreateYCbCrInput(width, height) == 0;
        } else {
            // 4:2:2 BT.709 full range with padded rows: strides and chroma
            // sizes differ from the plain input's.
            IOpenGLEffectYCbCr* described = nullptr;
            made = effect->QueryInterface(IID_IOpenGLEffectYCbCr, reinterpret_cast<void**>(&described)) == 0;
            const QelYCbCrDescription description = { sizeof(QelYCbCrDescription), width, height,
                                                      QEL_YCBCR_MATRIX_BT709, QEL_YCBCR_RANGE_FULL,
                                                      QEL_YCBCR_SUBSAMPLING_422, QEL_YCBCR_SITING_LEFT, 0,
                                                      QEL_YCBCR_LAYOUT_PLANAR_8BIT };
            made = made && described->CreateDescribedYCbCrInput(&description) == 0;
            if (described) {
                described->Release();
            }
            luma_stride = width + 5;
            chroma_stride = (width + 1) / 2 + 3;
            planes[0].resize(size_t(luma_stride) * height);
            planes[1].resize(size_t(chroma_stride) * height);
            planes[2].resize(planes[1].size());
        }
        made = made && effect->NewFloatParam("gain", 1.0f) == 0;
        if (output_format != QEL_RGBA_FORMAT_8BIT) {
            IOpenGLEffectOutput* output = nullptr;
            made = made && effect->QueryInterface(IID_IOpenGLEffectOutput, reinterpret_cast<void**>(&output)) == 0;
            made = made && output->SetOutputRGBAFormat(output_format) == 0;
            if (output) {
                output->Release();
            }
        }
        fill(0);
        ready = made && effect->InitEffect() == 0;
    }
    ~Source()
    {
        if (effect) {
            effect->Release();
        }
    }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    // Frame n's pixels into the same buffers, its parameter, and the
    // pointers set again (as a host does every frame).
    void fill(int n)
    {
        for (std::vector<unsigned char>& plane : planes) {
            for (size_t i = 0; i < plane.size(); ++i) {
                plane[i] = static_cast<unsigned char>((i * 13 + (i >> 7) * 5 + size_t(n) * 41) % 251);
            }
        }
        if (!effect) {
            return;
        }
        effect->SetFloatParam("gain", 0.5f + 0.0625f * float(n % 8));
        if (kind == InputKind::RGBA) {
            effect->SetInputRGBData(0, planes[0].data());
        } else if (kind == InputKind::YCBCR) {
            effect->SetInputYcbcrData(0, planes[0].data(), planes[1].data(), planes[2].data());
        } else {
            IOpenGLEffectYCbCr* described = nullptr;
            effect->QueryInterface(IID_IOpenGLEffectYCbCr, reinterpret_cast<void**>(&described));
            described->SetInputYCbCrPlanes(0, planes[0].data(), luma_stride, planes[1].data(), chroma_stride,
                                           planes[2].data(), chroma_stride);
            described->Release();
        }
    }
    IOpenGLEffectInFlight* in_flight()
    {
        IOpenGLEffectInFlight* flight = nullptr;
        effect->QueryInterface(IID_IOpenGLEffectInFlight, reinterpret_cast<void**>(&flight));
        return flight;
    }
    size_t frame_bytes() const { return size_t(width) * height * pixel_bytes; }

    InputKind kind;
    int width, height;
    size_t pixel_bytes;
    IOpenGLEffect* effect = nullptr;
    bool ready = false;

private:
    std::vector<unsigned char> planes[3];
    int luma_stride = 0, chroma_stride = 0;
};

class InFlightTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        take_messages();
        ASSERT_EQ(QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(&engine), 0);
        ASSERT_EQ(engine->QueryInterface(IID_IOpenGLEffectEngineControl, reinterpret_cast<void**>(&control)), 0);
        take_messages();
    }
    void TearDown() override
    {
        if (control) {
            control->Release();
        }
        if (engine) {
            engine->Release();
        }
        EXPECT_TRUE(wait_until([] { return COpenGLEffectEngine::AbandonedWorkers() == 0; }, 60000))
            << "an abandoned worker did not end";
        kelvo::kelvo_log_set_callback(kelvo::default_callback);
    }

    IOpenGLEffectEngine* engine = nullptr;
    IOpenGLEffectEngineControl* control = nullptr;
};

} // namespace

// A stream of nine frames, collected as the setting allows, against DoEffect
// of a second effect on the same inputs: byte for byte, guards intact, every
// buffer handed back in order.
TEST_F(InFlightTest, EveryFrameIsTheFrameDoEffectGives)
{
    struct Case {
        const char* name;
        InputKind kind;
        int width, height;
        int32_t output_format;
    };
    // Odd sizes where the input takes them: rows of a length no alignment
    // rounds to. Every output format: its target, read type and bytes.
    const Case cases[] = {
        { "RGBA", InputKind::RGBA, 61, 35, QEL_RGBA_FORMAT_8BIT },
        { "Y'CbCr 4:2:0", InputKind::YCBCR, 62, 36, QEL_RGBA_FORMAT_8BIT },
        { "described Y'CbCr 4:2:2, padded rows", InputKind::DESCRIBED, 61, 35, QEL_RGBA_FORMAT_8BIT },
        { "RGBA, 16-bit out", InputKind::RGBA, 61, 35, QEL_RGBA_FORMAT_16BIT },
        { "Y'CbCr 4:2:0, half-float out", InputKind::YCBCR, 62, 36, QEL_RGBA_FORMAT_HALF },
        { "described Y'CbCr 4:2:2, float out", InputKind::DESCRIBED, 61, 35, QEL_RGBA_FORMAT_FLOAT },
    };
    ShaderFile shader(kShader);
    const int kFrames = 9;
    // Every way of keeping frames in flight, forced in turn (unset, the
    // driver's choice picks one of them): read back later or through a
    // pixel-pack buffer on one graph, or frames in turn on two graphs of
    // two workers, each taking the host's pixels and parameters of its own
    // frames.
    for (const char* row : { "deferred", "pack", "contexts" }) {
        ASSERT_EQ(setenv("QEL_OPENGL_EFFECT_IN_FLIGHT", row, 1), 0);
        for (const Case& c : cases) {
            for (int depth = 1; depth <= 3; ++depth) {
                SCOPED_TRACE(testing::Message() << row << ", " << c.name << ", " << depth << " in flight");
                Source stream(engine, shader.path(), c.kind, c.width, c.height, c.output_format);
                Source reference(engine, shader.path(), c.kind, c.width, c.height, c.output_format);
                ASSERT_TRUE(stream.ready && reference.ready);
                IOpenGLEffectInFlight* flight = stream.in_flight();
                ASSERT_NE(flight, nullptr);
                ASSERT_EQ(flight->SetFramesInFlight(depth), 0);
                std::vector<Guarded> outputs(kFrames, Guarded(stream.frame_bytes()));
                std::vector<std::vector<unsigned char>> expected;
                for (int n = 0; n < kFrames; ++n) {
                    reference.fill(n);
                    expected.emplace_back(reference.frame_bytes());
                    ASSERT_EQ(reference.effect->DoEffect(expected.back().data()), 0);
                }
                int collected = 0;
                auto collect = [&] {
                    unsigned char* buffer = nullptr;
                    EXPECT_EQ(flight->CollectFrame(&buffer), 0) << "frame " << collected;
                    EXPECT_EQ(buffer, outputs[collected].data()) << "frame " << collected;
                    EXPECT_EQ(memcmp(outputs[collected].data(), expected[collected].data(), stream.frame_bytes()), 0)
                        << "frame " << collected;
                    EXPECT_TRUE(outputs[collected].guards_intact()) << "frame " << collected;
                    ++collected;
                };
                for (int n = 0; n < kFrames; ++n) {
                    int setting = 0, in_flight = 0;
                    ASSERT_EQ(flight->GetFramesInFlight(&setting, &in_flight), 0);
                    ASSERT_EQ(setting, depth);
                    if (in_flight == depth) {
                        collect();
                    }
                    stream.fill(n);
                    ASSERT_EQ(flight->SubmitFrame(outputs[n].data()), 0) << "frame " << n;
                    // The library reads the inputs no more: what the host
                    // writes into them now belongs to the next frame.
                    stream.fill(1000 + n);
                }
                while (collected < kFrames) {
                    collect();
                }
                flight->Release();
            }
        }
    }
    unsetenv("QEL_OPENGL_EFFECT_IN_FLIGHT");
    const std::vector<std::string> log = take_messages();
    EXPECT_EQ(count_containing(log, { "refused" }), 0u);
    EXPECT_EQ(count_containing(log, { "no second graph" }), 0u);
}

// Y'CbCr planes out: a stream of frames through SubmitFrameYCbCr against
// DoEffectYCbCr of a second effect on the same inputs, byte for byte, with
// padded rows and guard bytes around every plane, three-plane and two-plane
// layouts of 8 and 10 bits.
TEST_F(InFlightTest, PlanesInFlightAreThePlanesDoEffectYCbCrGives)
{
    struct Case {
        const char* name;
        int32_t subsampling;
        int32_t layout;
    };
    const Case cases[] = {
        { "4:2:0, three planes of bytes", QEL_YCBCR_SUBSAMPLING_420, QEL_YCBCR_LAYOUT_PLANAR_8BIT },
        { "4:2:2, three planes of 10-bit words", QEL_YCBCR_SUBSAMPLING_422, QEL_YCBCR_LAYOUT_PLANAR_10BIT },
        { "4:2:0, two planes of 10-bit words (p010le)", QEL_YCBCR_SUBSAMPLING_420,
          QEL_YCBCR_LAYOUT_SEMIPLANAR_10BIT },
    };
    ShaderFile shader(kShader);
    const int w = 61, h = 35, kFrames = 7;
    for (const char* row : { "deferred", "contexts" }) {
        ASSERT_EQ(setenv("QEL_OPENGL_EFFECT_IN_FLIGHT", row, 1), 0);
        for (const Case& c : cases) {
            for (int depth = 1; depth <= 3; ++depth) {
                SCOPED_TRACE(testing::Message() << row << ", " << c.name << ", " << depth << " in flight");
                const QelYCbCrDescription description = { sizeof(QelYCbCrDescription), w, h, QEL_YCBCR_MATRIX_BT709,
                                                          QEL_YCBCR_RANGE_LIMITED, c.subsampling,
                                                          QEL_YCBCR_SITING_LEFT, 0, c.layout };
                IOpenGLEffect* effects[2] = {};
                IOpenGLEffectOutput* outputs[2] = {};
                std::vector<unsigned char> input(size_t(w) * h * 4);
                for (int e = 0; e < 2; ++e) {
                    ASSERT_EQ(engine->CreateEffect(w, h, shader.path(), &effects[e]), 0);
                    ASSERT_EQ(effects[e]->CreateRGBAInput(w, h), 0);
                    ASSERT_EQ(effects[e]->NewFloatParam("gain", 1.0f), 0);
                    ASSERT_EQ(effects[e]->QueryInterface(IID_IOpenGLEffectOutput, reinterpret_cast<void**>(&outputs[e])),
                              0);
                    ASSERT_EQ(outputs[e]->SetOutputYCbCr(&description), 0);
                    ASSERT_EQ(effects[e]->InitEffect(), 0);
                }
                const int planes = c.layout >= QEL_YCBCR_LAYOUT_SEMIPLANAR_8BIT ? 2 : 3;
                const size_t sample = c.layout == QEL_YCBCR_LAYOUT_PLANAR_8BIT ? 1 : 2;
                int strides[3] = { 0, 0, 0 };
                size_t sizes[3] = { 0, 0, 0 };
                for (int p = 0; p < planes; ++p) {
                    int pw = 0, ph = 0;
                    ASSERT_EQ(outputs[0]->GetOutputYCbCrPlaneSize(p, &pw, &ph), 0);
                    const int components = planes == 2 && p == 1 ? 2 : 1;
                    strides[p] = int(size_t(pw) * components * sample) + 6;
                    sizes[p] = size_t(strides[p]) * ph;
                }
                auto fill = [&](int n) {
                    for (size_t i = 0; i < input.size(); ++i) {
                        input[i] = static_cast<unsigned char>((i * 11 + size_t(n) * 37) % 251);
                    }
                };
                // Expected planes per frame, padding as the guards' byte.
                std::vector<std::vector<Guarded>> expected, got;
                for (int n = 0; n < kFrames; ++n) {
                    fill(n);
                    ASSERT_EQ(effects[1]->SetInputRGBData(0, input.data()), 0);
                    effects[1]->SetFloatParam("gain", 0.5f + 0.0625f * float(n));
                    expected.emplace_back();
                    got.emplace_back();
                    for (int p = 0; p < 3; ++p) {
                        expected.back().emplace_back(sizes[p]);
                        got.back().emplace_back(sizes[p]);
                        expected.back().back().fill(kGuardByte);
                        got.back().back().fill(kGuardByte);
                    }
                    std::vector<Guarded>& e = expected.back();
                    ASSERT_EQ(outputs[1]->DoEffectYCbCr(e[0].data(), strides[0], e[1].data(), strides[1],
                                                        planes == 3 ? e[2].data() : nullptr, strides[2]),
                              0);
                }
                IOpenGLEffectInFlight* flight = nullptr;
                ASSERT_EQ(effects[0]->QueryInterface(IID_IOpenGLEffectInFlight, reinterpret_cast<void**>(&flight)), 0);
                ASSERT_EQ(flight->SetFramesInFlight(depth), 0);
                int collected = 0;
                auto collect = [&] {
                    unsigned char* buffer = nullptr;
                    EXPECT_EQ(flight->CollectFrame(&buffer), 0) << "frame " << collected;
                    EXPECT_EQ(buffer, got[collected][0].data());
                    for (int p = 0; p < planes; ++p) {
                        EXPECT_TRUE(got[collected][p].storage == expected[collected][p].storage)
                            << "frame " << collected << ", plane " << p;
                    }
                    ++collected;
                };
                for (int n = 0; n < kFrames; ++n) {
                    int setting = 0, in_flight = 0;
                    ASSERT_EQ(flight->GetFramesInFlight(&setting, &in_flight), 0);
                    if (in_flight == depth) {
                        collect();
                    }
                    fill(n);
                    ASSERT_EQ(effects[0]->SetInputRGBData(0, input.data()), 0);
                    effects[0]->SetFloatParam("gain", 0.5f + 0.0625f * float(n));
                    std::vector<Guarded>& g = got[n];
                    ASSERT_EQ(flight->SubmitFrameYCbCr(g[0].data(), strides[0], g[1].data(), strides[1],
                                                       planes == 3 ? g[2].data() : nullptr, strides[2]),
                              0);
                    fill(500 + n);
                }
                while (collected < kFrames) {
                    collect();
                }
                // The call's own refusals, nothing in flight after them.
                take_messages();
                EXPECT_EQ(flight->SubmitFrameYCbCr(nullptr, 0, got[0][1].data(), 0, got[0][2].data(), 0), 1);
                EXPECT_EQ(flight->SubmitFrameYCbCr(got[0][0].data(), 3, got[0][1].data(), 0, got[0][2].data(), 0), 1);
                const std::vector<std::string> log = take_messages();
                EXPECT_EQ(count_containing(log, { "SubmitFrameYCbCr refused: Y' plane null" }), 1u);
                EXPECT_EQ(count_containing(log, { "SubmitFrameYCbCr refused: Y' plane given with stride 3" }), 1u);
                int setting = 0, in_flight = -1;
                EXPECT_EQ(flight->GetFramesInFlight(&setting, &in_flight), 0);
                EXPECT_EQ(in_flight, 0);
                flight->Release();
                for (int e = 0; e < 2; ++e) {
                    outputs[e]->Release();
                    EXPECT_EQ(effects[e]->Release(), 0);
                }
            }
        }
    }
    unsetenv("QEL_OPENGL_EFFECT_IN_FLIGHT");
}

// Every refusal answers 1 with a line and leaves the stream as it was; the
// stream then runs.
TEST_F(InFlightTest, RefusalsChangeNothing)
{
    ShaderFile shader(kShader);
    IOpenGLEffect* effect = nullptr;
    ASSERT_EQ(engine->CreateEffect(8, 8, shader.path(), &effect), 0);
    ASSERT_EQ(effect->CreateRGBAInput(8, 8), 0);
    ASSERT_EQ(effect->NewFloatParam("gain", 1.0f), 0);
    std::vector<unsigned char> input(8 * 8 * 4, 200);
    ASSERT_EQ(effect->SetInputRGBData(0, input.data()), 0);
    IOpenGLEffectInFlight* flight = nullptr;
    ASSERT_EQ(effect->QueryInterface(IID_IOpenGLEffectInFlight, reinterpret_cast<void**>(&flight)), 0);
    void* same = nullptr;
    ASSERT_EQ(flight->QueryInterface(IID_IOpenGLEffect, &same), 0);
    EXPECT_EQ(same, static_cast<void*>(effect));
    effect->Release();
    effect->Release();
    std::vector<unsigned char> out[4];
    for (std::vector<unsigned char>& o : out) {
        o.assign(8 * 8 * 4, 0);
    }
    auto counts = [&](int expected_setting, int expected_in_flight) {
        int setting = -1, in_flight = -1;
        EXPECT_EQ(flight->GetFramesInFlight(&setting, &in_flight), 0);
        EXPECT_EQ(setting, expected_setting);
        EXPECT_EQ(in_flight, expected_in_flight);
    };
    int setting = 0;
    EXPECT_EQ(flight->GetFramesInFlight(nullptr, &setting), static_cast<int32_t>(0x80000005u));
    EXPECT_EQ(flight->GetFramesInFlight(&setting, nullptr), static_cast<int32_t>(0x80000005u));
    counts(2, 0);

    unsigned char* buffer = out[0].data();
    EXPECT_EQ(flight->CollectFrame(&buffer), 1);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(flight->CollectFrame(nullptr), 1);
    EXPECT_EQ(count_containing(take_messages(), { "CollectFrame refused: no frame is in flight" }), 2u);
    EXPECT_EQ(flight->SubmitFrame(out[0].data()), 1) << "before InitEffect";
    EXPECT_EQ(count_containing(take_messages(), { "SubmitFrame refused: InitEffect has not succeeded" }), 1u);
    counts(2, 0);
    for (int count : { 0, 4, -1, INT_MAX }) {
        EXPECT_EQ(flight->SetFramesInFlight(count), 1) << count;
    }
    EXPECT_EQ(count_containing(take_messages(), { "SetFramesInFlight refused", "1 to 3", "stays 2" }), 4u);
    counts(2, 0);

    ASSERT_EQ(effect->InitEffect(), 0);
    EXPECT_EQ(flight->SubmitFrame(nullptr), 1);
    EXPECT_EQ(count_containing(take_messages(), { "SubmitFrame refused: null output buffer" }), 1u);
    // An RGBA output takes no planes.
    EXPECT_EQ(flight->SubmitFrameYCbCr(out[0].data(), 0, out[1].data(), 0, out[2].data(), 0), 1);
    EXPECT_EQ(count_containing(take_messages(), { "SubmitFrameYCbCr refused: the effect's output is RGBA" }), 1u);
    ASSERT_EQ(flight->SetFramesInFlight(3), 0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(flight->SubmitFrame(out[i].data()), 0);
    }
    counts(3, 3);
    EXPECT_EQ(flight->SubmitFrame(out[3].data()), 1);
    EXPECT_EQ(flight->SetFramesInFlight(1), 1);
    const std::vector<std::string> log = take_messages();
    EXPECT_EQ(count_containing(log, { "SubmitFrame refused: 3 frames are already in flight" }), 1u);
    EXPECT_EQ(count_containing(log, { "SetFramesInFlight refused: 3 frames are in flight" }), 1u);
    counts(3, 3);
    // DoEffect beside a full stream renders on its own, and the stream's
    // frames are still collected in order.
    std::vector<unsigned char> direct(8 * 8 * 4, 0);
    EXPECT_EQ(effect->DoEffect(direct.data()), 0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(flight->CollectFrame(&buffer), 0);
        EXPECT_EQ(buffer, out[i].data());
        EXPECT_EQ(out[i], direct) << "frame " << i;
    }
    EXPECT_TRUE(out[3] == std::vector<unsigned char>(8 * 8 * 4, 0)) << "the refused frame's buffer was written";
    counts(3, 0);
    EXPECT_EQ(flight->SetFramesInFlight(1), 0);
    EXPECT_EQ(flight->Release(), 0);

    // Frames in flight carry RGBA: an effect whose output is Y'CbCr planes
    // renders through DoEffectYCbCr only.
    IOpenGLEffect* planar = nullptr;
    ASSERT_EQ(engine->CreateEffect(8, 8, shader.path(), &planar), 0);
    ASSERT_EQ(planar->CreateRGBAInput(8, 8), 0);
    ASSERT_EQ(planar->NewFloatParam("gain", 1.0f), 0);
    ASSERT_EQ(planar->SetInputRGBData(0, input.data()), 0);
    IOpenGLEffectOutput* output = nullptr;
    ASSERT_EQ(planar->QueryInterface(IID_IOpenGLEffectOutput, reinterpret_cast<void**>(&output)), 0);
    const QelYCbCrDescription description = { sizeof(QelYCbCrDescription), 8, 8, QEL_YCBCR_MATRIX_BT709,
                                              QEL_YCBCR_RANGE_LIMITED, QEL_YCBCR_SUBSAMPLING_420,
                                              QEL_YCBCR_SITING_LEFT, 0, QEL_YCBCR_LAYOUT_PLANAR_8BIT };
    ASSERT_EQ(output->SetOutputYCbCr(&description), 0);
    output->Release();
    ASSERT_EQ(planar->InitEffect(), 0);
    ASSERT_EQ(planar->QueryInterface(IID_IOpenGLEffectInFlight, reinterpret_cast<void**>(&flight)), 0);
    take_messages();
    EXPECT_EQ(flight->SubmitFrame(out[0].data()), 1);
    EXPECT_EQ(count_containing(take_messages(), { "SubmitFrame refused: the effect's output is Y'CbCr planes" }),
              1u);
    int in_flight = -1;
    EXPECT_EQ(flight->GetFramesInFlight(&setting, &in_flight), 0);
    EXPECT_EQ(in_flight, 0);
    flight->Release();
    EXPECT_EQ(planar->Release(), 0);
}

namespace {

// The real graph, with a frame's submit or collect held past the limit on
// request: the frame numbered block_at (counting submits, or collect tasks)
// blocks until released, then goes on as usual.
class HeldEffect : public COpenGLEffect {
public:
    HeldEffect(COpenGLEffectEngine* engine, const char* path) : COpenGLEffect(engine, 16, 16, path) {}

    // A frame's slot counts from FlightSlots::kSlots on the second graph.
    bool SubmitFrameInternal(int slot, int depth) override
    {
        Hold(block_submit_at, submits++, slot);
        return COpenGLEffect::SubmitFrameInternal(slot, depth);
    }
    bool CollectFrameInternal(int slot) override
    {
        Hold(block_collect_at, collects++, slot);
        return COpenGLEffect::CollectFrameInternal(slot);
    }

    std::atomic<int> block_submit_at{ -1 };
    std::atomic<int> block_collect_at{ -1 };
    std::atomic<int> submits{ 0 };
    std::atomic<int> collects{ 0 };
    std::atomic<int> holds_ended{ 0 };
    std::atomic<int> held_slot{ -1 };
    SyncEvent release{ true, false };

private:
    void Hold(const std::atomic<int>& at, int n, int slot)
    {
        if (at.load() == n) {
            held_slot = slot;
            release.Wait(SYNC_INFINITE);
            ++holds_ended;
        }
    }
};

} // namespace

// A frame held past the limit, in its submit (the second frame) or in its
// collect (the first): the call answers 1 after the limit, every frame in
// flight then answers 1 and no buffer is written once its collect has
// answered, even when the held task goes on; new frames are refused until
// InitEffect, which builds the effect anew once the held task has ended,
// and the stream runs again, frame for frame DoEffect's.
TEST_F(InFlightTest, StuckFrameGivesUpAndTheFramesAfterItAnswerOne)
{
    // On two graphs the second frame is the second graph's: its worker is
    // lost, and the first graph's frames with it.
    struct Case {
        const char* name;
        bool in_submit;
        const char* row;
        int depth;
    };
    const Case cases[] = {
        { "the second frame's submit", true, "deferred", 2 },
        { "the first frame's collect", false, "deferred", 1 },
        { "the second frame's submit, on the second graph", true, "contexts", 2 },
        { "the second frame's collect, on the second graph", false, "contexts", 2 },
    };
    const unsigned kLimit = 1500;
    ASSERT_EQ(control->SetTaskTimeout(kLimit), 0);
    ShaderFile shader(kShader);
    std::vector<unsigned char> input(16 * 16 * 4);
    for (size_t i = 0; i < input.size(); ++i) {
        input[i] = static_cast<unsigned char>(i * 7 % 251);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(setenv("QEL_OPENGL_EFFECT_IN_FLIGHT", c.row, 1), 0);
        HeldEffect* effect = new HeldEffect(static_cast<COpenGLEffectEngine*>(engine), shader.path());
        effect->AddRef();
        ASSERT_EQ(effect->CreateRGBAInput(16, 16), 0);
        ASSERT_EQ(effect->NewFloatParam("gain", 1.0f), 0);
        ASSERT_EQ(effect->SetInputRGBData(0, input.data()), 0);
        ASSERT_EQ(effect->InitEffect(), 0);
        std::vector<unsigned char> expected(16 * 16 * 4);
        ASSERT_EQ(effect->DoEffect(expected.data()), 0);
        IOpenGLEffectInFlight* flight = nullptr;
        ASSERT_EQ(effect->QueryInterface(IID_IOpenGLEffectInFlight, reinterpret_cast<void**>(&flight)), 0);
        Guarded first(16 * 16 * 4), second(16 * 16 * 4);
        first.fill(0x11);
        second.fill(0x22);
        take_messages();

        unsigned char* buffer = nullptr;
        if (c.in_submit) {
            effect->block_submit_at = 1;
            ASSERT_EQ(flight->SubmitFrame(first.data()), 0);
            const auto start = Clock::now();
            EXPECT_EQ(flight->SubmitFrame(second.data()), 1);
            const double waited_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            EXPECT_GE(waited_ms, kLimit * 0.9);
            EXPECT_EQ(count_containing(take_messages(), { "SubmitFrame of", "gave up after the task limit" }), 1u);
            // The first frame was drawn; its read was due in the held task.
            EXPECT_EQ(flight->CollectFrame(&buffer), 1);
            EXPECT_EQ(buffer, first.data());
        } else if (c.depth == 1) {
            effect->block_collect_at = 0;
            ASSERT_EQ(flight->SetFramesInFlight(1), 0);
            ASSERT_EQ(flight->SubmitFrame(first.data()), 0);
            EXPECT_EQ(flight->CollectFrame(&buffer), 1);
            EXPECT_EQ(buffer, first.data());
            EXPECT_EQ(count_containing(take_messages(), { "CollectFrame of", "gave up after the task limit" }), 1u);
        } else {
            // The first frame comes back whole; the second's collect holds.
            effect->block_collect_at = 1;
            ASSERT_EQ(flight->SubmitFrame(first.data()), 0);
            ASSERT_EQ(flight->SubmitFrame(second.data()), 0);
            EXPECT_EQ(flight->CollectFrame(&buffer), 0);
            EXPECT_EQ(buffer, first.data());
            EXPECT_EQ(memcmp(first.data(), expected.data(), expected.size()), 0);
            first.fill(0x11);
            EXPECT_EQ(flight->CollectFrame(&buffer), 1);
            EXPECT_EQ(buffer, second.data());
            EXPECT_EQ(count_containing(take_messages(), { "CollectFrame of", "gave up after the task limit" }), 1u);
        }
        if (!strcmp(c.row, "contexts")) {
            EXPECT_GE(effect->held_slot.load(), int{ FlightSlots::kSlots }) << "the held frame was not the second graph's";
        } else {
            EXPECT_LT(effect->held_slot.load(), int{ FlightSlots::kSlots });
        }
        EXPECT_EQ(flight->CollectFrame(&buffer), 1);
        EXPECT_EQ(flight->SubmitFrame(second.data()), 1);
        EXPECT_EQ(flight->SubmitFrame(second.data()), 1);
        const std::vector<std::string> log = take_messages();
        EXPECT_EQ(count_containing(log, { "CollectFrame refused: no frame is in flight" }), 1u);
        EXPECT_EQ(count_containing(log, { "refused for", "lost with an abandoned worker" }), 1u) << "logged once";
        EXPECT_EQ(effect->InitEffect(), 1) << "rebuilt while its task still runs";

        // The held task goes on; the call it served has answered, so it
        // reads no input and writes no buffer.
        effect->release.Set();
        EXPECT_TRUE(wait_until([&] { return effect->holds_ended.load() == 1; }, 30000));
        EXPECT_TRUE(wait_until([] { return COpenGLEffectEngine::StuckTasks() == 0; }, 30000));
        EXPECT_TRUE(first.all(0x11)) << "written after its collect answered";
        EXPECT_TRUE(second.all(0x22));
        EXPECT_TRUE(first.guards_intact() && second.guards_intact());

        // The rebuilt effect's inputs take their pixels anew.
        ASSERT_EQ(effect->InitEffect(), 0);
        ASSERT_EQ(effect->SetInputRGBData(0, input.data()), 0);
        effect->block_submit_at = -1;
        effect->block_collect_at = -1;
        // The setting outlives the rebuild.
        int setting = 0, in_flight = 0;
        ASSERT_EQ(flight->GetFramesInFlight(&setting, &in_flight), 0);
        EXPECT_EQ(setting, c.depth);
        EXPECT_EQ(in_flight, 0);
        ASSERT_EQ(flight->SetFramesInFlight(2), 0);
        for (Guarded* g : { &first, &second }) {
            ASSERT_EQ(flight->SubmitFrame(g->data()), 0);
        }
        for (Guarded* g : { &first, &second }) {
            ASSERT_EQ(flight->CollectFrame(&buffer), 0);
            EXPECT_EQ(buffer, g->data());
            EXPECT_EQ(memcmp(g->data(), expected.data(), expected.size()), 0);
        }
        flight->Release();
        EXPECT_EQ(effect->Release(), 0);
    }
    unsetenv("QEL_OPENGL_EFFECT_IN_FLIGHT");
}

// As long as the host asks: the bound is a uniform, so no compiler can
// shorten the loop, and the result feeds the output. A software renderer
// may cap the turns one invocation runs (65535 here), so the frame's length
// comes from its size too.
const char kRunaway[] = R"(
vec4 FUNCNAME(vec2 tc) {
    float acc = tc.x;
    for (int i = 0; i < PREFIX(iterations); ++i) {
        acc = fract(acc * 1.37 + 0.11);
    }
    return vec4(INPUT(tc).rgb, acc);
}
)";

// An effect whose frame runs kRunaway's loop over a 2048 x 2048 output, and
// the loop count (chosen) that makes its draw take seconds, well past a
// limit of 1500 ms, and end before the test does. Calibrated as the
// task-limit test does; quick is its frame at one turn.
struct RunawayEffect {
    static const int kSize = 1024;
    static const int kSlowSize = 2 * kSize;
    static const size_t kBytes = size_t(kSlowSize) * kSlowSize * 4;

    void make(IOpenGLEffectEngine* engine, const char* path)
    {
        input.resize(size_t(kSize) * kSize * 4);
        for (size_t i = 0; i < input.size(); ++i) {
            input[i] = static_cast<unsigned char>((i * 7) % 251);
        }
        ASSERT_EQ(engine->CreateEffect(kSlowSize, kSlowSize, path, &slow), 0);
        ASSERT_EQ(slow->CreateRGBAInput(kSize, kSize), 0);
        ASSERT_EQ(slow->NewIntParam("iterations", 1), 0);
        ASSERT_EQ(slow->SetInputRGBData(0, input.data()), 0);
        ASSERT_EQ(slow->InitEffect(), 0);
        quick.resize(kBytes);
        ASSERT_EQ(slow->DoEffect(quick.data()), 0);
    }
    void calibrate()
    {
        std::vector<unsigned char> scratch(kBytes);
        // What a frame costs besides the loop (upload, read-back; slow under
        // a sanitizer): only the loop's share scales with the count.
        const auto base_start = Clock::now();
        ASSERT_EQ(slow->DoEffect(scratch.data()), 0);
        const double base_ms = std::chrono::duration<double, std::milli>(Clock::now() - base_start).count();
        int iterations = 64;
        double loop_ms = 0;
        for (;;) {
            ASSERT_EQ(slow->SetIntParam("iterations", iterations), 0);
            const auto start = Clock::now();
            ASSERT_EQ(slow->DoEffect(scratch.data()), 0);
            loop_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() - base_ms;
            if (loop_ms >= 200 || iterations >= 16384) {
                break;
            }
            iterations *= 4;
        }
        ASSERT_GE(loop_ms, 200.0) << "the loop does not slow the frame down";
        chosen = std::min(iterations * (10000.0 / loop_ms), 65535.0);
        ASSERT_GE(loop_ms * chosen / iterations, 2500.0) << "even the longest loop ends near the limit here";
    }

    // Quick frames first, within the default limit, two rounds of two: on
    // two graphs the second one's first draw (its target made, its shaders
    // compiled by the driver) is not what a runaway frame is held against.
    static void warm(IOpenGLEffectInFlight* flight, Guarded* first, Guarded* second)
    {
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(flight->SubmitFrame(first->data()), 0);
            ASSERT_EQ(flight->SubmitFrame(second->data()), 0);
            unsigned char* warmed = nullptr;
            ASSERT_EQ(flight->CollectFrame(&warmed), 0);
            ASSERT_EQ(flight->CollectFrame(&warmed), 0);
        }
    }

    std::vector<unsigned char> input;
    std::vector<unsigned char> quick;
    IOpenGLEffect* slow = nullptr;
    double chosen = 0;
};

// Real GL: the second frame's draw takes seconds in the driver. Its submit
// answers at once (the draw is left in the queue), the first frame comes
// back whole, and the second frame's collect gives up at the limit; its
// buffer and guards stay as they were after the late draw has ended, new
// frames are refused until InitEffect, and the rebuilt effect's frames are
// DoEffect's again.
TEST_F(InFlightTest, RunawaySecondFrameInTheDriverGivesUpAtItsCollect)
{
    ShaderFile runaway(kRunaway);
    RunawayEffect made;
    ASSERT_NO_FATAL_FAILURE(made.make(engine, runaway.path()));
    ASSERT_NO_FATAL_FAILURE(made.calibrate());
    IOpenGLEffect* slow = made.slow;
    const std::vector<unsigned char>& input = made.input;
    const std::vector<unsigned char>& quick = made.quick;
    const size_t bytes = RunawayEffect::kBytes;
    const double chosen = made.chosen;

    // On one graph, and on two, where the runaway frame is the second
    // graph's.
    for (const char* row : { "deferred", "contexts" }) {
        SCOPED_TRACE(row);
        ASSERT_EQ(setenv("QEL_OPENGL_EFFECT_IN_FLIGHT", row, 1), 0);
        const unsigned kLimit = 1500;
        IOpenGLEffectInFlight* flight = nullptr;
        ASSERT_EQ(slow->QueryInterface(IID_IOpenGLEffectInFlight, reinterpret_cast<void**>(&flight)), 0);
        Guarded first(bytes), second(bytes);
        ASSERT_EQ(slow->SetIntParam("iterations", 1), 0);
        ASSERT_NO_FATAL_FAILURE(RunawayEffect::warm(flight, &first, &second));
        ASSERT_EQ(control->SetTaskTimeout(kLimit), 0);
        second.fill(0x3C);
        take_messages();
        ASSERT_EQ(slow->SetIntParam("iterations", 1), 0);
        ASSERT_EQ(flight->SubmitFrame(first.data()), 0);
        ASSERT_EQ(slow->SetIntParam("iterations", static_cast<int>(chosen)), 0);
        ASSERT_EQ(flight->SubmitFrame(second.data()), 0) << "the runaway draw held up its submit";
        unsigned char* buffer = nullptr;
        ASSERT_EQ(flight->CollectFrame(&buffer), 0);
        EXPECT_EQ(buffer, first.data());
        EXPECT_EQ(memcmp(first.data(), quick.data(), bytes), 0);
        EXPECT_EQ(flight->CollectFrame(&buffer), 1);
        EXPECT_EQ(buffer, second.data());
        EXPECT_EQ(count_containing(take_messages(), { "CollectFrame of", "gave up after the task limit of 1500 ms" }),
                  1u);
        EXPECT_EQ(flight->SubmitFrame(first.data()), 1);
        EXPECT_EQ(count_containing(take_messages(), { "SubmitFrame refused for", "lost with an abandoned worker" }),
                  1u);

        EXPECT_TRUE(wait_until([] { return COpenGLEffectEngine::StuckTasks() == 0; }, 60000))
            << "the runaway frame never ended";
        EXPECT_TRUE(second.all(0x3C)) << "the late frame reached its buffer after its collect answered";
        EXPECT_TRUE(first.guards_intact() && second.guards_intact());

        ASSERT_EQ(control->SetTaskTimeout(COpenGLEffectEngine::kDefaultTaskTimeoutMs), 0);
        ASSERT_EQ(slow->InitEffect(), 0);
        ASSERT_EQ(slow->SetInputRGBData(0, input.data()), 0);
        ASSERT_EQ(slow->SetIntParam("iterations", 1), 0);
        ASSERT_EQ(flight->SubmitFrame(first.data()), 0);
        ASSERT_EQ(flight->CollectFrame(&buffer), 0);
        EXPECT_EQ(memcmp(first.data(), quick.data(), bytes), 0);
        flight->Release();
    }
    unsetenv("QEL_OPENGL_EFFECT_IN_FLIGHT");
    EXPECT_EQ(slow->Release(), 0);
}

// Releasing an effect with three frames in flight, some of them still
// drawing: the release returns within the limit, the frames' buffers are
// never written, and the engine serves the next effect.
TEST_F(InFlightTest, ReleaseWithFramesInFlightWritesNoBuffer)
{
    ShaderFile shader(kShader);
    for (const char* row : { "deferred", "contexts" }) {
        ASSERT_EQ(setenv("QEL_OPENGL_EFFECT_IN_FLIGHT", row, 1), 0);
        for (int frames = 1; frames <= 3; ++frames) {
            SCOPED_TRACE(testing::Message() << frames << " in flight");
            Source source(engine, shader.path(), InputKind::RGBA, 512, 512);
            ASSERT_TRUE(source.ready);
            IOpenGLEffectInFlight* flight = source.in_flight();
            ASSERT_EQ(flight->SetFramesInFlight(3), 0);
            std::vector<Guarded> outputs(3, Guarded(source.frame_bytes()));
            for (int i = 0; i < frames; ++i) {
                outputs[i].fill(0x5A);
                source.fill(i);
                ASSERT_EQ(flight->SubmitFrame(outputs[i].data()), 0);
            }
            flight->Release();
            IOpenGLEffect* effect = source.effect;
            source.effect = nullptr;
            EXPECT_EQ(effect->Release(), 0);
            // The buffers of frames read ahead of their collect hold their frame
            // already; none is written from here on.
            std::vector<std::vector<unsigned char>> after;
            for (int i = 0; i < frames; ++i) {
                after.push_back(outputs[i].storage);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            for (int i = 0; i < frames; ++i) {
                EXPECT_TRUE(outputs[i].storage == after[i]) << "frame " << i << " written after the release";
                EXPECT_TRUE(outputs[i].guards_intact());
            }
            EXPECT_EQ(count_containing(take_messages(), { "gave up" }), 0u);
        }
    }
    unsetenv("QEL_OPENGL_EFFECT_IN_FLIGHT");
    Source next(engine, shader.path(), InputKind::RGBA, 16, 16);
    ASSERT_TRUE(next.ready);
    std::vector<unsigned char> frame(next.frame_bytes());
    EXPECT_EQ(next.effect->DoEffect(frame.data()), 0);
}

// Releasing an effect whose newest frame runs away in the driver: the
// release waits for that frame, on whichever graph holds it, until the limit
// and no longer, and says so once; the other graph (on two) is freed without
// a word, no buffer is written, and the engine then serves frames in flight
// on two graphs again.
TEST_F(InFlightTest, ReleaseWaitsForARunawayFrameUntilTheLimit)
{
    ShaderFile runaway(kRunaway);
    RunawayEffect calibrating;
    ASSERT_NO_FATAL_FAILURE(calibrating.make(engine, runaway.path()));
    ASSERT_NO_FATAL_FAILURE(calibrating.calibrate());
    const double chosen = calibrating.chosen;
    EXPECT_EQ(calibrating.slow->Release(), 0);
    const unsigned kLimit = 1500;
    const size_t bytes = RunawayEffect::kBytes;
    // On one graph the runaway frame is the only one drawing (the submit
    // read the frame before); on two it is the second graph's.
    for (const char* row : { "deferred", "contexts" }) {
        SCOPED_TRACE(row);
        ASSERT_EQ(setenv("QEL_OPENGL_EFFECT_IN_FLIGHT", row, 1), 0);
        RunawayEffect made;
        ASSERT_NO_FATAL_FAILURE(made.make(engine, runaway.path()));
        IOpenGLEffectInFlight* flight = nullptr;
        ASSERT_EQ(made.slow->QueryInterface(IID_IOpenGLEffectInFlight, reinterpret_cast<void**>(&flight)), 0);
        Guarded first(bytes), second(bytes);
        ASSERT_NO_FATAL_FAILURE(RunawayEffect::warm(flight, &first, &second));
        ASSERT_EQ(control->SetTaskTimeout(kLimit), 0);
        first.fill(0x3C);
        second.fill(0x3C);
        ASSERT_EQ(flight->SubmitFrame(first.data()), 0);
        ASSERT_EQ(made.slow->SetIntParam("iterations", static_cast<int>(chosen)), 0);
        ASSERT_EQ(flight->SubmitFrame(second.data()), 0);
        flight->Release();
        take_messages();
        const auto start = Clock::now();
        EXPECT_EQ(made.slow->Release(), 0);
        const double release_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        const std::vector<std::string> messages = take_messages();
        EXPECT_GE(release_ms, kLimit - 50.0) << "the release did not wait for the frame still drawing";
        EXPECT_LT(release_ms, kLimit + 20000.0);
        EXPECT_EQ(count_containing(messages, { "the destruction of", "gave up after the task limit of 1500 ms" }),
                  1u);
        EXPECT_EQ(count_containing(messages, { "gave up" }), 1u) << "the graph without the runaway frame was not "
                                                                    "freed quietly";

        EXPECT_TRUE(wait_until([] { return COpenGLEffectEngine::StuckTasks() == 0; }, 60000))
            << "the runaway frame never ended";
        EXPECT_TRUE(second.all(0x3C)) << "the runaway frame reached its buffer after the release";
        EXPECT_TRUE(first.all(0x3C) || memcmp(first.data(), made.quick.data(), bytes) == 0);
        EXPECT_TRUE(first.guards_intact() && second.guards_intact());
        ASSERT_EQ(control->SetTaskTimeout(COpenGLEffectEngine::kDefaultTaskTimeoutMs), 0);
    }
    ASSERT_EQ(setenv("QEL_OPENGL_EFFECT_IN_FLIGHT", "contexts", 1), 0);
    ShaderFile shader(kShader);
    Source next(engine, shader.path(), InputKind::RGBA, 64, 64);
    ASSERT_TRUE(next.ready);
    IOpenGLEffectInFlight* flight = next.in_flight();
    std::vector<Guarded> outputs(2, Guarded(next.frame_bytes()));
    unsigned char* buffer = nullptr;
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(flight->SubmitFrame(outputs[0].data()), 0);
        ASSERT_EQ(flight->SubmitFrame(outputs[1].data()), 0);
        EXPECT_EQ(flight->CollectFrame(&buffer), 0);
        EXPECT_EQ(flight->CollectFrame(&buffer), 0);
    }
    unsetenv("QEL_OPENGL_EFFECT_IN_FLIGHT");
    flight->Release();
}

// exit() while a host thread keeps two frames in flight: every run ends
// with exit()'s status, never with an abort, a signal or a hang.
TEST(InFlightExit, ExitWithTwoFramesInFlightEndsCleanly)
{
    const std::string probe = testsupport::sibling_program("engine_exit_probe");
    const int kRuns = 12;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE(testing::Message() << "run " << run);
        // Every other run keeps its frames on two graphs, on two workers.
        const std::string row = run % 2 ? "contexts" : "deferred";
        const std::string command = "QEL_OPENGL_EFFECT_IN_FLIGHT=" + row + " '" + probe + "' " +
                                    std::to_string((run * 7) % 40) + " flight 2>&1";
        int status = 0;
        const std::string output = testsupport::run_command(command, &status);
        ASSERT_NE(status, -1);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal\n" << output;
        EXPECT_EQ(WEXITSTATUS(status), 7) << output;
        EXPECT_NE(output.find("frames rendered"), std::string::npos) << output;
    }
}
