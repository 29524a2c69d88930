// The engine seen from the host: factory and singleton, interface identifiers
// and reference counts, the task protocol between host threads and the
// worker, the capability report of the GL bring-up, and start-ups that fail
// (in a child process, see engine_startup_probe.cpp). The effect object here
// is the minimal one or a test double of its task bodies; the graph work
// itself is tested with the effect object.
//
// The support library's QXLog, ahead of libQX_Log's, records the engine's log
// (the factory installs the bridge to QXLog) here.
#include "CapabilityReport.h"
#include "OpenGLEffect.h"
#include "OpenGLEffectEngine.h"
#include "host/SyncEvent.h"
#include "gl_test_util.h"
#include "child_process.h"
#include "host_log.h"
#include "snippet_file.h"
#include "kelvo/log.h"

#include <gtest/gtest.h>

#include <epoxy/gl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The host log: the engine hands every message to QXLog, which the support
// library defines for this program.
using testsupport::take_messages;
using testsupport::any_contains;

// A message holding part that is a whole line of the log, its line end
// included, as the engine's lines are.
bool whole_line_contains(const std::vector<std::string>& messages, const std::string& part)
{
    // The first message that holds part decides: a later one with a proper line end does not make
    // up for an earlier one without it. The part must not be empty, since it would then match an
    // empty message, which has no last character.
    for (const std::string& message : messages) {
        if (message.find(part) != std::string::npos) {
            return message.back() == '\n';
        }
    }
    return false;
}

// On 0 the caller owns one reference on the engine stored in out and has to release it.
int32_t factory(IOpenGLEffectEngine** out)
{
    return QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(out);
}

// Count of a host object, read without changing it.
int32_t count_of(IUnknown* object)
{
    // Release returns the count after its own decrement, so an object held once goes 1, 2, 1 and
    // the answer is 1. The object must be alive with at least one reference, or this Release would
    // be the one that destroys it.
    object->AddRef();
    return object->Release();
}

// Equal to none of the three interface identifiers, for the case where QueryInterface must refuse.
const GUID kOtherGuid = { 0x12345678, 0x9ABC, 0xDEF0, { 1, 2, 3, 4, 5, 6, 7, 8 } };

// Stands in for the graph work of the task bodies and records how they ran.
class ProbeEffect : public COpenGLEffect {
public:
    // The size is 8 x 8, so a frame for this effect is 8 * 8 * 4 = 256 bytes, which is what the
    // tests below allocate.
    explicit ProbeEffect(COpenGLEffectEngine* engine) : COpenGLEffect(engine, 8, 8, "probe.glsl") {}

    // The body that InitEffect runs on the worker. Its bool comes back to the host as 0 for true
    // and 1 for false.
    bool Initialize(kelvo::ResourcePool* pool) override
    {
        pool_seen = pool;
        return Record();
    }
    bool DoEffectInternal() override
    {
        // The wait comes before Record, so calls and the other recorded values stay unchanged
        // until the test sets release. Once entered is set, the worker is known to be inside this
        // body. The wait has no limit: a test that sets entered must also provide release and set
        // it, or the worker stays here.
        if (entered) {
            entered->Set();
            release->Wait(SYNC_INFINITE);
        }
        return Record();
    }
    // Reads the counter directly, where count_of would raise and lower it.
    int32_t Count() const { return refcount; }

    // What both task bodies return; a test sets it to false to see the failure result reach the
    // host.
    bool answer = true;
    std::atomic<int> calls{ 0 };
    // This field, count_in_body and pool_seen are plain variables written by the worker. The tests
    // read them only after InitEffect or DoEffect has returned, when the body is over.
    pthread_t body_thread{};
    // No live object has this count, so a body that never ran cannot pass for one that did.
    int32_t count_in_body = -1;
    kelvo::ResourcePool* pool_seen = nullptr;
    // When set, DoEffectInternal signals entered and blocks until release.
    SyncEvent* entered = nullptr;
    // Used whenever entered is set; only entered is tested for null.
    SyncEvent* release = nullptr;
    // Shared by several effects: how many bodies run at this moment.
    std::atomic<int>* active = nullptr;
    // Highest value active has reached. It must be set together with active, because Record checks
    // only active before using both.
    std::atomic<int>* most_active = nullptr;

private:
    bool Record()
    {
        // Every body counts itself in, raises the high-water mark if needed, and counts itself
        // out. Two overlapping bodies would make now 2 in one of them, and the mark would keep
        // that 2 after both have ended.
        if (active) {
            int now = ++*active;
            int seen = most_active->load();
            // A failed exchange reloads seen with the current mark. With now 2 and seen 1 the mark
            // becomes 2; if another thread stored 3 in between, seen becomes 3 and the loop ends
            // without lowering it.
            while (now > seen && !most_active->compare_exchange_weak(seen, now)) {
            }
            // Keeps the body counted as active for a while, so that a second body running at the
            // same time would be noticed.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            --*active;
        }
        body_thread = pthread_self();
        // Read inside the body, so it includes the reference the task itself holds, which is gone
        // again once the call has returned.
        count_in_body = refcount;
        ++calls;
        return answer;
    }
};

