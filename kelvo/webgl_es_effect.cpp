#include "kelvo/webgl_es_effect.h"

#include "kelvo/effect_util.h"
#include "kelvo/util.h"

namespace kelvo {

WebGLEsEffect::WebGLEsEffect(const std::string& shader_path, int num_inputs)
    : shader_path(shader_path), input_count(num_inputs > 0 ? unsigned(num_inputs) : 0), input_width(1),
      input_height(1)
{
}

void WebGLEsEffect::inform_input_size(unsigned, unsigned width, unsigned height)
{
    input_width = int(width);
    input_height = int(height);
}

std::string WebGLEsEffect::output_fragment_shader()
{
    return read_absolute_file(shader_path) + "\n";
}

void WebGLEsEffect::set_gl_state(GLuint glsl_program_num, const std::string& prefix, unsigned* sampler_num)
{
    Effect::set_gl_state(glsl_program_num, prefix, sampler_num);

    float dx = 1.0f / float(input_width);
    float dy = 1.0f / float(input_height);
    const float offsets[9 * 2] = {
        -dx, -dy, 0.0f, -dy, dx, -dy,
        -dx, 0.0f, 0.0f, 0.0f, dx, 0.0f,
        -dx, dy, 0.0f, dy, dx, dy,
    };
    set_uniform_vec2_array(glsl_program_num, prefix, "offset", offsets, 9);
}

} // namespace kelvo
