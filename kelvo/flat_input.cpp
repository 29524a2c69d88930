#include "kelvo/flat_input.h"

#include "kelvo/effect_chain.h"
#include "kelvo/effect_util.h"
#include "kelvo/init.h"
#include "kelvo/log.h"
#include "kelvo/pixel_format.h"
#include "kelvo/resource_pool.h"
#include "kelvo/util.h"

#include <cstdio>
#include <vector>

namespace kelvo {

namespace {

// The macros are set per input in front of the snippet and removed at its
// end, so that two flat inputs of one program can each define them.
const char flat_input_frag[] = R"GLSL(
 uniform sampler2D PREFIX(tex); 
 
 vec4 FUNCNAME(vec2 tc) { 
 
 vec4 pixel = tex2D(PREFIX(tex), tc); 
 
 
#if FIXUP_SWAP_RB
 pixel.rb = pixel.br;
 
#endif
 
#if FIXUP_RED_TO_GRAYSCALE
 pixel.gb = pixel.rr;
 
#endif
 return pixel; 
 }
 
 
#undef FIXUP_SWAP_RB
 
#undef FIXUP_RED_TO_GRAYSCALE
)GLSL";

// The layout row of a stored or given pixel format; the constructor has
// refused every other value.
const PackedLayout& layout_of(KelvoPixelFormat pixel_format)
{
    const PackedLayout* layout = find_packed_layout(pixel_format);
    KELVO_CHECK(layout != nullptr);
    return *layout;
}

// The texture an upload of the stored layout goes into: the sRGB one when
// the texture is to decode the curve. Only layouts for which
// can_output_linear_gamma() answers true are asked to decode; the
// finalisation asks no other.
const TextureFormat& texture_format_of(GLenum type, const PackedLayout& layout, bool output_linear_gamma)
{
    KELVO_CHECK(!output_linear_gamma || layout.srgb_decodable);
    const TextureFormat* format = texture_format_for(type, layout.components, output_linear_gamma);
    KELVO_CHECK(format != nullptr);
    return *format;
}

// The host chooses input sizes, so a size GL cannot hold is refused here with
// a log line instead of reaching the pool's checks.
bool texture_size_is_valid(unsigned width, unsigned height)
{
    const unsigned max_size = max_texture_size();
    return width > 0 && height > 0 && width <= max_size && height <= max_size;
}

} // namespace

FlatInput::FlatInput(ImageFormat format, KelvoPixelFormat pixel_format, GLenum type, unsigned width,
                     unsigned height)
    : image_format(format), pixel_format(pixel_format), type(type), pbo(0), texture_num(0),
      output_linear_gamma(0), needs_mipmaps(0), width(width), height(height), pixel_data(nullptr),
      has_pixel_data(false), resource_pool(nullptr), fixup_swap_rb(false), fixup_red_to_grayscale(false),
      row_stride(0)
{
    KELVO_CHECK(type == GL_FLOAT || type == GL_HALF_FLOAT || type == GL_UNSIGNED_SHORT ||
                type == GL_UNSIGNED_BYTE);
    register_int("output_linear_gamma", &output_linear_gamma);
    register_int("needs_mipmaps", &needs_mipmaps);

    const PackedLayout* layout = find_packed_layout(pixel_format);
    if (layout == nullptr) {
        // Caught here rather than at the first render, where the creating
        // code is no longer on the stack.
        KELVO_CHECK(false);
    }
    this->pixel_format = layout->stored;
    fixup_swap_rb = layout->swap_red_blue;
    fixup_red_to_grayscale = layout->red_to_grayscale;
    row_stride = get_row_bytes();
}

bool FlatInput::formats_supported(KelvoPixelFormat pixel_format, GLenum type)
{
    const PackedLayout* layout = find_packed_layout(pixel_format);
    const TextureFormat* format = layout != nullptr ? texture_format_for(type, layout->components, false) : nullptr;
    if (format == nullptr || !kelvo_texture_format_sampleable(format->internal_format)) {
        kelvo_log("FlatInput: the GL context cannot sample %s textures; pixel format %d of type 0x%x is refused\n",
                  format != nullptr ? format->name : "any", int(pixel_format), type);
        return false;
    }
    return true;
}

bool FlatInput::needs_float_intermediates() const
{
    return type == GL_UNSIGNED_SHORT || type == GL_FLOAT;
}

size_t FlatInput::get_row_bytes() const
{
    return size_t(width) * layout_of(pixel_format).components * find_sample_type(type)->bytes;
}

bool FlatInput::accepts_row_stride(size_t stride) const
{
    return stride == 0 || (stride >= get_row_bytes() && stride % find_sample_type(type)->bytes == 0);
}

FlatInput::~FlatInput()
{
    release_texture();
}

void FlatInput::release_texture()
{
    if (texture_num == 0) {
        return;
    }
    resource_pool->release_2d_texture(texture_num);
    texture_num = 0;
}

Effect::AlphaHandling FlatInput::alpha_handling() const
{
    switch (layout_of(pixel_format).alpha) {
    case ALPHA_BLANK:
        return OUTPUT_BLANK_ALPHA;
    case ALPHA_PREMULTIPLIED:
        return INPUT_AND_OUTPUT_PREMULTIPLIED_ALPHA;
    case ALPHA_POSTMULTIPLIED:
        return OUTPUT_POSTMULTIPLIED_ALPHA;
    default:
        KELVO_CHECK(false);
    }
}

bool FlatInput::can_output_linear_gamma() const
{
    const PackedLayout& layout = layout_of(pixel_format);
    return kelvo_srgb_textures_supported && layout.srgb_decodable &&
           texture_format_for(type, layout.components, true) != nullptr &&
           (image_format.gamma_curve == GAMMA_LINEAR || image_format.gamma_curve == GAMMA_sRGB);
}

