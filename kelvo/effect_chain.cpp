#include "kelvo/effect_chain.h"

#include "kelvo/alpha_division_effect.h"
#include "kelvo/alpha_multiplication_effect.h"
#include "kelvo/colorspace_conversion_effect.h"
#include "kelvo/gamma_compression_effect.h"
#include "kelvo/gamma_expansion_effect.h"
#include "kelvo/glsl_error_map.h"
#include "kelvo/init.h"
#include "kelvo/log.h"
#include "kelvo/resource_pool.h"
#include "kelvo/util.h"
#include "kelvo/webgl_es_effect.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kelvo {

namespace {

const char kPrefixMacro[] = "PREFIX(";
const size_t kPrefixMacroLength = sizeof(kPrefixMacro) - 1;

// The full-screen quad as a triangle strip; the same 32 bytes feed both the
// position and the texcoord attribute.
const float kQuad[] = {
    0.0f, 1.0f,
    0.0f, 0.0f,
    1.0f, 1.0f,
    1.0f, 0.0f,
};

// A parameter that an effect must accept was refused: a programming error
// of that effect. Reported through the library log (the host's logger sees
// it) before the process ends.
[[noreturn]] void parameter_check_failed(const char* file, int line, const char* operation, const char* call)
{
    kelvo_log("%s:%d: %s: Assertion `%s' failed.\n", source_unit_name(file).c_str(), line, operation, call);
    abort();
}

#define KELVO_CHECK_SET_INT(call)                                             \
    ((call) ? static_cast<void>(0)                                            \
            : parameter_check_failed(__FILE__, __LINE__, __func__, #call))

unsigned count_lines(const std::string& text)
{
    return static_cast<unsigned>(std::count(text.begin(), text.end(), '\n'));
}

// A node's name in the graph dumps: unique per node for the file's life.
std::string node_dot_name(const Node* node)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "n%ld", static_cast<long>(reinterpret_cast<intptr_t>(node)));
    return buf;
}

// Inside a quoted DOT label a quote or backslash would end or bend the
// string; type names never hold one, but a dump must stay readable.
std::string dot_escape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

std::string numbered_id(const char* stem, size_t i)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%s%u", stem, static_cast<unsigned>(i));
    return buf;
}

} // namespace

bool replace_prefix_checked(const std::string& text, const std::string& prefix, std::string* result)
{
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    bool closed = true;
    while (pos < text.size()) {
        size_t hit = text.find(kPrefixMacro, pos);
        if (hit == std::string::npos) {
            out.append(text, pos, std::string::npos);
            break;
        }
        size_t arg_start = hit + kPrefixMacroLength;
        size_t close = arg_start;
        int depth = 1;
        for (; close < text.size(); ++close) {
            if (text[close] == '(') {
                ++depth;
            } else if (text[close] == ')' && --depth == 0) {
                break;
            }
        }
        if (depth != 0) {
            // Left as it stands: PREFIX is no macro in the assembled text, so
            // the program cannot compile with it.
            out.append(text, pos, std::string::npos);
            closed = false;
            break;
        }
        out.append(text, pos, hit - pos);
        out.append(prefix);
        out.push_back('_');
        out.append(text, arg_start, close - arg_start);
        pos = close + 1;
    }
    *result = std::move(out);
    return closed;
}

std::string replace_prefix(const std::string& text, const std::string& prefix)
{
    std::string result;
    replace_prefix_checked(text, prefix, &result);
    return result;
}

EffectChain::EffectChain(float aspect_numerator, float aspect_denominator, ResourcePool* resource_pool)
    : aspect_numerator(aspect_numerator),
      aspect_denominator(aspect_denominator),
      output_format{COLORSPACE_INVALID, GAMMA_INVALID},
      output_alpha_format(static_cast<OutputAlphaFormat>(-1)),
      dither_effect(nullptr),
      finalized(false),
      resource_pool(resource_pool),
      owns_resource_pool(false)
{
    if (this->resource_pool == nullptr) {
        this->resource_pool = new ResourcePool(100, 104857600, 100);
        owns_resource_pool = true;
    }
}

EffectChain::~EffectChain()
{
    for (Node* node : nodes) {
        delete node->effect;
        delete node;
    }
    for (Phase* phase : phases) {
        if (phase->glsl_program_num != 0) {
            resource_pool->release_glsl_program(phase->glsl_program_num);
        }
        delete phase;
    }
    // Last: the programs above went back to it.
    if (owns_resource_pool) {
        delete resource_pool;
    }
}

Input* EffectChain::add_input(Input* input)
{
    KELVO_CHECK(!finalized);
    inputs.push_back(input);
    add_node(input);
    return input;
}

Effect* EffectChain::add_effect(Effect* effect, const std::vector<Effect*>& inputs)
{
    KELVO_CHECK(!finalized);
    KELVO_CHECK(inputs.size() == effect->num_inputs());
    Node* node = add_node(effect);
    for (size_t i = 0; i < inputs.size(); ++i) {
        KELVO_CHECK(node_map.count(inputs[i]) != 0);
        connect_nodes(node_map[inputs[i]], node);
    }
    return effect;
}

Effect* EffectChain::add_effect(Effect* effect, Effect* input)
{
    return add_effect(effect, std::vector<Effect*>{input});
}

Effect* EffectChain::add_effect(Effect* effect, Effect* input1, Effect* input2)
{
    return add_effect(effect, std::vector<Effect*>{input1, input2});
}

Effect* EffectChain::add_effect(Effect* effect, Effect* input1, Effect* input2, Effect* input3)
{
    return add_effect(effect, std::vector<Effect*>{input1, input2, input3});
}

Effect* EffectChain::add_effect(Effect* effect, Effect* input1, Effect* input2, Effect* input3, Effect* input4)
{
    return add_effect(effect, std::vector<Effect*>{input1, input2, input3, input4});
}

Effect* EffectChain::add_effect(Effect* effect, Effect* input1, Effect* input2, Effect* input3, Effect* input4,
                                Effect* input5)
{
    return add_effect(effect, std::vector<Effect*>{input1, input2, input3, input4, input5});
}

Effect* EffectChain::add_effect(Effect* effect, Effect* input1, Effect* input2, Effect* input3, Effect* input4,
                                Effect* input5, Effect* input6)
{
    return add_effect(effect, std::vector<Effect*>{input1, input2, input3, input4, input5, input6});
}

void EffectChain::add_output(const ImageFormat& format, OutputAlphaFormat alpha_format)
{
    KELVO_CHECK(!finalized);
    output_format = format;
    output_alpha_format = alpha_format;
}

Node* EffectChain::add_node(Effect* effect)
{
    KELVO_CHECK(node_map.count(effect) == 0);
    Node* node = new Node;
    node->effect = effect;
    node->disabled = false;
    node->output_width = 0;
    node->output_height = 0;
    node->bound_sampler_num = -1;
    node->output_color_space = COLORSPACE_INVALID;
    node->output_gamma_curve = GAMMA_INVALID;
    node->output_alpha_type = ALPHA_INVALID;
    nodes.push_back(node);
    node_map[effect] = node;
    effect->inform_added(this);
    return node;
}

