// The effect's declared parameters as a host reads them through
// IOpenGLEffectParameters: every field of each kind before InitEffect, a
// declaration that does not parse (one log line, the others listed), the
// registration of every declared parameter with its default, rendered
// through real GL (a host's own registration keeps its value, a kind the
// host chose differently is said and kept), and the calls' refusals. The
// declaration syntax itself is the parser's test.
#include "OpenGLEffect.h"
#include "OpenGLEffectEngine.h"
#include "QelOpenGLEffect.h"
#include "QelOpenGLEffectParameters.h"
#include "host_log.h"
#include "snippet_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using testsupport::any_contains;
using testsupport::joined;
using testsupport::take_messages;

// The unsigned literal has its top bit set, so as an int32_t it is negative (-2147483643).
// GetDeclaredParameter is expected to answer it for a null output pointer, while a bad index or a
// wrong size answers 1.
const int32_t kPointer = static_cast<int32_t>(0x80000005u);

// One engine serves the whole suite, and each test gets its own effect and parameter interface
// through create(). The log is drained before a test, so the messages it takes are its own.
// TearDown looks for "GL error" only in what the test has not already taken.
class EffectParametersTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(&engine), 0); }
    static void TearDownTestSuite()
    {
        if (engine) {
            EXPECT_EQ(engine->Release(), 0);
            engine = nullptr;
        }
    }
    void SetUp() override { take_messages(); }
    void TearDown() override
    {
        // Either pointer may still be null here, because TearDown also runs after a failed ASSERT
        // in create().
        if (params) {
            params->Release();
        }
        if (effect) {
            effect->Release();
        }
        const std::vector<std::string> messages = take_messages();
        EXPECT_FALSE(any_contains(messages, "GL error")) << joined(messages);
    }

    // The fixture owns both pointers and releases them in TearDown. Call this once per test, since
    // a second call would overwrite them without releasing the first pair.
    void create(const char* path, int width = 2, int height = 2)
    {
        ASSERT_EQ(engine->CreateEffect(width, height, path, &effect), 0);
        ASSERT_EQ(effect->QueryInterface(IID_IOpenGLEffectParameters, reinterpret_cast<void**>(&params)), 0);
    }

    QelDeclaredParameter get(int index)
    {
        QelDeclaredParameter p;
        // Filled with a non-zero pattern, so a field the call leaves unwritten cannot pass for a
        // real 0 in checks such as has_step or flags. The size goes in afterwards, because the
        // call refuses a struct whose size is too small.
        memset(&p, 0xCD, sizeof(p));
        p.size = sizeof(p);
        EXPECT_EQ(params->GetDeclaredParameter(index, &p), 0);
        return p;
    }

    // One frame of a 2 x 2 effect over a mid-grey input; the first pixel.
    std::vector<int> render_first_pixel()
    {
        // The output starts at 0, so a frame that was never written cannot pass for the expected
        // colours. Parameters must be registered before this runs, because InitEffect below closes
        // registration.
        std::vector<unsigned char> in(2 * 2 * 4, 128), out(2 * 2 * 4, 0);
        EXPECT_EQ(effect->CreateRGBAInput(2, 2), 0);
        EXPECT_EQ(effect->SetInputRGBData(0, in.data()), 0);
        EXPECT_EQ(effect->InitEffect(), 0);
        EXPECT_EQ(effect->DoEffect(out.data()), 0);
        return { out[0], out[1], out[2], out[3] };
    }

    // Static because the suite-level set-up and tear-down are static functions, which run once
    // around all the tests.
    static IOpenGLEffectEngine* engine;
    IOpenGLEffect* effect = nullptr;
    IOpenGLEffectParameters* params = nullptr;
};

IOpenGLEffectEngine* EffectParametersTest::engine = nullptr;

