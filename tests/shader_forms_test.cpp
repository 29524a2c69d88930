// Effects made from the shader forms people already have, through the
// engine's IOpenGLEffectEngineForms and real GL:
// - gl-transitions: 28 files of the public collection (tests/data), each
//   rendered at two progress values against the same transition written by
//   hand in the snippet form, with the parameters and defaults read off the
//   file by hand; the declared parameters listed; wipes against a CPU
//   reference that pins which way up the form's coordinates run.
// - ISF and Shadertoy single-pass files written for these tests, each
//   against a CPU reference.
// - What the forms declare that the library cannot do, refused at creation
//   with the line naming it; compile errors at the lines the user wrote;
//   the form told from the text and the file name.
// The translation's text itself is not compared: only what it renders and
// declares.
#include "OpenGLEffect.h"
#include "OpenGLEffectEngine.h"
#include "QelOpenGLEffect.h"
#include "QelOpenGLEffectEngineForms.h"
#include "QelOpenGLEffectParameters.h"
#include "host_log.h"
#include "kelvo/shader_forms.h"
#include "snippet_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testsupport::any_contains;
using testsupport::joined;
using testsupport::take_messages;

// The two sizes differ, so swapped axes show up, and progress 0.25 falls on whole pixels: 6 of 24
// columns and 4 of 16 rows. Inputs and output share this size, so each output pixel centre lands
// on an input pixel centre and the CPU references need no filtering. Both must stay above 1, as
// make_image divides by W - 1 and H - 1.
const int W = 24;
const int H = 16;
// The build has to define QELFX_FORM_DATA as a string, the directory of the test files. Paths are
// joined to it with a leading "/".
const std::string kData = QELFX_FORM_DATA;

using Image = std::vector<uint8_t>;

// Three smooth, different images, so that a wrong input, a mirrored one or
// a wrong coordinate shows.
Image make_image(int which)
{
    // Four bytes per pixel, row 0 first, with no padding between rows. channel and compare index
    // with the same formula.
    Image image(size_t(W) * H * 4);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            uint8_t* p = &image[(size_t(y) * W + x) * 4];
            if (which == 0) {
                // Red grows to the right and green downwards, each over the full range: x = 12
                // gives 12 * 255 / 23 = 133, x = 23 gives 255. A mirrored or transposed read
                // therefore changes the colour.
                p[0] = uint8_t(x * 255 / (W - 1)), p[1] = uint8_t(y * 255 / (H - 1)), p[2] = 64;
            } else if (which == 1) {
                // Red and green fall where those of image 0 rise, so a swap of the two inputs
                // shows. The values stay inside a byte at this size: red goes down to 85, green
                // down to 75, blue up to 220. A larger W or H could make them wrap.
                p[0] = uint8_t(200 - 5 * x), p[1] = uint8_t(255 - 12 * y), p[2] = uint8_t(128 + 4 * x);
            } else {
                // Grey, so a shader that takes one channel as a mask gets the same value from red,
                // green or blue. The sum reaches 207 + 75 = 282 in the last corner, which the
                // modulo turns into 26.
                p[0] = p[1] = p[2] = uint8_t((x * 9 + y * 5) % 256);
            }
            // Opaque inputs let the references expect an alpha of 1 wherever a shader passes or
            // blends the alpha of its inputs.
            p[3] = 255;
        }
    }
    return image;
}

// The index here is the input number that render uses: image 0 feeds the first input, the one a
// snippet reads as INPUT1. A transition goes from image 0 to image 1, and image 2 serves as its
// extra sampler.
const Image kImages[3] = { make_image(0), make_image(1), make_image(2) };

// Returns int so that callers can subtract and divide without byte arithmetic. The indices are not
// checked: x must be below W, y below H and c below 4.
int channel(const Image& image, int x, int y, int c)
{
    return image[(size_t(y) * W + x) * 4 + c];
}

// The worst difference as a message naming the pixel; empty within
// tolerance.
std::string compare(const Image& got, const std::function<double(int, int, int)>& expected, double tolerance)
{
    // Starting below zero makes the first pixel compared count as the worst so far, even with a
    // difference of 0, so there is a place recorded before any real difference turns up.
    double worst = -1;
    std::string where;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            for (int c = 0; c < 4; ++c) {
                const double e = expected(x, y, c);
                const double d = std::fabs(e - got[(size_t(y) * W + x) * 4 + c]);
                // The strict comparison keeps the first of several equally bad pixels, in row
                // order, so the message is stable between runs.
                if (d > worst) {
                    worst = d;
                    where = "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") channel " +
                            std::to_string(c) + ": expected " + std::to_string(e) + ", got " +
                            std::to_string(got[(size_t(y) * W + x) * 4 + c]);
                }
            }
        }
    }
    // A difference equal to the tolerance passes: 1.0 allows one 8-bit code either way, 0.0 asks
    // for identical bytes.
    return worst > tolerance ? "worst " + where : "";
}

// A file that cannot be opened gives an empty string, not an error, so a caller that needs the
// text has to test for that.
std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A parameter as a test wants it set or expects it declared. The list of values may be shorter
// than the kind has components: set fills the rest with zeros, and the check of defaults looks at
// the listed ones alone.
struct Param {
    std::string name;
    // Selects the setter in set, and hand_written also uses the number as the component count when
    // it builds an ivecN conversion.
    int kind; // QEL_PARAM_*
    // Held as float for all kinds. Ints and bools are converted back in set, which is exact for
    // the small numbers used here.
    std::vector<float> values;
};