// Makes the effect directly and not through CreateEffect, so the first reference has to be taken
// here: the count starts at 0 and AddRef makes it 1. The caller gives it back with Release, which
// then returns 0 and destroys the effect.
ProbeEffect* new_probe_effect(IOpenGLEffectEngine* engine)
{
    ProbeEffect* effect = new ProbeEffect(static_cast<COpenGLEffectEngine*>(engine));
    effect->AddRef();
    return effect;
}

// Every test starts with a fresh engine from the factory and must leave no
// reference behind: the teardown checks that the last release destroyed it.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Checked before the factory call, because the factory would hand out a leftover engine
        // with one more reference and every count in the test would be off.
        ASSERT_EQ(s_pQelOpenGlEffectEngine, nullptr) << "an earlier test left the engine alive";
        // Drops what earlier tests logged, so that startup_log below holds only the messages of
        // this start-up.
        take_messages();
        ASSERT_EQ(factory(&engine), 0);
        ASSERT_NE(engine, nullptr);
        // The same object by its concrete type, without a reference of its own: it must not be
        // used after the last release of the engine.
        impl = static_cast<COpenGLEffectEngine*>(engine);
        startup_log = take_messages();
    }
    void TearDown() override
    {
        // Null in a test that has given up its reference itself; the singleton is still checked
        // below.
        if (engine) {
            EXPECT_EQ(engine->Release(), 0);
        }
        EXPECT_EQ(s_pQelOpenGlEffectEngine, nullptr);
        // The factory installed its own log callback, which is global and would otherwise stay in
        // place for the tests that follow.
        kelvo::kelvo_log_set_callback(kelvo::default_callback);
        // Asks the main thread's context, not the worker's, for an error left behind by the GL
        // calls of the test.
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }

    IOpenGLEffectEngine* engine = nullptr;
    COpenGLEffectEngine* impl = nullptr;
    std::vector<std::string> startup_log;
};

} // namespace

