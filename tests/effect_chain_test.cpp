// The effect chain's graph model (editing operations, topological order,
// output search, ownership) and its GLSL assembly (replace_prefix, the
// identifiers, the assembled layout per dialect, failures that leave the
// chain unfinalised). Phase splitting and rendering have their own files.
#include "kelvo/effect_chain.h"
#include "kelvo/glsl_program.h"
#include "kelvo/init.h"
#include "kelvo/resource_pool.h"

#include "chain_test_util.h"
#include "gl_test_util.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using chaintest::TestEffect;
using chaintest::TestInput;
using kelvo::EffectChain;
using kelvo::Node;
using kelvo::Phase;

// Passed to add_output in the test with a given pool. The other tests that finalise call no
// add_output themselves, and several of them still expect success.
const kelvo::ImageFormat kSrgb = {kelvo::COLORSPACE_sRGB, kelvo::GAMMA_sRGB};

// The phase's fragment text as the finalisation assembled it.
std::string fragment_text(Phase* phase)
{
    // The phase has to come from get_phases() after finalize() has built it. The text is returned
    // by value, so it outlives this local struct.
    kelvo::AssembledProgram program;
    kelvo::assemble_phase_program(phase, &program);
    return program.fragment_text;
}

class ChainTest : public ::testing::Test {
protected:
    // Runs after the test body has ended, so chains and pools held as locals are already destroyed
    // and GL errors raised by their destructors count too.
    void TearDown() override { EXPECT_EQ(testutil::drain_gl_errors(), static_cast<GLenum>(GL_NO_ERROR)); }
};

// ---- replace_prefix ------------------------------------------------------

struct PrefixCase {
    const char* text;
    const char* prefix;
    const char* expected;
    // True when every PREFIX( in the text finds its closing parenthesis, and also when there is
    // none to close, as with a bare "PREFIX" or an empty text.
    bool closed;
};

TEST(ReplacePrefixTest, Table)
{
    // In the first row the argument ends at the parenthesis that balances the opening one, so
    // PREFIX(b(c)) gives "eff1_" plus "b(c)". Stopping at the first closing parenthesis would cut
    // it to "b(c".
    const PrefixCase cases[] = {
        {"vec4 PREFIX(a) = PREFIX(b(c));", "eff1", "vec4 eff1_a = eff1_b(c);", true},
        {"PREFIX()", "eff0", "eff0_", true},
        {"no macro here", "eff0", "no macro here", true},
        {"", "eff0", "", true},
        // The argument is copied, not scanned again.
        {"PREFIX(f(PREFIX(x)))", "eff3", "eff3_f(PREFIX(x))", true},
        // Also at the end of a longer word.
        {"MYPREFIX(v)", "eff0", "MYeff0_v", true},
        {"PREFIX(a)PREFIX(b)", "in2", "in2_ain2_b", true},
        {"PREFIX", "eff0", "PREFIX", true},
        // Unclosed: the rest stands as it was.
        {"x = PREFIX(a;", "eff0", "x = PREFIX(a;", false},
        {"PREFIX(a) + PREFIX(b(c)", "eff0", "eff0_a + PREFIX(b(c)", false},
        {"PREFIX(", "eff0", "PREFIX(", false},
    };
    for (const PrefixCase& c : cases) {
        SCOPED_TRACE(c.text);
        // The plain function has no way to report an unclosed macro, but must still give the same
        // text as the checked one, unclosed rows included.
        EXPECT_EQ(kelvo::replace_prefix(c.text, c.prefix), c.expected);
        std::string checked;
        // A false result still fills the output: "PREFIX(a) + PREFIX(b(c)" has its first macro
        // replaced and the remainder copied verbatim.
        EXPECT_EQ(kelvo::replace_prefix_checked(c.text, c.prefix, &checked), c.closed);
        EXPECT_EQ(checked, c.expected);
    }
}

// ---- graph editing --------------------------------------------------------