void FlatInput::inform_added(EffectChain* chain)
{
    resource_pool = chain->get_resource_pool();
}

std::string FlatInput::output_fragment_shader()
{
    char defines[128];
    snprintf(defines, sizeof(defines), "#define FIXUP_SWAP_RB %d\n#define FIXUP_RED_TO_GRAYSCALE %d\n",
             fixup_swap_rb ? 1 : 0, fixup_red_to_grayscale ? 1 : 0);
    return std::string(defines) + flat_input_frag;
}

void FlatInput::set_pixel_pointer(const void* pixels, size_t stride)
{
    KELVO_CHECK(accepts_row_stride(stride));
    pixel_data = pixels;
    pbo = 0;
    has_pixel_data = true;
    row_stride = stride == 0 ? get_row_bytes() : stride;
}

void FlatInput::set_pixel_data(const unsigned char* pixels)
{
    set_pixel_data(pixels, 0);
}

void FlatInput::set_pixel_data(const uint16_t* pixels)
{
    set_pixel_data(pixels, 0);
}

void FlatInput::set_pixel_data(const float* pixels)
{
    set_pixel_data(pixels, 0);
}

void FlatInput::set_pixel_data(const unsigned char* pixels, size_t stride)
{
    KELVO_CHECK(this->type == GL_UNSIGNED_BYTE);
    set_pixel_pointer(pixels, stride);
}

void FlatInput::set_pixel_data(const uint16_t* pixels, size_t stride)
{
    KELVO_CHECK(this->type == GL_UNSIGNED_SHORT || this->type == GL_HALF_FLOAT);
    set_pixel_pointer(pixels, stride);
}

void FlatInput::set_pixel_data(const float* pixels, size_t stride)
{
    KELVO_CHECK(this->type == GL_FLOAT);
    set_pixel_pointer(pixels, stride);
}

void FlatInput::follow_pixel_data(const FlatInput& other)
{
    if (other.has_pixel_data) {
        set_pixel_pointer(other.pixel_data, other.row_stride);
    }
}

void FlatInput::invalidate_pixel_data()
{
    if (has_pixel_data) {
        release_texture();
    }
}

GLuint FlatInput::take_texture()
{
    if (!has_pixel_data) {
        return 0;
    }
    const GLuint taken = texture_num;
    texture_num = 0;
    return taken;
}

void FlatInput::upload_pixel_data()
{
    if (texture_num == 0) {
        create_texture();
    }
}

void FlatInput::create_texture()
{
    if (resource_pool == nullptr) {
        kelvo_log("FlatInput: not added to a chain, no texture to upload into\n");
        return;
    }
    if (!texture_size_is_valid(width, height)) {
        kelvo_log("FlatInput: cannot make a %u x %u texture, input left empty\n", width, height);
        return;
    }
    const PackedLayout& layout = layout_of(pixel_format);
    const TextureFormat& format = texture_format_of(type, layout, output_linear_gamma != 0);
    const GLenum client_format = layout.upload_format;

    texture_num = resource_pool->create_2d_texture(GLint(format.internal_format), width, height);
    if (texture_num == 0) {
        // The pool has logged why.
        return;
    }
    // One check per group: the upload runs every frame.
    glBindTexture(GL_TEXTURE_2D, texture_num);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, needs_mipmaps ? GL_LINEAR_MIPMAP_NEAREST : GL_LINEAR);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    check_error();
    if (pixel_data == nullptr) {
        // Reading from address 0 is undefined; a pooled texture may hold
        // another chain's pixels, so give it a defined (all zero) content.
        kelvo_log("FlatInput: no pixel data set, uploading zeros\n");
        std::vector<unsigned char> zero_row(size_t(width) * layout.components * find_sample_type(type)->bytes);
        for (unsigned y = 0; y < height; ++y) {
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, y, width, 1, client_format, type, zero_row.data());
        }
        check_error();
    } else if (row_stride == get_row_bytes()) {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, client_format, type, pixel_data);
        check_error();
    } else {
        // A stride of whole pixels is a row length; any other (a whole
        // number of components, e.g. 3-byte pixels in 4-byte aligned rows)
        // is uploaded row by row.
        const size_t pixel_bytes = get_row_bytes() / width;
        if (row_stride % pixel_bytes == 0) {
            glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(row_stride / pixel_bytes));
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, client_format, type, pixel_data);
            glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        } else {
            const unsigned char* rows = static_cast<const unsigned char*>(pixel_data);
            for (unsigned y = 0; y < height; ++y) {
                glTexSubImage2D(GL_TEXTURE_2D, 0, 0, y, width, 1, client_format, type, rows + size_t(y) * row_stride);
            }
        }
        check_error();
    }
    if (needs_mipmaps) {
        glGenerateMipmap(GL_TEXTURE_2D);
        check_error();
    }
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    check_error();
}

void FlatInput::set_gl_state(GLuint glsl_program_num, const std::string& prefix, unsigned* sampler_num)
{
    glActiveTexture(GL_TEXTURE0 + *sampler_num);
    if (texture_num != 0) {
        glBindTexture(GL_TEXTURE_2D, texture_num);
        check_error();
    } else {
        create_texture();
        if (texture_num == 0) {
            // Sampling an unbound unit reads (0, 0, 0, 1): the chain still
            // renders, and the unit still counts as this input's one texture.
            glBindTexture(GL_TEXTURE_2D, 0);
            check_error();
        }
    }
    set_uniform_int(glsl_program_num, prefix, "tex", *sampler_num);
    *sampler_num += 1;
}

} // namespace kelvo
