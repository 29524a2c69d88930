/*
 * Holds the graph side of the chain: building it, rewiring it and ordering it. The add_effect()
 * overloads funnel into the vector form, which wraps the effect in a node through add_node() and
 * links it to its senders, found through node_map. Each link is stored at both ends, in the
 * sender's outgoing_links and the receiver's incoming_links, and the editing methods have to keep
 * the two in step. The public building calls are closed once finalized is set; the node-level
 * editing calls make no such test, and the finalisation passes use them to put conversions into
 * the graph.
 */
#include "kelvo/effect_chain.h"

#include "kelvo/diagnostics.h"
#include "kelvo/init.h"
#include "kelvo/log.h"
#include "kelvo/pixel_format.h"
#include "kelvo/resource_pool.h"

#include <algorithm>
#include <set>
#include <vector>

namespace kelvo {


EffectChain::EffectChain(float aspect_numerator, float aspect_denominator, ResourcePool* resource_pool)
    : aspect_numerator(aspect_numerator),
      aspect_denominator(aspect_denominator),
      output_format{COLORSPACE_INVALID, GAMMA_INVALID},
      output_alpha_format(static_cast<OutputAlphaFormat>(-1)),
      output_texture_format(GL_RGBA8),
      intermediate_format(GL_RGBA16F),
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
    // Effects are deleted here, through their nodes, and nowhere else in the destructor; inputs
    // lists some of the same objects and must not free them again.
    for (Node* node : nodes) {
        delete node->effect;
        delete node;
    }
    for (Phase* phase : phases) {
        // A phase whose program could not be made holds 0 and has nothing to hand back.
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
    // The sources are also kept by their Input type, so that choose_intermediate_format() can walk
    // them without searching the graph.
    inputs.push_back(input);
    add_node(input);
    return input;
}

Effect* EffectChain::add_effect(Effect* effect, const std::vector<Effect*>& inputs)
{
    KELVO_CHECK(!finalized);
    // Checked before add_node(), so a wrong count is caught while the graph is still untouched.
    KELVO_CHECK(inputs.size() == effect->num_inputs());
    Node* node = add_node(effect);
    for (size_t i = 0; i < inputs.size(); ++i) {
        // The lookup below uses operator[], which would insert a null node for an effect that is
        // not in the chain.
        KELVO_CHECK(node_map.count(inputs[i]) != 0);
        // connect_nodes() appends, so running i upwards is what makes inputs[i] input number i of
        // the effect.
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

bool EffectChain::set_output_texture_format(GLenum internal_format)
{
    const TextureFormat* row = find_texture_format(internal_format);
    const bool known = internal_format == GL_RGBA8 || internal_format == GL_RGBA16 ||
                       internal_format == GL_RGBA16F || internal_format == GL_RGBA32F;
    if (finalized) {
        kelvo_log("EffectChain::set_output_texture_format: the chain is finalised; the format stays\n");
        return false;
    }
    // row is dereferenced only further down, after this test has let nothing but the four listed
    // formats through.
    if (!known) {
        kelvo_log("EffectChain::set_output_texture_format: internal format 0x%x is not an RGBA format of the "
                  "library; refused\n",
                  internal_format);
        return false;
    }
    if (!kelvo_texture_format_renderable(internal_format)) {
        kelvo_log("EffectChain::set_output_texture_format: the GL context cannot render into %s textures; refused\n",
                  row->name);
        return false;
    }
    output_texture_format = internal_format;
    return true;
}

Node* EffectChain::add_node(Effect* effect)
{
    // One node per effect: a second one would overwrite the map entry and make the destructor
    // delete the effect twice.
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
    // This may reallocate nodes, so a loop whose body can add nodes has to go by index and read
    // the size anew.
    nodes.push_back(node);
    node_map[effect] = node;
    // Comes last, so that the effect is already registered and find_node_for_effect() answers for
    // it during the call.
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
    // The links are assigned, not appended: whatever inputs new_receiver had are dropped from its
    // list, so it should come here without any.
    new_receiver->incoming_links = old_receiver->incoming_links;
    old_receiver->incoming_links.clear();
    for (Node* sender : new_receiver->incoming_links) {
        // Swaps the entry in place, keeping the sender's link order. A sender linked twice is
        // listed twice; its first turn replaces both entries and the second finds none left.
        std::replace(sender->outgoing_links.begin(), sender->outgoing_links.end(), old_receiver, new_receiver);
    }
}

void EffectChain::replace_sender(Node* old_sender, Node* new_sender)
{
    // Overwrites new_sender's own outgoing links. To put a node behind old_sender, call this first
    // and connect the two afterwards; connected earlier, that link would be moved as well and
    // new_sender would feed itself.
    new_sender->outgoing_links = old_sender->outgoing_links;
    old_sender->outgoing_links.clear();
    for (Node* receiver : new_sender->outgoing_links) {
        std::replace(receiver->incoming_links.begin(), receiver->incoming_links.end(), old_sender, new_sender);
    }
}

void EffectChain::insert_node_between(Node* sender, Node* middle, Node* receiver)
{
    // By reference, so that the slot itself changes: the receiver keeps its input numbers and the
    // sender its link order.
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
    // middle gains one input per link replaced. Two links from sender to receiver give it two, so
    // its effect must then take two inputs; with no such link it gains none.
    KELVO_CHECK(middle->incoming_links.size() == middle->effect->num_inputs());
}

GLenum EffectChain::get_input_sampler(Node* node, unsigned input_num) const
{
    KELVO_CHECK(node->effect->needs_texture_bounce());
    KELVO_CHECK(input_num < node->incoming_links.size());
    // -1 means that the sender has no texture bound in the running phase. A sender on unit 3 gives
    // GL_TEXTURE0 + 3.
    KELVO_CHECK(node->incoming_links[input_num]->bound_sampler_num >= 0);
    KELVO_CHECK(node->incoming_links[input_num]->bound_sampler_num < 8);
    return GL_TEXTURE0 + node->incoming_links[input_num]->bound_sampler_num;
}

// Returns the whole list so that callers can differ: check_graph_can_be_finalized() logs and
// refuses a count other than one, while find_output_node() treats it as a broken invariant.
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
    // Uses find() because operator[] would add an entry for an unknown effect.
    return it == node_map.end() ? nullptr : it->second;
}

std::vector<Node*> EffectChain::topological_sort(const std::vector<Node*>& nodes)
{
    // The parameter hides the member of the same name; only the given nodes enter the set, which
    // is what confines the walk to them.
    std::set<Node*> nodes_left_to_visit(nodes.begin(), nodes.end());
    std::vector<Node*> sorted_list;
    for (Node* node : nodes) {
        topological_sort_visit_node(node, &nodes_left_to_visit, &sorted_list);
    }
    // The visits list a node after all its receivers, so the reverse puts senders first. With A
    // feeding B and C, and both feeding D, the visits from A give D, B, C, A and the result is A,
    // C, B, D.
    std::reverse(sorted_list.begin(), sorted_list.end());
    return sorted_list;
}

void EffectChain::topological_sort_visit_node(Node* node, std::set<Node*>* nodes_left_to_visit,
                                              std::vector<Node*>* sorted_list)
{
    // Erasing doubles as the visited mark: 0 means that the node was already handled or is outside
    // the list.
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
    // The sort returns a separate vector, so passing the member in is fine, but iterators and
    // positions held in nodes from before this call no longer apply.
    nodes = topological_sort(nodes);
}

} // namespace kelvo