void EffectChain::connect_nodes(Node* sender, Node* receiver)
{
    sender->outgoing_links.push_back(receiver);
    receiver->incoming_links.push_back(sender);
}

void EffectChain::replace_receiver(Node* old_receiver, Node* new_receiver)
{
    new_receiver->incoming_links = old_receiver->incoming_links;
    old_receiver->incoming_links.clear();
    for (Node* sender : new_receiver->incoming_links) {
        std::replace(sender->outgoing_links.begin(), sender->outgoing_links.end(), old_receiver, new_receiver);
    }
}

void EffectChain::replace_sender(Node* old_sender, Node* new_sender)
{
    new_sender->outgoing_links = old_sender->outgoing_links;
    old_sender->outgoing_links.clear();
    for (Node* receiver : new_sender->outgoing_links) {
        std::replace(receiver->incoming_links.begin(), receiver->incoming_links.end(), old_sender, new_sender);
    }
}

void EffectChain::insert_node_between(Node* sender, Node* middle, Node* receiver)
{
    for (Node*& link : sender->outgoing_links) {
        if (link == receiver) {
            link = middle;
            middle->incoming_links.push_back(sender);
        }
    }
    for (Node*& link : receiver->incoming_links) {
        if (link == sender) {
            link = middle;
            middle->outgoing_links.push_back(receiver);
        }
    }
    KELVO_CHECK(middle->incoming_links.size() == middle->effect->num_inputs());
}

GLenum EffectChain::get_input_sampler(Node* node, unsigned input_num) const
{
    KELVO_CHECK(node->effect->needs_texture_bounce());
    KELVO_CHECK(input_num < node->incoming_links.size());
    KELVO_CHECK(node->incoming_links[input_num]->bound_sampler_num >= 0);
    KELVO_CHECK(node->incoming_links[input_num]->bound_sampler_num < 8);
    return GL_TEXTURE0 + node->incoming_links[input_num]->bound_sampler_num;
}

std::vector<Node*> EffectChain::collect_output_nodes() const
{
    std::vector<Node*> output_nodes;
    for (Node* node : nodes) {
        if (!node->disabled && node->outgoing_links.empty()) {
            output_nodes.push_back(node);
        }
    }
    return output_nodes;
}

Node* EffectChain::find_output_node()
{
    std::vector<Node*> output_nodes = collect_output_nodes();
    KELVO_CHECK(output_nodes.size() == 1);
    return output_nodes[0];
}

Node* EffectChain::find_node_for_effect(Effect* effect) const
{
    auto it = node_map.find(effect);
    return it == node_map.end() ? nullptr : it->second;
}

std::vector<Node*> EffectChain::topological_sort(const std::vector<Node*>& nodes)
{
    std::set<Node*> nodes_left_to_visit(nodes.begin(), nodes.end());
    std::vector<Node*> sorted_list;
    for (Node* node : nodes) {
        topological_sort_visit_node(node, &nodes_left_to_visit, &sorted_list);
    }
    std::reverse(sorted_list.begin(), sorted_list.end());
    return sorted_list;
}

void EffectChain::topological_sort_visit_node(Node* node, std::set<Node*>* nodes_left_to_visit,
                                              std::vector<Node*>* sorted_list)
{
    if (nodes_left_to_visit->erase(node) == 0) {
        return;
    }
    for (Node* receiver : node->outgoing_links) {
        topological_sort_visit_node(receiver, nodes_left_to_visit, sorted_list);
    }
    sorted_list->push_back(node);
}

void EffectChain::sort_all_nodes_topologically()
{
    nodes = topological_sort(nodes);
}

void EffectChain::finalize()
{
    KELVO_CHECK(!finalized);
    KELVO_CHECK(phases.empty());

    output_dot("step0-start.dot");

    // By index, re-reading the size: nodes that a rewrite adds are visited
    // (and may rewrite) too.
    for (size_t i = 0; i < nodes.size(); ++i) {
        nodes[i]->effect->rewrite_graph(this, nodes[i]);
    }
    output_dot("step1-rewritten.dot");

    if (!check_graph_can_be_finalized()) {
        return;
    }

    find_color_spaces_for_inputs();
    output_dot("step2-input-colorspace.dot");
    propagate_alpha();
    output_dot("step3-propagated-alpha.dot");
    propagate_gamma_and_color_space();
    output_dot("step4-propagated-all.dot");

    fix_internal_color_spaces();
    fix_internal_alpha(6);
    fix_output_color_space();
    output_dot("step7-output-colorspacefix.dot");
    fix_output_alpha();
    output_dot("step8-output-alphafix.dot");

    // Asking the inputs first: an input that decodes the curve itself (an
    // sRGB texture) costs nothing, a gamma expansion costs a shader stage.
    fix_internal_gamma_by_asking_inputs(9);
    fix_internal_gamma_by_inserting_nodes(10);
    fix_output_gamma();
    output_dot("step11-output-gammafix.dot");

    // The gamma compression just appended takes postmultiplied alpha only.
    propagate_alpha();
    output_dot("step12-output-alpha-propagated.dot");
    fix_internal_alpha(13);
    output_dot("step14-output-alpha-fixed.dot");

    // An alpha division put before the compression needs linear light.
    fix_internal_gamma_by_asking_inputs(15);
    fix_internal_gamma_by_inserting_nodes(16);

    output_dot("step17-before-dither.dot");
    output_dot("step18-final.dot");

    split_into_phases();
}

bool EffectChain::check_graph_can_be_finalized() const
{
    // These come from how the caller built the graph, so they are refused
    // rather than checked.
    std::vector<Node*> output_nodes = collect_output_nodes();
    if (output_nodes.size() != 1) {
        kelvo_log("EffectChain::finalize: the graph has %u output nodes instead of one; chain not finalised\n",
                  static_cast<unsigned>(output_nodes.size()));
        return false;
    }
    for (Node* node : nodes) {
        if (!node->disabled && node->incoming_links.empty() && dynamic_cast<Input*>(node->effect) == nullptr) {
            kelvo_log("EffectChain::finalize: %s has no inputs but is no input, so it has no formats to start "
                      "from; chain not finalised\n",
                      node->effect->effect_type_id().c_str());
            return false;
        }
    }
    return true;
}

void EffectChain::find_color_spaces_for_inputs()
{
    for (Node* node : nodes) {
        if (node->disabled || !node->incoming_links.empty()) {
            continue;
        }
        Input* input = static_cast<Input*>(node->effect);
        node->output_color_space = input->get_color_space();
        node->output_gamma_curve = input->get_gamma_curve();

        Effect::AlphaHandling alpha_handling = input->alpha_handling();
        switch (alpha_handling) {
        case Effect::OUTPUT_BLANK_ALPHA:
            node->output_alpha_type = ALPHA_BLANK;
            break;
        case Effect::OUTPUT_POSTMULTIPLIED_ALPHA:
            node->output_alpha_type = ALPHA_POSTMULTIPLIED;
            break;
        case Effect::INPUT_AND_OUTPUT_PREMULTIPLIED_ALPHA:
            // Premultiplying gamma-encoded values gives no consistent
            // colour, and no pass could undo it.
            node->output_alpha_type = ALPHA_PREMULTIPLIED;
            KELVO_CHECK(node->output_gamma_curve == GAMMA_LINEAR);
            break;
        default:
            KELVO_CHECK(false);
        }
    }
}

