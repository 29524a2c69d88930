/*
 * Sets up the library's global settings from the current GL context and answers questions about
 * what that context can do. init_kelvo stores the caller's choices, sets the pixel and dither
 * state, derives the shader model from the GLSL version string and then probes the texture
 * formats. The probe writes its findings into a static table, which the sampleable and renderable
 * queries read and kelvo_set_texture_format_support can overwrite. A context must be current
 * before init_kelvo is called, and only the first call has an effect.
 */
#include "kelvo/init.h"

#include "kelvo/log.h"
#include "kelvo/pixel_format.h"

#include <epoxy/gl.h>

#include <cstdlib>
#include <cstring>

namespace kelvo {

bool kelvo_initialized = false;
// Null until init_kelvo allocates it.
std::string* kelvo_data_directory = nullptr;
KelvoDebugLevel kelvo_debug_level = KELVO_DEBUG_ON;
bool kelvo_srgb_textures_supported = false;
int kelvo_shader_model = 0;
bool kelvo_shader_rounding_supported = false;
int kelvo_num_wrongly_rounded = 0;
float kelvo_texel_subpixel_precision = 0.0f;

namespace {

// One row of answers for one sized internal format. Entries start out as supported, and that is
// what a query reports before the probe has run.
struct TextureSupport {
    GLenum internal_format;
    bool sampleable;
    bool renderable;
};

// One entry per row of the texture table that the library may ask about;
// filled at init_kelvo.
TextureSupport texture_support[] = {
    { GL_R8, true, true },       { GL_RG8, true, true },      { GL_RGB8, true, true },
    { GL_RGBA8, true, true },    { GL_SRGB8, true, true },    { GL_SRGB8_ALPHA8, true, true },
    { GL_R16, true, true },      { GL_RG16, true, true },     { GL_RGB16, true, true },
    { GL_RGBA16, true, true },   { GL_R16F, true, true },     { GL_RG16F, true, true },
    { GL_RGB16F, true, true },   { GL_RGBA16F, true, true },  { GL_R32F, true, true },
    { GL_RG32F, true, true },    { GL_RGB32F, true, true },   { GL_RGBA32F, true, true },
};

// Returns a pointer into the static table so that callers can change the entry, or null for a
// format it does not list.
TextureSupport* support_of(GLenum internal_format)
{
    for (TextureSupport& entry : texture_support) {
        if (entry.internal_format == internal_format) {
            return &entry;
        }
    }
    return nullptr;
}

// Allocation tells whether the context has the format at all, framebuffer
// completeness whether it renders into it. Filtering leaves no trace in
// GL's errors; desktop GL 3.0 filters every format of the table, GLES needs
// the extensions named below. GL errors of the probe are the probe's
// answer, not faults, so they are drained without a log line.
void probe_texture_formats()
{
    // Errors left over from earlier calls would otherwise be taken for the failure of the first
    // format.
    while (glGetError() != GL_NO_ERROR) {
    }
    const bool desktop = epoxy_is_desktop_gl();
    const bool norm16 = desktop || epoxy_has_gl_extension("GL_EXT_texture_norm16");
    const bool float_linear = desktop || epoxy_has_gl_extension("GL_OES_texture_float_linear");
    GLuint texture = 0, fbo = 0;
    glGenFramebuffers(1, &fbo);
    for (TextureSupport& entry : texture_support) {
        const TextureFormat* row = find_texture_format(entry.internal_format);
        // An entry without a row in the format table cannot be tried and keeps the values it has.
        if (row == nullptr) {
            continue;
        }
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexImage2D(GL_TEXTURE_2D, 0, GLint(row->internal_format), 2, 2, 0, row->format, row->allocation_type,
                     nullptr);
        // The error queue was emptied beforehand, so this single read reflects the bind and
        // allocation of this texture.
        const bool allocated = glGetError() == GL_NO_ERROR;
        bool complete = false;
        if (allocated) {
            glBindFramebuffer(GL_FRAMEBUFFER, fbo);
            glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
            complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
            // The texture is detached before its deletion so the shared framebuffer is clean for
            // the next format. The probe leaves texture and framebuffer bindings at 0 and does not
            // restore what was bound before.
            glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
            glBindFramebuffer(GL_FRAMEBUFFER, 0);
        }
        glBindTexture(GL_TEXTURE_2D, 0);
        glDeleteTextures(1, &texture);
        while (glGetError() != GL_NO_ERROR) {
        }
        // 16-bit normalised and 32-bit formats depend on the context; other rows count as
        // filterable.
        const bool filterable = row->bits == 16 && row->encoding == SAMPLE_UNORM ? norm16
                                : row->bits == 32                                 ? float_linear
                                                                                  : true;
        // Sampling needs both allocation and filtering, rendering only completeness, so a 32-bit
        // float format without linear filtering can be renderable yet not sampleable.
        entry.sampleable = allocated && filterable;
        entry.renderable = complete;
    }
    glDeleteFramebuffers(1, &fbo);
}

} // namespace

bool kelvo_texture_format_sampleable(GLenum internal_format)
{
    // A format outside the table is reported as unsupported, here and in the renderable query.
    const TextureSupport* entry = support_of(internal_format);
    return entry != nullptr && entry->sampleable;
}

bool kelvo_texture_format_renderable(GLenum internal_format)
{
    const TextureSupport* entry = support_of(internal_format);
    return entry != nullptr && entry->renderable;
}

void kelvo_set_texture_format_support(GLenum internal_format, bool sampleable, bool renderable)
{
    // An override lasts if set after init_kelvo; set earlier, the probe replaces it. Unlisted
    // formats are ignored.
    TextureSupport* entry = support_of(internal_format);
    if (entry != nullptr) {
        entry->sampleable = sampleable;
        entry->renderable = renderable;
    }
}

double parse_glsl_version(const char* version)
{
    if (!version) {
        return -1.0;
    }
    std::string copy = version;
    size_t dot = copy.find('.');
    if (dot == std::string::npos) {
        return -1.0;
    }
    // Cuts at the second dot or the first space after the minor number, so "4.60.5 build" leaves
    // "4.60" and yields 4.6. Null or a string without a dot gives -1, which no real version can
    // be.
    size_t end = copy.find_first_of(" .", dot + 1);
    if (end != std::string::npos) {
        copy.erase(end);
    }
    return atof(copy.c_str());
}

int shader_model_for_glsl_version(const char* version)
{
    double glsl_version = parse_glsl_version(version);
    if (glsl_version < 0.0) {
        // A driver that answers without a dot gets the oldest dialect rather
        // than ending the host's process.
        kelvo_log("GLSL version \"%s\" has no dot; using shader model 0\n", version ? version : "(null)");
        return 0;
    }
    // For instance, "1.20" gives model 0, while "1.30" and "4.60" give 1.
    return glsl_version >= 1.30 ? 1 : 0;
}

void prepare_context_state()
{
    // With GL's default alignment of 4, a row of three RGB bytes triples would be taken as 12
    // bytes instead of 9. These settings belong to the current context, so another context needs
    // its own call.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glDisable(GL_DITHER);
}

bool init_kelvo(const std::string& data_directory, KelvoDebugLevel debug_level)
{
    // A repeated call reports success but ignores its arguments, keeping the first directory and
    // debug level.
    if (kelvo_initialized) {
        return true;
    }
    kelvo_data_directory = new std::string(data_directory);
    kelvo_debug_level = debug_level;

    prepare_context_state();

    kelvo_srgb_textures_supported = true;
    kelvo_shader_rounding_supported = true;

    // glGetString may return null; the version parser accepts that and the result is model 0.
    kelvo_shader_model =
        shader_model_for_glsl_version(reinterpret_cast<const char*>(glGetString(GL_SHADING_LANGUAGE_VERSION)));

    probe_texture_formats();

    kelvo_texel_subpixel_precision = 0.00390625f;
    kelvo_num_wrongly_rounded = 0;
    kelvo_initialized = true;
    return true;
}

} // namespace kelvo
