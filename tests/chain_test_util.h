// Small effects whose answers a test sets, for building graphs of any shape
// around the effect chain, and a way to describe the phases a chain made.
#ifndef QELFX_TESTS_CHAIN_TEST_UTIL_H
#define QELFX_TESTS_CHAIN_TEST_UTIL_H

#include "kelvo/effect.h"
#include "kelvo/effect_chain.h"
#include "kelvo/effect_util.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace chaintest {

// A source of one constant colour. Not single-texture unless asked; then it
// samples a 1 x 1 texture of that colour, bound at the unit the chain gives.
class TestInput : public kelvo::Input {
public:
    // In the initialiser list the name in parentheses is the parameter and the one outside is the
    // member, so the shared spelling is harmless. The fields' default values are already in place
    // when the body runs, so the parameters are registered holding opaque black, -1 and 0.
    TestInput(unsigned width, unsigned height, bool single_texture = false)
        : width(width), height(height), single_texture(single_texture)
    {
        register_vec4("color", color);
        register_int("needs_mipmaps", &needs_mipmaps);
        register_int("output_linear_gamma", &output_linear_gamma);
    }
    ~TestInput() override
    {
        // GL never hands out texture name 0, so 0 means set_gl_state() made no texture. An input
        // that was never drawn from a texture therefore makes no GL call here; one that was needs
        // its context current when it is destroyed.
        if (texture != 0) {
            glDeleteTextures(1, &texture);
        }
    }

    std::string effect_type_id() const override { return "TestInput"; }
    bool is_single_texture() const override { return single_texture; }
    AlphaHandling alpha_handling() const override { return OUTPUT_POSTMULTIPLIED_ALPHA; }
    // Together with the sRGB gamma curve below, this declares the colour as sRGB-coded, so a chain
    // that wants linear light has to convert it after this input.
    bool can_output_linear_gamma() const override { return false; }
    unsigned get_width() const override { return width; }
    unsigned get_height() const override { return height; }
    kelvo::Colorspace get_color_space() const override { return kelvo::COLORSPACE_sRGB; }
    kelvo::GammaCurve get_gamma_curve() const override { return kelvo::GAMMA_sRGB; }

    std::string output_fragment_shader() override
    {
        // The sampler is declared in the snippet because no parameter is registered for it, while
        // PREFIX(color) relies on the name registered in the constructor.
        if (single_texture) {
            return "uniform sampler2D PREFIX(tex);\n"
                   "vec4 FUNCNAME(vec2 tc) {\n"
                   "\treturn tex2D(PREFIX(tex), tc);\n"
                   "}\n";
        }
        return "vec4 FUNCNAME(vec2 tc) {\n"
               "\treturn PREFIX(color);\n"
               "}\n";
    }

    void set_gl_state(GLuint program, const std::string& prefix, unsigned* sampler_num) override
    {
        Effect::set_gl_state(program, prefix, sampler_num);
        if (!single_texture) {
            return;
        }
        // The unit is selected before any bind, since glBindTexture acts on the active unit. With
        // *sampler_num at 2, the texture goes to GL_TEXTURE2, the uniform gets the plain index 2,
        // and the counter leaves as 3 for whoever binds next.
        glActiveTexture(GL_TEXTURE0 + *sampler_num);
        // The colour is copied into the texture on the first call only, so in single-texture mode
        // set_color() belongs before the first draw. Later calls just bind the same texture again.
        if (texture == 0) {
            glGenTextures(1, &texture);
            glBindTexture(GL_TEXTURE_2D, texture);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, 1, 1, 0, GL_RGBA, GL_FLOAT, color);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        } else {
            glBindTexture(GL_TEXTURE_2D, texture);
        }
        kelvo::set_uniform_int(program, prefix, "tex", *sampler_num);
        ++*sampler_num;
    }

    void set_color(float r, float g, float b, float a)
    {
        float c[4] = {r, g, b, a};
        set_vec4("color", c);
    }

    unsigned width;
    unsigned height;
    bool single_texture;
    float color[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    // Starts at -1, which is neither 0 nor 1, so a test can tell an untouched value from one that
    // was set.
    int needs_mipmaps = -1;
    int output_linear_gamma = 0;
    GLuint texture = 0;
};

// An effect whose graph answers and snippet a test chooses. The default
// snippet passes input 1 through (or averages all inputs).
class TestEffect : public kelvo::Effect {
public:
    explicit TestEffect(unsigned inputs = 1) : inputs(inputs) {}

    std::string effect_type_id() const override { return "TestEffect"; }
    bool needs_linear_light() const override { return false; }
    bool needs_srgb_primaries() const override { return false; }
    AlphaHandling alpha_handling() const override { return DONT_CARE_ALPHA_TYPE; }
    bool needs_texture_bounce() const override { return bounce; }
    bool needs_mipmaps() const override { return mipmaps; }
    bool changes_output_size() const override { return resize; }
    unsigned num_inputs() const override { return inputs; }

