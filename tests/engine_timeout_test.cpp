// Tasks that run past the engine's task limit: the host's call comes back
// with 1 and a log line, the late result never reaches the host's buffer, a
// fresh worker serves the next task, abandoned workers finish on their own,
// every release returns at once; the control interface and the environment
// variable that set the limit; a process that exits while frames render (in
// child processes, see engine_exit_probe.cpp).
//
// The support library's QXLog, ahead of libQX_Log's, records the engine's
// log here.
#include "OpenGLEffect.h"
#include "OpenGLEffectEngine.h"
#include "host/SyncEvent.h"
#include "host/QelOpenGLEffectColour.h"
#include "host/QelOpenGLEffectEngineControl.h"
#include "host/QelOpenGLEffectOutput.h"
#include "host/QelOpenGLEffectEngineForms.h"
#include "host/QelOpenGLEffectRGBAFormats.h"
#include "host/QelOpenGLEffectYCbCr.h"
#include "child_process.h"
#include "host_log.h"
#include "kelvo/log.h"
#include "snippet_file.h"

#include <gtest/gtest.h>

#include <epoxy/gl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdarg>
#include <memory>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The host log: the engine hands every message to QXLog, which the support
// library defines for this program.
using testsupport::take_messages;

// The messages holding every part.
size_t count_containing(const std::vector<std::string>& messages, const std::vector<std::string>& parts)
{
    return static_cast<size_t>(std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
        return std::all_of(parts.begin(), parts.end(),
                           [&](const std::string& part) { return m.find(part) != std::string::npos; });
    }));
}


using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Polls until done() or the limit; true when done.
template <typename Done>
bool wait_until(Done done, int limit_ms)
{
    const auto start = Clock::now();
    while (!done()) {
        if (ms_since(start) > limit_ms) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

using ShaderFile = testsupport::SnippetFile;

const char kPassthrough[] = R"(
vec4 FUNCNAME(vec2 tc) {
    return INPUT(tc);
}
)";

// As long as the host asks: the bound is a uniform, so no compiler can
// shorten the loop, and the result feeds the output. A software renderer may
// cap the iterations a shader invocation runs (65535 here), so the frame's
// length comes from its size too.
const char kRunaway[] = R"(
vec4 FUNCNAME(vec2 tc) {
    float acc = tc.x;
    for (int i = 0; i < PREFIX(iterations); ++i) {
        acc = fract(acc * 1.37 + 0.11);
    }
    return vec4(INPUT(tc).rgb, acc);
}
)";

// Task bodies that block until released, to hold a task past the limit.
class BlockingEffect : public COpenGLEffect {
public:
    explicit BlockingEffect(COpenGLEffectEngine* engine) : COpenGLEffect(engine, 4, 4, "blocking.glsl") {}

    bool Initialize(kelvo::ResourcePool*) override { return Body(block_initialize); }
    bool DoEffectInternal() override { return Body(block_render); }

    std::atomic<bool> block_initialize{ false };
    std::atomic<bool> block_render{ false };
    SyncEvent release{ true, false };
    std::atomic<int> bodies_ended{ 0 };
    pthread_t body_thread{};

private:
    bool Body(bool block)
    {
        body_thread = pthread_self();
        if (block) {
            release.Wait(SYNC_INFINITE);
        }
        ++bodies_ended;
        return true;
    }
};

class EngineTimeoutTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(s_pQelOpenGlEffectEngine, nullptr);
        take_messages();
        ASSERT_EQ(QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(&engine), 0);
        impl = static_cast<COpenGLEffectEngine*>(engine);
        ASSERT_EQ(engine->QueryInterface(IID_IOpenGLEffectEngineControl, reinterpret_cast<void**>(&control)), 0);
        take_messages();
    }
    void TearDown() override
    {
        if (control) {
            control->Release();
        }
        if (engine) {
            EXPECT_EQ(engine->Release(), 0);
        }
        EXPECT_TRUE(wait_until([] { return COpenGLEffectEngine::AbandonedWorkers() == 0; }, 60000))
            << "an abandoned worker did not end";
        EXPECT_EQ(s_pQelOpenGlEffectEngine, nullptr);
        kelvo::kelvo_log_set_callback(kelvo::default_callback);
    }

    BlockingEffect* NewBlockingEffect()
    {
        BlockingEffect* effect = new BlockingEffect(impl);
        effect->AddRef();
        return effect;
    }

    IOpenGLEffectEngine* engine = nullptr;
    COpenGLEffectEngine* impl = nullptr;
    IOpenGLEffectEngineControl* control = nullptr;
};

} // namespace

TEST_F(EngineTimeoutTest, ControlInterfaceSetsTheLimit)
{
    EXPECT_EQ(control->GetTaskTimeout(), COpenGLEffectEngine::kDefaultTaskTimeoutMs);
    EXPECT_EQ(static_cast<void*>(control), static_cast<void*>(static_cast<IOpenGLEffectEngineControl*>(impl)));
    // Its counting is the engine's: the fixture's engine and control references.
    EXPECT_EQ(control->AddRef(), 3);
    EXPECT_EQ(engine->Release(), 2);
    void* out = nullptr;
    EXPECT_EQ(control->QueryInterface(IID_IOpenGLEffectEngine, &out), 0);
    EXPECT_EQ(out, static_cast<void*>(engine));
    EXPECT_EQ(engine->Release(), 2);

    EXPECT_EQ(control->SetTaskTimeout(0), 1);
    EXPECT_EQ(count_containing(take_messages(), { "SetTaskTimeout refused", "0 ms" }), 1u);
    EXPECT_EQ(control->GetTaskTimeout(), COpenGLEffectEngine::kDefaultTaskTimeoutMs);
    for (unsigned limit : { 1u, 1500u, 4294967295u }) {
        EXPECT_EQ(control->SetTaskTimeout(limit), 0);
        EXPECT_EQ(control->GetTaskTimeout(), limit);
    }
}

TEST(EngineTimeoutEnvironment, VariableSetsTheDefault)
{
    struct Case {
        const char* value;
        unsigned limit;
        bool logged;
    };
    const unsigned kDefault = COpenGLEffectEngine::kDefaultTaskTimeoutMs;
    const Case cases[] = {
        { "2500", 2500, false },      { "1", 1, false },          { "4294967295", 4294967295u, false },
        { "", kDefault, false },      { "0", kDefault, true },    { "-5", kDefault, true },
        { "12abc", kDefault, true },  { " 100", kDefault, true }, { "4294967296", kDefault, true },
        { "99999999999999999999999", kDefault, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("value \"") + c.value + "\"");
        ASSERT_EQ(setenv("QEL_OPENGL_EFFECT_TASK_TIMEOUT_MS", c.value, 1), 0);
        take_messages();
        IOpenGLEffectEngine* engine = nullptr;
        if (c.limit < 1000) {
            // The GL start-up takes longer than that and is held to the limit
            // too: the refusal names the limit read.
            EXPECT_EQ(QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(&engine), 0x80000002);
            EXPECT_EQ(count_containing(take_messages(), { "start-up did not end within the task limit of " +
                                                          std::to_string(c.limit) + " ms" }),
                      1u);
            // The late start-up drops the refused engine once it ends.
            EXPECT_TRUE(wait_until([] { return COpenGLEffectEngine::AbandonedWorkers() == 0; }, 30000));
            EXPECT_EQ(s_pQelOpenGlEffectEngine, nullptr);
            continue;
        }
        ASSERT_EQ(QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(&engine), 0);
        IOpenGLEffectEngineControl* control = nullptr;
        ASSERT_EQ(engine->QueryInterface(IID_IOpenGLEffectEngineControl, reinterpret_cast<void**>(&control)), 0);
        EXPECT_EQ(control->GetTaskTimeout(), c.limit);
        EXPECT_EQ(count_containing(take_messages(), { "QEL_OPENGL_EFFECT_TASK_TIMEOUT_MS", "ignored" }),
                  c.logged ? 1u : 0u);
        control->Release();
        EXPECT_EQ(engine->Release(), 0);
    }
    unsetenv("QEL_OPENGL_EFFECT_TASK_TIMEOUT_MS");
    kelvo::kelvo_log_set_callback(kelvo::default_callback);
}

