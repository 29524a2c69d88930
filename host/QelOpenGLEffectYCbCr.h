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

// Values of QelYCbCrDescription::layout: how the planes lie in memory. Words
// are 16-bit little-endian. The three-plane layouts hold Y', Cb and Cr
// planes; the two-plane ones a Y' plane and one plane of Cb, Cr pairs (the
// chroma subsampling still comes from the subsampling field).
enum {
    QEL_YCBCR_LAYOUT_PLANAR_8BIT = 0,      // bytes (yuv420p, yuv422p, yuv444p)
    QEL_YCBCR_LAYOUT_PLANAR_10BIT = 1,     // words, codes in the low 10 bits (yuv420p10le, ...)
    QEL_YCBCR_LAYOUT_PLANAR_12BIT = 2,     // words, codes in the low 12 bits (yuv420p12le, ...)
    QEL_YCBCR_LAYOUT_PLANAR_16BIT = 3,     // words, 16-bit codes (yuv420p16le, ...)
    QEL_YCBCR_LAYOUT_SEMIPLANAR_8BIT = 4,  // bytes (nv12)
    QEL_YCBCR_LAYOUT_SEMIPLANAR_10BIT = 5, // words, codes in the high 10 bits (p010le)
    QEL_YCBCR_LAYOUT_SEMIPLANAR_12BIT = 6, // words, codes in the high 12 bits (p012le)
    QEL_YCBCR_LAYOUT_SEMIPLANAR_16BIT = 7, // words, 16-bit codes (p016le)
};

// The size of a description written before the layout field existed: such a
// description (size from this up to the whole struct) reads as the 8-bit
// three-plane layout.
enum { QEL_YCBCR_DESCRIPTION_SIZE_8BIT = 32 };

struct QelYCbCrDescription {
    uint32_t size;        // sizeof(QelYCbCrDescription)
    int32_t width;        // luma size, 1 to the GL maximum texture size
    int32_t height;
    int32_t matrix;       // QEL_YCBCR_MATRIX_*
    int32_t range;        // QEL_YCBCR_RANGE_*
    int32_t subsampling;  // QEL_YCBCR_SUBSAMPLING_*
    int32_t siting;       // QEL_YCBCR_SITING_*
    uint32_t flags;       // QEL_YCBCR_FLAG_*, 0 for the upright RGB delivery
    int32_t layout;       // QEL_YCBCR_LAYOUT_*; read only when size covers it
};

extern "C++" {
extern const GUID IID_IOpenGLEffectYCbCr;
}

class IOpenGLEffectYCbCr : public IUnknown {
public:
    // A new Y'CbCr input as described, in the same index sequence as
    // CreateRGBAInput and CreateYCbCrInput (input i of the shader). -1 with a
    // log line, nothing changed, for a null or short description (below
    // QEL_YCBCR_DESCRIPTION_SIZE_8BIT), a value outside the enumerations,
    // unknown flags, a layout whose textures the GL context cannot sample, a
    // size outside 1 to the GL maximum texture size, a seventh input, or
    // after InitEffect.
    virtual int32_t CreateDescribedYCbCrInput(const QelYCbCrDescription* description) = 0;

    // The planes of any Y'CbCr input for the next DoEffect, with the row
    // length of each plane in bytes (0: tightly packed). Only the pointers
    // are kept; they must stay valid until DoEffect has returned. For a
    // two-plane layout cb is the interleaved CbCr plane and cr with its
    // stride is ignored (may be null). 1 with a log line for a bad index, an
    // RGBA input, a null plane or a stride shorter than its plane's row of
    // samples or not a whole number of samples.
    virtual int32_t SetInputYCbCrPlanes(int index, const unsigned char* y, int y_stride, const unsigned char* cb,
                                        int cb_stride, const unsigned char* cr, int cr_stride) = 0;

    // Size in samples of plane 0 (Y'), 1 (Cb, or the CbCr pairs of a
    // two-plane layout) or 2 (Cr; 0 x 0 for a two-plane layout) of a Y'CbCr
    // input. 1 for a bad index, an RGBA input, a bad plane or a null pointer.
    virtual int32_t GetInputYCbCrPlaneSize(int index, int plane, int* width, int* height) = 0;
};

#endif
