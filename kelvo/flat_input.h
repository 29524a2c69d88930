// Graph source for packed images: one plane of interleaved components (RGB,
// RGBA, BGR, BGRA, two- or one-component) in client memory, uploaded into a
// 2D texture from the chain's resource pool. Red/blue swap and grey expansion
// happen in the shader, so BGR(A) and greyscale need no client-side copy.
//
// Each frame's pixels go into a texture newly taken from the pool (never
// updated in place): invalidate_pixel_data() hands the old one back, and the
// first set_gl_state() of the next render uploads the current pixels.
//
// Everything that touches GL runs on the GL worker thread with a context
// current; set_pixel_data() touches no GL state and may be called from
// another thread while no render of the chain runs.
#ifndef KELVO_FLAT_INPUT_H
#define KELVO_FLAT_INPUT_H

#include "kelvo/effect.h"
#include "kelvo/image_format.h"
#include "kelvo/input_precision.h"

#include <epoxy/gl.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvo {

class ResourcePool;

class FlatInput : public Input, public InputPrecision {
public:
    // type is GL_UNSIGNED_BYTE, GL_UNSIGNED_SHORT, GL_HALF_FLOAT or GL_FLOAT,
    // pixel_format one of KelvoPixelFormat (consistency checks: programming
    // errors of the creating code). BGR(A) layouts are stored as RGB(A) with
    // a red/blue swap in the shader, FORMAT_GRAYSCALE as FORMAT_R with red
    // copied into green and blue. A size of 0 or beyond the GL's texture limit
    // is not checked here: rendering logs it and binds no texture.
    FlatInput(ImageFormat format, KelvoPixelFormat pixel_format, GLenum type, unsigned width,
              unsigned height);
    ~FlatInput() override;

    // True when the context that initialised the library can sample the
    // texture that pixels of this layout and type go into; otherwise false
    // with one log line naming the missing format (also for a layout or
    // type the input does not take). For the creating code to ask before it
    // creates. Any thread after init_kelvo.
    static bool formats_supported(KelvoPixelFormat pixel_format, GLenum type);

    // InputPrecision: 16-bit codes and single-precision floats need float
    // intermediates (half floats fit half-float ones). The input never
    // clips, so the output's depth changes nothing here.
    bool needs_float_intermediates() const override;
    void inform_output_is_8bit(bool) override {}

    std::string effect_type_id() const override { return "FlatInput"; }
    bool is_single_texture() const override { return true; }
    AlphaHandling alpha_handling() const override;

    // True when the texture can decode the sRGB curve on sampling: sRGB
    // textures supported, 8-bit components, RGB or postmultiplied RGBA
    // layout (BGR variants included), linear or sRGB gamma. Asked at
    // finalisation.
    bool can_output_linear_gamma() const override;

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

    std::string output_fragment_shader() override;

    // Creates and fills the texture on the first call after construction or
    // after invalidate_pixel_data() dropped it, later calls only bind it; takes
    // one texture unit in every case. Does not upload the registered int
    // parameters (they steer the upload, not the shader). GL worker.
    void set_gl_state(GLuint glsl_program_num, const std::string& prefix, unsigned* sampler_num) override;

    // Pixels for the next upload: width x height pixels, rows tightly packed,
    // first row in memory at texture coordinate y = 0. Only the pointer is
    // kept (not owned); it must stay valid until the next render has
    // uploaded it. The overload must match the component type (consistency
    // check): unsigned char for GL_UNSIGNED_BYTE, uint16_t for
    // GL_UNSIGNED_SHORT and GL_HALF_FLOAT (IEEE half bit patterns), float for
    // GL_FLOAT. A null pointer is accepted; rendering then uploads zeros.
    void set_pixel_data(const unsigned char* pixels);
    void set_pixel_data(const uint16_t* pixels);
    void set_pixel_data(const float* pixels);
    // As above with rows row_stride bytes apart (0: tightly packed); bytes
    // in the padding of a row are never read. A stride accepts_row_stride()
    // refuses is a programming error of the caller (consistency check).
    void set_pixel_data(const unsigned char* pixels, size_t row_stride);
    void set_pixel_data(const uint16_t* pixels, size_t row_stride);
    void set_pixel_data(const float* pixels, size_t row_stride);
    // The pixels other (an input of the same size and format, in another
    // chain) was last given, for the next upload here, as if they had been
    // given to this input too; nothing when other has none. No GL state.
    void follow_pixel_data(const FlatInput& other);
    // Whether rows row_stride bytes apart (0: tightly packed) can carry this
    // input's rows: at least a row of pixels, and a whole number of
    // components.
    bool accepts_row_stride(size_t row_stride) const;
    // Bytes of one row of pixels, tightly packed.
    size_t get_row_bytes() const;

    // Hands the current texture back to the pool once pixels have been
    // supplied, so that the next render uploads them again; before the first
    // set_pixel_data() it keeps the texture. GL worker.
    void invalidate_pixel_data();

    // Uploads the current pixels now when the next set_gl_state() would
    // (no texture since the last invalidate_pixel_data()), so that the
    // owner of the pixels can bracket the read of its memory; after it the
    // render reads no client memory of this input. GL worker.
    void upload_pixel_data();

    // As invalidate_pixel_data(), but the current texture goes to the
    // caller instead of the pool: for a caller whose draws may still be
    // reading it, which hands it back to the pool (release_2d_texture) once
    // they have finished, so that the next upload never waits for them. 0
    // when there is no texture, or before the first set_pixel_data() (the
    // input keeps it then). GL worker.
    GLuint take_texture();

    // The current texture, 0 when none exists (for tests and debugging).
    GLuint get_texture_num() const { return texture_num; }

private:
    void set_pixel_pointer(const void* pixels, size_t row_stride);
    // Chooses formats, takes a texture from the pool and uploads into it.
    // Leaves texture_num 0 when no texture can be made.
    void create_texture();
    // Hands the current texture back (or deletes it when it is our own).
    void release_texture();

    ImageFormat image_format;
    KelvoPixelFormat pixel_format;
    GLenum type;
    // Part of the exported layout, always 0: uploads read client memory, with
    // no pixel-unpack buffer bound (the library never leaves one bound).
    GLuint pbo;
    GLuint texture_num;
    int output_linear_gamma;
    int needs_mipmaps;
    unsigned width;
    unsigned height;
    const void* pixel_data;
    bool has_pixel_data;
    ResourcePool* resource_pool;
    bool fixup_swap_rb;
    bool fixup_red_to_grayscale;
    // Bytes from one row to the next in pixel_data.
    size_t row_stride;
};

} // namespace kelvo

#endif
