/*
 * Gives tests an off-screen texture to draw into and read back, repeatable bytes, and bilinear
 * sampling done on the CPU. A RenderTarget needs its GL context current from construction to
 * destruction. Its constructor and readers leave framebuffer 0 bound, so bind fbo again before
 * drawing.
 */
#include "image_fixtures.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace testsupport {

RenderTarget::RenderTarget(GLint internal_format, unsigned width, unsigned height) : width(width), height(height)
{
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    // The null pointer reserves storage without filling it, so the pixels are undefined until
    // drawn or cleared.
    glTexImage2D(GL_TEXTURE_2D, 0, internal_format, width, height, 0, GL_RGBA,
                 internal_format == GL_RGBA8 ? GL_UNSIGNED_BYTE : GL_FLOAT, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

RenderTarget::~RenderTarget()
{
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &texture);
}

std::vector<uint8_t> RenderTarget::read_rgba8() const
{
    std::vector<uint8_t> pixels(size_t(width) * height * 4);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    // Rows of width * 4 bytes need no padding at GL's default pack alignment of 4, so the vector's
    // size is exact.
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return pixels;
}

std::vector<uint16_t> RenderTarget::read_rgba16() const
{
    std::vector<uint16_t> pixels(size_t(width) * height * 4);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_SHORT, pixels.data());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return pixels;
}

std::vector<float> RenderTarget::read_float() const
{
    std::vector<float> pixels(size_t(width) * height * 4);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_FLOAT, pixels.data());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return pixels;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed)
{
    std::vector<uint8_t> bytes(n);
    uint32_t state = seed;
    for (uint8_t& b : bytes) {
        state = state * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods. Seed 0 gives 1013904223 first, hence byte 60.
        b = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
}

double sample_plane(const std::vector<uint8_t>& plane, int width, int height, double s, double t)
{
    // Texel centres lie at half steps: width 4 and s = 0.5 give u = 1.5, an equal blend of columns
    // 1 and 2.
    double u = s * width - 0.5, v = t * height - 0.5;
    double fu = std::floor(u), fv = std::floor(v);
    double a = u - fu, b = v - fv;
    auto texel = [&](long x, long y) {
        // Clamps to the edge: s = 0 gives x0 = -1, and both neighbours read column 0.
        x = std::min<long>(std::max<long>(x, 0), width - 1);
        y = std::min<long>(std::max<long>(y, 0), height - 1);
        return plane[size_t(y) * width + x] / 255.0;
    };
    long x0 = long(fu), y0 = long(fv);
    return (1 - a) * (1 - b) * texel(x0, y0) + a * (1 - b) * texel(x0 + 1, y0) + (1 - a) * b * texel(x0, y0 + 1) +
           a * b * texel(x0 + 1, y0 + 1);
}

} // namespace testsupport
