#include "render_target.h"

#include "QelOpenGLEffect.h"
#include "QelOpenGLEffectOutput.h"
#include "console.h"

namespace qelfx {
namespace {

const char* layout_name(int32_t layout)
{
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

} // namespace

bool RenderTarget::set_up(const Rendering& rendering, IOpenGLEffect*, IOpenGLEffectOutput* output, int width,
                          int height)
{
    kind_ = rendering.kind;
    const QelYCbCrDescription& d = rendering.ycbcr;
    if (kind_ == Rendering::YCBCR && !(output && output->SetOutputYCbCr(&d) == 0)) {
        if (!rendering.rgba_fallback) {
            error_message(std::string("the effect cannot render ") + layout_name(d.layout) + " Y'CbCr planes" +
                          (output ? " (see the message above)" : ": the library has no Y'CbCr output"));
            return false;
        }
        kind_ = Rendering::RGBA8;
    }
    if (kind_ == Rendering::RGBA16 && !(output && output->SetOutputRGBAFormat(QEL_RGBA_FORMAT_16BIT) == 0)) {
        error_message(std::string("the effect cannot render 16-bit RGBA") +
                      (output ? " (see the message above)" : ": the library has no 16-bit output"));
        return false;
    }
    const size_t pixels = size_t(width) * size_t(height);
    rgba_ = RgbaImage();
    rgba16_ = Rgba64Image();
    planes_ = Y4mFrame();
    if (kind_ == Rendering::RGBA8) {
        rgba_.width = width;
        rgba_.height = height;
        rgba_.pixels.assign(pixels * 4, 0);
    } else if (kind_ == Rendering::RGBA16) {
        rgba16_.width = width;
        rgba16_.height = height;
        rgba16_.pixels.assign(pixels * 4, 0);
    } else {
        // Chroma planes rounded up, as the library sizes them.
        const size_t w = size_t(d.width), h = size_t(d.height);
        const size_t cw = d.subsampling == QEL_YCBCR_SUBSAMPLING_444 ? w : (w + 1) / 2;
        const size_t ch = d.subsampling == QEL_YCBCR_SUBSAMPLING_420 ? (h + 1) / 2 : h;
        deep_planes_ = d.layout != QEL_YCBCR_LAYOUT_PLANAR_8BIT;
        mono_ = rendering.mono;
        // A plane kept in neither set is rendered into words, which hold
        // a plane of bytes as well.
        if (deep_planes_) {
            planes_.y16.assign(w * h, 0);
        } else {
            planes_.y.assign(w * h, 0);
        }
        dropped_cb_.assign(mono_ ? cw * ch : 0, 0);
        dropped_cr_.assign(mono_ ? cw * ch : 0, 0);
        if (!mono_ && deep_planes_) {
            planes_.cb16.assign(cw * ch, 0);
            planes_.cr16.assign(cw * ch, 0);
        } else if (!mono_) {
            planes_.cb.assign(cw * ch, 0);
            planes_.cr.assign(cw * ch, 0);
        }
    }
    return true;
}

bool RenderTarget::render(IOpenGLEffect* effect, IOpenGLEffectOutput* output)
{
    switch (kind_) {
    case Rendering::RGBA8:
        return effect->DoEffect(rgba_.pixels.data()) == 0;
    case Rendering::RGBA16:
        return effect->DoEffect(bytes_of(rgba16_.pixels)) == 0;
    case Rendering::YCBCR:
        break;
    }
    unsigned char* y = deep_planes_ ? bytes_of(planes_.y16) : bytes_of(planes_.y);
    unsigned char* cb = mono_ ? bytes_of(dropped_cb_) : deep_planes_ ? bytes_of(planes_.cb16) : bytes_of(planes_.cb);
    unsigned char* cr = mono_ ? bytes_of(dropped_cr_) : deep_planes_ ? bytes_of(planes_.cr16) : bytes_of(planes_.cr);
    return output->DoEffectYCbCr(y, 0, cb, 0, cr, 0) == 0;
}

bool RenderTarget::deliver(FrameWriter& writer, long index, std::string* error) const
{
    switch (kind_) {
    case Rendering::RGBA8:
        return writer.frame(rgba_, index, error);
    case Rendering::RGBA16:
        return writer.frame16(rgba16_, index, error);
    case Rendering::YCBCR:
        break;
    }
    return writer.planes(planes_, index, error);
}

} // namespace qelfx
