#include "kelvo/util.h"

#include "kelvo/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kelvo {

std::string source_unit_name(const char* file)
{
    std::string path = file ? file : "";
    std::string unit;
    size_t kelvo_pos = path.rfind("/kelvo/");
    if (path.compare(0, 6, "kelvo/") == 0) {
        unit = path;
    } else if (kelvo_pos != std::string::npos) {
        unit = path.substr(kelvo_pos + 1);
    } else {
        size_t slash = path.rfind('/');
        unit = slash == std::string::npos ? path : path.substr(slash + 1);
    }
    size_t dot = unit.rfind('.');
    if (dot != std::string::npos && unit.find('/', dot) == std::string::npos) {
        unit.erase(dot);
    }
    return unit;
}

void check_error_at(const char* file, int line)
{
    GLenum err = glGetError();
    if (err != GL_NO_ERROR) {
        kelvo_log("GL error 0x%x at %s:%d\n", err, source_unit_name(file).c_str(), line);
    }
}

void consistency_check_failed(const char* file, int line, const char* operation, const char* condition)
{
    fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", source_unit_name(file).c_str(), line, operation,
            condition);
    fflush(stderr);
    abort();
}

} // namespace kelvo
