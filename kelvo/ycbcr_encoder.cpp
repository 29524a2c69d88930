// The unit kelvo/ycbcr_encoder (ycbcr_encoder.h): the description's checks,
// the GL objects taken at the first render and handed back, the passes and
// the read-back. Its other stages are sources of their own, and every one
// logs as this unit: the fit along one axis in ycbcr_encoder_fit.cpp, the
// shader texts and programs in ycbcr_encoder_programs.cpp; what they share
// is in ycbcr_encoder_internal.h.
#define KELVO_SOURCE_UNIT "kelvo/ycbcr_encoder"
#include "kelvo/ycbcr_encoder.h"

#include "kelvo/diagnostics.h"
#include "kelvo/init.h"
#include "kelvo/log.h"
#include "kelvo/resource_pool.h"
#include "kelvo/util.h"
#include "kelvo/ycbcr_coding.h"
#include "kelvo/ycbcr_encoder_internal.h"

#include <Eigen/Core>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace kelvo {

using namespace encoder_fit;

namespace {

// The chain's full-screen quad: the pool keeps one buffer of these bytes per
// context for everyone who draws one.
const float kQuad[] = {
    0.0f, 1.0f,
    0.0f, 0.0f,
    1.0f, 1.0f,
    1.0f, 0.0f,
};

// A pooled texture, and with fbo a framebuffer on it; nothing once *ok is
// false, and *ok false when the pool has none.
void take_texture(ResourcePool* resource_pool, GLenum internal_format, unsigned w, unsigned h, GLuint* texture,
                  GLuint* fbo, bool* ok)
{
    // Calls can be chained on one flag: after the first failure the later ones do nothing, and
    // their handles keep the zero they had.
    if (!*ok) {
        return;
    }
    *texture = resource_pool->create_2d_texture(GLint(internal_format), GLsizei(w), GLsizei(h));
    if (*texture == 0) {
        *ok = false;
        return;
    }
    // These are the textures later passes fetch from: the tap tables and the float intermediates.
    // Fixed-point planes are rendered into and read back, never sampled here, so their filter is
    // left alone.
    if (fbo == nullptr || internal_format == GL_RG32F || internal_format == GL_RGBA32F) {
        glBindTexture(GL_TEXTURE_2D, *texture);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glBindTexture(GL_TEXTURE_2D, 0);
        check_error();
    }
    // When no framebuffer can be made the texture stays in *texture, so that release_gl_objects()
    // still hands it back.
    if (fbo != nullptr) {
        *fbo = resource_pool->create_fbo(*texture);
        *ok = *fbo != 0;
    }
}

// The format with one sample, or one CbCr pair, to a texel. It can be null, which
// formats_supported() checks before anything relies on it.
const TextureFormat* plane_format(const PlanarLayout& layout, unsigned plane)
{
    return texture_format_for(layout.sample_type, layout.plane_components[plane], false);
}

const char* plane_name(const PlanarLayout& layout, unsigned plane)
{
    return layout.planes == 2 && plane == 1 ? "CbCr" : plane == 0 ? "Y'" : plane == 1 ? "Cb" : "Cr";
}

// Process-wide and atomic, so it can be switched on another thread than the one that prepares an
// encoder.
std::atomic<bool> separate_luma(false);

} // namespace

// prepare() reads the switch, so an encoder that is already prepared keeps the passes it has.
void set_separate_luma_pass(bool separate)
{
    separate_luma = separate;
}

bool separate_luma_pass()
{
    return separate_luma;
}

// Makes no GL calls: the objects are taken by the first render(). The address of the caller's
// layout is kept, not a copy, so the layout and the pool must outlive the encoder.
YCbCrEncoder::YCbCrEncoder(ResourcePool* resource_pool, const YCbCrFormat& ycbcr_format, unsigned width,
                           unsigned height, const YCbCrDelivery& delivery, const PlanarLayout& layout)
    : resource_pool(resource_pool), ycbcr_format(ycbcr_format), delivery(delivery), layout(&layout), width(width),
      height(height), fit(CHROMA_FIT_LEAST_SQUARES), back_projection_steps(0), prepared(false), rendered(false),
      luma_pack(1), chroma_pack(1), pair_columns(false), split_fbo(0), luma_rows(0), odd_luma_texture(0),
      odd_luma_fbo(0), gathered_texture(0), gathered_fbo(0), gather_luma_fbo(0),
      solved_texture(0), solved_fbo(0), luma_program(0), gather_program(0), solve_down_program(0),
      solve_across_program(0), kernel_program(0), down_kernel_program(0), gather_kernel_program(0)
{
    gather_region[0] = gather_region[1] = gather_region[2] = gather_region[3] = 0;
    kernel_columns[0] = kernel_columns[1] = kernel_rows[0] = kernel_rows[1] = 0;
    widths[0] = width;
    heights[0] = height;
    // The chroma sizes are fixed here for good. A width of 5 at subsampling 2 gives 3 columns
    // rounded up and 2 rounded down; a subsampling of 0 gives 0, which check_description() refuses
    // later.
    widths[1] = widths[2] = ycbcr_chroma_plane_size(width, ycbcr_format.chroma_subsampling_x, delivery.round_chroma_up);
    heights[1] = heights[2] =
        ycbcr_chroma_plane_size(height, ycbcr_format.chroma_subsampling_y, delivery.round_chroma_up);
    for (unsigned plane = 0; plane < 3; ++plane) {
        plane_textures[plane] = 0;
        plane_fbos[plane] = 0;
    }
    for (unsigned i = 0; i < 2; ++i) {
        taps[i] = gather_taps[i] = solve_taps[i] = 0;
    }
    // -1 stands for a program without the attribute; draw_region() then sets up no vertex array.
    for (GLint& attribute : position_attributes) {
        attribute = -1;
    }
    // The first index is the factor: 0 gathers across, 1 gathers down, 2 solves down, 3 solves
    // across. The second is 0 for Cb and 1 for Cr.
    for (unsigned factor = 0; factor < 4; ++factor) {
        for (unsigned component = 0; component < 2; ++component) {
            tap_textures[factor][component] = 0;
        }
    }
}