// Holds one engine for a whole test suite and the helpers that create, feed and render effects.
// The static members are public because expect_as_written_by_hand, a free function, uses them as
// well. The fixtures derived from this class share the same two pointers, and gtest runs the suite
// set-up and tear-down around each suite in turn.
class ShaderFormsTest : public ::testing::Test {
public:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(&engine), 0);
        // This second interface carries its own reference to the engine, which TearDownTestSuite
        // gives back.
        ASSERT_EQ(engine->QueryInterface(IID_IOpenGLEffectEngineForms, reinterpret_cast<void**>(&forms)), 0);
    }
    static void TearDownTestSuite()
    {
        // Has to come before the engine's own release, which is expected to bring the count to 0.
        // A test that leaks a reference to the engine shows up on the next line.
        forms->Release();
        EXPECT_EQ(engine->Release(), 0);
        engine = nullptr;
    }
    // The messages are dropped on purpose, so that what an earlier test logged is not blamed on
    // this one.
    void SetUp() override { take_messages(); }
    void TearDown() override
    {
        const std::vector<std::string> messages = take_messages();
        // Applies to each test of this fixture and those derived from it, so a GL error fails a
        // test even when its pixels came out right.
        EXPECT_FALSE(any_contains(messages, "GL error")) << joined(messages);
    }

    // One switch serves both ways of handing over a parameter: the hand-written snippets must
    // register theirs with New*, while effects made from a form already have them and take Set*.
    // The results of the calls are not checked here; a wrong value shows in the pixels.
    static void set(IOpenGLEffect* effect, const Param& p, bool create)
    {
        // Padding a copy to four floats means v[0] exists for an empty list and v.data() can be
        // read as any vector kind.
        std::vector<float> v = p.values;
        v.resize(4);
        switch (p.kind) {
        case QEL_PARAM_FLOAT:
            create ? effect->NewFloatParam(p.name.c_str(), v[0]) : effect->SetFloatParam(p.name.c_str(), v[0]);
            break;
        case QEL_PARAM_INT:
            create ? effect->NewIntParam(p.name.c_str(), int(v[0])) : effect->SetIntParam(p.name.c_str(), int(v[0]));
            break;
        case QEL_PARAM_VEC2:
            create ? effect->NewVec2Param(p.name.c_str(), v.data()) : effect->SetVec2Param(p.name.c_str(), v.data());
            break;
        case QEL_PARAM_VEC3:
            create ? effect->NewVec3Param(p.name.c_str(), v.data()) : effect->SetVec3Param(p.name.c_str(), v.data());
            break;
        default:
            // Any kind without a case above ends up here and is sent as a vec4.
            create ? effect->NewVec4Param(p.name.c_str(), v.data()) : effect->SetVec4Param(p.name.c_str(), v.data());
            break;
        }
    }

    // One frame of an effect with inputs images 0 to count - 1; empty when
    // a call fails.
    static Image render(IOpenGLEffect* effect, int count)
    {
        // Inputs have to be created in order, since the shader addresses them by number. The index
        // returned by the effect must match the index of the image, or the frame would be built
        // from the wrong pictures.
        for (int i = 0; i < count; ++i) {
            if (effect->CreateRGBAInput(W, H) != i || effect->SetInputRGBData(i, kImages[i].data()) != 0) {
                return {};
            }
        }
        Image out(size_t(W) * H * 4);
        // InitEffect comes after the inputs and parameters are in place and before DoEffect. A
        // shader with a compile error gets through creation and fails in this step, which
        // ErrorLineTest relies on.
        if (effect->InitEffect() != 0 || effect->DoEffect(out.data()) != 0) {
            return {};
        }
        // Non-empty by construction, which is why callers can take an empty image as the sign of
        // failure.
        return out;
    }

    // A file of a form, its parameters set (Set*Param: they are registered
    // at creation), rendered with its declared inputs.
    static Image render_form(const std::string& path, const std::vector<Param>& values)
    {
        // Goes the way a host would: create from the file with the form sniffed, ask how many
        // inputs it declares, set the given values, render. Parameters left out of the list keep
        // their declared defaults, so the pixels test those defaults too.
        IOpenGLEffect* effect = nullptr;
        if (forms->CreateEffectFromFile(W, H, path.c_str(), QEL_SHADER_FORM_SNIFF, &effect) != 0) {
            return {};
        }
        IOpenGLEffectParameters* params = nullptr;
        effect->QueryInterface(IID_IOpenGLEffectParameters, reinterpret_cast<void**>(&params));
        const int inputs = params->GetDeclaredInputCount();
        // The interface was wanted for the count alone, and the reference from QueryInterface must
        // be given back, separately from that of the effect.
        params->Release();
        // Done before render, because the values have to be in place when InitEffect and DoEffect
        // run.
        for (const Param& p : values) {
            set(effect, p, false);
        }
        // The graph starts from an input: a generator gets one it never reads.
        Image out = render(effect, inputs > 0 ? inputs : 1);
        // The pixels are in a buffer of their own, so the effect can go before they are returned.
        effect->Release();
        return out;
    }

    // A declared parameter with its texts copied out of the effect.
    struct Declared {
        // Its name and label pointers are null after declared returns; use the two strings below
        // instead.
        QelDeclaredParameter p;
        std::string name;
        std::string label;
    };

    // Creates the effect without rendering it and reads back what it declares. If creation fails,
    // the list is empty and form and inputs are left untouched, so callers start them at -1 to
    // make the failure visible in the next check.
    static std::vector<Declared> declared(const std::string& path, int* form, int* inputs)
    {
        std::vector<Declared> list;
        IOpenGLEffect* effect = nullptr;
        if (forms->CreateEffectFromFile(W, H, path.c_str(), QEL_SHADER_FORM_SNIFF, &effect) != 0) {
            return list;
        }
        IOpenGLEffectParameters* params = nullptr;
        effect->QueryInterface(IID_IOpenGLEffectParameters, reinterpret_cast<void**>(&params));
        *form = params->GetShaderForm();
        *inputs = params->GetDeclaredInputCount();
        // The order given by the library is kept, and tests depend on it when they look at list[0]
        // or list[1].
        for (int i = 0; i < params->GetDeclaredParameterCount(); ++i) {
            Declared d;
            // Zeroing first means that a field the library leaves alone reads as 0 and not as
            // stack contents.
            memset(&d.p, 0, sizeof(d.p));
            // The size must be filled in before the call: it tells the library how large the
            // caller's structure is.
            d.p.size = sizeof(d.p);
            params->GetDeclaredParameter(i, &d.p);
            // The texts are copied while the effect still exists, as it is released at the end of
            // this function.
            d.name = d.p.name;
            d.label = d.p.label;
            // Clearing the pointers keeps a later reader from following them into the released
            // effect.
            d.p.name = d.p.label = nullptr;
            list.push_back(d);
        }
        params->Release();
        effect->Release();
        return list;
    }

    static IOpenGLEffectEngine* engine;
    static IOpenGLEffectEngineForms* forms;
};

IOpenGLEffectEngine* ShaderFormsTest::engine = nullptr;
IOpenGLEffectEngineForms* ShaderFormsTest::forms = nullptr;

// ---------------------------------------------------------------------------
// gl-transitions against the same transitions written by hand.

struct TransitionCase {
    // The base name in the corpus tests, where it also becomes the test name. The whole-collection
    // test puts a full path here and uses it for messages. The text is not owned, so it must
    // outlive the case.
    const char* file;
    // Every uniform of the file with the default its comment gives, read by
    // hand; bools as int 0 or 1, ivecN as vecN.
    std::vector<Param> params;
    // The names declared bool or ivecN, which the hand version converts.
    std::vector<std::string> bools;
    // A name in this list or in bools has an effect only if params holds it too, since
    // hand_written walks params and looks each name up here.
    std::vector<std::string> ivecs;
};