TEST_F(ChainTest, SameSenderTwiceGivesTwoLinks)
{
    EffectChain chain(1, 1);
    // The tests hand over raw pointers and never delete them, because the chain owns its effects;
    // the ownership tests below count the deletions.
    TestInput* a = new TestInput(4, 4);
    TestEffect* e = new TestEffect(2);
    chain.add_input(a);
    chain.add_effect(e, a, a);
    Node* na = chain.find_node_for_effect(a);
    Node* ne = chain.find_node_for_effect(e);
    // Links form a list with one entry per input position, not a set. Merging the duplicates would
    // leave the second input of e without a sender.
    EXPECT_EQ(ne->incoming_links, (std::vector<Node*>{na, na}));
    EXPECT_EQ(na->outgoing_links, (std::vector<Node*>{ne, ne}));
    EXPECT_EQ(chain.get_nodes(), (std::vector<Node*>{na, ne}));
    EXPECT_EQ(chain.get_inputs().size(), 1u);
    // The output is the node nobody reads from. Two links into the same receiver still leave
    // exactly one such node.
    EXPECT_EQ(chain.find_output_node(), ne);
}

TEST_F(ChainTest, NewNodeStartsInvalid)
{
    EffectChain chain(1, 1);
    TestInput* a = new TestInput(4, 4);
    chain.add_input(a);
    Node* n = chain.find_node_for_effect(a);
    EXPECT_FALSE(n->disabled);
    // Checked before any finalize(), so the formats must read as not yet known and cannot pass for
    // a computed result.
    EXPECT_EQ(n->output_color_space, kelvo::COLORSPACE_INVALID);
    EXPECT_EQ(n->output_gamma_curve, kelvo::GAMMA_INVALID);
    EXPECT_EQ(n->output_alpha_type, kelvo::ALPHA_INVALID);
    // A lookup that matches no node gives null instead of failing.
    EXPECT_EQ(chain.find_node_for_effect(nullptr), nullptr);
}

TEST_F(ChainTest, ReplaceSenderThenConnectPutsANodeBehindAllReceivers)
{
    EffectChain chain(1, 1);
    TestInput* x = new TestInput(4, 4);
    TestInput* other = new TestInput(4, 4);
    TestEffect* r1 = new TestEffect(2);
    TestEffect* r2 = new TestEffect(1);
    chain.add_input(x);
    chain.add_input(other);
    // x is deliberately the second input of r1, so the test can tell whether a replaced link keeps
    // its position or is appended or moved to the front.
    chain.add_effect(r1, other, x);
    chain.add_effect(r2, x);
    Node* nx = chain.find_node_for_effect(x);
    Node* no = chain.find_node_for_effect(other);
    Node* n1 = chain.find_node_for_effect(r1);
    Node* n2 = chain.find_node_for_effect(r2);

    // add_node creates a node without links. It belongs to the chain at once, but takes part in
    // the graph only after the calls below.
    Node* y = chain.add_node(new TestEffect(1));
    // The order of these two calls matters. replace_sender moves all outgoing links of nx to y;
    // had nx already been connected to y, that link would move as well and y would feed itself.
    chain.replace_sender(nx, y);
    chain.connect_nodes(nx, y);

    EXPECT_EQ(nx->outgoing_links, (std::vector<Node*>{y}));
    EXPECT_EQ(y->incoming_links, (std::vector<Node*>{nx}));
    // The receivers keep the order they had under x: r1 first, then r2.
    EXPECT_EQ(y->outgoing_links, (std::vector<Node*>{n1, n2}));
    EXPECT_EQ(n1->incoming_links, (std::vector<Node*>{no, y})); // same input position
    EXPECT_EQ(n2->incoming_links, (std::vector<Node*>{y}));
}

TEST_F(ChainTest, ReplaceReceiverMovesTheIncomingLinks)
{
    EffectChain chain(1, 1);
    TestInput* a = new TestInput(4, 4);
    TestInput* b = new TestInput(4, 4);
    TestEffect* old_r = new TestEffect(2);
    chain.add_input(a);
    chain.add_input(b);
    chain.add_effect(old_r, a, b);
    Node* na = chain.find_node_for_effect(a);
    Node* nb = chain.find_node_for_effect(b);
    Node* nold = chain.find_node_for_effect(old_r);
    Node* nnew = chain.add_node(new TestEffect(2));

    // The mirror image of replace_sender: the links into the old node are moved, and the outgoing
    // lists of both senders have to change along with them.
    chain.replace_receiver(nold, nnew);
    EXPECT_TRUE(nold->incoming_links.empty());
    // The order a, b is kept, since the position in this list decides which input of the effect a
    // sender supplies.
    EXPECT_EQ(nnew->incoming_links, (std::vector<Node*>{na, nb}));
    EXPECT_EQ(na->outgoing_links, (std::vector<Node*>{nnew}));
    EXPECT_EQ(nb->outgoing_links, (std::vector<Node*>{nnew}));
}

