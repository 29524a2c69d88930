// A parameterless one-input effect whose snippet would come from the shader
// file "mirror_effect.frag". This system ships no shader files, so the text
// is empty and a chain holding the effect gets no program; nothing in the
// system creates one.
#ifndef KELVO_MIRROR_EFFECT_H
#define KELVO_MIRROR_EFFECT_H

#include "kelvo/effect.h"

#include <string>

namespace kelvo {

class MirrorEffect : public Effect {
public:
    std::string effect_type_id() const override { return "MirrorEffect"; }
    bool needs_linear_light() const override { return false; }
    bool needs_srgb_primaries() const override { return false; }
    AlphaHandling alpha_handling() const override { return DONT_CARE_ALPHA_TYPE; }

    // read_file("mirror_effect.frag"): logs that no shader directory exists
    // and answers the empty text. GL worker, during finalisation.
    std::string output_fragment_shader() override;
};

} // namespace kelvo

#endif