YCbCrEncoder::~YCbCrEncoder()
{
    release_gl_objects();
}

// Tests the least an encode needs, with unpacked planes and two-component chroma. Wider texels are
// optional: choose_packing() tests those itself and does without them when they cannot be
// rendered.
bool YCbCrEncoder::formats_supported(const PlanarLayout& layout)
{
    const TextureFormat* needed[4] = { plane_format(layout, 0), plane_format(layout, 1),
                                       find_texture_format(GL_RG32F), find_texture_format(GL_RGBA32F) };
    for (unsigned i = 0; i < 4; ++i) {
        // The first three formats are render targets; the last, RGBA32F, holds the tap tables and
        // need only be sampled.
        const bool render = i < 3;
        const bool ok = needed[i] != nullptr && (render ? kelvo_texture_format_renderable(needed[i]->internal_format)
                                                        : kelvo_texture_format_sampleable(needed[i]->internal_format));
        if (!ok) {
            kelvo_log("YCbCrEncoder: the GL context cannot %s %s textures; the %s layout is refused\n",
                      render ? "render into" : "sample", needed[i] != nullptr ? needed[i]->name : "any", layout.name);
            return false;
        }
    }
    return true;
}

// The choice goes into the tables that prepare() builds, so it is refused once they exist. A
// refused call changes neither the fit nor the step count.
bool YCbCrEncoder::set_chroma_fit(ChromaFit chroma_fit, unsigned steps)
{
    if (prepared) {
        kelvo_log("YCbCrEncoder: the chroma fit is chosen before the first render; kept as it was\n");
        return false;
    }
    if (chroma_fit != CHROMA_FIT_LEAST_SQUARES && chroma_fit != CHROMA_FIT_BOX &&
        chroma_fit != CHROMA_FIT_BACK_PROJECTION) {
        kelvo_log("YCbCrEncoder: no chroma fit %d; kept as it was\n", int(chroma_fit));
        return false;
    }
    fit = chroma_fit;
    back_projection_steps = steps;
    return true;
}

// A two-plane layout answers 0 for plane 2, although widths[2] holds a value for it too.
unsigned YCbCrEncoder::get_plane_width(unsigned plane) const
{
    return plane < layout->planes ? widths[plane] : 0;
}

unsigned YCbCrEncoder::get_plane_height(unsigned plane) const
{
    return plane < layout->planes ? heights[plane] : 0;
}

// Counts the bytes of a tightly packed row: a CbCr plane of 960 pairs in 16-bit samples has 960 *
// 2 * 2 = 3840.
size_t YCbCrEncoder::get_plane_row_bytes(unsigned plane) const
{
    if (plane >= layout->planes) {
        return 0;
    }
    return size_t(widths[plane]) * layout->plane_components[plane] * layout->sample_bytes;
}

// 0 asks for tight rows. Any other stride must hold a row, keep each row on a sample boundary and,
// counted in samples, fit the signed 32-bit integer GL takes as a row length.
bool YCbCrEncoder::accepts_plane_stride(unsigned plane, size_t stride) const
{
    if (plane >= layout->planes) {
        return false;
    }
    return stride == 0 || (stride >= get_plane_row_bytes(plane) && stride % layout->sample_bytes == 0 &&
                           stride / layout->sample_bytes <= size_t(INT32_MAX));
}

// Runs at each render() until one has prepared the encoder. It settles what the later steps take
// for granted: known coefficients, non-zero subsampling, a pool and usable formats.
bool YCbCrEncoder::check_description() const
{
    // Only the return value matters here; fit_axes() computes the matrix again and can then ignore
    // the result.
    Eigen::Matrix3d matrix;
    if (!ycbcr_forward_matrix(ycbcr_format.luma_coefficients, delivery.classic_chroma_gain, &matrix)) {
        kelvo_log("YCbCrEncoder: no luma coefficients %d; nothing encoded\n", int(ycbcr_format.luma_coefficients));
        return false;
    }
    if (ycbcr_format.chroma_subsampling_x == 0 || ycbcr_format.chroma_subsampling_y == 0) {
        kelvo_log("YCbCrEncoder: chroma subsampling %u x %u; nothing encoded\n", ycbcr_format.chroma_subsampling_x,
                  ycbcr_format.chroma_subsampling_y);
        return false;
    }
    const float positions[4] = { ycbcr_format.cb_x_position, ycbcr_format.cb_y_position,
                                 ycbcr_format.cr_x_position, ycbcr_format.cr_y_position };
    for (float position : positions) {
        // Written as a negated range test so that a NaN, which fails both comparisons, is refused
        // as well.
        if (!(position >= 0.0f && position <= 1.0f)) {
            kelvo_log("YCbCrEncoder: chroma siting %g is outside 0..1; nothing encoded\n", double(position));
            return false;
        }
    }
    const unsigned max_size = max_texture_size();
    for (unsigned plane = 0; plane < layout->planes; ++plane) {
        // A picture 1 sample wide at subsampling 2, rounded down, has a chroma plane of width 0
        // and ends here. The sizes are in unpacked samples, so a packed texture is never larger
        // than what was tested.
        if (widths[plane] == 0 || heights[plane] == 0 || widths[plane] > max_size || heights[plane] > max_size) {
            kelvo_log("YCbCrEncoder: cannot make a %u x %u texture for the %s plane; nothing encoded\n",
                      widths[plane], heights[plane], plane_name(*layout, plane));
            return false;
        }
    }
    if (encoder_dialect_header().empty()) {
        kelvo_log("YCbCrEncoder: the GL context's shading language has no integer texel fetches (GLSL 1.30 or "
                  "GLSL ES 3.00 needed); nothing encoded\n");
        return false;
    }
    if (resource_pool == nullptr) {
        kelvo_log("YCbCrEncoder: no resource pool; nothing encoded\n");
        return false;
    }
    return formats_supported(*layout);
}

