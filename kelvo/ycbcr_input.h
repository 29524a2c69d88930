// Graph source for Y'CbCr images in client memory: three planes (Y', Cb,
// Cr) or two (Y' and interleaved Cb, Cr pairs), of 8-bit samples or of
// 10- to 16-bit codes in 16-bit words, the chroma planes possibly
// subsampled. Each plane goes into its own texture from the chain's
// resource pool (one channel, two for interleaved chroma, 16-bit normalised
// for codes of more than 8 bits); the snippet removes the code-value
// offsets, scales to nominal range and decodes to RGB with a matrix
// computed on the CPU. Described layouts of 8 and 16 bits read Y' texel by
// texel and interpolate chroma in the shader, bilinearly at the siting
// with the position clamped to the edge samples (what YCbCrEncoder fits
// to), so that a decode is exact to single precision; 10 and 12 bits (where
// GL's filter is within a tenth of a code), the classic delivery, and any
// delivery where the shading language has no texel fetches, sample through
// GL's bilinear filter. Offsets and scales follow
// the layout's depth and alignment, so that every code means at its depth
// what the same code shifted down to 8 bits means to the 8-bit path. A
// described input drawn at another size than its own reads the nearest
// luma sample (and the chroma that sample is given).
//
// The classic delivery, which existing hosts rely on: the image is mirrored
// vertically compared with a flat input (output row k shows plane row
// height - 1 - k), red and blue are exchanged (the red channel carries the
// decoded blue and vice versa), chroma planes are rounded down and the
// chroma gain keeps a 224/219 factor. A YCbCrDelivery chosen at construction
// gives the textbook decode instead, upright and in RGB order, with chroma
// planes rounded up so that odd sizes keep their last chroma row and column.
//
// Everything that touches GL runs on the GL worker thread with a context
// current; set_pixel_data() touches no GL state and may be called from
// another thread while no render of the chain runs.
#ifndef KELVO_YCBCR_INPUT_H
#define KELVO_YCBCR_INPUT_H

#include "kelvo/effect.h"
#include "kelvo/image_format.h"
#include "kelvo/input_precision.h"
#include "kelvo/pixel_format.h"

#include <Eigen/Core>
#include <epoxy/gl.h>

#include <cstddef>
#include <string>

namespace kelvo {

class ResourcePool;

// How a YCbCrInput lays out its planes and delivers its colour. The default
// is the classic delivery described above.
struct YCbCrDelivery {
    bool mirror_rows = true;       // plane row 0 at tc.y = 1 instead of 0
    bool swap_red_blue = true;     // decoded blue in the red channel and vice versa
    bool classic_chroma_gain = true; // 224/219 chroma factor instead of the textbook 1
    bool round_chroma_up = false;  // chroma planes of ceil(size / subsampling) instead of floor
};

// The delivery a host gets when it describes its stream: textbook decode,
// upright, RGB order, every chroma sample kept.
YCbCrDelivery textbook_ycbcr_delivery();

class YCbCrInput : public Input, public InputPrecision {
public:
    // width and height are the luma size; each chroma plane is
    // width / chroma_subsampling_x by height / chroma_subsampling_y samples
    // (rounded down, or up when the delivery says so). Both subsampling
    // factors must be at least 1 (consistency check). Sizes are not checked
    // here: a plane of size 0 or beyond the GL's texture limit is logged at
    // rendering and left unbound. The classic delivery of the 8-bit
    // three-plane layout keeps its own shader text; every other combination
    // decodes through the general one (which honours each field of the
    // delivery).
    YCbCrInput(const ImageFormat& image_format, const YCbCrFormat& ycbcr_format, unsigned width,
               unsigned height, const YCbCrDelivery& delivery = YCbCrDelivery(),
               const PlanarLayout& layout = planar_8bit_layout());
    ~YCbCrInput() override;

    // True when the context that initialised the library can sample every
    // texture format that layout needs with that delivery; otherwise false
    // with one log line naming the missing format. For the creating code to
    // ask before it creates (an input made anyway renders its planes empty).
    // Any thread after init_kelvo.
    static bool formats_supported(const PlanarLayout& layout, const YCbCrDelivery& delivery);

    // InputPrecision: codes of more than 10 bits need float intermediates;
    // an output that is not 8-bit turns the clipping to the RGB cube off
    // (the classic delivery never clips).
    bool needs_float_intermediates() const override { return layout->bits > 10; }
    void inform_output_is_8bit(bool output_is_8bit) override { clip_to_rgb_cube = output_is_8bit; }

    std::string effect_type_id() const override { return "YCbCrInput"; }
    AlphaHandling alpha_handling() const override { return OUTPUT_BLANK_ALPHA; }
    bool can_output_linear_gamma() const override { return false; }

    unsigned get_width() const override { return width; }
    unsigned get_height() const override { return height; }
    Colorspace get_color_space() const override { return image_format.color_space; }
    GammaCurve get_gamma_curve() const override { return image_format.gamma_curve; }
    float get_peak_luminance() const override { return image_format.peak_luminance; }
    // A new format for the pixels (the host's colour description); only
    // before the chain is finalised.
    void set_image_format(const ImageFormat& format) { image_format = format; }

    // Takes the chain's resource pool. Called once by the chain.
    void inform_added(EffectChain* chain) override;

