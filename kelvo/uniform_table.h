// Active uniforms (and vertex attributes) of every program the live pools
// have linked, per context
// (a program name means something only within its context's share group;
// a lookup under another context of the group misses and asks GL). The
// setters look up a handful of names per effect and frame; a scan of one
// program's short list beats building the name for glGetUniformLocation.
// The resource pool files a table after linking and drops it with the
// program; its cached_uniform_location() reads it.
#ifndef KELVO_UNIFORM_TABLE_H
#define KELVO_UNIFORM_TABLE_H

#include <epoxy/gl.h>

#include <cstddef>

namespace kelvo {

// GL context current: reads the active uniforms and attributes of program
// (linked) once and files them under (context, program), replacing an
// earlier table.
void record_uniform_table(void* context, GLuint program);

// Drops the table of program under context; nothing when there is none.
// Any thread.
void forget_uniform_table(void* context, GLuint program);

// True when program has a table under the current context; then *location
// is that of the uniform named first + second + third, or -1 when the
// program has no such active uniform. Allocates nothing. Any thread.
bool find_uniform_in_table(GLuint program, const char* first, size_t first_length, const char* second,
                           size_t second_length, const char* third, size_t third_length, GLint* location);

// The same for a vertex attribute: true when program has a table under the
// current context, then *location is the attribute's, or -1.
bool find_attribute_in_table(GLuint program, const char* name, GLint* location);

} // namespace kelvo

#endif
