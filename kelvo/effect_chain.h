// One directed acyclic graph of effects, its split into render phases, the
// GLSL program of every phase and the drawing of the phases.
//
// The caller builds the graph with add_input(), add_effect() and
// add_output(), then calls finalize(), which makes the formats consistent,
// splits the graph into phases and compiles one program per phase through the
// resource pool; render_to_fbo() then draws the chain frame after frame. The
// chain owns every effect added to it, every node and every phase, and takes
// all GL objects from its pool and hands them back.
//
// Not thread-safe: construction, finalisation, rendering and destruction all
// run on the one thread that owns the GL context.
//
// The members live in one source per stage: graph editing
// (effect_chain.cpp), finalisation (effect_chain_finalize.cpp), the phase
// split (effect_chain_phases.cpp) and rendering (effect_chain_render.cpp).
// The phase programs are assembled in glsl_program, the dumps written by
// graph_dump.
#ifndef KELVO_EFFECT_CHAIN_H
#define KELVO_EFFECT_CHAIN_H

#include "kelvo/effect.h"
#include "kelvo/image_format.h"

#include <epoxy/gl.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kelvo {

class ResourcePool;
struct Phase;

// One per effect; created by EffectChain::add_node, owned by the chain.
struct Node {
    Effect* effect;
    // Nothing in this library sets it; the format passes and the output
    // search skip a disabled node.
    bool disabled;
    // Receivers of this node's output, in link order, once per link.
    std::vector<Node*> outgoing_links;
    // Senders; position i is input number i of the effect.
    std::vector<Node*> incoming_links;

    // Written by rendering before each draw of the node's phase.
    unsigned output_width;
    unsigned output_height;
    // Texture unit (0-7) of this node's texture while a phase runs: the
    // output of an input phase, or a single-texture node's own texture; -1
    // otherwise.
    int bound_sampler_num;

    // Format of the output; -1 until the finalisation sets it.
    Colorspace output_color_space;
    GammaCurve output_gamma_curve;
    AlphaType output_alpha_type;
};

// One render pass, drawn with one program.
struct Phase {
    // Where one effect's texts start in the assembled fragment source, as
    // 1-based line numbers (the numbering of GLSL compiler messages), so that
    // compiler errors can be mapped back to a snippet's own lines.
    struct SnippetLines {
        Node* node;
        unsigned uniforms_first_line; // output_convenience_uniforms()
        unsigned snippet_first_line;  // output_fragment_shader()
        unsigned snippet_line_count;  // of that text
    };

    // Last in effects; its output is the phase's output.
    Node* output_node;
    // 0 when no program could be made.
    GLuint glsl_program_num;
    // True when any effect of the phase needs mipmaps on its inputs.
    bool input_needs_mipmaps;
    // Phases whose output textures this phase reads: ascending by pointer,
    // each once. Texture unit i holds inputs[i] while the phase runs.
    std::vector<Phase*> inputs;
    // Nodes rendered in this phase, senders before receivers.
    std::vector<Node*> effects;
    // Size of the render target, and the size receivers see; written by
    // rendering.
    unsigned output_width;
    unsigned output_height;
    unsigned virtual_output_width;
    unsigned virtual_output_height;
    // GLSL identifier (and uniform prefix) of each node the program refers
    // to: "in%u" for the output node of input phase i, "eff%u" for effect i.
    std::map<Node*, std::string> effect_ids;
    // One entry per node of effects, in that order.
    std::vector<SnippetLines> snippet_lines;
};

// Rewrites every "PREFIX(name)" in text to prefix + "_" + name, also at the
// end of a longer word; the argument is copied without being scanned again.
// An occurrence whose parenthesis never closes is left as it stands (it then
// fails to compile).
std::string replace_prefix(const std::string& text, const std::string& prefix);

// As replace_prefix, but answers false (leaving *result unspecified) when an
// occurrence is unclosed.
bool replace_prefix_checked(const std::string& text, const std::string& prefix, std::string* result);

class EffectChain {
public:
    // aspect_numerator:aspect_denominator is the output's aspect ratio (the
    // host layer passes the output width and height in pixels). A null pool
    // makes the chain create and own one (100 programs, 100 MiB of textures,
    // 100 framebuffers); a given pool must outlive the chain.
    EffectChain(float aspect_numerator, float aspect_denominator, ResourcePool* resource_pool = nullptr);

    // Deletes the effects and nodes, hands the phases' programs back to the
    // pool, then deletes the pool if the chain owns it. GL worker with a
    // context current when any phase has a program.
    ~EffectChain();