// Fits first, then packing, then textures, then programs, since each step builds on the one
// before. On failure everything taken is handed back and prepared stays false, so the next
// render() starts over.
bool YCbCrEncoder::prepare()
{
    // Where the gather would draw Y' but its targets cannot be had (a
    // context refusing a float and a fixed-point target together), Y' has
    // its pass again.
    Setup setup;
    // The first round follows the process-wide switch, the second forces a separate Y' pass. With
    // that pass luma_rows is 0, so a second failure cannot ask for another round and the loop is
    // never left without textures.
    for (bool luma_pass : { separate_luma_pass(), true }) {
        // Flags such as solve_down_needed are only ever set, so a second round needs a fresh
        // setup; the tap maxima in the members were zeroed by the release.
        setup = Setup();
        fit_axes(&setup);
        choose_packing(&setup, luma_pass);
        if (take_textures(setup) && take_fit_tables(setup)) {
            break;
        }
        // Must be worked out before the release, which clears all three members. It holds when the
        // gathered texture was had but no framebuffer joining it to the Y' targets was.
        const bool retry = luma_rows != 0 && gathered_texture != 0 && gather_luma_fbo == 0;
        release_gl_objects();
        if (!retry) {
            kelvo_log("YCbCrEncoder: could not take the textures and framebuffers of a %u x %u encode; nothing "
                      "encoded\n",
                      width, height);
            return false;
        }
    }
    if (!compile_programs(setup)) {
        release_gl_objects();
        return false;
    }
    bind_program_inputs();

    if (!epoxy_is_desktop_gl()) {
        // Room for one row of RGBA texels, which read_rows() needs when GLES will not deliver a
        // plane's own format. No plane's texture is wider than the picture, so one buffer serves
        // them all.
        read_row.resize(size_t(width) * 4 * layout->sample_bytes);
    }
    prepared = true;
    return true;
}

// Builds the two factors along each axis: a gather from luma samples to chroma positions and a
// solve among the chroma samples. The passes run gather, solve down, solve across, and the tables
// are numbered in that order.
void YCbCrEncoder::fit_axes(Setup* setup)
{
    setup->codes = ycbcr_code_mapping(*layout, ycbcr_format.full_range);
    ycbcr_forward_matrix(ycbcr_format.luma_coefficients, delivery.classic_chroma_gain, &setup->matrix);

    // The fit's factors: across (axis 0) and down (axis 1), for Cb and Cr.
    const bool classic = delivery.classic_chroma_gain && !delivery.round_chroma_up && delivery.mirror_rows &&
                         delivery.swap_red_blue && layout->id == PLANAR_8BIT;
    const unsigned sizes[2] = { width, height };
    const unsigned plane_sizes[2] = { widths[1], heights[1] };
    setup->subsampling[0] = ycbcr_format.chroma_subsampling_x;
    setup->subsampling[1] = ycbcr_format.chroma_subsampling_y;
    const unsigned* subsampling = setup->subsampling;
    const float positions[2][2] = { { ycbcr_format.cb_x_position, ycbcr_format.cr_x_position },
                                    { ycbcr_format.cb_y_position, ycbcr_format.cr_y_position } };
    // With Cb and Cr sited alike on both axes one set of tables serves both, and bind_tables()
    // binds it to both units. If either axis differs, each component gets its own.
    setup->same_siting = positions[0][0] == positions[0][1] && positions[1][0] == positions[1][1];
    setup->components = setup->same_siting ? 1u : 2u;
    FitTable (&tables)[4][2] = setup->tables;
    for (unsigned axis = 0; axis < 2; ++axis) {
        for (unsigned component = 0; component < setup->components; ++component) {
            const float position = positions[axis][component];
            const ChromaSiting siting =
                classic ? ycbcr_classic_chroma_siting(subsampling[axis], position, sizes[axis], plane_sizes[axis])
                        : ycbcr_chroma_siting(subsampling[axis], position);
            const AxisFit fitted = axis_fit(fit, back_projection_steps, sizes[axis], plane_sizes[axis],
                                            subsampling[axis], siting, layout->bits);
            tables[axis][component] = fit_table(fitted.gather, sizes[axis]);
            // 3 - axis puts the across solve (axis 0) at index 3 and the down solve (axis 1) at
            // index 2.
            tables[3 - axis][component] = fit_table(fitted.solve, plane_sizes[axis]);
            // The first component's rows are enough for choose_packing(), which looks for a kernel
            // only when both components share them.
            if (component == 0) {
                (axis == 0 ? setup->across_solve_rows : setup->down_solve_rows) = fitted.solve;
                setup->gather_rows[axis] = fitted.gather;
            }
            // Only the down solve can be dropped as an identity. The across solve always runs,
            // because it is the pass that writes the chroma planes.
            if (axis == 1 && !is_identity(fitted.solve)) {
                setup->solve_down_needed = true;
            }
            // Cb and Cr may need different tap counts, so the larger is kept. This relies on the
            // counts being 0 when the method starts.
            taps[axis] = std::max(taps[axis], fitted.fitted_taps);
            gather_taps[axis] = std::max(gather_taps[axis], tables[axis][component].taps);
            solve_taps[axis] = std::max(solve_taps[axis], tables[3 - axis][component].taps);
        }
    }
    // An identity row has one tap, so the skipped pass counts as 1.
    if (!setup->solve_down_needed) {
        solve_taps[1] = 1;
    }
}