// Both task kinds that run effect code: the call answers 1 once the limit
// has passed, logged with the snippet file and the limit; the stuck effect
// refuses until its task has ended, then builds anew on the fresh worker,
// while other effects are served there at once.
TEST_F(EngineTimeoutTest, TaskPastTheLimitAnswersOneAndAFreshWorkerServes)
{
    const unsigned kLimit = 300;
    for (const bool stuck_in_initialize : { true, false }) {
        SCOPED_TRACE(stuck_in_initialize ? "InitEffect" : "DoEffect");
        ASSERT_EQ(control->SetTaskTimeout(kLimit), 0);
        BlockingEffect* bystander = NewBlockingEffect();
        ASSERT_EQ(bystander->InitEffect(), 0);
        BlockingEffect* stuck = NewBlockingEffect();
        unsigned char pixels[4 * 4 * 4];
        if (!stuck_in_initialize) {
            ASSERT_EQ(stuck->InitEffect(), 0);
        }
        const pthread_t first_worker = bystander->body_thread;

        stuck->block_initialize = stuck_in_initialize;
        stuck->block_render = !stuck_in_initialize;
        take_messages();
        const auto start = Clock::now();
        const int32_t result = stuck_in_initialize ? stuck->InitEffect() : stuck->DoEffect(pixels);
        const double waited = ms_since(start);
        EXPECT_EQ(result, 1);
        EXPECT_GE(waited, kLimit * 0.9);
        EXPECT_LT(waited, kLimit + 5000.0) << "the call waited far past the limit";
        const std::vector<std::string> log = take_messages();
        EXPECT_EQ(count_containing(log, { stuck_in_initialize ? "InitEffect" : "DoEffect", "\"blocking.glsl\"",
                                          "300 ms" }),
                  1u);
        EXPECT_EQ(COpenGLEffectEngine::StuckTasks(), 1);

        // The bystander's graph was on the abandoned context.
        EXPECT_EQ(bystander->DoEffect(pixels), 1);
        EXPECT_EQ(bystander->DoEffect(pixels), 1);
        EXPECT_EQ(count_containing(take_messages(), { "DoEffect refused", "lost" }), 1u) << "logged once";
        EXPECT_EQ(stuck->InitEffect(), 1) << "rebuilt while its task still runs";
        EXPECT_EQ(count_containing(take_messages(), { "still running" }), 1u);

        // A new effect is served at once, on another worker.
        BlockingEffect* newcomer = NewBlockingEffect();
        EXPECT_EQ(newcomer->InitEffect(), 0);
        EXPECT_EQ(newcomer->DoEffect(pixels), 0);
        EXPECT_FALSE(pthread_equal(newcomer->body_thread, first_worker));
        EXPECT_EQ(bystander->InitEffect(), 0);
        EXPECT_EQ(bystander->DoEffect(pixels), 0);
        EXPECT_TRUE(pthread_equal(bystander->body_thread, newcomer->body_thread));

        stuck->block_initialize = false;
        stuck->block_render = false;
        stuck->release.Set();
        EXPECT_TRUE(wait_until([] { return COpenGLEffectEngine::StuckTasks() == 0; }, 10000));
        EXPECT_EQ(stuck->InitEffect(), 0);
        EXPECT_EQ(stuck->DoEffect(pixels), 0);
        EXPECT_TRUE(pthread_equal(stuck->body_thread, newcomer->body_thread));

        EXPECT_EQ(stuck->Release(), 0);
        EXPECT_EQ(bystander->Release(), 0);
        EXPECT_EQ(newcomer->Release(), 0);
        EXPECT_TRUE(wait_until([] { return COpenGLEffectEngine::AbandonedWorkers() == 0; }, 10000));
    }
}

// The host drops everything while the task is stuck: each release returns at
// once, and the stuck task's end destroys the effect and then the engine.
TEST_F(EngineTimeoutTest, ReleasesReturnWhileATaskIsStuck)
{
    ASSERT_EQ(control->SetTaskTimeout(200), 0);
    BlockingEffect* stuck = NewBlockingEffect();
    ASSERT_EQ(stuck->InitEffect(), 0);
    stuck->block_render = true;
    unsigned char pixels[4 * 4 * 4];
    EXPECT_EQ(stuck->DoEffect(pixels), 1);

    const auto start = Clock::now();
    EXPECT_EQ(stuck->Release(), 1) << "the stuck task holds the last reference";
    control->Release();
    control = nullptr;
    EXPECT_EQ(engine->Release(), 1) << "the effect holds the last reference";
    engine = nullptr;
    EXPECT_LT(ms_since(start), 1000.0);
    EXPECT_NE(s_pQelOpenGlEffectEngine, nullptr);

    stuck->release.Set();
    // The abandoned worker ends after the effect and the engine are gone.
    EXPECT_TRUE(wait_until([] { return COpenGLEffectEngine::AbandonedWorkers() == 0; }, 10000));
    EXPECT_EQ(s_pQelOpenGlEffectEngine, nullptr) << "the engine outlived its last effect";
}

