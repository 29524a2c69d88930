// Brings an HDR picture (PQ or HLG) into SDR in one step: decodes the curve
// to light relative to SDR white (203 cd/m^2), compresses highlights with
// the ITU-R BT.2390 EETF from the source peak down to SDR white, changes
// primaries, brings colours outside the destination gamut back inside
// without turning their hue, and encodes with the destination curve. The
// finalisation puts one behind every HDR input of a graph whose output is
// SDR, so the rest of the graph sees an SDR input in the output's space.
//
// The EETF runs on max(R, G, B), and the colour is scaled by the ratio it
// gives: that keeps the ratios of the channels (hue and saturation in the
// source primaries), and the largest channel never ends above white, which a
// curve on luminance would leave saturated highlights to do. Below the
// curve's knee the light is left exactly as decoded. The gamut mapping mixes
// each colour with the grey of its own luminance just far enough to enter
// the destination gamut, which moves it straight towards the white point:
// luminance and hue stay, only saturation goes.
#ifndef KELVO_TONE_MAPPING_EFFECT_H
#define KELVO_TONE_MAPPING_EFFECT_H

#include "kelvo/effect.h"

#include <string>

namespace kelvo {

class ToneMappingEffect : public Effect {
public:
    // Registers the ints "source_curve" (GAMMA_PQ, initially), "source_space"
    // (COLORSPACE_REC_2020), "destination_space" (COLORSPACE_sRGB),
    // "destination_curve" (GAMMA_sRGB) and the float "source_peak" (cd/m^2;
    // 0, the initial value, means the default: 1000, which for HLG is also
    // the display peak of its OOTF). No GL work.
    ToneMappingEffect();

    std::string effect_type_id() const override { return "ToneMappingEffect"; }
    // It decodes and encodes itself, in any primaries; the curves act on
    // colour independent of alpha (its inputs are never premultiplied: HDR
    // curves admit no premultiplied input).
    bool needs_linear_light() const override { return false; }
    bool needs_srgb_primaries() const override { return false; }
    AlphaHandling alpha_handling() const override { return DONT_CARE_ALPHA_TYPE; }

    // At program assembly, with every constant computed on the CPU and
    // written into the text. A source curve that is not HDR, a destination
    // curve that is not SDR or linear, or an unknown space is logged and
    // gives a text that does not compile, so the phase gets no program.
    std::string output_fragment_shader() override;

private:
    int source_curve;
    int source_space;
    int destination_space;
    int destination_curve;
    float source_peak;
};

} // namespace kelvo

#endif