TEST(InterfaceIdentifiers, BytesInMemory)
{
    struct Case {
        const char* name;
        const GUID* iid;
        unsigned char bytes[16];
    };
    const Case cases[] = {
        { "IID_IUnknown", &IID_IUnknown,
          { 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46 } },
        { "IID_IOpenGLEffect", &IID_IOpenGLEffect,
          { 0x34, 0x14, 0xCC, 0xCE, 0xA0, 0xB4, 0x15, 0x4D, 0xB8, 0x12, 0x11, 0x5F, 0xDF, 0x51, 0x42, 0x65 } },
        { "IID_IOpenGLEffectEngine", &IID_IOpenGLEffectEngine,
          { 0xBE, 0x5E, 0xD5, 0x29, 0x62, 0xFF, 0x16, 0x4F, 0x82, 0x1E, 0x48, 0x8A, 0xC5, 0x70, 0xE7, 0xFF } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares the raw memory, so a field with the right value but another size, order or
        // padding fails too.
        EXPECT_EQ(memcmp(c.iid, c.bytes, 16), 0);
        GUID copy;
        memcpy(&copy, c.bytes, 16);
        // The copy lies at another address, so equality has to come from the contents and not from
        // the pointers.
        EXPECT_TRUE(IsEqualGUID(copy, *c.iid));
        // Changes one bit in the sixteenth byte; a comparison that stopped earlier would still
        // call the two equal.
        copy.Data4[7] ^= 1;
        EXPECT_FALSE(IsEqualGUID(copy, *c.iid));
    }
}

TEST_F(EngineTest, FactoryHandsOutTheSameEngineWithOneMoreReference)
{
    EXPECT_EQ(impl->InitialIsSuccess(), 0);
    EXPECT_EQ(count_of(engine), 1);
    IOpenGLEffectEngine* second = nullptr;
    ASSERT_EQ(factory(&second), 0);
    EXPECT_EQ(second, engine);
    EXPECT_EQ(count_of(engine), 2);
    // A null out pointer is refused even though an engine exists, and the refusal must not take a
    // reference: the count stays 2.
    EXPECT_EQ(factory(nullptr), static_cast<int32_t>(0x80000005u));
    EXPECT_EQ(count_of(engine), 2);
    EXPECT_EQ(second->Release(), 1);
}

TEST_F(EngineTest, LastReleaseClearsTheSingletonAndTheFactoryMakesANewEngine)
{
    ASSERT_EQ(engine->Release(), 0);
    // Cleared before the next factory call, so that TearDown does not release a destroyed engine
    // if that call fails and ends the test.
    engine = nullptr;
    EXPECT_EQ(s_pQelOpenGlEffectEngine, nullptr);

    ASSERT_EQ(factory(&engine), 0);
    EXPECT_EQ(count_of(engine), 1);
    ProbeEffect* effect = new_probe_effect(engine);
    // InitEffect returns 0 only if a worker has run the body, so this shows that the second engine
    // has a working thread of its own.
    EXPECT_EQ(effect->InitEffect(), 0) << "the new engine's worker does not serve";
    EXPECT_EQ(effect->calls.load(), 1);
    EXPECT_EQ(effect->Release(), 0);
}

TEST_F(EngineTest, QueryInterface)
{
    struct Case {
        const char* name;
        const GUID* iid;
        int32_t result;
    };
    const Case cases[] = {
        { "IID_IUnknown", &IID_IUnknown, 0 },
        { "IID_IOpenGLEffectEngine", &IID_IOpenGLEffectEngine, 0 },
        { "IID_IOpenGLEffect", &IID_IOpenGLEffect, static_cast<int32_t>(0x80000004u) },
        { "unknown identifier", &kOtherGuid, static_cast<int32_t>(0x80000004u) },
    };
    // An address that is neither null nor an engine, so a refused call that stores anything at
    // all, even null, is noticed.
    void* const untouched = &startup_log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* out = untouched;
        EXPECT_EQ(engine->QueryInterface(*c.iid, &out), c.result);
        if (c.result == 0) {
            // Both identifiers must give the very same pointer, and each success adds a reference
            // that the caller releases: 1, 2, then back to 1.
            EXPECT_EQ(out, static_cast<void*>(engine));
            EXPECT_EQ(count_of(engine), 2);
            EXPECT_EQ(engine->Release(), 1);
        } else {
            EXPECT_EQ(out, untouched) << "a refused interface stored something";
            EXPECT_EQ(count_of(engine), 1);
        }
    }
    EXPECT_EQ(engine->QueryInterface(IID_IUnknown, nullptr), static_cast<int32_t>(0x80000005u));
    EXPECT_EQ(count_of(engine), 1);
}

TEST_F(EngineTest, EffectReferences)
{
    IOpenGLEffect* effect = nullptr;
    ASSERT_EQ(engine->CreateEffect(16, 16, "effect.glsl", &effect), 0);
    ASSERT_NE(effect, nullptr);
    // CreateEffect hands the effect out with the caller's reference already counted, unlike
    // new_probe_effect, which has to add it.
    EXPECT_EQ(count_of(effect), 1);
    EXPECT_EQ(count_of(engine), 2) << "the effect holds one reference on the engine";

    for (const GUID* iid : { &IID_IUnknown, &IID_IOpenGLEffect }) {
        void* out = nullptr;
        EXPECT_EQ(effect->QueryInterface(*iid, &out), 0);
        EXPECT_EQ(out, static_cast<void*>(effect)) << "not the IOpenGLEffect pointer";
        EXPECT_EQ(count_of(effect), 2);
        EXPECT_EQ(effect->Release(), 1);
    }
    void* const untouched = &startup_log;
    void* out = untouched;
    EXPECT_EQ(effect->QueryInterface(IID_IOpenGLEffectEngine, &out), static_cast<int32_t>(0x80000004u));
    EXPECT_EQ(out, untouched);
    EXPECT_EQ(effect->QueryInterface(IID_IUnknown, nullptr), static_cast<int32_t>(0x80000005u));
    EXPECT_EQ(count_of(effect), 1);

    EXPECT_EQ(effect->Release(), 0);
    EXPECT_EQ(count_of(engine), 1) << "the destroyed effect kept its engine reference";
}

