// The finalisation: format propagation and the fix-up passes, the only code
// that creates conversion effects.
// A stage of the unit kelvo/effect_chain: its messages name that unit, so
// that the chain's messages read alike whichever of its sources they come from.
#define KELVO_SOURCE_UNIT "kelvo/effect_chain"
#include "kelvo/effect_chain.h"

#include "kelvo/alpha_division_effect.h"
#include "kelvo/alpha_multiplication_effect.h"
#include "kelvo/colorspace_conversion_effect.h"
#include "kelvo/diagnostics.h"
#include "kelvo/init.h"
#include "kelvo/input_precision.h"
#include "kelvo/pixel_format.h"
#include "kelvo/gamma_compression_effect.h"
#include "kelvo/gamma_expansion_effect.h"
#include "kelvo/graph_dump.h"
#include "kelvo/log.h"
#include "kelvo/tone_mapping_effect.h"

#include <cstdio>
#include <string>
#include <vector>

namespace kelvo {

namespace {

// The repeat rule of the internal fix passes. A pass asks next() for the
// first node of nodes that needs its fix and mends it (re-propagating); the
// next call then starts a new scan from the start. A node the pass cannot
// mend it passes over (pass_over()), and the scan goes on. Each scan is dumped
// as "step<step>-<name>fix-iter<scan>.dot" when it ends; a pass that has not
// settled by its 100th scan is a broken invariant, reported under the pass's
// own operation as "<name>_propagation_pass < 100".
class FixPassScans {
public:
    FixPassScans(EffectChain* chain, const char* name, unsigned step, const char* operation,
                 bool (EffectChain::*needs_fix)(Node*))
        : chain(chain), name(name), step(step), operation(operation), needs_fix(needs_fix)
    {
    }

    // Null when a scan ends without a mend: the pass is done.
    Node* next()
    {
        if (node_taken && !passed_over) {
            end_scan();
            position = 0;
        }
        node_taken = false;
        passed_over = false;
        // By index, the size read anew: a mend appends conversion nodes.
        while (position < chain->get_nodes().size()) {
            Node* node = chain->get_nodes()[position++];
            if ((chain->*needs_fix)(node)) {
                node_taken = true;
                return node;
            }
        }
        end_scan();
        return nullptr;
    }

    // The node last answered stays as it is; the scan goes on after it.
    void pass_over() { passed_over = true; }

    // After the last scan: the pass's postcondition on every enabled node,
    // reported as condition under the pass's operation.
    template <class Valid>
    void require_of_every_node(Valid valid, const char* condition) const
    {
        for (Node* node : chain->get_nodes()) {
            if (!node->disabled && !valid(node)) {
                consistency_check_failed(KELVO_SOURCE_UNIT, __LINE__, operation, condition);
            }
        }
    }

private:
    void end_scan()
    {
        char filename[256];
        snprintf(filename, sizeof(filename), "step%u-%sfix-iter%u.dot", step, name, ++scans);
        output_dot(*chain, filename);
        if (scans >= 100) {
            std::string condition = std::string(name) + "_propagation_pass < 100";
            consistency_check_failed(KELVO_SOURCE_UNIT, __LINE__, operation, condition.c_str());
        }
    }