// The gl-transitions wrapper written in the snippet form: the two images,
// read with the form's coordinates counted from the bottom row up,
// progress and ratio, and each uniform as the host parameter of that name.
std::string hand_written(const TransitionCase& c, const std::string& file_text)
{
    // The snippet form counts rows from the top and a transition from the bottom, so each reader
    // turns y over. The readers carry the names a transition calls, and the defines give progress
    // and ratio their usual spelling.
    std::string text = R"GLSL(vec4 getFromColor(vec2 uv) { return INPUT1(vec2(uv.x, 1.0 - uv.y)); }
vec4 getToColor(vec2 uv) { return INPUT2(vec2(uv.x, 1.0 - uv.y)); }
vec4 PREFIX(third)(vec2 uv) { return INPUT3(vec2(uv.x, 1.0 - uv.y)); }
#define progress PREFIX(progress)
#define ratio PREFIX(ratio)
)GLSL";
    // Each uniform turns into a define of the same name, so the body of the transition can be
    // copied without edits.
    for (const Param& p : c.params) {
        std::string value = "PREFIX(" + p.name + ")";
        for (const std::string& b : c.bools) {
            if (b == p.name) {
                // The host has no bool parameter here, so the int is turned back into one: opening
                // becomes (PREFIX(opening) != 0).
                value = "(" + value + " != 0)";
            }
        }
        for (const std::string& v : c.ivecs) {
            if (v == p.name) {
                // Integer vectors travel as float vectors and are converted on use: squaresMin of
                // kind 2 becomes ivec2(PREFIX(squaresMin)).
                value = "ivec" + std::to_string(p.kind) + "(" + value + ")"; // QEL_PARAM_VEC2 is 2
            }
        }
        text += "#define " + p.name + " " + value + "\n";
    }
    std::istringstream lines(file_text);
    bool third = false;
    for (std::string line; std::getline(lines, line);) {
        // The uniform lines are left out because the defines above replace them; keeping them
        // would declare names that are now macros. The match needs the word at the very start of
        // the line.
        if (line.compare(0, 8, "uniform ") == 0) {
            if (line.find("sampler2D") != std::string::npos) {
                third = true;
                // The 10 skips the nine letters of sampler2D and one space. For "uniform sampler2D
                // luma;" the type starts at 8, the name at 18 and the semicolon is at 22, which
                // leaves the four letters of luma.
                const size_t name = line.find("sampler2D") + 10;
                text += "#define " + line.substr(name, line.find(';') - name) + " PREFIX(third)\n";
            }
            continue;
        }
        text += line + "\n";
    }
    if (third) {
        // A sampler is a function in this version, so texture2D(luma, uv) has to become luma(uv),
        // which the define for luma turns into a call of the third reader. The macro goes in front
        // of everything, as it must be known before the body uses it.
        text = "#define texture2D(s, c) s(c)\n" + text;
    } else {
        // Two inputs only: the third reader must not exist.
        text.replace(text.find("vec4 PREFIX(third)"), text.find('\n', text.find("vec4 PREFIX(third)")) -
                                                           text.find("vec4 PREFIX(third)") + 1, "");
    }
    // Turns the host's coordinate over on the way in; the readers turn it back. With tc.y = 0.1
    // the transition sees uv.y = 0.9, and getFromColor(uv) reads the image at 0.1 again, so
    // pictures stay upright while the pattern runs from the bottom.
    text += "vec4 FUNCNAME(vec2 tc) { return transition(vec2(tc.x, 1.0 - tc.y)); }\n";
    return text;
}

// The transition at path renders as c written by hand, at two progress
// values.
void expect_as_written_by_hand(const TransitionCase& c, const std::string& path, const std::string& file_text)
{
    // A failed ASSERT in this function returns from it alone, not from the test that called it, so
    // the whole-collection loop carries on with the next file.
    IOpenGLEffectEngine* engine = ShaderFormsTest::engine;
    // The same search for sampler2D over the same text decides this and the third input on the
    // corpus side, so the number of inputs fed matches.
    const bool third = file_text.find("sampler2D") != std::string::npos;
    // Stays outside the loop because both progress values build their effect from this one file.
    testsupport::SnippetFile reference(hand_written(c, file_text), "qelfx_hand_transition");
    // Two values, one on each side of the middle, since some transitions switch behaviour halfway
    // and a single frame would miss that.
    for (float progress : { 0.3f, 0.65f }) {
        IOpenGLEffect* hand = nullptr;
        ASSERT_EQ(engine->CreateEffect(W, H, reference.path(), &hand), 0);
        hand->NewFloatParam("progress", progress);
        // The ratio is 24 / 16 = 1.5. It is registered by hand here but not set on the form's
        // side, so a wrong default for it there shows as a difference.
        hand->NewFloatParam("ratio", float(W) / float(H));
        for (const Param& p : c.params) {
            ShaderFormsTest::set(hand, p, true);
        }
        const Image want = ShaderFormsTest::render(hand, third ? 3 : 2);
        hand->Release();
        ASSERT_FALSE(want.empty()) << c.file << "\n" << joined(take_messages());

        // Progress alone is set. The remaining parameters keep the defaults that the library read
        // from the file, while the hand version had them set from c.params, so the pixels compare
        // the two readings.
        const Image got = ShaderFormsTest::render_form(path, { { "progress", QEL_PARAM_FLOAT, { progress } } });
        ASSERT_FALSE(got.empty()) << c.file << "\n" << joined(take_messages());
        // The same GLSL on the same compiler: only the order in which it
        // folds the wrapper's arithmetic may differ, by a code at 8 bits.
        EXPECT_EQ(compare(got, [&](int x, int y, int ch) { return double(channel(want, x, y, ch)); }, 1.0), "")
            << c.file << " at progress " << progress;
    }
}

// Runs the same checks once for each entry of kTransitions.
class TransitionCorpusTest : public ShaderFormsTest, public ::testing::WithParamInterface<TransitionCase> {};

TEST_P(TransitionCorpusTest, RendersAsWrittenByHandWithItsDeclaredDefaults)
{
    const TransitionCase& c = GetParam();
    const std::string path = kData + "/gl-transitions/" + c.file + ".glsl";
    const std::string file_text = read_file(path);
    ASSERT_FALSE(file_text.empty()) << path;

    // Starting at -1, a value that no check below accepts, keeps a failed creation from looking
    // like a match.
    int form = -1;
    int inputs = -1;
    const std::vector<Declared> list = declared(path, &form, &inputs);
    EXPECT_EQ(form, QEL_SHADER_FORM_GL_TRANSITION);
    const bool third = file_text.find("sampler2D") != std::string::npos;
    EXPECT_EQ(inputs, third ? 3 : 2);
    // Guards the use of list[0] below; a transition without uniforms of its own still has progress
    // in the list.
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0].name, "progress");
    EXPECT_EQ(list[0].p.flags, QEL_PARAM_HOST_ANIMATED);
    for (const Param& p : c.params) {
        const QelDeclaredParameter* found = nullptr;
        for (const Declared& d : list) {
            // Walks on after a match, so the last entry of that name would win. A name declared
            // twice is caught by the count at the end.
            found = p.name == d.name ? &d.p : found;
        }
        ASSERT_NE(found, nullptr) << p.name;
        EXPECT_EQ(found->kind, p.kind) << p.name;
        // Compares the components the case lists and no others, so a float parameter is checked on
        // its first value alone.
        for (size_t i = 0; i < p.values.size(); ++i) {
            EXPECT_FLOAT_EQ(found->default_value[i], p.values[i]) << p.name << " component " << i;
        }
    }
    // Progress counts for each file and ratio if the word appears in its text. A file with no
    // uniforms that mentions ratio must list 0 + 2 parameters.
    const size_t host_set = file_text.find("ratio") != std::string::npos ? 2 : 1;
    EXPECT_EQ(list.size(), c.params.size() + host_set) << "each uniform declared once, nothing else";

    expect_as_written_by_hand(c, path, file_text);
}

