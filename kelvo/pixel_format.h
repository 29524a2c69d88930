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

// One layout of a Y'CbCr image in client memory: its planes, what each
// plane holds, and how wide a sample is. Planes are numbered Y' first.
struct PlanarLayout {
    const char* name;
    unsigned planes;              // 3: Y', Cb, Cr; 2: Y' and interleaved CbCr
    unsigned plane_components[3]; // samples per texel of each plane (1, or 2 for CbCr)
    GLenum sample_type;           // of every plane
    size_t sample_bytes;          // in client memory
    unsigned bits;                // significant bits per sample (8, 10, 12, 16)
};

// The layout of YCbCrInput's planes: three planes of 8-bit samples.
const PlanarLayout& planar_8bit_layout();

} // namespace kelvo

#endif
