// Phase splitting: where the chain ends a phase (texture bounce, shared
// outputs, size changes), which nodes each phase holds in which order, the
// deduplication of phase inputs and the mipmap flag handed to the inputs.
#include "kelvo/effect_chain.h"

#include "chain_test_util.h"
#include "gl_test_util.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using chaintest::PhaseDescriber;
using chaintest::TestEffect;
using chaintest::TestInput;
using kelvo::EffectChain;

// One node of a test graph, named so that later nodes and the expected text can refer to it. The
// flags are read for effects and ignored for both sorts of input.
struct NodeSetup {
    std::string name;
    // 'i': input sampled through its shader, 's': single-texture input,
    // 'e': effect.
    char kind;
    // Names of nodes listed earlier in the same row, in link order. A name may be repeated to read
    // one node through two links.
    std::vector<std::string> inputs;
    std::string flags; // "bounce", "resize", "mipmaps", space separated
};

struct ShapeCase {
    const char* name;
    std::vector<NodeSetup> nodes;
    // Phases in chain order: effects in phase order, "<-" the output nodes
    // of the phases read.
    const char* expected;
};

// Turns a row's list of nodes into effects in the chain and remembers them by name. It keeps plain
// pointers and deletes nothing itself.
class GraphBuilder {
public:
    explicit GraphBuilder(EffectChain* chain) : chain(chain) {}

    // Nodes are added in list order, so a node must come after the ones it reads. Names must be
    // unique within a row, because a repeated one would replace the earlier entry in the map.
    void build(const std::vector<NodeSetup>& nodes)
    {
        for (const NodeSetup& node : nodes) {
            kelvo::Effect* effect = nullptr;
            if (node.kind == 'i' || node.kind == 's') {
                TestInput* in = new TestInput(16, 16, node.kind == 's');
                chain->add_input(in);
                effect = in;
            } else {
                TestEffect* e = new TestEffect(node.inputs.size());
                // The flags are found by substring, so "bounce mipmaps" sets two of them. A new
                // flag name must not contain another one.
                e->bounce = node.flags.find("bounce") != std::string::npos;
                e->resize = node.flags.find("resize") != std::string::npos;
                e->mipmaps = node.flags.find("mipmaps") != std::string::npos;
                // The 8x8 size is set with or without the resize flag; it differs from the 16x16
                // of the inputs and the chain.
                e->resize_width = e->resize_height = 8;
                std::vector<kelvo::Effect*> inputs;
                for (const std::string& n : node.inputs) {
                    // at() throws on an unknown name, so a misspelt or misordered row fails here
                    // instead of passing a null pointer on.
                    inputs.push_back(effects.at(n));
                }
                chain->add_effect(e, inputs);
                effect = e;
            }
            effects[node.name] = effect;
            describer.name(effect, node.name);
        }
    }

    EffectChain* chain;
    std::map<std::string, kelvo::Effect*> effects;
    PhaseDescriber describer;
};

class PhaseShapeTest : public ::testing::TestWithParam<ShapeCase> {
protected:
    // The chain is local to the test body, so it has been destroyed by now and GL errors raised
    // during its destruction are caught as well.
    void TearDown() override { EXPECT_EQ(testutil::drain_gl_errors(), static_cast<GLenum>(GL_NO_ERROR)); }
};

TEST_P(PhaseShapeTest, Split)
{
    const ShapeCase& c = GetParam();
    EffectChain chain(16, 16);
    GraphBuilder builder(&chain);
    builder.build(c.nodes);
    chain.finalize();
    ASSERT_TRUE(chain.is_finalized());
    // In the description " | " separates phases and "<-" comes before what a phase reads: "in,A |
    // B<-A" is a phase rendering A from in, then one rendering B from that result.
    EXPECT_EQ(builder.describer.describe(chain), c.expected);

    const std::vector<kelvo::Phase*>& phases = chain.get_phases();
    EXPECT_TRUE(phases.front()->inputs.empty());
    EXPECT_EQ(phases.back()->output_node, chain.find_output_node());
    for (kelvo::Phase* phase : phases) {
        // A phase renders its last effect, so the order of effects within it matters and not just
        // which ones it holds.
        EXPECT_EQ(phase->effects.back(), phase->output_node);
        // GL never uses 0 as the name of a program object, so a nonzero number shows that a
        // program was made for the phase.
        EXPECT_NE(phase->glsl_program_num, 0u);
        for (size_t i = 1; i < phase->inputs.size(); ++i) {
            EXPECT_LT(phase->inputs[i - 1], phase->inputs[i]); // ascending, each once
        }
    }
}

