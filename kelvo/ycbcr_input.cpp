#include "kelvo/ycbcr_input.h"

#include "kelvo/effect_chain.h"
#include "kelvo/effect_util.h"
#include "kelvo/init.h"
#include "kelvo/log.h"
#include "kelvo/pixel_format.h"
#include "kelvo/resource_pool.h"
#include "kelvo/util.h"
#include "kelvo/ycbcr_coding.h"

#include <Eigen/Core>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kelvo {

namespace {

// The vertical flip and the red/blue exchange at the end are relied on by
// hosts (their stored results were made with both); neither is a slip.
const char ycbcr_input_frag[] = R"GLSL(
 uniform sampler2D PREFIX(tex_y); 
 uniform sampler2D PREFIX(tex_cb); 
 uniform sampler2D PREFIX(tex_cr); 
 
 vec4 FUNCNAME(vec2 tc) {
 tc.y = 1.0 - tc.y; 
 
 vec3 ycbcr; 
 ycbcr.x = tex2D(PREFIX(tex_y), tc).x; 
 ycbcr.y = tex2D(PREFIX(tex_cb), tc + PREFIX(cb_offset)).x; 
 ycbcr.z = tex2D(PREFIX(tex_cr), tc + PREFIX(cr_offset)).x; 
 
 ycbcr -= PREFIX(offset); 
 ycbcr *= PREFIX(scale); 
 
 vec4 rgba; 
 rgba.rgb = PREFIX(inv_ycbcr_matrix) * ycbcr; 
 rgba.a = 1.0; 
 vec4 bgra; 
 bgra = rgba; 
 bgra.br = rgba.rb; 
 return bgra; 
 }
)GLSL";

// The described delivery: chroma coordinates are scaled as well as shifted,
// because a plane rounded up covers more than the luma width it serves.
// PREFIX(mirror), PREFIX(swap), PREFIX(interleaved) and PREFIX(clip) are
// compile-time constants, so the unused branches cost nothing. With
// interleaved chroma both samplers read the one CbCr texture.
const char ycbcr_textbook_frag[] = R"GLSL(
uniform sampler2D PREFIX(tex_y);
uniform sampler2D PREFIX(tex_cb);
uniform sampler2D PREFIX(tex_cr);

vec4 FUNCNAME(vec2 tc) {
    if (PREFIX(mirror)) {
        tc.y = 1.0 - tc.y;
    }
    vec3 ycbcr;
    ycbcr.x = tex2D(PREFIX(tex_y), tc).x;
    ycbcr.y = tex2D(PREFIX(tex_cb), tc * PREFIX(cb_scale) + PREFIX(cb_offset)).x;
    vec4 cr = tex2D(PREFIX(tex_cr), tc * PREFIX(cr_scale) + PREFIX(cr_offset));
    ycbcr.z = PREFIX(interleaved) ? cr.y : cr.x;
    ycbcr -= PREFIX(offset);
    ycbcr *= PREFIX(scale);
    vec3 rgb = PREFIX(inv_ycbcr_matrix) * ycbcr;
    // Codes outside the RGB cube (legal in Y'CbCr) are clipped where the
    // chain ends in 8-bit RGBA, as an 8-bit RGB picture of them would be, so
    // that a snippet sees the same values as for that picture; a deeper
    // output keeps them.
    if (PREFIX(clip)) {
        rgb = clamp(rgb, 0.0, 1.0);
    }
    if (PREFIX(swap)) {
        rgb = rgb.bgr;
    }
    return vec4(rgb, 1.0);
}
)GLSL";

