// Finalisation: the colour space, gamma curve and alpha form derived for
// every node, and the conversions inserted where effects or the output need
// something else. A table of graph shapes gives, per row, the whole graph
// after finalisation (inserted conversions with their parameters, where they
// sit) and the output node's format. The graphs the host layer builds (one to
// six RGBA or Y'CbCr inputs feeding the host shader effect) are finalised and
// rendered unchanged. Broken graphs reach the consistency checks.
#include "kelvo/effect_chain.h"
#include "kelvo/flat_input.h"
#include "kelvo/image_format.h"
#include "kelvo/webgl_es_effect.h"
#include "kelvo/ycbcr_input.h"

#include "format_test_util.h"
#include "gl_test_util.h"
#include "image_fixtures.h"
#include "snippet_file.h"

#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using formattest::FormatEffect;
using formattest::FormatInput;
using formattest::ParamReader;
using kelvo::Effect;
using kelvo::EffectChain;
using kelvo::ImageFormat;
using kelvo::Node;
using kelvo::OutputAlphaFormat;

const Effect::AlphaHandling BLANK = Effect::OUTPUT_BLANK_ALPHA;
const Effect::AlphaHandling POST = Effect::OUTPUT_POSTMULTIPLIED_ALPHA;
const Effect::AlphaHandling PREMULT = Effect::INPUT_AND_OUTPUT_PREMULTIPLIED_ALPHA;
const Effect::AlphaHandling KEEP_BLANK = Effect::INPUT_PREMULTIPLIED_ALPHA_KEEP_BLANK;
const Effect::AlphaHandling DONT_CARE = Effect::DONT_CARE_ALPHA_TYPE;

const kelvo::Colorspace SRGB = kelvo::COLORSPACE_sRGB;
const kelvo::Colorspace S525 = kelvo::COLORSPACE_REC_601_525;
const kelvo::Colorspace S625 = kelvo::COLORSPACE_REC_601_625;
const kelvo::Colorspace S2020 = kelvo::COLORSPACE_REC_2020;
const kelvo::GammaCurve LIN = kelvo::GAMMA_LINEAR;
const kelvo::GammaCurve G_SRGB = kelvo::GAMMA_sRGB;
const kelvo::GammaCurve G_601 = kelvo::GAMMA_REC_601;

const OutputAlphaFormat OUT_POST = kelvo::OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED;
const OutputAlphaFormat OUT_PRE = kelvo::OUTPUT_ALPHA_FORMAT_PREMULTIPLIED;

const bool CAN = true;
const bool CANNOT = false;

// A graph under construction whose nodes the test names.
class Graph {
public:
    explicit Graph(EffectChain* chain) : chain(chain) {}

    void in(const std::string& name, kelvo::Colorspace space, kelvo::GammaCurve curve, Effect::AlphaHandling alpha,
            bool can_linear)
    {
        FormatInput* input = new FormatInput(space, curve, alpha, can_linear);
        chain->add_input(input);
        inputs[name] = input;
        remember(name, input);
    }

    void eff(const std::string& name, const std::vector<std::string>& senders, bool linear, bool srgb,
             Effect::AlphaHandling alpha)
    {
        FormatEffect* effect = new FormatEffect(senders.size(), linear, srgb, alpha);
        std::vector<Effect*> links;
        for (const std::string& sender : senders) {
            links.push_back(by_name.at(sender));
        }
        chain->add_effect(effect, links);
        remember(name, effect);
    }

    // The graph in the order of the chain's nodes, "name<-senders" joined by
    // " | ". Conversions the chain inserted are named by type with their
    // parameters: spaces "(source->destination)", curves "(curve)".
    std::string describe() const
    {
        std::string s;
        for (Node* node : chain->get_nodes()) {
            s += (s.empty() ? "" : " | ") + name_of(node);
            for (size_t i = 0; i < node->incoming_links.size(); ++i) {
                s += (i == 0 ? "<-" : ",") + name_of(node->incoming_links[i]);
            }
        }
        return s;
    }

    // Names of the inputs whose "output_linear_gamma" was set, sorted.
    std::string switched_inputs() const
    {
        std::string s;
        for (const auto& entry : inputs) {
            if (entry.second->output_linear_gamma != 0) {
                s += (s.empty() ? "" : " ") + entry.first;
            }
        }
        return s;
    }

    bool is_inserted(const Node* node) const { return names.count(node->effect) == 0; }

