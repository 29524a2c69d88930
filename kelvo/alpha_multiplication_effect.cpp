#include "kelvo/alpha_multiplication_effect.h"

namespace kelvo {

namespace {

// Colour times alpha; alpha itself passes unchanged.
const char alpha_multiplication_frag[] = R"GLSL(
 vec4 FUNCNAME(vec2 tc) {
 vec4 x = INPUT(tc); 
 x.rgb *= x.aaa; 
 return x; 
 }
)GLSL";

} // namespace

std::string AlphaMultiplicationEffect::output_fragment_shader()
{
    return alpha_multiplication_frag;
}

} // namespace kelvo