TEST_F(EngineTest, EffectKeepsTheEngineAlive)
{
    // This test runs the real effect and not the probe, so it needs a shader file that exists. The
    // object lives to the end of the test, past the last use of its path.
    testsupport::SnippetFile shader("vec4 FUNCNAME(vec2 tc) { return INPUT(tc); }\n", "engine_test_passthrough");
    ASSERT_TRUE(shader.ok());
    const char* shader_path = shader.path();

    IOpenGLEffect* effect = nullptr;
    ASSERT_EQ(engine->CreateEffect(16, 16, shader_path, &effect), 0);
    // The count goes from 2 to 1: the reference that remains is the effect's.
    EXPECT_EQ(engine->Release(), 1);
    engine = nullptr;
    ASSERT_NE(s_pQelOpenGlEffectEngine, nullptr);
    ASSERT_EQ(effect->CreateRGBAInput(16, 16), 0);
    // One buffer of 16 * 16 * 4 = 1024 bytes serves as input and as output; the test looks at the
    // result codes, not at the pixels.
    unsigned char pixels[16 * 16 * 4] = {};
    EXPECT_EQ(effect->SetInputRGBData(0, pixels), 0);
    EXPECT_EQ(effect->InitEffect(), 0);
    EXPECT_EQ(effect->DoEffect(pixels), 0);
    EXPECT_EQ(effect->Release(), 0);
    EXPECT_EQ(s_pQelOpenGlEffectEngine, nullptr) << "the effect's release did not destroy the engine";
}

TEST_F(EngineTest, CreateEffectRefusesBadArguments)
{
    // Read from the main thread's context to check the limit that the engine reports for its own.
    GLint main_thread_max = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &main_thread_max);
    const int max = impl->MaxTextureSize();
    ASSERT_EQ(max, main_thread_max) << "the same driver reports another maximum texture size";

    // In the first six pairs one side is bad and the other is a valid 16, so each side has to be
    // checked by itself. Both limits are crossed by just one: 0 below and max + 1 above. In the
    // last pair both sides are negative and their product does not fit an int.
    const int sizes[][2] = { { 0, 16 }, { 16, 0 }, { -1, 16 }, { 16, -5 }, { max + 1, 16 }, { 16, max + 1 },
                             { INT_MIN, INT_MIN } };
    for (const auto& size : sizes) {
        SCOPED_TRACE(testing::Message() << size[0] << " x " << size[1]);
        // Starts as a non-null pointer because a refused CreateEffect must store null, whereas a
        // refused QueryInterface leaves the out value alone.
        IOpenGLEffect* effect = reinterpret_cast<IOpenGLEffect*>(&startup_log);
        // A bad size answers 1; the null pointers further down answer 0x80000005.
        EXPECT_EQ(engine->CreateEffect(size[0], size[1], "effect.glsl", &effect), 1);
        EXPECT_EQ(effect, nullptr);
        // Kept in a variable because both checks below look at the same messages.
        const std::vector<std::string> logged = take_messages();
        EXPECT_TRUE(any_contains(logged, "CreateEffect refused: size")) << "no log line says why";
        EXPECT_TRUE(whole_line_contains(logged, "CreateEffect refused: size")) << "the refusal ends no line";
    }
    IOpenGLEffect* effect = reinterpret_cast<IOpenGLEffect*>(&startup_log);
    EXPECT_EQ(engine->CreateEffect(16, 16, nullptr, &effect), static_cast<int32_t>(0x80000005u));
    EXPECT_EQ(effect, nullptr);
    EXPECT_TRUE(whole_line_contains(take_messages(), "CreateEffect refused: null shader path"));
    EXPECT_EQ(engine->CreateEffect(16, 16, "effect.glsl", nullptr), static_cast<int32_t>(0x80000005u));
    EXPECT_TRUE(whole_line_contains(take_messages(), "CreateEffect refused: null out pointer"));
    EXPECT_EQ(count_of(engine), 1) << "a refused effect holds an engine reference";

    // The maximum itself is still allowed, on either side. The other side is 1, so the largest
    // effect asked for is max pixels and not max * max.
    for (const auto& size : { std::make_pair(1, max), std::make_pair(max, 1) }) {
        ASSERT_EQ(engine->CreateEffect(size.first, size.second, "effect.glsl", &effect), 0);
        EXPECT_EQ(effect->Release(), 0);
    }
}