// The defaults as each file's comments give them.
const TransitionCase kTransitions[] = {
    { "fade", {}, {}, {} },
    { "wipeLeft", {}, {}, {} },
    { "wipeUp", {}, {}, {} },
    { "wipeDown", {}, {}, {} },
    { "directionalwipe", { { "direction", QEL_PARAM_VEC2, { 1.0f, -1.0f } }, { "smoothness", QEL_PARAM_FLOAT, { 0.5f } } }, {}, {} },
    { "circleopen", { { "smoothness", QEL_PARAM_FLOAT, { 0.3f } }, { "opening", QEL_PARAM_INT, { 1 } } }, { "opening" }, {} },
    { "CircleCrop", { { "bgcolor", QEL_PARAM_VEC4, { 0, 0, 0, 1 } } }, {}, {} },
    { "Bounce",
      { { "shadow_colour", QEL_PARAM_VEC4, { 0, 0, 0, 0.6f } },
        { "shadow_height", QEL_PARAM_FLOAT, { 0.075f } },
        { "bounces", QEL_PARAM_FLOAT, { 3 } } },
      {}, {} },
    { "colorphase", { { "fromStep", QEL_PARAM_VEC4, { 0, 0.2f, 0.4f, 0 } }, { "toStep", QEL_PARAM_VEC4, { 0.6f, 0.8f, 1, 1 } } }, {}, {} },
    { "rotate_scale_fade",
      { { "center", QEL_PARAM_VEC2, { 0.5f, 0.5f } },
        { "rotations", QEL_PARAM_FLOAT, { 1 } },
        { "scale", QEL_PARAM_FLOAT, { 8 } },
        { "backColor", QEL_PARAM_VEC4, { 0.15f, 0.15f, 0.15f, 1 } } },
      {}, {} },
    { "fadecolor", { { "color", QEL_PARAM_VEC3, { 0, 0, 0 } }, { "colorPhase", QEL_PARAM_FLOAT, { 0.4f } } }, {}, {} },
    { "circle", { { "center", QEL_PARAM_VEC2, { 0.5f, 0.5f } }, { "backColor", QEL_PARAM_VEC3, { 0.1f, 0.1f, 0.1f } } }, {}, {} },
    { "burn", { { "color", QEL_PARAM_VEC3, { 0.9f, 0.4f, 0.2f } } }, {}, {} },
    { "Box", { { "rectIn", QEL_PARAM_INT, { 1 } }, { "location", QEL_PARAM_INT, { 0 } } }, {}, {} },
    { "pixelize", { { "squaresMin", QEL_PARAM_VEC2, { 20, 20 } }, { "steps", QEL_PARAM_INT, { 50 } } }, {}, { "squaresMin" } },
    { "polar_function", { { "segments", QEL_PARAM_INT, { 5 } } }, {}, {} },
    { "squareswire",
      { { "squares", QEL_PARAM_VEC2, { 10, 10 } },
        { "direction", QEL_PARAM_VEC2, { 1.0f, -0.5f } },
        { "smoothness", QEL_PARAM_FLOAT, { 1.6f } } },
      {}, { "squares" } },
    { "Directional", { { "direction", QEL_PARAM_VEC2, { 0, 1 } } }, {}, {} },
    { "luma", {}, {}, {} },
    { "displacement", { { "strength", QEL_PARAM_FLOAT, { 0.5f } } }, {}, {} },
    { "cube",
      { { "persp", QEL_PARAM_FLOAT, { 0.7f } },
        { "unzoom", QEL_PARAM_FLOAT, { 0.3f } },
        { "reflection", QEL_PARAM_FLOAT, { 0.4f } },
        { "floating", QEL_PARAM_FLOAT, { 3 } } },
      {}, {} },
    { "doorway",
      { { "reflection", QEL_PARAM_FLOAT, { 0.4f } }, { "perspective", QEL_PARAM_FLOAT, { 0.4f } }, { "depth", QEL_PARAM_FLOAT, { 3 } } },
      {}, {} },
    { "kaleidoscope",
      { { "speed", QEL_PARAM_FLOAT, { 1 } }, { "angle", QEL_PARAM_FLOAT, { 1 } }, { "power", QEL_PARAM_FLOAT, { 1.5f } } },
      {}, {} },
    { "ripple", { { "amplitude", QEL_PARAM_FLOAT, { 100 } }, { "speed", QEL_PARAM_FLOAT, { 50 } } }, {}, {} },
    { "swap",
      { { "reflection", QEL_PARAM_FLOAT, { 0.4f } }, { "perspective", QEL_PARAM_FLOAT, { 0.2f } }, { "depth", QEL_PARAM_FLOAT, { 3 } } },
      {}, {} },
    { "windowslice", { { "count", QEL_PARAM_FLOAT, { 10 } }, { "smoothness", QEL_PARAM_FLOAT, { 0.5f } } }, {}, {} },
    { "Rolls", { { "type", QEL_PARAM_INT, { 0 } }, { "RotDown", QEL_PARAM_INT, { 0 } } }, { "RotDown" }, {} },
    { "SimpleZoomOut", { { "zoom_quickness", QEL_PARAM_FLOAT, { 0.8f } }, { "fade", QEL_PARAM_INT, { 1 } } }, { "fade" }, {} },
};

// Each entry becomes a test named after its file, so names must be unique and made of letters,
// digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Collection, TransitionCorpusTest, ::testing::ValuesIn(kTransitions),
                         [](const ::testing::TestParamInfo<TransitionCase>& info) {
                             return std::string(info.param.file);
                         });