    EffectChain* chain;
    const char* name;
    unsigned step;
    const char* operation;
    bool (EffectChain::*needs_fix)(Node*);
    size_t position = 0;
    unsigned scans = 0;
    bool node_taken = false;
    bool passed_over = false;
};

// The next sender of node, from input *j on, that converts() says needs a
// conversion; null after the last. Read live, by index: putting a conversion
// behind a sender rewrites node's links in place.
template <class Converts>
Node* next_sender_to_convert(const Node* node, size_t* j, Converts converts)
{
    for (; *j < node->incoming_links.size(); ++*j) {
        Node* sender = node->incoming_links[*j];
        if (converts(sender)) {
            return sender;
        }
    }
    return nullptr;
}

bool color_space_is_set(const Node* node)
{
    return node->output_color_space != COLORSPACE_INVALID;
}

bool alpha_type_is_set(const Node* node)
{
    return node->output_alpha_type != ALPHA_INVALID;
}

bool gamma_curve_is_set(const Node* node)
{
    return node->output_gamma_curve != GAMMA_INVALID;
}

// Every receiver of sender gets the converted image instead, so one
// conversion serves them all.
void put_behind(EffectChain* chain, Node* sender, Node* conversion)
{
    chain->replace_sender(sender, conversion);
    chain->connect_nodes(sender, conversion);
}

// The peak of the source that node's image comes from (along the first
// input at every step): the HLG curve needs the display peak of the picture
// it decodes or encodes.
float source_peak_of(const Node* node)
{
    while (!node->incoming_links.empty()) {
        node = node->incoming_links[0];
    }
    const Input* input = dynamic_cast<const Input*>(node->effect);
    return input != nullptr ? input->get_peak_luminance() : 0.0f;
}

bool is_sdr_curve(int curve)
{
    return curve == GAMMA_sRGB || curve == GAMMA_REC_709 || curve == GAMMA_REC_2020_12_BIT;
}

// An HDR input feeding a graph whose output is SDR is tone-mapped at the
// source, into the output's primaries and curve: every effect then works as
// it would on an SDR input. Outputs in linear light or in an HDR curve keep
// the whole range. Runs on the source formats, before any propagation.
void tone_map_hdr_inputs(EffectChain* chain)
{
    const ImageFormat& output_format = chain->get_output_format();
    if (!is_sdr_curve(output_format.gamma_curve)) {
        return;
    }
    const std::vector<Node*> sources = chain->get_nodes();
    for (Node* source : sources) {
        if (source->disabled || !source->incoming_links.empty() || !is_hdr_curve(source->output_gamma_curve)) {
            continue;
        }
        Colorspace space = output_format.color_space != COLORSPACE_INVALID ? output_format.color_space
                                                                             : source->output_color_space;
        Node* tone_mapping = chain->add_node(new ToneMappingEffect());
        KELVO_CHECK_SET_INT(tone_mapping->effect->set_int("source_curve", source->output_gamma_curve));
        KELVO_CHECK_SET_INT(tone_mapping->effect->set_int("source_space", source->output_color_space));
        KELVO_CHECK_SET_INT(tone_mapping->effect->set_int("destination_space", space));
        KELVO_CHECK_SET_INT(tone_mapping->effect->set_int("destination_curve", output_format.gamma_curve));
        KELVO_CHECK_SET_INT(tone_mapping->effect->set_float("source_peak", source_peak_of(source)));
        tone_mapping->output_color_space = space;
        tone_mapping->output_gamma_curve = output_format.gamma_curve;
        tone_mapping->output_alpha_type = source->output_alpha_type;
        put_behind(chain, source, tone_mapping);
    }
}

} // namespace

void EffectChain::finalize()
{
    KELVO_CHECK(!finalized);
    KELVO_CHECK(phases.empty());

    kelvo::output_dot(*this, "step0-start.dot");

    // By index, re-reading the size: nodes that a rewrite adds are visited
    // (and may rewrite) too.
    for (size_t i = 0; i < nodes.size(); ++i) {
        nodes[i]->effect->rewrite_graph(this, nodes[i]);
    }
    kelvo::output_dot(*this, "step1-rewritten.dot");

    if (!check_graph_can_be_finalized()) {
        return;
    }

    find_color_spaces_for_inputs();
    tone_map_hdr_inputs(this);
    kelvo::output_dot(*this, "step2-input-colorspace.dot");
    propagate_alpha();
    kelvo::output_dot(*this, "step3-propagated-alpha.dot");
    propagate_gamma_and_color_space();
    kelvo::output_dot(*this, "step4-propagated-all.dot");

    fix_internal_color_spaces();
    fix_internal_alpha(6);
    fix_output_color_space();
    kelvo::output_dot(*this, "step7-output-colorspacefix.dot");
    fix_output_alpha();
    kelvo::output_dot(*this, "step8-output-alphafix.dot");

    // Asking the inputs first: an input that decodes the curve itself (an
    // sRGB texture) costs nothing, a gamma expansion costs a shader stage.
    fix_internal_gamma_by_asking_inputs(9);
    fix_internal_gamma_by_inserting_nodes(10);
    fix_output_gamma();
    kelvo::output_dot(*this, "step11-output-gammafix.dot");

    // The gamma compression just appended takes postmultiplied alpha only.
    propagate_alpha();
    kelvo::output_dot(*this, "step12-output-alpha-propagated.dot");
    fix_internal_alpha(13);
    kelvo::output_dot(*this, "step14-output-alpha-fixed.dot");

    // An alpha division put before the compression needs linear light.
    fix_internal_gamma_by_asking_inputs(15);
    fix_internal_gamma_by_inserting_nodes(16);

    kelvo::output_dot(*this, "step17-before-dither.dot");
    kelvo::output_dot(*this, "step18-final.dot");

    choose_intermediate_format();
    split_into_phases();
}

void EffectChain::choose_intermediate_format()
{
    // Half float holds 11 significant bits: 10-bit codes and half-float
    // samples pass through it unchanged, deeper ones do not.
    const TextureFormat* output_row = find_texture_format(output_texture_format);
    const bool output_is_8bit = output_row->bits == 8;
    bool wants_float = output_row->encoding == SAMPLE_UNORM ? output_row->bits > 10 : output_row->bits > 16;
    for (Input* input : inputs) {
        if (InputPrecision* precision = dynamic_cast<InputPrecision*>(input)) {
            wants_float = wants_float || precision->needs_float_intermediates();
            precision->inform_output_is_8bit(output_is_8bit);
        }
    }
    intermediate_format = GL_RGBA16F;
    if (wants_float) {
        if (kelvo_texture_format_renderable(GL_RGBA32F) && kelvo_texture_format_sampleable(GL_RGBA32F)) {
            intermediate_format = GL_RGBA32F;
        } else {
            kelvo_log("EffectChain::finalize: the GL context cannot render into and filter GL_RGBA32F textures; "
                      "intermediates stay GL_RGBA16F\n");
        }
    }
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
        if (type != "ColorspaceConversionEffect" && type != "ToneMappingEffect") {
            node->output_color_space = color_space;
        }
        if (type != "GammaCompressionEffect" && type != "GammaExpansionEffect" && type != "ToneMappingEffect") {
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
    FixPassScans scans(this, "colorspace", 5, __PRETTY_FUNCTION__, &EffectChain::node_needs_colorspace_fix);
    while (Node* node = scans.next()) {
        auto not_srgb = [](const Node* sender) { return sender->output_color_space != COLORSPACE_sRGB; };
        for (size_t j = 0; Node* input = next_sender_to_convert(node, &j, not_srgb); ++j) {
            KELVO_CHECK(input->output_color_space != COLORSPACE_INVALID);
            Node* conversion = add_node(new ColorspaceConversionEffect());
            KELVO_CHECK_SET_INT(conversion->effect->set_int("source_space", input->output_color_space));
            KELVO_CHECK_SET_INT(conversion->effect->set_int("destination_space", COLORSPACE_sRGB));
            conversion->output_color_space = COLORSPACE_sRGB;
            put_behind(this, input, conversion);
        }
        propagate_gamma_and_color_space();
    }
    scans.require_of_every_node(color_space_is_set, "node->output_color_space != COLORSPACE_INVALID");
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
    FixPassScans scans(this, "alpha", step, __PRETTY_FUNCTION__, &EffectChain::node_needs_alpha_fix);
    while (Node* node = scans.next()) {
        // An expansion fed premultiplied colour cannot be mended by
        // converting its input: the encoded values were premultiplied.
        KELVO_CHECK(node->effect->effect_type_id() != "GammaExpansionEffect");

        AlphaType desired_type = ALPHA_PREMULTIPLIED;
        if (node->effect->effect_type_id() == "GammaCompressionEffect") {
            KELVO_CHECK(node->incoming_links.size() == 1);
            KELVO_CHECK(node->incoming_links[0]->output_alpha_type == ALPHA_PREMULTIPLIED);
            desired_type = ALPHA_POSTMULTIPLIED;
        }

        // Blank senders are both forms at once. An invalid one is neither
        // form nor blank, so it reaches the check.
        auto other_form = [desired_type](const Node* sender) {
            return sender->output_alpha_type != desired_type && sender->output_alpha_type != ALPHA_BLANK;
        };
        for (size_t j = 0; Node* input = next_sender_to_convert(node, &j, other_form); ++j) {
            KELVO_CHECK(input->output_alpha_type != ALPHA_INVALID);
            Node* conversion;
            if (desired_type == ALPHA_PREMULTIPLIED) {
                conversion = add_node(new AlphaMultiplicationEffect());
            } else {
                conversion = add_node(new AlphaDivisionEffect());
            }
            conversion->output_alpha_type = desired_type;
            put_behind(this, input, conversion);
        }
        propagate_gamma_and_color_space();
        propagate_alpha();
    }
    scans.require_of_every_node(alpha_type_is_set, "node->output_alpha_type != ALPHA_INVALID");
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
    FixPassScans scans(this, "gamma", step, __PRETTY_FUNCTION__, &EffectChain::node_needs_gamma_fix);
    while (Node* node = scans.next()) {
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
            scans.pass_over();
            continue;
        }

        for (size_t i = 0; i < nonlinear_inputs.size(); ++i) {
            KELVO_CHECK_SET_INT(nonlinear_inputs[i]->effect->set_int("output_linear_gamma", 1));
            nonlinear_inputs[i]->output_gamma_curve = GAMMA_LINEAR;
        }
        propagate_gamma_and_color_space();
    }
}

void EffectChain::fix_internal_gamma_by_inserting_nodes(unsigned step)
{
    FixPassScans scans(this, "gamma", step, __PRETTY_FUNCTION__, &EffectChain::node_needs_gamma_fix);
    while (Node* node = scans.next()) {
        if (node->incoming_links.empty()) {
            // Only the output can need a fix without having inputs: a
            // lone input whose curve is not the requested one.
            KELVO_CHECK(node->outgoing_links.empty());
            GammaExpansionEffect* expansion = new GammaExpansionEffect();
            expansion->set_peak_luminance(source_peak_of(node));
            Node* conversion = add_node(expansion);
            KELVO_CHECK_SET_INT(conversion->effect->set_int("source_curve", node->output_gamma_curve));
            conversion->output_gamma_curve = GAMMA_LINEAR;
            connect_nodes(node, conversion);
        }

        auto encoded = [](const Node* sender) { return sender->output_gamma_curve != GAMMA_LINEAR; };
        for (size_t j = 0; Node* input = next_sender_to_convert(node, &j, encoded); ++j) {
            KELVO_CHECK(input->output_gamma_curve != GAMMA_INVALID);
            GammaExpansionEffect* expansion = new GammaExpansionEffect();
            expansion->set_peak_luminance(source_peak_of(input));
            Node* conversion = add_node(expansion);
            KELVO_CHECK_SET_INT(conversion->effect->set_int("source_curve", input->output_gamma_curve));
            conversion->output_gamma_curve = GAMMA_LINEAR;
            put_behind(this, input, conversion);
        }
        propagate_alpha();
        propagate_gamma_and_color_space();
    }
    scans.require_of_every_node(gamma_curve_is_set, "node->output_gamma_curve != GAMMA_INVALID");
}

void EffectChain::fix_output_color_space()
{
    Node* output = find_output_node();
    // Nothing requested, or delivered already.
    if (output_format.color_space == COLORSPACE_INVALID || output->output_color_space == output_format.color_space) {
        return;
    }
    Node* conversion = add_node(new ColorspaceConversionEffect());
    KELVO_CHECK_SET_INT(conversion->effect->set_int("source_space", output->output_color_space));
    KELVO_CHECK_SET_INT(conversion->effect->set_int("destination_space", output_format.color_space));
    conversion->output_color_space = output_format.color_space;
    connect_nodes(output, conversion);
    propagate_alpha();
    propagate_gamma_and_color_space();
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

void EffectChain::fix_output_gamma()
{
    Node* output = find_output_node();
    // Nothing requested, or delivered already.
    if (output_format.gamma_curve == GAMMA_INVALID || output->output_gamma_curve == output_format.gamma_curve) {
        return;
    }
    // The gamma fixes have made the output linear by now. Its colour space
    // stays unset until a later fix propagates; only the dumps read it.
    GammaCompressionEffect* compression = new GammaCompressionEffect();
    compression->set_peak_luminance(output_format.peak_luminance);
    Node* conversion = add_node(compression);
    KELVO_CHECK_SET_INT(conversion->effect->set_int("destination_curve", output_format.gamma_curve));
    conversion->output_gamma_curve = output_format.gamma_curve;
    connect_nodes(output, conversion);
}

void EffectChain::add_dither_if_needed()
{
}

} // namespace kelvo