void EffectChain::propagate_gamma_and_color_space()
{
    sort_all_nodes_topologically();

    for (Node* node : nodes) {
        if (node->disabled) {
            continue;
        }
        KELVO_CHECK(node->incoming_links.size() == node->effect->num_inputs());
        if (node->incoming_links.empty()) {
            KELVO_CHECK(node->output_color_space != COLORSPACE_INVALID);
            KELVO_CHECK(node->output_gamma_curve != GAMMA_INVALID);
            continue;
        }

        Colorspace color_space = node->incoming_links[0]->output_color_space;
        GammaCurve gamma_curve = node->incoming_links[0]->output_gamma_curve;
        for (size_t i = 1; i < node->incoming_links.size(); ++i) {
            if (node->incoming_links[i]->output_color_space != color_space) {
                color_space = COLORSPACE_INVALID;
            }
            if (node->incoming_links[i]->output_gamma_curve != gamma_curve) {
                gamma_curve = GAMMA_INVALID;
            }
        }

        // A conversion keeps the value it was inserted to produce.
        const std::string type = node->effect->effect_type_id();
        if (type != "ColorspaceConversionEffect") {
            node->output_color_space = color_space;
        }
        if (type != "GammaCompressionEffect" && type != "GammaExpansionEffect") {
            node->output_gamma_curve = gamma_curve;
        }
    }
}

void EffectChain::propagate_alpha()
{
    sort_all_nodes_topologically();

    for (Node* node : nodes) {
        if (node->disabled) {
            continue;
        }
        KELVO_CHECK(node->incoming_links.size() == node->effect->num_inputs());
        if (node->incoming_links.empty()) {
            KELVO_CHECK(node->output_alpha_type != ALPHA_INVALID);
            continue;
        }

        // The conversions are known by name; what they answer to
        // alpha_handling() describes their shader, not the graph's rule.
        const std::string type = node->effect->effect_type_id();
        if (type == "AlphaMultiplicationEffect") {
            KELVO_CHECK(node->incoming_links.size() == 1);
            KELVO_CHECK(node->incoming_links[0]->output_alpha_type == ALPHA_POSTMULTIPLIED);
            node->output_alpha_type = ALPHA_PREMULTIPLIED;
            continue;
        }
        if (type == "AlphaDivisionEffect") {
            KELVO_CHECK(node->incoming_links.size() == 1);
            KELVO_CHECK(node->incoming_links[0]->output_alpha_type == ALPHA_PREMULTIPLIED);
            node->output_alpha_type = ALPHA_POSTMULTIPLIED;
            continue;
        }
        if (type == "GammaCompressionEffect" || type == "GammaExpansionEffect") {
            // A curve applied to premultiplied colour would bend it by alpha.
            KELVO_CHECK(node->incoming_links.size() == 1);
            AlphaType input_type = node->incoming_links[0]->output_alpha_type;
            if (input_type == ALPHA_BLANK) {
                node->output_alpha_type = ALPHA_BLANK;
            } else if (input_type == ALPHA_POSTMULTIPLIED) {
                node->output_alpha_type = ALPHA_POSTMULTIPLIED;
            } else {
                node->output_alpha_type = ALPHA_INVALID;
            }
            continue;
        }

        Effect::AlphaHandling alpha_handling = node->effect->alpha_handling();
        KELVO_CHECK(alpha_handling == Effect::INPUT_AND_OUTPUT_PREMULTIPLIED_ALPHA ||
                    alpha_handling == Effect::INPUT_PREMULTIPLIED_ALPHA_KEEP_BLANK ||
                    alpha_handling == Effect::DONT_CARE_ALPHA_TYPE);

        bool any_invalid = false;
        bool any_premultiplied = false;
        bool any_postmultiplied = false;
        for (Node* input : node->incoming_links) {
            switch (input->output_alpha_type) {
            case ALPHA_INVALID:
                any_invalid = true;
                break;
            case ALPHA_BLANK:
                break;
            case ALPHA_PREMULTIPLIED:
                any_premultiplied = true;
                break;
            case ALPHA_POSTMULTIPLIED:
                any_postmultiplied = true;
                break;
            default:
                KELVO_CHECK(false);
            }
        }

        if (any_invalid || (any_premultiplied && any_postmultiplied)) {
            node->output_alpha_type = ALPHA_INVALID;
            continue;
        }
        if (alpha_handling == Effect::INPUT_AND_OUTPUT_PREMULTIPLIED_ALPHA ||
            alpha_handling == Effect::INPUT_PREMULTIPLIED_ALPHA_KEEP_BLANK) {
            if (any_postmultiplied) {
                node->output_alpha_type = ALPHA_INVALID;
            } else if (any_premultiplied) {
                node->output_alpha_type = ALPHA_PREMULTIPLIED;
            } else if (alpha_handling == Effect::INPUT_PREMULTIPLIED_ALPHA_KEEP_BLANK) {
                node->output_alpha_type = ALPHA_BLANK;
            } else {
                node->output_alpha_type = ALPHA_PREMULTIPLIED;
            }
        } else {
            KELVO_CHECK(alpha_handling == Effect::DONT_CARE_ALPHA_TYPE);
            if (any_premultiplied) {
                node->output_alpha_type = ALPHA_PREMULTIPLIED;
            } else if (any_postmultiplied) {
                node->output_alpha_type = ALPHA_POSTMULTIPLIED;
            } else {
                node->output_alpha_type = ALPHA_BLANK;
            }
        }
    }
}

bool EffectChain::node_needs_colorspace_fix(Node* node)
{
    if (node->disabled) {
        return false;
    }
    if (node->effect->num_inputs() == 0) {
        return false;
    }
    // Inputs that disagree: the effect would mix primaries.
    if (node->output_color_space == COLORSPACE_INVALID) {
        return true;
    }
    return node->effect->needs_srgb_primaries() && node->output_color_space != COLORSPACE_sRGB;
}

void EffectChain::fix_internal_color_spaces()
{
    unsigned colorspace_propagation_pass = 0;
    bool found_any;
    do {
        found_any = false;
        for (size_t i = 0; i < nodes.size(); ++i) {
            Node* node = nodes[i];
            if (!node_needs_colorspace_fix(node)) {
                continue;
            }

            // By index: replace_sender rewrites this list in place.
            for (size_t j = 0; j < node->incoming_links.size(); ++j) {
                Node* input = node->incoming_links[j];
                if (input->output_color_space == COLORSPACE_sRGB) {
                    continue;
                }
                KELVO_CHECK(input->output_color_space != COLORSPACE_INVALID);
                Node* conversion = add_node(new ColorspaceConversionEffect());
                KELVO_CHECK_SET_INT(conversion->effect->set_int("source_space", input->output_color_space));
                KELVO_CHECK_SET_INT(conversion->effect->set_int("destination_space", COLORSPACE_sRGB));
                conversion->output_color_space = COLORSPACE_sRGB;
                // Every receiver of the input gets the converted image, so
                // one conversion serves them all.
                replace_sender(input, conversion);
                connect_nodes(input, conversion);
            }

            propagate_gamma_and_color_space();
            found_any = true;
            break;
        }

        char filename[256];
        snprintf(filename, sizeof(filename), "step5-colorspacefix-iter%u.dot", ++colorspace_propagation_pass);
        output_dot(filename);
        KELVO_CHECK(colorspace_propagation_pass < 100);
    } while (found_any);

    for (Node* node : nodes) {
        if (node->disabled) {
            continue;
        }
        KELVO_CHECK(node->output_color_space != COLORSPACE_INVALID);
    }
}

