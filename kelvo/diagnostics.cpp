/*
 * Drains GL's error queue and formats failure reports, giving the origin of each as a short unit
 * name instead of a full build path. GL errors are logged or handed back and control returns to
 * the caller, whereas a failed consistency or parameter check ends the process. The GL functions
 * share one drain loop and pass it what to do with each error.
 */
#include "kelvo/diagnostics.h"

#include "kelvo/log.h"

#include <cstdio>
#include <cstdlib>

namespace kelvo {

std::string source_unit_name(const char* file)
{
    std::string path = file ? file : "";
    std::string unit;
    size_t kelvo_pos = path.rfind("/kelvo/");
    // A relative path is tested first because the search above needs a slash before the directory
    // name. Otherwise the last match wins: "/a/kelvo/b/kelvo/util.cpp" becomes "kelvo/util".
    if (path.compare(0, 6, "kelvo/") == 0) {
        unit = path;
    } else if (kelvo_pos != std::string::npos) {
        unit = path.substr(kelvo_pos + 1);
    } else {
        size_t slash = path.rfind('/');
        unit = slash == std::string::npos ? path : path.substr(slash + 1);
    }
    size_t dot = unit.rfind('.');
    // A dot with a slash after it belongs to a directory, so "kelvo/v1.2/chain" keeps its full
    // name.
    if (dot != std::string::npos && unit.find('/', dot) == std::string::npos) {
        unit.erase(dot);
    }
    return unit;
}

namespace {

// Reads glGetError() until it answers GL_NO_ERROR, handing each error to
// each(); the first one, or GL_NO_ERROR. A lost context may answer
// GL_CONTEXT_LOST for ever: the bound keeps the drain finite whatever the
// driver does.
template <class Each>
GLenum drain_gl_errors(Each each)
{
    GLenum first = GL_NO_ERROR;
    for (int i = 0; i < 32; ++i) {
        GLenum err = glGetError();
        if (err == GL_NO_ERROR) {
            break;
        }
        if (first == GL_NO_ERROR) {
            first = err;
        }
        each(err);
    }
    return first;
}

} // namespace

GLenum take_gl_error()
{
    return drain_gl_errors([](GLenum) {});
}

bool gl_check_at(const char* file, int line, GLenum* first)
{
    GLenum first_error = drain_gl_errors([&](GLenum err) {
        kelvo_log("GL error 0x%x at %s:%d\n", err, source_unit_name(file).c_str(), line);
    });
    if (first) {
        *first = first_error;
    }
    return first_error != GL_NO_ERROR;
}

void check_error_at(const char* file, int line)
{
    gl_check_at(file, line);
}

void consistency_check_failed(const char* file, int line, const char* operation, const char* condition)
{
    fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", source_unit_name(file).c_str(), line, operation,
            condition);
    // abort() need not flush stdio buffers, so without this the message could be lost.
    fflush(stderr);
    abort();
}

void parameter_check_failed(const char* file, int line, const char* operation, const char* call)
{
    kelvo_log("%s:%d: %s: Assertion `%s' failed.\n", source_unit_name(file).c_str(), line, operation, call);
    abort();
}

} // namespace kelvo