// Real GL: output formats survive the rebuild after a lost worker. A
// half-float RGBA output and a 10-bit two-plane Y'CbCr output render the
// same frames after InitEffect as before; in between their calls answer 1
// and the planes stay as the host left them.
TEST_F(EngineTimeoutTest, LostEffectKeepsItsOutputFormat)
{
    const int kW = 13, kH = 7;
    ShaderFile pass("vec4 FUNCNAME(vec2 tc) { return vec4(INPUT(tc).rgb * 1.5 - 0.25, 1.0); }\n");
    std::vector<unsigned char> input(kW * kH * 4);
    for (size_t i = 0; i < input.size(); ++i) {
        input[i] = static_cast<unsigned char>((i * 37) % 251);
    }
    IOpenGLEffect* half = nullptr;
    IOpenGLEffect* planar = nullptr;
    IOpenGLEffectOutput* half_out = nullptr;
    IOpenGLEffectOutput* planar_out = nullptr;
    ASSERT_EQ(engine->CreateEffect(kW, kH, pass.path(), &half), 0);
    ASSERT_EQ(engine->CreateEffect(kW, kH, pass.path(), &planar), 0);
    ASSERT_EQ(half->QueryInterface(IID_IOpenGLEffectOutput, reinterpret_cast<void**>(&half_out)), 0);
    ASSERT_EQ(planar->QueryInterface(IID_IOpenGLEffectOutput, reinterpret_cast<void**>(&planar_out)), 0);
    ASSERT_EQ(half_out->SetOutputRGBAFormat(QEL_RGBA_FORMAT_HALF), 0);
    const QelYCbCrDescription d = { sizeof(QelYCbCrDescription), kW, kH, QEL_YCBCR_MATRIX_BT2020_NCL,
                                    QEL_YCBCR_RANGE_FULL, QEL_YCBCR_SUBSAMPLING_420, QEL_YCBCR_SITING_TOP_LEFT, 0,
                                    QEL_YCBCR_LAYOUT_SEMIPLANAR_10BIT };
    ASSERT_EQ(planar_out->SetOutputYCbCr(&d), 0);
    for (IOpenGLEffect* e : { half, planar }) {
        ASSERT_EQ(e->CreateRGBAInput(kW, kH), 0);
        ASSERT_EQ(e->InitEffect(), 0);
        ASSERT_EQ(e->SetInputRGBData(0, input.data()), 0);
    }
    const size_t luma_bytes = kW * kH * 2, chroma_bytes = 7 * 4 * 4;
    std::vector<unsigned char> half_before(kW * kH * 8), luma_before(luma_bytes), cbcr_before(chroma_bytes);
    ASSERT_EQ(half->DoEffect(half_before.data()), 0);
    ASSERT_EQ(planar_out->DoEffectYCbCr(luma_before.data(), 0, cbcr_before.data(), 0, nullptr, 0), 0);

    ASSERT_EQ(control->SetTaskTimeout(200), 0);
    BlockingEffect* stuck = NewBlockingEffect();
    ASSERT_EQ(stuck->InitEffect(), 0);
    stuck->block_render = true;
    unsigned char pixels[4 * 4 * 4];
    ASSERT_EQ(stuck->DoEffect(pixels), 1);
    ASSERT_EQ(control->SetTaskTimeout(COpenGLEffectEngine::kDefaultTaskTimeoutMs), 0);

    std::vector<unsigned char> luma_after(luma_bytes, 0x5A), cbcr_after(chroma_bytes, 0x5A);
    EXPECT_EQ(planar_out->DoEffectYCbCr(luma_after.data(), 0, cbcr_after.data(), 0, nullptr, 0), 1);
    EXPECT_TRUE(std::all_of(luma_after.begin(), luma_after.end(), [](unsigned char b) { return b == 0x5A; }));
    std::vector<unsigned char> half_after(half_before.size(), 0);
    for (IOpenGLEffect* e : { half, planar }) {
        ASSERT_EQ(e->InitEffect(), 0);
        ASSERT_EQ(e->SetInputRGBData(0, input.data()), 0);
    }
    ASSERT_EQ(half->DoEffect(half_after.data()), 0);
    EXPECT_EQ(half_after, half_before) << "the rebuilt effect lost its half-float output";
    ASSERT_EQ(planar_out->DoEffectYCbCr(luma_after.data(), 0, cbcr_after.data(), 0, nullptr, 0), 0);
    EXPECT_EQ(luma_after, luma_before) << "the rebuilt effect lost its Y'CbCr output";
    EXPECT_EQ(cbcr_after, cbcr_before);
    unsigned char rgba[kW * kH * 4];
    EXPECT_EQ(planar->DoEffect(rgba), 1) << "still a Y'CbCr output";

    half_out->Release();
    planar_out->Release();
    EXPECT_EQ(half->Release(), 0);
    EXPECT_EQ(planar->Release(), 0);
    EXPECT_EQ(stuck->Release(), 1) << "its stuck task holds a reference";
    stuck->release.Set();
    EXPECT_TRUE(wait_until([] { return COpenGLEffectEngine::StuckTasks() == 0; }, 10000));
}