bool EffectChain::node_needs_alpha_fix(Node* node)
{
    if (node->disabled) {
        return false;
    }
    return node->output_alpha_type == ALPHA_INVALID;
}

void EffectChain::fix_internal_alpha(unsigned step)
{
    unsigned alpha_propagation_pass = 0;
    bool found_any;
    do {
        found_any = false;
        for (size_t i = 0; i < nodes.size(); ++i) {
            Node* node = nodes[i];
            if (!node_needs_alpha_fix(node)) {
                continue;
            }

            // An expansion fed premultiplied colour cannot be mended by
            // converting its input: the encoded values were premultiplied.
            KELVO_CHECK(node->effect->effect_type_id() != "GammaExpansionEffect");

            AlphaType desired_type = ALPHA_PREMULTIPLIED;
            if (node->effect->effect_type_id() == "GammaCompressionEffect") {
                KELVO_CHECK(node->incoming_links.size() == 1);
                KELVO_CHECK(node->incoming_links[0]->output_alpha_type == ALPHA_PREMULTIPLIED);
                desired_type = ALPHA_POSTMULTIPLIED;
            }

            for (size_t j = 0; j < node->incoming_links.size(); ++j) {
                Node* input = node->incoming_links[j];
                KELVO_CHECK(input->output_alpha_type != ALPHA_INVALID);
                if (input->output_alpha_type == desired_type || input->output_alpha_type == ALPHA_BLANK) {
                    continue;
                }
                Node* conversion;
                if (desired_type == ALPHA_PREMULTIPLIED) {
                    conversion = add_node(new AlphaMultiplicationEffect());
                } else {
                    conversion = add_node(new AlphaDivisionEffect());
                }
                conversion->output_alpha_type = desired_type;
                replace_sender(input, conversion);
                connect_nodes(input, conversion);
            }

            propagate_gamma_and_color_space();
            propagate_alpha();
            found_any = true;
            break;
        }

        char filename[256];
        snprintf(filename, sizeof(filename), "step%u-alphafix-iter%u.dot", step, ++alpha_propagation_pass);
        output_dot(filename);
        KELVO_CHECK(alpha_propagation_pass < 100);
    } while (found_any);

    for (Node* node : nodes) {
        if (node->disabled) {
            continue;
        }
        KELVO_CHECK(node->output_alpha_type != ALPHA_INVALID);
    }
}

void EffectChain::fix_output_color_space()
{
    Node* output = find_output_node();
    if (output_format.color_space == COLORSPACE_INVALID) {
        // Nothing requested.
        return;
    }
    if (output->output_color_space != output_format.color_space) {
        Node* conversion = add_node(new ColorspaceConversionEffect());
        KELVO_CHECK_SET_INT(conversion->effect->set_int("source_space", output->output_color_space));
        KELVO_CHECK_SET_INT(conversion->effect->set_int("destination_space", output_format.color_space));
        conversion->output_color_space = output_format.color_space;
        connect_nodes(output, conversion);
        propagate_alpha();
        propagate_gamma_and_color_space();
    }
}

void EffectChain::fix_output_alpha()
{
    Node* output = find_output_node();
    KELVO_CHECK(output->output_alpha_type != ALPHA_INVALID);
    if (output->output_alpha_type == ALPHA_PREMULTIPLIED &&
        output_alpha_format == OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED) {
        Node* conversion = add_node(new AlphaDivisionEffect());
        connect_nodes(output, conversion);
        propagate_alpha();
        propagate_gamma_and_color_space();
    } else if (output->output_alpha_type == ALPHA_POSTMULTIPLIED &&
        output_alpha_format == OUTPUT_ALPHA_FORMAT_PREMULTIPLIED) {
        Node* conversion = add_node(new AlphaMultiplicationEffect());
        connect_nodes(output, conversion);
        propagate_alpha();
        propagate_gamma_and_color_space();
    }
    // A blank output is both forms at once.
}

bool EffectChain::node_needs_gamma_fix(Node* node)
{
    if (node->disabled) {
        return false;
    }

    // The output in neither the requested curve nor linear light: the output
    // gamma fix can only compress linear light, so it must be expanded
    // first. Even an input with no receiver but the output.
    if (node->outgoing_links.empty() && output_format.gamma_curve != GAMMA_INVALID &&
        node->output_gamma_curve != output_format.gamma_curve && node->output_gamma_curve != GAMMA_LINEAR) {
        return true;
    }

    if (node->effect->num_inputs() == 0) {
        return false;
    }

    // Inputs that disagree in curve.
    if (node->output_gamma_curve == GAMMA_INVALID) {
        return true;
    }

    // A compression's own output is encoded; what it needs is linear input.
    if (node->effect->effect_type_id() == "GammaCompressionEffect") {
        KELVO_CHECK(node->incoming_links.size() == 1);
        return node->incoming_links[0]->output_gamma_curve != GAMMA_LINEAR;
    }

    return node->effect->needs_linear_light() && node->output_gamma_curve != GAMMA_LINEAR;
}

void EffectChain::find_all_nonlinear_inputs(Node* node, std::vector<Node*>* nonlinear_inputs)
{
    if (node->output_gamma_curve == GAMMA_LINEAR && node->effect->effect_type_id() != "GammaCompressionEffect") {
        return;
    }
    if (node->effect->num_inputs() == 0) {
        nonlinear_inputs->push_back(node);
        return;
    }
    KELVO_CHECK(node->effect->num_inputs() == node->incoming_links.size());
    for (Node* input : node->incoming_links) {
        find_all_nonlinear_inputs(input, nonlinear_inputs);
    }
}

void EffectChain::fix_internal_gamma_by_asking_inputs(unsigned step)
{
    unsigned gamma_propagation_pass = 0;
    bool found_any;
    do {
        found_any = false;
        for (size_t n = 0; n < nodes.size(); ++n) {
            Node* node = nodes[n];
            if (!node_needs_gamma_fix(node)) {
                continue;
            }

            std::vector<Node*> nonlinear_inputs;
            find_all_nonlinear_inputs(node, &nonlinear_inputs);
            KELVO_CHECK(!nonlinear_inputs.empty());

            // All or nothing: one input left encoded still needs an
            // expansion on the way, and then nothing is saved.
            bool all_ok = true;
            for (Node* input : nonlinear_inputs) {
                if (!static_cast<Input*>(input->effect)->can_output_linear_gamma()) {
                    all_ok = false;
                }
            }
            if (!all_ok) {
                continue;
            }

            for (size_t i = 0; i < nonlinear_inputs.size(); ++i) {
                KELVO_CHECK_SET_INT(nonlinear_inputs[i]->effect->set_int("output_linear_gamma", 1));
                nonlinear_inputs[i]->output_gamma_curve = GAMMA_LINEAR;
            }
            propagate_gamma_and_color_space();
            found_any = true;
            break;
        }

        char filename[256];
        snprintf(filename, sizeof(filename), "step%u-gammafix-iter%u.dot", step, ++gamma_propagation_pass);
        output_dot(filename);
        KELVO_CHECK(gamma_propagation_pass < 100);
    } while (found_any);
}

