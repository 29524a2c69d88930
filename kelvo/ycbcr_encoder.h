// The counterpart of YCbCrInput: encodes an R'G'B' picture held in a GL
// texture (a chain's output, gamma-encoded as the decode delivers it) into
// Y'CbCr planes on the GPU and reads them back into client memory. It takes
// the decoder's own description (YCbCrFormat, YCbCrDelivery, PlanarLayout)
// and its numbers (ycbcr_coding.h), so that what one writes the other reads
// back as the same picture.
//
// Luma is the picture's Y' per pixel, rounded to the nearest code. Chroma
// is not a low-pass of the picture's: it is the plane whose decode (bilinear
// interpolation at the siting, edges clamped, as YCbCrInput samples it) is
// closest in the least-squares sense to the picture's chroma, solved
// separably per axis. The fit along an axis, (B^T B)^-1 B^T for the
// interpolation B, is applied as its two factors, both computed on the CPU
// once and held as tables of taps per chroma sample: B^T gathers a handful
// of luma samples into each chroma sample, and the inverse of the
// tridiagonal B^T B spreads over the chroma samples around it (cut where the
// tails sum to less than an eighth of a code). Only the gather reads luma
// samples: the rest of the work is done at the chroma planes' size. A picture that came from a decode of planes
// therefore encodes back into those planes. Nothing is clipped to the RGB
// cube: only the codes are held to 0..2^bits - 1.
//
// Passes: Y' codes into the luma plane's texture (R8/R16, or where the width
// allows two or four samples to a texel, RG or RGBA of the same bytes, as
// the chroma planes' too), drawn by the gather where a gather texel's
// window covers whole luma texels of one or two rows (the chroma plane's
// size times the subsampling is the picture's, and the luma texel is as
// wide as the gather's): the picture, the largest texture, is then read
// once, and two rows go to two textures of the chroma plane's height that
// the read-back interleaves; B^T across and down in one gather from the
// picture into a float texture of the chroma size (R'G'B' summed, then
// turned into Cb and Cr once; RG32F, or where the chroma width is even two
// columns to an RGBA32F texel, so that the solves fetch two at once); the
// inverse Gram matrix down into a second such texture (left out where it
// is the identity, as for vertically unsubsampled chroma); then across,
// rounded into the chroma planes at once (two render targets), or into one
// two-channel plane for interleaved chroma. A solve's rows inside the
// edges, one window of the same weights, are drawn apart with the weights
// as constants (the same sums without the table's fetches; a draw of their
// own, as a software rasteriser runs both sides of a branch). All
// textures, framebuffers and programs come from the resource pool at the
// first render and are kept until the encoder is destroyed, so a steady
// stream of frames creates no GL object and allocates nothing.
//
// Needs GLSL 1.30 or GLSL ES 3.00 (integer texel fetches). Everything that
// touches GL runs on the GL worker thread with the context current (the
// same context for every call and for the destructor); the size and stride
// questions touch no GL and may be asked from any thread.
#ifndef KELVO_YCBCR_ENCODER_H
#define KELVO_YCBCR_ENCODER_H

#include "kelvo/image_format.h"
#include "kelvo/pixel_format.h"
#include "kelvo/ycbcr_input.h"

#include <epoxy/gl.h>

#include <cstddef>
#include <string>
#include <vector>

namespace kelvo {

class ResourcePool;

// How chroma is fitted to the picture's. Least squares is the encoder's
// answer; the others exist to measure it against.
enum ChromaFit : int {
    CHROMA_FIT_LEAST_SQUARES = 0, // the decode's best approximation of the picture
    CHROMA_FIT_BOX = 1,           // the plain mean of each block's luma samples, siting ignored
    CHROMA_FIT_BACK_PROJECTION = 2, // the box mean, then a number of back-projection steps per axis
};

class YCbCrEncoder {
public:
    // width and height are the picture's (the luma plane's) size; the
    // chroma planes are sized as YCbCrInput sizes them for the same
    // description. Nothing is checked here: render() refuses what cannot be
    // encoded. The pool is not owned and must outlive the encoder.
    YCbCrEncoder(ResourcePool* resource_pool, const YCbCrFormat& ycbcr_format, unsigned width, unsigned height,
                 const YCbCrDelivery& delivery = textbook_ycbcr_delivery(),
                 const PlanarLayout& layout = planar_8bit_layout());
    // Hands every GL object back to the pool. GL worker.
    ~YCbCrEncoder();

    YCbCrEncoder(const YCbCrEncoder&) = delete;
    YCbCrEncoder& operator=(const YCbCrEncoder&) = delete;

    // True when the context that initialised the library can render the
    // layout's plane textures and the encoder's float intermediates and can
    // fetch from a float picture; otherwise false with one log line naming
    // the missing format. Any thread after init_kelvo.
    static bool formats_supported(const PlanarLayout& layout);