// Real GL: an effect whose graph was on the abandoned context comes back
// after InitEffect with its inputs and its parameter values, and renders the
// same frame as before.
TEST_F(EngineTimeoutTest, LostEffectIsBuiltAnewWithItsParameters)
{
    const int kSize = 32;
    ShaderFile gain(R"(
vec4 FUNCNAME(vec2 tc) {
    vec4 c = INPUT(tc);
    return vec4(c.rgb * PREFIX(gain), c.a);
}
)");
    std::vector<unsigned char> input(kSize * kSize * 4, 200);
    // A described Y'CbCr input comes back with its description.
    IOpenGLEffect* described = nullptr;
    ASSERT_EQ(engine->CreateEffect(kSize, kSize, gain.path(), &described), 0);
    IOpenGLEffectYCbCr* ycbcr = nullptr;
    ASSERT_EQ(described->QueryInterface(IID_IOpenGLEffectYCbCr, reinterpret_cast<void**>(&ycbcr)), 0);
    const QelYCbCrDescription description = { sizeof(QelYCbCrDescription), kSize, kSize, QEL_YCBCR_MATRIX_BT709,
                                              QEL_YCBCR_RANGE_LIMITED, QEL_YCBCR_SUBSAMPLING_420,
                                              QEL_YCBCR_SITING_LEFT, 0, QEL_YCBCR_LAYOUT_PLANAR_8BIT };
    ASSERT_EQ(ycbcr->CreateDescribedYCbCrInput(&description), 0);
    ASSERT_EQ(described->NewFloatParam("gain", 0.5f), 0);
    // Left-sited 4:2:0 chroma rounded up: 16 x 16 samples each.
    std::vector<unsigned char> luma(kSize * kSize), cb(kSize * kSize / 4), cr(kSize * kSize / 4);
    for (size_t i = 0; i < luma.size(); ++i) {
        luma[i] = static_cast<unsigned char>(16 + (i * 7) % 220);
    }
    for (size_t i = 0; i < cb.size(); ++i) {
        cb[i] = static_cast<unsigned char>(60 + (i * 3) % 140);
        cr[i] = static_cast<unsigned char>(200 - (i * 5) % 150);
    }
    ASSERT_EQ(described->InitEffect(), 0);
    ASSERT_EQ(ycbcr->SetInputYCbCrPlanes(0, luma.data(), 0, cb.data(), 0, cr.data(), 0), 0);
    std::vector<unsigned char> described_before(kSize * kSize * 4, 0);
    ASSERT_EQ(described->DoEffect(described_before.data()), 0);
    // And a two-plane 10-bit one with its layout: the same codes in the high
    // bits of little-endian words, Cb and Cr interleaved.
    IOpenGLEffect* deep = nullptr;
    ASSERT_EQ(engine->CreateEffect(kSize, kSize, gain.path(), &deep), 0);
    IOpenGLEffectYCbCr* deep_planes = nullptr;
    ASSERT_EQ(deep->QueryInterface(IID_IOpenGLEffectYCbCr, reinterpret_cast<void**>(&deep_planes)), 0);
    QelYCbCrDescription deep_description = description;
    deep_description.layout = QEL_YCBCR_LAYOUT_SEMIPLANAR_10BIT;
    ASSERT_EQ(deep_planes->CreateDescribedYCbCrInput(&deep_description), 0);
    ASSERT_EQ(deep->NewFloatParam("gain", 0.5f), 0);
    std::vector<unsigned char> luma_words(luma.size() * 2), cbcr_words(cb.size() * 4);
    for (size_t i = 0; i < luma.size(); ++i) {
        luma_words[2 * i + 1] = luma[i];
    }
    for (size_t i = 0; i < cb.size(); ++i) {
        cbcr_words[4 * i + 1] = cb[i];
        cbcr_words[4 * i + 3] = cr[i];
    }
    ASSERT_EQ(deep->InitEffect(), 0);
    ASSERT_EQ(deep_planes->SetInputYCbCrPlanes(0, luma_words.data(), 0, cbcr_words.data(), 0, nullptr, 0), 0);
    std::vector<unsigned char> deep_before(kSize * kSize * 4, 0);
    ASSERT_EQ(deep->DoEffect(deep_before.data()), 0);
    // And a float RGBA input with its format.
    IOpenGLEffect* wide = nullptr;
    ASSERT_EQ(engine->CreateEffect(kSize, kSize, gain.path(), &wide), 0);
    IOpenGLEffectRGBAFormats* wide_formats = nullptr;
    ASSERT_EQ(wide->QueryInterface(IID_IOpenGLEffectRGBAFormats, reinterpret_cast<void**>(&wide_formats)), 0);
    ASSERT_EQ(wide_formats->CreateNamedRGBAInput(kSize, kSize, "rgbaf32le"), 0);
    ASSERT_EQ(wide->NewFloatParam("gain", 0.5f), 0);
    std::vector<float> floats(kSize * kSize * 4, 200.0f / 255.0f);
    ASSERT_EQ(wide->InitEffect(), 0);
    ASSERT_EQ(wide_formats->SetInputRGBAPixels(0, floats.data(), 0), 0);
    std::vector<unsigned char> wide_before(kSize * kSize * 4, 0);
    ASSERT_EQ(wide->DoEffect(wide_before.data()), 0);
    // And a BT.2020 PQ input of a stated peak with its colour: tone-mapped
    // into the SDR output, not read as sRGB codes (which would give 96).
    IOpenGLEffect* hdr = nullptr;
    ASSERT_EQ(engine->CreateEffect(kSize, kSize, gain.path(), &hdr), 0);
    IOpenGLEffectRGBAFormats* hdr_formats = nullptr;
    ASSERT_EQ(hdr->QueryInterface(IID_IOpenGLEffectRGBAFormats, reinterpret_cast<void**>(&hdr_formats)), 0);
    IOpenGLEffectColour* hdr_colour = nullptr;
    ASSERT_EQ(hdr->QueryInterface(IID_IOpenGLEffectColour, reinterpret_cast<void**>(&hdr_colour)), 0);
    ASSERT_EQ(hdr_formats->CreateNamedRGBAInput(kSize, kSize, "rgbaf32le"), 0);
    ASSERT_EQ(hdr_colour->SetInputColour(0, QEL_TRANSFER_PQ, QEL_PRIMARIES_2020, 4000.0f), 0);
    ASSERT_EQ(hdr->NewFloatParam("gain", 0.5f), 0);
    std::vector<float> pq_codes(kSize * kSize * 4, 0.75f);
    ASSERT_EQ(hdr->InitEffect(), 0);
    ASSERT_EQ(hdr_formats->SetInputRGBAPixels(0, pq_codes.data(), 0), 0);
    std::vector<unsigned char> hdr_before(kSize * kSize * 4, 0);
    ASSERT_EQ(hdr->DoEffect(hdr_before.data()), 0);
    EXPECT_GT(std::abs(int(hdr_before[0]) - 96), 10) << "the PQ input was read as sRGB";
    IOpenGLEffect* effect = nullptr;
    ASSERT_EQ(engine->CreateEffect(kSize, kSize, gain.path(), &effect), 0);
    ASSERT_EQ(effect->CreateRGBAInput(kSize, kSize), 0);
    ASSERT_EQ(effect->NewFloatParam("gain", 1.0f), 0);
    ASSERT_EQ(effect->SetInputRGBData(0, input.data()), 0);
    ASSERT_EQ(effect->InitEffect(), 0);
    ASSERT_EQ(effect->SetFloatParam("gain", 0.5f), 0);
    std::vector<unsigned char> before(input.size(), 0);
    ASSERT_EQ(effect->DoEffect(before.data()), 0);
    // Half of 200 in the 8-bit values the snippet sees, within a step of
    // rounding.
    EXPECT_NEAR(before[0], 100, 1);
    EXPECT_EQ(before[3], 200);

    ASSERT_EQ(control->SetTaskTimeout(200), 0);
    BlockingEffect* stuck = NewBlockingEffect();
    ASSERT_EQ(stuck->InitEffect(), 0);
    stuck->block_render = true;
    unsigned char pixels[4 * 4 * 4];
    ASSERT_EQ(stuck->DoEffect(pixels), 1);
    ASSERT_EQ(control->SetTaskTimeout(COpenGLEffectEngine::kDefaultTaskTimeoutMs), 0);

    std::vector<unsigned char> after(input.size(), 0);
    EXPECT_EQ(effect->DoEffect(after.data()), 1);
    EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](unsigned char b) { return b == 0; }));
    ASSERT_EQ(effect->InitEffect(), 0);
    ASSERT_EQ(effect->SetInputRGBData(0, input.data()), 0);
    ASSERT_EQ(effect->DoEffect(after.data()), 0);
    EXPECT_EQ(after, before) << "the rebuilt effect renders another frame";
    ASSERT_EQ(described->InitEffect(), 0);
    ASSERT_EQ(ycbcr->SetInputYCbCrPlanes(0, luma.data(), 0, cb.data(), 0, cr.data(), 0), 0);
    std::vector<unsigned char> described_after(described_before.size(), 0);
    ASSERT_EQ(described->DoEffect(described_after.data()), 0);
    EXPECT_EQ(described_after, described_before) << "the rebuilt described input decodes another way";
    ycbcr->Release();
    EXPECT_EQ(described->Release(), 0);
    ASSERT_EQ(deep->InitEffect(), 0);
    ASSERT_EQ(deep_planes->SetInputYCbCrPlanes(0, luma_words.data(), 0, cbcr_words.data(), 0, nullptr, 0), 0)
        << "the rebuilt input lost its two-plane layout";
    std::vector<unsigned char> deep_after(deep_before.size(), 0);
    ASSERT_EQ(deep->DoEffect(deep_after.data()), 0);
    EXPECT_EQ(deep_after, deep_before) << "the rebuilt 10-bit input decodes another way";
    deep_planes->Release();
    EXPECT_EQ(deep->Release(), 0);
    ASSERT_EQ(wide->InitEffect(), 0);
    ASSERT_EQ(wide_formats->SetInputRGBAPixels(0, floats.data(), 0), 0) << "the rebuilt input lost its format";
    std::vector<unsigned char> wide_after(wide_before.size(), 0);
    ASSERT_EQ(wide->DoEffect(wide_after.data()), 0);
    EXPECT_EQ(wide_after, wide_before) << "the rebuilt float input renders another frame";
    wide_formats->Release();
    EXPECT_EQ(wide->Release(), 0);
    ASSERT_EQ(hdr->InitEffect(), 0);
    ASSERT_EQ(hdr_formats->SetInputRGBAPixels(0, pq_codes.data(), 0), 0);
    std::vector<unsigned char> hdr_after(hdr_before.size(), 0);
    ASSERT_EQ(hdr->DoEffect(hdr_after.data()), 0);
    EXPECT_EQ(hdr_after, hdr_before) << "the rebuilt input lost its colour";
    hdr_colour->Release();
    hdr_formats->Release();
    EXPECT_EQ(hdr->Release(), 0);

    EXPECT_EQ(stuck->Release(), 1) << "its stuck task holds a reference";
    stuck->release.Set();
    EXPECT_EQ(effect->Release(), 0);
    // The task's end destroys the stuck effect and drops its engine reference.
    EXPECT_TRUE(wait_until([] { return COpenGLEffectEngine::StuckTasks() == 0; }, 10000));
}

