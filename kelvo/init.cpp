#include "kelvo/init.h"

#include "kelvo/log.h"

#include <epoxy/gl.h>

#include <cstdlib>
#include <cstring>

namespace kelvo {

bool kelvo_initialized = false;
std::string* kelvo_data_directory = nullptr;
KelvoDebugLevel kelvo_debug_level = KELVO_DEBUG_ON;
bool kelvo_srgb_textures_supported = false;
int kelvo_shader_model = 0;
bool kelvo_shader_rounding_supported = false;
int kelvo_num_wrongly_rounded = 0;
float kelvo_texel_subpixel_precision = 0.0f;

double parse_glsl_version(const char* version)
{
    if (!version) {
        return -1.0;
    }
    std::string copy = version;
    size_t dot = copy.find('.');
    if (dot == std::string::npos) {
        return -1.0;
    }
    size_t end = copy.find_first_of(" .", dot + 1);
    if (end != std::string::npos) {
        copy.erase(end);
    }
    return atof(copy.c_str());
}

int shader_model_for_glsl_version(const char* version)
{
    double glsl_version = parse_glsl_version(version);
    if (glsl_version < 0.0) {
        // A driver that answers without a dot gets the oldest dialect rather
        // than ending the host's process.
        kelvo_log("GLSL version \"%s\" has no dot; using shader model 0\n", version ? version : "(null)");
        return 0;
    }
    return glsl_version >= 1.30 ? 1 : 0;
}

void prepare_context_state()
{
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glDisable(GL_DITHER);
}

bool init_kelvo(const std::string& data_directory, KelvoDebugLevel debug_level)
{
    if (kelvo_initialized) {
        return true;
    }
    kelvo_data_directory = new std::string(data_directory);
    kelvo_debug_level = debug_level;

    prepare_context_state();

    kelvo_srgb_textures_supported = true;
    kelvo_shader_rounding_supported = true;

    kelvo_shader_model =
        shader_model_for_glsl_version(reinterpret_cast<const char*>(glGetString(GL_SHADING_LANGUAGE_VERSION)));

    kelvo_texel_subpixel_precision = 0.00390625f;
    kelvo_num_wrongly_rounded = 0;
    kelvo_initialized = true;
    return true;
}

} // namespace kelvo
