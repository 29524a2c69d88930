/*
 * Settles how a Y4M stream's samples are read and states that in the library's terms. coding_for()
 * weighs the options against what the stream tells and yields a Coding; describe_stream() joins
 * that with the header's geometry, chroma format and bit depth. Neither keeps state or reports
 * failure: a value without a case of its own falls to the last choice of its chain.
 */
#include "coding.h"

namespace qelfx {

Coding coding_for(int matrix_option, int range_option, int width, int height, Y4mRange stated_range)
{
    Coding coding;
    if (matrix_option == 601 || matrix_option == 709 || matrix_option == 2020) {
        coding.matrix = matrix_option == 601   ? Y4mMatrix::BT601
                        : matrix_option == 709 ? Y4mMatrix::BT709
                                               : Y4mMatrix::BT2020;
    } else {
        // Either dimension is enough: 1280x544 gives BT709, 720x576 gives BT601.
        coding.matrix = width >= 1280 || height >= 720 ? Y4mMatrix::BT709 : Y4mMatrix::BT601;
    }
    // Any negative option defers to the stream, and a stated range other than FULL counts as
    // limited.
    coding.full_range = range_option >= 0 ? range_option == 1 : stated_range == Y4mRange::FULL;
    return coding;
}

QelYCbCrDescription describe_stream(const Y4mHeader& h, const Coding& coding)
{
    // Zeroed first, so that a field not assigned below holds 0 and no stack garbage.
    QelYCbCrDescription d = {};
    d.size = sizeof(d);
    d.width = h.width;
    d.height = h.height;
    d.matrix = coding.matrix == Y4mMatrix::BT601   ? QEL_YCBCR_MATRIX_BT601
               : coding.matrix == Y4mMatrix::BT709 ? QEL_YCBCR_MATRIX_BT709
                                                   : QEL_YCBCR_MATRIX_BT2020_NCL;
    d.range = coding.full_range ? QEL_YCBCR_RANGE_FULL : QEL_YCBCR_RANGE_LIMITED;
    switch (h.subsampling) {
    case Y4mSubsampling::S444:
        d.subsampling = QEL_YCBCR_SUBSAMPLING_444;
        break;
    case Y4mSubsampling::S422:
        d.subsampling = QEL_YCBCR_SUBSAMPLING_422;
        break;
    default:
        d.subsampling = QEL_YCBCR_SUBSAMPLING_420; // mono gets neutral 4:2:0 chroma
        break;
    }
    d.siting = h.siting == Y4mSiting::LEFT     ? QEL_YCBCR_SITING_LEFT
               : h.siting == Y4mSiting::TOP_LEFT ? QEL_YCBCR_SITING_TOP_LEFT
                                               : QEL_YCBCR_SITING_CENTER;
    d.flags = 0; // upright, red in red, like the PNG inputs
    // The stream's words hold their codes in the low bits.
    d.layout = h.bit_depth == 16   ? QEL_YCBCR_LAYOUT_PLANAR_16BIT
               : h.bit_depth == 12 ? QEL_YCBCR_LAYOUT_PLANAR_12BIT
               : h.bit_depth == 10 ? QEL_YCBCR_LAYOUT_PLANAR_10BIT
                                   : QEL_YCBCR_LAYOUT_PLANAR_8BIT;
    return d;
}

} // namespace qelfx