    // Before the first render only (false, logged, afterwards): the chroma
    // fit, and for back-projection its number of steps per axis.
    bool set_chroma_fit(ChromaFit fit, unsigned back_projection_steps = 0);

    // Encodes the picture in picture_texture, a texture of at least width x
    // height whose RGB channels hold R'G'B' (texel row 0 is picture row 0;
    // alpha is ignored): the planes' textures hold the codes afterwards.
    // Sets the texture's minification filter to GL_LINEAR (as the chain does
    // with the textures it reads), so that it is complete without mipmaps.
    // The first call takes the GL objects from the pool. False with a log
    // line, and nothing drawn, for a description or size the encoder cannot
    // encode, a texture that is 0 or too small, or a context without the
    // formats; what an earlier render set up stays usable. GL worker.
    bool render(GLuint picture_texture);

    // Reads the planes of the last render into client memory: Y', then Cb
    // and Cr, or for a two-plane layout Y' and the interleaved CbCr plane
    // (cr and its stride are ignored). Samples as the layout stores them
    // (16-bit words in host order, codes shifted up for high-bit layouts),
    // each row at its stride in bytes (0: tightly packed); bytes in a row's
    // padding are left untouched. False with a log line, nothing written,
    // before a render or for a null plane or a stride accepts_plane_stride()
    // refuses. GL worker.
    bool read_planes(void* y, size_t y_stride, void* cb, size_t cb_stride, void* cr = nullptr,
                     size_t cr_stride = 0);

    // render() then read_planes().
    bool encode(GLuint picture_texture, void* y, size_t y_stride, void* cb, size_t cb_stride, void* cr = nullptr,
                size_t cr_stride = 0);

    // Size in texels of plane 0 (Y'), 1 (Cb, or the CbCr pairs of a
    // two-plane layout) or 2 (Cr); 0 for a plane the layout does not have.
    unsigned get_plane_width(unsigned plane) const;
    unsigned get_plane_height(unsigned plane) const;
    // Bytes of one row of the plane's samples, tightly packed.
    size_t get_plane_row_bytes(unsigned plane) const;
    // Whether stride (bytes, 0 for tightly packed) can carry rows of the
    // plane: at least its row of samples and a whole number of samples.
    bool accepts_plane_stride(unsigned plane, size_t stride) const;

    const PlanarLayout& get_layout() const { return *layout; }

    // The texture holding a plane's codes after a render (as many samples
    // to a texel as get_luma_packing() or get_chroma_packing() say); 0
    // before. Where the gather draws two luma rows (get_gather_luma_rows()),
    // plane 0's holds its even rows and get_odd_luma_texture() its odd ones.
    GLuint get_plane_texture(unsigned plane) const { return plane < 3 ? plane_textures[plane] : 0; }
    GLuint get_odd_luma_texture() const { return odd_luma_texture; }
    // Luma rows the gather draws with each chroma row (1 or 2), 0 where Y'
    // has a pass of its own or before the first render. For measurements.
    unsigned get_gather_luma_rows() const { return prepared ? luma_rows : 0; }
    // Luma samples each chroma sample is fitted from, across (axis 0) and
    // down (axis 1); 0 before the first render. For measurements.
    unsigned get_chroma_taps(unsigned axis) const { return axis < 2 ? taps[axis] : 0; }
    // The passes' share of that: luma samples gathered into a chroma sample
    // along the axis, and chroma samples the second factor then spreads over
    // (1 where it is the identity); 0 before the first render.
    unsigned get_gather_taps(unsigned axis) const { return axis < 2 ? gather_taps[axis] : 0; }
    unsigned get_solve_taps(unsigned axis) const { return axis < 2 ? solve_taps[axis] : 0; }
    // Samples to a texel of the luma plane's texture (1, 2 or 4) and of the
    // chroma planes' (1, 2 or 4; pairs for interleaved chroma); 0 before
    // the first render.
    unsigned get_luma_packing() const { return prepared ? luma_pack : 0; }
    unsigned get_chroma_packing() const { return prepared ? chroma_pack : 0; }

private:
    // Checks everything a render needs that does not depend on the picture
    // texture; false with a log line.
    bool check_description() const;
    // What the stages of prepare() hand on (ycbcr_encoder_internal.h).
    struct Setup;
    // Takes every GL object and uploads the fit tables; on failure hands
    // back what it took. GL worker.
    bool prepare();
    // Its stages, in order. The fit's factors per axis and component and
    // the taps they take; no GL.
    void fit_axes(Setup* setup);
    // Samples to a texel of the planes and of the chroma intermediates, and
    // whether the gather draws Y' (not where luma_pass says it has a pass
    // of its own).
    void choose_packing(Setup* setup, bool luma_pass);
    // The planes' textures and framebuffers and the intermediates', then
    // the fit tables; false with a log line (what was taken is kept for
    // release_gl_objects()).
    bool take_textures(const Setup& setup);
    bool take_fit_tables(const Setup& setup);
    // Every program, the interior/edge split of each pass with them; false
    // with a log line when one did not compile.
    bool compile_programs(const Setup& setup);
    std::string program_constants(const Setup& setup) const;
    void compile_gather_programs(const Setup& setup, const std::string& vertex, const std::string& header,
                                 const std::string& constants);
    void compile_solve_programs(const Setup& setup, const std::string& vertex, const std::string& header,
                                const std::string& constants);
    // Sampler units and position attributes, once after linking.
    void bind_program_inputs();
    void release_gl_objects();
    bool check_picture_texture(GLuint picture_texture) const;
    // One quad over the whole target with program, whose position
    // attribute is at position.
    void draw_pass(GLuint program, GLint position, GLuint fbo, unsigned width, unsigned height);
    // The same over the target's columns x0 up to x1 (exclusive) only, or
    // its rows y0 up to y1, or both.
    void draw_pass(GLuint program, GLint position, GLuint fbo, unsigned x0, unsigned x1, unsigned height);
    void draw_rows(GLuint program, GLint position, GLuint fbo, unsigned width, unsigned y0, unsigned y1);
    void draw_region(GLuint program, GLint position, GLuint fbo, unsigned x0, unsigned x1, unsigned y0, unsigned y1);
    // Binds a factor's tables to two units (Cr's is Cb's where both are
    // sited alike).
    void bind_tables(unsigned factor, GLenum cb_unit, GLenum cr_unit);
    // render()'s passes after the luma plane's: the gather, then the
    // solves down (where needed) and across into the chroma planes.
    void draw_gather(unsigned chroma_texels);
    void draw_solves(unsigned chroma_texels);
    bool read_plane(unsigned plane, void* data, size_t stride);
    // rows rows of the framebuffer's texture, texture_width texels of
    // texel_bytes each in format, into out at stride.
    void read_rows(GLuint fbo, const TextureFormat* format, unsigned texture_width, size_t texel_bytes,
                   unsigned rows, unsigned char* out, size_t stride);