// Decides the shape of every target before any is taken. The order matters: whether the gather can
// draw Y' depends on luma_pack and pair_columns, which are settled first.
void YCbCrEncoder::choose_packing(Setup* setup, bool luma_pass)
{
    // Luma samples to a texel of the luma plane's texture: as many as the
    // width divides and the context renders, so that fewer fragments cover
    // the plane; the bytes in client memory are the same.
    luma_pack = 1;
    // The widest packing is tried first: a width of 1920 takes 4 samples to a texel, 1922 takes 2
    // and 1921 stays at 1.
    for (unsigned pack : { 4u, 2u }) {
        const TextureFormat* packed = texture_format_for(layout->sample_type, pack, false);
        if (width % pack == 0 && packed != nullptr && kelvo_texture_format_renderable(packed->internal_format)) {
            luma_pack = pack;
            break;
        }
    }

    // The chroma planes pack too, four samples or two CbCr pairs to an RGBA
    // texel, where the width divides and the across solve's rows have a
    // common window over the packed texels inside the edges (alike sited
    // Cb and Cr: one window for both).
    chroma_pack = 1;
    {
        const unsigned pack = layout->planes == 3 ? 4 : 2;
        const TextureFormat* packed = texture_format_for(layout->sample_type, 4, false);
        // find_kernel() comes last because it fills setup->kernel; it runs only once the width,
        // the siting and the format allow packing. Table 3 is the across solve's.
        if (setup->same_siting && widths[1] % pack == 0 && packed != nullptr &&
            kelvo_texture_format_renderable(packed->internal_format) &&
            find_kernel(setup->across_solve_rows, widths[1], setup->tables[3][0].taps, &setup->kernel)) {
            chroma_pack = pack;
        }
    }

    // The gathered and solved chroma two columns to an RGBA32F texel where
    // the width is even, so that a fetch brings two.
    pair_columns = widths[1] % 2 == 0 && kelvo_texture_format_renderable(GL_RGBA32F);

    // The gather draws Y' where each of its texels covers whole luma texels
    // of its rows and nothing is left over at the far edges.
    const unsigned outputs = pair_columns ? 2 : 1;
    const unsigned* subsampling = setup->subsampling;
    luma_rows = 0;
    // In 4:2:0 at 1920 x 1080 a gather texel holds 2 chroma columns over 4 luma columns, which
    // equals a luma_pack of 4, and 960 * 2 and 540 * 2 match the picture exactly. At 1921 columns
    // the product misses the width, so Y' keeps its own pass. The products are 64-bit so that they
    // cannot wrap.
    if (!luma_pass && luma_pack == outputs * subsampling[0] && (subsampling[1] == 1 || subsampling[1] == 2) &&
        uint64_t(widths[1]) * subsampling[0] == width && uint64_t(heights[1]) * subsampling[1] == height) {
        // The number of luma rows under one chroma row. With 2, the even and odd rows of Y' go to
        // two textures, both drawn by the same fragments.
        luma_rows = subsampling[1];
    }
}