TEST_F(EngineTest, TaskBodiesRunOnTheWorkerHoldingAReference)
{
    ProbeEffect* effect = new_probe_effect(engine);
    EXPECT_EQ(effect->InitEffect(), 0);
    EXPECT_NE(effect->pool_seen, nullptr);
    // Kept to show that the DoEffect below runs on the same thread as this InitEffect.
    const pthread_t worker = effect->body_thread;
    EXPECT_FALSE(pthread_equal(worker, pthread_self())) << "the task ran on the host thread";
    // One reference is the test's and one is the task's; after the call Count is back at 1.
    EXPECT_EQ(effect->count_in_body, 2) << "the task holds one reference during its body";

    unsigned char pixels[8 * 8 * 4];
    EXPECT_EQ(effect->DoEffect(pixels), 0);
    EXPECT_TRUE(pthread_equal(effect->body_thread, worker));
    EXPECT_EQ(effect->count_in_body, 2);
    EXPECT_EQ(effect->Count(), 1);

    effect->answer = false;
    EXPECT_EQ(effect->InitEffect(), 1);
    EXPECT_EQ(effect->DoEffect(pixels), 1);
    // Two calls with answer true and two with false: a body that fails has still run.
    EXPECT_EQ(effect->calls.load(), 4);

    // Refused before any task is posted.
    EXPECT_EQ(effect->DoEffect(nullptr), 1);
    // Called on the engine itself, because a null effect cannot be passed through the effect's own
    // methods.
    EXPECT_EQ(impl->InitEffect(nullptr), 1);
    EXPECT_EQ(impl->DoEffect(nullptr), 1);
    impl->ReleaseEffectResource(nullptr);
    // Still 4: none of the refused requests reached a body.
    EXPECT_EQ(effect->calls.load(), 4);
    EXPECT_EQ(effect->Release(), 0);
}

// A request for a null effect must not even queue for the task lock: while
// another host thread's task is running it answers at once.
TEST_F(EngineTest, NullRequestsDoNotWaitForARunningTask)
{
    SyncEvent entered(false, false);
    SyncEvent release(true, false);
    ProbeEffect* blocking = new_probe_effect(engine);
    blocking->entered = &entered;
    blocking->release = &release;
    int blocked_result = -1;
    unsigned char pixels[8 * 8 * 4];
    // This thread stays inside DoEffect while the worker is held in the body; its result is read
    // only after the join.
    std::thread host([&]() { blocked_result = blocking->DoEffect(pixels); });
    // From here on a task is certainly running, so the null requests below cannot succeed merely
    // by coming first.
    ASSERT_EQ(entered.Wait(10000), SYNC_WAIT_OBJECT_0);

    SyncEvent answered(true, false);
    int results[2] = { -1, -1 };
    std::thread other([&]() {
        results[0] = impl->InitEffect(nullptr);
        results[1] = impl->DoEffect(nullptr);
        impl->ReleaseEffectResource(nullptr);
        answered.Set();
    });
    // The wait is limited and the check does not end the test, so if a null request did queue,
    // release is still set below and both threads can be joined.
    EXPECT_EQ(answered.Wait(5000), SYNC_WAIT_OBJECT_0) << "a null request waited for the running task";
    release.Set();
    other.join();
    host.join();
    EXPECT_EQ(results[0], 1);
    EXPECT_EQ(results[1], 1);
    EXPECT_EQ(blocked_result, 0);
    EXPECT_EQ(blocking->Release(), 0);
}

