// Every pixel format the library knows, one row each, in three tables read
// by the inputs and the resource pool: the GL texture formats (what the pool
// allocates and how big it is, what an upload goes into), the sample types
// of client memory, and the layouts of host images in client memory (packed
// for flat inputs, planar or semi-planar for Y'CbCr inputs). A new format is
// a new row here; its users find it by what they need (components, sample
// type, sRGB decoding), not by a switch of their own.
//
// Plain data and lookups: no GL calls, any thread. A floor above the format
// vocabulary only: it includes image_format.h and GL's enums, nothing else
// of the library.
#ifndef KELVO_PIXEL_FORMAT_H
#define KELVO_PIXEL_FORMAT_H

#include "kelvo/image_format.h"

#include <epoxy/gl.h>

#include <cstddef>

namespace kelvo {

// How a texture's sampler turns stored components into numbers.
enum SampleEncoding : int {
    SAMPLE_UNORM = 0, // unsigned integers normalised to 0..1
    SAMPLE_FLOAT = 1, // floating point as stored
    SAMPLE_SRGB = 2,  // 8-bit codes decoded through the sRGB curve to linear light
};

// One GL texture format.
struct TextureFormat {
    GLenum internal_format;
    // Client format and type that allocating level 0 without data passes.
    GLenum format;
    GLenum allocation_type;
    // The client sample type an input uploads into it (GL_HALF_FLOAT pixels
    // go into half-float textures although they are allocated as GL_FLOAT).
    GLenum upload_type;
    unsigned components;      // 1 (R) to 4 (RGBA)
    unsigned bits;            // per stored component
    size_t bytes_per_texel;   // the pool's size estimate
    SampleEncoding encoding;
    const char* name;         // as GL's headers spell it, for log lines
};

// The row of internal_format; null for a format the library does not make.
const TextureFormat* find_texture_format(GLenum internal_format);

// The texture that takes components-wide pixels of upload_type, decoded
// through the sRGB curve when srgb is set; null when there is none.
const TextureFormat* texture_format_for(GLenum upload_type, unsigned components, bool srgb);

// One client sample type.
struct SampleType {
    GLenum type;          // GL_UNSIGNED_BYTE, GL_UNSIGNED_SHORT, GL_HALF_FLOAT, GL_FLOAT
    size_t bytes;         // in client memory
    unsigned bits;        // significant bits a sample can carry
    bool is_float;
};

// The row of type; null for a type the inputs do not take.
const SampleType* find_sample_type(GLenum type);

// One component layout of a flat input's client memory (KelvoPixelFormat).
// Layouts that differ only in component order are kept as one stored
// layout plus a fix-up the snippet makes.
struct PackedLayout {
    KelvoPixelFormat format;  // as given by the creating code
    KelvoPixelFormat stored;  // as the flat input keeps it
    unsigned components;      // per pixel in memory
    GLenum upload_format;     // GL_RGB, GL_RGBA, GL_RG or GL_RED
    bool swap_red_blue;       // the snippet exchanges red and blue
    bool red_to_grayscale;    // the snippet copies red into green and blue
    AlphaType alpha;          // what the pixels' alpha is (ALPHA_BLANK: none)
    // An 8-bit sRGB texture may decode it: RGB and postmultiplied RGBA
    // (premultiplied colour is not on the curve; one or two components have
    // no sRGB texture).
    bool srgb_decodable;
};

// The row of format; null for a value outside KelvoPixelFormat.
const PackedLayout* find_packed_layout(KelvoPixelFormat format);

// The layouts of Y'CbCr images in client memory. Chroma subsampling is not
// part of a layout (YCbCrFormat carries it): yuv420p10le and yuv444p10le
// share PLANAR_10BIT, nv12, nv16 and nv24 share SEMIPLANAR_8BIT.
enum PlanarLayoutId : int {
    PLANAR_8BIT = 0,        // three planes of bytes (yuv420p, yuv422p, yuv444p)
    PLANAR_10BIT = 1,       // three planes of 16-bit little-endian words, codes in the low bits (...p10le)
    PLANAR_12BIT = 2,       // the same with 12-bit codes (...p12le)
    PLANAR_16BIT = 3,       // the same with 16-bit codes (...p16le)
    SEMIPLANAR_8BIT = 4,    // Y' plane and one plane of Cb, Cr byte pairs (nv12, nv16, nv24)
    SEMIPLANAR_10BIT = 5,   // the same in 16-bit words, codes in the high bits (p010le, p210le, p410le)
    SEMIPLANAR_12BIT = 6,   // 12-bit codes in the high bits (p012le)
    SEMIPLANAR_16BIT = 7,   // 16-bit codes (p016le, p216le, p416le)
};

// One layout of a Y'CbCr image in client memory: its planes, what each
// plane holds, and how wide a sample is. Planes are numbered Y' first.
// Words of 16 bits are in the host's byte order (little-endian wherever the
// library builds).
struct PlanarLayout {
    const char* name;
    unsigned planes;              // 3: Y', Cb, Cr; 2: Y' and interleaved CbCr
    unsigned plane_components[3]; // samples per texel of each plane (1, or 2 for CbCr)
    GLenum sample_type;           // of every plane
    size_t sample_bytes;          // in client memory
    unsigned bits;                // significant bits per sample (8, 10, 12, 16)
    // Bits below the code in each sample: 0 for codes in the low bits,
    // sample_bytes * 8 - bits for codes in the high bits (p010le).
    unsigned shift;
    PlanarLayoutId id;
};

// The row of id; null for a value outside PlanarLayoutId.
const PlanarLayout* find_planar_layout(PlanarLayoutId id);

// The layout of YCbCrInput's planes unless one is chosen: three planes of
// 8-bit samples.
const PlanarLayout& planar_8bit_layout();

// Host pixel formats by the names ffmpeg's -pix_fmt gives them, so that a
// caller holding such a name finds what to create: a Y'CbCr layout with its
// chroma subsampling, or a packed layout with its sample type.
struct NamedPlanarFormat {
    const char* name;              // "yuv420p10le", "p010le", "nv12", ...
    PlanarLayoutId layout;
    unsigned chroma_subsampling_x; // luma columns per chroma column
    unsigned chroma_subsampling_y; // luma rows per chroma row
};
struct NamedPackedFormat {
    const char* name;              // "rgba", "rgba64le", "rgbaf16le", "rgbaf32le"
    KelvoPixelFormat pixel_format;
    GLenum type;
    size_t bytes_per_pixel;
};

// Null for a name the tables do not hold.
const NamedPlanarFormat* find_named_planar_format(const char* name);
const NamedPackedFormat* find_named_packed_format(const char* name);

} // namespace kelvo

#endif