    EffectChain* chain;
    std::map<std::string, FormatInput*> inputs;

private:
    void remember(const std::string& name, Effect* effect)
    {
        by_name[name] = effect;
        names[effect] = name;
    }

    std::string name_of(const Node* node) const
    {
        auto it = names.find(node->effect);
        if (it != names.end()) {
            return it->second;
        }
        std::string type = node->effect->effect_type_id();
        if (type == "ColorspaceConversionEffect") {
            return type + "(" + std::to_string(ParamReader::get_int(node->effect, "source_space")) + "->" +
                   std::to_string(ParamReader::get_int(node->effect, "destination_space")) + ")";
        }
        if (type == "GammaExpansionEffect") {
            return type + "(" + std::to_string(ParamReader::get_int(node->effect, "source_curve")) + ")";
        }
        if (type == "GammaCompressionEffect") {
            return type + "(" + std::to_string(ParamReader::get_int(node->effect, "destination_curve")) + ")";
        }
        return type;
    }

    std::map<std::string, Effect*> by_name;
    std::map<Effect*, std::string> names;
};

struct FinalizeCase {
    const char* name;
    std::function<void(Graph*)> build;
    ImageFormat output_format;
    OutputAlphaFormat output_alpha;
    // Graph::describe() after finalisation.
    const char* expected_graph;
    // The output node's colour space, gamma curve and alpha type.
    int color_space;
    int gamma_curve;
    int alpha_type;
    // Graph::switched_inputs().
    const char* switched;
};

std::string case_name(const ::testing::TestParamInfo<FinalizeCase>& info)
{
    return info.param.name;
}

class FinalizeShapeTest : public ::testing::TestWithParam<FinalizeCase> {
protected:
    void TearDown() override { EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)); }
};

TEST_P(FinalizeShapeTest, InsertsTheConversionsTheGraphNeeds)
{
    const FinalizeCase& c = GetParam();
    testutil::LogCapture log;
    EffectChain chain(4, 4);
    Graph graph(&chain);
    c.build(&graph);
    chain.add_output(c.output_format, c.output_alpha);
    chain.finalize();

    ASSERT_TRUE(chain.is_finalized()) << log.text();
    EXPECT_EQ(graph.describe(), c.expected_graph);
    Node* output = chain.find_output_node();
    EXPECT_EQ(output->output_color_space, c.color_space);
    EXPECT_EQ(output->output_gamma_curve, c.gamma_curve);
    EXPECT_EQ(output->output_alpha_type, c.alpha_type);
    EXPECT_EQ(graph.switched_inputs(), c.switched);

    // What every finalised graph promises, whatever its shape.
    for (Node* node : chain.get_nodes()) {
        SCOPED_TRACE(node->effect->effect_type_id());
        EXPECT_EQ(node->incoming_links.size(), node->effect->num_inputs());
        for (Node* sender : node->incoming_links) {
            EXPECT_EQ(std::count(sender->outgoing_links.begin(), sender->outgoing_links.end(), node),
                      std::count(node->incoming_links.begin(), node->incoming_links.end(), sender));
        }
        EXPECT_NE(node->output_alpha_type, kelvo::ALPHA_INVALID);
        EXPECT_NE(node->output_gamma_curve, kelvo::GAMMA_INVALID);
        // Only a compression appended at the output may lack a colour space.
        bool appended_compression = node == output && node->effect->effect_type_id() == "GammaCompressionEffect";
        if (!appended_compression) {
            EXPECT_NE(node->output_color_space, kelvo::COLORSPACE_INVALID);
        }
        if (graph.is_inserted(node)) {
            EXPECT_NE(node->incoming_links.size(), 0u) << "an inserted node must have a sender";
        }
    }
}