TEST_F(EngineTest, TasksOfSeveralHostThreadsRunOneAtATime)
{
    const int kThreads = 4;
    const int kFrames = 25;
    std::atomic<int> active(0);
    std::atomic<int> most_active(0);
    std::vector<ProbeEffect*> effects;
    for (int t = 0; t < kThreads; ++t) {
        effects.push_back(new_probe_effect(engine));
        // All effects share the same two counters, so an overlap between bodies of different
        // effects is seen.
        effects.back()->active = &active;
        effects.back()->most_active = &most_active;
    }
    std::atomic<int> failures(0);
    std::atomic<int> early_returns(0);
    std::vector<std::thread> hosts;
    for (int t = 0; t < kThreads; ++t) {
        hosts.emplace_back([&, t]() {
            ProbeEffect* effect = effects[t];
            std::vector<unsigned char> pixels(8 * 8 * 4);
            if (effect->InitEffect() != 0) {
                // Counted here and checked on the test's thread after all the joins.
                ++failures;
            }
            for (int frame = 0; frame < kFrames; ++frame) {
                if (effect->DoEffect(pixels.data()) != 0) {
                    ++failures;
                }
                // Its own body has run by the time the call returns.
                if (effect->calls.load() != frame + 2) {
                    // InitEffect was the first call, so after frame 0 the count must be 2 and
                    // after frame 24 it must be 26. Each thread has its own effect, so no other
                    // thread changes this number.
                    ++early_returns;
                }
            }
        });
    }
    for (std::thread& host : hosts) {
        host.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(early_returns.load(), 0);
    // Exactly 1: a 0 would mean that the bodies never counted themselves, and a 2 that two ran at
    // once.
    EXPECT_EQ(most_active.load(), 1) << "task bodies overlapped";
    const pthread_t worker = effects[0]->body_thread;
    for (ProbeEffect* effect : effects) {
        // 25 frames and one InitEffect make 26 calls for each effect.
        EXPECT_EQ(effect->calls.load(), kFrames + 1);
        EXPECT_TRUE(pthread_equal(effect->body_thread, worker)) << "more than one worker";
        EXPECT_EQ(effect->Release(), 0);
    }
}

TEST_F(EngineTest, StartUpWritesTheCapabilityReport)
{
    struct Row {
        const char* label;
        GLenum pname;
    };
    auto rows = [](std::initializer_list<Row> list) { return std::vector<Row>(list); };
    // Order and spelling are compared line by line with the log, so a change to the report's
    // labels or queries has to be repeated here.
    const std::vector<std::pair<const char*, std::vector<Row>>> groups = {
        { "OpenGL Properties",
          rows({ { "Multitexture Texture Units", GL_MAX_SAMPLES },
                 { "Sub-Pixel Precision", GL_SUBPIXEL_BITS },
                 { "Max Viewport Size", GL_MAX_VIEWPORT_DIMS },
                 { "Max Texture Size", GL_MAX_TEXTURE_SIZE },
                 { "Max Texture Image Units", GL_MAX_TEXTURE_IMAGE_UNITS },
                 { "Max Draw Buffers", GL_MAX_DRAW_BUFFERS },
                 { "Max Texture Array Layers", GL_MAX_ARRAY_TEXTURE_LAYERS } }) },
        { "Framebuffer Object",
          rows({ { "Max Color Attachments", GL_MAX_COLOR_ATTACHMENTS },
                 { "Max Render Buffer Size", GL_MAX_RENDERBUFFER_SIZE } }) },
        { "Vertex Shader",
          rows({ { "Max Uniform Vertex Components", GL_MAX_VERTEX_UNIFORM_COMPONENTS },
                 { "Max Combined Texture Image Units", GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS },
                 { "Max Vectex Attribs", GL_MAX_VERTEX_ATTRIBS },
                 { "Max Vertex Texture Image Units", GL_MAX_VERTEX_TEXTURE_IMAGE_UNITS } }) },
        { "Fragment Shader", rows({ { "Max Uniform Fragment Components", GL_MAX_FRAGMENT_UNIFORM_COMPONENTS } }) },
    };
    // The main thread's context comes from the same driver and initgl(), so
    // it answers every query the same way.
    auto gl_text = [](GLenum name) { return std::string(reinterpret_cast<const char*>(glGetString(name))); };
    std::vector<std::string> expected = { "", "OpenGL Properties", "    Renderer: " + gl_text(GL_RENDERER),
                                          "    Version: " + gl_text(GL_VERSION),
                                          "    Shading Language Version: " + gl_text(GL_SHADING_LANGUAGE_VERSION) };
    for (size_t g = 0; g < groups.size(); ++g) {
        // The first heading is already in expected, followed by the three text lines; each later
        // group starts with an empty line and its heading.
        if (g > 0) {
            expected.push_back("");
            expected.push_back(groups[g].first);
        }
        for (const Row& row : groups[g].second) {
            // GL_MAX_VIEWPORT_DIMS writes two values, so a single integer would be overrun. Only
            // the first one appears in the report.
            GLint values[4] = { -1, -1, -1, -1 };
            glGetIntegerv(row.pname, values);
            expected.push_back(std::string("    ") + row.label + ": " + std::to_string(values[0]));
        }
    }
    expected.push_back("");

    auto first = std::find(startup_log.begin(), startup_log.end(), "OpenGL Properties");
    ASSERT_NE(first, startup_log.end()) << "no report in the start-up log";
    // The report begins with the empty line before the heading, so first - 1 has to exist.
    ASSERT_NE(first, startup_log.begin());
    std::vector<std::string> report(first - 1, startup_log.end());
    // Ends the test on a short report, before the loop below would index past its end.
    ASSERT_GE(report.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(report[i], expected[i]) << "report line " << i;
    }

    // Then the extension list, on as many lines as it takes, each under the
    // bridge's 2047-byte cut and broken only between names, and a last empty
    // line. Llvmpipe's list is several kilobytes, so it does take several.
    const std::string heading = "OpenGL Extensions:";
    std::vector<std::string> listed;
    size_t i = expected.size();
    // Each line of the list repeats the heading, and the first line without it ends the loop.
    // After it, i is the index of that line, and i minus expected.size() is the number of
    // extension lines.
    for (; i < report.size() && report[i].compare(0, heading.size(), heading) == 0; ++i) {
        EXPECT_LT(report[i].size(), 2047u) << "extension line " << i;
        std::istringstream names(report[i].substr(heading.size()));
        for (std::string name; names >> name;) {
            listed.push_back(name);
        }
    }
    EXPECT_GT(i - expected.size(), 1u) << "the list fits one line: nothing was broken";
    // Must hold before report[i] is read: the loop may also have ended because the log did.
    ASSERT_LT(i, report.size());
    EXPECT_EQ(report[i], "") << "the report ends with an empty line";
    // Both lists are split at white space. A name broken across two log lines would show up as two
    // entries and make the comparison fail.
    std::istringstream names(gl_text(GL_EXTENSIONS));
    std::vector<std::string> all;
    for (std::string name; names >> name;) {
        all.push_back(name);
    }
    EXPECT_EQ(listed, all) << "every extension whole, in GL's order";
}

TEST(CapabilityReport, AQueryGLDoesNotAnswerPrintsMinusOne)
{
    testutil::LogCapture log;
    // GL refuses this name with GL_INVALID_ENUM, which is 0x500, and writes no value, so the -1
    // does not come from the driver.
    const GLenum kNotAQuery = 0x1234;
    EXPECT_EQ(ReportCapabilityInteger("Unknown Limit", kNotAQuery), -1);
    const std::string text = log.text();
    const size_t error = text.find("GL error 0x500 at OpenGLEffectEngine:");
    const size_t line = text.find("    Unknown Limit: -1");
    EXPECT_NE(error, std::string::npos) << text;
    EXPECT_NE(line, std::string::npos) << text;
    EXPECT_LT(error, line) << "the error check comes before the report line";
    // The report function has to fetch the error it provoked, or it would still be pending here.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    // Two values come back; the first one is reported.
    GLint dims[2] = { 0, 0 };
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, dims);
    // Needed because the whole text is compared next, and the messages of the first query would
    // still be in it.
    log.clear();
    EXPECT_EQ(ReportCapabilityInteger("Max Viewport Size", GL_MAX_VIEWPORT_DIMS), dims[0]);
    EXPECT_EQ(log.text(), "    Max Viewport Size: " + std::to_string(dims[0]));
}

