// The effect's output format: an extension of the effect object for hosts
// that want more than 8 bits a component back, or Y'CbCr planes instead of
// RGBA. Reached with QueryInterface(IID_IOpenGLEffectOutput, ...) on an
// IOpenGLEffect. Without it an effect renders 8-bit RGBA through DoEffect,
// as always.
//
// The format is set before InitEffect and kept when the effect is built
// anew after a lost worker. Values are not clamped to the RGB cube on the
// way out unless the output is 8-bit RGBA: a float or half-float output
// may hold values below 0 and above 1, a 16-bit one holds them clamped by
// its own range, and a Y'CbCr output encodes them and clamps only the codes.
#ifndef QEL_OPENGL_EFFECT_OUTPUT_H
#define QEL_OPENGL_EFFECT_OUTPUT_H

#include "QelOpenGLEffect.h"
#include "QelOpenGLEffectRGBAFormats.h"
#include "QelOpenGLEffectYCbCr.h"

#include <stdint.h>

extern "C++" {
extern const GUID IID_IOpenGLEffectOutput;
}

class IOpenGLEffectOutput : public IUnknown {
public:
    // DoEffect's output as RGBA of that component format (QEL_RGBA_FORMAT_*):
    // the buffer then holds width x height pixels of 4, 8 or 16 bytes, rows
    // tightly packed, in DoEffect's row order, sRGB with postmultiplied
    // alpha as the 8-bit output. Replaces an earlier output format. 1 with a
    // log line, nothing changed, for an unknown format, one the GL context
    // cannot render into, or after InitEffect.
    virtual int32_t SetOutputRGBAFormat(int32_t format) = 0;

    // The output as Y'CbCr planes of that description (matrix, range,
    // subsampling, siting and layout as for a described input; width and
    // height must be the effect's, flags 0), rendered through
    // DoEffectYCbCr; DoEffect then answers 1 with a log line. Replaces an
    // earlier output format. 1 with a log line, nothing changed, for a null
    // or short description, a value outside the enumerations, flags, a size
    // other than the effect's, a layout the GL context cannot render, or
    // after InitEffect.
    virtual int32_t SetOutputYCbCr(const QelYCbCrDescription* description) = 0;

    // Renders one frame into the planes of a Y'CbCr output, with the row
    // length of each plane in bytes (0: tightly packed); bytes in the
    // padding of a row are never written. The first row written is the
    // first row DoEffect would write. For a two-plane layout cb is the
    // interleaved CbCr plane and cr with its stride is ignored (may be
    // null). Results as DoEffect's: 0 when the whole frame reached the
    // planes; 1 otherwise, with a log line for a null plane, a stride
    // shorter than its plane's row or not a whole number of samples, or an
    // effect whose output is not Y'CbCr.
    virtual int32_t DoEffectYCbCr(unsigned char* y, int y_stride, unsigned char* cb, int cb_stride,
                                  unsigned char* cr, int cr_stride) = 0;

    // Size in samples of plane 0 (Y'), 1 (Cb, or the CbCr pairs of a
    // two-plane layout) or 2 (Cr; 0 x 0 for a two-plane layout) of the
    // Y'CbCr output. 1 for an output that is not Y'CbCr, a bad plane or a
    // null pointer.
    virtual int32_t GetOutputYCbCrPlaneSize(int plane, int* width, int* height) = 0;
};

#endif