// Real GL: an effect made from another form comes back from the lost
// context with its translation, made when the effect was: the file, since
// replaced by text of no form at all, is not read again.
TEST_F(EngineTimeoutTest, LostTranslatedEffectIsBuiltAnewFromItsTranslation)
{
    const int kSize = 16;
    ShaderFile transition(R"(uniform float weight; // = 0.25
vec4 transition(vec2 uv) {
    return mix(getFromColor(uv), getToColor(uv), progress * weight);
}
)");
    IOpenGLEffectEngineForms* forms = nullptr;
    ASSERT_EQ(engine->QueryInterface(IID_IOpenGLEffectEngineForms, reinterpret_cast<void**>(&forms)), 0);
    IOpenGLEffect* effect = nullptr;
    ASSERT_EQ(forms->CreateEffectFromFile(kSize, kSize, transition.path(), QEL_SHADER_FORM_SNIFF, &effect), 0);
    forms->Release();
    std::vector<unsigned char> from(kSize * kSize * 4, 40), to(kSize * kSize * 4, 240);
    ASSERT_EQ(effect->CreateRGBAInput(kSize, kSize), 0);
    ASSERT_EQ(effect->CreateRGBAInput(kSize, kSize), 1);
    ASSERT_EQ(effect->SetFloatParam("progress", 1.0f), 0);
    ASSERT_EQ(effect->InitEffect(), 0);
    ASSERT_EQ(effect->SetInputRGBData(0, from.data()), 0);
    ASSERT_EQ(effect->SetInputRGBData(1, to.data()), 0);
    std::vector<unsigned char> before(from.size(), 0);
    ASSERT_EQ(effect->DoEffect(before.data()), 0);
    // A quarter of the way from 40 to 240, within a step of rounding.
    EXPECT_NEAR(before[0], 90, 1);
    ASSERT_TRUE(transition.write("not a shader of any form\n"));

    ASSERT_EQ(control->SetTaskTimeout(200), 0);
    BlockingEffect* stuck = NewBlockingEffect();
    ASSERT_EQ(stuck->InitEffect(), 0);
    stuck->block_render = true;
    unsigned char pixels[4 * 4 * 4];
    ASSERT_EQ(stuck->DoEffect(pixels), 1);
    ASSERT_EQ(control->SetTaskTimeout(COpenGLEffectEngine::kDefaultTaskTimeoutMs), 0);

    std::vector<unsigned char> after(from.size(), 0);
    EXPECT_EQ(effect->DoEffect(after.data()), 1);
    ASSERT_EQ(effect->InitEffect(), 0);
    ASSERT_EQ(effect->SetInputRGBData(0, from.data()), 0);
    ASSERT_EQ(effect->SetInputRGBData(1, to.data()), 0);
    ASSERT_EQ(effect->DoEffect(after.data()), 0) << "the rebuilt effect read the file again";
    EXPECT_EQ(after, before) << "the rebuilt effect renders another frame";

    EXPECT_EQ(stuck->Release(), 1) << "its stuck task holds a reference";
    stuck->release.Set();
    EXPECT_EQ(effect->Release(), 0);
    EXPECT_TRUE(wait_until([] { return COpenGLEffectEngine::StuckTasks() == 0; }, 10000));
}

// Real GL: a frame whose loop takes seconds. The call answers 1 at the limit,
// the host's buffer and the guard bytes around it stay as they were after the
// late frame has ended, and the next effect renders correct pixels while the
// late frame still runs.
TEST_F(EngineTimeoutTest, RunawayFrameIsDiscardedAndTheNextEffectRenders)
{
    const int kSize = 1024;
    ShaderFile runaway(kRunaway);
    ShaderFile passthrough(kPassthrough);
    std::vector<unsigned char> input(kSize * kSize * 4);
    for (size_t i = 0; i < input.size(); ++i) {
        input[i] = static_cast<unsigned char>((i * 7) % 251);
    }

    IOpenGLEffect* slow = nullptr;
    // A software renderer stops one loop at 65535 turns: the frame's length
    // beyond that comes from its pixels.
    const int kSlowSize = 2 * kSize;
    ASSERT_EQ(engine->CreateEffect(kSlowSize, kSlowSize, runaway.path(), &slow), 0);
    ASSERT_EQ(slow->CreateRGBAInput(kSize, kSize), 0);
    ASSERT_EQ(slow->NewIntParam("iterations", 1), 0);
    ASSERT_EQ(slow->SetInputRGBData(0, input.data()), 0);
    ASSERT_EQ(slow->InitEffect(), 0);
    std::vector<unsigned char> frame(size_t(kSlowSize) * kSlowSize * 4);
    ASSERT_EQ(slow->DoEffect(frame.data()), 0);
    // What a frame costs besides the loop: only the loop's share scales.
    const auto base_start = Clock::now();
    ASSERT_EQ(slow->DoEffect(frame.data()), 0);
    const double base_ms = ms_since(base_start);

    // The renderer's speed varies with the machine: find a count that takes
    // seconds, well past the limit and past the next effect's compile and
    // frame on a loaded machine under a thread checker, and ends before the
    // test does.
    int iterations = 64;
    double loop_ms = 0;
    for (;;) {
        ASSERT_EQ(slow->SetIntParam("iterations", iterations), 0);
        const auto start = Clock::now();
        ASSERT_EQ(slow->DoEffect(frame.data()), 0);
        loop_ms = ms_since(start) - base_ms;
        if (loop_ms >= 200 || iterations >= 16384) {
            break;
        }
        iterations *= 4;
    }
    ASSERT_GE(loop_ms, 200.0) << "the loop does not slow the frame down";
    const double kTargetMs = 10000;
    const double scaled = iterations * (kTargetMs / loop_ms);
    const double chosen = std::min(scaled, 65535.0);
    ASSERT_GE(loop_ms * chosen / iterations, 2500.0) << "even the longest loop ends near the limit here";
    ASSERT_EQ(slow->SetIntParam("iterations", static_cast<int>(chosen)), 0);

    const unsigned kLimit = 1500;
    ASSERT_EQ(control->SetTaskTimeout(kLimit), 0);
    const size_t kGuard = 4096;
    const unsigned char kPattern = 0xA5;
    std::vector<unsigned char> host(kGuard + frame.size() + kGuard, kPattern);
    take_messages();
    const auto start = Clock::now();
    EXPECT_EQ(slow->DoEffect(host.data() + kGuard), 1);
    const double waited = ms_since(start);
    EXPECT_LT(waited, kLimit + 3000.0);
    EXPECT_EQ(count_containing(take_messages(), { "DoEffect", std::string("\"") + runaway.path() + "\"", "1500 ms" }),
              1u);

    // The abandoned frame still loads every core: the next effect gets the
    // default limit, as a host's next frames would.
    ASSERT_EQ(control->SetTaskTimeout(COpenGLEffectEngine::kDefaultTaskTimeoutMs), 0);
    IOpenGLEffect* next = nullptr;
    ASSERT_EQ(engine->CreateEffect(kSize, kSize, passthrough.path(), &next), 0);
    ASSERT_EQ(next->CreateRGBAInput(kSize, kSize), 0);
    ASSERT_EQ(next->SetInputRGBData(0, input.data()), 0);
    const auto next_start = Clock::now();
    ASSERT_EQ(next->InitEffect(), 0);
    std::vector<unsigned char> output(input.size(), 0);
    ASSERT_EQ(next->DoEffect(output.data()), 0);
    EXPECT_LT(ms_since(next_start), 10000.0);
    // A software renderer queues every context of one display on one set of
    // rasterizer threads: a fresh worker there would have waited for the
    // abandoned frame.
    EXPECT_EQ(COpenGLEffectEngine::StuckTasks(), 1) << "the next effect waited for the abandoned frame to end";
    // sRGB in and out through one pass: 8-bit values come back within one
    // step of rounding.
    int worst = 0;
    for (size_t i = 0; i < input.size(); ++i) {
        worst = std::max(worst, std::abs(int(output[i]) - int(input[i])));
    }
    EXPECT_LE(worst, 1);

    EXPECT_TRUE(wait_until([] { return COpenGLEffectEngine::StuckTasks() == 0; }, 60000))
        << "the runaway frame never ended";
    EXPECT_TRUE(std::all_of(host.begin(), host.end(), [&](unsigned char b) { return b == kPattern; }))
        << "the late frame reached the host's buffer or its guards";

    EXPECT_EQ(next->Release(), 0);
    EXPECT_EQ(slow->Release(), 0);
}

