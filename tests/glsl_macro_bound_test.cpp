// The bound on macro expansion, without GL: doubling bombs of every shape
// the preprocessor offers (object-like, function-like, arguments used many
// times, definitions hidden in conditionals, #undef in a branch, calls formed
// in the rescan, ## pastes, expansions to nothing) are caught and named with
// their lines; texts a shader author writes, macro-heavy ones included, pass;
// the bound is exact for plain object-like macros. Whether a driver would
// accept the texts is not tested here (the host shader tests do that).
#include "kelvo/glsl_macro_bound.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using kelvo::MacroBound;

// n doubling levels over a body of ten bytes: 2^n uses of "0123456789",
// about 19 * 2^n bytes as counted.
std::string doubling(const char* stem, int levels)
{
    std::string text = std::string("#define ") + stem + "0 0123456789\n";
    for (int i = 1; i <= levels; ++i) {
        text += "#define " + std::string(stem) + std::to_string(i) + " " + stem + std::to_string(i - 1) + " " + stem +
                std::to_string(i - 1) + "\n";
    }
    return text;
}

struct BombCase {
    const char* name;
    std::string text;
    MacroBound::Verdict verdict;
    const char* macro;
    unsigned definition_line;
    unsigned use_line;
};

class MacroBombTest : public ::testing::TestWithParam<BombCase> {};

