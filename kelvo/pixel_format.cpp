/*
 * Holds the pixel formats as constant tables and answers lookups by scanning them row by row. An
 * upload path can go from a format name to a layout, from there to a sample type, and then ask for
 * the texture whose upload type, component count and sRGB decoding fit. Each lookup returns a
 * pointer into a table, or null when no row matches, so results stay valid for the life of the
 * program and are not to be freed. Nothing here changes after start-up, so the lookups need no
 * locking and no order of calls.
 */
#include "kelvo/pixel_format.h"

#include <cstring>

namespace kelvo {

namespace {

// The pool allocates floating-point textures with GL_FLOAT client data and
// the inputs upload half floats into the 16-bit ones; 16-bit integer
// components go into normalised 16-bit textures, so that the snippets' float
// samplers read 0..1 as for 8-bit pixels.
const TextureFormat kTextureFormats[] = {
    // internal format, format, allocation type, upload type, components, bits, bytes, encoding, name
    { GL_R8, GL_RED, GL_UNSIGNED_BYTE, GL_UNSIGNED_BYTE, 1, 8, 1, SAMPLE_UNORM, "GL_R8" },
    { GL_RG8, GL_RG, GL_UNSIGNED_BYTE, GL_UNSIGNED_BYTE, 2, 8, 2, SAMPLE_UNORM, "GL_RG8" },
    { GL_RGB8, GL_RGB, GL_UNSIGNED_BYTE, GL_UNSIGNED_BYTE, 3, 8, 3, SAMPLE_UNORM, "GL_RGB8" },
    { GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, GL_UNSIGNED_BYTE, 4, 8, 4, SAMPLE_UNORM, "GL_RGBA8" },
    { GL_SRGB8, GL_RGB, GL_UNSIGNED_BYTE, GL_UNSIGNED_BYTE, 3, 8, 3, SAMPLE_SRGB, "GL_SRGB8" },
    { GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE, GL_UNSIGNED_BYTE, 4, 8, 4, SAMPLE_SRGB, "GL_SRGB8_ALPHA8" },
    { GL_R16, GL_RED, GL_UNSIGNED_SHORT, GL_UNSIGNED_SHORT, 1, 16, 2, SAMPLE_UNORM, "GL_R16" },
    { GL_RG16, GL_RG, GL_UNSIGNED_SHORT, GL_UNSIGNED_SHORT, 2, 16, 4, SAMPLE_UNORM, "GL_RG16" },
    { GL_RGB16, GL_RGB, GL_UNSIGNED_SHORT, GL_UNSIGNED_SHORT, 3, 16, 6, SAMPLE_UNORM, "GL_RGB16" },
    { GL_RGBA16, GL_RGBA, GL_UNSIGNED_SHORT, GL_UNSIGNED_SHORT, 4, 16, 8, SAMPLE_UNORM, "GL_RGBA16" },
    { GL_R16F, GL_RED, GL_FLOAT, GL_HALF_FLOAT, 1, 16, 2, SAMPLE_FLOAT, "GL_R16F" },
    { GL_RG16F, GL_RG, GL_FLOAT, GL_HALF_FLOAT, 2, 16, 4, SAMPLE_FLOAT, "GL_RG16F" },
    { GL_RGB16F, GL_RGB, GL_FLOAT, GL_HALF_FLOAT, 3, 16, 6, SAMPLE_FLOAT, "GL_RGB16F" },
    { GL_RGBA16F, GL_RGBA, GL_FLOAT, GL_HALF_FLOAT, 4, 16, 8, SAMPLE_FLOAT, "GL_RGBA16F" },
    { GL_R32F, GL_RED, GL_FLOAT, GL_FLOAT, 1, 32, 4, SAMPLE_FLOAT, "GL_R32F" },
    { GL_RG32F, GL_RG, GL_FLOAT, GL_FLOAT, 2, 32, 8, SAMPLE_FLOAT, "GL_RG32F" },
    { GL_RGB32F, GL_RGB, GL_FLOAT, GL_FLOAT, 3, 32, 12, SAMPLE_FLOAT, "GL_RGB32F" },
    { GL_RGBA32F, GL_RGBA, GL_FLOAT, GL_FLOAT, 4, 32, 16, SAMPLE_FLOAT, "GL_RGBA32F" },
};

// In each row bits equals bytes * 8: this is the width of the container, not of the code inside
// it. A 10-bit planar sample therefore finds the 16-bit GL_UNSIGNED_SHORT row here, and its
// narrower code width comes from the bits field of its planar layout.
const SampleType kSampleTypes[] = {
    { GL_UNSIGNED_BYTE, 1, 8, false },
    { GL_UNSIGNED_SHORT, 2, 16, false },
    { GL_HALF_FLOAT, 2, 16, true },
    { GL_FLOAT, 4, 32, true },
};

// BGR(A) and greyscale are stored as RGB(A) and R with a fix-up in the
// snippet, so that the upload needs no client-side copy.
const PackedLayout kPackedLayouts[] = {
    // format, stored, components, upload format, swap, grey, alpha, sRGB
    { FORMAT_RGB, FORMAT_RGB, 3, GL_RGB, false, false, ALPHA_BLANK, true },
    { FORMAT_RGBA_PREMULTIPLIED_ALPHA, FORMAT_RGBA_PREMULTIPLIED_ALPHA, 4, GL_RGBA, false, false,
      ALPHA_PREMULTIPLIED, false },
    { FORMAT_RGBA_POSTMULTIPLIED_ALPHA, FORMAT_RGBA_POSTMULTIPLIED_ALPHA, 4, GL_RGBA, false, false,
      ALPHA_POSTMULTIPLIED, true },
    { FORMAT_BGR, FORMAT_RGB, 3, GL_RGB, true, false, ALPHA_BLANK, true },
    { FORMAT_BGRA_PREMULTIPLIED_ALPHA, FORMAT_RGBA_PREMULTIPLIED_ALPHA, 4, GL_RGBA, true, false,
      ALPHA_PREMULTIPLIED, false },
    { FORMAT_BGRA_POSTMULTIPLIED_ALPHA, FORMAT_RGBA_POSTMULTIPLIED_ALPHA, 4, GL_RGBA, true, false,
      ALPHA_POSTMULTIPLIED, true },
    { FORMAT_GRAYSCALE, FORMAT_R, 1, GL_RED, false, true, ALPHA_BLANK, false },
    { FORMAT_RG, FORMAT_RG, 2, GL_RG, false, false, ALPHA_BLANK, false },
    { FORMAT_R, FORMAT_R, 1, GL_RED, false, false, ALPHA_BLANK, false },
};

// Codes in the high bits are p010le's: a 10-bit code c is stored as c << 6.
const PlanarLayout kPlanarLayouts[] = {
    // name, planes, components per plane, sample type, bytes, bits, shift, id
    { "8-bit three-plane", 3, { 1, 1, 1 }, GL_UNSIGNED_BYTE, 1, 8, 0, PLANAR_8BIT },
    { "10-bit three-plane", 3, { 1, 1, 1 }, GL_UNSIGNED_SHORT, 2, 10, 0, PLANAR_10BIT },
    { "12-bit three-plane", 3, { 1, 1, 1 }, GL_UNSIGNED_SHORT, 2, 12, 0, PLANAR_12BIT },
    { "16-bit three-plane", 3, { 1, 1, 1 }, GL_UNSIGNED_SHORT, 2, 16, 0, PLANAR_16BIT },
    { "8-bit two-plane", 2, { 1, 2, 0 }, GL_UNSIGNED_BYTE, 1, 8, 0, SEMIPLANAR_8BIT },
    { "10-bit two-plane", 2, { 1, 2, 0 }, GL_UNSIGNED_SHORT, 2, 10, 6, SEMIPLANAR_10BIT },
    { "12-bit two-plane", 2, { 1, 2, 0 }, GL_UNSIGNED_SHORT, 2, 12, 4, SEMIPLANAR_12BIT },
    { "16-bit two-plane", 2, { 1, 2, 0 }, GL_UNSIGNED_SHORT, 2, 16, 0, SEMIPLANAR_16BIT },
};

// The last two numbers divide the luma size, columns first. A 1920x1080 p010le image (2, 2) has
// 960x540 chroma texels of two 16-bit words, so a chroma row takes 960 * 2 * 2 = 3840 bytes, as
// many as a luma row of 1920 * 2. With 2, 1 only the columns are halved.
const NamedPlanarFormat kNamedPlanarFormats[] = {
    { "yuv420p", PLANAR_8BIT, 2, 2 },       { "yuv422p", PLANAR_8BIT, 2, 1 },
    { "yuv444p", PLANAR_8BIT, 1, 1 },       { "yuv420p10le", PLANAR_10BIT, 2, 2 },
    { "yuv422p10le", PLANAR_10BIT, 2, 1 },  { "yuv444p10le", PLANAR_10BIT, 1, 1 },
    { "yuv420p12le", PLANAR_12BIT, 2, 2 },  { "yuv422p12le", PLANAR_12BIT, 2, 1 },
    { "yuv444p12le", PLANAR_12BIT, 1, 1 },  { "yuv420p16le", PLANAR_16BIT, 2, 2 },
    { "yuv422p16le", PLANAR_16BIT, 2, 1 },  { "yuv444p16le", PLANAR_16BIT, 1, 1 },
    { "nv12", SEMIPLANAR_8BIT, 2, 2 },      { "nv16", SEMIPLANAR_8BIT, 2, 1 },
    { "nv24", SEMIPLANAR_8BIT, 1, 1 },      { "p010le", SEMIPLANAR_10BIT, 2, 2 },
    { "p210le", SEMIPLANAR_10BIT, 2, 1 },   { "p410le", SEMIPLANAR_10BIT, 1, 1 },
    { "p012le", SEMIPLANAR_12BIT, 2, 2 },   { "p016le", SEMIPLANAR_16BIT, 2, 2 },
    { "p216le", SEMIPLANAR_16BIT, 2, 1 },   { "p416le", SEMIPLANAR_16BIT, 1, 1 },
};

// Words, half floats (IEEE binary16) and floats are in the host's byte
// order, which is little-endian on every platform the library builds for.
const NamedPackedFormat kNamedPackedFormats[] = {
    { "rgba", FORMAT_RGBA_POSTMULTIPLIED_ALPHA, GL_UNSIGNED_BYTE, 4 },
    { "rgba64le", FORMAT_RGBA_POSTMULTIPLIED_ALPHA, GL_UNSIGNED_SHORT, 8 },
    { "rgbaf16le", FORMAT_RGBA_POSTMULTIPLIED_ALPHA, GL_HALF_FLOAT, 8 },
    { "rgbaf32le", FORMAT_RGBA_POSTMULTIPLIED_ALPHA, GL_FLOAT, 16 },
};

} // namespace

// Internal formats are unique in the table, so the first match is the only one. Only sized formats
// have rows: an unsized GL_RGBA gives null. The resource pool takes both its allocation arguments
// and its size estimates from this row, so a format without one cannot be pooled.
const TextureFormat* find_texture_format(GLenum internal_format)
{
    for (const TextureFormat& format : kTextureFormats) {
        if (format.internal_format == internal_format) {
            return &format;
        }
    }
    return nullptr;
}

// Matches on upload_type, since allocation_type cannot tell half floats from floats: both are
// allocated as GL_FLOAT. GL_HALF_FLOAT with 4 components gives GL_RGBA16F, GL_FLOAT with 4 gives
// GL_RGBA32F. With srgb set, GL_UNSIGNED_BYTE with 3 components gives GL_SRGB8, while 1 or 2
// components, or a wider type, give null. A new row must keep the combination of upload type,
// components and sRGB unique, or the earlier row hides it.
const TextureFormat* texture_format_for(GLenum upload_type, unsigned components, bool srgb)
{
    for (const TextureFormat& format : kTextureFormats) {
        // The encoding is reduced to sRGB or not. Normalised and floating-point rows both count as
        // not sRGB, and the upload type already separates those two.
        if (format.upload_type == upload_type && format.components == components &&
            (format.encoding == SAMPLE_SRGB) == srgb) {
            return &format;
        }
    }
    return nullptr;
}

// The caller must handle null: a type outside the four rows, such as GL_INT, has no match.
const SampleType* find_sample_type(GLenum type)
{
    for (const SampleType& sample : kSampleTypes) {
        if (sample.type == type) {
            return &sample;
        }
    }
    return nullptr;
}

// Searches by the format the caller gave, not by the stored one. This matters for the fix-ups:
// FORMAT_BGR finds a row stored as FORMAT_RGB with the red and blue swap set, whereas looking up
// that stored format afterwards finds the plain RGB row and loses the swap.
const PackedLayout* find_packed_layout(KelvoPixelFormat format)
{
    for (const PackedLayout& layout : kPackedLayouts) {
        if (layout.format == format) {
            return &layout;
        }
    }
    return nullptr;
}

// Compares the id field instead of indexing with it, so a value outside the enumeration gives null
// and not a read past the table.
const PlanarLayout* find_planar_layout(PlanarLayoutId id)
{
    for (const PlanarLayout& layout : kPlanarLayouts) {
        if (layout.id == id) {
            return &layout;
        }
    }
    return nullptr;
}

// Relies on the 8-bit three-plane row staying first in kPlanarLayouts; a row inserted before it
// would silently change the default.
const PlanarLayout& planar_8bit_layout()
{
    return kPlanarLayouts[0];
}

// The whole name must match, including case: "nv12" is found, "NV12" is not. A null name matches
// no row, because the test comes before strcmp, which must not be given null.
const NamedPlanarFormat* find_named_planar_format(const char* name)
{
    for (const NamedPlanarFormat& format : kNamedPlanarFormats) {
        if (name != nullptr && strcmp(format.name, name) == 0) {
            return &format;
        }
    }
    return nullptr;
}

// Follows the same rules as the planar lookup, but over a separate table: a planar name such as
// "nv12" gives null here, so a caller with an unknown name has to try both.
const NamedPackedFormat* find_named_packed_format(const char* name)
{
    for (const NamedPackedFormat& format : kNamedPackedFormats) {
        if (name != nullptr && strcmp(format.name, name) == 0) {
            return &format;
        }
    }
    return nullptr;
}

} // namespace kelvo
