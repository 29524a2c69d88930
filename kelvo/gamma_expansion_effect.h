// Decodes a transfer curve into linear light. The finalisation puts one
// wherever an effect that needs linear light would receive gamma-encoded
// values, with "source_curve" set to the curve of that input.
#ifndef KELVO_GAMMA_EXPANSION_EFFECT_H
#define KELVO_GAMMA_EXPANSION_EFFECT_H

#include "kelvo/effect.h"

#include <string>

namespace kelvo {

class GammaExpansionEffect : public Effect {
public:
    // Registers "source_curve" (a GammaCurve, initially GAMMA_LINEAR). No GL work.
    GammaExpansionEffect();

    std::string effect_type_id() const override { return "GammaExpansionEffect"; }
    // Its input is gamma-encoded by definition, in any primaries, with any
    // alpha form: the curve acts on each colour channel alone.
    bool needs_linear_light() const override { return false; }
    bool needs_srgb_primaries() const override { return false; }
    AlphaHandling alpha_handling() const override { return DONT_CARE_ALPHA_TYPE; }

    // At program assembly: the polynomial snippet for curves 1 to 3, a
    // pass-through for GAMMA_LINEAR, the published equations for PQ and HLG
    // (to light relative to SDR white) and a scale for
    // GAMMA_LINEAR_ABSOLUTE. For any other curve it logs and returns a
    // text that does not compile, so the phase gets no program.
    std::string output_fragment_shader() override;

    // Per draw, program current, GL worker thread: uploads "source_curve",
    // then the seven curve constants. Uses no texture unit.
    void set_gl_state(GLuint glsl_program_num, const std::string& prefix, unsigned* sampler_num) override;

    // HLG's display peak in cd/m^2 for its OOTF (0, the initial value: the
    // default peak). Not a registered parameter: it shapes the program text,
    // so it is set before assembly, by the finalisation.
    void set_peak_luminance(float peak) { peak_luminance = peak; }

private:
    int source_curve;
    float peak_luminance = 0.0f;
};

} // namespace kelvo

#endif
