/*
 * Turns a prefix and a key into a uniform location and writes values to that location. Each setter
 * goes through the same steps: look the location up in the program it is given, stop at -1, then
 * make one glUniform call between two error checks. That call writes to whichever program is
 * current in GL, so the caller must have made the same program current first. No state is kept
 * here between calls.
 */
#include "kelvo/effect_util.h"

#include "kelvo/diagnostics.h"
#include "kelvo/resource_pool.h"

#include <epoxy/gl.h>

namespace kelvo {

GLint get_uniform_location(GLuint glsl_program_num, const std::string& prefix, const std::string& key)
{
    // Programs from the resource pool carry a table read after linking.
    GLint location = -1;
    // A hit is final: the table's answer is returned without asking GL, and only a miss builds the
    // name and queries the driver.
    if (ResourcePool::cached_uniform_location(glsl_program_num, prefix, key, &location)) {
        return location;
    }
    // Prefix "eff1" and key "tex" give "eff1_tex".
    std::string name = prefix + "_" + key;
    return glGetUniformLocation(glsl_program_num, name.c_str());
}

// Every setter returns before any further GL call when the program lacks the
// uniform: the compiler may remove a parameter the shader never reads, and a
// GL error left pending by someone else must not be reported here then.

void set_uniform_int(GLuint glsl_program_num, const std::string& prefix, const std::string& key, int value)
{
    GLint location = get_uniform_location(glsl_program_num, prefix, key);
    if (location == -1) {
        return;
    }
    // Checking first keeps an error left by earlier GL calls from being blamed on the write below.
    check_error();
    // This also serves samplers, which take the unit's index (0, 1, ...), not GL_TEXTURE0 plus it.
    glUniform1i(location, value);
    check_error();
}

void set_uniform_float(GLuint glsl_program_num, const std::string& prefix, const std::string& key, float value)
{
    GLint location = get_uniform_location(glsl_program_num, prefix, key);
    if (location == -1) {
        return;
    }
    check_error();
    glUniform1f(location, value);
    check_error();
}

void set_uniform_vec2(GLuint glsl_program_num, const std::string& prefix, const std::string& key,
                      const float* values)
{
    GLint location = get_uniform_location(glsl_program_num, prefix, key);
    if (location == -1) {
        return;
    }
    check_error();
    // The count is in vectors, so 1 reads two floats from values.
    glUniform2fv(location, 1, values);
    check_error();
}

void set_uniform_vec3(GLuint glsl_program_num, const std::string& prefix, const std::string& key,
                      const float* values)
{
    GLint location = get_uniform_location(glsl_program_num, prefix, key);
    if (location == -1) {
        return;
    }
    check_error();
    glUniform3fv(location, 1, values);
    check_error();
}

void set_uniform_vec4(GLuint glsl_program_num, const std::string& prefix, const std::string& key,
                      const float* values)
{
    GLint location = get_uniform_location(glsl_program_num, prefix, key);
    if (location == -1) {
        return;
    }
    check_error();
    glUniform4fv(location, 1, values);
    check_error();
}

void set_uniform_vec2_array(GLuint glsl_program_num, const std::string& prefix, const std::string& key,
                            const float* values, size_t num_values)
{
    GLint location = get_uniform_location(glsl_program_num, prefix, key);
    if (location == -1) {
        return;
    }
    check_error();
    // num_values counts vec2 elements, not floats: 3 reads six floats. The array's plain name
    // locates element 0, where writing starts.
    glUniform2fv(location, static_cast<GLsizei>(num_values), values);
    check_error();
}

void set_uniform_vec4_array(GLuint glsl_program_num, const std::string& prefix, const std::string& key,
                            const float* values, size_t num_values)
{
    GLint location = get_uniform_location(glsl_program_num, prefix, key);
    if (location == -1) {
        return;
    }
    check_error();
    // Here 3 elements read twelve floats.
    glUniform4fv(location, static_cast<GLsizei>(num_values), values);
    check_error();
}

void set_uniform_mat3(GLuint glsl_program_num, const std::string& prefix, const std::string& key,
                      const Eigen::Matrix3d& matrix)
{
    GLint location = get_uniform_location(glsl_program_num, prefix, key);
    if (location == -1) {
        return;
    }
    check_error();
    // Column-major in, column-major out: no transpose.
    float matrixf[9];
    // GL takes floats here, so the doubles are narrowed in storage order: index 1 is row 1, column
    // 0, and index 3 is row 0, column 1.
    for (int i = 0; i < 9; ++i) {
        matrixf[i] = static_cast<float>(matrix.data()[i]);
    }
    glUniformMatrix3fv(location, 1, GL_FALSE, matrixf);
    check_error();
}

} // namespace kelvo