// Each channel shows one parameter: 8-bit output, so a value v comes back
// as round(v * 255) within 1 code.
const char kDeclaring[] = R"GLSL(// @param float gain = 0.25 min 0 max 1 step 0.05 label "Gain"
// @param int taps = 3 min 1 max 8
// @param vec2 centre = (0.5, 0.75) label "Centre"
// @param float broken = min
// @param vec3 tint = vec3(0.2) max 1
// @param vec4 colour = (0.1, 0.2, 0.3, 0.4) label "Colour"
vec4 FUNCNAME(vec2 tc) {
    return vec4(PREFIX(gain), float(PREFIX(taps)) / 8.0, PREFIX(centre).y * PREFIX(tint).x / 0.2,
                PREFIX(colour).w + INPUT(tc).a * 0.0);
}
)GLSL";

TEST_F(EffectParametersTest, ListsEveryFieldBeforeInitAndTheBrokenDeclarationOnce)
{
    testsupport::SnippetFile file(kDeclaring);
    create(file.path());
    EXPECT_EQ(params->GetShaderForm(), QEL_SHADER_FORM_SNIPPET);
    EXPECT_EQ(params->GetDeclaredInputCount(), 0);
    ASSERT_EQ(params->GetDeclaredParameterCount(), 5);
    const std::vector<std::string> messages = take_messages();
    ASSERT_TRUE(any_contains(messages, std::string(file.path()) + ":4: parameter declaration skipped: expected a "
                                                                  "value after =, found \"min\""))
        << joined(messages);

    const QelDeclaredParameter gain = get(0);
    EXPECT_EQ(gain.kind, QEL_PARAM_FLOAT);
    EXPECT_STREQ(gain.name, "gain");
    EXPECT_STREQ(gain.label, "Gain");
    EXPECT_EQ(gain.default_value[0], 0.25f);
    // A float uses one component, and the rest must be written as 0. Without that write the 0xCD
    // fill from get() would show here.
    EXPECT_EQ(gain.default_value[1], 0.0f);
    EXPECT_EQ(gain.has_minimum, 1);
    EXPECT_EQ(gain.minimum[0], 0.0f);
    EXPECT_EQ(gain.has_maximum, 1);
    EXPECT_EQ(gain.maximum[0], 1.0f);
    EXPECT_EQ(gain.has_step, 1);
    EXPECT_EQ(gain.step[0], 0.05f);
    EXPECT_EQ(gain.line, 1);
    EXPECT_EQ(gain.flags, 0);

    const QelDeclaredParameter taps = get(1);
    EXPECT_EQ(taps.kind, QEL_PARAM_INT);
    EXPECT_EQ(taps.default_value[0], 3.0f);
    EXPECT_EQ(taps.has_step, 0);
    // A declaration without a label answers its own name as the label.
    EXPECT_STREQ(taps.label, "taps");

    const QelDeclaredParameter tint = get(3);
    EXPECT_EQ(tint.kind, QEL_PARAM_VEC3);
    EXPECT_STREQ(tint.name, "tint");
    EXPECT_EQ(tint.line, 5);
    EXPECT_EQ(tint.has_minimum, 0);
    // One number inside vec3() fills all three components, and the single "max 1" spreads the same
    // way.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(tint.default_value[i], 0.2f);
        EXPECT_EQ(tint.maximum[i], 1.0f);
    }
    const QelDeclaredParameter colour = get(4);
    EXPECT_EQ(colour.kind, QEL_PARAM_VEC4);
    EXPECT_FLOAT_EQ(colour.default_value[3], 0.4f);

    // Parsed once: the second question logs nothing again.
    EXPECT_EQ(params->GetDeclaredParameterCount(), 5);
    EXPECT_FALSE(any_contains(take_messages(), "skipped"));
}

