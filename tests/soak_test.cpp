// Soak and load through the host interface: a long stream of frames on one
// effect, a thousand effects made and released one after another, two
// hundred alive at once, and sixteen host threads sharing the engine. What
// must stay flat is measured where it lives: the shared pool's object counts
// (read on the worker, inside a task) and the process's resident memory
// (/proc/self/statm). Every output is compared with what it must be.
//
// The figures are printed at the start and the end of each run. Frames are
// 64 x 64 so that the whole program stays well under a minute, also under
// the sanitizers (the GL driver, which they do not instrument, dominates the
// time). Built with a sanitizer, the resident memory bounds are printed but
// not asserted: AddressSanitizer keeps freed blocks in its quarantine on
// purpose, so resident memory grows with every frame's short-lived
// allocations (mostly the GL driver's), and its leak check at exit covers
// what the bound would.
//
// Not covered: memory the GL driver allocates for itself outside the
// process's resident pages, and timing (see bench/bench_suite.cpp).
#include "OpenGLEffect.h"
#include "OpenGLEffectEngine.h"
#include "QelOpenGLEffect.h"
#include "host_log.h"
#include "image_fixtures.h"
#include "snippet_file.h"
#include "kelvo/resource_pool.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SOAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SOAK_SANITIZED 1
#endif
#endif
#ifndef SOAK_SANITIZED
#define SOAK_SANITIZED 0
#endif

namespace {

// The host log: the engine hands every message to QXLog, which the support
// library defines for this program.
using testsupport::take_messages;

const int kSize = 64;
const size_t kFrameBytes = size_t(kSize) * kSize * 4;
const int kStreamFrames = 10000;
const int kSequentialEffects = 1000;
const int kAliveEffects = 200;
const int kHostThreads = 16;
const int kFramesPerThread = 100;
// Resident growth allowed once the first frames have filled the caches: a
// leak of even a hundred bytes a frame over 10,000 frames exceeds it.
const long kRssBoundBytes = 1L << 20;

// Multiplies by a host parameter set every frame, so that the per-frame
// parameter path runs too; at 1.0 the bytes come back unchanged.
const char kShader[] = "vec4 FUNCNAME(vec2 tc) { return INPUT(tc) * PREFIX(gain); }\n";

using ShaderFile = testsupport::SnippetFile;

long resident_bytes()
{
    long size = 0, resident = 0;
    FILE* statm = fopen("/proc/self/statm", "r");
    if (!statm) {
        return -1;
    }
    if (fscanf(statm, "%ld %ld", &size, &resident) != 2) {
        resident = -1;
    }
    fclose(statm);
    return resident < 0 ? -1 : resident * sysconf(_SC_PAGESIZE);
}

std::vector<uint8_t> pixels(uint32_t seed)
{
    return testsupport::random_bytes(kFrameBytes, seed * 2654435761u + 12345u);
}

// Empty when equal; otherwise the first differing byte as pixel and channel.
std::string first_difference(const uint8_t* got, const uint8_t* expected)
{
    for (size_t i = 0; i < kFrameBytes; ++i) {
        if (got[i] != expected[i]) {
            char text[120];
            snprintf(text, sizeof(text), "pixel (%zu, %zu) channel %zu: expected %d, got %d", (i / 4) % kSize,
                     (i / 4) / kSize, i % 4, expected[i], got[i]);
            return text;
        }
    }
    return "";
}

struct PoolCounts {
    size_t created = 0;
    size_t programs_in_use = 0, textures_in_use = 0, fbos_in_use = 0;
    size_t free_programs = 0, free_textures = 0, free_fbos = 0;
    size_t free_texture_bytes = 0;

