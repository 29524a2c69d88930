/*
 * Turns a host's description of a Y'CbCr stream into a library input, in steps that rely on one
 * another. ReadYCbCrDescription brings the host's struct to full size, YCbCrFieldsFrom checks its
 * enumerated fields and translates them, and MakeDescribedYCbCrInput builds the input from the
 * result. The last step does not act on a refusal, so a description must have passed
 * YCbCrFormatFrom first. YCbCrPlanesAccepted then judges plane pointers and strides against the
 * finished input. No state is kept between calls; the shared tables are constant.
 */
#include "YCbCrDescription.h"

#include "kelvo/log.h"
#include "kelvo/pixel_format.h"

#include <cstddef>
#include <cstring>

const kelvo::ImageFormat kHostColourSpace = { kelvo::COLORSPACE_sRGB, kelvo::GAMMA_sRGB };
// Chroma is halved both ways: 1920x1080 luma goes with 960x540 chroma. A description with BT.601,
// limited range, 4:2:0 and centre siting yields these same values.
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

// An old host's description ends just before the layout field.
static_assert(offsetof(QelYCbCrDescription, layout) == QEL_YCBCR_DESCRIPTION_SIZE_8BIT,
              "the 8-bit description is every field before the layout");
// The layout number is cast straight to the library's id, without a table, so the two enumerations
// must stay equal.
static_assert(int(QEL_YCBCR_LAYOUT_PLANAR_8BIT) == int(kelvo::PLANAR_8BIT) &&
                  int(QEL_YCBCR_LAYOUT_PLANAR_16BIT) == int(kelvo::PLANAR_16BIT) &&
                  int(QEL_YCBCR_LAYOUT_SEMIPLANAR_8BIT) == int(kelvo::SEMIPLANAR_8BIT) &&
                  int(QEL_YCBCR_LAYOUT_SEMIPLANAR_16BIT) == int(kelvo::SEMIPLANAR_16BIT),
              "the host's layout values are the library's");

} // namespace

const kelvo::PlanarLayout& YCbCrLayoutOf(const QelYCbCrDescription& d)
{
    // The fallback keeps the reference valid for an unknown id; a description that YCbCrFieldsFrom
    // accepted never reaches it.
    const kelvo::PlanarLayout* layout = kelvo::find_planar_layout(static_cast<kelvo::PlanarLayoutId>(d.layout));
    return layout ? *layout : kelvo::planar_8bit_layout();
}

bool ReadYCbCrDescription(const QelYCbCrDescription* given, QelYCbCrDescription* whole, const char* call)
{
    if (!given) {
        kelvo::kelvo_log("%s refused: no description\n", call);
        return false;
    }
    if (given->size < QEL_YCBCR_DESCRIPTION_SIZE_8BIT) {
        kelvo::kelvo_log("%s refused: description of %u bytes, expected %u\n", call,
                         static_cast<unsigned>(given->size), static_cast<unsigned>(sizeof(QelYCbCrDescription)));
        return false;
    }
    // Only whole fields the host says it wrote are read: a shorter struct
    // ends before the fields it does not know, and a field cut short is not
    // one it knows.
    const size_t known = given->size >= sizeof(QelYCbCrDescription) ? sizeof(QelYCbCrDescription)
                                                                    : size_t(QEL_YCBCR_DESCRIPTION_SIZE_8BIT);
    *whole = QelYCbCrDescription();
    // A size between the 8-bit one and the full one copies only the 8-bit part, and a larger one
    // is cut at this struct's end, so the copy never overruns whole.
    memcpy(whole, given, known);
    // The copy brought the host's own size along; whole is complete now and has to say so.
    whole->size = sizeof(QelYCbCrDescription);
    return true;
}

