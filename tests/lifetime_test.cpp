// Reference counts and lifetimes with many host threads on one engine, as a
// video-editing host runs them: 32 threads adding and dropping references at
// once (every count answered exactly once), 32 threads making and releasing
// effects of their own while every 200th one is set up and rendered (the
// engine outlives them all and is destroyed exactly once, by whichever
// thread drops the last reference), and factory calls racing the engine's
// last release (never handed a dying engine). Run under ThreadSanitizer in
// CI as well; the rounds are few enough for seconds there.
//
// The support library's QXLog, ahead of libQX_Log's, records the engine's
// log so that it is checked here.
#include "OpenGLEffect.h"
#include "OpenGLEffectEngine.h"
#include "LogBridge.h"
#include "QelOpenGLEffect.h"
#include "host_log.h"
#include "kelvo/log.h"
#include "snippet_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The host log: the engine hands every message to QXLog, which the support
// library defines for this program.
using testsupport::take_messages;

const int kHostThreads = 32;

std::atomic<int> g_engines_destroyed{ 0 };

// The engine as the factory makes it, counting its destructions.
class CountedEngine : public COpenGLEffectEngine {
public:
    ~CountedEngine() override { g_engines_destroyed.fetch_add(1); }
};

// Holds every thread until all have arrived.
class Barrier {
public:
    explicit Barrier(int count) : waiting_(count) {}
    void arrive_and_wait()
    {
        std::unique_lock<std::mutex> hold(mutex_);
        if (--waiting_ == 0) {
            released_.notify_all();
            return;
        }
        released_.wait(hold, [this] { return waiting_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    int waiting_;
};

using ShaderFile = testsupport::SnippetFile;

// Every count from first to first + n - 1 exactly once.
std::string check_each_once(std::vector<int32_t> counts, int32_t first, size_t n)
{
    if (counts.size() != n) {
        return std::to_string(counts.size()) + " answers for " + std::to_string(n) + " calls";
    }
    std::sort(counts.begin(), counts.end());
    for (size_t i = 0; i < n; ++i) {
        if (counts[i] != first + static_cast<int32_t>(i)) {
            return "count " + std::to_string(first + static_cast<int32_t>(i)) + " answered " +
                   (i > 0 && counts[i] == counts[i - 1] ? "twice" : "never");
        }
    }
    return "";
}

class LifetimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kelvo::kelvo_log_set_callback(qxlog_callback);
        take_messages();
        g_engines_destroyed = 0;
    }
    void TearDown() override
    {
        std::vector<std::string> messages = take_messages();
        for (const std::string& m : messages) {
            EXPECT_EQ(m.find("GL error"), std::string::npos) << m;
        }
        kelvo::kelvo_log_set_callback(kelvo::default_callback);
    }

    // Started like the factory starts its engine; the caller holds the one
    // reference.
    static CountedEngine* start_engine()
    {
        CountedEngine* engine = new CountedEngine;
        engine->InitialEngine();
        EXPECT_GE(engine->InitialIsSuccess(), 0);
        EXPECT_EQ(engine->AddRef(), 1);
        return engine;
    }
};

TEST_F(LifetimeTest, ConcurrentAddRefAndReleaseAnswerEveryCountOnce)
{
    const int kCalls = 500;
    CountedEngine* engine = start_engine();
    ShaderFile shader("vec4 FUNCNAME(vec2 tc) { return INPUT(tc); }\n");
    IOpenGLEffect* effect = nullptr;
    ASSERT_EQ(engine->CreateEffect(4, 4, shader.path(), &effect), 0);
    // The host's reference on the engine and the effect's own.
    EXPECT_EQ(engine->AddRef(), 3);
    EXPECT_EQ(engine->Release(), 2);

    std::vector<std::vector<int32_t>> added(2 * kHostThreads), remaining(2 * kHostThreads);
    Barrier all_added(kHostThreads);
    std::vector<std::thread> hosts;
    for (int t = 0; t < kHostThreads; ++t) {
        hosts.emplace_back([&, t]() {
            for (int i = 0; i < kCalls; ++i) {
                added[2 * t].push_back(engine->AddRef());
                added[2 * t + 1].push_back(effect->AddRef());
            }
            all_added.arrive_and_wait();
            for (int i = 0; i < kCalls; ++i) {
                remaining[2 * t].push_back(engine->Release());
                remaining[2 * t + 1].push_back(effect->Release());
            }
        });
    }
    for (std::thread& host : hosts) {
        host.join();
    }
    const size_t n = size_t(kHostThreads) * kCalls;
    for (int object = 0; object < 2; ++object) {
        SCOPED_TRACE(object == 0 ? "engine" : "effect");
        std::vector<int32_t> all_added_counts, all_remaining_counts;
        for (int t = 0; t < kHostThreads; ++t) {
            all_added_counts.insert(all_added_counts.end(), added[2 * t + object].begin(),
                                    added[2 * t + object].end());
            all_remaining_counts.insert(all_remaining_counts.end(), remaining[2 * t + object].begin(),
                                        remaining[2 * t + object].end());
        }
        // The engine starts at 2 (host and effect), the effect at 1 (host).
        const int32_t base = object == 0 ? 2 : 1;
        EXPECT_EQ(check_each_once(all_added_counts, base + 1, n), "");
        EXPECT_EQ(check_each_once(all_remaining_counts, base, n), "");
    }

    EXPECT_EQ(g_engines_destroyed.load(), 0);
    EXPECT_EQ(effect->Release(), 0);
    EXPECT_EQ(engine->Release(), 0);
    EXPECT_EQ(g_engines_destroyed.load(), 1);
}

// Adds 0.25 (64 levels) to red: a frame that comes back unchanged, or with
// another effect's pixels, fails.
const char kGainShader[] = "vec4 FUNCNAME(vec2 tc) { vec4 c = INPUT(tc); return vec4(c.r + PREFIX(add), c.gba); }\n";

std::string set_up_and_render(IOpenGLEffect* effect, uint8_t seed)
{
    const int kSize = 8;
    std::vector<uint8_t> input(kSize * kSize * 4);
    for (size_t i = 0; i < input.size(); ++i) {
        input[i] = static_cast<uint8_t>((i * 7 + seed) % 128);
    }
    if (effect->CreateRGBAInput(kSize, kSize) != 0 || effect->NewFloatParam("add", 64 / 255.0f) != 0 ||
        effect->SetInputRGBData(0, input.data()) != 0 || effect->InitEffect() != 0) {
        return "set-up failed";
    }
    std::vector<uint8_t> output(input.size(), 0);
    if (effect->DoEffect(output.data()) != 0) {
        return "DoEffect failed";
    }
    for (size_t i = 0; i < input.size(); ++i) {
        const int expected = input[i] + (i % 4 == 0 ? 64 : 0);
        if (output[i] != expected) {
            return "byte " + std::to_string(i) + ": expected " + std::to_string(expected) + ", got " +
                   std::to_string(output[i]);
        }
    }
    return "";
}

TEST_F(LifetimeTest, HostThreadsMakeAndReleaseEffectsAndTheLastReleaseDestroysTheEngineOnce)
{
    const int kEffectsPerThread = 200;
    const int kRenderEvery = 200;
    ShaderFile shader(kGainShader);
    CountedEngine* engine = start_engine();

    std::atomic<int> made{ 0 }, rendered{ 0 };
    std::vector<std::string> failures(kHostThreads);
    Barrier all_hold_the_engine(kHostThreads + 1);
    std::vector<std::thread> hosts;
    for (int t = 0; t < kHostThreads; ++t) {
        hosts.emplace_back([&, t]() {
            std::string& failure = failures[t];
            // A reference of its own, as a host thread that got the engine
            // from the factory holds one.
            if (engine->AddRef() < 2) {
                failure = "AddRef answered below 2 while the main thread holds one";
            }
            all_hold_the_engine.arrive_and_wait();
            for (int i = 0; i < kEffectsPerThread && failure.empty(); ++i) {
                IOpenGLEffect* effect = nullptr;
                if (engine->CreateEffect(8, 8, shader.path(), &effect) != 0 || !effect) {
                    failure = "CreateEffect failed";
                    break;
                }
                void* unknown = nullptr;
                if (effect->AddRef() != 2 || effect->Release() != 1 ||
                    effect->QueryInterface(IID_IUnknown, &unknown) != 0 || unknown != effect ||
                    effect->Release() != 1) {
                    failure = "an effect held by one thread answered a wrong count";
                }
                const int n = made.fetch_add(1);
                if (n % kRenderEvery == 0 && failure.empty()) {
                    failure = set_up_and_render(effect, static_cast<uint8_t>(n));
                    rendered.fetch_add(1);
                }
                if (i == kEffectsPerThread - 1) {
                    // The thread's own engine reference goes first; its last
                    // effect still holds one, so the count cannot be 0.
                    if (engine->Release() < 1) {
                        failure = "the engine's count reached 0 while an effect holds it";
                    }
                }
                if (effect->Release() != 0) {
                    failure = "the last release of an effect did not answer 0";
                }
            }
        });
    }
    all_hold_the_engine.arrive_and_wait();
    // From here on the engine lives only through the host threads and their
    // effects: one of them destroys it.
    EXPECT_GE(engine->Release(), 1);
    for (std::thread& host : hosts) {
        host.join();
    }
    for (int t = 0; t < kHostThreads; ++t) {
        EXPECT_EQ(failures[t], "") << "host thread " << t;
    }
    EXPECT_EQ(made.load(), kHostThreads * kEffectsPerThread);
    EXPECT_EQ(rendered.load(), (kHostThreads * kEffectsPerThread + kRenderEvery - 1) / kRenderEvery);
    EXPECT_EQ(g_engines_destroyed.load(), 1);
}

TEST_F(LifetimeTest, FactoryCallsRacingTheLastReleaseGetALiveEngine)
{
    const int kThreads = 8, kRounds = 6;
    ShaderFile shader(kGainShader);
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> hosts;
    for (int t = 0; t < kThreads; ++t) {
        hosts.emplace_back([&, t]() {
            for (int r = 0; r < kRounds && failures[t].empty(); ++r) {
                IOpenGLEffectEngine* engine = nullptr;
                if (QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(&engine) != 0 || !engine) {
                    failures[t] = "the factory failed";
                    break;
                }
                IOpenGLEffect* effect = nullptr;
                if (engine->CreateEffect(8, 8, shader.path(), &effect) != 0) {
                    failures[t] = "CreateEffect failed";
                } else {
                    if (r == 0) {
                        failures[t] = set_up_and_render(effect, static_cast<uint8_t>(t));
                    }
                    effect->Release();
                }
                // Often the engine's last reference: the next factory call,
                // here or on another thread, may meet it being destroyed.
                engine->Release();
            }
        });
    }
    for (std::thread& host : hosts) {
        host.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], "") << "host thread " << t;
    }
    EXPECT_EQ(s_pQelOpenGlEffectEngine, nullptr) << "every reference is gone, so is the engine";

    // And the factory still serves.
    IOpenGLEffectEngine* engine = nullptr;
    ASSERT_EQ(QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(&engine), 0);
    IOpenGLEffect* effect = nullptr;
    ASSERT_EQ(engine->CreateEffect(8, 8, shader.path(), &effect), 0);
    EXPECT_EQ(set_up_and_render(effect, 1), "");
    EXPECT_EQ(effect->Release(), 0);
    EXPECT_EQ(engine->Release(), 0);
}

} // namespace