    EffectChain(const EffectChain&) = delete;
    EffectChain& operator=(const EffectChain&) = delete;

    // Before finalisation: adds a source; the chain owns it from now on.
    // Returns input.
    Input* add_input(Input* input);

    // Before finalisation: adds effect reading inputs (input i of the effect
    // is inputs[i]); every element must already be in the chain and their
    // number must be effect->num_inputs(). The chain owns effect from now on.
    // Returns effect.
    Effect* add_effect(Effect* effect, const std::vector<Effect*>& inputs);
    Effect* add_effect(Effect* effect, Effect* input);
    Effect* add_effect(Effect* effect, Effect* input1, Effect* input2);
    Effect* add_effect(Effect* effect, Effect* input1, Effect* input2, Effect* input3);
    Effect* add_effect(Effect* effect, Effect* input1, Effect* input2, Effect* input3, Effect* input4);
    Effect* add_effect(Effect* effect, Effect* input1, Effect* input2, Effect* input3, Effect* input4,
                       Effect* input5);
    Effect* add_effect(Effect* effect, Effect* input1, Effect* input2, Effect* input3, Effect* input4,
                       Effect* input5, Effect* input6);

    // Before finalisation: the format and alpha form the output must have.
    // Adds no node: the output is the graph's one sink. A later call wins.
    // A member left at -1 (COLORSPACE_INVALID, GAMMA_INVALID, or -1 as the
    // alpha form; the state before any call) asks for nothing: the output
    // keeps what the graph delivers in that respect.
    void add_output(const ImageFormat& format, OutputAlphaFormat alpha_format);

    // Before finalisation: the internal format of the texture render_to_fbo
    // will draw into: GL_RGBA8 (the default), GL_RGBA16, GL_RGBA16F or
    // GL_RGBA32F. With the inputs' precision it decides the intermediates'
    // format, and inputs clip decoded colour to the RGB cube only for
    // GL_RGBA8. False (logged, nothing changed) for any other format, one
    // the context cannot render into, or after finalisation.
    bool set_output_texture_format(GLenum internal_format);
    GLenum get_output_texture_format() const { return output_texture_format; }

    // The internal format of every intermediate texture: GL_RGBA16F, or
    // GL_RGBA32F when an input (InputPrecision) or the output texture
    // carries more than 10 bits and the context can render into and filter
    // GL_RGBA32F. Chosen at finalisation.
    GLenum get_intermediate_format() const { return intermediate_format; }

    // Once, after the graph is complete: derives the colour space, gamma
    // curve and alpha form of every node from the sources, inserts the
    // conversions that effects and the output need, splits the graph into
    // phases and compiles one program per phase (GL worker). The chain is
    // finalised (is_finalized()) only when every phase got a program. A graph
    // without exactly one sink, or with a source that is no Input, is logged
    // and left unfinalised; other broken graph contracts are consistency
    // checks. At KELVO_DEBUG_ON every stage is written as a Graphviz file
    // ("step0-start.dot" ... "step19-split-to-phases.dot") into the working
    // directory.
    void finalize();

    // Draws the chain into dest_fbo (0: the default framebuffer) at viewport
    // (0, 0, width, height), or at the current GL viewport when both are 0.
    // False without drawing when the chain is not finalised, dest_fbo is not
    // complete, or an input reports a zero width or height (logged). Leaves
    // framebuffer 0 and program 0 bound; blending and depth test are left
    // off and the depth mask false. GL worker.
    bool render_to_fbo(GLuint dest_fbo, unsigned width, unsigned height);

    // Graph editing, for the finalisation passes and effects' rewrite_graph.
    // add_node wraps an effect that has no node yet and calls its
    // inform_added(); the chain owns the effect from now on.
    Node* add_node(Effect* effect);
    void connect_nodes(Node* sender, Node* receiver);
    // new_receiver takes over old_receiver's incoming links.
    void replace_receiver(Node* old_receiver, Node* new_receiver);
    // new_sender takes over old_sender's outgoing links, at the same input
    // positions of the receivers.
    void replace_sender(Node* old_sender, Node* new_sender);
    // Puts middle on every link from sender to receiver.
    void insert_node_between(Node* sender, Node* middle, Node* receiver);

    // For an effect that reads its inputs as textures (needs_texture_bounce):
    // the unit of input input_num while the node's phase is drawn, as
    // GL_TEXTURE0 + n. Valid inside set_gl_state().
    GLenum get_input_sampler(Node* node, unsigned input_num) const;

    // The one enabled node without outgoing links (consistency check).
    Node* find_output_node();