const FinalizeCase kFinalizeCases[] = {
    // The shape the host layer builds: nothing to do.
    {"HostShapeIsLeftUnchanged",
     [](Graph* g) {
         g->in("in", SRGB, G_SRGB, POST, CAN);
         g->eff("E", {"in"}, false, false, DONT_CARE);
     },
     {SRGB, G_SRGB}, OUT_POST, "in | E<-in", 0, 1, 2, ""},

    // Linear light: the input decodes its curve itself when it can...
    {"LinearLightIsAskedOfTheInput",
     [](Graph* g) {
         g->in("in", SRGB, G_SRGB, POST, CAN);
         g->eff("E", {"in"}, true, false, DONT_CARE);
     },
     {SRGB, G_SRGB}, OUT_POST, "in | E<-in | GammaCompressionEffect(1)<-E", -1, 1, 2, "in"},
    // ...otherwise an expansion goes behind it.
    {"LinearLightByAnExpansionBehindTheInput",
     [](Graph* g) {
         g->in("in", SRGB, G_SRGB, POST, CANNOT);
         g->eff("E", {"in"}, true, false, DONT_CARE);
     },
     {SRGB, G_SRGB}, OUT_POST,
     "in | GammaExpansionEffect(1)<-in | E<-GammaExpansionEffect(1) | GammaCompressionEffect(1)<-E", -1, 1, 2, ""},
    {"OneExpansionBehindEachInput",
     [](Graph* g) {
         g->in("in1", SRGB, G_SRGB, POST, CANNOT);
         g->in("in2", SRGB, G_601, POST, CANNOT);
         g->eff("E", {"in1", "in2"}, true, false, DONT_CARE);
     },
     {SRGB, G_SRGB}, OUT_POST,
     "in2 | GammaExpansionEffect(2)<-in2 | in1 | GammaExpansionEffect(1)<-in1 | "
     "E<-GammaExpansionEffect(1),GammaExpansionEffect(2) | GammaCompressionEffect(1)<-E",
     -1, 1, 2, ""},
    // Asking is all or nothing: one input that cannot means expansions for
    // both, and the one that could is left alone.
    {"InputsAreAskedOnlyWhenAllCan",
     [](Graph* g) {
         g->in("in1", SRGB, G_SRGB, POST, CAN);
         g->in("in2", SRGB, G_SRGB, POST, CANNOT);
         g->eff("E", {"in1", "in2"}, true, false, DONT_CARE);
     },
     {SRGB, G_SRGB}, OUT_POST,
     "in2 | GammaExpansionEffect(1)<-in2 | in1 | GammaExpansionEffect(1)<-in1 | "
     "E<-GammaExpansionEffect(1),GammaExpansionEffect(1) | GammaCompressionEffect(1)<-E",
     -1, 1, 2, ""},
    {"SameInputTwiceSharesOneExpansion",
     [](Graph* g) {
         g->in("in", SRGB, G_SRGB, POST, CANNOT);
         g->eff("E", {"in", "in"}, true, false, DONT_CARE);
     },
     {SRGB, G_SRGB}, OUT_POST,
     "in | GammaExpansionEffect(1)<-in | E<-GammaExpansionEffect(1),GammaExpansionEffect(1) | "
     "GammaCompressionEffect(1)<-E",
     -1, 1, 2, ""},
    // The expansion serves every receiver of the input, also one that does
    // not need linear light.
    {"ExpansionFeedsEveryReceiverOfTheInput",
     [](Graph* g) {
         g->in("in", SRGB, G_SRGB, POST, CANNOT);
         g->eff("E", {"in"}, true, false, DONT_CARE);
         g->eff("F", {"in"}, false, false, DONT_CARE);
         g->eff("G", {"E", "F"}, false, false, DONT_CARE);
     },
     {SRGB, G_SRGB}, OUT_POST,
     "in | GammaExpansionEffect(1)<-in | F<-GammaExpansionEffect(1) | E<-GammaExpansionEffect(1) | G<-E,F | "
     "GammaCompressionEffect(1)<-G",
     -1, 1, 2, ""},
    {"MixedCurvesAreExpandedForTheOutput",
     [](Graph* g) {
         g->in("in1", SRGB, G_SRGB, POST, CANNOT);
         g->in("in2", SRGB, G_601, POST, CANNOT);
         g->eff("E", {"in1", "in2"}, false, false, DONT_CARE);
     },
     {SRGB, G_SRGB}, OUT_POST,
     "in2 | GammaExpansionEffect(2)<-in2 | in1 | GammaExpansionEffect(1)<-in1 | "
     "E<-GammaExpansionEffect(1),GammaExpansionEffect(2) | GammaCompressionEffect(1)<-E",
     -1, 1, 2, ""},
    {"LinearOutputNeedsNoCompression",
     [](Graph* g) {
         g->in("in", SRGB, G_SRGB, POST, CAN);
         g->eff("E", {"in"}, true, false, DONT_CARE);
     },
     {SRGB, LIN}, OUT_POST, "in | E<-in", 0, 0, 2, "in"},

    // Primaries. A conversion that the colour-space fix puts in has no alpha
    // form until the alpha fix scans it, which then premultiplies a
    // postmultiplied input in front of it; the output alpha fix divides at
    // the end. Linear arithmetic commutes with the scaling by alpha, so the
    // pixels are the same as without the pair.
    {"Rec601_525InputIsConvertedForAnSrgbEffect",
     [](Graph* g) {
         g->in("in", S525, LIN, POST, CANNOT);
         g->eff("E", {"in"}, false, true, DONT_CARE);
     },
     {SRGB, LIN}, OUT_POST,
     "in | AlphaMultiplicationEffect<-in | ColorspaceConversionEffect(1->0)<-AlphaMultiplicationEffect | "
     "E<-ColorspaceConversionEffect(1->0) | AlphaDivisionEffect<-E",
     0, 0, 2, ""},
    {"OneConversionIsSharedByAllReceivers",
     [](Graph* g) {
         g->in("in", S625, LIN, POST, CANNOT);
         g->eff("E", {"in"}, false, true, DONT_CARE);
         g->eff("F", {"in"}, false, false, DONT_CARE);
         g->eff("G", {"E", "F"}, false, false, DONT_CARE);
     },
     {SRGB, LIN}, OUT_POST,
     "in | AlphaMultiplicationEffect<-in | ColorspaceConversionEffect(2->0)<-AlphaMultiplicationEffect | "
     "F<-ColorspaceConversionEffect(2->0) | E<-ColorspaceConversionEffect(2->0) | G<-E,F | AlphaDivisionEffect<-G",
     0, 0, 2, ""},
    // An effect that takes any primaries still must not mix two of them.
    {"DisagreeingColourSpacesAreConvertedToSrgb",
     [](Graph* g) {
         g->in("in1", SRGB, LIN, POST, CANNOT);
         g->in("in2", S525, LIN, POST, CANNOT);
         g->eff("E", {"in1", "in2"}, false, false, DONT_CARE);
     },
     {SRGB, LIN}, OUT_POST,
     "in1 | AlphaMultiplicationEffect<-in1 | in2 | AlphaMultiplicationEffect<-in2 | "
     "ColorspaceConversionEffect(1->0)<-AlphaMultiplicationEffect | "
     "E<-AlphaMultiplicationEffect,ColorspaceConversionEffect(1->0) | AlphaDivisionEffect<-E",
     0, 0, 2, ""},
    // The conversion needs linear light itself.
    {"EncodedRec601_525IsExpandedBeforeItsConversion",
     [](Graph* g) {
         g->in("in", S525, G_SRGB, POST, CANNOT);
         g->eff("E", {"in"}, false, true, DONT_CARE);
     },
     {SRGB, G_SRGB}, OUT_POST,
     "in | GammaExpansionEffect(1)<-in | AlphaMultiplicationEffect<-GammaExpansionEffect(1) | "
     "ColorspaceConversionEffect(1->0)<-AlphaMultiplicationEffect | E<-ColorspaceConversionEffect(1->0) | "
     "AlphaDivisionEffect<-E | GammaCompressionEffect(1)<-AlphaDivisionEffect",
     -1, 1, 2, ""},
    {"OutputColourSpaceIsConvertedInLinearLight",
     [](Graph* g) {
         g->in("in", SRGB, G_SRGB, POST, CANNOT);
         g->eff("E", {"in"}, false, false, DONT_CARE);
     },
     {S2020, G_SRGB}, OUT_POST,
     "in | E<-in | GammaExpansionEffect(1)<-E | ColorspaceConversionEffect(0->4)<-GammaExpansionEffect(1) | "
     "GammaCompressionEffect(1)<-ColorspaceConversionEffect(0->4)",
     -1, 1, 2, ""},
    {"OutputColourSpaceConversionAsksTheInputForLinearLight",
     [](Graph* g) {
         g->in("in", SRGB, G_SRGB, POST, CAN);
         g->eff("E", {"in"}, false, false, DONT_CARE);
     },
     {S2020, G_SRGB}, OUT_POST,
     "in | E<-in | ColorspaceConversionEffect(0->4)<-E | GammaCompressionEffect(1)<-ColorspaceConversionEffect(0->4)",
     -1, 1, 2, "in"},

    // Alpha.
    {"PremultipliedResultGetsADivision",
     [](Graph* g) {
         g->in("in", SRGB, LIN, PREMULT, CANNOT);
         g->eff("E", {"in"}, false, false, PREMULT);
     },
     {SRGB, LIN}, OUT_POST, "in | E<-in | AlphaDivisionEffect<-E", 0, 0, 2, ""},
    {"PostmultipliedResultGetsAMultiplication",
     [](Graph* g) {
         g->in("in", SRGB, LIN, POST, CANNOT);
         g->eff("E", {"in"}, false, false, DONT_CARE);
     },
     {SRGB, LIN}, OUT_PRE, "in | E<-in | AlphaMultiplicationEffect<-E", 0, 0, 1, ""},
    {"BlankResultGetsNothingForPostmultipliedOutput",
     [](Graph* g) {
         g->in("in", SRGB, G_SRGB, BLANK, CANNOT);
         g->eff("E", {"in"}, false, false, DONT_CARE);
     },
     {SRGB, G_SRGB}, OUT_POST, "in | E<-in", 0, 1, 0, ""},
    {"BlankResultGetsNothingForPremultipliedOutput",
     [](Graph* g) {
         g->in("in", SRGB, G_SRGB, BLANK, CANNOT);
         g->eff("E", {"in"}, false, false, DONT_CARE);
     },
     {SRGB, G_SRGB}, OUT_PRE, "in | E<-in", 0, 1, 0, ""},
    {"KeepBlankEffectStaysBlank",
     [](Graph* g) {
         g->in("in", SRGB, LIN, BLANK, CANNOT);
         g->eff("E", {"in"}, false, false, KEEP_BLANK);
     },
     {SRGB, LIN}, OUT_POST, "in | E<-in", 0, 0, 0, ""},
    {"PremultipliedEffectMakesBlankInputPremultiplied",
     [](Graph* g) {
         g->in("in", SRGB, LIN, BLANK, CANNOT);
         g->eff("E", {"in"}, false, false, PREMULT);
     },
     {SRGB, LIN}, OUT_POST, "in | E<-in | AlphaDivisionEffect<-E", 0, 0, 2, ""},
    // Postmultiplied into a premultiplying effect: multiplied before, divided
    // after, every step in linear light, the compression last.
    {"PremultiplyingEffectBetweenPostmultipliedInputAndOutput",
     [](Graph* g) {
         g->in("in", SRGB, G_SRGB, POST, CANNOT);
         g->eff("E", {"in"}, true, true, PREMULT);
     },
     {SRGB, G_SRGB}, OUT_POST,
     "in | GammaExpansionEffect(1)<-in | AlphaMultiplicationEffect<-GammaExpansionEffect(1) | "
     "E<-AlphaMultiplicationEffect | AlphaDivisionEffect<-E | GammaCompressionEffect(1)<-AlphaDivisionEffect",
     -1, 1, 2, ""},
    {"PremultipliedAndPostmultipliedInputsAreMadeToAgree",
     [](Graph* g) {
         g->in("in1", SRGB, LIN, PREMULT, CANNOT);
         g->in("in2", SRGB, LIN, POST, CANNOT);
         g->eff("E", {"in1", "in2"}, false, false, DONT_CARE);
     },
     {SRGB, LIN}, OUT_PRE, "in2 | AlphaMultiplicationEffect<-in2 | in1 | E<-in1,AlphaMultiplicationEffect", 0, 0, 1,
     ""},
    // The whole way from Rec. 601: expansion, primaries, alpha both ways,
    // compression (the colour pipeline test renders this graph).
    {"Rec601_625WithItsCurveIntoAnSrgbLinearEffect",
     [](Graph* g) {
         g->in("in", S625, G_601, POST, CANNOT);
         g->eff("E", {"in"}, true, true, PREMULT);
     },
     {SRGB, G_SRGB}, OUT_POST,
     "in | GammaExpansionEffect(2)<-in | AlphaMultiplicationEffect<-GammaExpansionEffect(2) | "
     "ColorspaceConversionEffect(2->0)<-AlphaMultiplicationEffect | E<-ColorspaceConversionEffect(2->0) | "
     "AlphaDivisionEffect<-E | GammaCompressionEffect(1)<-AlphaDivisionEffect",
     -1, 1, 2, ""},

    // A lone input is the output.
    {"LoneInputIsExpandedThenCompressed",
     [](Graph* g) { g->in("in", SRGB, G_601, POST, CANNOT); },
     {SRGB, G_SRGB}, OUT_POST, "in | GammaExpansionEffect(2)<-in | GammaCompressionEffect(1)<-GammaExpansionEffect(2)",
     -1, 1, 2, ""},
    {"LoneInputIsOnlyExpandedForALinearOutput",
     [](Graph* g) { g->in("in", SRGB, G_601, POST, CANNOT); },
     {SRGB, LIN}, OUT_POST, "in | GammaExpansionEffect(2)<-in", 0, 0, 2, ""},
    {"LoneInputIsAskedForLinearLight",
     [](Graph* g) { g->in("in", SRGB, G_SRGB, POST, CAN); },
     {SRGB, G_601}, OUT_POST, "in | GammaCompressionEffect(2)<-in", -1, 2, 2, "in"},
    {"LoneInputInTheRequestedFormatIsLeftAlone",
     [](Graph* g) { g->in("in", SRGB, G_SRGB, POST, CAN); },
     {SRGB, G_SRGB}, OUT_POST, "in", 0, 1, 2, ""},

    // Without add_output the output keeps what the graph delivers.
    {"UnsetOutputFormatAsksForNothing",
     [](Graph* g) {
         g->in("in", S625, G_601, POST, CANNOT);
         g->eff("E", {"in"}, false, false, DONT_CARE);
     },
     {kelvo::COLORSPACE_INVALID, kelvo::GAMMA_INVALID}, static_cast<OutputAlphaFormat>(-1), "in | E<-in", 2, 2, 2,
     ""},
};