    // Virtual and real size are the same here. Both fields start at 0, so a test that turns resize
    // on must also set them.
    void get_output_size(unsigned* width, unsigned* height, unsigned* virtual_width,
                         unsigned* virtual_height) const override
    {
        *width = *virtual_width = resize_width;
        *height = *virtual_height = resize_height;
    }

    void inform_added(kelvo::EffectChain* c) override { chain = c; }

    void inform_input_size(unsigned input_num, unsigned width, unsigned height) override
    {
        // Entries accumulate in call order and repeats are kept, so a test can check how often and
        // in what order sizes arrived.
        informed_sizes.push_back({input_num, width, height});
    }

    std::string output_fragment_shader() override
    {
        // A snippet set by the test replaces the whole function, so it must define FUNCNAME
        // itself.
        if (!snippet.empty()) {
            return snippet;
        }
        if (inputs == 1) {
            return "vec4 FUNCNAME(vec2 tc) {\n"
                   "\treturn INPUT(tc);\n"
                   "}\n";
        }
        // Several inputs are numbered from 1, whereas a single one is plain INPUT. Three inputs
        // give "(INPUT1(tc) + INPUT2(tc) + INPUT3(tc)) / 3.0"; the ".0" keeps the divisor a float
        // literal.
        std::string s = "vec4 FUNCNAME(vec2 tc) {\n\treturn (";
        for (unsigned i = 1; i <= inputs; ++i) {
            s += (i > 1 ? " + INPUT" : "INPUT") + std::to_string(i) + "(tc)";
        }
        return s + ") / " + std::to_string(inputs) + ".0;\n}\n";
    }

    void set_gl_state(GLuint program, const std::string& prefix, unsigned* sampler_num) override
    {
        Effect::set_gl_state(program, prefix, sampler_num);
        seen_prefix = prefix;
        // Needs the chain pointer stored by inform_added(). Input indices count from 0 here,
        // unlike the shader's names, and the list is cleared first so it describes the latest call
        // only.
        if (bounce) {
            kelvo::Node* self = chain->find_node_for_effect(this);
            input_samplers.clear();
            for (unsigned i = 0; i < inputs; ++i) {
                input_samplers.push_back(chain->get_input_sampler(self, i));
            }
        }
    }

    struct InformedSize {
        unsigned input_num, width, height;
    };

    unsigned inputs;
    bool bounce = false;
    bool mipmaps = false;
    bool resize = false;
    unsigned resize_width = 0, resize_height = 0;
    std::string snippet;
    kelvo::EffectChain* chain = nullptr;
    std::vector<InformedSize> informed_sizes;
    std::vector<GLenum> input_samplers;
    std::string seen_prefix;
};

// Names the effects of a chain so a phase reads as "in,A,B".
class PhaseDescriber {
public:
    // Keyed by the effect's address without owning it; naming the same effect again replaces its
    // earlier name.
    void name(kelvo::Effect* effect, const std::string& n) { names[effect] = n; }

    std::string effects_of(const kelvo::Phase* phase) const
    {
        std::string s;
        for (kelvo::Node* node : phase->effects) {
            s += (s.empty() ? "" : ",") + label(node->effect);
        }
        return s;
    }

    // The output nodes of the phases read, sorted by name.
    std::string inputs_of(const kelvo::Phase* phase) const
    {
        std::vector<std::string> v;
        for (kelvo::Phase* input : phase->inputs) {
            v.push_back(label(input->output_node->effect));
        }
        // Sorting makes the text independent of the order in which the phase lists its inputs, so
        // expected strings stay stable.
        std::sort(v.begin(), v.end());
        std::string s;
        for (const std::string& n : v) {
            s += (s.empty() ? "" : ",") + n;
        }
        return s;
    }

    // "effects<-inputs" per phase, phases joined by " | ".
    std::string describe(const kelvo::EffectChain& chain) const
    {
        // Phases appear in the chain's own order. One holding in and A, followed by one holding B
        // that reads it, gives "in,A | B<-A"; a phase that reads no other gets no arrow.
        std::string s;
        for (kelvo::Phase* phase : chain.get_phases()) {
            if (!s.empty()) {
                s += " | ";
            }
            s += effects_of(phase);
            std::string in = inputs_of(phase);
            if (!in.empty()) {
                s += "<-" + in;
            }
        }
        return s;
    }

private:
    std::string label(kelvo::Effect* e) const
    {
        // Looks up with find() because operator[] would insert an entry and cannot be used in a
        // const method. An effect the test did not name, such as one the chain added itself, shows
        // as "?".
        auto it = names.find(e);
        return it == names.end() ? "?" : it->second;
    }

    std::map<kelvo::Effect*, std::string> names;
};

} // namespace chaintest

#endif
