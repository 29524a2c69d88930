// How the library reports what went wrong: GL errors, broken invariants and
// parameters an effect must accept. The ground floor of the library: it
// needs nothing but the log.
//
// Messages name the source unit and line of the check. A source that holds
// part of another unit (one stage of the effect chain, say) names that unit
// before its first include, so that a unit's messages name it whichever of
// its files they come from:
//
//     #define KELVO_SOURCE_UNIT "kelvo/effect_chain"
//
// Elsewhere the file's own name is the unit.
#ifndef KELVO_DIAGNOSTICS_H
#define KELVO_DIAGNOSTICS_H

#include <epoxy/gl.h>

#include <string>

#ifndef KELVO_SOURCE_UNIT
#define KELVO_SOURCE_UNIT __FILE__
#endif

namespace kelvo {

// "kelvo/util" for .../kelvo/util.cpp, "OpenGLEffect" for .../OpenGLEffect.cpp:
// the name of a source unit as messages show it. A name without an ending
// ("kelvo/effect_chain") stays as it is.
std::string source_unit_name(const char* file);

// Drains every pending GL error, logging each as "GL error 0x%x at %s:%d\n"
// with the unit of file and the line; *first (when given) receives the
// first one, or GL_NO_ERROR. True when anything was pending. The work goes
// on either way: the failed call has had no effect. Use through gl_check().
bool gl_check_at(const char* file, int line, GLenum* first = nullptr);

// Drains every pending GL error without logging, for a caller that reports
// the failure in its own words: the first one, or GL_NO_ERROR.
GLenum take_gl_error();

// gl_check_at() without the answer. Use through check_error().
void check_error_at(const char* file, int line);

// Always-on consistency check for broken invariants (never host input):
// prints "<unit>:<line>: <operation>: Assertion `<condition>' failed." and
// aborts.
[[noreturn]] void consistency_check_failed(const char* file, int line, const char* operation,
                                           const char* condition);

// A parameter that an effect must accept was refused: a programming error
// of that effect. The same report as above, but through the library log (the
// host's logger sees it) before the process ends.
[[noreturn]] void parameter_check_failed(const char* file, int line, const char* operation, const char* call);

} // namespace kelvo

#define gl_check() ::kelvo::gl_check_at(KELVO_SOURCE_UNIT, __LINE__)
#define check_error() ::kelvo::check_error_at(KELVO_SOURCE_UNIT, __LINE__)

#define KELVO_CHECK(condition)                                                                        \
    ((condition) ? static_cast<void>(0)                                                               \
                 : ::kelvo::consistency_check_failed(KELVO_SOURCE_UNIT, __LINE__, __PRETTY_FUNCTION__, \
                                                     #condition))

// For set_int() and its siblings on effects this library creates itself.
#define KELVO_CHECK_SET_INT(call)                                                 \
    ((call) ? static_cast<void>(0)                                                \
            : ::kelvo::parameter_check_failed(KELVO_SOURCE_UNIT, __LINE__, __func__, #call))

#endif
