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
    // High dynamic range. PQ and HLG take the code points of ITU-T H.273's
    // transfer characteristics (and of a PNG cICP chunk).
    GAMMA_PQ = 16,  // SMPTE ST 2084, absolute: 1.0 encodes 10000 cd/m^2
    GAMMA_HLG = 18, // ARIB STD-B67 / BT.2100, relative to a display peak
    // Linear light in absolute units, 1.0 = 10000 cd/m^2 (PQ's range, so
    // 16-bit integer textures hold it). GAMMA_LINEAR is relative: 1.0 is SDR
    // reference white, placed at 203 cd/m^2 wherever it meets an absolute
    // curve.
    GAMMA_LINEAR_ABSOLUTE = 100,
};

// The luminances that tie relative linear light to the absolute curves
// (ITU-R BT.2408): SDR reference white, and the peak assumed for PQ and HLG
// when a format states none.
const float SDR_WHITE_LUMINANCE = 203.0f;
const float DEFAULT_HDR_PEAK_LUMINANCE = 1000.0f;

// True for the curves whose range reaches above SDR white.
inline bool is_hdr_curve(int curve)
{
    return curve == GAMMA_PQ || curve == GAMMA_HLG;
}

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
    // Peak luminance in cd/m^2 of an HDR picture: for PQ the mastering peak
    // that tone mapping starts from, for HLG the display peak of its OOTF.
    // 0 (or anything not above 0) means DEFAULT_HDR_PEAK_LUMINANCE; SDR
    // curves ignore it.
    float peak_luminance = 0.0f;
};

// peak_luminance with its default filled in.
// Capped at PQ's 10000 cd/m^2, the most any of the curves can encode.
inline float effective_peak_luminance(float peak_luminance)
{
    if (!(peak_luminance > 0.0f)) {
        return DEFAULT_HDR_PEAK_LUMINANCE;
    }
    return peak_luminance < 10000.0f ? peak_luminance : 10000.0f;
}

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