// Whether the snippet reads texels one by one and interpolates chroma
// itself: described layouts of 8 and of 16 bits, where the shading
// language has integer texel fetches (GLSL 1.30, GLSL ES 3.00). The
// fixed-function filter weighs texels with quantised weights at
// single-precision coordinates: on software GL that is up to 1.4 codes off
// at 16 bits (enough to drift over decode/encode generations), 0.08 at 12
// and 0.02 at 10, where the fetches (eight texels of chroma instead of two
// filtered reads) would cost a third more per frame for nothing. At 8 bits
// fetching is exact and no slower, because 8-bit chroma then stays in 8-bit
// textures instead of being converted to half float on upload.
bool fetches_exactly(bool classic, const PlanarLayout& layout)
{
    return !classic && kelvo_shader_model >= 1 && (layout.bits == 8 || layout.bits > 12);
}

// The described delivery where texels can be fetched one by one: Y' is the
// texel of the pixel's own luma sample, and chroma the bilinear
// interpolation of the four chroma samples around where that luma sample is
// sited, the position clamped to the edge samples, weights computed in
// float from the sample's index (the block by integer division, so that
// the weight does not depend on the image size). That is the interpolation
// YCbCrEncoder fits its chroma to. Sizes, subsampling and siting are
// compile-time constants; so are PREFIX(mirror), PREFIX(swap),
// PREFIX(interleaved), PREFIX(cr_apart) (Cr sited elsewhere than Cb) and
// PREFIX(clip), so the unused branches cost nothing.
const char ycbcr_exact_frag[] = R"GLSL(
uniform sampler2D PREFIX(tex_y);
uniform sampler2D PREFIX(tex_cb);
uniform sampler2D PREFIX(tex_cr);

// Along one axis: the first of the two chroma samples luma sample i lies
// between (n luma samples to a chroma block, the chroma sample a luma
// samples into its block) and the weight of the second.
void PREFIX(between)(int i, int n, float a, int last, out int j, out float f)
{
    int block = i / n;
    float within = (float(i - block * n) - a) / float(n);
    j = within < 0.0 ? block - 1 : block;
    f = within < 0.0 ? within + 1.0 : within;
    if (j < 0) {
        j = 0;
        f = 0.0;
    }
    if (j >= last) {
        j = last;
        f = 0.0;
    }
}

// The two chroma samples around luma sample at along each axis (j and k)
// and the weights of the second ones.
void PREFIX(place)(ivec2 at, vec2 a, out ivec2 j, out ivec2 k, out vec2 f)
{
    PREFIX(between)(at.x, PREFIX(subsampling).x, a.x, PREFIX(chroma_last).x, j.x, f.x);
    PREFIX(between)(at.y, PREFIX(subsampling).y, a.y, PREFIX(chroma_last).y, j.y, f.y);
    k = min(j + 1, PREFIX(chroma_last));
}

// Along an axis without subsampling the second weight is always 0: its
// fetches are left out.
vec4 PREFIX(interpolate)(sampler2D tex, ivec2 j, ivec2 k, vec2 f)
{
    vec4 top = texelFetch(tex, j, 0);
    if (PREFIX(subsampling).x > 1) {
        top = mix(top, texelFetch(tex, ivec2(k.x, j.y), 0), f.x);
    }
    if (PREFIX(subsampling).y == 1) {
        return top;
    }
    vec4 bottom = texelFetch(tex, ivec2(j.x, k.y), 0);
    if (PREFIX(subsampling).x > 1) {
        bottom = mix(bottom, texelFetch(tex, k, 0), f.x);
    }
    return mix(top, bottom, f.y);
}