// Textures and framebuffers. Texels are fetched, so filtering does not
// matter, but a fetched texture must be complete without mipmaps: its
// minification filter is set to GL_LINEAR, as every other user of the
// pool sets it. Nothing else is changed: a pooled texture goes to its
// next user with the state this one leaves (the inputs rely on the
// default magnification filter).
bool YCbCrEncoder::take_textures(const Setup& setup)
{
    const GLenum chroma_format = pair_columns ? GL_RGBA32F : GL_RG32F;
    const unsigned chroma_texels = pair_columns ? widths[1] / 2 : widths[1];
    bool ok = true;
    // Not null: a pack of 1 was checked by formats_supported(), a larger one by choose_packing().
    const GLenum luma_format = texture_format_for(layout->sample_type, luma_pack, false)->internal_format;
    // With two luma rows to a chroma row this texture holds just the even rows, so it is
    // heights[1] high, the same as the gathered chroma. choose_packing() made sure that this is
    // exactly half the picture.
    take_texture(resource_pool, luma_format, width / luma_pack, luma_rows == 2 ? heights[1] : height,
                 &plane_textures[0], &plane_fbos[0], &ok);
    if (luma_rows == 2) {
        take_texture(resource_pool, luma_format, width / luma_pack, heights[1], &odd_luma_texture, &odd_luma_fbo,
                     &ok);
    }
    for (unsigned plane = 1; plane < layout->planes; ++plane) {
        take_texture(
            resource_pool,
            texture_format_for(layout->sample_type, layout->plane_components[plane] * chroma_pack, false)
                ->internal_format,
            widths[plane] / chroma_pack, heights[plane], &plane_textures[plane], &plane_fbos[plane], &ok);
    }
    // Three-plane layouts attach Cb and Cr to one framebuffer, so the across solve writes both in
    // one draw. With two planes the CbCr plane's own framebuffer does.
    if (ok && layout->planes == 3) {
        split_fbo = resource_pool->create_fbo(plane_textures[1], plane_textures[2]);
        ok = split_fbo != 0;
    }
    take_texture(resource_pool, chroma_format, chroma_texels, heights[1], &gathered_texture, &gathered_fbo, &ok);
    if (ok && luma_rows != 0) {
        // Joins the gathered chroma and Y' as targets of one draw. odd_luma_texture is 0 when a
        // chroma row covers a single luma row.
        gather_luma_fbo = resource_pool->create_fbo(gathered_texture, plane_textures[0], odd_luma_texture);
        ok = gather_luma_fbo != 0;
    }
    // Without a down solve no texture is taken, and draw_solves() feeds the gathered chroma
    // straight to the across solve.
    if (setup.solve_down_needed) {
        take_texture(resource_pool, chroma_format, chroma_texels, heights[1], &solved_texture, &solved_fbo, &ok);
    }
    return ok;
}

// Uploads each factor's taps as an RGBA32F texture. Failures are carried in ok to the end of the
// loops; what was taken by then stays in tap_textures for the caller to release.
bool YCbCrEncoder::take_fit_tables(const Setup& setup)
{
    bool ok = true;
    for (unsigned factor = 0; factor < 4; ++factor) {
        for (unsigned component = 0; component < setup.components; ++component) {
            const FitTable& table = setup.tables[factor][component];
            // Factor 2 is the down solve, which has no program to read its table when it is an
            // identity.
            if (factor == 2 && !setup.solve_down_needed) {
                continue;
            }
            // A table's width follows from its tap count, not from the picture, so the earlier
            // size checks do not cover it.
            if (ok && table.texel_width() > max_texture_size()) {
                kelvo_log("YCbCrEncoder: a chroma fit of %u taps is wider than a texture; nothing encoded\n",
                          table.taps);
                ok = false;
            }
            // Four floats make a texel: 4800 floats at a texel width of 3 are 400 rows.
            const unsigned rows = unsigned(table.texels.size() / 4 / table.texel_width());
            take_texture(resource_pool, GL_RGBA32F, table.texel_width(), rows, &tap_textures[factor][component],
                         nullptr, &ok);
            if (ok) {
                glBindTexture(GL_TEXTURE_2D, tap_textures[factor][component]);
                // With an unpack buffer bound, GL would take the data pointer as an offset into
                // it, and a row length left set would skew the rows.
                glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
                glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
                glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
                glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(table.texel_width()), GLsizei(rows), GL_RGBA,
                                GL_FLOAT, table.texels.data());
                glBindTexture(GL_TEXTURE_2D, 0);
                ok = !gl_check();
            }
        }
    }
    return ok;
}

// Hands everything back to the pool and clears the state derived from it, after which the next
// render() prepares again. Used by the destructor and by a failed prepare(). The chosen fit and
// step count are kept.
void YCbCrEncoder::release_gl_objects()
{
    // Without a pool nothing can have been taken, since check_description() refuses to go on.
    if (resource_pool == nullptr) {
        return;
    }
    // Each framebuffer is released before the textures attached to it, so no texture returns to
    // the pool while a framebuffer held here still refers to it.
    resource_pool->release_fbo(split_fbo);
    split_fbo = 0;
    resource_pool->release_fbo(gather_luma_fbo);
    gather_luma_fbo = 0;
    resource_pool->release_fbo(odd_luma_fbo);
    resource_pool->release_2d_texture(odd_luma_texture);
    odd_luma_fbo = odd_luma_texture = 0;
    luma_rows = 0;
    for (unsigned plane = 0; plane < 3; ++plane) {
        resource_pool->release_fbo(plane_fbos[plane]);
        resource_pool->release_2d_texture(plane_textures[plane]);
        plane_fbos[plane] = plane_textures[plane] = 0;
    }
    resource_pool->release_fbo(gathered_fbo);
    resource_pool->release_2d_texture(gathered_texture);
    resource_pool->release_fbo(solved_fbo);
    resource_pool->release_2d_texture(solved_texture);
    gathered_fbo = gathered_texture = solved_fbo = solved_texture = 0;
    for (unsigned factor = 0; factor < 4; ++factor) {
        for (unsigned component = 0; component < 2; ++component) {
            resource_pool->release_2d_texture(tap_textures[factor][component]);
            tap_textures[factor][component] = 0;
        }
    }
    for (unsigned axis = 0; axis < 2; ++axis) {
        // fit_axes() takes maxima over these counts; stale values would survive into the next
        // preparation.
        taps[axis] = gather_taps[axis] = solve_taps[axis] = 0;
    }
    resource_pool->release_glsl_program(luma_program);
    resource_pool->release_glsl_program(gather_program);
    resource_pool->release_glsl_program(solve_down_program);
    resource_pool->release_glsl_program(solve_across_program);
    resource_pool->release_glsl_program(kernel_program);
    resource_pool->release_glsl_program(down_kernel_program);
    resource_pool->release_glsl_program(gather_kernel_program);
    luma_program = gather_program = solve_down_program = solve_across_program = kernel_program = 0;
    down_kernel_program = gather_kernel_program = 0;
    gather_region[0] = gather_region[1] = gather_region[2] = gather_region[3] = 0;
    kernel_columns[0] = kernel_columns[1] = kernel_rows[0] = kernel_rows[1] = 0;
    luma_pack = chroma_pack = 1;
    pair_columns = false;
    // Clearing prepared also lets set_chroma_fit() be used again; clearing rendered makes
    // read_planes() refuse until new planes are drawn.
    prepared = false;
    rendered = false;
}