TEST_F(ChainTest, InsertNodeBetweenRewritesEveryLinkOfThePair)
{
    EffectChain chain(1, 1);
    TestInput* s = new TestInput(4, 4);
    TestEffect* r = new TestEffect(2);
    chain.add_input(s);
    chain.add_effect(r, s, s);
    Node* ns = chain.find_node_for_effect(s);
    Node* nr = chain.find_node_for_effect(r);
    // Takes two inputs because both links from s to r will pass through it, one per input.
    Node* m = chain.add_node(new TestEffect(2));

    // Each of the two s-to-r links becomes a pair, s to m and m to r. Rewriting just the first
    // would leave r with one input from m and one straight from s.
    chain.insert_node_between(ns, m, nr);
    EXPECT_EQ(ns->outgoing_links, (std::vector<Node*>{m, m}));
    EXPECT_EQ(m->incoming_links, (std::vector<Node*>{ns, ns}));
    EXPECT_EQ(m->outgoing_links, (std::vector<Node*>{nr, nr}));
    EXPECT_EQ(nr->incoming_links, (std::vector<Node*>{m, m}));
}

// The links leave a and b free to come in either order. The expectations fix b before a, so a
// change in how ties are broken fails here even if the new order is still a valid one.
TEST_F(ChainTest, TopologicalSortOfASubsetIgnoresOutsideLinks)
{
    EffectChain chain(1, 1);
    TestInput* a = new TestInput(4, 4);
    TestInput* b = new TestInput(4, 4);
    TestEffect* out = new TestEffect(2);
    chain.add_input(a);
    chain.add_input(b);
    chain.add_effect(out, a, b);
    TestEffect* after = new TestEffect(1);
    chain.add_effect(after, out);
    Node* na = chain.find_node_for_effect(a);
    Node* nb = chain.find_node_for_effect(b);
    Node* nout = chain.find_node_for_effect(out);
    Node* nafter = chain.find_node_for_effect(after);

    // "after" is linked from OUT but not in the list: neither added nor walked.
    EXPECT_EQ(chain.topological_sort({nout, na, nb}), (std::vector<Node*>{nb, na, nout}));

    // Sorts the chain's own node list in place. It was in order of insertion, a, b, out, after, so
    // here just the two inputs change places.
    chain.sort_all_nodes_topologically();
    EXPECT_EQ(chain.get_nodes(), (std::vector<Node*>{nb, na, nout, nafter}));
}

// ---- ownership ------------------------------------------------------------

class CountedEffect : public TestEffect {
public:
    // Keeps a pointer to a counter owned by the test, which must outlive the effect. The tests
    // therefore declare the counter before the chain.
    explicit CountedEffect(int* deleted) : deleted(deleted) {}
    // Counts instead of setting a flag, so that a test can require exactly one deletion.
    ~CountedEffect() override { ++*deleted; }
    int* deleted;
};

TEST_F(ChainTest, GivenPoolGetsTheProgramsBackAndSurvives)
{
    // Declared outside the inner block so that it outlives the chain, which gives its programs
    // back while being destroyed.
    kelvo::ResourcePool pool;
    int deleted = 0;
    {
        EffectChain chain(4, 4, &pool);
        EXPECT_EQ(chain.get_resource_pool(), &pool);
        TestInput* in = new TestInput(4, 4);
        chain.add_input(in);
        chain.add_effect(new CountedEffect(&deleted), in);
        chain.add_output(kSrgb, kelvo::OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED);
        chain.finalize();
        ASSERT_TRUE(chain.is_finalized());
        // The input and the effect share one phase, and a phase has one program, so one is in use
        // and not two.
        EXPECT_EQ(pool.num_programs_in_use(), 1u);
    }
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(pool.num_programs_in_use(), 0u);
    // The program returned by the chain is kept by the pool for reuse, not deleted: in use goes
    // from 1 to 0 while free becomes 1.
    EXPECT_EQ(pool.num_free_programs(), 1u);
}