    size_t in_use() const { return programs_in_use + textures_in_use + fbos_in_use; }
    bool operator==(const PoolCounts& o) const
    {
        return created == o.created && programs_in_use == o.programs_in_use &&
               textures_in_use == o.textures_in_use && fbos_in_use == o.fbos_in_use &&
               free_programs == o.free_programs && free_textures == o.free_textures && free_fbos == o.free_fbos &&
               free_texture_bytes == o.free_texture_bytes;
    }
};

std::string describe(const PoolCounts& c)
{
    char text[200];
    snprintf(text, sizeof(text),
             "GL objects created %zu; in use: %zu programs, %zu textures, %zu framebuffers; free: %zu, %zu (%zu "
             "bytes), %zu",
             c.created, c.programs_in_use, c.textures_in_use, c.fbos_in_use, c.free_programs, c.free_textures,
             c.free_texture_bytes, c.free_fbos);
    return text;
}

// An effect object whose tasks read the engine's pool instead of rendering:
// InitEffect keeps the pool the worker hands it, DoEffect copies the counts
// on the worker thread, where the pool lives. It takes nothing from the pool.
class PoolProbe : public COpenGLEffect {
public:
    explicit PoolProbe(COpenGLEffectEngine* engine) : COpenGLEffect(engine, 1, 1, "") {}
    bool Initialize(kelvo::ResourcePool* worker_pool) override
    {
        pool = worker_pool;
        return pool != nullptr;
    }
    bool DoEffectInternal() override
    {
        if (!pool) {
            return false;
        }
        counts.created = pool->num_gl_objects_created();
        counts.programs_in_use = pool->num_programs_in_use();
        counts.textures_in_use = pool->num_textures_in_use();
        counts.fbos_in_use = pool->num_fbos_in_use();
        counts.free_programs = pool->num_free_programs();
        counts.free_textures = pool->num_free_textures();
        counts.free_fbos = pool->num_free_fbos();
        counts.free_texture_bytes = pool->free_texture_bytes();
        return true;
    }
    bool read(PoolCounts* out)
    {
        unsigned char unused[4];
        if (DoEffect(unused) != 0) {
            return false;
        }
        *out = counts;
        return true;
    }

private:
    kelvo::ResourcePool* pool = nullptr;
    PoolCounts counts;
};

class SoakTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(&engine), 0);
        ASSERT_NE(engine, nullptr);
        probe = new PoolProbe(static_cast<COpenGLEffectEngine*>(engine));
        probe->AddRef();
        ASSERT_EQ(probe->InitEffect(), 0);
        shader = new ShaderFile(kShader);
    }
    static void TearDownTestSuite()
    {
        delete shader;
        shader = nullptr;
        if (probe) {
            probe->Release();
            probe = nullptr;
        }
        if (engine) {
            EXPECT_EQ(engine->Release(), 0);
            engine = nullptr;
        }
    }
    void SetUp() override
    {
        ASSERT_NE(probe, nullptr);
        take_messages();
    }
    void TearDown() override
    {
        // GL runs on the engine's worker: its errors show up in the log.
        for (const std::string& message : take_messages()) {
            EXPECT_EQ(message.find("GL error"), std::string::npos) << message;
        }
    }

    static PoolCounts counts()
    {
        PoolCounts c;
        EXPECT_TRUE(probe->read(&c));
        return c;
    }

    // A 64 x 64 effect with one RGBA input and the gain parameter, not yet
    // initialised; null (test failed) when refused.
    static IOpenGLEffect* new_effect()
    {
        IOpenGLEffect* effect = nullptr;
        EXPECT_EQ(engine->CreateEffect(kSize, kSize, shader->path(), &effect), 0);
        if (!effect) {
            return nullptr;
        }
        EXPECT_EQ(effect->CreateRGBAInput(kSize, kSize), 0);
        EXPECT_EQ(effect->NewFloatParam("gain", 1.0f), 0);
        return effect;
    }

    // One frame of input through the effect; empty when the bytes came back
    // unchanged.
    static std::string frame(IOpenGLEffect* effect, const std::vector<uint8_t>& input, std::vector<uint8_t>* output)
    {
        if (effect->SetInputRGBData(0, input.data()) != 0 || effect->SetFloatParam("gain", 1.0f) != 0) {
            return "the effect refused its input";
        }
        if (effect->DoEffect(output->data()) != 0) {
            return "DoEffect failed";
        }
        return first_difference(output->data(), input.data());
    }

    static IOpenGLEffectEngine* engine;
    static PoolProbe* probe;
    static ShaderFile* shader;
};

IOpenGLEffectEngine* SoakTest::engine = nullptr;
PoolProbe* SoakTest::probe = nullptr;
ShaderFile* SoakTest::shader = nullptr;

