// Parameter declarations in a snippet's comments: a table of declarations
// that parse (every kind, value form and attribute), a table of ones that
// are skipped with the message naming file, line and what was expected,
// and a snippet mixing both, whose good declarations still count. The
// values a GLSL compiler would make of the same text are not compared
// here: the effect and form tests render them.
#include "kelvo/param_declarations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kelvo::DeclaredParameter;
using kelvo::ParamKind;

// One row of the table of declarations that must parse. The vectors hold one number per component
// of the kind, so a range given as a single number for a vec3 is written out three times here.
// default_value is compared in full for every row, so it must be filled even when the line
// declares no default.
struct GoodCase {
    const char* name;
    std::string line;
    ParamKind kind;
    std::string param;
    std::vector<float> default_value;
    std::vector<float> minimum; // empty: none declared
    std::vector<float> maximum;
    std::vector<float> step;
    std::string label;
};

// Copies the leading count floats into a vector, so one comparison against a row checks both the
// length and the values. The array must hold at least count floats, since nothing here checks it.
std::vector<float> first(const float* values, unsigned count)
{
    return std::vector<float>(values, values + count);
}

class GoodDeclarationTest : public ::testing::TestWithParam<GoodCase> {};

TEST_P(GoodDeclarationTest, Parses)
{
    const GoodCase& c = GetParam();
    std::vector<std::string> errors;
    const std::vector<DeclaredParameter> got =
        kelvo::parse_param_declarations("vec4 FUNCNAME(vec2 tc) { return INPUT(tc); }\n" + c.line + "\n", "s.frag",
                                        &errors);
    EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : errors[0]);
    // This has to stop the test on failure, because got[0] is read next and must exist.
    ASSERT_EQ(got.size(), 1u);
    const DeclaredParameter& p = got[0];
    // The component count comes from the row and not from the parsed result, so a wrongly parsed
    // kind can't shorten the comparisons below.
    const unsigned n = kelvo::param_components(c.kind);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.name, c.param);
    EXPECT_EQ(p.line, 2u);
    // The floats are compared exactly, with no tolerance: 1e-3 in the text has to give the same
    // float as 0.001f in the table.
    EXPECT_EQ(first(p.default_value, n), c.default_value);
    // An empty vector in the row means the flag must be false. The flags are checked apart from
    // the values, so an attribute the parser missed still fails here although its value comparison
    // is then skipped.
    EXPECT_EQ(p.has_minimum, !c.minimum.empty());
    EXPECT_EQ(p.has_maximum, !c.maximum.empty());
    EXPECT_EQ(p.has_step, !c.step.empty());
    if (p.has_minimum) {
        EXPECT_EQ(first(p.minimum, n), c.minimum);
    }
    if (p.has_maximum) {
        EXPECT_EQ(first(p.maximum, n), c.maximum);
    }
    if (p.has_step) {
        EXPECT_EQ(first(p.step, n), c.step);
    }
    EXPECT_EQ(p.label, c.label);
    // Unused components must be zero: a vec2 has components 2 and 3 checked, while a vec4 has none
    // left to check.
    for (unsigned i = n; i < 4; ++i) {
        EXPECT_EQ(p.default_value[i], 0.0f) << "component " << i << " past the kind";
    }
}

