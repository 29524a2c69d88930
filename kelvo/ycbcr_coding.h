// The numbers Y'CbCr decoding and encoding share, so that the two directions
// are one table read both ways: the matrix between R'G'B' and Y'CbCr, the
// code values of each range and depth, the chroma plane sizes and where
// each luma sample falls in its chroma plane. The decoder's shader
// constants and the encoder's passes are both derived from these and from
// nothing else.
//
// Plain arithmetic on the format vocabulary: no GL calls, any thread.
#ifndef KELVO_YCBCR_CODING_H
#define KELVO_YCBCR_CODING_H

#include "kelvo/image_format.h"
#include "kelvo/pixel_format.h"

#include <Eigen/Core>

namespace kelvo {

// The R'G'B' -> Y'CbCr matrix: rows Y', Cb, Cr; columns R, G, B; Cb and Cr
// nominally -0.5..0.5. Every element a single-precision product stored as
// a double, as the decoding constants have always been computed; the
// decoder's matrix is its inverse. With classic_chroma_gain the chroma rows
// carry the classic delivery's 224/219 numerator. False for coefficients
// outside YCbCrLumaCoefficients (the matrix is left alone).
bool ycbcr_forward_matrix(YCbCrLumaCoefficients coefficients, bool classic_chroma_gain, Eigen::Matrix3d* matrix);

// How a sampler's reading v of a plane maps to nominal values: luma
// (v - luma_offset) * luma_scale is 0..1, chroma (v - chroma_offset) *
// chroma_scale is -0.5..0.5. A code c (the integer the layout stores, before
// any alignment shift) is read as c * code_step; codes run 0..max_code.
struct YCbCrCodeMapping {
    double luma_offset, luma_scale;
    double chroma_offset, chroma_scale;
    double code_step;
    unsigned max_code;
};

// At 8 bits the classic single-precision quotients (limited range: luma
// 16..235, chroma 16..240 around 128); n-bit codes are the 8-bit ranges
// times 2^(n - 8), read as code << shift over the word's maximum by a
// normalised 16-bit texture.
YCbCrCodeMapping ycbcr_code_mapping(const PlanarLayout& layout, bool full_range);

// Samples of a chroma plane serving size luma samples, subsampling of them
// per chroma sample: rounded up (every luma sample has its own chroma
// block) or down (the classic delivery). 0 for a subsampling of 0.
unsigned ycbcr_chroma_plane_size(unsigned size, unsigned subsampling, bool round_up);

// Where luma sample i falls in a chroma plane along one axis, in chroma
// samples (sample centres at integers): step * i + first. Bilinear
// interpolation there, edges clamped, is the chroma a decode gives that
// luma sample.
struct ChromaSiting {
    double step, first;
};

// The textbook siting (the described delivery): luma sample i lies at
// chroma sample (i - (n - 1) p) / n, whatever the plane size.
ChromaSiting ycbcr_chroma_siting(unsigned subsampling, float position);

// The classic delivery's siting: its plane of plane_size samples is
// stretched over the size luma samples, shifted by the block siting.
ChromaSiting ycbcr_classic_chroma_siting(unsigned subsampling, float position, unsigned size, unsigned plane_size);

} // namespace kelvo

#endif