TEST_F(SoakTest, LongStreamOfFramesOnOneEffectKeepsPoolAndMemoryFlat)
{
    IOpenGLEffect* effect = new_effect();
    ASSERT_NE(effect, nullptr);
    ASSERT_EQ(effect->InitEffect(), 0);
    // Two alternating inputs: a frame that showed the previous frame's
    // pixels (a stale upload) would fail the comparison.
    const std::vector<uint8_t> inputs[2] = { pixels(1), pixels(2) };
    std::vector<uint8_t> output(kFrameBytes);

    const int kWarmUp = 100;
    for (int i = 0; i < kWarmUp; ++i) {
        ASSERT_EQ(frame(effect, inputs[i % 2], &output), "") << "frame " << i;
    }
    const PoolCounts start = counts();
    const long rss_start = resident_bytes();
    for (int i = kWarmUp; i < kStreamFrames; ++i) {
        const std::string diff = frame(effect, inputs[i % 2], &output);
        ASSERT_EQ(diff, "") << "frame " << i;
    }
    const PoolCounts end = counts();
    const long rss_end = resident_bytes();
    printf("[ soak     ] %d frames of %dx%d on one effect\n", kStreamFrames, kSize, kSize);
    printf("[ soak     ] after frame %d: %s; resident %ld KiB\n", kWarmUp, describe(start).c_str(), rss_start / 1024);
    printf("[ soak     ] after frame %d: %s; resident %ld KiB (%+ld KiB)\n", kStreamFrames, describe(end).c_str(),
           rss_end / 1024, (rss_end - rss_start) / 1024);

    EXPECT_TRUE(start == end) << "the pool changed over a steady stream:\n"
                              << describe(start) << "\n"
                              << describe(end);
    EXPECT_EQ(end.programs_in_use, 1u);
    EXPECT_EQ(end.fbos_in_use, 1u);
    ASSERT_GT(rss_start, 0);
    if (!SOAK_SANITIZED) {
        EXPECT_LT(rss_end - rss_start, kRssBoundBytes) << "resident memory grew over the stream";
    }
    EXPECT_EQ(effect->Release(), 0);
    EXPECT_EQ(counts().in_use(), 0u) << "the released effect left objects in use";
}

TEST_F(SoakTest, ThousandEffectsOneAfterAnotherReuseTheSameObjects)
{
    const std::vector<uint8_t> input = pixels(3);
    std::vector<uint8_t> output(kFrameBytes);
    // Made, initialised, rendered once and released.
    auto one_effect = [&](int n) {
        IOpenGLEffect* effect = new_effect();
        ASSERT_NE(effect, nullptr);
        ASSERT_EQ(effect->InitEffect(), 0) << "effect " << n;
        ASSERT_EQ(frame(effect, input, &output), "") << "effect " << n;
        ASSERT_EQ(effect->Release(), 0) << "effect " << n;
    };

    const int kWarmUp = 10;
    for (int n = 0; n < kWarmUp; ++n) {
        ASSERT_NO_FATAL_FAILURE(one_effect(n));
    }
    const PoolCounts start = counts();
    const long rss_start = resident_bytes();
    for (int n = kWarmUp; n < kSequentialEffects; ++n) {
        ASSERT_NO_FATAL_FAILURE(one_effect(n));
    }
    const PoolCounts end = counts();
    const long rss_end = resident_bytes();
    printf("[ soak     ] %d effects made, initialised, rendered and released one after another\n",
           kSequentialEffects);
    printf("[ soak     ] after effect %d: %s; resident %ld KiB\n", kWarmUp, describe(start).c_str(),
           rss_start / 1024);
    printf("[ soak     ] after effect %d: %s; resident %ld KiB (%+ld KiB)\n", kSequentialEffects,
           describe(end).c_str(), rss_end / 1024, (rss_end - rss_start) / 1024);

    EXPECT_EQ(end.created, start.created) << "later effects made new GL objects instead of reusing the freed ones";
    EXPECT_EQ(end.in_use(), 0u);
    EXPECT_TRUE(start == end) << describe(start) << "\n" << describe(end);
    if (!SOAK_SANITIZED) {
        EXPECT_LT(rss_end - rss_start, kRssBoundBytes) << "resident memory grew with every effect";
    }
}

