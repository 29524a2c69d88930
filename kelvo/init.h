// Library initialisation and the capability globals other units consult.
#ifndef KELVO_INIT_H
#define KELVO_INIT_H

#include "kelvo/image_format.h"

#include <string>

namespace kelvo {

extern bool kelvo_initialized;
extern std::string* kelvo_data_directory;
extern KelvoDebugLevel kelvo_debug_level;
extern bool kelvo_srgb_textures_supported;
extern int kelvo_shader_model; // 0: GLSL 1.10/1.20 texts, 1: GLSL 1.30 texts
extern bool kelvo_shader_rounding_supported;
extern int kelvo_num_wrongly_rounded;
extern float kelvo_texel_subpixel_precision;

// Initialises once per process on a thread with a GL context current; later
// calls change nothing and return true.
bool init_kelvo(const std::string& data_directory, KelvoDebugLevel debug_level);

// The number after the major version's dot-separated first component as
// atof reads it ("1.20" gives 1.2, "4.10 Mesa" gives 4.1); a negative value
// when the text has no dot.
double parse_glsl_version(const char* version);

} // namespace kelvo

#endif
