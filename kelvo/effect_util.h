// Uniform lookup and setters by the library's naming rule: the uniform of key
// K in the effect with prefix P is named P_K. The setters act on the program
// current in GL; the location is looked up in the program passed. A uniform
// the program does not have is skipped without a GL call. GL worker only.
#ifndef KELVO_EFFECT_UTIL_H
#define KELVO_EFFECT_UTIL_H

#include <epoxy/gl.h>

#include <Eigen/Core>

#include <cstddef>
#include <string>

namespace kelvo {

GLint get_uniform_location(GLuint glsl_program_num, const std::string& prefix, const std::string& key);
void set_uniform_int(GLuint glsl_program_num, const std::string& prefix, const std::string& key, int value);
void set_uniform_float(GLuint glsl_program_num, const std::string& prefix, const std::string& key, float value);
void set_uniform_vec2(GLuint glsl_program_num, const std::string& prefix, const std::string& key,
                      const float* values);
void set_uniform_vec3(GLuint glsl_program_num, const std::string& prefix, const std::string& key,
                      const float* values);
void set_uniform_vec4(GLuint glsl_program_num, const std::string& prefix, const std::string& key,
                      const float* values);
void set_uniform_vec2_array(GLuint glsl_program_num, const std::string& prefix, const std::string& key,
                            const float* values, size_t num_values);
void set_uniform_vec4_array(GLuint glsl_program_num, const std::string& prefix, const std::string& key,
                            const float* values, size_t num_values);
void set_uniform_mat3(GLuint glsl_program_num, const std::string& prefix, const std::string& key,
                      const Eigen::Matrix3d& matrix);

} // namespace kelvo

#endif