// The whole collection, when the environment names a directory holding it
// (scripts/fetch_gl_transitions.sh fetches it, checked against its
// checksum; CI does so): every transition renders with its declared
// defaults as the same transition written by hand, its uniforms taken from
// its own lines. Without the directory there is nothing to run.
TEST_F(ShaderFormsTest, WholeCollectionFromTheEnvironment)
{
    const char* dir = getenv("QELFX_GL_TRANSITIONS_DIR");
    // An empty value counts as not set.
    if (!dir || !*dir) {
        GTEST_SKIP() << "QELFX_GL_TRANSITIONS_DIR is not set (scripts/fetch_gl_transitions.sh DIR fetches the "
                        "collection)";
    }
    std::vector<std::string> files;
    const std::string listing = std::string("ls '") + dir + "'/*.glsl";
    FILE* ls = popen(listing.c_str(), "r");
    ASSERT_NE(ls, nullptr);
    char line[4096];
    while (fgets(line, sizeof(line), ls)) {
        // fgets keeps the newline at the end of a path; strcspn finds it, and the string is cut
        // there.
        files.push_back(std::string(line, strcspn(line, "\n")));
    }
    pclose(ls);
    // An empty or incomplete directory fails here; without this check the loop would pass with
    // little or nothing tested.
    ASSERT_GE(files.size(), 125u) << dir;
    for (const std::string& path : files) {
        const std::string text = read_file(path);
        int form = -1;
        int inputs = -1;
        const std::vector<Declared> list = declared(path, &form, &inputs);
        // Also catches a file refused at creation, which leaves form at -1. Being in the test
        // body, this ASSERT ends the run at the first such file.
        ASSERT_EQ(form, QEL_SHADER_FORM_GL_TRANSITION) << path;
        // The path is owned by files, which outlives the case, so the bare pointer stays valid.
        TransitionCase c = { path.c_str(), {}, {}, {} };
        for (const Declared& d : list) {
            // Entries without a source line do not come from a uniform in the file. Progress and
            // ratio are registered by expect_as_written_by_hand itself and must not be added a
            // second time.
            if (d.p.line == 0) {
                continue;
            }
            // All four floats are copied whatever the kind; set hands over those the kind needs.
            c.params.push_back({ d.name, d.p.kind, std::vector<float>(d.p.default_value, d.p.default_value + 4) });
        }
        std::istringstream lines(text);
        // The declared list gives a bool as an int and an ivec as a vec, so the original type has
        // to be read from the uniform line itself.
        for (std::string l; std::getline(lines, l);) {
            std::istringstream words(l);
            std::string uniform, type, name;
            words >> uniform >> type >> name;
            // Cuts off what sticks to the name: "fade;" and "fade;//" both give "fade".
            name = name.substr(0, name.find_first_of(";/"));
            if (uniform == "uniform" && type == "bool") {
                c.bools.push_back(name);
            } else if (uniform == "uniform" && type.compare(0, 4, "ivec") == 0) {
                c.ivecs.push_back(name);
            }
        }
        expect_as_written_by_hand(c, path, text);
    }
}

// Which way up: the form counts uv from the bottom row, so a wipe upwards
// first covers the host's last rows; the images themselves stay upright.
TEST_F(ShaderFormsTest, TransitionCoordinatesCountFromTheBottomRowAndInputsStayUpright)
{
    // A quarter covers whole rows and columns, so no pixel centre lies on the edge of the wipe and
    // the comparison can ask for exact bytes.
    const float progress = 0.25f;
    const Image up = render_form(kData + "/gl-transitions/wipeUp.glsl", { { "progress", QEL_PARAM_FLOAT, { progress } } });
    ASSERT_FALSE(up.empty()) << joined(take_messages());
    EXPECT_EQ(compare(up,
                      [&](int x, int y, int c) {
                          // Row 15 has v = 1 - 15.5 / 16 = 0.03125 and row 12 has 0.21875, both
                          // below 0.25, while row 11 has 0.28125. Image 1 is therefore expected in
                          // rows 12 to 15. It is read at the unflipped y, which is what checks
                          // that the picture is upright.
                          const double v = 1.0 - (y + 0.5) / H; // the form's uv.y
                          return double(channel(kImages[v < progress ? 1 : 0], x, y, c));
                      },
                      0.0),
              "");
    const Image left = render_form(kData + "/gl-transitions/wipeLeft.glsl", { { "progress", QEL_PARAM_FLOAT, { progress } } });
    ASSERT_FALSE(left.empty());
    EXPECT_EQ(compare(left,
                      [&](int x, int y, int c) {
                          const double u = (x + 0.5) / W;
                          // 1 - u falls below 0.25 from column 18 on, where u = 18.5 / 24 = 0.77,
                          // so the last six columns show image 1.
                          return double(channel(kImages[1.0 - u < progress ? 1 : 0], x, y, c));
                      },
                      0.0),
              "");
}

// ---------------------------------------------------------------------------
// ISF and Shadertoy files against CPU references.

struct CpuCase {
    // Path below kData with its folder and extension; the extension matters because the form is
    // sniffed.
    const char* file;
    std::vector<Param> values; // set before the frame
    // 0 to 1 per channel at output pixel (x, y), host row order.
    std::function<double(int, int, int)> expected;
};

// The coordinate of the pixel centre, from 0.5 / 24 = 0.021 in the first column to 0.979 in the
// last.
double u_of(int x)
{
    return (x + 0.5) / W;
}

// Counts from the bottom row as the forms do, while y is the host's row from the top: row 0 gives
// 0.96875, row 15 gives 0.03125.
double v_of(int y)
{
    return 1.0 - (y + 0.5) / H;
}

// Takes the host's row as it is, without turning it over, because inputs are expected upright in
// the output.
double a_of(int image, int x, int y, int c)
{
    return channel(kImages[image], x, y, c) / 255.0;
}

// Lets a reference be written as one colour although compare asks for one channel at a time; c
// must be 0 to 3.
double rgba(int c, double r, double g, double b, double a)
{
    const double v[4] = { r, g, b, a };
    return v[c];
}

class CpuReferenceTest : public ShaderFormsTest, public ::testing::WithParamInterface<CpuCase> {};

TEST_P(CpuReferenceTest, RendersItsCpuReference)
{
    const CpuCase& c = GetParam();
    // Cases with no values render with the defaults of the file, so their references hold those
    // defaults too.
    const Image got = render_form(kData + "/" + c.file, c.values);
    ASSERT_FALSE(got.empty()) << joined(take_messages());
    // 8-bit output of float arithmetic: one code of rounding.
    EXPECT_EQ(compare(got, [&](int x, int y, int ch) { return 255.0 * c.expected(x, y, ch); }, 1.0), "") << c.file;
}