TEST_F(ChainTest, NullPoolMakesAnOwnedPool)
{
    int deleted = 0;
    // Allocated on the heap so that the test chooses when the destructor runs and can read the
    // counter straight afterwards.
    EffectChain* chain = new EffectChain(4, 4, nullptr);
    ASSERT_NE(chain->get_resource_pool(), nullptr);
    TestInput* in = new TestInput(4, 4);
    chain->add_input(in);
    chain->add_effect(new CountedEffect(&deleted), in);
    chain->finalize();
    EXPECT_TRUE(chain->is_finalized());
    // The pool's destructor checks that every program came back first.
    delete chain;
    EXPECT_EQ(deleted, 1);
}

TEST_F(ChainTest, UnfinalisedChainDeletesItsEffects)
{
    int deleted = 0;
    {
        // finalize() is never called here: deleting the effects must not depend on the chain
        // having phases or programs.
        EffectChain chain(4, 4);
        TestInput* in = new TestInput(4, 4);
        chain.add_input(in);
        chain.add_effect(new CountedEffect(&deleted), in);
    }
    EXPECT_EQ(deleted, 1);
}

// ---- finalize failures ----------------------------------------------------

TEST_F(ChainTest, GraphWithoutExactlyOneSinkIsRefused)
{
    // Lives longer than both chains below, so it gathers the messages of both refusals.
    testutil::LogCapture log;
    {
        // No nodes means no sink at all, the lower of the two ways to miss exactly one.
        EffectChain empty(4, 4);
        empty.finalize();
        EXPECT_FALSE(empty.is_finalized());
        EXPECT_TRUE(empty.get_phases().empty());
    }
    {
        // Two unconnected inputs are both read by nobody, which makes two sinks, and the chain
        // cannot tell which one to output.
        EffectChain two(4, 4);
        two.add_input(new TestInput(4, 4));
        two.add_input(new TestInput(4, 4));
        two.finalize();
        EXPECT_FALSE(two.is_finalized());
        // The refusal comes before the split into phases, so none exist. A compile failure, tested
        // below, leaves its phases in place.
        EXPECT_TRUE(two.get_phases().empty());
        GLuint fbo = 0;
        // Rendering an unfinalised chain reports failure through its return value, so a caller can
        // notice it.
        EXPECT_FALSE(two.render_to_fbo(fbo, 4, 4));
    }
    EXPECT_NE(log.text().find("output nodes"), std::string::npos) << log.text();
}

TEST_F(ChainTest, FirstPhaseThatDoesNotCompileLeavesTheChainUnfinalised)
{
    testutil::LogCapture log;
    EffectChain chain(4, 4);
    TestInput* in = new TestInput(4, 4);
    TestEffect* broken = new TestEffect(1);
    // The stray "+" is a syntax error for the GLSL compiler. The macros are well formed, so
    // assembly succeeds and the failure comes from compiling.
    broken->snippet = "vec4 FUNCNAME(vec2 tc) { return INPUT(tc) +; }\n";
    chain.add_input(in);
    chain.add_effect(broken, in);
    chain.finalize();
    EXPECT_FALSE(chain.is_finalized());
    // The phase stays in the list after the failure, with program number 0 marking that it has
    // none. The assertion also guards the index used next.
    ASSERT_EQ(chain.get_phases().size(), 1u);
    EXPECT_EQ(chain.get_phases()[0]->glsl_program_num, 0u);
    EXPECT_FALSE(chain.render_to_fbo(0, 4, 4));
}

