// Shared test support: the one headless GL context of a test program (made on
// the main thread before any test runs) and small read-back helpers.
#ifndef QELFX_TESTS_GL_TEST_UTIL_H
#define QELFX_TESTS_GL_TEST_UTIL_H

#include <epoxy/gl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testutil {

// Empties the GL error queue and returns the first error seen (GL_NO_ERROR
// when there was none).
GLenum drain_gl_errors();

// Reads back width x height RGBA8 pixels of the bound read framebuffer.
std::vector<uint8_t> read_rgba8(int width, int height);

// Reads back width x height RGBA float pixels of the bound read framebuffer.
std::vector<float> read_rgba_float(int width, int height);

// Captures everything the library logs while alive (replaces the callback,
// restores the default on destruction).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    const std::string& text() const;
    void clear();
};

} // namespace testutil

#endif
