// Converts linear RGB from one set of primaries to another through CIE XYZ,
// by one constant 3x3 matrix computed on the CPU in double precision and
// written into the shader. The finalisation puts one behind inputs that an
// sRGB-primaries effect would otherwise read in another space, and one before
// the output when the output format asks for another space. Changing a space
// after the program was assembled changes nothing on screen.
#ifndef KELVO_COLORSPACE_CONVERSION_EFFECT_H
#define KELVO_COLORSPACE_CONVERSION_EFFECT_H

#include "kelvo/effect.h"
#include "kelvo/image_format.h"

#include <Eigen/Core>

#include <string>

namespace kelvo {

class ColorspaceConversionEffect : public Effect {
public:
    // Registers "source_space" and "destination_space" (Colorspace values,
    // both initially COLORSPACE_sRGB). No GL work.
    ColorspaceConversionEffect();

    std::string effect_type_id() const override { return "ColorspaceConversionEffect"; }
    // It is the change of primaries itself; alpha only rides along.
    bool needs_srgb_primaries() const override { return false; }
    AlphaHandling alpha_handling() const override { return DONT_CARE_ALPHA_TYPE; }

    // At program assembly: the conversion matrix as a GLSL constant, then the
    // multiplication (no clamp: out-of-gamut values stay below 0 or above 1).
    // A space outside 0 to 4 is logged and gives a text that does not
    // compile, so the phase gets no program.
    std::string output_fragment_shader() override;

    // Linear RGB in space to CIE XYZ, scaled so that the D65 white has Y = 1;
    // the identity for COLORSPACE_XYZ. A value outside 0 to 4 is logged and
    // answered with an all-NaN matrix. Any thread, no GL.
    static Eigen::Matrix3d get_xyz_matrix(Colorspace space);

private:
    int source_space;
    int destination_space;
};

} // namespace kelvo

#endif