    // The decoding constants followed by the sampling snippet. Asked at
    // program assembly; a luma_coefficients value outside the enumeration is
    // a programming error (consistency check).
    std::string output_fragment_shader() override;

    // Creates and fills the plane textures on the first call after
    // construction or after invalidate_pixel_data() dropped them, later calls
    // only bind them. Takes three texture units. GL worker.
    void set_gl_state(GLuint glsl_program_num, const std::string& prefix, unsigned* sampler_num) override;

    // Plane pointers for the next upload: each plane holds its width x height
    // bytes (see the constructor), rows tightly packed, first row first. Only
    // the pointers are kept (not owned); they must stay valid until the next
    // render has uploaded them. A null plane is accepted; rendering then fills
    // it with the code of black (luma) or of zero chroma.
    void set_pixel_data(const unsigned char* y, const unsigned char* cb, const unsigned char* cr);
    // As above with the row length of each plane in bytes (samples); 0 means
    // tightly packed. A pitch accepts_plane_stride() refuses is a
    // programming error of the caller (consistency check): hosts are checked
    // before.
    void set_pixel_data(const unsigned char* y, unsigned y_pitch, const unsigned char* cb, unsigned cb_pitch,
                        const unsigned char* cr, unsigned cr_pitch);
    // The planes of any layout, each with its row stride in bytes (0:
    // tightly packed): Y', then Cb and Cr, or for a two-plane layout Y' and
    // the interleaved CbCr plane (cr and its stride are ignored). Samples
    // as the layout says, rows first row first; bytes in the padding of a
    // row are never read. Strides as for set_pixel_data.
    void set_plane_data(const void* y, size_t y_stride, const void* cb, size_t cb_stride, const void* cr = nullptr,
                        size_t cr_stride = 0);
    // Whether stride (bytes, 0 for tightly packed) can carry rows of the
    // plane: at least the plane's row of samples and a whole number of
    // samples.
    bool accepts_plane_stride(unsigned plane, size_t stride) const;

    const YCbCrDelivery& get_delivery() const { return delivery; }

    // Hands the plane textures back to the pool once planes have been
    // supplied, so that the next render uploads them again; before the first
    // set_pixel_data() it keeps them. GL worker.
    void invalidate_pixel_data();

    // Uploads every plane now that the next set_gl_state() would (no
    // texture since the last invalidate_pixel_data()), so that the owner of
    // the planes can bracket the read of its memory. GL worker.
    void upload_pixel_data();

    // Size in texels of plane 0 (Y'), 1 (Cb, or the CbCr pairs of a
    // two-plane layout) or 2 (Cr); 0 for a plane the layout does not have.
    unsigned get_plane_width(unsigned plane) const { return plane < layout->planes ? widths[plane] : 0; }
    unsigned get_plane_height(unsigned plane) const { return plane < layout->planes ? heights[plane] : 0; }
    // Bytes of one row of the plane's samples, tightly packed.
    size_t get_plane_row_bytes(unsigned plane) const;
    const PlanarLayout& get_layout() const { return *layout; }

    // As invalidate_pixel_data(), but the plane textures go to the caller
    // instead of the pool, into textures (room for three): for a caller
    // whose draws may still be reading them, which hands them back to the
    // pool once they have finished. Answers how many it wrote; 0 before the
    // first set_pixel_data() (the input keeps them then). GL worker.
    unsigned take_textures(GLuint* textures);

    // The planes other (an input of the same description, in another chain)
    // was last given, with their strides, for the next upload here, as if
    // they had been given to this input too; nothing when other has none.
    // No GL state.
    void follow_pixel_data(const YCbCrInput& other);

    // The texture of a plane, 0 when none exists (for tests and debugging).
    GLuint get_texture_num(unsigned plane) const { return texture_nums[plane]; }

private:
    // Takes the plane's texture from the pool and uploads into it; leaves
    // the texture 0 when none can be made.
    void create_plane_texture(unsigned plane);
    bool is_classic_delivery() const;
    // The shader text of every delivery but the classic one.
    std::string frag_shader_with_mapping(const Eigen::Matrix3d& inv_ycbcr_matrix, double luma_offset,
                                         double luma_scale, double chroma_offset, double chroma_scale) const;
    // Of those, the text that fetches texels and interpolates chroma itself.
    std::string frag_shader_exact(const Eigen::Matrix3d& inv_ycbcr_matrix, double luma_offset, double luma_scale,
                                  double chroma_offset, double chroma_scale) const;

    ImageFormat image_format;
    YCbCrFormat ycbcr_format;
    // Part of the exported layout, always 0: uploads read client memory, with
    // no pixel-unpack buffer bound (the library never leaves one bound).
    GLuint pbos[3];
    GLuint texture_nums[3];
    int needs_mipmaps; // accepted for the chain's sake; the planes never carry mipmaps
    bool has_pixel_data;
    unsigned width, height;
    unsigned widths[3], heights[3];
    const unsigned char* pixel_data[3];
    unsigned pitches[3];
    ResourcePool* resource_pool;
    YCbCrDelivery delivery;
    const PlanarLayout* layout;
    // Told by the chain; on until then, which is the 8-bit picture's answer.
    bool clip_to_rgb_cube;
};

} // namespace kelvo

#endif