TEST_F(SoakTest, TwoHundredEffectsAliveAtOnceHandEverythingBack)
{
    std::vector<std::vector<uint8_t>> inputs;
    for (int n = 0; n < kAliveEffects; ++n) {
        inputs.push_back(pixels(uint32_t(1000 + n)));
    }
    std::vector<uint8_t> output(kFrameBytes);
    const PoolCounts before = counts();
    ASSERT_EQ(before.in_use(), 0u);

    // Two rounds: what the first leaves behind (free lists, caches) the
    // second must reuse rather than add to.
    PoolCounts alive[2], gone[2];
    long rss_gone[2] = { 0, 0 };
    for (int round = 0; round < 2; ++round) {
        std::vector<IOpenGLEffect*> effects;
        for (int n = 0; n < kAliveEffects; ++n) {
            IOpenGLEffect* effect = new_effect();
            ASSERT_NE(effect, nullptr);
            effects.push_back(effect);
            ASSERT_EQ(effect->InitEffect(), 0) << "round " << round << ", effect " << n;
        }
        // Rendered while all are alive: no effect may see another's pixels.
        for (int n = 0; n < kAliveEffects; ++n) {
            ASSERT_EQ(frame(effects[n], inputs[n], &output), "") << "round " << round << ", effect " << n;
        }
        alive[round] = counts();
        for (IOpenGLEffect* effect : effects) {
            EXPECT_EQ(effect->Release(), 0);
        }
        gone[round] = counts();
        rss_gone[round] = resident_bytes();
        printf("[ soak     ] round %d, %d effects alive: %s\n", round + 1, kAliveEffects,
               describe(alive[round]).c_str());
        printf("[ soak     ] round %d, all released:   %s; resident %ld KiB\n", round + 1,
               describe(gone[round]).c_str(), rss_gone[round] / 1024);
    }

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round + 1);
        // One program shared by all; an output texture, an input texture
        // and a framebuffer each.
        EXPECT_EQ(alive[round].programs_in_use, 1u);
        EXPECT_EQ(alive[round].textures_in_use, size_t(2 * kAliveEffects));
        EXPECT_EQ(alive[round].fbos_in_use, size_t(kAliveEffects));
        EXPECT_EQ(gone[round].in_use(), 0u) << "objects still in use after every effect was released";
        // The engine's limits bound what stays cached.
        EXPECT_LE(gone[round].free_programs, 100u);
        EXPECT_LE(gone[round].free_fbos, 100u);
        EXPECT_LE(gone[round].free_texture_bytes, size_t(104857600));
    }
    EXPECT_TRUE(gone[0] == gone[1] || gone[1].created - gone[0].created <= gone[0].created - before.created)
        << "the second round made more new objects than the first";
    EXPECT_EQ(gone[1].free_textures, gone[0].free_textures);
    EXPECT_EQ(gone[1].free_fbos, gone[0].free_fbos);
    if (!SOAK_SANITIZED) {
        EXPECT_LT(rss_gone[1] - rss_gone[0], kRssBoundBytes) << "resident memory grew from round to round";
    }
}

TEST_F(SoakTest, SixteenHostThreadsShareTheEngine)
{
    // Created and released on this thread: reference counts are not made
    // for two host threads at once. The frames run on the host threads.
    std::vector<IOpenGLEffect*> effects;
    for (int t = 0; t < kHostThreads; ++t) {
        IOpenGLEffect* effect = new_effect();
        ASSERT_NE(effect, nullptr);
        effects.push_back(effect);
    }
    std::vector<std::string> failures(kHostThreads);
    std::atomic<int> frames_done(0);
    std::vector<std::thread> hosts;
    for (int t = 0; t < kHostThreads; ++t) {
        hosts.emplace_back([&, t]() {
            IOpenGLEffect* effect = effects[t];
            if (effect->InitEffect() != 0) {
                failures[t] = "InitEffect failed";
                return;
            }
            std::vector<uint8_t> output(kFrameBytes);
            for (int i = 0; i < kFramesPerThread; ++i) {
                // Different pixels for every thread and frame: a frame that
                // showed another thread's or another frame's pixels fails.
                const std::vector<uint8_t> input = pixels(uint32_t(t * 1000 + i));
                const std::string diff = frame(effect, input, &output);
                if (!diff.empty()) {
                    failures[t] = "frame " + std::to_string(i) + ": " + diff;
                    return;
                }
                ++frames_done;
            }
        });
    }
    for (std::thread& host : hosts) {
        host.join();
    }
    printf("[ soak     ] %d host threads: %d of %d frames correct\n", kHostThreads, frames_done.load(),
           kHostThreads * kFramesPerThread);
    for (int t = 0; t < kHostThreads; ++t) {
        EXPECT_EQ(failures[t], "") << "host thread " << t;
    }
    EXPECT_EQ(frames_done.load(), kHostThreads * kFramesPerThread);
    for (IOpenGLEffect* effect : effects) {
        EXPECT_EQ(effect->Release(), 0);
    }
    EXPECT_EQ(counts().in_use(), 0u);
}

} // namespace