void EffectChain::fix_internal_gamma_by_inserting_nodes(unsigned step)
{
    unsigned gamma_propagation_pass = 0;
    bool found_any;
    do {
        found_any = false;
        for (size_t i = 0; i < nodes.size(); ++i) {
            Node* node = nodes[i];
            if (!node_needs_gamma_fix(node)) {
                continue;
            }

            if (node->incoming_links.empty()) {
                // Only the output can need a fix without having inputs: a
                // lone input whose curve is not the requested one.
                KELVO_CHECK(node->outgoing_links.empty());
                Node* conversion = add_node(new GammaExpansionEffect());
                KELVO_CHECK_SET_INT(conversion->effect->set_int("source_curve", node->output_gamma_curve));
                conversion->output_gamma_curve = GAMMA_LINEAR;
                connect_nodes(node, conversion);
            }

            for (size_t j = 0; j < node->incoming_links.size(); ++j) {
                Node* input = node->incoming_links[j];
                if (input->output_gamma_curve == GAMMA_LINEAR) {
                    continue;
                }
                KELVO_CHECK(input->output_gamma_curve != GAMMA_INVALID);
                Node* conversion = add_node(new GammaExpansionEffect());
                KELVO_CHECK_SET_INT(conversion->effect->set_int("source_curve", input->output_gamma_curve));
                conversion->output_gamma_curve = GAMMA_LINEAR;
                replace_sender(input, conversion);
                connect_nodes(input, conversion);
            }

            propagate_alpha();
            propagate_gamma_and_color_space();
            found_any = true;
            break;
        }

        char filename[256];
        snprintf(filename, sizeof(filename), "step%u-gammafix-iter%u.dot", step, ++gamma_propagation_pass);
        output_dot(filename);
        KELVO_CHECK(gamma_propagation_pass < 100);
    } while (found_any);

    for (Node* node : nodes) {
        if (node->disabled) {
            continue;
        }
        KELVO_CHECK(node->output_gamma_curve != GAMMA_INVALID);
    }
}

void EffectChain::fix_output_gamma()
{
    Node* output = find_output_node();
    if (output_format.gamma_curve == GAMMA_INVALID) {
        // Nothing requested.
        return;
    }
    if (output->output_gamma_curve != output_format.gamma_curve) {
        // The gamma fixes have made the output linear by now. Its colour
        // space stays unset until a later fix propagates; only the dumps
        // read it.
        Node* conversion = add_node(new GammaCompressionEffect());
        KELVO_CHECK_SET_INT(conversion->effect->set_int("destination_curve", output_format.gamma_curve));
        conversion->output_gamma_curve = output_format.gamma_curve;
        connect_nodes(output, conversion);
    }
}

void EffectChain::add_dither_if_needed()
{
}

void EffectChain::output_dot(const char* filename)
{
    if (kelvo_debug_level != KELVO_DEBUG_ON) {
        return;
    }

    FILE* fp = fopen(filename, "w");
    if (fp == nullptr) {
        kelvo_log("%s %s", filename, strerror(errno));
        return;
    }

    fprintf(fp, "digraph G {\n");
    fprintf(fp, "  output [shape=box label=\"(output)\"];\n");
    for (Node* node : nodes) {
        std::vector<int> in_phases;
        for (size_t i = 0; i < phases.size(); ++i) {
            const std::vector<Node*>& effects = phases[i]->effects;
            if (std::find(effects.begin(), effects.end(), node) != effects.end()) {
                in_phases.push_back(static_cast<int>(i));
            }
        }

        // Coloured by its first phase, from Graphviz's eight-colour "accent8"
        // scheme (colours repeat after eight phases).
        std::string from_node_id = node_dot_name(node);
        std::string label = dot_escape(node->effect->effect_type_id());
        if (in_phases.empty()) {
            fprintf(fp, "  %s [label=\"%s\"];\n", from_node_id.c_str(), label.c_str());
        } else if (in_phases.size() == 1) {
            fprintf(fp, "  %s [label=\"%s\" style=\"filled\" fillcolor=\"/accent8/%d\"];\n", from_node_id.c_str(),
                    label.c_str(), (in_phases[0] % 8) + 1);
        } else {
            fprintf(fp, "  %s [label=\"%s [in multiple phases]\" style=\"filled\" fillcolor=\"/accent8/%d\"];\n",
                    from_node_id.c_str(), label.c_str(), (in_phases[0] % 8) + 1);
        }

        for (Node* receiver : node->outgoing_links) {
            output_dot_edge(fp, from_node_id, node_dot_name(receiver), get_labels_for_edge(node, receiver));
        }
        if (node->outgoing_links.empty() && !node->disabled) {
            output_dot_edge(fp, from_node_id, "output", get_labels_for_edge(node, nullptr));
        }
    }
    fprintf(fp, "}\n");
    fclose(fp);
}

std::vector<std::string> EffectChain::get_labels_for_edge(const Node* from, const Node* to)
{
    std::vector<std::string> labels;

    if (to != nullptr && to->effect->needs_texture_bounce()) {
        labels.push_back("needs_bounce");
    }
    if (from->effect->changes_output_size()) {
        labels.push_back("resize");
    }

    // Only what differs from sRGB primaries, linear light and premultiplied
    // alpha is written.
    switch (from->output_color_space) {
    case COLORSPACE_INVALID:
        labels.push_back("spc[invalid]");
        break;
    case COLORSPACE_REC_601_525:
        labels.push_back("spc[rec601-525]");
        break;
    case COLORSPACE_REC_601_625:
        labels.push_back("spc[rec601-625]");
        break;
    default:
        break;
    }

    switch (from->output_gamma_curve) {
    case GAMMA_INVALID:
        labels.push_back("gamma[invalid]");
        break;
    case GAMMA_sRGB:
        labels.push_back("gamma[sRGB]");
        break;
    case GAMMA_REC_601: // and GAMMA_REC_709: the same value
        labels.push_back("gamma[rec601/709]");
        break;
    default:
        break;
    }

    switch (from->output_alpha_type) {
    case ALPHA_INVALID:
        labels.push_back("alpha[invalid]");
        break;
    case ALPHA_BLANK:
        labels.push_back("alpha[blank]");
        break;
    case ALPHA_POSTMULTIPLIED:
        labels.push_back("alpha[postmult]");
        break;
    default:
        break;
    }

    return labels;
}