TEST_P(MacroBombTest, IsCaughtAndNamed)
{
    const BombCase& c = GetParam();
    const auto start = std::chrono::steady_clock::now();
    const MacroBound bound = kelvo::bound_macro_expansion(c.text);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(bound.verdict, c.verdict);
    EXPECT_EQ(bound.macro, c.macro);
    EXPECT_EQ(bound.definition_line, c.definition_line);
    EXPECT_EQ(bound.use_line, c.use_line);
    // Not a timing test: a measurement that expanded the bomb would take
    // hours, not seconds.
    EXPECT_LT(seconds, 30.0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MacroBombTest,
    ::testing::Values(
        // The shape of the 579-byte file: each level doubles the last.
        BombCase{ "ObjectLikeDoubling", doubling("B", 40) + "vec4 FUNCNAME(vec2 tc)\n{\n    B40;\n}\n",
                  MacroBound::TOO_LARGE, "B40", 41, 44 },
        BombCase{ "FunctionLikeArgumentUsedTwice",
                  "#define D(x) x x\n#define E(x) D(D(D(D(x))))\n#define F(x) E(E(E(E(E(E(x))))))\nF(abc)\n",
                  MacroBound::TOO_LARGE, "F", 3, 4 },
        // Only the #else definition is large; the bound does not know
        // which branch the driver takes.
        BombCase{ "LargeDefinitionInTheOtherBranch",
                  doubling("B", 30) + "#ifdef GL_ES\n#define X 1\n#else\n#define X B30\n#endif\nX\n",
                  MacroBound::TOO_LARGE, "X", 35, 37 },
        BombCase{ "UndefInABranchRemovesNothing",
                  doubling("B", 30) + "#if 0\n#undef B30\n#endif\nB30\n", MacroBound::TOO_LARGE, "B30", 31, 35 },
        // The call is formed only when the expansion meets the parenthesis.
        BombCase{ "CallFormedInTheRescan",
                  "#define D(x) x x\n#define E(x) D(D(D(D(D(D(D(D(x))))))))\n#define G(x) E(E(E(x)))\n"
                  "#define H G\nH(abcdefgh)\n",
                  MacroBound::TOO_LARGE, "H", 4, 5 },
        BombCase{ "ParameterCalledAsAFunction",
                  "#define D(x) x x\n#define E(x) D(D(D(D(D(D(D(D(x))))))))\n#define G(x) E(E(E(x)))\n"
                  "#define CALL(f, a) f(a)\nCALL(G, abcdefgh)\n",
                  MacroBound::TOO_LARGE, "CALL", 4, 5 },
        BombCase{ "PastedName", doubling("B", 30) + "#define CAT(a, b) a ## b\nCAT(B, 30)\n",
                  MacroBound::TOO_LARGE, "CAT", 32, 33 },
        // Expanding to nothing costs the driver time all the same.
        BombCase{ "EmptyDoubling",
                  "#define E0\n#define E1 E0 E0\n#define E2 E1 E1\n#define E3 E2 E2\n#define E4 E3 E3\n"
                  "#define E5 E4 E4\n#define E6 E5 E5\n#define E7 E6 E6\n#define E8 E7 E7\n#define E9 E8 E8\n"
                  "#define E10 E9 E9\n#define E11 E10 E10\n#define E12 E11 E11\n#define E13 E12 E12\n"
                  "#define E14 E13 E13\n#define E15 E14 E14\n#define E16 E15 E15\n#define E17 E16 E16\n"
                  "#define E18 E17 E17\n#define E19 E18 E18\n#define E20 E19 E19\n#define E21 E20 E20\n"
                  "#define E22 E21 E21\n#define E23 E22 E22\nE23\n",
                  MacroBound::TOO_LARGE, "E23", 24, 25 },
        // A cycle through the used macro: every level is expanded in the
        // context of the one above, and none may be taken from memory.
        BombCase{ "DoublingThroughACycle", doubling("C", 30) + "#define C0 R\n#define R C30\nR\n",
                  MacroBound::TOO_LARGE, "R", 33, 34 },
        BombCase{ "DeepChain",
                  [] {
                      std::string text = "#define L0 x\n";
                      for (int i = 1; i <= 100; ++i) {
                          text += "#define L" + std::to_string(i) + " L" + std::to_string(i - 1) + "\n";
                      }
                      return text + "L100\n";
                  }(),
                  MacroBound::TOO_DEEP, "L100", 101, 102 },
        BombCase{ "ManyUsesAddUp",
                  doubling("B", 16) + [] {
                      std::string uses;
                      for (int i = 0; i < 8; ++i) {
                          uses += "B16\n";
                      }
                      return uses;
                  }(),
                  // About 1.2 MB a use: the fourth passes 4 MiB.
                  MacroBound::TOO_LARGE, "B16", 17, 21 },
        BombCase{ "ContinuedLinesAndComments",
                  doubling("B", 30) + "#define X /* a comment\n spanning lines */ B30 \\\n B30\nX\n",
                  MacroBound::TOO_LARGE, "X", 32, 35 }),
    [](const ::testing::TestParamInfo<BombCase>& info) { return std::string(info.param.name); });

struct LegalCase {
    const char* name;
    std::string text;
};

class LegalMacrosTest : public ::testing::TestWithParam<LegalCase> {};

TEST_P(LegalMacrosTest, PassWellWithinTheBound)
{
    const MacroBound bound = kelvo::bound_macro_expansion(GetParam().text);
    EXPECT_EQ(bound.verdict, MacroBound::WITHIN) << bound.macro << " at line " << bound.use_line;
    EXPECT_LT(bound.expanded_bytes, 256u * 1024u);
}

// A shader that leans on macros as hand-written ones do: constants,
// function-like helpers used many times, nested calls, conditionals on
// driver macros, #undef, a paste, a call through a parameter.
const char kMacroHeavy[] = R"GLSL(
#define PI 3.14159265358979
#define TAU (2.0 * PI)
#define SAT(x) clamp(x, 0.0, 1.0)
#define S(a, b, t) smoothstep(a, b, t)
#define ROT(a) mat2(cos(a), -sin(a), sin(a), cos(a))
#define LUMA(c) dot((c).rgb, vec3(0.2126, 0.7152, 0.0722))
#define MIX3(a, b, c, t) mix(mix(a, b, SAT(t)), mix(b, c, SAT(t)), SAT(t))
#ifdef GL_ES
#define HIGHP highp
#else
#define HIGHP
#endif
#if __VERSION__ >= 130 && defined(GL_ARB_gpu_shader5)
#define FMA(a, b, c) fma(a, b, c)
#else
#define FMA(a, b, c) ((a) * (b) + (c))
#endif
#define CAT(a, b) a ## b
#define APPLY(f, x) f(x)
#define TAP(o) INPUT(tc + (o) / iResolution)
vec4 FUNCNAME(vec2 tc)
{
    HIGHP vec2 p = ROT(TAU * 0.125) * (tc - 0.5);
    vec4 c = TAP(vec2(0.0)) * 4.0 - TAP(vec2(1.0, 0.0)) - TAP(vec2(-1.0, 0.0))
           - TAP(vec2(0.0, 1.0)) - TAP(vec2(0.0, -1.0));
    float l = SAT(LUMA(c)) * S(0.0, 1.0, length(p)) + FMA(p.x, p.y, PI);
    float CAT(my, value) = APPLY(SAT, l);
    return vec4(MIX3(c.rgb, vec3(l), vec3(myvalue), S(0.2, 0.8, l)), 1.0);
}
#undef PI
#undef TAU
#undef SAT
)GLSL";