TEST(CapabilityReport, ExtensionEnabledMatchesSubstrings)
{
    const std::string extensions = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
    // GL separates the names with spaces, so this is the first whole name.
    const std::string first = extensions.substr(0, extensions.find(' '));
    // The shortened name below loses two characters and must still have some left, as an empty
    // string is a substring of everything.
    ASSERT_GT(first.size(), 4u);
    EXPECT_TRUE(extensionEnabled(first));
    EXPECT_TRUE(extensionEnabled(first.substr(0, first.size() - 2))) << "a prefix is a substring";
    EXPECT_FALSE(extensionEnabled("GL_QELFX_no_such_extension"));
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

namespace {

std::string probe_path()
{
    return testsupport::sibling_program("engine_startup_probe");
}

// Runs the probe and returns its standard output and error together.
std::string run_probe(const std::string& environment, const std::string& mode, int* status)
{
    // The shell reads the text in environment as assignments in front of the command, and it may
    // end with a wrapper: "NAME=500 timeout 60" runs timeout with that variable set and the probe
    // under it. The path is quoted in case it has spaces. The redirection is needed because the
    // library logs to stderr, which the tests search as well.
    return testsupport::run_command(environment + " '" + probe_path() + "' " + mode + " 2>&1", status);
}

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    // The search goes on behind each match, so matches do not overlap: "aa" is found twice in
    // "aaaa". The part must not be empty, or the position would never advance.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// Logged once for each factory call that is refused, so its count tells how many calls failed.
const char kRefusal[] = "OpenGlEffectEngine Create Instance Failed! Out Of Memory!";

} // namespace

TEST(EngineStartup, FailsWithoutAGLDriver)
{
    int status = 0;
    // Points the EGL loader at a vendor file that does not exist, so it finds no driver to load.
    const std::string output = run_probe("__EGL_VENDOR_LIBRARY_FILENAMES=/nonexistent/none.json", "no-driver",
                                         &status);
    // The probe returns 0 even when the factory fails as intended; other values mean wrong usage
    // or a failed preparation. The outcome itself is read from the printed lines.
    ASSERT_EQ(status, 0) << output;
    EXPECT_NE(output.find("factory 1: 0x80000002 stored=nothing"), std::string::npos) << output;
    EXPECT_NE(output.find("factory 2: 0x80000002 stored=nothing"), std::string::npos) << output;
    // Two factory calls but one attempt: the failed engine stays in the singleton, and the second
    // call is refused without a new bring-up.
    EXPECT_EQ(occurrences(output, "glfwInit error\n"), 1u) << "one bring-up attempt, logged once\n" << output;
    EXPECT_EQ(occurrences(output, kRefusal), 2u) << output;
    // The engine keeps a start-up code of its own, different from the 0x80000002 that the factory
    // returns for it.
    EXPECT_NE(output.find("start-up result: 0x800aa000"), std::string::npos) << output;
    EXPECT_NE(output.find("InitEffect: 1\n"), std::string::npos) << output;
    EXPECT_NE(output.find("DoEffect: 1\n"), std::string::npos) << output;
    EXPECT_NE(output.find("CreateEffect: 1\n"), std::string::npos) << output;
    // The effect held the last reference on the refused engine, so releasing the effect has to
    // remove the engine as well.
    EXPECT_NE(output.find("singleton after: null"), std::string::npos) << output;
}

// A GL bring-up that does not return: the factory answers 0x80000002 at the
// task limit, logged, instead of waiting for ever; once the late start-up
// has ended, the factory starts afresh.
TEST(EngineStartup, FirstStartUpWaitsAtMostTheTaskLimit)
{
    int status = 0;
    // timeout(1) ends a factory that would wait for ever.
    const std::string output =
        run_probe("QEL_OPENGL_EFFECT_TASK_TIMEOUT_MS=500 timeout 60", "slow-start", &status);
    // If timeout had to end the probe, the status is not 0 and the test stops here.
    ASSERT_EQ(status, 0) << output;
    unsigned ms = 0;
    const size_t at = output.find("factory 1: 0x80000002 stored=nothing ms=");
    ASSERT_NE(at, std::string::npos) << output;
    // The probe prints the time without decimals, so it can be read as a whole number: "ms=501"
    // gives 501.
    ASSERT_EQ(sscanf(output.c_str() + at, "factory 1: 0x80000002 stored=nothing ms=%u", &ms), 1) << output;
    // Allows 50 ms less than the limit of 500 set above; the next check leaves ten times the limit
    // for a loaded machine.
    EXPECT_GE(ms, 450u);
    EXPECT_LT(ms, 5000u) << "the factory waited far past the limit";
    EXPECT_EQ(occurrences(output, "the GL start-up did not end within the task limit of 500 ms"), 1u) << output;
    // Once and not twice, because the second factory call must succeed.
    EXPECT_EQ(occurrences(output, kRefusal), 1u) << output;
    EXPECT_NE(output.find("singleton after the late start-up: null"), std::string::npos) << output;
    EXPECT_NE(output.find("factory 2: 0x0\n"), std::string::npos) << output;
    EXPECT_NE(output.find("engine Release: 0\n"), std::string::npos) << output;
}

// The child of a process that never started an engine makes one and
// renders as any process would.
TEST(EngineStartup, ChildOfAProcessWithoutAnEngineMakesOne)
{
    int status = 0;
    const std::string output = run_probe("", "fork-fresh", &status);
    ASSERT_EQ(status, 0) << output;
    // The two results start at -1 in the child, so a factory or CreateEffect that failed cannot
    // look like a rendered frame.
    EXPECT_NE(output.find("child: factory 0x0 InitEffect 0 DoEffect 0\n"), std::string::npos) << output;
    // A child that hangs is killed by the probe, which then prints another line and still returns
    // 0, so the status above does not reveal it.
    EXPECT_NE(output.find("child exit: 0\n"), std::string::npos) << output;
}

TEST(EngineStartup, FailsWhenNoWorkerThreadCanStart)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Leaves the test here, so nothing below runs in such a build.
    GTEST_SKIP() << "the sanitizers' shadow memory does not live with a limited address space";
#endif
    int status = 0;
    const std::string output = run_probe("", "no-thread", &status);
    ASSERT_EQ(status, 0) << output;
    EXPECT_NE(output.find("factory 1: 0x80000002 stored=nothing"), std::string::npos) << output;
    EXPECT_NE(output.find("factory 2: 0x80000002 stored=nothing"), std::string::npos) << output;
    // The factory answers the same code as without a driver; this message shows that it was the
    // thread that failed.
    EXPECT_NE(output.find("the worker thread could not be started"), std::string::npos) << output;
    // The GL bring-up belongs to the worker, so without a thread it must not even have been tried.
    EXPECT_EQ(output.find("glfwInit error"), std::string::npos) << output;
    EXPECT_EQ(occurrences(output, kRefusal), 2u) << output;
    EXPECT_NE(output.find("InitEffect: 1\n"), std::string::npos) << output;
}