vec4 FUNCNAME(vec2 tc) {
    ivec2 size = PREFIX(luma_size);
    ivec2 at = clamp(ivec2(tc * vec2(size)), ivec2(0), size - 1);
    if (PREFIX(mirror)) {
        at.y = size.y - 1 - at.y;
    }
    vec3 ycbcr;
    ycbcr.x = texelFetch(PREFIX(tex_y), at, 0).x;
    ivec2 j, k;
    vec2 f;
    PREFIX(place)(at, PREFIX(cb_siting), j, k, f);
    vec4 cb = PREFIX(interpolate)(PREFIX(tex_cb), j, k, f);
    if (PREFIX(cr_apart)) {
        PREFIX(place)(at, PREFIX(cr_siting), j, k, f);
    }
    if (PREFIX(interleaved) && !PREFIX(cr_apart)) {
        ycbcr.yz = cb.xy;
    } else {
        vec4 cr = PREFIX(interpolate)(PREFIX(tex_cr), j, k, f);
        ycbcr.y = cb.x;
        ycbcr.z = PREFIX(interleaved) ? cr.y : cr.x;
    }
    ycbcr -= PREFIX(offset);
    ycbcr *= PREFIX(scale);
    vec3 rgb = PREFIX(inv_ycbcr_matrix) * ycbcr;
    // As in the filtered text: clipped only where the chain ends in 8-bit
    // RGBA.
    if (PREFIX(clip)) {
        rgb = clamp(rgb, 0.0, 1.0);
    }
    if (PREFIX(swap)) {
        rgb = rgb.bgr;
    }
    return vec4(rgb, 1.0);
}
)GLSL";

// The texture a plane goes into. Planes read texel by texel, and the
// classic delivery's, keep their samples as stored (8-bit codes in 8-bit
// textures, deeper ones in 16-bit normalised). Where described planes are
// filtered instead, 8-bit chroma goes into half float, because software GL
// filters 8-bit textures with 8-bit weights (up to half a code off) but
// half float in floating point.
const TextureFormat* plane_texture_format(const PlanarLayout& layout, bool classic, unsigned plane)
{
    const bool float_chroma = plane != 0 && !classic && !fetches_exactly(classic, layout) && layout.bits == 8;
    return texture_format_for(float_chroma ? GLenum(GL_HALF_FLOAT) : layout.sample_type,
                              layout.plane_components[plane], false);
}

// Distance, in texture coordinates of the chroma plane, from where the
// chroma sample is sited inside its block of n luma samples to the centre
// of its texel. 0 for centred chroma whatever n is.
float chroma_sample_offset(unsigned n, float position, unsigned plane_size)
{
    if (plane_size == 0) {
        // Such a plane is never bound; keep the shader text finite.
        return 0.0f;
    }
    float a = float(n - 1) * position;
    float b = float((double(a) + 0.5) / double(n));
    return float((0.5 - double(b)) / double(plane_size));
}

// Chroma texture coordinate for a luma texture coordinate tc, per axis, when
// the plane of s samples serves `size` luma samples, n per chroma sample:
// luma sample i (centre at tc * size - 0.5) lies at chroma sample
// (i - (n - 1) p) / n, whose texture coordinate is that plus 0.5, over s.
// That is tc * scale + offset with the two values below.
void chroma_mapping(unsigned n, float position, unsigned size, unsigned s, float* scale, float* offset)
{
    if (s == 0) {
        *scale = 1.0f;
        *offset = 0.0f;
        return;
    }
    const double a = double(n - 1) * double(position);
    *scale = float(double(size) / (double(n) * double(s)));
    *offset = float((0.5 - (0.5 + a) / double(n)) / double(s));
}

// The decoding matrix and the offset and scale constants, the same for
// every delivery.
std::string decode_constants(const Eigen::Matrix3d& inv_ycbcr_matrix, double luma_offset, double luma_scale,
                             double chroma_offset, double chroma_scale)
{
    std::string constants = output_glsl_mat3("PREFIX(inv_ycbcr_matrix)", inv_ycbcr_matrix);
    char buf[256];
    snprintf(buf, sizeof(buf), "const vec3 PREFIX(offset) = vec3(%.8f, %.8f, %.8f);\n", luma_offset,
             chroma_offset, chroma_offset);
    constants += buf;
    snprintf(buf, sizeof(buf), "const vec3 PREFIX(scale) = vec3(%.8f, %.8f, %.8f);\n", luma_scale, chroma_scale,
             chroma_scale);
    constants += buf;
    return constants;
}