INSTANTIATE_TEST_SUITE_P(Shapes, FinalizeShapeTest, ::testing::ValuesIn(kFinalizeCases), case_name);

// ---- the host layer's graphs ----------------------------------------------

// A host shader that averages its inputs.
std::string averaging_snippet(unsigned inputs)
{
    if (inputs == 1) {
        return "vec4 FUNCNAME(vec2 tc) {\n\treturn INPUT(tc);\n}\n";
    }
    std::string text = "vec4 FUNCNAME(vec2 tc) {\n\treturn (";
    for (unsigned i = 1; i <= inputs; ++i) {
        text += (i > 1 ? " + INPUT" : "INPUT") + std::to_string(i) + "(tc)";
    }
    return text + ") / " + std::to_string(inputs) + ".0;\n}\n";
}

// One letter per input: 'R' an RGBA input, 'Y' a Y'CbCr input, as the host
// layer creates them.
class HostGraphTest : public ::testing::TestWithParam<const char*> {
protected:
    void TearDown() override { EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)); }
};

struct LinkSnapshot {
    std::vector<Node*> incoming;
    std::vector<Node*> outgoing;
    bool operator==(const LinkSnapshot& other) const
    {
        return incoming == other.incoming && outgoing == other.outgoing;
    }
};

std::map<Node*, LinkSnapshot> snapshot(const EffectChain& chain)
{
    std::map<Node*, LinkSnapshot> links;
    for (Node* node : chain.get_nodes()) {
        links[node] = {node->incoming_links, node->outgoing_links};
    }
    return links;
}

