// The vocabulary that describes every image in an effect graph: colour
// primaries, transfer curve and alpha form, plus the pixel layouts of flat
// inputs and the sampling of planar Y'CbCr inputs. The values are fixed: they
// travel as plain integers through set_int() and are compared numerically by
// the finalisation.
#ifndef KELVO_IMAGE_FORMAT_H
#define KELVO_IMAGE_FORMAT_H

namespace kelvo {

enum Colorspace : int {
    COLORSPACE_INVALID = -1,
    COLORSPACE_sRGB = 0, // also Rec. 709
    COLORSPACE_REC_601_525 = 1,
    COLORSPACE_REC_601_625 = 2,
    COLORSPACE_XYZ = 3,
    COLORSPACE_REC_2020 = 4,
};

enum GammaCurve : int {
    GAMMA_INVALID = -1,
    GAMMA_LINEAR = 0,
    GAMMA_sRGB = 1,
    GAMMA_REC_601 = 2,
    GAMMA_REC_709 = 2, // same curve as Rec. 601
    GAMMA_REC_2020_12_BIT = 3,
};

enum AlphaType : int {
    ALPHA_INVALID = -1,
    ALPHA_BLANK = 0,
    ALPHA_PREMULTIPLIED = 1,
    ALPHA_POSTMULTIPLIED = 2,
};

// Alpha form the graph output must have (EffectChain::add_output).
enum OutputAlphaFormat : int {
    OUTPUT_ALPHA_FORMAT_PREMULTIPLIED = 0,
    OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED = 1,
};

// Component layout of a flat input's pixels in client memory.
enum KelvoPixelFormat : int {
    FORMAT_RGB = 0,
    FORMAT_RGBA_PREMULTIPLIED_ALPHA = 1,
    FORMAT_RGBA_POSTMULTIPLIED_ALPHA = 2,
    FORMAT_BGR = 3,
    FORMAT_BGRA_PREMULTIPLIED_ALPHA = 4,
    FORMAT_BGRA_POSTMULTIPLIED_ALPHA = 5,
    FORMAT_GRAYSCALE = 6,
    FORMAT_RG = 7,
    FORMAT_R = 8,
};

enum KelvoDebugLevel : int {
    KELVO_DEBUG_OFF = 0,
    KELVO_DEBUG_ON = 1, // finalisation writes its graph dumps
};

struct ImageFormat {
    Colorspace color_space;
    GammaCurve gamma_curve;
};

// Luma weights (Kr, Kg, Kb): Rec. 601 0.299/0.587/0.114, Rec. 709
// 0.2126/0.7152/0.0722, Rec. 2020 0.2627/0.678/0.0593.
enum YCbCrLumaCoefficients : int {
    YCBCR_REC_601 = 0,
    YCBCR_REC_709 = 1,
    YCBCR_REC_2020 = 2,
};

// Sampling of a planar Y'CbCr image.
struct YCbCrFormat {
    YCbCrLumaCoefficients luma_coefficients;
    bool full_range; // false: luma 16..235, chroma 16..240
    unsigned chroma_subsampling_x; // luma columns per chroma column, >= 1
    unsigned chroma_subsampling_y; // luma rows per chroma row, >= 1
    // Siting inside the block: 0 at the first luma sample's centre, 1 at the
    // last one's, 0.5 centred.
    float cb_x_position;
    float cb_y_position;
    float cr_x_position;
    float cr_y_position;
};

} // namespace kelvo

#endif