// All checks come before the first write, so a refusal leaves format and delivery untouched.
bool YCbCrFieldsFrom(const QelYCbCrDescription& d, kelvo::YCbCrFormat* format, kelvo::YCbCrDelivery* delivery,
                     const char* call)
{
    auto refuse = [call](const char* field, long long value) {
        kelvo::kelvo_log("%s refused: unknown %s %lld\n", call, field, value);
        return false;
    };
    // This bound also protects the index into kMatrices below, as the siting check does for
    // kSitingPositions.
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
    // One unknown bit refuses the call even beside known ones; the log shows the whole flags word.
    if ((d.flags & ~uint32_t(QEL_YCBCR_FLAG_MIRRORED_ROWS | QEL_YCBCR_FLAG_SWAP_RED_BLUE)) != 0) {
        return refuse("flags", d.flags);
    }
    if (!kelvo::find_planar_layout(static_cast<kelvo::PlanarLayoutId>(d.layout))) {
        return refuse("layout", d.layout);
    }
    // Indexed by the host's matrix value, so the order must follow that enumeration.
    static const kelvo::YCbCrLumaCoefficients kMatrices[] = { kelvo::YCBCR_REC_601, kelvo::YCBCR_REC_709,
                                                               kelvo::YCBCR_REC_2020 };
    const float* position = kSitingPositions[d.siting];
    format->luma_coefficients = kMatrices[d.matrix];
    format->full_range = d.range == QEL_YCBCR_RANGE_FULL;
    // 4:4:4 gives 1 by 1, 4:2:0 gives 2 by 2, and the value between them 2 by 1, halved only
    // across.
    format->chroma_subsampling_x = d.subsampling == QEL_YCBCR_SUBSAMPLING_444 ? 1 : 2;
    format->chroma_subsampling_y = d.subsampling == QEL_YCBCR_SUBSAMPLING_420 ? 2 : 1;
    format->cb_x_position = position[0];
    format->cb_y_position = position[1];
    // Cr has its own position because PAL DV sites the two apart: Cb at y 1, Cr at y 0.
    format->cr_x_position = position[2];
    format->cr_y_position = position[3];
    *delivery = kelvo::textbook_ycbcr_delivery();
    delivery->mirror_rows = (d.flags & QEL_YCBCR_FLAG_MIRRORED_ROWS) != 0;
    delivery->swap_red_blue = (d.flags & QEL_YCBCR_FLAG_SWAP_RED_BLUE) != 0;
    return true;
}

bool YCbCrFormatFrom(const QelYCbCrDescription& d, kelvo::YCbCrFormat* format, kelvo::YCbCrDelivery* delivery)
{
    // formats_supported logs its own line naming the texture format the
    // context lacks.
    return YCbCrFieldsFrom(d, format, delivery, "CreateDescribedYCbCrInput") &&
           kelvo::YCbCrInput::formats_supported(YCbCrLayoutOf(d), *delivery);
}

kelvo::YCbCrInput* MakeDescribedYCbCrInput(const QelYCbCrDescription& description)
{
    kelvo::YCbCrFormat format;
    kelvo::YCbCrDelivery delivery;
    // The answer is not examined: after a refusal format and delivery would be unfilled, hence the
    // precondition. The caller owns the new input.
    YCbCrFormatFrom(description, &format, &delivery);
    return new kelvo::YCbCrInput(kHostColourSpace, format, static_cast<unsigned>(description.width),
                                 static_cast<unsigned>(description.height), delivery, YCbCrLayoutOf(description));
}

bool YCbCrPlanesAccepted(const kelvo::YCbCrInput& input, const unsigned char* const planes[3], const int strides[3])
{
    static const char* const kNames[3] = { "Y'", "Cb", "Cr" };
    static const char* const kTwoPlaneNames[2] = { "Y'", "CbCr" };
    const kelvo::PlanarLayout& layout = input.get_layout();
    for (unsigned plane = 0; plane < layout.planes; ++plane) {
        const unsigned plane_width = input.get_plane_width(plane);
        // The sign is tested before the cast, which would turn a stride of -1 into a huge size.
        // Entries past the layout's plane count are not looked at.
        if (!planes[plane] || strides[plane] < 0 || !input.accepts_plane_stride(plane, size_t(strides[plane]))) {
            const char* name = layout.planes == 3 ? kNames[plane] : kTwoPlaneNames[plane];
            if (layout.id == kelvo::PLANAR_8BIT) {
                kelvo::kelvo_log("SetInputYCbCrPlanes refused: %s plane %s with stride %d (plane width %u)\n", name,
                                 planes[plane] ? "given" : "null", strides[plane], plane_width);
            } else {
                // Bytes a sample covers all components of the plane: interleaved CbCr with 2-byte
                // samples reports 2 x 2 = 4.
                kelvo::kelvo_log("SetInputYCbCrPlanes refused: %s plane %s with stride %d (plane width %u, %s "
                                 "layout, %u bytes a sample)\n",
                                 name, planes[plane] ? "given" : "null", strides[plane], plane_width, layout.name,
                                 static_cast<unsigned>(layout.sample_bytes * layout.plane_components[plane]));
            }
            return false;
        }
    }
    return true;
}


// The sizes are passed on unchecked, and the caller owns the result.
kelvo::YCbCrInput* MakeHostYCbCrInput(unsigned width, unsigned height)
{
    return new kelvo::YCbCrInput(kHostColourSpace, kHostYCbCr, width, height);
}