// count samples of code, each of bytes (1 or 2) in native byte order: the
// content of a plane nobody supplied.
std::vector<unsigned char> blank_samples(size_t count, unsigned code, size_t bytes)
{
    std::vector<unsigned char> samples(count * bytes);
    for (size_t i = 0; i < count; ++i) {
        if (bytes == 1) {
            samples[i] = static_cast<unsigned char>(code);
        } else {
            const uint16_t wide = static_cast<uint16_t>(code);
            memcpy(&samples[i * 2], &wide, 2);
        }
    }
    return samples;
}

bool is_classic(const YCbCrDelivery& delivery, const PlanarLayout& layout)
{
    return delivery.classic_chroma_gain && !delivery.round_chroma_up && delivery.mirror_rows &&
           delivery.swap_red_blue && layout.id == PLANAR_8BIT;
}

} // namespace

bool YCbCrInput::is_classic_delivery() const
{
    return is_classic(delivery, *layout);
}

bool YCbCrInput::formats_supported(const PlanarLayout& layout, const YCbCrDelivery& delivery)
{
    for (unsigned plane = 0; plane < layout.planes; ++plane) {
        const TextureFormat* format = plane_texture_format(layout, is_classic(delivery, layout), plane);
        if (format == nullptr || !kelvo_texture_format_sampleable(format->internal_format)) {
            kelvo_log("YCbCrInput: the GL context cannot sample %s textures; the %s layout is refused\n",
                      format != nullptr ? format->name : "any", layout.name);
            return false;
        }
    }
    return true;
}

YCbCrDelivery textbook_ycbcr_delivery()
{
    YCbCrDelivery delivery;
    delivery.mirror_rows = false;
    delivery.swap_red_blue = false;
    delivery.classic_chroma_gain = false;
    delivery.round_chroma_up = true;
    return delivery;
}

YCbCrInput::YCbCrInput(const ImageFormat& image_format, const YCbCrFormat& ycbcr_format, unsigned width,
                       unsigned height, const YCbCrDelivery& delivery, const PlanarLayout& layout)
    : image_format(image_format), ycbcr_format(ycbcr_format), needs_mipmaps(0), has_pixel_data(false),
      width(width), height(height), resource_pool(nullptr), delivery(delivery), layout(&layout),
      clip_to_rgb_cube(true)
{
    KELVO_CHECK(ycbcr_format.chroma_subsampling_x >= 1);
    KELVO_CHECK(ycbcr_format.chroma_subsampling_y >= 1);
    const unsigned round_x = delivery.round_chroma_up ? ycbcr_format.chroma_subsampling_x - 1 : 0;
    const unsigned round_y = delivery.round_chroma_up ? ycbcr_format.chroma_subsampling_y - 1 : 0;
    widths[0] = width;
    widths[1] = widths[2] = unsigned((uint64_t(width) + round_x) / ycbcr_format.chroma_subsampling_x);
    heights[0] = height;
    heights[1] = heights[2] = unsigned((uint64_t(height) + round_y) / ycbcr_format.chroma_subsampling_y);
    for (unsigned plane = 0; plane < 3; ++plane) {
        pbos[plane] = 0;
        texture_nums[plane] = 0;
        pixel_data[plane] = nullptr;
        pitches[plane] = unsigned(get_plane_row_bytes(plane));
    }
    register_int("needs_mipmaps", &needs_mipmaps);
}

size_t YCbCrInput::get_plane_row_bytes(unsigned plane) const
{
    if (plane >= layout->planes) {
        return 0;
    }
    return size_t(widths[plane]) * layout->plane_components[plane] * layout->sample_bytes;
}

bool YCbCrInput::accepts_plane_stride(unsigned plane, size_t stride) const
{
    if (plane >= layout->planes) {
        return false;
    }
    return stride == 0 || (stride >= get_plane_row_bytes(plane) && stride % layout->sample_bytes == 0 &&
                           stride <= size_t(~0u));
}