    ResourcePool* resource_pool;
    YCbCrFormat ycbcr_format;
    YCbCrDelivery delivery;
    const PlanarLayout* layout;
    unsigned width, height;
    unsigned widths[3], heights[3];
    ChromaFit fit;
    unsigned back_projection_steps;

    bool prepared;
    bool rendered;
    GLuint plane_textures[3];
    GLuint plane_fbos[3];
    // Luma samples to a texel of plane 0's texture, and chroma samples (or
    // CbCr pairs) to a texel of the chroma planes'.
    unsigned luma_pack, chroma_pack;
    // The gathered and solved chroma hold two columns to an RGBA32F texel
    // (even widths), else one to an RG32F texel.
    bool pair_columns;
    // Both chroma planes of a three-plane layout as the two render targets
    // of the last pass; 0 for interleaved chroma.
    GLuint split_fbo;
    // Luma rows the gather draws with each chroma row: 0 (Y' has a pass of
    // its own), 1 (into plane 0's texture) or 2 (the even rows into plane
    // 0's texture, the odd ones into odd_luma_texture, both of the chroma
    // plane's height).
    unsigned luma_rows;
    GLuint odd_luma_texture, odd_luma_fbo;
    // B^T gathered across and down; the inverse Gram matrix applied down
    // (0 where that is the identity). Chroma size. gather_luma_fbo draws
    // into the gathered texture and the luma rows.
    GLuint gathered_texture, gathered_fbo;
    GLuint gather_luma_fbo;
    GLuint solved_texture, solved_fbo;
    // The fit tables, [gather across, gather down, solve down, solve
    // across][Cb, Cr]; Cr's is 0 where it would equal Cb's (both sited
    // alike).
    GLuint tap_textures[4][2];
    unsigned taps[2];
    unsigned gather_taps[2];
    unsigned solve_taps[2];
    // Programs: luma; gather; solve down (0 where left out); solve across
    // into the chroma planes, from the tables, and where the chroma planes
    // pack, for the texels kernel_columns[0] up to [1] (exclusive), from
    // the constants of their common window (0 for none).
    GLuint luma_program, gather_program, solve_down_program, solve_across_program, kernel_program;
    unsigned kernel_columns[2];
    // The solve down of rows kernel_rows[0] up to [1] from the constants of
    // their common window (0 for none).
    GLuint down_kernel_program;
    unsigned kernel_rows[2];
    // The gather of the texels in columns gather_region[0] up to [1] and
    // rows [2] up to [3] from the constants of their common windows (0 for
    // none).
    GLuint gather_kernel_program;
    unsigned gather_region[4];
    // Their position attributes, looked up once after linking.
    GLint position_attributes[7];
    // Rows of the RGBA read-back, for a GLES context that reads only RGBA.
    std::vector<unsigned char> read_row;
};

} // namespace kelvo

#endif
