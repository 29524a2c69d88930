// Sources and effects whose format answers a test sets (colour space, gamma
// curve, alpha form, linear-light and sRGB-primaries needs), for graphs that
// exercise the chain's finalisation. Their snippets compile, so a finalised
// chain gets real programs; FormatInput draws one constant colour and needs
// no texture.
#ifndef QELFX_TESTS_FORMAT_TEST_UTIL_H
#define QELFX_TESTS_FORMAT_TEST_UTIL_H

#include "kelvo/effect.h"
#include "kelvo/image_format.h"

#include <climits>
#include <map>
#include <string>

namespace formattest {

class FormatInput : public kelvo::Input {
public:
    FormatInput(kelvo::Colorspace color_space, kelvo::GammaCurve gamma_curve, AlphaHandling alpha,
                bool can_linear, bool accepts_linear = true)
        : color_space(color_space), gamma_curve(gamma_curve), alpha(alpha), can_linear(can_linear)
    {
        // Leaving the parameter out makes an input that promises linear light
        // and then refuses it: a broken input, for the parameter checks.
        if (accepts_linear) {
            register_int("output_linear_gamma", &output_linear_gamma);
        }
        register_int("needs_mipmaps", &needs_mipmaps);
    }

    std::string effect_type_id() const override { return "FormatInput"; }
    AlphaHandling alpha_handling() const override { return alpha; }
    bool can_output_linear_gamma() const override { return can_linear; }
    unsigned get_width() const override { return 4; }
    unsigned get_height() const override { return 4; }
    kelvo::Colorspace get_color_space() const override { return color_space; }
    kelvo::GammaCurve get_gamma_curve() const override { return gamma_curve; }
    std::string output_fragment_shader() override
    {
        return "vec4 FUNCNAME(vec2 tc) {\n"
               "\treturn vec4(0.5, 0.25, 0.125, 1.0);\n"
               "}\n";
    }

    kelvo::Colorspace color_space;
    kelvo::GammaCurve gamma_curve;
    AlphaHandling alpha;
    bool can_linear;
    int output_linear_gamma = 0;
    int needs_mipmaps = 0;
};

class FormatEffect : public kelvo::Effect {
public:
    FormatEffect(unsigned inputs, bool linear, bool srgb, AlphaHandling alpha)
        : inputs(inputs), linear(linear), srgb(srgb), alpha(alpha)
    {
    }

    std::string effect_type_id() const override { return "FormatEffect"; }
    bool needs_linear_light() const override { return linear; }
    bool needs_srgb_primaries() const override { return srgb; }
    AlphaHandling alpha_handling() const override { return alpha; }
    unsigned num_inputs() const override { return inputs; }
    bool needs_texture_bounce() const override { return bounce; }
    bool changes_output_size() const override { return resize; }
    void get_output_size(unsigned* width, unsigned* height, unsigned* virtual_width,
                         unsigned* virtual_height) const override
    {
        *width = *height = *virtual_width = *virtual_height = 2;
    }

    // Passes input 1 through, or averages all inputs.
    std::string output_fragment_shader() override
    {
        if (inputs == 1) {
            return "vec4 FUNCNAME(vec2 tc) {\n"
                   "\treturn INPUT(tc);\n"
                   "}\n";
        }
        std::string s = "vec4 FUNCNAME(vec2 tc) {\n\treturn (";
        for (unsigned i = 1; i <= inputs; ++i) {
            s += (i > 1 ? " + INPUT" : "INPUT") + std::to_string(i) + "(tc)";
        }
        return s + ") / " + std::to_string(inputs) + ".0;\n}\n";
    }

    unsigned inputs;
    bool linear;
    bool srgb;
    AlphaHandling alpha;
    bool bounce = false;
    bool resize = false;
};

// Reads an int parameter of any effect through the registry, so that a test
// sees what the finalisation set on the conversions it made. INT_MIN when the
// effect has no such parameter.
class ParamReader : public kelvo::Effect {
public:
    static int get_int(kelvo::Effect* effect, const std::string& key)
    {
        std::map<std::string, int*> kelvo::Effect::*registry = &ParamReader::params_int;
        const std::map<std::string, int*>& params = effect->*registry;
        auto it = params.find(key);
        return it == params.end() ? INT_MIN : *it->second;
    }
};

} // namespace formattest

#endif
