// Library initialisation and the capability globals other units consult.
#ifndef KELVO_INIT_H
#define KELVO_INIT_H

#include "kelvo/image_format.h"

#include <epoxy/gl.h>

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

// What the context that initialised the library can do with a texture
// format of the pixel-format table: sample it with linear filtering, and
// render into it. Probed for every row at init_kelvo; before that every
// row counts as usable, and a format outside the table as neither. Any
// thread after init_kelvo.
bool kelvo_texture_format_sampleable(GLenum internal_format);
bool kelvo_texture_format_renderable(GLenum internal_format);
// Replaces what the probe found for one row (for a host that knows its
// driver better, and for tests that stand in for a driver without the
// format). Ignored for a format outside the table.
void kelvo_set_texture_format_support(GLenum internal_format, bool sampleable, bool renderable);

// Initialises once per process on a thread with a GL context current; later
// calls change nothing and return true.
bool init_kelvo(const std::string& data_directory, KelvoDebugLevel debug_level);

// The GL state every unit of the library relies on in the context it renders
// in (tight pixel rows, no dithering). init_kelvo sets it on the first
// context; a host that renders in further contexts calls this in each, with
// the context current.
void prepare_context_state();

// A GL_SHADING_LANGUAGE_VERSION text as a number: cut at the first blank or
// the second dot and read with atof ("1.20" gives 1.2, "4.10 Mesa 22.3.6"
// gives 4.1, "3.30.1" gives 3.3). A negative value when the text is null or
// has no dot.
double parse_glsl_version(const char* version);

// The built-in text dialect for that version text: 1 from GLSL 1.30 on,
// else 0. A text parse_glsl_version cannot read gives 0 and a log line.
int shader_model_for_glsl_version(const char* version);

} // namespace kelvo

#endif
