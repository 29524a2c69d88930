// What the input tests build their chains from: an effect that shows an
// input's own samples, and a stand-in for a driver that lacks a texture
// format.
#ifndef QELFX_TESTS_INPUT_TEST_UTIL_H
#define QELFX_TESTS_INPUT_TEST_UTIL_H

#include "kelvo/effect.h"
#include "kelvo/init.h"

#include <epoxy/gl.h>

#include <string>

namespace inputtest {

// Returns its input unchanged and lets the finalisation leave gamma, colour
// space and alpha alone, so that the output shows the input's own samples.
class PassThroughEffect : public kelvo::Effect {
public:
    std::string effect_type_id() const override { return "PassThroughEffect"; }
    bool needs_linear_light() const override { return false; }
    bool needs_srgb_primaries() const override { return false; }
    AlphaHandling alpha_handling() const override { return DONT_CARE_ALPHA_TYPE; }
    std::string output_fragment_shader() override { return "vec4 FUNCNAME(vec2 tc) { return INPUT(tc); }\n"; }
};

// Stands in for a driver without a texture format while alive; the probe's
// answer comes back however the test ends.
class MissingTextureFormat {
public:
    MissingTextureFormat(GLenum format, bool sampleable, bool renderable)
        : format(format), was_sampleable(kelvo::kelvo_texture_format_sampleable(format)),
          was_renderable(kelvo::kelvo_texture_format_renderable(format))
    {
        kelvo::kelvo_set_texture_format_support(format, sampleable, renderable);
    }
    ~MissingTextureFormat() { kelvo::kelvo_set_texture_format_support(format, was_sampleable, was_renderable); }

    MissingTextureFormat(const MissingTextureFormat&) = delete;
    MissingTextureFormat& operator=(const MissingTextureFormat&) = delete;

private:
    GLenum format;
    bool was_sampleable, was_renderable;
};

} // namespace inputtest

#endif