// After the kind and name, the columns are default, minimum, maximum and step, whatever order the
// text uses: "max 12 = -3 min -60" gives {-3}, {-60}, {12}. A missing label falls back to the
// parameter's name, but an explicitly empty one stays empty. The int row uses -16777216, minus 2
// to the 24th, because a float holds all whole numbers up to that magnitude exactly.
INSTANTIATE_TEST_SUITE_P(
    Table, GoodDeclarationTest,
    ::testing::Values(
        GoodCase{ "FloatAllAttributes", "// @param float strength = 0.5 min 0 max 1 step 0.01 label \"Strength\"",
                  ParamKind::FLOAT, "strength", { 0.5f }, { 0.0f }, { 1.0f }, { 0.01f }, "Strength" },
        GoodCase{ "AttributesInAnyOrder", "//@param float g label \"Gain (dB)\" max 12 = -3 min -60",
                  ParamKind::FLOAT, "g", { -3.0f }, { -60.0f }, { 12.0f }, {}, "Gain (dB)" },
        GoodCase{ "NoDefaultIsZeroAndLabelIsName", "  // @param float plain", ParamKind::FLOAT, "plain", { 0.0f },
                  {}, {}, {}, "plain" },
        GoodCase{ "AfterCode", "float k = 1.0; // @param int taps = 3 min 1 max 8 step 1", ParamKind::INT, "taps",
                  { 3.0f }, { 1.0f }, { 8.0f }, { 1.0f }, "taps" },
        GoodCase{ "IntNegative", "// @param int shift = -16777216", ParamKind::INT, "shift", { -16777216.0f }, {},
                  {}, {}, "shift" },
        GoodCase{ "GlslNumberForms", "// @param float f = .5 min -1. max 2.0f step 1e-3", ParamKind::FLOAT, "f",
                  { 0.5f }, { -1.0f }, { 2.0f }, { 0.001f }, "f" },
        GoodCase{ "BoolWordsAsNumbers", "// @param int on = true max true min false", ParamKind::INT, "on",
                  { 1.0f }, { 0.0f }, { 1.0f }, {}, "on" },
        GoodCase{ "Vec2List", "// @param vec2 centre = (0.25, 0.75) label \"Centre\"", ParamKind::VEC2, "centre",
                  { 0.25f, 0.75f }, {}, {}, {}, "Centre" },
        GoodCase{ "Vec3ConstructorAndScalarRange", "// @param vec3 tint = vec3(1, 0.9, 0.8) min 0 max 1",
                  ParamKind::VEC3, "tint", { 1.0f, 0.9f, 0.8f }, { 0, 0, 0 }, { 1, 1, 1 }, {}, "tint" },
        GoodCase{ "Vec4OneNumberFillsAll", "// @param vec4 colour = vec4(0.5) max (1, 1, 1, 2)", ParamKind::VEC4,
                  "colour", { 0.5f, 0.5f, 0.5f, 0.5f }, {}, { 1, 1, 1, 2 }, {}, "colour" },
        GoodCase{ "EmptyLabel", "// @param vec2 p = 1 label \"\"", ParamKind::VEC2, "p", { 1, 1 }, {}, {}, {}, "" }),
    [](const ::testing::TestParamInfo<GoodCase>& info) { return std::string(info.param.name); });

// One row of the table of declarations that must be refused, with the end of the message it should
// give. The whole message is compared, so rewording it in the parser means changing these rows
// too.
struct BadCase {
    const char* name;
    std::string line;
    std::string message; // after "s.frag:2: parameter declaration skipped: expected "
};

class BadDeclarationTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadDeclarationTest, IsSkippedWithItsLineAndWhatWasExpected)
{
    std::vector<std::string> errors;
    const std::vector<DeclaredParameter> got =
        kelvo::parse_param_declarations("// @param float before = 1\n" + GetParam().line + "\n", "s.frag", &errors);
    // A bad line must report exactly one error, so the parser may not go on to complain about the
    // rest of the same declaration.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "s.frag:2: parameter declaration skipped: expected " + GetParam().message);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, "before");
}

