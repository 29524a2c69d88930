// Turns postmultiplied alpha into premultiplied alpha: (r a, g a, b a, a).
// The finalisation puts one in front of nodes that need premultiplied input,
// and at the output when OUTPUT_ALPHA_FORMAT_PREMULTIPLIED is asked for.
//
// The finalisation recognises it by its type name and works out the node's
// alpha form itself. No parameters, no uniforms, nothing set per draw; the
// other answers are the defaults (linear light, sRGB primaries,
// premultiplied alpha handling, one input).
#ifndef KELVO_ALPHA_MULTIPLICATION_EFFECT_H
#define KELVO_ALPHA_MULTIPLICATION_EFFECT_H

#include "kelvo/effect.h"

#include <string>

namespace kelvo {

class AlphaMultiplicationEffect : public Effect {
public:
    std::string effect_type_id() const override { return "AlphaMultiplicationEffect"; }

    // At program assembly.
    std::string output_fragment_shader() override;
};

} // namespace kelvo

#endif