void EffectChain::output_dot_edge(FILE* fp, const std::string& from_node_id, const std::string& to_node_id,
                                  const std::vector<std::string>& labels)
{
    if (labels.empty()) {
        fprintf(fp, "  %s -> %s;\n", from_node_id.c_str(), to_node_id.c_str());
        return;
    }
    std::string joined = labels[0];
    for (size_t i = 1; i < labels.size(); ++i) {
        joined += ", " + labels[i];
    }
    fprintf(fp, "  %s -> %s [label=\"%s\"];\n", from_node_id.c_str(), to_node_id.c_str(), joined.c_str());
}

void EffectChain::split_into_phases()
{
    std::map<Node*, Phase*> completed_effects;
    construct_phase(find_output_node(), &completed_effects);
    output_dot("step19-split-to-phases.dot");

    // A phase without a program would draw nothing sensible while the render
    // reported success, so every phase must have one, not only the first.
    bool all_compiled = true;
    for (size_t i = 0; i < phases.size(); ++i) {
        if (phases[i]->glsl_program_num == 0) {
            kelvo_log("EffectChain::finalize: phase %u (output %s) has no program; chain not finalised\n",
                      static_cast<unsigned>(i), phases[i]->output_node->effect->effect_type_id().c_str());
            all_compiled = false;
        }
    }
    if (!all_compiled) {
        return;
    }
    KELVO_CHECK(phases[0]->inputs.empty());
    finalized = true;
}

Phase* EffectChain::construct_phase(Node* output, std::map<Node*, Phase*>* completed_effects)
{
    auto done = completed_effects->find(output);
    if (done != completed_effects->end()) {
        return done->second;
    }

    Phase* phase = new Phase;
    phase->output_node = output;
    phase->glsl_program_num = 0;
    phase->input_needs_mipmaps = false;
    phase->output_width = phase->output_height = 0;
    phase->virtual_output_width = phase->virtual_output_height = 0;

    std::vector<Node*> to_process;
    to_process.push_back(output);
    while (!to_process.empty()) {
        Node* node = to_process.back();
        to_process.pop_back();

        if (node->effect->num_inputs() != 0) {
            KELVO_CHECK(completed_effects->count(node) == 0);
        } else if (std::find(phase->effects.begin(), phase->effects.end(), node) != phase->effects.end()) {
            // A source reached along two paths is sampled once.
            continue;
        }
        phase->effects.push_back(node);

        std::vector<Node*> deps = node->incoming_links;
        KELVO_CHECK(node->effect->num_inputs() == deps.size());
        for (size_t i = 0; i < deps.size(); ++i) {
            bool start_new_phase = false;
            if (node->effect->needs_texture_bounce() && !deps[i]->effect->is_single_texture()) {
                start_new_phase = true;
            }
            if (deps[i]->outgoing_links.size() > 1) {
                if (deps[i]->effect->is_single_texture()) {
                    // Its texture can be sampled by every receiver directly,
                    // unless one of them must have it as a rendered texture.
                    KELVO_CHECK(deps[i]->effect->num_inputs() == 0);
                    for (Node* receiver : deps[i]->outgoing_links) {
                        if (receiver->effect->needs_texture_bounce()) {
                            start_new_phase = true;
                        }
                    }
                } else {
                    start_new_phase = true;
                }
            }
            if (start_new_phase || deps[i]->effect->changes_output_size()) {
                phase->inputs.push_back(construct_phase(deps[i], completed_effects));
            } else {
                to_process.push_back(deps[i]);
            }
        }
    }
    KELVO_CHECK(!phase->effects.empty());

    std::sort(phase->inputs.begin(), phase->inputs.end());
    phase->inputs.erase(std::unique(phase->inputs.begin(), phase->inputs.end()), phase->inputs.end());

    phase->effects = topological_sort(phase->effects);

    for (Node* node : phase->effects) {
        phase->input_needs_mipmaps |= node->effect->needs_mipmaps();
    }
    for (Node* node : phase->effects) {
        if (node->effect->num_inputs() == 0) {
            KELVO_CHECK_SET_INT(node->effect->set_int("needs_mipmaps", phase->input_needs_mipmaps));
        }
    }

    compile_glsl_program(phase);

    KELVO_CHECK(completed_effects->count(output) == 0);
    (*completed_effects)[output] = phase;
    phases.push_back(phase);
    return phase;
}

void EffectChain::compile_glsl_program(Phase* phase)
{
    std::string frag;
    std::vector<Phase::SnippetLines> lines;
    bool texts_ok = assemble_fragment_shader(phase, &frag, &lines);
    phase->snippet_lines = lines;
    if (!texts_ok) {
        phase->glsl_program_num = 0;
        return;
    }
    std::string vert = read_version_dependent_file("vs", "vert");
    phase->glsl_program_num = resource_pool->compile_glsl_program(vert, frag);
    if (phase->glsl_program_num == 0) {
        log_host_snippet_errors(phase);
        return;
    }
    for (const Phase::SnippetLines& where : phase->snippet_lines) {
        if (where.node->effect->effect_type_id() == "WebGLEsEffect") {
            static_cast<const WebGLEsEffect*>(where.node->effect)
                ->log_unused_parameters(phase->glsl_program_num, phase->effect_ids.at(where.node));
        }
    }
}

void EffectChain::log_host_snippet_errors(const Phase* phase)
{
    // A snippet author reads line numbers of the file they wrote, not of the
    // assembled program they never see.
    std::vector<SnippetSource> sources;
    for (const Phase::SnippetLines& where : phase->snippet_lines) {
        if (where.node->effect->effect_type_id() != "WebGLEsEffect") {
            continue;
        }
        const std::string& path = static_cast<const WebGLEsEffect*>(where.node->effect)->get_shader_path();
        SnippetSource source = { where.snippet_first_line, where.snippet_line_count, path, {}, {} };
        source.prefix = phase->effect_ids.at(where.node);
        for (Node* link : where.node->incoming_links) {
            source.input_ids.push_back(phase->effect_ids.at(link));
        }
        sources.push_back(source);
    }
    if (!sources.empty()) {
        log_snippet_errors(last_shader_compile_log(), sources);
    }
}

