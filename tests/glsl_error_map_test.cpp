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

struct MapCase {
    const char* name;
    std::string log;
    std::vector<std::string> expected;
};

// Snippet "a.frag" spans program lines 10 to 14, "b.frag" lines 20 to 21.
const std::vector<SnippetSource> kSnippets = { { 10, 5, "a.frag", "", {} }, { 20, 2, "b.frag", "", {} } };

class MapSnippetErrorsTest : public ::testing::TestWithParam<MapCase> {};

TEST_P(MapSnippetErrorsTest, Maps)
{
    EXPECT_EQ(kelvo::map_snippet_errors(GetParam().log, kSnippets), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MapSnippetErrorsTest,
    ::testing::Values(
        MapCase{ "MesaError", "0:12(5): error: `x' undeclared\n", { "a.frag:3: error: `x' undeclared" } },
        MapCase{ "MesaPreprocessorError", "0:20(1): preprocessor error: Unterminated comment\n",
                 { "b.frag:1: preprocessor error: Unterminated comment" } },
        MapCase{ "CommonForm", "ERROR: 0:21: 'x' : undeclared identifier\n",
                 { "b.frag:2: error: 'x' : undeclared identifier" } },
        MapCase{ "FirstLineOfSnippet", "0:10(1): error: e\n", { "a.frag:1: error: e" } },
        MapCase{ "LastLineOfSnippet", "0:14(1): error: e\n", { "a.frag:5: error: e" } },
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
                 { "a.frag:4: error: one", "b.frag:1: error: two", "a.frag:2: error: three" } }),
    [](const ::testing::TestParamInfo<MapCase>& info) { return std::string(info.param.name); });

TEST(MapSnippetErrors, ExtentReachingTheLargestLineNumber)
{
    const std::vector<SnippetSource> snippets = { { 4294967290u, 100, "end.frag", "", {} } };
    EXPECT_EQ(kelvo::map_snippet_errors("0:4294967295(1): error: e\n", snippets),
              (std::vector<std::string>{ "end.frag:6: error: e" }));
}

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
    const std::vector<SnippetSource> snippets = { { 10, 5, "host.frag", "eff1", c.input_ids } };
    EXPECT_EQ(kelvo::map_snippet_errors("0:11(3): error: " + c.message + "\n", snippets),
              (std::vector<std::string>{ "host.frag:2: error: " + c.expected }));
}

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

TEST(CountSnippetLines, Table)
{
    const std::pair<const char*, unsigned> cases[] = {
        { "", 0 }, { "a", 1 }, { "a\n", 1 }, { "a\nb", 2 }, { "a\nb\n", 2 }, { "a\n\n", 2 }, { "\n", 1 },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kelvo::count_snippet_lines(c.first), c.second) << '"' << c.first << '"';
    }
}

} // namespace