// Runs at every render(), as the caller may pass another texture each time. A texture larger than
// the picture is accepted.
bool YCbCrEncoder::check_picture_texture(GLuint picture_texture) const
{
    if (picture_texture == 0 || !glIsTexture(picture_texture)) {
        kelvo_log("YCbCrEncoder: %u is no texture; nothing encoded\n", picture_texture);
        return false;
    }
    // GLES 3.0 cannot tell a texture's size; desktop GL and GLES 3.1 can.
    if (epoxy_is_desktop_gl() || epoxy_gl_version() >= 31) {
        // The sizes start at 0, so a query that leaves them untouched is refused as too small.
        GLint w = 0, h = 0;
        glBindTexture(GL_TEXTURE_2D, picture_texture);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
        glBindTexture(GL_TEXTURE_2D, 0);
        // The error is taken first, so that a name that cannot be bound as a 2D texture is refused
        // here and its error is not left for a later check.
        if (take_gl_error() != GL_NO_ERROR || w < GLint(width) || h < GLint(height)) {
            kelvo_log("YCbCrEncoder: texture %u is %d x %d, not at least %u x %u; nothing encoded\n", picture_texture,
                      w, h, width, height);
            return false;
        }
    }
    return true;
}

void YCbCrEncoder::draw_pass(GLuint program, GLint position, GLuint fbo, unsigned w, unsigned h)
{
    draw_pass(program, position, fbo, 0, w, h);
}

void YCbCrEncoder::draw_pass(GLuint program, GLint position, GLuint fbo, unsigned x0, unsigned x1, unsigned h)
{
    draw_region(program, position, fbo, x0, x1, 0, h);
}

void YCbCrEncoder::draw_rows(GLuint program, GLint position, GLuint fbo, unsigned w, unsigned y0, unsigned y1)
{
    draw_region(program, position, fbo, 0, w, y0, y1);
}

// Every pass ends here. The viewport confines the quad to columns x0..x1 and rows y0..y1, ends
// excluded, so one target can be filled piece by piece with different programs. The caller binds
// the textures beforehand.
void YCbCrEncoder::draw_region(GLuint program, GLint position, GLuint fbo, unsigned x0, unsigned x1, unsigned y0,
                               unsigned y1)
{
    // Border strips are often empty. Returning here also keeps the unsigned differences below from
    // wrapping.
    if (x1 <= x0 || y1 <= y0) {
        return;
    }
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glViewport(GLint(x0), GLint(y0), GLsizei(x1 - x0), GLsizei(y1 - y0));
    glUseProgram(program);
    glBindBuffer(GL_ARRAY_BUFFER, resource_pool->quad_vertex_buffer(kQuad, sizeof(kQuad)));
    if (position != -1) {
        glEnableVertexAttribArray(GLuint(position));
        glVertexAttribPointer(GLuint(position), 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    }
    // The vertex array has recorded its buffer by now, so unbinding it does not affect the draw.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    if (position != -1) {
        // Left enabled, the array would also be in force for the next program, whose attribute may
        // have another index.
        glDisableVertexAttribArray(GLuint(position));
    }
    check_error();
}

// The picture is checked before prepare(), so a wrong texture name does not cost the allocations
// and compilations of a first render. Later calls reuse the prepared objects and check only the
// picture.
bool YCbCrEncoder::render(GLuint picture_texture)
{
    if (!prepared && !check_description()) {
        return false;
    }
    if (!check_picture_texture(picture_texture)) {
        return false;
    }
    if (!prepared && !prepare()) {
        return false;
    }

    // The passes overwrite pooled textures with unknown contents: blending would mix those in, and
    // a scissor box or depth test would leave parts undrawn. The three are not switched on again
    // afterwards.
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_SCISSOR_TEST);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, picture_texture);
    // The caller's texture may have no mipmaps and would then be incomplete under the default
    // filter. The setting stays on it after the encode.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    check_error();
    // Otherwise Y' comes out of the gather pass, and luma_program is not drawn at all.
    if (luma_rows == 0) {
        draw_pass(luma_program, position_attributes[0], plane_fbos[0], widths[0] / luma_pack, heights[0]);
    }

    // Must agree with the width take_textures() gave the gathered and solved textures.
    const unsigned chroma_texels = pair_columns ? widths[1] / 2 : widths[1];
    draw_gather(chroma_texels);
    draw_solves(chroma_texels);

    // The defaults behind: unit 0 active, nothing bound.
    for (GLenum unit : { GL_TEXTURE4, GL_TEXTURE3, GL_TEXTURE2, GL_TEXTURE1, GL_TEXTURE0 }) {
        // Unit 0 comes last, which leaves it active.
        glActiveTexture(unit);
        glBindTexture(GL_TEXTURE_2D, 0);
    }
    glUseProgram(0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    check_error();
    rendered = true;
    return true;
}

