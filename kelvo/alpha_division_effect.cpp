#include "kelvo/alpha_division_effect.h"

namespace kelvo {

namespace {

// Colour divided by alpha; alpha itself passes unchanged. A fully
// transparent pixel keeps its colour (0 in valid premultiplied data): 0 / 0
// would give NaN, which later phases would spread into visible neighbours
// through filtering, and which has no defined 8-bit value.
const char alpha_division_frag[] = R"GLSL(
 vec4 FUNCNAME(vec2 tc) {
 vec4 x = INPUT(tc); 
 if (x.a > 0.0) {
 x.rgb /= x.aaa; 
 }
 return x; 
 }
)GLSL";

} // namespace

std::string AlphaDivisionEffect::output_fragment_shader()
{
    return alpha_division_frag;
}

} // namespace kelvo