// Real GL: the same for a Y'CbCr output. DoEffectYCbCr answers 1 at the
// limit, and the planes, their padding and the guards around them stay as
// the host left them after the late frame has ended.
TEST_F(EngineTimeoutTest, RunawayYCbCrFrameWritesNoPlane)
{
    const int kSize = 2048;
    ShaderFile runaway(kRunaway);
    std::vector<unsigned char> input(kSize * kSize * 4);
    for (size_t i = 0; i < input.size(); ++i) {
        input[i] = static_cast<unsigned char>((i * 7) % 251);
    }
    IOpenGLEffect* slow = nullptr;
    IOpenGLEffectOutput* output = nullptr;
    ASSERT_EQ(engine->CreateEffect(kSize, kSize, runaway.path(), &slow), 0);
    ASSERT_EQ(slow->QueryInterface(IID_IOpenGLEffectOutput, reinterpret_cast<void**>(&output)), 0);
    const QelYCbCrDescription d = { sizeof(QelYCbCrDescription), kSize, kSize, QEL_YCBCR_MATRIX_BT709,
                                    QEL_YCBCR_RANGE_LIMITED, QEL_YCBCR_SUBSAMPLING_420, QEL_YCBCR_SITING_LEFT, 0,
                                    QEL_YCBCR_LAYOUT_SEMIPLANAR_10BIT };
    ASSERT_EQ(output->SetOutputYCbCr(&d), 0);
    ASSERT_EQ(slow->CreateRGBAInput(kSize, kSize), 0);
    ASSERT_EQ(slow->NewIntParam("iterations", 1), 0);
    ASSERT_EQ(slow->SetInputRGBData(0, input.data()), 0);
    ASSERT_EQ(slow->InitEffect(), 0);
    // Rows padded by 64 bytes; guards before and after each plane.
    const size_t kGuard = 4096;
    const int luma_stride = kSize * 2 + 64, chroma_stride = kSize * 2 + 64;
    const size_t luma_bytes = size_t(luma_stride) * kSize, chroma_bytes = size_t(chroma_stride) * (kSize / 2);
    const unsigned char kPattern = 0xA5;
    std::vector<unsigned char> luma(kGuard + luma_bytes + kGuard, kPattern);
    std::vector<unsigned char> chroma(kGuard + chroma_bytes + kGuard, kPattern);
    auto frame = [&] {
        return output->DoEffectYCbCr(luma.data() + kGuard, luma_stride, chroma.data() + kGuard, chroma_stride,
                                     nullptr, 0);
    };
    ASSERT_EQ(frame(), 0);
    // The padding of every row is never written, by a delivered frame either.
    for (int row = 0; row < kSize; row += 97) {
        const unsigned char* pad = luma.data() + kGuard + size_t(row) * luma_stride + kSize * 2;
        EXPECT_TRUE(std::all_of(pad, pad + 64, [&](unsigned char b) { return b == kPattern; })) << row;
    }

    // The encode of a 2048 x 2048 frame takes a good part of a second by
    // itself: only the loop's share of the frame time scales with the count.
    const auto base_start = Clock::now();
    ASSERT_EQ(frame(), 0);
    const double base_ms = ms_since(base_start);
    int iterations = 64;
    double loop_ms = 0;
    for (;;) {
        ASSERT_EQ(slow->SetIntParam("iterations", iterations), 0);
        const auto start = Clock::now();
        ASSERT_EQ(frame(), 0);
        loop_ms = ms_since(start) - base_ms;
        if (loop_ms >= 200 || iterations >= 16384) {
            break;
        }
        iterations *= 4;
    }
    ASSERT_GE(loop_ms, 200.0) << "the loop does not slow the frame down";
    const double chosen = std::min(iterations * (10000.0 / loop_ms), 65535.0);
    ASSERT_GE(loop_ms * chosen / iterations, 2500.0) << "even the longest loop ends near the limit here";
    ASSERT_EQ(slow->SetIntParam("iterations", static_cast<int>(chosen)), 0);

    std::fill(luma.begin(), luma.end(), kPattern);
    std::fill(chroma.begin(), chroma.end(), kPattern);
    const unsigned kLimit = 1500;
    ASSERT_EQ(control->SetTaskTimeout(kLimit), 0);
    take_messages();
    const auto start = Clock::now();
    EXPECT_EQ(frame(), 1);
    EXPECT_LT(ms_since(start), kLimit + 3000.0);
    EXPECT_EQ(count_containing(take_messages(), { "DoEffect", std::string("\"") + runaway.path() + "\"", "1500 ms" }),
              1u);
    ASSERT_EQ(control->SetTaskTimeout(COpenGLEffectEngine::kDefaultTaskTimeoutMs), 0);
    EXPECT_TRUE(wait_until([] { return COpenGLEffectEngine::StuckTasks() == 0; }, 60000))
        << "the runaway frame never ended";
    EXPECT_TRUE(std::all_of(luma.begin(), luma.end(), [&](unsigned char b) { return b == kPattern; }))
        << "the late frame reached the luma plane or its guards";
    EXPECT_TRUE(std::all_of(chroma.begin(), chroma.end(), [&](unsigned char b) { return b == kPattern; }))
        << "the late frame reached the chroma plane or its guards";
    output->Release();
    EXPECT_EQ(slow->Release(), 0);
}

namespace {

// Anonymous memory the host frees or poisons at a moment of its choosing: a
// read after protect() faults at once, whoever reads.
class HostBuffer {
public:
    explicit HostBuffer(size_t bytes) : size(bytes)
    {
        data = static_cast<unsigned char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                                                -1, 0));
        if (data == MAP_FAILED) {
            data = nullptr;
        }
    }
    ~HostBuffer()
    {
        if (data) {
            munmap(data, size);
        }
    }
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;
    bool protect() { return mprotect(data, size, PROT_NONE) == 0; }

    unsigned char* data = nullptr;
    size_t size;
};

// Writes its whole frame into the host's buffer, then blocks past the limit
// while it would tidy up.
class DeliveringEffect : public COpenGLEffect {
public:
    explicit DeliveringEffect(COpenGLEffectEngine* engine) : COpenGLEffect(engine, 4, 4, "delivering.glsl") {}

    bool Initialize(kelvo::ResourcePool*) override { return true; }
    bool DoEffectInternal() override
    {
        if (COpenGLEffectEngine::BeginHostWrite()) {
            memset(output_buffer, 0x5A, 4 * 4 * 4);
            COpenGLEffectEngine::EndHostWrite();
        }
        release.Wait(SYNC_INFINITE);
        return true;
    }

    SyncEvent release{ true, false };
};

} // namespace

// Real GL: a frame whose input upload runs past a short limit. The call
// returns only once no read of the host's input buffers is in progress, and
// the abandoned frame never reads them again: the host poisons them right
// after the call, and a late read would fault. RGBA and described Y'CbCr.
TEST_F(EngineTimeoutTest, HostInputsAreNotReadOnceTheCallHasGivenUp)
{
    // Large enough that the upload takes far longer than the limit.
    const int kInput = 4096;
    const int kOutput = 64;
    ShaderFile passthrough(kPassthrough);
    for (const bool ycbcr : { false, true }) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(testing::Message() << (ycbcr ? "Y'CbCr" : "RGBA") << " round " << round);
            ASSERT_EQ(control->SetTaskTimeout(COpenGLEffectEngine::kDefaultTaskTimeoutMs), 0);
            IOpenGLEffect* effect = nullptr;
            ASSERT_EQ(engine->CreateEffect(kOutput, kOutput, passthrough.path(), &effect), 0);
            IOpenGLEffectYCbCr* planes = nullptr;
            const size_t luma = size_t(kInput) * kInput;
            std::vector<std::unique_ptr<HostBuffer>> buffers;
            if (ycbcr) {
                ASSERT_EQ(effect->QueryInterface(IID_IOpenGLEffectYCbCr, reinterpret_cast<void**>(&planes)), 0);
                const QelYCbCrDescription description = { sizeof(QelYCbCrDescription), kInput, kInput,
                                                          QEL_YCBCR_MATRIX_BT709, QEL_YCBCR_RANGE_LIMITED,
                                                          QEL_YCBCR_SUBSAMPLING_420, QEL_YCBCR_SITING_CENTER, 0,
                                                          QEL_YCBCR_LAYOUT_PLANAR_8BIT };
                ASSERT_EQ(planes->CreateDescribedYCbCrInput(&description), 0);
                buffers.emplace_back(new HostBuffer(luma));
                buffers.emplace_back(new HostBuffer(luma / 4));
                buffers.emplace_back(new HostBuffer(luma / 4));
            } else {
                ASSERT_EQ(effect->CreateRGBAInput(kInput, kInput), 0);
                buffers.emplace_back(new HostBuffer(luma * 4));
            }
            for (const auto& buffer : buffers) {
                ASSERT_NE(buffer->data, nullptr);
                memset(buffer->data, 0x80, buffer->size);
            }
            ASSERT_EQ(effect->InitEffect(), 0);
            if (ycbcr) {
                ASSERT_EQ(planes->SetInputYCbCrPlanes(0, buffers[0]->data, 0, buffers[1]->data, 0,
                                                      buffers[2]->data, 0),
                          0);
            } else {
                ASSERT_EQ(effect->SetInputRGBData(0, buffers[0]->data), 0);
            }
            std::vector<unsigned char> output(size_t(kOutput) * kOutput * 4);
            ASSERT_EQ(control->SetTaskTimeout(5), 0);
            const int32_t result = effect->DoEffect(output.data());
            // What the host does with its frames once its call has returned.
            for (const auto& buffer : buffers) {
                ASSERT_TRUE(buffer->protect());
            }
            if (result == 0) {
                // Done within the limit after all: nothing was abandoned.
                continue;
            }
            // The abandoned frame runs to its end; a late read would fault.
            EXPECT_TRUE(wait_until([] { return COpenGLEffectEngine::StuckTasks() == 0; }, 60000));
            if (planes) {
                planes->Release();
            }
            EXPECT_EQ(effect->Release(), 0);
            EXPECT_TRUE(wait_until([] { return COpenGLEffectEngine::AbandonedWorkers() == 0; }, 60000));
        }
    }
}

