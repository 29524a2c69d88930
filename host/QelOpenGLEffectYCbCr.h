// Described Y'CbCr inputs: an extension of the effect object for hosts whose
// streams are not Rec. 601, limited range, 4:2:0 with centred chroma, or
// whose frames have odd sizes or padded rows. Reached with
// QueryInterface(IID_IOpenGLEffectYCbCr, ...) on an IOpenGLEffect.
//
// A described input decodes with the textbook equations of its matrix and
// range, samples chroma bilinearly from the stated siting (clamped at the
// edges) and, unless the host asks for the classic delivery with the flags
// below, arrives in the shader upright (the first row handed over is at
// tc.y = 0) and with red in red, like an RGBA input. Its chroma planes are
// rounded up: ceil(width / 2) for 4:2:2 and 4:2:0, ceil(height / 2) for
// 4:2:0.
#ifndef QEL_OPENGL_EFFECT_YCBCR_H
#define QEL_OPENGL_EFFECT_YCBCR_H

#include "QelOpenGLEffect.h"

#include <stdint.h>

// Values of QelYCbCrDescription's fields. The struct is plain data that a C
// host can fill in as well.
enum {
    QEL_YCBCR_MATRIX_BT601 = 0,
    QEL_YCBCR_MATRIX_BT709 = 1,
    QEL_YCBCR_MATRIX_BT2020_NCL = 2, // non-constant luminance
};

enum {
    QEL_YCBCR_RANGE_LIMITED = 0, // luma 16 to 235, chroma 16 to 240
    QEL_YCBCR_RANGE_FULL = 1,    // every code 0 to 255
};

enum {
    QEL_YCBCR_SUBSAMPLING_444 = 0, // chroma planes of the luma size
    QEL_YCBCR_SUBSAMPLING_422 = 1, // half width
    QEL_YCBCR_SUBSAMPLING_420 = 2, // half width, half height
};

// Where a chroma sample sits in its block of luma samples (horizontal for
// 4:2:2, both axes for 4:2:0; ignored for 4:4:4). LEFT is MPEG-2's (the
// YUV4MPEG2 tag C420mpeg2), CENTER is MPEG-1's and JPEG's (C420jpeg, C420),
// TOP_LEFT is BT.2020's; PAL_DV (C420paldv) sites Cr at the top-left and Cb
// at the bottom-left luma sample.
enum {
    QEL_YCBCR_SITING_CENTER = 0,
    QEL_YCBCR_SITING_LEFT = 1,
    QEL_YCBCR_SITING_TOP_LEFT = 2,
    QEL_YCBCR_SITING_TOP = 3,
    QEL_YCBCR_SITING_BOTTOM_LEFT = 4,
    QEL_YCBCR_SITING_BOTTOM = 5,
    QEL_YCBCR_SITING_PAL_DV = 6,
};

// Bits of QelYCbCrDescription::flags: the classic delivery of
// CreateYCbCrInput, one property at a time.
enum {
    QEL_YCBCR_FLAG_MIRRORED_ROWS = 1,  // the first row handed over is at tc.y = 1
    QEL_YCBCR_FLAG_SWAP_RED_BLUE = 2,  // decoded blue in the red channel and vice versa
};

struct QelYCbCrDescription {
    uint32_t size;        // sizeof(QelYCbCrDescription)
    int32_t width;        // luma size, 1 to the GL maximum texture size
    int32_t height;
    int32_t matrix;       // QEL_YCBCR_MATRIX_*
    int32_t range;        // QEL_YCBCR_RANGE_*
    int32_t subsampling;  // QEL_YCBCR_SUBSAMPLING_*
    int32_t siting;       // QEL_YCBCR_SITING_*
    uint32_t flags;       // QEL_YCBCR_FLAG_*, 0 for the upright RGB delivery
};

extern "C++" {
extern const GUID IID_IOpenGLEffectYCbCr;
}

class IOpenGLEffectYCbCr : public IUnknown {
public:
    // A new Y'CbCr input as described, in the same index sequence as
    // CreateRGBAInput and CreateYCbCrInput (input i of the shader). -1 with a
    // log line, nothing changed, for a null or short description, a value
    // outside the enumerations, unknown flags, a size outside 1 to the GL
    // maximum texture size, a seventh input, or after InitEffect.
    virtual int32_t CreateDescribedYCbCrInput(const QelYCbCrDescription* description) = 0;

    // The planes of any Y'CbCr input for the next DoEffect, with the row
    // length of each plane in bytes (0: tightly packed). Only the pointers
    // are kept; they must stay valid until DoEffect has returned. 1 with a log
    // line for a bad index, an RGBA input, a null plane or a stride shorter
    // than its plane's width.
    virtual int32_t SetInputYCbCrPlanes(int index, const unsigned char* y, int y_stride, const unsigned char* cb,
                                        int cb_stride, const unsigned char* cr, int cr_stride) = 0;

    // Size in samples of plane 0 (Y'), 1 (Cb) or 2 (Cr) of a Y'CbCr input. 1
    // for a bad index, an RGBA input, a bad plane or a null pointer.
    virtual int32_t GetInputYCbCrPlaneSize(int index, int plane, int* width, int* height) = 0;
};

#endif