// Component 1 has no table of its own when Cb and Cr are sited alike; Cr's unit then gets Cb's.
// Leaves cr_unit active, so callers select a unit again before binding anything else.
void YCbCrEncoder::bind_tables(unsigned factor, GLenum cb_unit, GLenum cr_unit)
{
    const GLuint cb = tap_textures[factor][0];
    const GLuint cr = tap_textures[factor][1] != 0 ? tap_textures[factor][1] : cb;
    glActiveTexture(cb_unit);
    glBindTexture(GL_TEXTURE_2D, cb);
    glActiveTexture(cr_unit);
    glBindTexture(GL_TEXTURE_2D, cr);
}

// The picture is bound at unit 0 still from the luma pass.
void YCbCrEncoder::draw_gather(unsigned chroma_texels)
{
    bind_tables(0, GL_TEXTURE1, GL_TEXTURE2);
    bind_tables(1, GL_TEXTURE3, GL_TEXTURE4);
    // The joint framebuffer receives Y' and chroma together; the plain one takes only the chroma.
    const GLuint fbo = luma_rows != 0 ? gather_luma_fbo : gathered_fbo;
    if (gather_kernel_program != 0) {
        // The region is first column, end column, first row, end row. The kernel program draws
        // this interior and the general one the frame around it: the full-width strips before and
        // after its rows, then what is left at either side. The five draws cover each texel once:
        // with 2, 478, 3, 537 in a 480 x 540 target the side strips are columns 0..2 and 478..480
        // of rows 3..537.
        const unsigned* r = gather_region;
        draw_region(gather_kernel_program, position_attributes[6], fbo, r[0], r[1], r[2], r[3]);
        draw_region(gather_program, position_attributes[1], fbo, 0, chroma_texels, 0, r[2]);
        draw_region(gather_program, position_attributes[1], fbo, 0, chroma_texels, r[3], heights[1]);
        draw_region(gather_program, position_attributes[1], fbo, 0, r[0], r[2], r[3]);
        draw_region(gather_program, position_attributes[1], fbo, r[1], chroma_texels, r[2], r[3]);
    } else {
        draw_pass(gather_program, position_attributes[1], fbo, chroma_texels, heights[1]);
    }
}

// Solves down, then across, the second reading what the first wrote. The across solve ends in the
// plane textures themselves, so it also packs the samples.
void YCbCrEncoder::draw_solves(unsigned chroma_texels)
{
    GLuint source = gathered_texture;
    // No program means that the down solve is an identity, and the gathered chroma goes on
    // unchanged.
    if (solve_down_program != 0) {
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, gathered_texture);
        bind_tables(2, GL_TEXTURE1, GL_TEXTURE2);
        // The kernel program covers the rows between kernel_rows[0] and kernel_rows[1]; the
        // table-driven program draws those before and after.
        if (down_kernel_program != 0) {
            draw_rows(down_kernel_program, position_attributes[5], solved_fbo, chroma_texels, kernel_rows[0],
                      kernel_rows[1]);
            draw_rows(solve_down_program, position_attributes[2], solved_fbo, chroma_texels, 0, kernel_rows[0]);
            draw_rows(solve_down_program, position_attributes[2], solved_fbo, chroma_texels, kernel_rows[1],
                      heights[1]);
        } else {
            draw_pass(solve_down_program, position_attributes[2], solved_fbo, chroma_texels, heights[1]);
        }
        source = solved_texture;
    }
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, source);
    bind_tables(3, GL_TEXTURE1, GL_TEXTURE2);
    const GLuint chroma_fbo = split_fbo != 0 ? split_fbo : plane_fbos[1];
    // Counted in texels of the plane, not of the gathered chroma: 960 columns in three planes
    // packed by 4 are 240 texels here, while the paired source has 480.
    const unsigned texels = widths[1] / chroma_pack;
    if (kernel_program != 0) {
        // kernel_columns is in the same packed texels as the target. The three draws meet at its
        // two bounds, and a strip of no width draws nothing.
        draw_pass(kernel_program, position_attributes[4], chroma_fbo, kernel_columns[0], kernel_columns[1], heights[1]);
        draw_pass(solve_across_program, position_attributes[3], chroma_fbo, 0, kernel_columns[0], heights[1]);
        draw_pass(solve_across_program, position_attributes[3], chroma_fbo, kernel_columns[1], texels, heights[1]);
    } else {
        draw_pass(solve_across_program, position_attributes[3], chroma_fbo, 0, texels, heights[1]);
    }
}