// The paired rows show what decides a split. A bounce after an 's' input stays in one phase, but
// after an 'i' input it needs a second. A resize starts a new phase when another effect reads it,
// not when it is the output. In shared_effect_output, B and C have one reader each and so join D's
// phase, while A has two and ends its own.
const ShapeCase kShapes[] = {
    {"one_effect", {{"in", 'i', {}, ""}, {"E", 'e', {"in"}, ""}}, "in,E"},
    {"bounce_after_effect",
     {{"in", 'i', {}, ""}, {"A", 'e', {"in"}, ""}, {"B", 'e', {"A"}, "bounce"}},
     "in,A | B<-A"},
    {"bounce_after_single_texture_input", {{"in", 's', {}, ""}, {"B", 'e', {"in"}, "bounce"}}, "in,B"},
    {"bounce_after_shader_input", {{"in", 'i', {}, ""}, {"B", 'e', {"in"}, "bounce"}}, "in | B<-in"},
    {"three_phases_in_a_row",
     {{"in", 'i', {}, ""}, {"A", 'e', {"in"}, ""}, {"B", 'e', {"A"}, "bounce"}, {"C", 'e', {"B"}, "bounce"}},
     "in,A | B<-A | C<-B"},
    // A shared output ends its phase; both readers list it once.
    {"shared_effect_output",
     {{"in", 'i', {}, ""},
      {"A", 'e', {"in"}, ""},
      {"B", 'e', {"A"}, ""},
      {"C", 'e', {"A"}, ""},
      {"D", 'e', {"B", "C"}, ""}},
     "in,A | B,C,D<-A"},
    {"effect_read_through_two_links",
     {{"in", 'i', {}, ""}, {"A", 'e', {"in"}, ""}, {"D", 'e', {"A", "A"}, ""}},
     "in,A | D<-A"},
    {"shared_shader_input",
     {{"in", 'i', {}, ""}, {"A", 'e', {"in"}, ""}, {"B", 'e', {"in"}, ""}, {"D", 'e', {"A", "B"}, ""}},
     "in | A,B,D<-in"},
    // A single-texture input is sampled directly wherever it is read...
    {"single_texture_input_in_two_phases",
     {{"in", 's', {}, ""},
      {"A", 'e', {"in"}, ""},
      {"B", 'e', {"A"}, "bounce"},
      {"C", 'e', {"in"}, ""},
      {"D", 'e', {"B", "C"}, ""}},
     "in,A | B,in,C,D<-A"},
    {"single_texture_input_twice_in_one_phase",
     {{"in", 's', {}, ""}, {"A", 'e', {"in"}, ""}, {"M", 'e', {"A", "in"}, ""}},
     "in,A,M"},
    // ...unless a reader needs it as a rendered texture.
    {"single_texture_input_shared_with_a_bounce",
     {{"in", 's', {}, ""}, {"A", 'e', {"in"}, ""}, {"B", 'e', {"A", "in"}, "bounce"}},
     "in | A<-in | B<-A,in"},
    {"size_change_inside",
     {{"in", 'i', {}, ""}, {"R", 'e', {"in"}, "resize"}, {"E", 'e', {"R"}, ""}},
     "in,R | E<-R"},
    {"size_change_at_output", {{"in", 'i', {}, ""}, {"R", 'e', {"in"}, "resize"}}, "in,R"},
};

// The row names become test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Shapes, PhaseShapeTest, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<ShapeCase>& info) { return info.param.name; });

class PhaseMipmapTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(testutil::drain_gl_errors(), static_cast<GLenum>(GL_NO_ERROR)); }
};

TEST_F(PhaseMipmapTest, PhaseFlagReachesItsInputs)
{
    EffectChain chain(16, 16);
    GraphBuilder builder(&chain);
    builder.build({{"in", 'i', {}, ""}, {"A", 'e', {"in"}, "mipmaps"}});
    chain.finalize();
    ASSERT_TRUE(chain.is_finalized());
    EXPECT_TRUE(chain.get_phases()[0]->input_needs_mipmaps);
    // The cast is valid because "in" was built with kind 'i', which creates a TestInput. The name
    // must match the row, as the brackets would insert a null pointer for an unknown one.
    EXPECT_EQ(static_cast<TestInput*>(builder.effects["in"])->needs_mipmaps, 1);
}

// The bounce on B is what separates it from A. Without it both effects would share a phase, and
// B's need for mipmaps would reach the input too.
TEST_F(PhaseMipmapTest, OnlyThePhaseThatNeedsMipmapsGetsTheFlag)
{
    EffectChain chain(16, 16);
    GraphBuilder builder(&chain);
    builder.build({{"in", 'i', {}, ""}, {"A", 'e', {"in"}, ""}, {"B", 'e', {"A"}, "bounce mipmaps"}});
    chain.finalize();
    ASSERT_TRUE(chain.is_finalized());
    // Stops the test before phase 1 is indexed if the chain didn't split in two.
    ASSERT_EQ(chain.get_phases().size(), 2u);
    EXPECT_FALSE(chain.get_phases()[0]->input_needs_mipmaps);
    EXPECT_TRUE(chain.get_phases()[1]->input_needs_mipmaps);
    // The input is read in the first phase, so it must be told 0 even though a later phase wants
    // mipmaps of A's output.
    EXPECT_EQ(static_cast<TestInput*>(builder.effects["in"])->needs_mipmaps, 0);
}

} // namespace
