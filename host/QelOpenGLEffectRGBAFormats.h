// RGBA inputs deeper than 8 bits: an extension of the effect object for
// hosts whose frames hold 16-bit, half-float or float components. Reached
// with QueryInterface(IID_IOpenGLEffectRGBAFormats, ...) on an
// IOpenGLEffect. Such an input takes the same index sequence as
// CreateRGBAInput and arrives in the shader as an RGBA input does: sRGB
// colour, postmultiplied alpha, first row handed over at tc.y = 0.
#ifndef QEL_OPENGL_EFFECT_RGBA_FORMATS_H
#define QEL_OPENGL_EFFECT_RGBA_FORMATS_H

#include "QelOpenGLEffect.h"

#include <stdint.h>

// Component formats of an RGBA pixel in memory, R, G, B, A in that order,
// little-endian. The names in parentheses are the ones
// CreateNamedRGBAInput takes (ffmpeg's -pix_fmt names).
enum {
    QEL_RGBA_FORMAT_8BIT = 0,  // bytes, 4 a pixel ("rgba"), as CreateRGBAInput
    QEL_RGBA_FORMAT_16BIT = 1, // 16-bit words, 8 bytes a pixel ("rgba64le")
    QEL_RGBA_FORMAT_HALF = 2,  // IEEE half floats, 8 bytes a pixel ("rgbaf16le")
    QEL_RGBA_FORMAT_FLOAT = 3, // IEEE floats, 16 bytes a pixel ("rgbaf32le")
};

extern "C++" {
extern const GUID IID_IOpenGLEffectRGBAFormats;
}

class IOpenGLEffectRGBAFormats : public IUnknown {
public:
    // A new RGBA input of that format (QEL_RGBA_FORMAT_*): its index, or -1
    // with a log line, nothing changed, for an unknown format, one the GL
    // context cannot sample, a size outside 1 to the GL maximum texture
    // size, a seventh input, or after InitEffect.
    virtual int32_t CreateFormattedRGBAInput(int width, int height, int32_t format) = 0;

    // As CreateFormattedRGBAInput with the format's name ("rgba",
    // "rgba64le", "rgbaf16le", "rgbaf32le"); -1 with a log line for a null
    // or unknown name.
    virtual int32_t CreateNamedRGBAInput(int width, int height, const char* name) = 0;

    // The pixels of an RGBA input of any format for the next DoEffect, rows
    // stride bytes apart (0: tightly packed); bytes in the padding of a row
    // are never read. Only the pointer is kept; it must stay valid until
    // DoEffect has returned. 1 with a log line for a bad index, a Y'CbCr
    // input, a null pointer, or a stride shorter than a row of pixels or not
    // a whole number of components.
    virtual int32_t SetInputRGBAPixels(int index, const void* pixels, int stride) = 0;
};

#endif