bool YCbCrEncoder::read_plane(unsigned plane, void* data, size_t stride)
{
    // A plane's texture may hold several samples to a texel.
    const unsigned pack = plane == 0 ? luma_pack : chroma_pack;
    // Has to be the format take_textures() chose for this plane, so it is looked up with the same
    // component count and packing.
    const TextureFormat* format =
        texture_format_for(layout->sample_type, layout->plane_components[plane] * pack, false);
    const unsigned texture_width = widths[plane] / pack;
    const size_t texel_bytes = size_t(layout->plane_components[plane]) * pack * layout->sample_bytes;
    // Must be settled before the even and odd rows are placed, since both the offset and the
    // doubled stride use it.
    if (stride == 0) {
        stride = get_plane_row_bytes(plane);
    }
    unsigned char* const out = static_cast<unsigned char*>(data);
    // With a stride of 2048 the even rows start at bytes 0, 4096, 8192 and the odd ones at 2048,
    // 6144, so neither read may touch the bytes between its own rows.
    if (plane == 0 && luma_rows == 2) {
        // Each texture's rows land on every other row of the plane.
        read_rows(plane_fbos[0], format, texture_width, texel_bytes, heights[1], out, 2 * stride);
        read_rows(odd_luma_fbo, format, texture_width, texel_bytes, heights[1], out + stride, 2 * stride);
    } else {
        read_rows(plane_fbos[plane], format, texture_width, texel_bytes, heights[plane], out, stride);
    }
    return !gl_check();
}

// Reads in one of three ways: the whole plane at once, row by row in the plane's format, or row by
// row as RGBA with the wanted samples copied out. read_planes() has set the pack state they rely
// on.
void YCbCrEncoder::read_rows(GLuint fbo, const TextureFormat* format, unsigned texture_width, size_t texel_bytes,
                             unsigned rows, unsigned char* out, size_t stride)
{
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    bool direct = true;
    if (!epoxy_is_desktop_gl()) {
        // GLES reads RGBA and one format of the implementation's choosing.
        GLint read_format = 0, read_type = 0;
        glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_FORMAT, &read_format);
        glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_TYPE, &read_type);
        // Without a match only the RGBA read is left. Desktop GL skips the question and reads the
        // plane's format directly.
        direct = GLenum(read_format) == format->format && GLenum(read_type) == layout->sample_type;
    }
    // GL counts the row length in texels, so a single call works only when the stride is a whole
    // number of them. A stride of 1922 bytes passes accepts_plane_stride() for 8-bit luma but is
    // no multiple of a 4-byte packed texel, and goes row by row.
    if (direct && stride % texel_bytes == 0 && stride / texel_bytes <= size_t(INT32_MAX)) {
        glPixelStorei(GL_PACK_ROW_LENGTH, GLint(stride / texel_bytes));
        glReadPixels(0, 0, GLsizei(texture_width), GLsizei(rows), format->format, layout->sample_type, out);
        // Put back to 0, the value other reads in the context expect.
        glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    } else if (direct) {
        for (unsigned y = 0; y < rows; ++y) {
            glReadPixels(0, GLint(y), GLsizei(texture_width), 1, format->format, layout->sample_type,
                         out + size_t(y) * stride);
        }
    } else {
        const size_t sample_bytes = layout->sample_bytes;
        for (unsigned y = 0; y < rows; ++y) {
            glReadPixels(0, GLint(y), GLsizei(texture_width), 1, GL_RGBA, layout->sample_type, read_row.data());
            unsigned char* row = out + size_t(y) * stride;
            for (unsigned x = 0; x < texture_width; ++x) {
                // Each texel arrives as four samples, of which the plane uses the first: a CbCr
                // pair at 8 bits copies 2 of 4 bytes. Bytes between the end of a row and the next
                // stride stay untouched.
                memcpy(row + x * texel_bytes, &read_row[size_t(x) * 4 * sample_bytes], texel_bytes);
            }
        }
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// All planes' pointers and strides are checked before the first read, so a refused call writes
// nothing. With a two-plane layout cr and cr_stride are ignored. The planes stay in their textures
// and can be read again.
bool YCbCrEncoder::read_planes(void* y, size_t y_stride, void* cb, size_t cb_stride, void* cr, size_t cr_stride)
{
    if (!rendered) {
        kelvo_log("YCbCrEncoder: no planes rendered yet; nothing read\n");
        return false;
    }
    void* const data[3] = { y, cb, cr };
    const size_t strides[3] = { y_stride, cb_stride, cr_stride };
    for (unsigned plane = 0; plane < layout->planes; ++plane) {
        if (data[plane] == nullptr) {
            kelvo_log("YCbCrEncoder: no memory for the %s plane; nothing read\n", plane_name(*layout, plane));
            return false;
        }
        if (!accepts_plane_stride(plane, strides[plane])) {
            kelvo_log("YCbCrEncoder: a stride of %zu bytes cannot hold the %s plane's rows of %zu bytes; nothing "
                      "read\n",
                      strides[plane], plane_name(*layout, plane), get_plane_row_bytes(plane));
            return false;
        }
    }
    // A bound pack buffer would turn the caller's pointers into offsets, and an alignment above 1
    // could pad rows past the stride that was checked.
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    bool ok = true;
    for (unsigned plane = 0; plane < layout->planes; ++plane) {
        // read_plane() stands on the left of the && so that the remaining planes are still read
        // after one has failed.
        ok = read_plane(plane, data[plane], strides[plane]) && ok;
    }
    return ok;
}

// Nothing is read when the render is refused, so the caller's memory then keeps its contents.
bool YCbCrEncoder::encode(GLuint picture_texture, void* y, size_t y_stride, void* cb, size_t cb_stride, void* cr,
                          size_t cr_stride)
{
    return render(picture_texture) && read_planes(y, y_stride, cb, cb_stride, cr, cr_stride);
}

} // namespace kelvo