// The values set are chosen to differ from what the shader would show without them. For
// isf/channel.fs the mode is set to 0 while its declared default is 2, so a setter without effect
// would fail the comparison. In the checker case, pixel (0, 15) lies in the bottom left cell: 0 /
// 4 + 0 / 4 is even and gives 1.0.
const CpuCase kCpuCases[] = {
    { "isf/solid.fs", {}, [](int, int, int c) { return rgba(c, 0.2, 0.4, 0.6, 1.0); } },
    { "isf/invert.fs", {}, [](int x, int y, int c) { return c == 3 ? 1.0 : 1.0 - a_of(0, x, y, c); } },
    { "isf/coordinates.fs", {}, [](int x, int y, int c) { return rgba(c, u_of(x), v_of(y), 0.25, 1.0); } },
    { "isf/rendersize.fs", {}, [](int x, int y, int c) { return rgba(c, u_of(x), v_of(y), W / 100.0, 1.0); } },
    { "isf/brightness.fs", { { "brightness", QEL_PARAM_FLOAT, { 0.8f } } },
      [](int x, int y, int c) { return c == 3 ? 1.0 : 0.8 * a_of(0, x, y, c); } },
    { "isf/threshold.fs", {},
      [](int x, int y, int c) { return c == 3 ? 1.0 : (a_of(0, x, y, 0) >= 0.5 ? 0.0 : 1.0); } },
    { "isf/blend.fs", {}, [](int x, int y, int c) { return 0.75 * a_of(0, x, y, c) + 0.25 * a_of(1, x, y, c); } },
    { "isf/distance.fs", {},
      [](int x, int y, int c) { return c == 3 ? 1.0 : std::min(1.0, std::hypot(u_of(x) - 0.25, v_of(y) - 0.75)); } },
    { "isf/channel.fs", { { "mode", QEL_PARAM_INT, { 0 } } },
      [](int x, int y, int c) { return c == 3 ? 1.0 : a_of(0, x, y, 0); } },
    { "isf/clock.fs",
      { { "TIME", QEL_PARAM_FLOAT, { 2.25f } }, { "FRAMEINDEX", QEL_PARAM_INT, { 51 } }, { "TIMEDELTA", QEL_PARAM_FLOAT, { 0.5f } } },
      [](int, int, int c) { return rgba(c, 0.25, 0.2, 0.5, 1.0); } },
    { "shadertoy/coordinates.glsl", {}, [](int x, int y, int c) { return rgba(c, u_of(x), v_of(y), 0.5, 1.0); } },
    { "shadertoy/channel.glsl", {}, [](int x, int y, int c) { return a_of(0, x, y, c); } },
    { "shadertoy/time.glsl", { { "iTime", QEL_PARAM_FLOAT, { 1.75f } } },
      [](int, int, int c) { return rgba(c, 0.75, 0.0, 0.0, 1.0); } },
    { "shadertoy/frame.glsl", { { "iFrame", QEL_PARAM_INT, { 50 } }, { "iTimeDelta", QEL_PARAM_FLOAT, { 0.25f } } },
      [](int, int, int c) { return rgba(c, 0.5, 0.25, 0.0, 1.0); } },
    { "shadertoy/mouse.glsl", { { "iMouse", QEL_PARAM_VEC4, { 4.5f, 3.5f, 5.0f, 0.0f } } },
      [](int x, int y, int c) {
          // H - y - 0.5 is the pixel centre counted from the bottom. The offsets from the mouse at
          // (4.5, 3.5) come out as the whole numbers x - 4 and 12 - y, so the disc is centred on
          // column 4, row 12.
          const double d = std::hypot(x + 0.5 - 4.5, (H - y - 0.5) - 3.5);
          // A squared distance made of whole numbers cannot be 6.25, so no pixel lies exactly on
          // the radius 2.5 and rounding cannot flip one.
          return rgba(c, d <= 2.5 ? 1.0 : 0.0, 0.5, 0.0, 1.0);
      } },
    { "shadertoy/blend.glsl", {}, [](int x, int y, int c) { return 0.5 * (a_of(0, x, y, c) + a_of(1, x, y, c)); } },
    { "shadertoy/checker.glsl", {},
      [](int x, int y, int c) { return c == 3 ? 1.0 : 1.0 - ((x / 4 + (H - 1 - y) / 4) % 2); } },
    { "shadertoy/alpha.glsl", {}, [](int, int, int c) { return rgba(c, 0.2, 0.4, 0.6, 1.0); } },
    { "shadertoy/swizzle.glsl", {}, [](int x, int y, int c) { return c == 3 ? 1.0 : a_of(0, x, y, 2 - c); } },
    { "shadertoy/resolution.glsl", {}, [](int, int, int c) { return rgba(c, W / 100.0, H / 100.0, 1.0, 1.0); } },
};

INSTANTIATE_TEST_SUITE_P(Files, CpuReferenceTest, ::testing::ValuesIn(kCpuCases),
                         [](const ::testing::TestParamInfo<CpuCase>& info) {
                             std::string name = info.param.file;
                             for (char& ch : name) {
                                 // The cast matters because isalnum is undefined for negative char
                                 // values.
                                 ch = isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name;
                         });

// Checks what a host would read to build its controls, without rendering anything.
TEST_F(ShaderFormsTest, IsfAndShadertoyDeclareTheirInputsRangesLabelsAndHostSetParameters)
{
    int form = -1;
    int inputs = -1;
    std::vector<Declared> list = declared(kData + "/isf/threshold.fs", &form, &inputs);
    EXPECT_EQ(form, QEL_SHADER_FORM_ISF);
    EXPECT_EQ(inputs, 1);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "level");
    // The sum is 2 when both flags are set, so the parameter has a lower and an upper bound.
    EXPECT_EQ(list[0].p.has_minimum + list[0].p.has_maximum, 2);
    EXPECT_EQ(list[0].p.maximum[0], 1.0f);
    EXPECT_EQ(list[1].name, "invert");
    EXPECT_EQ(list[1].p.kind, QEL_PARAM_INT);
    // An ISF bool arrives as an int parameter, here with true as its default 1. The threshold
    // reference above depends on that: it expects 0 where the input reaches 0.5.
    EXPECT_EQ(list[1].p.default_value[0], 1.0f);

    list = declared(kData + "/isf/channel.fs", &form, &inputs);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].p.kind, QEL_PARAM_INT);
    // A choice among three values: the default is 2 and the range runs from 0 to 2, with both ends
    // included.
    EXPECT_EQ(list[0].p.default_value[0], 2.0f);
    EXPECT_EQ(list[0].p.minimum[0], 0.0f);
    EXPECT_EQ(list[0].p.maximum[0], 2.0f);

    list = declared(kData + "/isf/solid.fs", &form, &inputs);
    // One entry, the colour itself: RENDERSIZE is not listed for this file, whereas rendersize.fs
    // below does list it.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].label, "Fill");
    EXPECT_EQ(list[0].p.kind, QEL_PARAM_VEC4);
    EXPECT_EQ(inputs, 0);

    list = declared(kData + "/isf/rendersize.fs", &form, &inputs);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "RENDERSIZE");
    // Marks a default taken from the size given at creation, which is why the values below are W
    // and H.
    EXPECT_EQ(list[0].p.flags, QEL_PARAM_FROM_OUTPUT_SIZE);
    EXPECT_EQ(list[0].p.default_value[0], float(W));
    EXPECT_EQ(list[0].p.default_value[1], float(H));

    list = declared(kData + "/shadertoy/frame.glsl", &form, &inputs);
    EXPECT_EQ(form, QEL_SHADER_FORM_SHADERTOY);
    EXPECT_EQ(inputs, 0);
    // Three entries, none of them iTime, so the list does not carry the whole set of Shadertoy
    // names for each file.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "iResolution");
    EXPECT_EQ(list[0].p.default_value[2], 1.0f);
    EXPECT_EQ(list[1].name, "iTimeDelta");
    EXPECT_EQ(list[1].p.flags, QEL_PARAM_HOST_ANIMATED);
    EXPECT_EQ(list[2].name, "iFrame");
    EXPECT_EQ(list[2].p.kind, QEL_PARAM_INT);

    // Called for the input count; the returned list is not needed.
    declared(kData + "/shadertoy/blend.glsl", &form, &inputs);
    EXPECT_EQ(inputs, 2);
}

