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
class IOpenGLEffectInFlight;
class IOpenGLEffectOutput;

namespace qelfx {

class RenderTarget {
public:
    // slots sets of buffers, one a frame that may be on its way at once.
    explicit RenderTarget(int slots = 1) : slot_count_(slots < 1 ? 1 : slots) {}
    // Before InitEffect: the output format of rendering on the effect
    // (output is its output extension, null when the library has none).
    // A rendering of planes the effect refuses falls back to 8-bit RGBA
    // where the rendering allows it. False after the message.
    bool set_up(const Rendering& rendering, IOpenGLEffect* effect, IOpenGLEffectOutput* output, int width,
                int height);
    // The next frame into the first slot's buffers; false when the effect
    // failed.
    bool render(IOpenGLEffect* effect, IOpenGLEffectOutput* output);
    // The next frame submitted into slot's buffers; false when the effect
    // refused it. in_flight's CollectFrame answers it.
    bool submit(IOpenGLEffectInFlight* in_flight, int slot);
    // The first buffer of slot: what CollectFrame answers for its frame.
    const unsigned char* first_buffer(int slot);
    // The frame rendered into slot to the writer; false with its message.
    bool deliver(FrameWriter& writer, long index, std::string* error, int slot = 0) const;

private:
    struct Buffers {
        RgbaImage rgba;
        Rgba64Image rgba16;
        Y4mFrame planes;
        // Cb and Cr of an output kept as Y' alone: rendered, not delivered.
        std::vector<uint16_t> dropped_cb, dropped_cr;
    };
    void planes_of(int slot, unsigned char** y, unsigned char** cb, unsigned char** cr);

    Rendering::Kind kind_ = Rendering::RGBA8;
    int slot_count_;
    std::vector<Buffers> slots_;
    bool deep_planes_ = false;
    bool mono_ = false;
};

} // namespace qelfx

#endif
