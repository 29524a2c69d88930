// Encodes linear light with a transfer curve. The finalisation appends one
// before the output when the output format asks for a curve, with
// "destination_curve" set to that curve.
#ifndef KELVO_GAMMA_COMPRESSION_EFFECT_H
#define KELVO_GAMMA_COMPRESSION_EFFECT_H

#include "kelvo/effect.h"

#include <string>

namespace kelvo {

class GammaCompressionEffect : public Effect {
public:
    // Registers "destination_curve" (a GammaCurve, initially GAMMA_LINEAR). No GL work.
    GammaCompressionEffect();

    std::string effect_type_id() const override { return "GammaCompressionEffect"; }
    // Any primaries; needs linear light (the base answer). The finalisation
    // derives its alpha form from the type name, not from this answer.
    bool needs_srgb_primaries() const override { return false; }
    AlphaHandling alpha_handling() const override { return OUTPUT_POSTMULTIPLIED_ALPHA; }

    // At program assembly: the clamp-then-polynomial snippet for curves 1 to
    // 3, a pass-through for GAMMA_LINEAR, the published equations for PQ and
    // HLG (from light relative to SDR white; clamped to the curve's range)
    // and a scale for GAMMA_LINEAR_ABSOLUTE. For any other curve it logs and
    // returns a text that does not compile, so the phase gets no program.
    std::string output_fragment_shader() override;

    // Per draw, program current, GL worker thread: uploads
    // "destination_curve", then the seven curve constants. Uses no texture unit.
    void set_gl_state(GLuint glsl_program_num, const std::string& prefix, unsigned* sampler_num) override;

    // HLG's display peak in cd/m^2 for its OOTF (0, the initial value: the
    // default peak). Not a registered parameter: it shapes the program text,
    // so it is set before assembly, by the finalisation.
    void set_peak_luminance(float peak) { peak_luminance = peak; }

private:
    int destination_curve;
    float peak_luminance = 0.0f;
};

} // namespace kelvo

#endif