// A host's own value replaces a default that follows the output size.
TEST_F(ShaderFormsTest, ResolutionSetByTheHostReplacesTheOutputSize)
{
    const Image got = render_form(kData + "/shadertoy/resolution.glsl", { { "iResolution", QEL_PARAM_VEC3, { 50, 25, 0.5f } } });
    ASSERT_FALSE(got.empty());
    // 50 and 25 over 100 give 0.5 and 0.25, and the third component passes through as 0.5. The
    // output size would have given 0.24, 0.16 and 1.0, far outside the tolerance.
    EXPECT_EQ(compare(got, [](int, int, int c) { return 255.0 * rgba(c, 0.5, 0.25, 0.5, 1.0); }, 1.0), "");
}

// ---------------------------------------------------------------------------
// Refusals, errors at the user's lines, the form told from a file.

struct RefusalCase {
    // Part of the temporary file's name and the test's name, so it must be unique in the table.
    const char* name;
    const char* stem; // the file's name ends so; the form is sniffed
    std::string text;
    // What follows the path in the message, including its leading colon or space, so a line number
    // can be part of it as in ":2: the uniform".
    std::string logged;
};

class RefusalTest : public ShaderFormsTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, IsRefusedAtCreationWithOneLineNamingIt)
{
    const RefusalCase& c = GetParam();
    const std::string path = std::string("/tmp/qelfx_refused_") + c.name + c.stem;
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // library opens the file.
    std::ofstream(path) << c.text;
    // Starts as a non-null pointer that must not be used, so that the null check below proves the
    // call cleared it on refusal.
    IOpenGLEffect* effect = reinterpret_cast<IOpenGLEffect*>(this);
    EXPECT_EQ(forms->CreateEffectFromFile(W, H, path.c_str(), QEL_SHADER_FORM_SNIFF, &effect), 1);
    EXPECT_EQ(effect, nullptr);
    const std::vector<std::string> messages = take_messages();
    // Counts the refusals separately from checking the text: one cause must not be reported twice,
    // for instance by both the parser and the caller.
    int lines = 0;
    for (const std::string& m : messages) {
        lines += m.find("CreateEffectFromFile refused") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(lines, 1) << joined(messages);
    EXPECT_TRUE(any_contains(messages, "CreateEffectFromFile refused: " + path + c.logged)) << joined(messages);
    remove(path.c_str());
}

// An array, so a header has to be a std::string before the two can be joined with +; two literals
// cannot be added.
const char kIsfMain[] = "void main() { gl_FragColor = vec4(1.0); }\n";

INSTANTIATE_TEST_SUITE_P(
    Table, RefusalTest,
    ::testing::Values(
        RefusalCase{ "IsfPasses", ".fs", std::string("/*{ \"PASSES\": [ { \"TARGET\": \"a\" }, {} ] }*/\n") + kIsfMain,
                     ": the ISF file declares PASSES (2 render passes), which the library cannot render" },
        RefusalCase{ "IsfPersistent", ".fs",
                     std::string("/*{ \"PASSES\": [ { \"PERSISTENT\": true } ] }*/\n") + kIsfMain,
                     ": the ISF file declares PERSISTENT buffers, which the library cannot render" },
        RefusalCase{ "IsfTarget", ".fs", std::string("/*{ \"PASSES\": [ { \"TARGET\": \"buf\" } ] }*/\n") + kIsfMain,
                     ": the ISF file declares PASSES with a TARGET buffer, which the library cannot render" },
        RefusalCase{ "IsfAudio", ".fs",
                     std::string("/*{ \"INPUTS\": [ { \"NAME\": \"sound\", \"TYPE\": \"audioFFT\" } ] }*/\n") + kIsfMain,
                     ": the ISF file declares the audio input sound, which the library cannot render" },
        RefusalCase{ "IsfBrokenHeader", ".fs", std::string("/*{ \"INPUTS\": [ }*/\n") + kIsfMain,
                     ": the ISF header is no JSON object: line 1: expected a value" },
        RefusalCase{ "IsfNoHeader", ".fs", kIsfMain,
                     ": the ISF file does not open with its JSON header in a /* */ comment" },
        RefusalCase{ "ShadertoyBuffers", ".glsl",
                     "void mainImage(out vec4 c, in vec2 p) { c = vec4(1.0); }\n"
                     "void mainImage(out vec4 c, in vec2 p) { c = texture(iChannel0, p); }\n",
                     ": the Shadertoy shader uses buffers (more than one mainImage pass), which the library cannot "
                     "render" },
        RefusalCase{ "ShadertoyCubeMap", ".glsl",
                     "void mainImage(out vec4 c, in vec2 p) { c = vec4(1.0); }\n"
                     "void mainCubemap(out vec4 c, in vec2 p, in vec3 o, in vec3 d) { c = vec4(d, 1.0); }\n",
                     ": the Shadertoy shader uses a cube map pass (mainCubemap), which the library cannot render" },
        RefusalCase{ "ShadertoySound", ".glsl",
                     "void mainImage(out vec4 c, in vec2 p) { c = vec4(1.0); }\n"
                     "vec2 mainSound(int s, float t) { return vec2(sin(t)); }\n",
                     ": the Shadertoy shader uses a sound pass (mainSound), which the library cannot render" },
        RefusalCase{ "ShadertoyCubeChannel", ".glsl",
                     "uniform samplerCube sky;\nvoid mainImage(out vec4 c, in vec2 p) { c = vec4(1.0); }\n",
                     ": the Shadertoy shader uses cube map channels (samplerCube), which the library cannot render" },
        RefusalCase{ "TransitionMatrix", ".glsl",
                     "uniform mat3 warp; // = mat3(1.0)\nvec4 transition(vec2 uv) { return getToColor(uv); }\n",
                     ":1: a uniform of type mat3 is not supported (float, int, bool, vec2 to vec4, ivec2 to ivec4, "
                     "sampler2D are)" },
        RefusalCase{ "TransitionReservedName", ".glsl",
                     "uniform float smoothness; // = 0.3\nuniform bool gl_flag; // = true\n"
                     "vec4 transition(vec2 uv) { return getToColor(uv); }\n",
                     ":2: the uniform gl_flag cannot be a parameter (a GLSL identifier without __, not starting "
                     "with gl_)" },
        RefusalCase{ "Missing", ".glsl", "", " cannot be read" }),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// A shader that its form accepts but the GLSL compiler rejects, with the position and text
// expected in the log.
struct ErrorCase {
    const char* name;
    const char* stem;
    std::string text;
    std::string logged; // after "<path>:"
};

class ErrorLineTest : public ShaderFormsTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ErrorLineTest, CompileErrorsNameTheLineTheUserWrote)
{
    const ErrorCase& c = GetParam();
    const std::string path = std::string("/tmp/qelfx_error_") + c.name + c.stem;
    std::ofstream(path) << c.text;
    IOpenGLEffect* effect = nullptr;
    // Creation has to succeed, since the mistakes in these files are found later, when the shader
    // is compiled.
    ASSERT_EQ(forms->CreateEffectFromFile(W, H, path.c_str(), QEL_SHADER_FORM_SNIFF, &effect), 0);
    IOpenGLEffectParameters* params = nullptr;
    effect->QueryInterface(IID_IOpenGLEffectParameters, reinterpret_cast<void**>(&params));
    const int inputs = params->GetDeclaredInputCount();
    params->Release();
    // Drops what creation logged, so the checks below see the messages of the rendering step
    // alone.
    take_messages();
    EXPECT_TRUE(render(effect, inputs > 0 ? inputs : 1).empty());
    effect->Release();
    const std::vector<std::string> messages = take_messages();
    EXPECT_TRUE(any_contains(messages, path + ":" + c.logged)) << joined(messages);
    // The form's wrapper adds lines around the user's text. An error placed in that added part
    // would point to code the user cannot see.
    EXPECT_FALSE(any_contains(messages, "in the text added for its form")) << joined(messages);
    remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ErrorLineTest,
    ::testing::Values(
        ErrorCase{ "Transition", ".glsl",
                   "// Author: someone\n"
                   "uniform float smoothness; // = 0.5\n"
                   "\n"
                   "vec4 transition(vec2 uv) {\n"
                   "  return mix(getFromColor(uv), getToColor(uv), progres * smoothness);\n"
                   "}\n",
                   "5:48: error: `progres' undeclared" },
        ErrorCase{ "TransitionParameterMisused", ".glsl",
                   "uniform float smoothness; // = 0.5\n"
                   "vec4 transition(vec2 uv) {\n"
                   "  smoothness = 1.0;\n"
                   "  return getToColor(uv);\n"
                   "}\n",
                   "3:" },
        ErrorCase{ "Shadertoy", ".glsl",
                   "void mainImage(out vec4 fragColor, in vec2 fragCoord)\n"
                   "{\n"
                   "    fragColor = vec4(fragCoord / iResolution.xy, tim, 1.0);\n"
                   "}\n",
                   "3:50: error: `tim' undeclared" },
        ErrorCase{ "Isf", ".fs",
                   "/*{\n"
                   "  \"INPUTS\": [ { \"NAME\": \"amount\", \"TYPE\": \"float\", \"DEFAULT\": 0.5 } ]\n"
                   "}*/\n"
                   "void main()\n"
                   "{\n"
                   "    gl_FragColor = vec4(amount, amoutn, 0.0, 1.0);\n"
                   "}\n",
                   "6:33: error: `amoutn' undeclared" }),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// The path is never opened by the test: text is passed along with it, so a made-up name is enough.
struct SniffCase {
    const char* name;
    std::string path;
    std::string text;
    kelvo::ShaderForm form;
};

// Needs neither engine nor GL, so it derives from the plain gtest class and not from
// ShaderFormsTest.
class SniffTest : public ::testing::TestWithParam<SniffCase> {};

TEST_P(SniffTest, TellsTheForm)
{
    EXPECT_EQ(kelvo::sniff_shader_form(GetParam().path, GetParam().text), GetParam().form);
}

// The cases fix which sign wins. FUNCNAME outweighs a helper called transition, and a mention
// inside a comment does not count. An ISF header is recognised under another extension and after a
// blank line, an ISF file without a header by its extension in either case, and a comment that is
// not JSON is no header.
INSTANTIATE_TEST_SUITE_P(
    Table, SniffTest,
    ::testing::Values(
        SniffCase{ "Snippet", "a.frag", "vec4 FUNCNAME(vec2 tc) { return INPUT(tc); }", kelvo::ShaderForm::SNIPPET },
        SniffCase{ "SnippetMentioningTransitionInAComment", "a.frag",
                   "// not vec4 transition(vec2 uv)\nvec4 FUNCNAME(vec2 tc) { return INPUT(tc); }",
                   kelvo::ShaderForm::SNIPPET },
        SniffCase{ "SnippetWithAHelperNamedTransition", "a.frag",
                   "vec4 transition(vec2 uv) { return vec4(uv, 0.0, 1.0); }\nvec4 FUNCNAME(vec2 tc) { return "
                   "transition(tc); }",
                   kelvo::ShaderForm::SNIPPET },
        SniffCase{ "Transition", "t.glsl", "vec4 transition (vec2 uv) { return getToColor(uv); }",
                   kelvo::ShaderForm::GL_TRANSITION },
        SniffCase{ "TransitionAnyName", "t.txt", "vec4 transition(vec2 uv) { return getToColor(uv); }",
                   kelvo::ShaderForm::GL_TRANSITION },
        SniffCase{ "Shadertoy", "s.glsl", "void mainImage( out vec4 c, in vec2 p ) { c = vec4(1.0); }",
                   kelvo::ShaderForm::SHADERTOY },
        SniffCase{ "IsfByHeader", "x.frag", "\n/*{ \"INPUTS\": [] }*/\nvoid main() {}", kelvo::ShaderForm::ISF },
        SniffCase{ "IsfByName", "x.FS", "void main() { gl_FragColor = vec4(1.0); }", kelvo::ShaderForm::ISF },
        SniffCase{ "PlainCommentIsNoHeader", "x.frag", "/* a comment */\nvec4 FUNCNAME(vec2 tc) { return INPUT(tc); }",
                   kelvo::ShaderForm::SNIPPET }),
    [](const ::testing::TestParamInfo<SniffCase>& info) { return std::string(info.param.name); });

} // namespace
