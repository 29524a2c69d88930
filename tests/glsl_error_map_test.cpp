// Mapping compiler messages about an assembled program back to snippet files:
// a table of log lines in the forms the mapper understands and in forms it
// must leave alone, the edges of a snippet's extent, several snippets, and
// the line count of a snippet text; identifiers the assembly made, named
// back the way the snippet wrote them.
#include "kelvo/glsl_error_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kelvo::SnippetSource;

// One log and the messages expected from it, in log order; an empty list means that no line may be
// mapped. The name becomes part of the test's name, so it has to be unique within its table and
// made of letters and digits.
struct MapCase {
    const char* name;
    std::string log;
    std::vector<std::string> expected;
};

// Snippet "a.frag" spans program lines 10 to 14, "b.frag" lines 20 to 21.
const std::vector<SnippetSource> kSnippets = { { 10, 5, "a.frag", "", {}, "" }, { 20, 2, "b.frag", "", {}, "" } };

class MapSnippetErrorsTest : public ::testing::TestWithParam<MapCase> {};

TEST_P(MapSnippetErrorsTest, Maps)
{
    // The whole vectors are compared, so an extra, missing or reordered message fails the case as
    // surely as a wrong text does.
    EXPECT_EQ(kelvo::map_snippet_errors(GetParam().log, kSnippets), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MapSnippetErrorsTest,
    ::testing::Values(
        MapCase{ "MesaError", "0:12(5): error: `x' undeclared\n", { "a.frag:3:5: error: `x' undeclared" } },
        MapCase{ "MesaPreprocessorError", "0:20(1): preprocessor error: Unterminated comment\n",
                 { "b.frag:1:1: preprocessor error: Unterminated comment" } },
        MapCase{ "CommonForm", "ERROR: 0:21: 'x' : undeclared identifier\n",
                 { "b.frag:2: error: 'x' : undeclared identifier" } },
        MapCase{ "FirstLineOfSnippet", "0:10(1): error: e\n", { "a.frag:1:1: error: e" } },
        MapCase{ "LastLineOfSnippet", "0:14(1): error: e\n", { "a.frag:5:1: error: e" } },
        MapCase{ "LineBeforeSnippet", "0:9(1): error: e\n", {} },
        MapCase{ "LineAfterSnippet", "0:15(1): error: e\n", {} },
        MapCase{ "BetweenSnippets", "ERROR: 0:17: e\n", {} },
        MapCase{ "MesaWarning", "0:12(5): warning: `y' unused\n", {} },
        MapCase{ "CommonWarning", "WARNING: 0:12: unused\n", {} },
        MapCase{ "OtherVendorForm", "0(12) : error C1008: undefined variable \"x\"\n", {} },
        MapCase{ "NoLineNumber", "error: linking failed\n", {} },
        MapCase{ "NumberTooLarge", "0:99999999999(1): error: e\n", {} },
        MapCase{ "Empty", "", {} },
        MapCase{ "SeveralInLogOrderCrLfAndNoFinalLineFeed",
                 "0:13(2): error: one\r\n0:3(1): error: outside\r\n0:20(7): error: two\r\nERROR: 0:11: three",
                 { "a.frag:4:2: error: one", "b.frag:1:7: error: two", "a.frag:2: error: three" } }),
    [](const ::testing::TestParamInfo<MapCase>& info) { return std::string(info.param.name); });

TEST(MapSnippetErrors, ExtentReachingTheLargestLineNumber)
{
    // First line plus count passes the 32-bit range: 4294967290 + 100 would wrap to 94, and an end
    // computed that way would put every line of the snippet outside it. The last representable
    // line must still map, to 4294967295 - 4294967290 + 1 = 6.
    const std::vector<SnippetSource> snippets = { { 4294967290u, 100, "end.frag", "", {}, "" } };
    EXPECT_EQ(kelvo::map_snippet_errors("0:4294967295(1): error: e\n", snippets),
              (std::vector<std::string>{ "end.frag:6:1: error: e" }));
}

// Here message and expected hold only what follows "error: "; the test adds the location on both
// sides. The order of input_ids matters, because an input is numbered by its position in that
// list.
struct SpellingCase {
    const char* name;
    std::vector<std::string> input_ids;
    std::string message;
    std::string expected;
};

class SnippetSpellingTest : public ::testing::TestWithParam<SpellingCase> {};

// The host effect as eff1 of its phase; its message on snippet line 2.
TEST_P(SnippetSpellingTest, NamesTheSnippetsOwnSpelling)
{
    const SpellingCase& c = GetParam();
    const std::vector<SnippetSource> snippets = { { 10, 5, "host.frag", "eff1", c.input_ids, "" } };
    EXPECT_EQ(kelvo::map_snippet_errors("0:11(3): error: " + c.message + "\n", snippets),
              (std::vector<std::string>{ "host.frag:2:3: error: " + c.expected }));
}

// With the prefix "eff1", `eff1_a' turns into PREFIX(a) and a bare `eff1' into FUNCNAME. A single
// input is called INPUT, while several are numbered from 1 in list order: for { "in1", "in0" } the
// identifier `in0' is second and becomes INPUT2, whatever its own digit says. `eff1_' stays as it
// is, since nothing follows the underscore to put inside PREFIX().
INSTANTIATE_TEST_SUITE_P(
    Table, SnippetSpellingTest,
    ::testing::Values(
        SpellingCase{ "MisspelledParameter", { "in0" }, "`eff1_strenght' undeclared", "`PREFIX(strenght)' undeclared" },
        SpellingCase{ "OwnFunction", { "in0" }, "function `eff1' has no return", "function `FUNCNAME' has no return" },
        SpellingCase{ "OneInput", { "eff0" }, "no matching function for call to `eff0(float)'",
                      "no matching function for call to `INPUT(float)'" },
        SpellingCase{ "InputsInOrder", { "in1", "in0" }, "`in0' and `in1'", "`INPUT2' and `INPUT1'" },
        SpellingCase{ "SeveralInOneMessage", { "in0" }, "eff1_a + eff1_b in eff1",
                      "PREFIX(a) + PREFIX(b) in FUNCNAME" },
        // Only whole identifiers the assembly made.
        SpellingCase{ "LongerNumber", { "in0" }, "`eff10_x' and `eff10'", "`eff10_x' and `eff10'" },
        SpellingCase{ "InsideAWord", { "in0" }, "`myeff1_x', `tex_in0', `in01'", "`myeff1_x', `tex_in0', `in01'" },
        SpellingCase{ "PrefixAndUnderscoreOnly", { "in0" }, "`eff1_'", "`eff1_'" },
        SpellingCase{ "OtherEffect", { "in0" }, "`eff2_gain'", "`eff2_gain'" }),
    [](const ::testing::TestParamInfo<SpellingCase>& info) { return std::string(info.param.name); });

// Columns in the snippet's own line: the compiler counts them in its
// preprocessed line, where indentation is one blank and PREFIX(name) is
// eff1_name.
struct ColumnCase {
    const char* name;
    std::string log;
    // The complete mapped line with path, line and column, unlike the expected text of a
    // SpellingCase.
    std::string expected;
};

class SnippetColumnTest : public ::testing::TestWithParam<ColumnCase> {};

TEST_P(SnippetColumnTest, IsTheColumnOfTheSnippetsLine)
{
    // The columns in the table depend on the exact blanks of this text. In its third line `return'
    // starts at column 5, INPUT at 12, PREFIX at 24 and no_such_thing at 43, so any edit here
    // means counting them again.
    const std::string text = "vec4 FUNCNAME(vec2 tc)\n"
                             "{\n"
                             "    return INPUT(tc) * PREFIX(strenght) * no_such_thing;\n"
                             "}\n";
    const std::vector<SnippetSource> snippets = { { 10, 4, "host.frag", "eff1", { "in0" }, text } };
    EXPECT_EQ(kelvo::map_snippet_errors(GetParam().log, snippets), (std::vector<std::string>{ GetParam().expected }));
}

// Four blanks of indentation count as one, which moves column 2 to 5 and 9 to 12. That shift of 3
// alone is not enough further right: 20 would become 23, the blank before PREFIX, where 24 is
// expected. Past the macro the gap grows again, because PREFIX(strenght) is three characters
// longer than eff1_strenght, so 36 becomes 43. The first line has no indentation and keeps its
// column 6.
INSTANTIATE_TEST_SUITE_P(
    Table, SnippetColumnTest,
    ::testing::Values(
        // As Mesa reports them for the line above.
        ColumnCase{ "QuotedParameter", "0:12(20): error: `eff1_strenght' undeclared\n",
                    "host.frag:3:24: error: `PREFIX(strenght)' undeclared" },
        ColumnCase{ "QuotedName", "0:12(36): error: `no_such_thing' undeclared\n",
                    "host.frag:3:43: error: `no_such_thing' undeclared" },
        ColumnCase{ "NoNameMovedByTheIndentation", "0:12(2): error: `return' with wrong type\n",
                    "host.frag:3:5: error: `return' with wrong type" },
        ColumnCase{ "NameNotInTheLine", "0:12(9): error: operands to arithmetic operators must be numeric\n",
                    "host.frag:3:12: error: operands to arithmetic operators must be numeric" },
        ColumnCase{ "LineWithoutIndentation", "0:10(6): error: `FUNCNAME' redefined\n",
                    "host.frag:1:6: error: `FUNCNAME' redefined" }),
    [](const ::testing::TestParamInfo<ColumnCase>& info) { return std::string(info.param.name); });

TEST(ReportCompilerLog, EachMessageOnceMappedWhereItCanBe)
{
    const std::vector<SnippetSource> snippets = { { 10, 2, "host.frag", "eff1", { "in0" },
                                                    "vec4 FUNCNAME(vec2 tc)\n{ return x; }\n" } };
    const std::string log = "0:3(1): warning: extension not supported\n"
                            "0:11(10): error: `x' undeclared\n"
                            "0:40(2): error: something in the footer\n";
    EXPECT_EQ(kelvo::report_compiler_log(log, snippets, true),
              (std::vector<std::string>{ "Shader compile log: 0:3(1): warning: extension not supported\n"
                                         "0:40(2): error: something in the footer",
                                         "host.frag:2:10: error: `x' undeclared" }));
    EXPECT_EQ(kelvo::report_compiler_log("0:11(10): error: `x' undeclared\n", snippets, true),
              (std::vector<std::string>{ "host.frag:2:10: error: `x' undeclared" }))
        << "no raw copy of a mapped line";
    // An empty log must give no entry at all, not a heading with nothing after it.
    EXPECT_TRUE(kelvo::report_compiler_log("", snippets, false).empty());
}

// The expected text has three meanings: "-" when the function is found and nothing is reported, an
// empty string when the message comes without a hint, and otherwise the hint that ends the
// message.
struct FormCase {
    const char* name;
    std::string text;
    std::string expected; // after the path and the common part; "-" for none
};

class MissingEntryPointTest : public ::testing::TestWithParam<FormCase> {};

TEST_P(MissingEntryPointTest, SaysWhatTheTextLooksLike)
{
    const FormCase& c = GetParam();
    const SnippetSource snippet = { 40, 5, "s.frag", "eff1", { "in0" }, c.text };
    const std::string common = "s.frag: the snippet defines no vec4 FUNCNAME(vec2 tc), the function the library calls "
                               "for every pixel";
    EXPECT_EQ(kelvo::missing_entry_point(snippet), c.expected == "-" ? "" : common + c.expected);
    // The compiler's own line about the missing function gives way to it.
    const std::vector<std::string> report =
        kelvo::report_compiler_log("0:60(10): error: no function with name 'eff1'\n", { snippet }, true);
    // When the snippet does define its function, the compiler's line has to survive as a raw
    // entry. Otherwise the clearer message must be the only entry, with no raw copy beside it.
    if (c.expected == "-") {
        EXPECT_EQ(report, (std::vector<std::string>{ "Shader compile log: 0:60(10): error: no function with name 'eff1'" }));
    } else {
        EXPECT_EQ(report, (std::vector<std::string>{ common + c.expected }));
    }
}

// "HasItsFunction" splits the signature over two lines and puts a blank before the parenthesis,
// and its body would not compile; the definition still counts as present. "WrongReturnType" has
// the right name but returns vec3, so it is treated as missing, and without a hint because it
// matches none of the known forms.
INSTANTIATE_TEST_SUITE_P(
    Table, MissingEntryPointTest,
    ::testing::Values(
        FormCase{ "Shadertoy",
                  "void mainImage( out vec4 fragColor, in vec2 fragCoord )\n{\n    fragColor = vec4(1.0);\n}\n",
                  "; it looks like a Shadertoy-style mainImage(out vec4, in vec2)" },
        FormCase{ "GlTransitions",
                  "uniform float strength;\nvec4 transition (vec2 uv) {\n  return mix(getFromColor(uv), "
                  "getToColor(uv), progress);\n}\n",
                  "; it looks like a gl-transitions-style vec4 transition(vec2)" },
        FormCase{ "WholeShader", "out vec4 c;\nvoid main() { c = vec4(1.0); }\n",
                  "; it looks like a whole fragment shader with its own main()" },
        FormCase{ "NoKnownForm", "vec4 effect(vec2 tc) { return INPUT(tc); }\n", "" },
        FormCase{ "HasItsFunction", "vec4\nFUNCNAME (vec2 tc) { return INPUT(tc) }\n", "-" },
        FormCase{ "WrongReturnType", "vec3 FUNCNAME(vec2 tc) { return vec3(1.0); }\n", "" }),
    [](const ::testing::TestParamInfo<FormCase>& info) { return std::string(info.param.name); });

// A snippet translated from another form: its lines stand for lines of the
// user's file (0 for the translation's own), and its parameters are spelt
// as that file writes them, without PREFIX().
TEST(MapSnippetErrors, TranslatedSnippetNamesTheUsersLines)
{
    SnippetSource translated = { 10, 4, "t.glsl", "eff1", { "in0", "in1" },
                                 "#define progress eff1_progress\n"
                                 "  float x = progres;\n"
                                 "  return progress;\n"
                                 "vec4 FUNCNAME(vec2 tc) { return transition(tc); }\n" };
    translated.origin_lines = { 0, 7, 8, 0 };
    EXPECT_EQ(kelvo::map_snippet_errors("0:11(13): error: `progres' undeclared\n"
                                        "0:12(10): error: `eff1_progress' is wrong\n"
                                        "0:13(1): error: `transition' undeclared\n",
                                        { translated }),
              (std::vector<std::string>{ "t.glsl:7:13: error: `progres' undeclared",
                                         "t.glsl:8:10: error: `progress' is wrong",
                                         "t.glsl: in the text added for its form: error: `transition' undeclared" }));
}

TEST(CountSnippetLines, Table)
{
    // A line feed ends a line and does not start another, so "a" and "a\n" both count 1 and
    // "a\n\n" counts 2. Only the empty text has no line.
    const std::pair<const char*, unsigned> cases[] = {
        { "", 0 }, { "a", 1 }, { "a\n", 1 }, { "a\nb", 2 }, { "a\nb\n", 2 }, { "a\n\n", 2 }, { "\n", 1 },
    };
    for (const auto& c : cases) {
        // The rows have no names, so a failure prints the text in quotes, which keeps the empty
        // one visible.
        EXPECT_EQ(kelvo::count_snippet_lines(c.first), c.second) << '"' << c.first << '"';
    }
}

} // namespace
