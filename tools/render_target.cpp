/*
 * Maps the format a writer asked for onto the effect, and allots zeroed buffers for it in every
 * slot. The set-up step comes first: it fixes the kind, the plane depth and the mono flag, and
 * later calls pick buffers and entry points from that shared state. A frame is then rendered into
 * slot 0, or submitted into a slot of its own when several are in flight, and delivered from the
 * same slot. Pointers into the buffers go to the effect, so the vectors must keep their size
 * between set-up and the last delivery.
 */
#include "render_target.h"

#include "QelOpenGLEffect.h"
#include "QelOpenGLEffectInFlight.h"
#include "QelOpenGLEffectOutput.h"
#include "console.h"

namespace qelfx {
namespace {

const char* layout_name(int32_t layout)
{
    // Indexed by the layout's value, so the order of the names matters; a value such as -1 or 8
    // gives "unknown" instead of a read past the table.
    static const char* const kNames[] = { "8-bit",           "10-bit",           "12-bit",
                                          "16-bit",          "8-bit two-plane",  "10-bit two-plane",
                                          "12-bit two-plane", "16-bit two-plane" };
    return layout >= 0 && layout < 8 ? kNames[layout] : "unknown";
}

unsigned char* bytes_of(std::vector<uint8_t>& bytes)
{
    return bytes.data();
}

unsigned char* bytes_of(std::vector<uint16_t>& words)
{
    return reinterpret_cast<unsigned char*>(words.data());
}

// The planes of d: chroma rounded up, as the library sizes it. A plane kept
// in neither set is rendered into words, which hold a plane of bytes as
// well.
void set_up_planes(const QelYCbCrDescription& d, bool deep, bool mono, Y4mFrame* planes,
                   std::vector<uint16_t>* dropped_cb, std::vector<uint16_t>* dropped_cr)
{
    const size_t w = size_t(d.width), h = size_t(d.height);
    // Rounding up keeps a chroma sample for an odd last column or row: 5x3 gives chroma of 3x2 for
    // 4:2:0, 5x3 for 4:4:4, and 3x3 for any other subsampling.
    const size_t cw = d.subsampling == QEL_YCBCR_SUBSAMPLING_444 ? w : (w + 1) / 2;
    const size_t ch = d.subsampling == QEL_YCBCR_SUBSAMPLING_420 ? (h + 1) / 2 : h;
    if (deep) {
        planes->y16.assign(w * h, 0);
    } else {
        planes->y.assign(w * h, 0);
    }
    // The effect is handed Cb and Cr pointers even for mono output, so the chroma needs room
    // somewhere; planes.cb and planes.cr stay empty.
    dropped_cb->assign(mono ? cw * ch : 0, 0);
    dropped_cr->assign(mono ? cw * ch : 0, 0);
    if (!mono && deep) {
        planes->cb16.assign(cw * ch, 0);
        planes->cr16.assign(cw * ch, 0);
    } else if (!mono) {
        planes->cb.assign(cw * ch, 0);
        planes->cr.assign(cw * ch, 0);
    }
}

} // namespace

bool RenderTarget::set_up(const Rendering& rendering, IOpenGLEffect*, IOpenGLEffectOutput* output, int width,
                          int height)
{
    kind_ = rendering.kind;
    const QelYCbCrDescription& d = rendering.ycbcr;
    // A null output counts as a refusal, so a kind_ that stays YCBCR means output was there and
    // took the description.
    if (kind_ == Rendering::YCBCR && !(output && output->SetOutputYCbCr(&d) == 0)) {
        if (!rendering.rgba_fallback) {
            error_message(std::string("the effect cannot render ") + layout_name(d.layout) + " Y'CbCr planes" +
                          (output ? " (see the message above)" : ": the library has no Y'CbCr output"));
            return false;
        }
        // From here on kind_, not rendering.kind, tells what is rendered: the buffers below and
        // the writer's call both follow the fallback.
        kind_ = Rendering::RGBA8;
    }
    if (kind_ == Rendering::RGBA16 && !(output && output->SetOutputRGBAFormat(QEL_RGBA_FORMAT_16BIT) == 0)) {
        error_message(std::string("the effect cannot render 16-bit RGBA") +
                      (output ? " (see the message above)" : ": the library has no 16-bit output"));
        return false;
    }
    // Widened before multiplying, so that a large frame does not overflow int.
    const size_t pixels = size_t(width) * size_t(height);
    slots_.assign(size_t(slot_count_), Buffers());
    deep_planes_ = d.layout != QEL_YCBCR_LAYOUT_PLANAR_8BIT;
    mono_ = rendering.mono;
    for (Buffers& b : slots_) {
        if (kind_ == Rendering::RGBA8) {
            b.rgba.width = width;
            b.rgba.height = height;
            b.rgba.pixels.assign(pixels * 4, 0);
        } else if (kind_ == Rendering::RGBA16) {
            b.rgba16.width = width;
            b.rgba16.height = height;
            b.rgba16.pixels.assign(pixels * 4, 0);
        } else {
            set_up_planes(d, deep_planes_, mono_, &b.planes, &b.dropped_cb, &b.dropped_cr);
        }
    }
    return true;
}

// Mono is tested before depth, since in mono both chroma vectors of planes are empty and would
// give no storage to render into.
void RenderTarget::planes_of(int slot, unsigned char** y, unsigned char** cb, unsigned char** cr)
{
    Buffers& b = slots_[size_t(slot)];
    *y = deep_planes_ ? bytes_of(b.planes.y16) : bytes_of(b.planes.y);
    *cb = mono_ ? bytes_of(b.dropped_cb) : deep_planes_ ? bytes_of(b.planes.cb16) : bytes_of(b.planes.cb);
    *cr = mono_ ? bytes_of(b.dropped_cr) : deep_planes_ ? bytes_of(b.planes.cr16) : bytes_of(b.planes.cr);
}

const unsigned char* RenderTarget::first_buffer(int slot)
{
    Buffers& b = slots_[size_t(slot)];
    unsigned char *y = nullptr, *cb = nullptr, *cr = nullptr;
    switch (kind_) {
    case Rendering::RGBA8:
        return b.rgba.pixels.data();
    case Rendering::RGBA16:
        return bytes_of(b.rgba16.pixels);
    case Rendering::YCBCR:
        break;
    }
    planes_of(slot, &y, &cb, &cr);
    return y;
}

bool RenderTarget::render(IOpenGLEffect* effect, IOpenGLEffectOutput* output)
{
    if (kind_ != Rendering::YCBCR) {
        // The const comes from first_buffer's return type alone; the storage is the slot's own
        // writable vector.
        return effect->DoEffect(const_cast<unsigned char*>(first_buffer(0))) == 0;
    }
    unsigned char *y = nullptr, *cb = nullptr, *cr = nullptr;
    planes_of(0, &y, &cb, &cr);
    return output->DoEffectYCbCr(y, 0, cb, 0, cr, 0) == 0;
}

bool RenderTarget::submit(IOpenGLEffectInFlight* in_flight, int slot)
{
    if (kind_ != Rendering::YCBCR) {
        return in_flight->SubmitFrame(const_cast<unsigned char*>(first_buffer(slot))) == 0;
    }
    unsigned char *y = nullptr, *cb = nullptr, *cr = nullptr;
    planes_of(slot, &y, &cb, &cr);
    return in_flight->SubmitFrameYCbCr(y, 0, cb, 0, cr, 0) == 0;
}

bool RenderTarget::deliver(FrameWriter& writer, long index, std::string* error, int slot) const
{
    const Buffers& b = slots_[size_t(slot)];
    switch (kind_) {
    case Rendering::RGBA8:
        return writer.frame(b.rgba, index, error);
    case Rendering::RGBA16:
        return writer.frame16(b.rgba16, index, error);
    case Rendering::YCBCR:
        break;
    }
    // For mono the planes carry Y' with empty chroma vectors; the dropped chroma is not passed on.
    return writer.planes(b.planes, index, error);
}

} // namespace qelfx