// A frame that reached the host's buffer whole before the limit passed is
// the host's answer, even though its task is still tidying up.
TEST_F(EngineTimeoutTest, FrameDeliveredBeforeTheLimitAnswersZero)
{
    ASSERT_EQ(control->SetTaskTimeout(200), 0);
    DeliveringEffect* effect = new DeliveringEffect(impl);
    effect->AddRef();
    ASSERT_EQ(effect->InitEffect(), 0);
    unsigned char pixels[4 * 4 * 4] = {};
    take_messages();
    EXPECT_EQ(effect->DoEffect(pixels), 0);
    EXPECT_TRUE(std::all_of(std::begin(pixels), std::end(pixels), [](unsigned char b) { return b == 0x5A; }));
    EXPECT_EQ(count_containing(take_messages(), { "DoEffect", "\"delivering.glsl\"", "delivered" }), 1u);
    effect->release.Set();
    EXPECT_TRUE(wait_until([] { return COpenGLEffectEngine::StuckTasks() == 0; }, 10000));
    EXPECT_EQ(effect->Release(), 0);
}

// Fresh workers that do not start within the limit: each is abandoned, at
// most four abandoned workers live at once (beyond it calls answer 1 at
// once, logged), and none of them claims to serve the tasks.
TEST_F(EngineTimeoutTest, AbandonedWorkersAreBoundedAndLateStartsServeNothing)
{
    ASSERT_EQ(control->SetTaskTimeout(300), 0);
    BlockingEffect* stuck = NewBlockingEffect();
    ASSERT_EQ(stuck->InitEffect(), 0);
    stuck->block_render = true;
    unsigned char pixels[4 * 4 * 4];
    ASSERT_EQ(stuck->DoEffect(pixels), 1);

    // No GL context comes up within 1 ms: every call leaves a start-up
    // behind that nobody waits for.
    ASSERT_EQ(control->SetTaskTimeout(1), 0);
    BlockingEffect* newcomer = NewBlockingEffect();
    take_messages();
    int most = 0;
    bool start_up_won = false;
    for (int call = 0; call < 40 && !start_up_won; ++call) {
        // A start-up whose end the starter sees before its timed wait
        // returns is taken into service: on a loaded machine the wait can
        // oversleep the 1 ms by far more than a bring-up takes.
        start_up_won = newcomer->InitEffect() == 0;
        most = std::max(most, COpenGLEffectEngine::AbandonedWorkers());
    }
    if (start_up_won) {
        stuck->release.Set();
        EXPECT_TRUE(wait_until([] { return COpenGLEffectEngine::StuckTasks() == 0; }, 10000));
        EXPECT_EQ(stuck->Release(), 0);
        EXPECT_EQ(newcomer->Release(), 0);
        GTEST_SKIP() << "a fresh worker came up before the 1 ms wait returned: the machine is too loaded to "
                        "leave start-ups behind";
    }
    EXPECT_LE(most, 4) << "abandoned workers grew with the calls";
    EXPECT_TRUE(wait_until([] { return COpenGLEffectEngine::AbandonedWorkers() == 1; }, 60000))
        << "a late start-up did not end";
    std::vector<std::string> log = take_messages();
    EXPECT_GE(count_containing(log, { "did not start within 1 ms" }), 1u);
    EXPECT_GE(count_containing(log, { "abandoned workers still run" }), 1u);
    EXPECT_EQ(count_containing(log, { "serves the tasks" }), 0u) << testsupport::joined(log);

    ASSERT_EQ(control->SetTaskTimeout(COpenGLEffectEngine::kDefaultTaskTimeoutMs), 0);
    EXPECT_EQ(newcomer->InitEffect(), 0);
    EXPECT_EQ(count_containing(take_messages(), { "serves the tasks" }), 1u);
    stuck->release.Set();
    EXPECT_TRUE(wait_until([] { return COpenGLEffectEngine::StuckTasks() == 0; }, 10000));
    EXPECT_EQ(stuck->Release(), 0);
    EXPECT_EQ(newcomer->Release(), 0);
}