bool EffectChain::assemble_fragment_shader(Phase* phase, std::string* out, std::vector<Phase::SnippetLines>* lines)
{
    std::string& frag = *out;
    frag = read_version_dependent_file("header", "frag");
    lines->clear();
    bool texts_ok = true;

    for (size_t i = 0; i < phase->inputs.size(); ++i) {
        std::string id = numbered_id("in", i);
        phase->effect_ids.insert(std::make_pair(phase->inputs[i]->output_node, id));
        frag += "uniform sampler2D tex_" + id + ";\n";
        frag += "vec4 " + id + "(vec2 tc) {\n";
        frag += "\treturn tex2D(tex_" + id + ", tc);\n";
        frag += "}\n";
        frag += "\n";
    }

    for (size_t i = 0; i < phase->effects.size(); ++i) {
        Node* node = phase->effects[i];
        phase->effect_ids.insert(std::make_pair(node, numbered_id("eff", i)));
        // The map keeps an earlier identifier of the same node.
        const std::string& prefix = phase->effect_ids[node];

        const std::vector<Node*>& links = node->incoming_links;
        if (links.size() == 1) {
            frag += "#define INPUT " + phase->effect_ids[links[0]] + "\n";
        } else {
            for (size_t j = 0; j < links.size(); ++j) {
                char buf[64];
                snprintf(buf, sizeof(buf), "#define INPUT%d ", static_cast<int>(j + 1));
                frag += buf + phase->effect_ids[links[j]] + "\n";
            }
        }
        frag += "\n";
        frag += "#define FUNCNAME " + prefix + "\n";

        Phase::SnippetLines where;
        where.node = node;
        std::string uniforms;
        std::string snippet;
        bool uniforms_ok = replace_prefix_checked(node->effect->output_convenience_uniforms(), prefix, &uniforms);
        bool snippet_ok = replace_prefix_checked(node->effect->output_fragment_shader(), prefix, &snippet);
        if (!uniforms_ok || !snippet_ok) {
            kelvo_log("Effect %s (%s): \"PREFIX(\" without its closing parenthesis; the phase gets no program\n",
                      node->effect->effect_type_id().c_str(), prefix.c_str());
            texts_ok = false;
        }
        where.uniforms_first_line = count_lines(frag) + 1;
        frag += uniforms;
        where.snippet_first_line = count_lines(frag) + 1;
        where.snippet_line_count = count_snippet_lines(snippet);
        frag += snippet;
        lines->push_back(where);

        frag += "#undef PREFIX\n";
        frag += "#undef FUNCNAME\n";
        if (links.size() == 1) {
            frag += "#undef INPUT\n";
        } else {
            for (size_t j = 0; j < links.size(); ++j) {
                char buf[32];
                snprintf(buf, sizeof(buf), "#undef INPUT%d\n", static_cast<int>(j + 1));
                frag += buf;
            }
        }
        frag += "\n";
    }

    frag += "#define INPUT " + phase->effect_ids[phase->effects.back()] + "\n";
    frag += read_version_dependent_file("footer", "frag");
    return texts_ok;
}

bool EffectChain::render_to_fbo(GLuint dest_fbo, unsigned width, unsigned height)
{
    if (!finalized) {
        kelvo_log("EffectChain::render_to_fbo: the chain is not finalised; nothing drawn\n");
        return false;
    }
    if (!check_input_sizes()) {
        return false;
    }

    GLint viewport[4] = {0, 0, static_cast<GLint>(width), static_cast<GLint>(height)};
    if (width == 0 && height == 0) {
        glGetIntegerv(GL_VIEWPORT, viewport);
    }

    // Checked before any phase is drawn, so a refused render leaves no
    // half-done work and takes nothing from the pool.
    glBindFramebuffer(GL_FRAMEBUFFER, dest_fbo);
    check_error();
    GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        kelvo_log("EffectChain::render_to_fbo: framebuffer %u is not complete (status 0x%x); nothing drawn\n",
                  dest_fbo, status);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        check_error();
        return false;
    }

    glDisable(GL_BLEND);
    check_error();
    glDisable(GL_DEPTH_TEST);
    check_error();
    glDepthMask(GL_FALSE);
    check_error();

    std::map<Phase*, GLuint> output_textures;
    std::set<Phase*> generated_mipmaps;
    bool ok = true;
    for (size_t i = 0; i < phases.size() && ok; ++i) {
        Phase* phase = phases[i];
        bool last_phase = (i == phases.size() - 1);
        if (last_phase) {
            glBindFramebuffer(GL_FRAMEBUFFER, dest_fbo);
            check_error();
            glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
            check_error();
            // The last phase's target is the caller's viewport.
            phase->output_width = phase->virtual_output_width = static_cast<unsigned>(viewport[2]);
            phase->output_height = phase->virtual_output_height = static_cast<unsigned>(viewport[3]);
            if (dither_effect != nullptr) {
                KELVO_CHECK(dither_effect->set_int("output_width", viewport[2]));
                KELVO_CHECK(dither_effect->set_int("output_height", viewport[3]));
            }
        }
        ok = execute_phase(phase, last_phase, &output_textures, &generated_mipmaps);
    }

    // Only now: a texture may be read by any later phase.
    for (const auto& entry : output_textures) {
        resource_pool->release_2d_texture(entry.second);
    }

    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    check_error();
    glUseProgram(0);
    check_error();
    glActiveTexture(GL_TEXTURE0);
    check_error();
    return ok;
}

bool EffectChain::check_input_sizes()
{
    for (Phase* phase : phases) {
        for (Node* node : phase->effects) {
            if (node->effect->num_inputs() != 0) {
                continue;
            }
            Input* input = dynamic_cast<Input*>(node->effect);
            if (input == nullptr) {
                kelvo_log("EffectChain::render_to_fbo: %s has no inputs but is no input; nothing drawn\n",
                          node->effect->effect_type_id().c_str());
                return false;
            }
            if (input->get_width() == 0 || input->get_height() == 0) {
                kelvo_log("EffectChain::render_to_fbo: input %s is %u x %u pixels; nothing drawn\n",
                          input->effect_type_id().c_str(), input->get_width(), input->get_height());
                return false;
            }
        }
    }
    // The size rules scale by the aspect ratio when candidate sizes differ.
    if (phases.size() > 1 && !(aspect_numerator > 0.0f && aspect_denominator > 0.0f &&
                               std::isfinite(aspect_numerator) && std::isfinite(aspect_denominator))) {
        kelvo_log("EffectChain::render_to_fbo: aspect %g:%g is not positive; nothing drawn\n", aspect_numerator,
                  aspect_denominator);
        return false;
    }
    return true;
}