TEST_P(HostGraphTest, IsLeftUnchangedAndRenders)
{
    const std::string kinds = GetParam();
    const unsigned width = 8, height = 8;
    const ImageFormat srgb = {SRGB, G_SRGB};
    kelvo::YCbCrFormat ycbcr_format = {kelvo::YCBCR_REC_601, false, 2, 2, 0.5f, 0.5f, 0.5f, 0.5f};

    testutil::LogCapture log;
    testsupport::SnippetFile shader(averaging_snippet(kinds.size()), "finalize_test_shader");
    EffectChain chain(width, height);

    // Input k: an RGBA colour of its own, or a Y'CbCr grey (neutral chroma,
    // so that neither the Y'CbCr input's red/blue exchange nor its vertical
    // mirror shows).
    std::vector<std::vector<uint8_t>> rgba_planes;
    std::vector<std::vector<uint8_t>> luma_planes, chroma_planes;
    std::vector<Effect*> inputs;
    double expected[4] = {0, 0, 0, 0};
    bool any_rgba = false;
    for (size_t k = 0; k < kinds.size(); ++k) {
        if (kinds[k] == 'R') {
            any_rgba = true;
            uint8_t rgba[4] = {uint8_t(40 + 30 * k), uint8_t(200 - 25 * k), uint8_t(90 + 11 * k),
                               uint8_t(255 - 20 * k)};
            rgba_planes.emplace_back(width * height * 4);
            for (size_t i = 0; i < rgba_planes.back().size(); ++i) {
                rgba_planes.back()[i] = rgba[i % 4];
            }
            kelvo::FlatInput* input =
                new kelvo::FlatInput(srgb, kelvo::FORMAT_RGBA_POSTMULTIPLIED_ALPHA, GL_UNSIGNED_BYTE, width, height);
            input->set_pixel_data(rgba_planes.back().data());
            chain.add_input(input);
            inputs.push_back(input);
            for (int ch = 0; ch < 4; ++ch) {
                expected[ch] += rgba[ch] / 255.0;
            }
        } else {
            uint8_t luma = uint8_t(60 + 20 * k);
            luma_planes.emplace_back(width * height, luma);
            chroma_planes.emplace_back(width * height / 4, 128);
            kelvo::YCbCrInput* input = new kelvo::YCbCrInput(srgb, ycbcr_format, width, height);
            input->set_pixel_data(luma_planes.back().data(), chroma_planes.back().data(),
                                  chroma_planes.back().data());
            chain.add_input(input);
            inputs.push_back(input);
            // Studio range: luma 16..235.
            double grey = (luma - 16) / 219.0;
            expected[0] += grey;
            expected[1] += grey;
            expected[2] += grey;
            expected[3] += 1.0;
        }
    }
    kelvo::WebGLEsEffect* effect = new kelvo::WebGLEsEffect(shader.path(), static_cast<int>(kinds.size()));
    chain.add_effect(effect, inputs);
    chain.add_output(srgb, OUT_POST);

    std::map<Node*, LinkSnapshot> before = snapshot(chain);
    chain.finalize();
    ASSERT_TRUE(chain.is_finalized()) << log.text();
    EXPECT_EQ(snapshot(chain), before) << "the finalisation changed the host's graph";
    ASSERT_EQ(chain.get_phases().size(), 1u);

    Node* output = chain.find_output_node();
    EXPECT_EQ(output->effect, effect);
    EXPECT_EQ(output->output_color_space, kelvo::COLORSPACE_sRGB);
    EXPECT_EQ(output->output_gamma_curve, kelvo::GAMMA_sRGB);
    EXPECT_EQ(output->output_alpha_type, any_rgba ? kelvo::ALPHA_POSTMULTIPLIED : kelvo::ALPHA_BLANK);
    for (Effect* input : inputs) {
        // Left in its own curve: the host's shader sees the encoded values.
        EXPECT_EQ(chain.find_node_for_effect(input)->output_gamma_curve, kelvo::GAMMA_sRGB);
    }

    testsupport::RenderTarget target(GL_RGBA8, width, height);

    ASSERT_TRUE(chain.render_to_fbo(target.fbo, width, height)) << log.text();
    std::vector<uint8_t> got = target.read_rgba8();

    // 8-bit output of an average of 8-bit values: one code.
    double worst = -1;
    size_t worst_index = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        double want = expected[i % 4] / kinds.size() * 255.0;
        double error = std::fabs(got[i] - want);
        if (error > worst) {
            worst = error;
            worst_index = i;
        }
    }
    EXPECT_LE(worst, 1.0) << "worst at x=" << (worst_index / 4) % width << " y=" << (worst_index / 4) / width
                          << " channel " << worst_index % 4 << ": expected "
                          << expected[worst_index % 4] / kinds.size() * 255.0 << " got " << int(got[worst_index]);
    EXPECT_EQ(log.text().find("GL error"), std::string::npos) << log.text();
}