// The text after "found" is what remains of the line where parsing stopped: "x = 1 maximum 2" gets
// as far as the value and quotes "maximum 2", and a line that has run out gives "the end of the
// line". 16777217 is the first whole number a float can't hold, one above the accepted limit.
// DeclaredTwice repeats a float's name as an int, so names must be unique across kinds.
INSTANTIATE_TEST_SUITE_P(
    Table, BadDeclarationTest,
    ::testing::Values(
        BadCase{ "UnknownKind", "// @param double x = 1",
                 "a kind (float, int, vec2, vec3 or vec4), found \"double x = 1\"" },
        BadCase{ "NoName", "// @param float", "a name, found the end of the line" },
        BadCase{ "ReservedName", "// @param float gl_x", "a name the snippet may use (not starting with gl_, no "
                                                         "__, not offset), found \"gl_x\"" },
        BadCase{ "TheOffsetTable", "// @param vec2 offset", "a name the snippet may use (not starting with gl_, "
                                                            "no __, not offset), found \"offset\"" },
        BadCase{ "KindAsName", "// @param float vec3", "a name the snippet may use (not starting with gl_, no "
                                                       "__, not offset), found \"vec3\"" },
        BadCase{ "NoValueAfterEquals", "// @param float x = min 0", "a value after =, found \"min 0\"" },
        BadCase{ "FractionForInt", "// @param int n = 2.5", "a whole number after =, found \"2.5\"" },
        BadCase{ "IntTooLarge", "// @param int n = 16777217",
                 "a whole number of at most 16777216 in magnitude after =, found \"16777217\"" },
        BadCase{ "HexNumber", "// @param float x = 0x10", "a number after =, found \"0x10\"" },
        BadCase{ "WrongComponentCount", "// @param vec3 c = (1, 2)",
                 "1 or 3 numbers for a vec3, not 2 after =, found the end of the line" },
        BadCase{ "UnclosedList", "// @param vec2 c = (1, 2", ", or ) after =, found the end of the line" },
        BadCase{ "UnknownAttribute", "// @param float x = 1 maximum 2", "=, min, max, step or label, found "
                                                                        "\"maximum 2\"" },
        BadCase{ "UnquotedLabel", "// @param float x label Gain", "a label in double quotes after label, found "
                                                                  "\"Gain\"" },
        BadCase{ "MinimumAboveMaximum", "// @param float x min 2 max 1",
                 "a maximum not below the minimum, found \"max 1\"" },
        BadCase{ "DeclaredTwice", "// @param int before", "a name not declared before, found \"before\"" }),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

TEST(ParamDeclarations, OrdinaryCommentsAndCodeDeclareNothing)
{
    std::vector<std::string> errors;
    // Near misses: the word param without its @, a block comment, a longer word that starts with
    // @param, and a real uniform followed by a comment. The text also ends without a newline. None
    // of these may produce an error either, since they aren't failed declarations.
    const std::string text = "// a comment mentioning param float x\n"
                             "/* @param float y */\n"
                             "// @parameters float z\n"
                             "uniform float w; // = 1.0\n"
                             "vec4 FUNCNAME(vec2 tc) { return INPUT(tc); }";
    EXPECT_TRUE(kelvo::parse_param_declarations(text, "s.frag", &errors).empty());
    EXPECT_TRUE(errors.empty());
}

TEST(ParamDeclarations, SkippedOnesLeaveTheOthersInOrderUpToTwelveAKind)
{
    std::string text;
    for (int i = 0; i < 13; ++i) {
        text += "// @param vec2 v" + std::to_string(i) + "\n";
    }
    text += "// @param float broken = \n// @param float after = 2\r\n";
    std::vector<std::string> errors;
    const std::vector<DeclaredParameter> got = kelvo::parse_param_declarations(text, "dir/s.frag", &errors);
    // Twelve vec2 parameters plus the float named after. The float is accepted although the vec2
    // limit has been reached, because the limit is counted per kind.
    ASSERT_EQ(got.size(), 13u);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(got[i].name, "v" + std::to_string(i));
        EXPECT_EQ(got[i].line, unsigned(i + 1));
    }
    EXPECT_EQ(got[12].name, "after");
    EXPECT_EQ(got[12].default_value[0], 2.0f);
    EXPECT_EQ(got[12].line, 15u);
    ASSERT_EQ(errors.size(), 2u);
    // Here the quoted text is the whole declaration from @param on, unlike the syntax errors,
    // which quote from the point of failure.
    EXPECT_EQ(errors[0], "dir/s.frag:13: parameter declaration skipped: expected at most 12 parameters of kind vec2, "
                         "found \"@param vec2 v12\"");
    EXPECT_EQ(errors[1], "dir/s.frag:14: parameter declaration skipped: expected a number after =, found the end "
                         "of the line");
}

} // namespace