YCbCrInput::~YCbCrInput()
{
    for (unsigned plane = 0; plane < 3; ++plane) {
        if (texture_nums[plane] != 0) {
            resource_pool->release_2d_texture(texture_nums[plane]);
        }
    }
}

void YCbCrInput::inform_added(EffectChain* chain)
{
    resource_pool = chain->get_resource_pool();
}

void YCbCrInput::set_pixel_data(const unsigned char* y, const unsigned char* cb, const unsigned char* cr)
{
    pixel_data[0] = y;
    pixel_data[1] = cb;
    pixel_data[2] = cr;
    pbos[0] = pbos[1] = pbos[2] = 0;
    for (unsigned plane = 0; plane < 3; ++plane) {
        pitches[plane] = unsigned(get_plane_row_bytes(plane));
    }
    has_pixel_data = true;
}

void YCbCrInput::set_pixel_data(const unsigned char* y, unsigned y_pitch, const unsigned char* cb,
                                unsigned cb_pitch, const unsigned char* cr, unsigned cr_pitch)
{
    set_plane_data(y, y_pitch, cb, cb_pitch, cr, cr_pitch);
}

void YCbCrInput::set_plane_data(const void* y, size_t y_stride, const void* cb, size_t cb_stride, const void* cr,
                                size_t cr_stride)
{
    set_pixel_data(static_cast<const unsigned char*>(y), static_cast<const unsigned char*>(cb),
                   layout->planes == 3 ? static_cast<const unsigned char*>(cr) : nullptr);
    const size_t given[3] = { y_stride, cb_stride, cr_stride };
    for (unsigned plane = 0; plane < layout->planes; ++plane) {
        KELVO_CHECK(accepts_plane_stride(plane, given[plane]));
        if (given[plane] != 0) {
            pitches[plane] = unsigned(given[plane]);
        }
    }
}

void YCbCrInput::follow_pixel_data(const YCbCrInput& other)
{
    if (!other.has_pixel_data) {
        return;
    }
    for (unsigned plane = 0; plane < 3; ++plane) {
        pixel_data[plane] = other.pixel_data[plane];
        pitches[plane] = other.pitches[plane];
        pbos[plane] = 0;
    }
    has_pixel_data = true;
}

void YCbCrInput::invalidate_pixel_data()
{
    if (!has_pixel_data) {
        return;
    }
    for (unsigned plane = 0; plane < 3; ++plane) {
        if (texture_nums[plane] != 0) {
            resource_pool->release_2d_texture(texture_nums[plane]);
            texture_nums[plane] = 0;
        }
    }
}

unsigned YCbCrInput::take_textures(GLuint* textures)
{
    if (!has_pixel_data) {
        return 0;
    }
    unsigned taken = 0;
    for (unsigned plane = 0; plane < 3; ++plane) {
        if (texture_nums[plane] != 0) {
            textures[taken++] = texture_nums[plane];
            texture_nums[plane] = 0;
        }
    }
    return taken;
}

