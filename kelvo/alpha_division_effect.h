// Turns premultiplied alpha into postmultiplied alpha: (r / a, g / a, b / a,
// a). The finalisation puts one in front of nodes that need postmultiplied
// input, and at the output when OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED is asked
// for. A fully transparent pixel has no colour to recover: it passes
// unchanged instead of becoming 0 / 0.
//
// The finalisation recognises it by its type name and works out the node's
// alpha form itself. No parameters, no uniforms, nothing set per draw; the
// other answers are the defaults (linear light, sRGB primaries,
// premultiplied alpha handling, one input).
#ifndef KELVO_ALPHA_DIVISION_EFFECT_H
#define KELVO_ALPHA_DIVISION_EFFECT_H

#include "kelvo/effect.h"

#include <string>

namespace kelvo {

class AlphaDivisionEffect : public Effect {
public:
    std::string effect_type_id() const override { return "AlphaDivisionEffect"; }

    // At program assembly.
    std::string output_fragment_shader() override;
};

} // namespace kelvo

#endif
