// The effect's RGBA inputs of any component format. Every format is sRGB
// with postmultiplied alpha, as CreateRGBAInput's: only the width of a
// component changes, so one picture renders alike from each.
#include "OpenGLEffect.h"

#include "YCbCrDescription.h"
#include "kelvo/flat_input.h"
#include "kelvo/log.h"
#include "kelvo/pixel_format.h"

#include <cstring>

namespace {

// By QEL_RGBA_FORMAT_* value; the names are the library's packed-format
// table's.
const char* const kFormatNames[] = { "rgba", "rgba64le", "rgbaf16le", "rgbaf32le" };
// Must equal the number of entries in kFormatNames: it bounds both the index check in
// RGBAFormatRow and the name search in CreateNamedRGBAInput.
const int32_t kFormatCount = 4;

} // namespace

// Null for a format outside the table, such as -1 or 4; the range test comes first so the array is
// not indexed with it.
const kelvo::NamedPackedFormat* COpenGLEffect::RGBAFormatRow(int32_t format)
{
    return format >= 0 && format < kFormatCount ? kelvo::find_named_packed_format(kFormatNames[format]) : nullptr;
}

// The row is used without a null check, so format must already have passed RGBAFormatRow, as
// CreateRGBAInputOf ensures before calling.
kelvo::FlatInput* COpenGLEffect::MakeRGBAInput(unsigned width, unsigned height, int32_t format)
{
    const kelvo::NamedPackedFormat* packed = RGBAFormatRow(format);
    return new kelvo::FlatInput(kHostColourSpace, packed->pixel_format, packed->type, width, height);
}

int32_t COpenGLEffect::CreateRGBAInputOf(const char* call, int width, int height, int32_t format)
{
    const kelvo::NamedPackedFormat* packed = RGBAFormatRow(format);
    if (!packed) {
        kelvo::kelvo_log("%s refused: unknown format %d\n", call, static_cast<int>(format));
        return -1;
    }
    // formats_supported logs its own line naming the texture format missing.
    if (!kelvo::FlatInput::formats_supported(packed->pixel_format, packed->type) ||
        !AcceptsNewInput(call, width, height, 1)) {
        return -1;
    }
    // Reached only after the format, its support and the size have been accepted, so a refused
    // call allocates no input.
    const int32_t index =
        AddInput(MakeRGBAInput(static_cast<unsigned>(width), static_cast<unsigned>(height), format));
    // SetInputRGBAPixels picks the pixel type from this entry, and MakeTwin rebuilds the input
    // from it.
    input_rgba_format[index] = format;
    return index;
}

int32_t COpenGLEffect::CreateFormattedRGBAInput(int width, int height, int32_t format)
{
    return CreateRGBAInputOf("CreateFormattedRGBAInput", width, height, format);
}

int32_t COpenGLEffect::CreateNamedRGBAInput(int width, int height, const char* name)
{
    // A null name skips the loop and ends in the refusal. The match is exact, including case:
    // "rgbaf16le" gives format 2, "RGBAF16LE" is refused.
    for (int32_t format = 0; name && format < kFormatCount; ++format) {
        if (strcmp(name, kFormatNames[format]) == 0) {
            return CreateRGBAInputOf("CreateNamedRGBAInput", width, height, format);
        }
    }
    kelvo::kelvo_log("CreateNamedRGBAInput refused: unknown format name %s\n", name ? name : "(null)");
    return -1;
}

int32_t COpenGLEffect::SetInputRGBAPixels(int index, const void* pixels, int stride)
{
    kelvo::FlatInput* input = FlatInputAt(index);
    if (!input) {
        kelvo::kelvo_log("SetInputRGBAPixels refused: %d is not the index of an RGBA input\n", index);
        return QEL_S_FALSE;
    }
    // The sign is tested before the cast, since a stride of -1 would turn into a huge size_t.
    if (!pixels || stride < 0 || !input->accepts_row_stride(size_t(stride))) {
        kelvo::kelvo_log("SetInputRGBAPixels refused: pixels %s with stride %d (row of %u bytes, %s)\n",
                         pixels ? "given" : "null", stride, static_cast<unsigned>(input->get_row_bytes()),
                         kFormatNames[input_rgba_format[index]]);
        return QEL_S_FALSE;
    }
    // The cast selects the set_pixel_data overload. The format fixed at creation decides it, so
    // the host's buffer must hold components of that type; nothing in this call can detect a
    // mismatch.
    switch (input_rgba_format[index]) {
    case QEL_RGBA_FORMAT_8BIT:
        input->set_pixel_data(static_cast<const unsigned char*>(pixels), size_t(stride));
        break;
    case QEL_RGBA_FORMAT_FLOAT:
        input->set_pixel_data(static_cast<const float*>(pixels), size_t(stride));
        break;
    default: // 16-bit words and half floats alike
        input->set_pixel_data(static_cast<const uint16_t*>(pixels), size_t(stride));
        break;
    }
    return QEL_S_OK;
}