std::string YCbCrInput::output_fragment_shader()
{
    // The encoder's matrix, so that both directions use one set of
    // single-precision constants.
    Eigen::Matrix3d rgb_to_ycbcr;
    const bool known = ycbcr_forward_matrix(ycbcr_format.luma_coefficients,
                                            delivery.classic_chroma_gain, &rgb_to_ycbcr);
    KELVO_CHECK(known);
    Eigen::Matrix3d inv_ycbcr_matrix = rgb_to_ycbcr.inverse();

    const YCbCrCodeMapping codes = ycbcr_code_mapping(*layout, ycbcr_format.full_range);
    if (!is_classic_delivery()) {
        return frag_shader_with_mapping(inv_ycbcr_matrix, codes.luma_offset, codes.luma_scale, codes.chroma_offset,
                                        codes.chroma_scale);
    }

    float cb_offset_x = chroma_sample_offset(ycbcr_format.chroma_subsampling_x, ycbcr_format.cb_x_position, widths[1]);
    float cb_offset_y = chroma_sample_offset(ycbcr_format.chroma_subsampling_y, ycbcr_format.cb_y_position, heights[1]);
    float cr_offset_x = chroma_sample_offset(ycbcr_format.chroma_subsampling_x, ycbcr_format.cr_x_position, widths[2]);
    float cr_offset_y = chroma_sample_offset(ycbcr_format.chroma_subsampling_y, ycbcr_format.cr_y_position, heights[2]);

    std::string frag_shader = decode_constants(inv_ycbcr_matrix, codes.luma_offset, codes.luma_scale,
                                               codes.chroma_offset, codes.chroma_scale);
    char buf[256];
    snprintf(buf, sizeof(buf), "const vec2 PREFIX(cb_offset) = vec2(%.8f, %.8f);\n", double(cb_offset_x),
             double(cb_offset_y));
    frag_shader += buf;
    snprintf(buf, sizeof(buf), "const vec2 PREFIX(cr_offset) = vec2(%.8f, %.8f);\n", double(cr_offset_x),
             double(cr_offset_y));
    frag_shader += buf;
    frag_shader += ycbcr_input_frag;
    return frag_shader;
}

std::string YCbCrInput::frag_shader_with_mapping(const Eigen::Matrix3d& inv_ycbcr_matrix, double luma_offset,
                                                 double luma_scale, double chroma_offset,
                                                 double chroma_scale) const
{
    const unsigned n_x = ycbcr_format.chroma_subsampling_x, n_y = ycbcr_format.chroma_subsampling_y;
    if (fetches_exactly(is_classic_delivery(), *layout)) {
        return frag_shader_exact(inv_ycbcr_matrix, luma_offset, luma_scale, chroma_offset, chroma_scale);
    }
    float scale[2][2], offset[2][2]; // [Cb, Cr][x, y]
    chroma_mapping(n_x, ycbcr_format.cb_x_position, width, widths[1], &scale[0][0], &offset[0][0]);
    chroma_mapping(n_y, ycbcr_format.cb_y_position, height, heights[1], &scale[0][1], &offset[0][1]);
    chroma_mapping(n_x, ycbcr_format.cr_x_position, width, widths[2], &scale[1][0], &offset[1][0]);
    chroma_mapping(n_y, ycbcr_format.cr_y_position, height, heights[2], &scale[1][1], &offset[1][1]);

    std::string frag_shader =
        decode_constants(inv_ycbcr_matrix, luma_offset, luma_scale, chroma_offset, chroma_scale);
    char buf[256];
    static const char* const names[2] = { "cb", "cr" };
    for (int c = 0; c < 2; ++c) {
        snprintf(buf, sizeof(buf), "const vec2 PREFIX(%s_scale) = vec2(%.9g, %.9g);\n", names[c],
                 double(scale[c][0]), double(scale[c][1]));
        frag_shader += buf;
        snprintf(buf, sizeof(buf), "const vec2 PREFIX(%s_offset) = vec2(%.9g, %.9g);\n", names[c],
                 double(offset[c][0]), double(offset[c][1]));
        frag_shader += buf;
    }
    frag_shader += delivery.mirror_rows ? "const bool PREFIX(mirror) = true;\n" : "const bool PREFIX(mirror) = false;\n";
    frag_shader += delivery.swap_red_blue ? "const bool PREFIX(swap) = true;\n" : "const bool PREFIX(swap) = false;\n";
    frag_shader += layout->planes == 2 ? "const bool PREFIX(interleaved) = true;\n"
                                       : "const bool PREFIX(interleaved) = false;\n";
    frag_shader += clip_to_rgb_cube ? "const bool PREFIX(clip) = true;\n" : "const bool PREFIX(clip) = false;\n";
    frag_shader += ycbcr_textbook_frag;
    return frag_shader;
}