// A later phase without a program would otherwise be drawn with program 0
// while the render reports success.
TEST_F(ChainTest, LaterPhaseThatDoesNotCompileLeavesTheChainUnfinalised)
{
    testutil::LogCapture log;
    EffectChain chain(4, 4);
    TestInput* in = new TestInput(4, 4);
    TestEffect* a = new TestEffect(1);
    TestEffect* broken = new TestEffect(1);
    // Makes this effect start a phase of its own, so the input and a compile in the first phase
    // and the error falls in the second.
    broken->bounce = true;
    broken->snippet = "vec4 FUNCNAME(vec2 tc) { return undefined_thing(tc); }\n";
    chain.add_input(in);
    chain.add_effect(a, in);
    chain.add_effect(broken, a);
    chain.finalize();
    ASSERT_EQ(chain.get_phases().size(), 2u);
    // The first phase did get a program, so testing that one alone would wrongly count the chain
    // as finalised; every phase needs one.
    EXPECT_NE(chain.get_phases()[0]->glsl_program_num, 0u);
    EXPECT_EQ(chain.get_phases()[1]->glsl_program_num, 0u);
    EXPECT_FALSE(chain.is_finalized());
}

TEST_F(ChainTest, UnclosedPrefixGivesNoProgramAndNamesTheEffect)
{
    // A pool of its own, so the count of created programs below covers this chain and nothing
    // else.
    kelvo::ResourcePool pool;
    testutil::LogCapture log;
    EffectChain chain(4, 4, &pool);
    TestInput* in = new TestInput(4, 4);
    TestEffect* e = new TestEffect(1);
    // The parenthesis after PREFIX is never closed, while the one of INPUT(tc) is, so the fault
    // can be pinned on the PREFIX argument.
    e->snippet = "vec4 FUNCNAME(vec2 tc) { return INPUT(tc) * PREFIX(gain; }\n";
    chain.add_input(in);
    chain.add_effect(e, in);
    chain.finalize();
    EXPECT_FALSE(chain.is_finalized());
    ASSERT_EQ(chain.get_phases().size(), 1u);
    EXPECT_EQ(chain.get_phases()[0]->glsl_program_num, 0u);
    EXPECT_EQ(pool.num_programs_created(), 0u); // refused before compiling
    // The message gives the effect's type and its identifier in the phase. The input takes eff0,
    // which makes this effect eff1.
    EXPECT_NE(log.text().find("TestEffect (eff1)"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("PREFIX("), std::string::npos) << log.text();
}

// ---- assembled layout -----------------------------------------------------

const char kHeader0[] =
    "\n \n#ifdef GL_ES\n precision highp float;\n \n#endif\n \n \n#ifdef GL_EXT_gpu_shader4\n \n#extension "
    "GL_EXT_gpu_shader4 : enable\n \n#endif\n \n uniform vec2 iResolution;\n \n vec4 tex2D(sampler2D s, vec2 "
    "coord)\n {\n return texture2D(s, coord);\n }\n";
// The footer reads the final colour through INPUT, so the assembled text must end with INPUT
// defined as the last effect's identifier.
const char kFooter0[] =
    "\n void main()\n {\n vec2 tc = gl_FragCoord.xy / iResolution.xy; \n gl_FragColor = INPUT(tc);\n }\n";
// For shader model 1. It defines tex2D with the same signature as the other header but on top of
// texture(), so snippets can call tex2D in either dialect.
const char kHeader1[] =
    "\n \n#version 130\n \n uniform vec2 iResolution; \n \n vec4 tex2D(sampler2D s, vec2 coord)\n {\n return "
    "texture(s, coord);\n }\n";
// Declares its own output variable where the other footer writes gl_FragColor.
const char kFooter1[] =
    "\n out vec4 FragColor; \n \n void main()\n {\n vec2 tc = gl_FragCoord.xy / iResolution.xy;\n FragColor = "
    "INPUT(tc);\n }\n";

// FUNCNAME and INPUT stay in the assembled text for the GLSL preprocessor to resolve, while
// PREFIX(gain) is replaced as text beforehand. The expected second phase below shows both.
const char kGainSnippet[] =
    "vec4 FUNCNAME(vec2 tc) {\n"
    "\treturn INPUT(tc) * PREFIX(gain);\n"
    "}\n";

class GainEffect : public TestEffect {
public:
    GainEffect()
    {
        // The registered name turns into a uniform with the effect's identifier in front, here
        // eff0_gain, which is the name PREFIX(gain) in the snippet expands to.
        register_float("gain", &gain);
        snippet = kGainSnippet;
        // Forces a new phase, so the effect samples its predecessor's result from a texture
        // instead of calling its function.
        bounce = true;
    }
    float gain = 1.0f;
};

class DialectTest : public ChainTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override
    {
        // The shader model is a global. It is set before the test body so that finalize() already
        // sees it, and saved so that the change does not leak into later tests.
        saved_model = kelvo::kelvo_shader_model;
        kelvo::kelvo_shader_model = GetParam();
    }
    void TearDown() override
    {
        // Hiding the base TearDown means it has to be called explicitly, or the GL error check
        // would be lost for these tests.
        kelvo::kelvo_shader_model = saved_model;
        ChainTest::TearDown();
    }
    int saved_model = 0;
};