// Host threads that queue behind runaway tasks: the limit bounds each whole
// call, its wait for the tasks ahead included, and a healthy effect's calls
// as well.
TEST_F(EngineTimeoutTest, QueueingCountsAgainstTheLimit)
{
    const unsigned kLimit = 1000;
    const int kRunaways = 6;
    ASSERT_EQ(control->SetTaskTimeout(kLimit), 0);
    std::vector<BlockingEffect*> runaways;
    for (int i = 0; i < kRunaways; ++i) {
        runaways.push_back(NewBlockingEffect());
        runaways.back()->block_initialize = true;
    }
    take_messages();
    std::mutex lock;
    double longest = 0;
    auto note = [&](double ms) {
        std::lock_guard<std::mutex> hold(lock);
        longest = std::max(longest, ms);
    };
    std::vector<std::thread> threads;
    for (BlockingEffect* runaway : runaways) {
        threads.emplace_back([runaway, &note]() {
            const auto start = Clock::now();
            EXPECT_EQ(runaway->InitEffect(), 1);
            note(ms_since(start));
        });
    }
    threads.emplace_back([this, &note]() {
        for (int call = 0; call < 6; ++call) {
            BlockingEffect* healthy = NewBlockingEffect();
            const auto start = Clock::now();
            healthy->InitEffect();
            note(ms_since(start));
            healthy->Release();
        }
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Generous for a loaded machine, far below two limits stacked.
    EXPECT_LT(longest, kLimit + 800.0) << "a call waited for the tasks ahead on top of its own limit";
    EXPECT_GE(count_containing(take_messages(), { "before its task started" }), 1u);
    for (BlockingEffect* runaway : runaways) {
        runaway->block_initialize = false;
        runaway->release.Set();
    }
    EXPECT_TRUE(wait_until([] { return COpenGLEffectEngine::StuckTasks() == 0; }, 10000));
    for (BlockingEffect* runaway : runaways) {
        runaway->Release();
    }
}

// Real GL: while a stuck task holds every display, a fresh worker would
// only queue behind one of them. A healthy effect's call answers 1 at once
// instead, logged, and the effect is not tied to a stuck task: once a
// display is free it initialises and renders.
TEST_F(EngineTimeoutTest, HealthyEffectStaysUsableWhileRunawaysHoldEveryDisplay)
{
    ASSERT_EQ(control->SetTaskTimeout(300), 0);
    BlockingEffect* runaways[2] = { NewBlockingEffect(), NewBlockingEffect() };
    for (BlockingEffect* runaway : runaways) {
        runaway->block_initialize = true;
        ASSERT_EQ(runaway->InitEffect(), 1);
    }
    ASSERT_EQ(COpenGLEffectEngine::StuckTasks(), 2);

    const int kSize = 16;
    ShaderFile passthrough(kPassthrough);
    std::vector<unsigned char> input(kSize * kSize * 4);
    for (size_t i = 0; i < input.size(); ++i) {
        input[i] = static_cast<unsigned char>((i * 13) % 251);
    }
    IOpenGLEffect* healthy = nullptr;
    ASSERT_EQ(engine->CreateEffect(kSize, kSize, passthrough.path(), &healthy), 0);
    ASSERT_EQ(healthy->CreateRGBAInput(kSize, kSize), 0);
    take_messages();
    for (int call = 0; call < 3; ++call) {
        const auto start = Clock::now();
        EXPECT_EQ(healthy->InitEffect(), 1);
        EXPECT_LT(ms_since(start), 150.0) << "waited for a worker that queues behind a runaway";
    }
    std::vector<std::string> log = take_messages();
    EXPECT_EQ(count_containing(log, { "every display runs a task past the limit" }), 3u) << testsupport::joined(log);
    EXPECT_EQ(count_containing(log, { "still running" }), 0u);

    runaways[0]->block_initialize = false;
    runaways[0]->release.Set();
    EXPECT_TRUE(wait_until([] { return COpenGLEffectEngine::StuckTasks() == 1; }, 10000));
    ASSERT_EQ(control->SetTaskTimeout(COpenGLEffectEngine::kDefaultTaskTimeoutMs), 0);
    ASSERT_EQ(healthy->InitEffect(), 0);
    ASSERT_EQ(healthy->SetInputRGBData(0, input.data()), 0);
    std::vector<unsigned char> output(input.size(), 0);
    ASSERT_EQ(healthy->DoEffect(output.data()), 0);
    int worst = 0;
    for (size_t i = 0; i < input.size(); ++i) {
        worst = std::max(worst, std::abs(int(output[i]) - int(input[i])));
    }
    // sRGB in and out through one pass: within one step of rounding.
    EXPECT_LE(worst, 1);

    runaways[1]->block_initialize = false;
    runaways[1]->release.Set();
    EXPECT_TRUE(wait_until([] { return COpenGLEffectEngine::StuckTasks() == 0; }, 10000));
    EXPECT_EQ(healthy->Release(), 0);
    for (BlockingEffect* runaway : runaways) {
        EXPECT_EQ(runaway->Release(), 0);
    }
}

namespace {

// The forked child's log: the parent's recorder may be locked for ever.
std::atomic<int> g_child_fork_lines(0);

void child_log(const char* format, va_list arguments)
{
    char line[1024];
    vsnprintf(line, sizeof(line), format, arguments);
    if (strstr(line, "refused in a forked child")) {
        ++g_child_fork_lines;
    }
}

} // namespace

// fork() while another thread renders: in the child every call answers 1 at
// once (one log line says why), the factory refuses, and releasing the
// parent's objects does not block. A watchdog kills a child that blocks.
TEST_F(EngineTimeoutTest, ForkedChildAnswersAtOnce)
{
    const int kSize = 64;
    ShaderFile passthrough(kPassthrough);
    std::vector<unsigned char> input(kSize * kSize * 4, 77);
    IOpenGLEffect* effect = nullptr;
    ASSERT_EQ(engine->CreateEffect(kSize, kSize, passthrough.path(), &effect), 0);
    ASSERT_EQ(effect->CreateRGBAInput(kSize, kSize), 0);
    ASSERT_EQ(effect->SetInputRGBData(0, input.data()), 0);
    ASSERT_EQ(effect->InitEffect(), 0);
    IOpenGLEffect* other = nullptr;
    ASSERT_EQ(engine->CreateEffect(kSize, kSize, passthrough.path(), &other), 0);
    ASSERT_EQ(other->CreateRGBAInput(kSize, kSize), 0);
    ASSERT_EQ(other->SetInputRGBData(0, input.data()), 0);
    ASSERT_EQ(other->InitEffect(), 0);

    std::atomic<bool> stop(false);
    std::atomic<int> frames(0);
    std::thread renderer([&]() {
        std::vector<unsigned char> output(input.size());
        while (!stop.load()) {
            if (other->DoEffect(output.data()) == 0) {
                ++frames;
            }
        }
    });
    ASSERT_TRUE(wait_until([&] { return frames.load() >= 3; }, 30000));

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            kelvo::kelvo_log_set_callback(child_log);
            std::vector<unsigned char> output(input.size());
            int wrong = 0;
            if (effect->DoEffect(output.data()) != 1) {
                wrong |= 1;
            }
            if (effect->InitEffect() != 1) {
                wrong |= 2;
            }
            IOpenGLEffect* made = nullptr;
            if (engine->CreateEffect(8, 8, passthrough.path(), &made) != 1 || made) {
                wrong |= 4;
            }
            IOpenGLEffectEngine* again = nullptr;
            if (QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(&again) != static_cast<int32_t>(0x80000002)) {
                wrong |= 8;
            }
            if (other->DoEffect(output.data()) != 1) {
                wrong |= 16;
            }
            if (g_child_fork_lines.load() != 1) {
                wrong |= 32;
            }
            effect->Release();
            _exit(wrong);
        }
        int status = 0;
        pid_t ended = 0;
        const auto start = Clock::now();
        while ((ended = waitpid(child, &status, WNOHANG)) == 0 && ms_since(start) < 15000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (ended == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ADD_FAILURE() << "the forked child blocked";
            continue;
        }
        ASSERT_TRUE(WIFEXITED(status)) << "the child ended by a signal";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "wrong answers in the child (bits)";
    }
    const int before = frames.load();
    EXPECT_TRUE(wait_until([&] { return frames.load() > before + 2; }, 30000)) << "the parent stopped rendering";
    stop = true;
    renderer.join();
    EXPECT_EQ(other->Release(), 0);
    EXPECT_EQ(effect->Release(), 0);
}

// exit() on one thread while another renders frames: every run ends with
// the status given to exit(), never with an abort or a signal.
TEST(ProcessExit, ExitWhileFramesRenderEndsCleanly)
{
    const std::string probe = testsupport::sibling_program("engine_exit_probe");
    const int kRuns = 20;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE(testing::Message() << "run " << run);
        // Exits at a different moment of the frame loop in every run.
        const std::string command = "'" + probe + "' " + std::to_string((run * 7) % 40) + " 2>&1";
        int status = 0;
        const std::string output = testsupport::run_command(command, &status);
        ASSERT_NE(status, -1);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal\n" << output;
        EXPECT_EQ(WEXITSTATUS(status), 7) << output;
        EXPECT_NE(output.find("frames rendered"), std::string::npos) << output;
    }
}

// exit() on a second thread while the main thread renders, in a host whose
// frame loop ends at the first failing frame: the frame loop never sees a
// failure caused by the exit, so the process ends with exit()'s status
// rather than running a second exit beside the first.
TEST(ProcessExit, ExitFromAnotherThreadWhileTheHostRendersEndsCleanly)
{
    const std::string probe = testsupport::sibling_program("engine_exit_probe");
    const int kRuns = 12;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE(testing::Message() << "run " << run);
        // From the first InitEffect to some dozens of frames in.
        const std::string command = "'" + probe + "' " + std::to_string((run * 23) % 250) + " thread 2>&1";
        int status = 0;
        const std::string output = testsupport::run_command(command, &status);
        ASSERT_NE(status, -1);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal\n" << output;
        EXPECT_EQ(WEXITSTATUS(status), 7) << output;
    }
}