TEST_F(EffectParametersTest, RegisteredDefaultsRenderAndTheHostsOwnValueStays)
{
    testsupport::SnippetFile file(kDeclaring);
    create(file.path());
    // Registered before the declared ones, so the declared default of 0.25 must not replace it.
    // Red then reads 0.5 * 255, about 128, where the default would give about 64.
    ASSERT_EQ(effect->NewFloatParam("gain", 0.5f), 0);
    ASSERT_EQ(params->RegisterDeclaredParameters(), 0);
    // A second call finds everything registered and changes nothing.
    ASSERT_EQ(params->RegisterDeclaredParameters(), 0);
    // Shows that a parameter registered from its declaration can be set like a host's own. Blue
    // becomes 1.0 * 0.2 / 0.2 = 1, or 255; the default y of 0.75 would give about 191. The
    // division cancels only if tint kept its declared 0.2.
    float centre[2] = { 0.0f, 1.0f };
    ASSERT_EQ(effect->SetVec2Param("centre", centre), 0);
    const std::vector<int> got = render_first_pixel();
    const std::vector<int> expected = { 128, 96, 255, 102 }; // 0.5, 3/8, 1 * 0.2 / 0.2, 0.4
    for (int c = 0; c < 4; ++c) {
        EXPECT_NEAR(got[size_t(c)], expected[size_t(c)], 1) << "channel " << c;
    }
    // The render above ran InitEffect, after which registering is refused with 1 and a log line,
    // even though nothing new would be added.
    EXPECT_EQ(params->RegisterDeclaredParameters(), 1);
    EXPECT_TRUE(any_contains(take_messages(), "RegisterDeclaredParameters refused"));
}

TEST_F(EffectParametersTest, AKindTheHostChoseDifferentlyIsSaidAndKept)
{
    // The shader reads gain through float(), so it compiles whether the uniform is an int or a
    // float. The input is multiplied by 0.0, which keeps it referenced without changing the
    // colour.
    testsupport::SnippetFile file("// @param float gain = 0.25\n"
                                  "// @param float other = 0.5\n"
                                  "vec4 FUNCNAME(vec2 tc) { return vec4(float(PREFIX(gain)) / 4.0, PREFIX(other), "
                                  "0.0, 1.0) + INPUT(tc) * 0.0; }\n");
    create(file.path());
    ASSERT_EQ(effect->NewIntParam("gain", 2), 0);
    // The conflict makes the call answer 1 but does not stop it: "other" comes after gain and must
    // still get its default.
    EXPECT_EQ(params->RegisterDeclaredParameters(), 1);
    const std::vector<std::string> messages = take_messages();
    EXPECT_TRUE(any_contains(messages, std::string(file.path()) + ":1: parameter gain is declared as float but "
                                                                  "registered as int; the registration stays"))
        << joined(messages);
    const std::vector<int> got = render_first_pixel();
    // The host's int 2 gives 2 / 4 = 0.5, or 128. The declared 0.25 would give 0.0625, or about
    // 16.
    EXPECT_NEAR(got[0], 128, 1);
    EXPECT_NEAR(got[1], 128, 1);
}

TEST_F(EffectParametersTest, Refusals)
{
    testsupport::SnippetFile file("// @param float gain = 0.25\nvec4 FUNCNAME(vec2 tc) { return INPUT(tc); }\n");
    create(file.path());
    QelDeclaredParameter p;
    // Zeroed rather than patterned, so that a null name at the end proves the refused calls left
    // the struct alone.
    memset(&p, 0, sizeof(p));
    p.size = sizeof(p);
    EXPECT_EQ(params->GetDeclaredParameter(0, nullptr), kPointer);
    EXPECT_EQ(params->GetDeclaredParameter(-1, &p), 1);
    // With a single declaration, index 1 is the first one past the end.
    EXPECT_EQ(params->GetDeclaredParameter(1, &p), 1);
    p.size = sizeof(p) - 1;
    EXPECT_EQ(params->GetDeclaredParameter(0, &p), 1);
    EXPECT_EQ(p.name, nullptr) << "a refused call writes nothing";

    // A file that cannot be opened does not fail CreateEffect. The effect simply has no
    // declarations, so registering them all succeeds with nothing to do. These pointers are local,
    // so the test releases them itself.
    IOpenGLEffect* missing = nullptr;
    IOpenGLEffectParameters* missing_params = nullptr;
    ASSERT_EQ(engine->CreateEffect(2, 2, "/nonexistent/declared.frag", &missing), 0);
    ASSERT_EQ(missing->QueryInterface(IID_IOpenGLEffectParameters, reinterpret_cast<void**>(&missing_params)), 0);
    EXPECT_EQ(missing_params->GetDeclaredParameterCount(), 0);
    EXPECT_EQ(missing_params->RegisterDeclaredParameters(), 0);
    missing_params->Release();
    missing->Release();
}

} // namespace
