#include "kelvo/flat_input.h"

#include "kelvo/effect_chain.h"
#include "kelvo/effect_util.h"
#include "kelvo/init.h"
#include "kelvo/log.h"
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

unsigned num_components(KelvoPixelFormat pixel_format)
{
    switch (pixel_format) {
    case FORMAT_RGB:
        return 3;
    case FORMAT_RGBA_PREMULTIPLIED_ALPHA:
    case FORMAT_RGBA_POSTMULTIPLIED_ALPHA:
        return 4;
    case FORMAT_RG:
        return 2;
    case FORMAT_R:
        return 1;
    default:
        KELVO_CHECK(false);
    }
}

size_t bytes_per_component(GLenum type)
{
    switch (type) {
    case GL_UNSIGNED_BYTE:
        return 1;
    case GL_UNSIGNED_SHORT:
    case GL_HALF_FLOAT:
        return 2;
    case GL_FLOAT:
        return 4;
    default:
        KELVO_CHECK(false);
    }
}

GLenum upload_format(KelvoPixelFormat pixel_format)
{
    switch (pixel_format) {
    case FORMAT_RGB:
        return GL_RGB;
    case FORMAT_RGBA_PREMULTIPLIED_ALPHA:
    case FORMAT_RGBA_POSTMULTIPLIED_ALPHA:
        return GL_RGBA;
    case FORMAT_RG:
        return GL_RG;
    case FORMAT_R:
        return GL_RED;
    default:
        KELVO_CHECK(false);
    }
}

// Rows: RGB, RGBA, RG, R. 16-bit integer components go into normalised
// 16-bit textures so that the float sampler in the snippet reads 0..1 as for
// 8-bit pixels.
GLint internal_format(GLenum type, KelvoPixelFormat pixel_format, bool output_linear_gamma)
{
    if (output_linear_gamma) {
        // Only layouts for which can_output_linear_gamma() answers true get
        // here; the finalisation asks no other.
        KELVO_CHECK(type == GL_UNSIGNED_BYTE);
        KELVO_CHECK(pixel_format == FORMAT_RGB || pixel_format == FORMAT_RGBA_POSTMULTIPLIED_ALPHA);
        return pixel_format == FORMAT_RGB ? GL_SRGB8 : GL_SRGB8_ALPHA8;
    }
    unsigned components = num_components(pixel_format);
    static const GLint formats[4][4] = {
        // R, RG, RGB, RGBA
        { GL_R8, GL_RG8, GL_RGB8, GL_RGBA8 },
        { GL_R16, GL_RG16, GL_RGB16, GL_RGBA16 },
        { GL_R16F, GL_RG16F, GL_RGB16F, GL_RGBA16F },
        { GL_R32F, GL_RG32F, GL_RGB32F, GL_RGBA32F },
    };
    switch (type) {
    case GL_UNSIGNED_BYTE:
        return formats[0][components - 1];
    case GL_UNSIGNED_SHORT:
        return formats[1][components - 1];
    case GL_HALF_FLOAT:
        return formats[2][components - 1];
    case GL_FLOAT:
        return formats[3][components - 1];
    default:
        KELVO_CHECK(false);
    }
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
      has_pixel_data(false), resource_pool(nullptr), fixup_swap_rb(false), fixup_red_to_grayscale(false)
{
    KELVO_CHECK(type == GL_FLOAT || type == GL_HALF_FLOAT || type == GL_UNSIGNED_SHORT ||
                type == GL_UNSIGNED_BYTE);
    register_int("output_linear_gamma", &output_linear_gamma);
    register_int("needs_mipmaps", &needs_mipmaps);

    switch (pixel_format) {
    case FORMAT_BGR:
        this->pixel_format = FORMAT_RGB;
        fixup_swap_rb = true;
        break;
    case FORMAT_BGRA_PREMULTIPLIED_ALPHA:
        this->pixel_format = FORMAT_RGBA_PREMULTIPLIED_ALPHA;
        fixup_swap_rb = true;
        break;
    case FORMAT_BGRA_POSTMULTIPLIED_ALPHA:
        this->pixel_format = FORMAT_RGBA_POSTMULTIPLIED_ALPHA;
        fixup_swap_rb = true;
        break;
    case FORMAT_GRAYSCALE:
        this->pixel_format = FORMAT_R;
        fixup_red_to_grayscale = true;
        break;
    case FORMAT_RGB:
    case FORMAT_RGBA_PREMULTIPLIED_ALPHA:
    case FORMAT_RGBA_POSTMULTIPLIED_ALPHA:
    case FORMAT_RG:
    case FORMAT_R:
        break;
    default:
        // Caught here rather than at the first render, where the creating
        // code is no longer on the stack.
        KELVO_CHECK(false);
    }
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
    switch (pixel_format) {
    case FORMAT_RGB:
    case FORMAT_RG:
    case FORMAT_R:
        return OUTPUT_BLANK_ALPHA;
    case FORMAT_RGBA_PREMULTIPLIED_ALPHA:
        return INPUT_AND_OUTPUT_PREMULTIPLIED_ALPHA;
    case FORMAT_RGBA_POSTMULTIPLIED_ALPHA:
        return OUTPUT_POSTMULTIPLIED_ALPHA;
    default:
        KELVO_CHECK(false);
    }
}

bool FlatInput::can_output_linear_gamma() const
{
    return kelvo_srgb_textures_supported && type == GL_UNSIGNED_BYTE &&
           (pixel_format == FORMAT_RGB || pixel_format == FORMAT_RGBA_POSTMULTIPLIED_ALPHA) &&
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

void FlatInput::set_pixel_pointer(const void* pixels)
{
    pixel_data = pixels;
    pbo = 0;
    has_pixel_data = true;
}

void FlatInput::set_pixel_data(const unsigned char* pixels)
{
    KELVO_CHECK(this->type == GL_UNSIGNED_BYTE);
    set_pixel_pointer(pixels);
}

void FlatInput::set_pixel_data(const uint16_t* pixels)
{
    KELVO_CHECK(this->type == GL_UNSIGNED_SHORT || this->type == GL_HALF_FLOAT);
    set_pixel_pointer(pixels);
}

void FlatInput::set_pixel_data(const float* pixels)
{
    KELVO_CHECK(this->type == GL_FLOAT);
    set_pixel_pointer(pixels);
}

void FlatInput::invalidate_pixel_data()
{
    if (has_pixel_data) {
        release_texture();
    }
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
    GLint format = internal_format(type, pixel_format, output_linear_gamma != 0);
    GLenum client_format = upload_format(pixel_format);

    texture_num = resource_pool->create_2d_texture(format, width, height);
    if (texture_num == 0) {
        // The pool has logged why.
        return;
    }
    // One check per group: the upload runs every frame.
    glBindTexture(GL_TEXTURE_2D, texture_num);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, pbo);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, needs_mipmaps ? GL_LINEAR_MIPMAP_NEAREST : GL_LINEAR);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    check_error();
    if (pbo == 0 && pixel_data == nullptr) {
        // Reading from address 0 is undefined; a pooled texture may hold
        // another chain's pixels, so give it a defined (all zero) content.
        kelvo_log("FlatInput: no pixel data set, uploading zeros\n");
        std::vector<unsigned char> zero_row(size_t(width) * num_components(pixel_format) * bytes_per_component(type));
        for (unsigned y = 0; y < height; ++y) {
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, y, width, 1, client_format, type, zero_row.data());
        }
        check_error();
    } else {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, client_format, type, pixel_data);
        check_error();
    }
    if (needs_mipmaps) {
        glGenerateMipmap(GL_TEXTURE_2D);
        check_error();
    }
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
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