// in -> A, then a phase of its own: B (gain, reads A's texture) -> C.
TEST_P(DialectTest, AssembledLayoutOfTwoPhases)
{
    const std::string header = GetParam() == 0 ? kHeader0 : kHeader1;
    const std::string footer = GetParam() == 0 ? kFooter0 : kFooter1;

    EffectChain chain(4, 4);
    TestInput* in = new TestInput(4, 4);
    TestEffect* a = new TestEffect(1);
    GainEffect* b = new GainEffect;
    TestEffect* c = new TestEffect(1);
    chain.add_input(in);
    chain.add_effect(a, in);
    chain.add_effect(b, a);
    chain.add_effect(c, b);
    chain.finalize();
    ASSERT_TRUE(chain.is_finalized());
    ASSERT_EQ(chain.get_phases().size(), 2u);
    Phase* first = chain.get_phases()[0];
    Phase* second = chain.get_phases()[1];

    // The snippet of a plain one-input TestEffect, spelled out because the comparison below covers
    // every character of the program.
    const std::string pass_through = "vec4 FUNCNAME(vec2 tc) {\n\treturn INPUT(tc);\n}\n";
    // A source emits no INPUT definition and no removal.
    const std::string expected_first = header +
                                       "\n"
                                       "#define FUNCNAME eff0\n"
                                       "uniform int eff0_needs_mipmaps;\n"
                                       "uniform int eff0_output_linear_gamma;\n"
                                       "uniform vec4 eff0_color;\n"
                                       "vec4 FUNCNAME(vec2 tc) {\n\treturn eff0_color;\n}\n"
                                       "#undef PREFIX\n"
                                       "#undef FUNCNAME\n"
                                       "\n"
                                       "#define INPUT eff0\n"
                                       "\n"
                                       "#define FUNCNAME eff1\n" +
                                       pass_through +
                                       "#undef PREFIX\n"
                                       "#undef FUNCNAME\n"
                                       "#undef INPUT\n"
                                       "\n"
                                       "#define INPUT eff1\n" +
                                       footer;
    EXPECT_EQ(fragment_text(first), expected_first);

    // Identifiers start again at eff0 in each phase. The texture of the previous phase is wrapped
    // in a function in0, so the first effect can call INPUT(tc) just as it would call another
    // effect.
    const std::string expected_second = header +
                                        "uniform sampler2D tex_in0;\n"
                                        "vec4 in0(vec2 tc) {\n"
                                        "\treturn tex2D(tex_in0, tc);\n"
                                        "}\n"
                                        "\n"
                                        "#define INPUT in0\n"
                                        "\n"
                                        "#define FUNCNAME eff0\n"
                                        "uniform float eff0_gain;\n"
                                        "vec4 FUNCNAME(vec2 tc) {\n"
                                        "\treturn INPUT(tc) * eff0_gain;\n"
                                        "}\n"
                                        "#undef PREFIX\n"
                                        "#undef FUNCNAME\n"
                                        "#undef INPUT\n"
                                        "\n"
                                        "#define INPUT eff0\n"
                                        "\n"
                                        "#define FUNCNAME eff1\n" +
                                        pass_through +
                                        "#undef PREFIX\n"
                                        "#undef FUNCNAME\n"
                                        "#undef INPUT\n"
                                        "\n"
                                        "#define INPUT eff1\n" +
                                        footer;
    EXPECT_EQ(fragment_text(second), expected_second);

    Node* na = chain.find_node_for_effect(a);
    Node* nb = chain.find_node_for_effect(b);
    Node* nc = chain.find_node_for_effect(c);
    // The same node has a different identifier in each phase: A is in0 where its texture is read
    // and eff1 where it is computed. Look identifiers up in the phase concerned, not per node.
    EXPECT_EQ(second->effect_ids.at(na), "in0");
    EXPECT_EQ(second->effect_ids.at(nb), "eff0");
    EXPECT_EQ(second->effect_ids.at(nc), "eff1");
    EXPECT_EQ(first->effect_ids.at(na), "eff1");

    // Where each effect's texts start, as compiler messages number lines.
    std::vector<std::string> lines;
    std::istringstream stream(expected_second);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    // Entries exist for the two effects whose snippets are in the phase. The texture input in0 has
    // none, as its function is generated.
    ASSERT_EQ(second->snippet_lines.size(), 2u);
    EXPECT_EQ(second->snippet_lines[0].node, nb);
    // Recorded lines count from 1 and the vector from 0, hence the subtraction.
    EXPECT_EQ(lines.at(second->snippet_lines[0].uniforms_first_line - 1), "uniform float eff0_gain;");
    EXPECT_EQ(lines.at(second->snippet_lines[0].snippet_first_line - 1), "vec4 FUNCNAME(vec2 tc) {");
    // B declares one uniform on one line, so its snippet starts exactly one line later.
    EXPECT_EQ(second->snippet_lines[0].snippet_first_line, second->snippet_lines[0].uniforms_first_line + 1);
    EXPECT_EQ(second->snippet_lines[1].node, nc);
    // Nothing to declare: the uniforms and the snippet start on one line.
    EXPECT_EQ(second->snippet_lines[1].uniforms_first_line, second->snippet_lines[1].snippet_first_line);
    // Subtracting 2 gives the line just before the snippet. It is the FUNCNAME definition, so no
    // uniform lines lie in between.
    EXPECT_EQ(lines.at(second->snippet_lines[1].snippet_first_line - 2), "#define FUNCNAME eff1");
}

