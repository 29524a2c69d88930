// The GLSL program of one phase: the built-in dialect texts, prefix
// rewriting, identifiers, assembly of the fragment text, compilation through
// the resource pool and the hand-off of compiler errors to the error map.
#ifndef KELVO_GLSL_PROGRAM_H
#define KELVO_GLSL_PROGRAM_H

#include <string>

namespace kelvo {

// read_version_dependent_file() (declared with the GL helpers in util.h,
// where its users have always found it) is defined here.

} // namespace kelvo

#endif