std::string YCbCrInput::frag_shader_exact(const Eigen::Matrix3d& inv_ycbcr_matrix, double luma_offset,
                                          double luma_scale, double chroma_offset, double chroma_scale) const
{
    // The chroma sample's distance into its block, in luma samples, as the
    // encoder's siting computes it: (n - 1) p in single precision.
    const unsigned n_x = ycbcr_format.chroma_subsampling_x, n_y = ycbcr_format.chroma_subsampling_y;
    const float cb_x = float(n_x - 1) * ycbcr_format.cb_x_position;
    const float cb_y = float(n_y - 1) * ycbcr_format.cb_y_position;
    const float cr_x = float(n_x - 1) * ycbcr_format.cr_x_position;
    const float cr_y = float(n_y - 1) * ycbcr_format.cr_y_position;

    std::string frag_shader =
        decode_constants(inv_ycbcr_matrix, luma_offset, luma_scale, chroma_offset, chroma_scale);
    char buf[256];
    snprintf(buf, sizeof(buf), "const ivec2 PREFIX(luma_size) = ivec2(%u, %u);\n", std::max(width, 1u),
             std::max(height, 1u));
    frag_shader += buf;
    snprintf(buf, sizeof(buf), "const ivec2 PREFIX(subsampling) = ivec2(%u, %u);\n", n_x, n_y);
    frag_shader += buf;
    snprintf(buf, sizeof(buf), "const ivec2 PREFIX(chroma_last) = ivec2(%u, %u);\n", std::max(widths[1], 1u) - 1,
             std::max(heights[1], 1u) - 1);
    frag_shader += buf;
    snprintf(buf, sizeof(buf), "const vec2 PREFIX(cb_siting) = vec2(%.9g, %.9g);\n", double(cb_x), double(cb_y));
    frag_shader += buf;
    snprintf(buf, sizeof(buf), "const vec2 PREFIX(cr_siting) = vec2(%.9g, %.9g);\n", double(cr_x), double(cr_y));
    frag_shader += buf;
    frag_shader += delivery.mirror_rows ? "const bool PREFIX(mirror) = true;\n" : "const bool PREFIX(mirror) = false;\n";
    frag_shader += delivery.swap_red_blue ? "const bool PREFIX(swap) = true;\n" : "const bool PREFIX(swap) = false;\n";
    frag_shader += layout->planes == 2 ? "const bool PREFIX(interleaved) = true;\n"
                                       : "const bool PREFIX(interleaved) = false;\n";
    frag_shader += cb_x != cr_x || cb_y != cr_y ? "const bool PREFIX(cr_apart) = true;\n"
                                                : "const bool PREFIX(cr_apart) = false;\n";
    frag_shader += clip_to_rgb_cube ? "const bool PREFIX(clip) = true;\n" : "const bool PREFIX(clip) = false;\n";
    frag_shader += ycbcr_exact_frag;
    return frag_shader;
}