    // The given nodes, senders before receivers: the reverse of a depth-first
    // post-order along outgoing links, rooted in the order of the list. Links
    // to nodes outside the list are not followed.
    std::vector<Node*> topological_sort(const std::vector<Node*>& nodes);
    void sort_all_nodes_topologically();

    // Inputs take the pool in their inform_added().
    ResourcePool* get_resource_pool() const { return resource_pool; }

    bool is_finalized() const { return finalized; }
    float get_aspect_numerator() const { return aspect_numerator; }
    float get_aspect_denominator() const { return aspect_denominator; }
    const ImageFormat& get_output_format() const { return output_format; }
    OutputAlphaFormat get_output_alpha_format() const { return output_alpha_format; }
    // Every node: creation order until the first topological re-sort.
    const std::vector<Node*>& get_nodes() const { return nodes; }
    // Null when the effect is not in the chain.
    Node* find_node_for_effect(Effect* effect) const;
    const std::vector<Input*>& get_inputs() const { return inputs; }
    // After finalisation: every phase after the phases it reads, the phase of
    // the output node last.
    const std::vector<Phase*>& get_phases() const { return phases; }

private:
    void topological_sort_visit_node(Node* node, std::set<Node*>* nodes_left_to_visit,
                                     std::vector<Node*>* sorted_list);
    // Enabled nodes without outgoing links, in nodes order.
    std::vector<Node*> collect_output_nodes() const;

    // False (logged) when the passes cannot run on the graph at all: not
    // exactly one sink, or a source that is no Input.
    bool check_graph_can_be_finalized() const;

    // Format derivation: sources first, then along the links in topological
    // order (both re-sort nodes).
    void find_color_spaces_for_inputs();
    void propagate_alpha();
    void propagate_gamma_and_color_space();

    // The fix-up passes. Each internal pass fixes the first node that needs
    // it, re-propagates and scans again until a scan finds nothing; step
    // numbers go into the dump names.
    bool node_needs_colorspace_fix(Node* node);
    void fix_internal_color_spaces();
    void fix_output_color_space();
    bool node_needs_alpha_fix(Node* node);
    void fix_internal_alpha(unsigned step);
    void fix_output_alpha();
    bool node_needs_gamma_fix(Node* node);
    void find_all_nonlinear_inputs(Node* node, std::vector<Node*>* nonlinear_inputs);
    void fix_internal_gamma_by_asking_inputs(unsigned step);
    void fix_internal_gamma_by_inserting_nodes(unsigned step);
    void fix_output_gamma();
    // Never called: this library adds no dither node.
    void add_dither_if_needed();

    // Sets intermediate_format and tells every input whether the output is
    // 8-bit; before any program is assembled.
    void choose_intermediate_format();

    // The last step of finalize(): phases, programs and the finalized flag.
    void split_into_phases();
    Phase* construct_phase(Node* output, std::map<Node*, Phase*>* completed_effects);
    // Fills the phase's effect_ids, snippet_lines and glsl_program_num.
    void compile_glsl_program(Phase* phase);

    // False when the pool could not supply the phase's texture or
    // framebuffer (nothing drawn for the phase then).
    // output_textures: each phase's render target in this render, 0 where
    // none; generated_mipmaps: whether that target has its mipmaps yet.
    bool execute_phase(Phase* phase, bool last_phase, std::map<Phase*, GLuint>* output_textures,
                       std::map<Phase*, bool>* generated_mipmaps);
    void setup_rtt_sampler(GLuint glsl_program_num, int sampler_num, const std::string& effect_id,
                           bool use_mipmaps);
    // False (logged) when a source of any phase reports a zero size or is
    // not an Input.
    bool check_input_sizes();
    void inform_input_sizes(Phase* phase);
    void find_output_size(Phase* phase);
    void size_rectangle_to_fit(unsigned width, unsigned height, unsigned* output_width,
                               unsigned* output_height);

    float aspect_numerator;
    float aspect_denominator;
    ImageFormat output_format;
    OutputAlphaFormat output_alpha_format;
    GLenum output_texture_format;
    GLenum intermediate_format;
    std::vector<Node*> nodes;
    std::map<Effect*, Node*> node_map;
    Effect* dither_effect;
    std::vector<Input*> inputs;
    std::vector<Phase*> phases;
    bool finalized;
    ResourcePool* resource_pool;
    bool owns_resource_pool;
    // The render state of execute_phase, kept from one render to the next
    // with every value reset, so that a steady loop allocates no map node.
    std::map<Phase*, GLuint> render_output_textures;
    std::map<Phase*, bool> render_generated_mipmaps;
};

} // namespace kelvo

#endif
