// Images the input and pipeline tests share: a colour target of the test's
// own (not from the pool, so that pool counts show only what the chain
// takes) and a reference sampler of 8-bit planes. GL calls on the thread
// whose context is current.
#ifndef QELFX_TEST_SUPPORT_IMAGE_FIXTURES_H
#define QELFX_TEST_SUPPORT_IMAGE_FIXTURES_H

#include <epoxy/gl.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsupport {

class RenderTarget {
public:
    // A width x height texture of internal_format (GL_RGBA8, GL_RGBA16,
    // GL_RGBA16F or GL_RGBA32F) behind a framebuffer.
    RenderTarget(GLint internal_format, unsigned width, unsigned height);
    ~RenderTarget();

    RenderTarget(const RenderTarget&) = delete;
    RenderTarget& operator=(const RenderTarget&) = delete;

    // Every pixel as RGBA bytes, 16-bit words or floats.
    std::vector<uint8_t> read_rgba8() const;
    std::vector<uint16_t> read_rgba16() const;
    std::vector<float> read_float() const;

    const unsigned width, height;
    GLuint texture = 0, fbo = 0;
};

// n bytes of a fixed pseudo-random sequence that seed chooses: pixels that
// differ everywhere, the same in every run.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed);

// Bilinear, edge-clamped sample of an 8-bit plane at normalised (s, t), with
// t = 0 at the plane's first row, as GL samples a texture uploaded from it;
// in 0..1.
double sample_plane(const std::vector<uint8_t>& plane, int width, int height, double s, double t);

} // namespace testsupport

#endif