bool EffectChain::execute_phase(Phase* phase, bool last_phase, std::map<Phase*, GLuint>* output_textures,
                                std::set<Phase*>* generated_mipmaps)
{
    inform_input_sizes(phase);

    if (!last_phase) {
        find_output_size(phase);
        GLuint texture = resource_pool->create_2d_texture(GL_RGBA16F, phase->output_width, phase->output_height);
        if (texture == 0) {
            kelvo_log("EffectChain::render_to_fbo: no %u x %u texture for a phase; render abandoned\n",
                      phase->output_width, phase->output_height);
            return false;
        }
        (*output_textures)[phase] = texture;
    }

    GLuint program = phase->glsl_program_num;
    check_error();
    glUseProgram(program);
    check_error();

    for (size_t i = 0; i < phase->inputs.size(); ++i) {
        Phase* input = phase->inputs[i];
        glActiveTexture(GL_TEXTURE0 + i);
        input->output_node->bound_sampler_num = static_cast<int>(i);
        glBindTexture(GL_TEXTURE_2D, (*output_textures)[input]);
        check_error();
        if (phase->input_needs_mipmaps && generated_mipmaps->count(input) == 0) {
            glGenerateMipmap(GL_TEXTURE_2D);
            check_error();
            generated_mipmaps->insert(input);
        }
        setup_rtt_sampler(program, static_cast<int>(i), phase->effect_ids[input->output_node],
                          phase->input_needs_mipmaps);
    }

    GLuint fbo = 0;
    if (!last_phase) {
        fbo = resource_pool->create_fbo((*output_textures)[phase]);
        if (fbo == 0) {
            kelvo_log("EffectChain::render_to_fbo: no framebuffer for a %u x %u phase; render abandoned\n",
                      phase->output_width, phase->output_height);
            glUseProgram(0);
            return false;
        }
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        check_error();
        glViewport(0, 0, phase->output_width, phase->output_height);
        check_error();
    }

    unsigned sampler_num = phase->inputs.size();
    for (Node* node : phase->effects) {
        unsigned old_sampler_num = sampler_num;
        node->effect->set_gl_state(program, phase->effect_ids[node], &sampler_num);
        check_error();
        if (node->effect->is_single_texture()) {
            KELVO_CHECK(sampler_num - old_sampler_num == 1);
            node->bound_sampler_num = static_cast<int>(old_sampler_num);
        } else {
            node->bound_sampler_num = -1;
        }
    }

    GLuint position_vbo = fill_vertex_attribute(program, "position", 2, GL_FLOAT, sizeof(kQuad), kQuad);
    GLuint texcoord_vbo = fill_vertex_attribute(program, "texcoord", 2, GL_FLOAT, sizeof(kQuad), kQuad);

    // The fragment's coordinate is gl_FragCoord / iResolution, so it must be
    // the size of the target being drawn; the chain's aspect values would
    // stretch or crop every phase whose size differs from them.
    glUniform2f(glGetUniformLocation(program, "iResolution"), static_cast<float>(phase->output_width),
                static_cast<float>(phase->output_height));

    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    check_error();

    cleanup_vertex_attribute(program, "position", position_vbo);
    cleanup_vertex_attribute(program, "texcoord", texcoord_vbo);

    glUseProgram(0);
    check_error();

    for (Node* node : phase->effects) {
        node->effect->clear_gl_state();
    }

    if (!last_phase) {
        resource_pool->release_fbo(fbo);
        check_error();
    }
    return true;
}

void EffectChain::setup_rtt_sampler(GLuint glsl_program_num, int sampler_num, const std::string& effect_id,
                                    bool use_mipmaps)
{
    glActiveTexture(GL_TEXTURE0 + sampler_num);
    check_error();
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, use_mipmaps ? GL_LINEAR_MIPMAP_NEAREST : GL_LINEAR);
    check_error();
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    check_error();
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    check_error();
    glUniform1i(glGetUniformLocation(glsl_program_num, ("tex_" + effect_id).c_str()), sampler_num);
    check_error();
}

void EffectChain::inform_input_sizes(Phase* phase)
{
    for (Node* node : phase->effects) {
        if (node->effect->num_inputs() == 0) {
            Input* input = static_cast<Input*>(node->effect);
            node->output_width = input->get_width();
            node->output_height = input->get_height();
            KELVO_CHECK(node->output_width != 0);
            KELVO_CHECK(node->output_height != 0);
        } else {
            node->output_width = node->output_height = 0;
        }
    }
    for (Phase* input : phase->inputs) {
        input->output_node->output_width = input->virtual_output_width;
        input->output_node->output_height = input->virtual_output_height;
        KELVO_CHECK(input->output_node->output_width != 0);
        KELVO_CHECK(input->output_node->output_height != 0);
    }
    for (Node* node : phase->effects) {
        if (node->effect->num_inputs() == 0) {
            continue;
        }
        unsigned this_width = 0, this_height = 0;
        for (size_t i = 0; i < node->incoming_links.size(); ++i) {
            Node* input = node->incoming_links[i];
            node->effect->inform_input_size(i, input->output_width, input->output_height);
            if (i == 0) {
                this_width = input->output_width;
                this_height = input->output_height;
            } else if (input->output_width != this_width || input->output_height != this_height) {
                // Inputs of different sizes: the node has no single size.
                this_width = 0;
                this_height = 0;
            }
        }
        node->output_width = this_width;
        node->output_height = this_height;
    }
}

void EffectChain::find_output_size(Phase* phase)
{
    Node* output_node = phase->output_node;
    if (output_node->effect->changes_output_size()) {
        output_node->effect->get_output_size(&phase->output_width, &phase->output_height,
                                             &phase->virtual_output_width, &phase->virtual_output_height);
        return;
    }

    bool all_inputs_same_size = true;
    bool have_candidate = false;
    unsigned output_width = 0, output_height = 0;
    auto add_candidate = [&](unsigned width, unsigned height) {
        if (!have_candidate) {
            output_width = width;
            output_height = height;
            have_candidate = true;
        } else if (width != output_width || height != output_height) {
            all_inputs_same_size = false;
        }
    };
    for (Phase* input : phase->inputs) {
        KELVO_CHECK(input->output_width != 0);
        KELVO_CHECK(input->output_height != 0);
        add_candidate(input->virtual_output_width, input->virtual_output_height);
    }
    for (Node* node : phase->effects) {
        if (node->effect->num_inputs() == 0) {
            Input* input = static_cast<Input*>(node->effect);
            add_candidate(input->get_width(), input->get_height());
        }
    }

    if (all_inputs_same_size) {
        KELVO_CHECK(output_width != 0);
        KELVO_CHECK(output_height != 0);
    } else {
        // The smallest rectangle of the chain's aspect that holds them all.
        output_width = 0;
        output_height = 0;
        for (Phase* input : phase->inputs) {
            size_rectangle_to_fit(input->output_width, input->output_height, &output_width, &output_height);
        }
        for (Node* node : phase->effects) {
            if (node->effect->num_inputs() == 0) {
                Input* input = static_cast<Input*>(node->effect);
                size_rectangle_to_fit(input->get_width(), input->get_height(), &output_width, &output_height);
            }
        }
        KELVO_CHECK(output_width != 0);
        KELVO_CHECK(output_height != 0);
    }
    phase->output_width = phase->virtual_output_width = output_width;
    phase->output_height = phase->virtual_output_height = output_height;
}

void EffectChain::size_rectangle_to_fit(unsigned width, unsigned height, unsigned* output_width,
                                        unsigned* output_height)
{
    unsigned scaled_width, scaled_height;
    if (float(width) * aspect_denominator >= float(height) * aspect_numerator) {
        scaled_width = width;
        scaled_height = static_cast<unsigned>(lrintf(width * aspect_denominator / aspect_numerator));
    } else {
        scaled_width = static_cast<unsigned>(lrintf(height * aspect_numerator / aspect_denominator));
        scaled_height = height;
    }

    bool wider_but_lower = scaled_width > *output_width && scaled_height < *output_height;
    bool lower_but_wider = scaled_height > *output_height && scaled_width < *output_width;
    if (wider_but_lower || lower_but_wider) {
        // Rectangles of one aspect ratio cannot cross except by a rounding
        // step; input sizes come from the host, so take the union instead of
        // ending the process.
        *output_width = std::max(*output_width, scaled_width);
        *output_height = std::max(*output_height, scaled_height);
        return;
    }
    if (scaled_width >= *output_width && scaled_height >= *output_height) {
        *output_width = scaled_width;
        *output_height = scaled_height;
    }
}

} // namespace kelvo
