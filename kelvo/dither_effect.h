// Adds a fixed pattern of pseudo-random noise of at most half a quantisation
// step to the colour channels before the image is stored with num_bits bits
// per channel, so that smooth gradients do not band.
//
// The noise lives in a single-channel float texture of at most 128 x 128
// texels, tiled over the output with one texel per output pixel. The
// pattern depends only on the output size (it seeds the generator) and the
// bit depth (it scales the noise), so every frame and every instance of one
// size gets the same pattern; the texture is rebuilt only when one of them
// changes. The chain sets "output_width" and "output_height" before each
// render when it has a dither effect at its output.
#ifndef KELVO_DITHER_EFFECT_H
#define KELVO_DITHER_EFFECT_H

#include "kelvo/effect.h"

#include <epoxy/gl.h>

#include <string>

namespace kelvo {

class DitherEffect : public Effect {
public:
    // Registers "output_width" (1280), "output_height" (720) and "num_bits"
    // (8) and generates the noise texture's name, without content. Needs a
    // current GL context (GL worker).
    DitherEffect();
    // Deletes the noise texture. GL worker with a context current.
    ~DitherEffect() override;

    std::string effect_type_id() const override { return "DitherEffect"; }
    // The noise goes on the colour channels only, whatever the alpha form.
    AlphaHandling alpha_handling() const override { return DONT_CARE_ALPHA_TYPE; }

    // At program assembly: the NEED_EXPLICIT_ROUND definition (1 when the
    // GPU rounds wrongly on store and the shader can round itself), then
    // the snippet.
    std::string output_fragment_shader() override;

    // Per draw, program current, GL worker thread: uploads the three int
    // parameters, rebuilds the noise texture if the size or bit depth changed
    // since the last build, binds it to unit *sampler_num (advancing it by
    // one) and uploads "dither_tex", "tc_scale", "round_fac" and
    // "inv_round_fac". A width, height or bit depth below 1 is a programming
    // error of the caller.
    void set_gl_state(GLuint glsl_program_num, const std::string& prefix, unsigned* sampler_num) override;

private:
    // Fills texnum with the noise for the current parameters through texture
    // unit *sampler_num and records its size in texture_width/height.
    void update_texture(GLuint glsl_program_num, const std::string& prefix, unsigned* sampler_num);

    int output_width;
    int output_height;
    int num_bits;
    // What the current texture was built for; -1 before the first build.
    int last_width;
    int last_height;
    int last_num_bits;
    int texture_width;
    int texture_height;
    // Owned by the effect, not taken from the resource pool.
    GLuint texnum;
};

} // namespace kelvo

#endif
