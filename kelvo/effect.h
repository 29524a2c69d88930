// The base of every node of an effect graph, and of the graph's sources.
//
// An effect answers the graph's questions through virtual functions with
// defaults, keeps a registry of named parameters that point into its own
// storage (so the graph, the finalisation and the host can set them by name),
// and turns that registry into GLSL: one uniform declaration per parameter at
// program assembly, one uniform upload per parameter before each draw.
//
// Calling order imposed by the chain: construct (registering parameters),
// hand to EffectChain, which calls inform_added() once; set parameters any
// time before rendering; at program assembly output_convenience_uniforms()
// then output_fragment_shader(); around every draw of the effect's phase
// set_gl_state() then clear_gl_state(); the chain deletes the effect through
// the virtual destructor. Everything that touches GL runs on the GL worker
// thread with a context current. The registry has no locks.
#ifndef KELVO_EFFECT_H
#define KELVO_EFFECT_H

#include "kelvo/image_format.h"

#include <epoxy/gl.h>

#include <map>
#include <string>

namespace kelvo {

class EffectChain;
struct Node;

class Effect {
public:
    // How an effect treats alpha; the finalisation derives each node's
    // AlphaType from it. Values 0 and 1 are meaningful only for inputs.
    enum AlphaHandling : int {
        OUTPUT_BLANK_ALPHA = 0,                   // input without alpha: the node is ALPHA_BLANK
        OUTPUT_POSTMULTIPLIED_ALPHA = 1,          // input delivering postmultiplied alpha
        INPUT_AND_OUTPUT_PREMULTIPLIED_ALPHA = 2, // premultiplied in and out (the default)
        INPUT_PREMULTIPLIED_ALPHA_KEEP_BLANK = 3, // as 2, but all-blank inputs give a blank output
        DONT_CARE_ALPHA_TYPE = 4,                 // works on either form, passes the input's form on
    };

    Effect();
    virtual ~Effect();

    Effect(const Effect&) = delete;
    Effect& operator=(const Effect&) = delete;

    // The concrete class name ("FlatInput", "GammaExpansionEffect", ...);
    // the finalisation and the host layer compare it as a string. Any time.
    virtual std::string effect_type_id() const = 0;

    // False lets the effect run on gamma-encoded values. Asked at finalisation.
    virtual bool needs_linear_light() const { return true; }

    // False lets the effect run in any colour space. Asked at finalisation.
    virtual bool needs_srgb_primaries() const { return true; }

    // Asked at finalisation.
    virtual AlphaHandling alpha_handling() const { return INPUT_AND_OUTPUT_PREMULTIPLIED_ALPHA; }

    // True forces every input that is not a single texture to be rendered
    // into a texture first (a phase boundary). Asked at finalisation.
    virtual bool needs_texture_bounce() const { return false; }

    // True asks that the inputs of the effect's phase carry mipmaps. Asked at
    // finalisation.
    virtual bool needs_mipmaps() const { return false; }

    // True ends a phase at this effect and makes get_output_size() decide the
    // phase's size. Asked at finalisation and at every render.
    virtual bool changes_output_size() const { return false; }

    // True promises that set_gl_state() binds exactly one texture unit; the
    // chain checks that and records the unit for the node.
    virtual bool is_single_texture() const { return false; }

    // Output size of an effect that changes_output_size(); the virtual size
    // is what receivers see. Only those effects may be asked: the base
    // version is a programming error. GL worker, during rendering.
    virtual void get_output_size(unsigned* width, unsigned* height, unsigned* virtual_width,
                                 unsigned* virtual_height) const;

    // The size of input input_num, told before every draw of the phase, in
    // input order. GL worker. The base version ignores it.
    virtual void inform_input_size(unsigned input_num, unsigned width, unsigned height);

    // Number of inputs; the chain requires exactly this many incoming links.
    virtual unsigned num_inputs() const { return 1; }

    // Called once by the chain when it adds the effect (before finalisation).
    virtual void inform_added(EffectChain* chain);

    // Called once at the start of finalisation; may edit the graph around
    // self. The base version leaves the graph unchanged.
    virtual void rewrite_graph(EffectChain* chain, Node* self);

    // Uniform declarations of all registered parameters, one line each, in
    // the order int, float, vec2, vec3, vec4 and by name inside each kind;
    // names are written PREFIX(name). Empty when nothing is registered.
    virtual std::string output_convenience_uniforms() const;

    // The effect's GLSL snippet (defines vec4 FUNCNAME(vec2 tc), names its
    // file-scope symbols PREFIX(name), reads inputs through INPUT/INPUTn).
    // Asked once per program assembly, during finalisation.
    virtual std::string output_fragment_shader() = 0;

    // With glsl_program_num current: uploads every registered parameter as
    // the uniform prefix_name. Effects that bind textures take units from
    // *sampler_num upwards and advance it; the base version binds none and
    // leaves *sampler_num unchanged. GL worker, before each draw.
    virtual void set_gl_state(GLuint glsl_program_num, const std::string& prefix, unsigned* sampler_num);

    // Undoes what set_gl_state() left bound. GL worker, after each draw.
    virtual void clear_gl_state();

    // Store a value under a registered name of that kind: true after
    // storing, false (nothing changed) when the name is not registered as
    // that kind. set_vecN copies exactly N floats. Any time before a render.
    virtual bool set_int(const std::string& key, int value);
    virtual bool set_float(const std::string& key, float value);
    virtual bool set_vec2(const std::string& key, const float* values);
    virtual bool set_vec3(const std::string& key, const float* values);
    virtual bool set_vec4(const std::string& key, const float* values);

    // Registers key -> storage in the map of that kind. The storage is not
    // read or changed (its current content is the default) and must outlive
    // the effect's use. A name already registered in that kind keeps its
    // first entry: the call logs and answers false. Used by derived
    // constructors and by the host layer for the host's own parameters.
    bool register_int(const std::string& key, int* value);
    bool register_float(const std::string& key, float* value);
    bool register_vec2(const std::string& key, float* values);
    bool register_vec3(const std::string& key, float* values);
    bool register_vec4(const std::string& key, float* values);

protected:
    // Ordered by std::string's byte-wise comparison; every walk follows it.
    std::map<std::string, int*> params_int;
    std::map<std::string, float*> params_float;
    std::map<std::string, float*> params_vec2; // two consecutive floats
    std::map<std::string, float*> params_vec3; // three consecutive floats
    std::map<std::string, float*> params_vec4; // four consecutive floats
};

// A graph source: an effect without inputs that supplies pixels.
class Input : public Effect {
public:
    unsigned num_inputs() const override { return 0; }

    // Whether the input can deliver linear light itself when its int
    // parameter "output_linear_gamma" is set to 1. Asked at finalisation.
    virtual bool can_output_linear_gamma() const = 0;

    // Size in pixels; rendering refuses an input that answers 0 for either.
    virtual unsigned get_width() const = 0;
    virtual unsigned get_height() const = 0;

    // Format of the pixels as delivered. Asked at finalisation.
    virtual Colorspace get_color_space() const = 0;
    virtual GammaCurve get_gamma_curve() const = 0;
    // ImageFormat::peak_luminance of the pixels (0: the default). Asked at
    // finalisation, for HDR curves only.
    virtual float get_peak_luminance() const { return 0.0f; }
};

} // namespace kelvo

#endif