INSTANTIATE_TEST_SUITE_P(OneToSixInputs, HostGraphTest,
                         ::testing::Values("R", "Y", "RY", "YR", "RRR", "YRY", "RYYR", "YYYYY", "RRRRRR", "YYYYYY",
                                           "RYRYRY"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// ---- graphs that break the contract ----------------------------------------

TEST(FinalizeRefusalTest, SourceThatIsNoInputIsRefused)
{
    testutil::LogCapture log;
    EffectChain chain(4, 4);
    // A zero-input effect is a source without formats to start from.
    chain.add_effect(new FormatEffect(0, false, false, DONT_CARE), std::vector<Effect*>{});
    chain.add_output({SRGB, G_SRGB}, OUT_POST);
    chain.finalize();
    EXPECT_FALSE(chain.is_finalized());
    EXPECT_TRUE(chain.get_phases().empty());
    EXPECT_NE(log.text().find("FormatEffect has no inputs but is no input"), std::string::npos) << log.text();
}

// Claims to be a colour-space conversion, so propagation never sets its
// colour space, and wants sRGB primaries: the colour-space pass finds it
// again after every mend and never settles.
class UnsettlingEffect : public FormatEffect {
public:
    UnsettlingEffect() : FormatEffect(1, false, true, Effect::DONT_CARE_ALPHA_TYPE) {}
    std::string effect_type_id() const override { return "ColorspaceConversionEffect"; }
};

struct FatalCase {
    const char* name;
    std::function<void(Graph*)> build;
    ImageFormat output_format;
    // A regular expression for the report on standard error.
    const char* report;
};

class FinalizeDeathTest : public ::testing::TestWithParam<FatalCase> {};

TEST_P(FinalizeDeathTest, StopsWithTheConsistencyReport)
{
    const FatalCase& c = GetParam();
    EXPECT_DEATH(
        {
            EffectChain chain(4, 4);
            Graph graph(&chain);
            c.build(&graph);
            chain.add_output(c.output_format, OUT_POST);
            chain.finalize();
        },
        c.report);
}

const FatalCase kFatalCases[] = {
    // Premultiplied gamma-encoded pixels: no conversion can undo that.
    {"PremultipliedInputInAnEncodedCurve",
     [](Graph* g) {
         g->in("in", SRGB, G_SRGB, PREMULT, CANNOT);
         g->eff("E", {"in"}, false, false, DONT_CARE);
     },
     {SRGB, G_SRGB},
     "kelvo/effect_chain:[0-9]+: void kelvo::EffectChain::find_color_spaces_for_inputs\\(\\): "
     "Assertion `node->output_gamma_curve == GAMMA_LINEAR' failed\\."},
    // Values 0 and 1 are for inputs only.
    {"EffectWithAnInputsAlphaHandling",
     [](Graph* g) {
         g->in("in", SRGB, G_SRGB, POST, CANNOT);
         g->eff("E", {"in"}, false, false, POST);
     },
     {SRGB, G_SRGB},
     "kelvo/effect_chain:[0-9]+: void kelvo::EffectChain::propagate_alpha\\(\\): "
     "Assertion `alpha_handling == Effect::INPUT_AND_OUTPUT_PREMULTIPLIED_ALPHA \\|\\| "},
    // A premultiplying effect that works on encoded values: its result
    // would have to be expanded while premultiplied.
    {"PremultipliedResultInAnEncodedCurve",
     [](Graph* g) {
         g->in("in", SRGB, G_SRGB, BLANK, CANNOT);
         g->eff("E", {"in"}, false, false, PREMULT);
     },
     {SRGB, G_SRGB},
     "kelvo/effect_chain:[0-9]+: void kelvo::EffectChain::propagate_alpha\\(\\): "
     "Assertion `node->incoming_links\\[0\\]->output_alpha_type == ALPHA_PREMULTIPLIED' failed\\."},
    // An input that promises linear light and then refuses the parameter:
    // the parameter check logs through the library log and aborts.
    {"InputRefusingOutputLinearGamma",
     [](Graph* g) {
         g->chain->add_input(new FormatInput(SRGB, G_SRGB, POST, CAN, false));
     },
     {SRGB, LIN},
     "kelvo/effect_chain:[0-9]+: fix_internal_gamma_by_asking_inputs: "
     "Assertion `nonlinear_inputs\\[i\\]->effect->set_int\\(\"output_linear_gamma\", 1\\)' failed\\."},
    // A fix pass that never settles stops at its 100th scan.
    {"ColourSpacePassThatNeverSettles",
     [](Graph* g) {
         g->in("in", SRGB, G_SRGB, POST, CANNOT);
         g->chain->add_effect(new UnsettlingEffect(), g->inputs["in"]);
     },
     {SRGB, G_SRGB},
     "kelvo/effect_chain:[0-9]+: void kelvo::EffectChain::fix_internal_color_spaces\\(\\): "
     "Assertion `colorspace_propagation_pass < 100' failed\\."},
};

INSTANTIATE_TEST_SUITE_P(BrokenGraphs, FinalizeDeathTest, ::testing::ValuesIn(kFatalCases),
                         [](const ::testing::TestParamInfo<FatalCase>& info) { return std::string(info.param.name); });

} // namespace
