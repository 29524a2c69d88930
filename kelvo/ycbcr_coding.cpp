/*
 * Computes the constants that tie R'G'B' to Y'CbCr codes and luma samples to chroma samples.
 * ycbcr_forward_matrix() leads to nominal Y', Cb and Cr; ycbcr_code_mapping() relates those
 * nominal values to what a sampler reads from a plane of the given layout.
 * ycbcr_chroma_plane_size() gives a chroma plane's extent, which a caller hands on to the classic
 * siting as plane_size. The functions share no changing state and can be called in any order.
 */
#include "kelvo/ycbcr_coding.h"

#include <cmath>
#include <cstdint>

namespace kelvo {

namespace {

// Code values as the 8-bit snippet has always used them: single-precision
// quotients.
const double limited_luma_offset_8bit = float(16.0 / 255.0);
const double chroma_offset_8bit = float(128.0 / 255.0);
const double limited_luma_scale_8bit = float(255.0 / 219.0);
const double limited_chroma_scale_8bit = float(255.0 / 224.0);

} // namespace

bool ycbcr_forward_matrix(YCbCrLumaCoefficients coefficients, bool classic_chroma_gain, Eigen::Matrix3d* matrix)
{
    // Kr, Kg, Kb of Rec. 601, 709 and 2020 (ITU-R BT.601-7, BT.709-6 table
    // 3, BT.2020-2 table 4), in single precision.
    float kr, kg, kb;
    switch (coefficients) {
    case YCBCR_REC_601:
        kr = 0.299f;
        kg = 0.587f;
        kb = 0.114f;
        break;
    case YCBCR_REC_709:
        kr = 0.2126f;
        kg = 0.7152f;
        kb = 0.0722f;
        break;
    case YCBCR_REC_2020:
        kr = 0.2627f;
        kg = 0.678f;
        kb = 0.0593f;
        break;
    default:
        return false;
    }

    // Cb and Cr are (B' - Y') / 2 (1 - Kb) and (R' - Y') / 2 (1 - Kr); the
    // classic numerator 224/219 (not 1) is kept because hosts' stored looks
    // were made with exactly those colours.
    const double chroma_numerator = classic_chroma_gain ? 1.0228310502283104 : 1.0;
    // The weights sum to 1, so this is 2 (1 - Kb): for Rec. 601, 0.299 + 0.587 + 1 - 0.114 =
    // 1.772, and d2 is 1.402. The order of the single-precision additions affects the last bits.
    const float d1 = ((kr + kg) + 1.0f) - kb;
    const float f1 = float(chroma_numerator / double(d1));
    const float d2 = ((1.0f - kr) + kg) + kb;
    const float f2 = float(chroma_numerator / double(d2));

    Eigen::Matrix3d& m = *matrix;
    m(0, 0) = kr;
    m(0, 1) = kg;
    m(0, 2) = kb;
    m(1, 0) = -kr * f1;
    m(1, 1) = -kg * f1;
    m(1, 2) = (1.0f - kb) * f1;
    m(2, 0) = (1.0f - kr) * f2;
    m(2, 1) = -kg * f2;
    m(2, 2) = -kb * f2;
    return true;
}

YCbCrCodeMapping ycbcr_code_mapping(const PlanarLayout& layout, bool full_range)
{
    YCbCrCodeMapping mapping;
    mapping.max_code = unsigned((uint64_t(1) << layout.bits) - 1);
    if (layout.bits == 8) {
        mapping.luma_offset = full_range ? 0.0 : limited_luma_offset_8bit;
        mapping.luma_scale = full_range ? 1.0 : limited_luma_scale_8bit;
        mapping.chroma_offset = chroma_offset_8bit;
        mapping.chroma_scale = full_range ? 1.0 : limited_chroma_scale_8bit;
        mapping.code_step = 1.0 / 255.0;
        return mapping;
    }
    // Ten bits shifted left by 6 in a 16-bit word give a step of 64 / 65535, so limited luma
    // starts at 16 * 4 * 64 / 65535, about 0.0625.
    const double word_max = std::ldexp(1.0, int(layout.sample_bytes * 8)) - 1.0;
    const double step = std::ldexp(1.0, int(layout.shift)) / word_max;
    const double depth = std::ldexp(1.0, int(layout.bits) - 8);
    mapping.code_step = step;
    mapping.chroma_offset = std::ldexp(1.0, int(layout.bits) - 1) * step;
    if (full_range) {
        const double levels = std::ldexp(1.0, int(layout.bits)) - 1.0;
        mapping.luma_offset = 0.0;
        mapping.luma_scale = mapping.chroma_scale = 1.0 / (levels * step);
    } else {
        mapping.luma_offset = 16.0 * depth * step;
        mapping.luma_scale = 1.0 / (219.0 * depth * step);
        mapping.chroma_scale = 1.0 / (224.0 * depth * step);
    }
    return mapping;
}

unsigned ycbcr_chroma_plane_size(unsigned size, unsigned subsampling, bool round_up)
{
    if (subsampling == 0) {
        return 0;
    }
    const unsigned round = round_up ? subsampling - 1 : 0;
    // The sum is taken in 64 bits so that rounding cannot overflow: 5 luma samples at subsampling
    // 2 give 3 rounded up, 2 rounded down.
    return unsigned((uint64_t(size) + round) / subsampling);
}

ChromaSiting ycbcr_chroma_siting(unsigned subsampling, float position)
{
    const double n = subsampling == 0 ? 1.0 : double(subsampling);
    // Subsampling 2 at position 0.5 gives a = 0.5, step 0.5 and first -0.25: luma samples 0 and 1
    // lie at -0.25 and 0.25.
    const double a = double(float(subsampling - 1) * position);
    return { 1.0 / n, -a / n };
}

ChromaSiting ycbcr_classic_chroma_siting(unsigned subsampling, float position, unsigned size, unsigned plane_size)
{
    if (subsampling == 0 || size == 0) {
        return { 1.0, 0.0 };
    }
    const double ratio = double(plane_size) / double(size);
    const double a = double(float(subsampling - 1) * position);
    // When plane_size * subsampling equals size this comes to -a / n, the textbook value. Five
    // luma samples over a plane of 2 at position 0 give 0.2 - 0.25 = -0.05 instead of 0.
    return { ratio, 0.5 * ratio - (a + 0.5) / double(subsampling) };
}

} // namespace kelvo
