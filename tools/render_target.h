// Where the effect renders a qelfx frame: the output format a writer asked
// for (writers.h), set on the effect before it is initialised, the buffers
// of one frame of it, and the hand-over of each rendered frame to the
// writer's call of that kind. 8-bit RGBA is DoEffect's own output; 16-bit
// RGBA and Y'CbCr planes go through the effect's output extension. The
// buffers are made once, so that a steady run allocates nothing per frame.
// Main thread.
#ifndef QELFX_TOOLS_RENDER_TARGET_H
#define QELFX_TOOLS_RENDER_TARGET_H

#include "image_io.h"
#include "writers.h"
#include "y4m.h"

#include <cstdint>
#include <string>
#include <vector>

class IOpenGLEffect;
class IOpenGLEffectOutput;

namespace qelfx {

class RenderTarget {
public:
    // Before InitEffect: the output format of rendering on the effect
    // (output is its output extension, null when the library has none).
    // A rendering of planes the effect refuses falls back to 8-bit RGBA
    // where the rendering allows it. False after the message.
    bool set_up(const Rendering& rendering, IOpenGLEffect* effect, IOpenGLEffectOutput* output, int width,
                int height);
    // The next frame into the buffers; false when the effect failed.
    bool render(IOpenGLEffect* effect, IOpenGLEffectOutput* output);
    // The rendered frame to the writer; false with its message.
    bool deliver(FrameWriter& writer, long index, std::string* error) const;

private:
    Rendering::Kind kind_ = Rendering::RGBA8;
    RgbaImage rgba_;
    Rgba64Image rgba16_;
    Y4mFrame planes_;
    bool deep_planes_ = false;
    bool mono_ = false;
    // Cb and Cr of an output kept as Y' alone: rendered, not delivered.
    std::vector<uint16_t> dropped_cb_, dropped_cr_;
};

} // namespace qelfx

#endif