INSTANTIATE_TEST_SUITE_P(
    Table, LegalMacrosTest,
    ::testing::Values(LegalCase{ "NoMacros", "vec4 FUNCNAME(vec2 tc) { return INPUT(tc); }\n" },
                      LegalCase{ "Empty", "" }, LegalCase{ "MacroHeavy", kMacroHeavy },
                      LegalCase{ "SelfReference", "#define x (x + 1)\n#define f(a) f(a + 1)\nx f(2)\n" },
                      LegalCase{ "MutualReference", "#define A B B\n#define B A A\nA B\n" },
                      // Doubling, but only 2^12 uses of ten bytes.
                      LegalCase{ "SmallDoubling", doubling("B", 12) + "B12\n" },
                      LegalCase{ "UnterminatedCallAndStrayBytes",
                                 std::string("#define F(x) x\nF(a, (b\n#\n#define\n#define (\n\xff") +
                                     std::string(1, '\0') + " ## \\" },
                      LegalCase{ "UnusedBomb", doubling("B", 60) + "vec4 FUNCNAME(vec2 tc) { return INPUT(tc); }\n" },
                      LegalCase{ "UndefinedBeforeUse", doubling("B", 40) + "#undef B40\nB40\n" }),
    [](const ::testing::TestParamInfo<LegalCase>& info) { return std::string(info.param.name); });

TEST(MacroBound, ObjectLikeSizesAreExact)
{
    // Each use of A: "abc" plus a separator, its name plus two; B: two A's
    // plus its own three. So B3 of doubling() costs 148 bytes, B4 300.
    EXPECT_EQ(kelvo::bound_macro_expansion("#define A abc\nA\n").expanded_bytes, 4u + 3u);
    EXPECT_EQ(kelvo::bound_macro_expansion("#define A abc\n#define B A A\nB\n").expanded_bytes, 2 * 7u + 3u);
    EXPECT_EQ(kelvo::bound_macro_expansion("#define A abc\n#undef A\nA\n").expanded_bytes, 0u);
}

TEST(MacroBound, LimitsAreTheCallersOwn)
{
    kelvo::MacroBoundLimits limits;
    limits.max_expanded_bytes = 150;
    EXPECT_EQ(kelvo::bound_macro_expansion(doubling("B", 3) + "B3\n", limits).verdict, MacroBound::WITHIN);
    EXPECT_EQ(kelvo::bound_macro_expansion(doubling("B", 4) + "B4\n", limits).verdict, MacroBound::TOO_LARGE);
    limits.max_depth = 3;
    EXPECT_EQ(kelvo::bound_macro_expansion("#define A x\n#define B A\n#define C B\nC\n", limits).verdict,
              MacroBound::WITHIN);
    EXPECT_EQ(kelvo::bound_macro_expansion("#define A x\n#define B A\n#define C B\n#define D C\nD\n", limits).verdict,
              MacroBound::TOO_DEEP);
}

} // namespace