// Runs the layout test once per shader model; the values are the ones GetParam() compares with 0
// to pick header and footer.
INSTANTIATE_TEST_SUITE_P(Dialects, DialectTest, ::testing::Values(0, 1));

TEST_F(ChainTest, SeveralInputsGetNumberedMacrosInLinkOrder)
{
    EffectChain chain(4, 4);
    TestInput* a = new TestInput(4, 4);
    TestInput* b = new TestInput(4, 4);
    TestEffect* mix = new TestEffect(2);
    chain.add_input(a);
    chain.add_input(b);
    // The link order is the reverse of the order in which the inputs were added, so numbering by
    // insertion or by identifier would not go unnoticed.
    chain.add_effect(mix, b, a); // input 1 is b
    chain.finalize();
    ASSERT_TRUE(chain.is_finalized());
    Phase* phase = chain.get_phases()[0];
    // Identifiers are looked up, not written out, because the order of the two inputs in the phase
    // depends on the topological sort and is not the subject here.
    const std::string& id_a = phase->effect_ids.at(chain.find_node_for_effect(a));
    const std::string& id_b = phase->effect_ids.at(chain.find_node_for_effect(b));
    const std::string& id_mix = phase->effect_ids.at(chain.find_node_for_effect(mix));
    std::string frag = fragment_text(phase);

    // The numbered macros must be removed again after the snippet, and the effect's own result is
    // then published as plain INPUT for whatever follows, here the footer.
    std::string block = "#define INPUT1 " + id_b + "\n#define INPUT2 " + id_a + "\n\n#define FUNCNAME " + id_mix +
                        "\n" + mix->output_fragment_shader() +
                        "#undef PREFIX\n#undef FUNCNAME\n#undef INPUT1\n#undef INPUT2\n\n#define INPUT " + id_mix +
                        "\n";
    EXPECT_NE(frag.find(block), std::string::npos) << frag;
    // The space after INPUT keeps this search from matching "#define INPUT2". An input of a
    // two-input effect must not also appear under the unnumbered name.
    EXPECT_EQ(frag.find("#define INPUT " + id_a), std::string::npos);
}

} // namespace
