/*
 * Reads errors and pixels back from the current GL context and gathers log output for tests. A
 * LogCapture holds no text itself: constructing one empties a string shared by the whole file and
 * installs the callback that appends to it. A second instance alive at the same time would
 * therefore wipe the first one's text.
 */
#include "gl_test_util.h"

#include "kelvo/log.h"

#include <cstdarg>
#include <cstdio>

namespace testutil {

namespace {
std::string g_captured;

void capture_callback(const char* format, va_list arguments)
{
    char buffer[16384];
    va_list copy;
    // vsnprintf leaves the list it reads indeterminate, so it gets a copy.
    va_copy(copy, arguments);
    int n = vsnprintf(buffer, sizeof(buffer), format, copy);
    va_end(copy);
    if (n > 0) {
        // vsnprintf returns the length wanted, not written; a message over 16383 bytes is cut
        // there.
        g_captured.append(buffer, std::min<size_t>(n, sizeof(buffer) - 1));
    }
}
} // namespace

GLenum drain_gl_errors()
{
    GLenum first = GL_NO_ERROR;
    for (GLenum err = glGetError(); err != GL_NO_ERROR; err = glGetError()) {
        if (first == GL_NO_ERROR) {
            first = err;
        }
    }
    return first;
}

std::vector<uint8_t> read_rgba8(int width, int height)
{
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
}

std::vector<float> read_rgba_float(int width, int height)
{
    std::vector<float> pixels(static_cast<size_t>(width) * height * 4);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_FLOAT, pixels.data());
    return pixels;
}

LogCapture::LogCapture()
{
    g_captured.clear();
    kelvo::kelvo_log_set_callback(capture_callback);
}

LogCapture::~LogCapture()
{
    kelvo::kelvo_log_set_callback(kelvo::default_callback);
}

const std::string& LogCapture::text() const
{
    return g_captured;
}

void LogCapture::clear()
{
    g_captured.clear();
}

} // namespace testutil
