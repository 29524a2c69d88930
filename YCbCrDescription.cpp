#include "YCbCrDescription.h"

#include "kelvo/log.h"

const kelvo::ImageFormat kHostColourSpace = { kelvo::COLORSPACE_sRGB, kelvo::GAMMA_sRGB };
const kelvo::YCbCrFormat kHostYCbCr = { kelvo::YCBCR_REC_601, false, 2, 2, 0.5f, 0.5f, 0.5f, 0.5f };

namespace {

// Chroma positions inside the block of luma samples (0 first, 1 last) of
// each siting: Cb x, Cb y, Cr x, Cr y.
const float kSitingPositions[][4] = {
    { 0.5f, 0.5f, 0.5f, 0.5f }, // QEL_YCBCR_SITING_CENTER
    { 0.0f, 0.5f, 0.0f, 0.5f }, // QEL_YCBCR_SITING_LEFT
    { 0.0f, 0.0f, 0.0f, 0.0f }, // QEL_YCBCR_SITING_TOP_LEFT
    { 0.5f, 0.0f, 0.5f, 0.0f }, // QEL_YCBCR_SITING_TOP
    { 0.0f, 1.0f, 0.0f, 1.0f }, // QEL_YCBCR_SITING_BOTTOM_LEFT
    { 0.5f, 1.0f, 0.5f, 1.0f }, // QEL_YCBCR_SITING_BOTTOM
    { 0.0f, 1.0f, 0.0f, 0.0f }, // QEL_YCBCR_SITING_PAL_DV
};

} // namespace

bool YCbCrFormatFrom(const QelYCbCrDescription& d, kelvo::YCbCrFormat* format, kelvo::YCbCrDelivery* delivery)
{
    auto refuse = [](const char* field, long long value) {
        kelvo::kelvo_log("CreateDescribedYCbCrInput refused: unknown %s %lld\n", field, value);
        return false;
    };
    if (d.matrix < QEL_YCBCR_MATRIX_BT601 || d.matrix > QEL_YCBCR_MATRIX_BT2020_NCL) {
        return refuse("matrix", d.matrix);
    }
    if (d.range != QEL_YCBCR_RANGE_LIMITED && d.range != QEL_YCBCR_RANGE_FULL) {
        return refuse("range", d.range);
    }
    if (d.subsampling < QEL_YCBCR_SUBSAMPLING_444 || d.subsampling > QEL_YCBCR_SUBSAMPLING_420) {
        return refuse("subsampling", d.subsampling);
    }
    if (d.siting < QEL_YCBCR_SITING_CENTER || d.siting > QEL_YCBCR_SITING_PAL_DV) {
        return refuse("siting", d.siting);
    }
    if ((d.flags & ~uint32_t(QEL_YCBCR_FLAG_MIRRORED_ROWS | QEL_YCBCR_FLAG_SWAP_RED_BLUE)) != 0) {
        return refuse("flags", d.flags);
    }
    static const kelvo::YCbCrLumaCoefficients kMatrices[] = { kelvo::YCBCR_REC_601, kelvo::YCBCR_REC_709,
                                                               kelvo::YCBCR_REC_2020 };
    const float* position = kSitingPositions[d.siting];
    format->luma_coefficients = kMatrices[d.matrix];
    format->full_range = d.range == QEL_YCBCR_RANGE_FULL;
    format->chroma_subsampling_x = d.subsampling == QEL_YCBCR_SUBSAMPLING_444 ? 1 : 2;
    format->chroma_subsampling_y = d.subsampling == QEL_YCBCR_SUBSAMPLING_420 ? 2 : 1;
    format->cb_x_position = position[0];
    format->cb_y_position = position[1];
    format->cr_x_position = position[2];
    format->cr_y_position = position[3];
    *delivery = kelvo::textbook_ycbcr_delivery();
    delivery->mirror_rows = (d.flags & QEL_YCBCR_FLAG_MIRRORED_ROWS) != 0;
    delivery->swap_red_blue = (d.flags & QEL_YCBCR_FLAG_SWAP_RED_BLUE) != 0;
    return true;
}

kelvo::YCbCrInput* MakeDescribedYCbCrInput(const QelYCbCrDescription& description)
{
    kelvo::YCbCrFormat format;
    kelvo::YCbCrDelivery delivery;
    YCbCrFormatFrom(description, &format, &delivery);
    return new kelvo::YCbCrInput(kHostColourSpace, format, static_cast<unsigned>(description.width),
                                 static_cast<unsigned>(description.height), delivery);
}


kelvo::YCbCrInput* MakeHostYCbCrInput(unsigned width, unsigned height)
{
    return new kelvo::YCbCrInput(kHostColourSpace, kHostYCbCr, width, height);
}