void YCbCrInput::create_plane_texture(unsigned plane)
{
    const char* const plane_name = layout->planes == 2 && plane == 1 ? "CbCr" : plane == 0 ? "Y'" : plane == 1 ? "Cb" : "Cr";
    if (resource_pool == nullptr) {
        kelvo_log("YCbCrInput: not added to a chain, no texture to upload into\n");
        return;
    }
    const unsigned max_size = max_texture_size();
    if (widths[plane] == 0 || heights[plane] == 0 || widths[plane] > max_size || heights[plane] > max_size) {
        kelvo_log("YCbCrInput: cannot make a %u x %u texture for the %s plane, plane left empty\n",
                  widths[plane], heights[plane], plane_name);
        return;
    }

    const unsigned components = layout->plane_components[plane];
    const TextureFormat* format = plane_texture_format(*layout, is_classic_delivery(), plane);
    KELVO_CHECK(format != nullptr);
    texture_nums[plane] = resource_pool->create_2d_texture(GLint(format->internal_format), widths[plane],
                                                           heights[plane]);
    if (texture_nums[plane] == 0) {
        // The pool has logged why.
        return;
    }
    // set_gl_state has set the unpack state for tightly packed planes. A
    // stride of whole texels is a row length; any other stride (a whole
    // number of samples, but not of CbCr pairs) is uploaded row by row.
    const size_t texel_bytes = components * layout->sample_bytes;
    const size_t row_bytes = get_plane_row_bytes(plane);
    const bool strided = pitches[plane] != row_bytes;
    const bool row_by_row = strided && pitches[plane] % texel_bytes != 0;
    glBindTexture(GL_TEXTURE_2D, texture_nums[plane]);
    // Pooled textures come with whatever sampler state their last user
    // left: both filters are set every time (a mipmapped minification
    // filter would leave the texture incomplete, a nearest magnification
    // filter would change a filtered decode). Texels fetched one by one are
    // read unfiltered whatever the filters say.
    const GLint filter = fetches_exactly(is_classic_delivery(), *layout) ? GL_NEAREST : GL_LINEAR;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    if (strided && !row_by_row) {
        glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(pitches[plane] / texel_bytes));
    }
    check_error();
    if (pixel_data[plane] == nullptr) {
        // Reading from address 0 is undefined, and a pooled texture may hold
        // another chain's pixels: fill with black (luma) or zero chroma.
        kelvo_log("YCbCrInput: no data for the %s plane, uploading a blank plane\n", plane_name);
        const unsigned code_8bit = (plane == 0) ? (ycbcr_format.full_range ? 0 : 16) : 128;
        const std::vector<unsigned char> row = blank_samples(
            size_t(widths[plane]) * components, code_8bit << (layout->bits - 8 + layout->shift), layout->sample_bytes);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        for (unsigned y = 0; y < heights[plane]; ++y) {
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, y, widths[plane], 1, format->format, layout->sample_type,
                            row.data());
        }
        check_error();
    } else if (row_by_row) {
        for (unsigned y = 0; y < heights[plane]; ++y) {
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, y, widths[plane], 1, format->format, layout->sample_type,
                            pixel_data[plane] + size_t(y) * pitches[plane]);
        }
        check_error();
    } else {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, widths[plane], heights[plane], format->format, layout->sample_type,
                        pixel_data[plane]);
        check_error();
    }
    if (strided && !row_by_row) {
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    }
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    check_error();
}

void YCbCrInput::upload_pixel_data()
{
    // The unpack state set_gl_state() sets for all three planes.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    for (unsigned plane = 0; plane < layout->planes; ++plane) {
        if (texture_nums[plane] == 0) {
            create_plane_texture(plane);
        }
    }
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    check_error();
}

void YCbCrInput::set_gl_state(GLuint glsl_program_num, const std::string& prefix, unsigned* sampler_num)
{
    // Once for all planes: rows of samples start at any address, and
    // tightly packed rows need no row length.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    for (unsigned plane = 0; plane < layout->planes; ++plane) {
        glActiveTexture(GL_TEXTURE0 + *sampler_num + plane);
        if (texture_nums[plane] != 0) {
            glBindTexture(GL_TEXTURE_2D, texture_nums[plane]);
            check_error();
            continue;
        }
        create_plane_texture(plane);
        if (texture_nums[plane] == 0) {
            // Sampling an unbound unit reads (0, 0, 0, 1); the render goes on.
            glBindTexture(GL_TEXTURE_2D, 0);
            check_error();
        }
    }

    // Interleaved chroma: Cb and Cr read the same texture.
    set_uniform_int(glsl_program_num, prefix, "tex_y", *sampler_num);
    set_uniform_int(glsl_program_num, prefix, "tex_cb", *sampler_num + 1);
    set_uniform_int(glsl_program_num, prefix, "tex_cr", *sampler_num + layout->planes - 1);
    *sampler_num += layout->planes;
}

} // namespace kelvo
