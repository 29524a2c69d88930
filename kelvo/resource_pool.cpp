/*
 * Hands out GL programs, textures and framebuffers and takes them back, keeping released ones on
 * freelists so that an equal request later avoids a new GL object. Programs are shared and
 * reference counted by their shader sources; a texture or framebuffer has one user at a time and
 * is matched by format and size, or by its attached textures. The bookkeeping maps keep an entry
 * for as long as the object exists, in use or free, and the freelists hold the free ones with the
 * latest release in front, so trimming takes the oldest from the back. Framebuffers and quad
 * buffers are kept per GL context, so a context must be current for the calls that create, release
 * or clean up. Deleting a texture also marks the framebuffers attached to it, which are then
 * removed at a later framebuffer release.
 */
#include "kelvo/resource_pool.h"

#include "kelvo/init.h"
#include "kelvo/log.h"
#include "kelvo/pixel_format.h"
#include "kelvo/uniform_table.h"
#include "kelvo/util.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kelvo {

namespace {

// Process-wide, so that the dumps of several pools do not overwrite each
// other. GL worker thread only.
int program_dump_counter = 0;

// The counter advances even when the file cannot be opened, so a number is not used twice in one
// process. Names run chain-000.frag, chain-001.frag and so on, relative to the working directory;
// mode "w" replaces files left by an earlier run.
void dump_fragment_shader(const std::string& fragment_shader)
{
    char filename[256];
    snprintf(filename, sizeof(filename), "chain-%03d.frag", program_dump_counter++);
    FILE* fp = fopen(filename, "w");
    if (fp == nullptr) {
        kelvo_log("%s %s", filename, strerror(errno));
        return;
    }
    fprintf(fp, "%s\n", fragment_shader.c_str());
    fclose(fp);
}

} // namespace

// The three limits use different measures: a count of free programs, a byte total of free
// textures, and a count of free framebuffers for each context. Objects in use do not count towards
// them. With a limit of 0 an object is deleted as soon as its last user releases it.
ResourcePool::ResourcePool(unsigned long program_freelist_max_length, unsigned long texture_freelist_max_bytes,
                           unsigned long fbo_freelist_max_length)
    : program_freelist_max_length(program_freelist_max_length),
      texture_freelist_max_bytes(texture_freelist_max_bytes),
      fbo_freelist_max_length(fbo_freelist_max_length),
      texture_freelist_bytes(0),
      programs_created(0),
      textures_created(0),
      fbos_created(0)
{
}

ResourcePool::~ResourcePool()
{
    // Everything handed out must have been released before the pool goes away. This check covers
    // programs; for textures and framebuffers the later checks that their format maps are empty do
    // the same, since an object still in use keeps its entry there.
    KELVO_CHECK(program_refcount.empty());

    for (GLuint program : program_freelist) {
        delete_program(program);
    }
    // delete_program does not touch the freelist, so it is emptied here, after the loop that walks
    // it.
    program_freelist.clear();
    KELVO_CHECK(programs.empty());
    KELVO_CHECK(program_shaders.empty());

    for (GLuint free_texture_num : texture_freelist) {
        auto format_it = texture_formats.find(free_texture_num);
        KELVO_CHECK(format_it != texture_formats.end());
        // Subtracting each size lets the check below prove that the running total matched the
        // freelist's contents.
        texture_freelist_bytes -= estimate_texture_size(format_it->second);
        texture_formats.erase(format_it);
        glDeleteTextures(1, &free_texture_num);
        check_error();
    }
    texture_freelist.clear();
    KELVO_CHECK(texture_formats.empty());
    KELVO_CHECK(texture_freelist_bytes == 0);

    for (auto context_it = fbo_freelist.begin(); context_it != fbo_freelist.end(); ++context_it) {
        void* context = context_it->first;
        while (!context_it->second.empty()) {
            GLuint fbo_num = context_it->second.front();
            context_it->second.pop_front();
            auto key = std::make_pair(context, fbo_num);
            KELVO_CHECK(fbo_formats.count(key) != 0);
            fbo_formats.erase(key);
            glDeleteFramebuffers(1, &fbo_num);
            check_error();
        }
        KELVO_CHECK(context_it->second.empty());
    }
    KELVO_CHECK(fbo_formats.empty());
    // Buffers are shared within a share group: any current context of it will do.
    for (auto& quad : quad_buffers) {
        glDeleteBuffers(1, &quad.second);
        check_error();
    }
}

// Removes the program from the source cache, the uniform table and the shader map, but not from
// program_freelist: the caller does that. The program must no longer have a reference count.
void ResourcePool::delete_program(GLuint glsl_program_num)
{
    bool found_program = false;
    // The cache is keyed by source text, so finding an entry by program number takes a walk over
    // the values. It runs only when a program is really deleted, not on each release.
    for (auto program_it = programs.begin(); program_it != programs.end(); ++program_it) {
        if (program_it->second == glsl_program_num) {
            programs.erase(program_it);
            found_program = true;
            break;
        }
    }
    KELVO_CHECK(found_program);
    glDeleteProgram(glsl_program_num);
    check_error();

    // The uniform table was recorded under the context that linked the program, which need not be
    // the one current now, so the remembered context is used to drop it. This also keeps stale
    // locations from being found if GL reuses the program number.
    auto context_it = program_contexts.find(glsl_program_num);
    if (context_it != program_contexts.end()) {
        forget_uniform_table(context_it->second, glsl_program_num);
        program_contexts.erase(context_it);
    }

    auto shader_it = program_shaders.find(glsl_program_num);
    KELVO_CHECK(shader_it != program_shaders.end());
    glDeleteShader(shader_it->second.first);
    check_error();
    glDeleteShader(shader_it->second.second);
    check_error();
    program_shaders.erase(shader_it);
}

// Returns a linked program with one more reference for the caller, to be given back through
// release_glsl_program, or 0 on failure. The key is the exact text of both shaders, so sources
// that differ only in a blank give separate programs.
GLuint ResourcePool::compile_glsl_program(const std::string& vertex_shader, const std::string& fragment_shader)
{
    std::pair<std::string, std::string> key(vertex_shader, fragment_shader);
    auto program_it = programs.find(key);
    if (program_it != programs.end()) {
        GLuint glsl_program_num = program_it->second;
        auto refcount_it = program_refcount.find(glsl_program_num);
        // A cached program is either counted or on the freelist, never both. Without a count it
        // must be free, so it leaves the freelist and starts again at 1.
        if (refcount_it != program_refcount.end()) {
            ++refcount_it->second;
        } else {
            auto freelist_it = std::find(program_freelist.begin(), program_freelist.end(), glsl_program_num);
            KELVO_CHECK(freelist_it != program_freelist.end());
            program_freelist.erase(freelist_it);
            program_refcount.insert(std::make_pair(glsl_program_num, 1));
        }
        return glsl_program_num;
    }

    GLuint glsl_program_num = glCreateProgram();
    if (glsl_program_num == 0) {
        kelvo_log("Could not create a GL program\n");
        check_error();
        return 0;
    }
    // Counts created program objects, so an attempt that then fails to compile or link is
    // included, while a cache hit is not.
    ++programs_created;

    GLuint vs_obj = compile_shader(vertex_shader, GL_VERTEX_SHADER);
    // The fragment shader is not compiled once the vertex shader has failed, so fs_obj is 0 in
    // both failure cases.
    GLuint fs_obj = vs_obj == 0 ? 0 : compile_shader(fragment_shader, GL_FRAGMENT_SHADER);
    if (vs_obj == 0 || fs_obj == 0) {
        // The stage that did compile would otherwise leak: nothing is cached.
        if (vs_obj != 0) {
            glDeleteShader(vs_obj);
        }
        glDeleteProgram(glsl_program_num);
        check_error();
        return 0;
    }

    glAttachShader(glsl_program_num, vs_obj);
    check_error();
    glAttachShader(glsl_program_num, fs_obj);
    check_error();
    glLinkProgram(glsl_program_num);
    check_error();

    GLint success = GL_FALSE;
    glGetProgramiv(glsl_program_num, GL_LINK_STATUS, &success);
    if (success == GL_FALSE) {
        // The zeroed buffer, with its last byte kept out of the length, leaves the message
        // terminated even if GL writes nothing or cuts a long log.
        GLchar error_log[1024] = { 0 };
        glGetProgramInfoLog(glsl_program_num, sizeof(error_log) - 1, nullptr, error_log);
        kelvo_log("Error linking program: %s\n", error_log);
        glDeleteProgram(glsl_program_num);
        glDeleteShader(vs_obj);
        glDeleteShader(fs_obj);
        check_error();
        return 0;
    }

    if (kelvo_debug_level == KELVO_DEBUG_ON) {
        dump_fragment_shader(fragment_shader);
    }

    // Uniform locations are fixed by linking, so the table can only be recorded after the link has
    // succeeded.
    void* context = get_gl_context_identifier();
    record_uniform_table(context, glsl_program_num);
    check_error();
    program_contexts[glsl_program_num] = context;

    // Only a program that linked reaches the cache. A failing pair of sources is not remembered
    // and is compiled again at the next request.
    programs.insert(std::make_pair(key, glsl_program_num));
    program_refcount.insert(std::make_pair(glsl_program_num, 1));
    // The shader objects stay alive with the program, and delete_program needs this entry to
    // delete them.
    program_shaders.insert(std::make_pair(glsl_program_num, std::make_pair(vs_obj, fs_obj)));
    return glsl_program_num;
}

// Each successful compile_glsl_program needs one call of this; 0 is ignored, so a failed result
// may be passed back. A program with two users goes from 2 to 1 on the first release and stays in
// use, and only the second release moves it to the freelist.
void ResourcePool::release_glsl_program(GLuint glsl_program_num)
{
    if (glsl_program_num == 0) {
        return;
    }
    auto refcount_it = program_refcount.find(glsl_program_num);
    KELVO_CHECK(refcount_it != program_refcount.end());
    if (--refcount_it->second > 0) {
        return;
    }
    program_refcount.erase(refcount_it);
    KELVO_CHECK(find(program_freelist.begin(), program_freelist.end(), glsl_program_num) == program_freelist.end());
    program_freelist.push_front(glsl_program_num);
    // One program is added per call, so removing at most one keeps the limit. The program at the
    // back is the one released longest ago.
    if (program_freelist.size() > program_freelist_max_length) {
        delete_program(program_freelist.back());
        program_freelist.pop_back();
    }
}

// An estimate from the table, not the driver's real use: a 1920x1080 GL_RGBA16F texture counts 8 *
// 1920 * 1080 = 16588800 bytes. Widening to size_t before multiplying keeps large sizes from
// overflowing int.
size_t ResourcePool::estimate_texture_size(const Texture2D& texture_format)
{
    const TextureFormat* row = find_texture_format(texture_format.internal_format);
    const size_t bytes = row ? row->bytes_per_texel : 0;
    // create_2d_texture refuses every format without an estimate.
    KELVO_CHECK(bytes != 0);
    return bytes * static_cast<size_t>(texture_format.width) * static_cast<size_t>(texture_format.height);
}

// Returns a texture for the caller's sole use until release_2d_texture, or 0 for an empty size or
// a failed allocation. The content is undefined: a new texture has no data and a reused one still
// holds what its last user left, so the caller must write before reading.
GLuint ResourcePool::create_2d_texture(GLint internal_format, GLsizei width, GLsizei height)
{
    if (width <= 0 || height <= 0) {
        kelvo_log("Cannot create a %dx%d texture\n", width, height);
        return 0;
    }
    // Allocated with the client format and type of its row.
    const TextureFormat* row = find_texture_format(GLenum(internal_format));
    bool known_format = row != nullptr;
    // An internal format without a row is a caller's error, not a failure reported as 0; row is
    // dereferenced further down.
    KELVO_CHECK(known_format);

    // Format and size must match exactly; a larger free texture is not used for a smaller request.
    // The search starts at the front, so the most recently released match wins.
    for (auto freelist_it = texture_freelist.begin(); freelist_it != texture_freelist.end(); ++freelist_it) {
        GLuint texture_num = *freelist_it;
        auto format_it = texture_formats.find(texture_num);
        KELVO_CHECK(format_it != texture_formats.end());
        const Texture2D& texture_format = format_it->second;
        if (texture_format.internal_format == GLenum(internal_format) && texture_format.width == width &&
            texture_format.height == height) {
            // The byte total covers only free textures, so a texture taken back into use leaves
            // it. Its entry in texture_formats stays, because the release needs the size again.
            texture_freelist_bytes -= estimate_texture_size(texture_format);
            take_free(&texture_freelist, freelist_it);
            return texture_num;
        }
    }

    GLuint texture_num = 0;
    glGenTextures(1, &texture_num);
    check_error();
    if (texture_num == 0) {
        kelvo_log("Could not create a GL texture\n");
        return 0;
    }
    ++textures_created;
    glBindTexture(GL_TEXTURE_2D, texture_num);
    check_error();
    glTexImage2D(GL_TEXTURE_2D, 0, internal_format, width, height, 0, row->format, row->allocation_type, nullptr);
    // Too large for the GL, or out of memory: a texture without storage
    // would only fail later, in a framebuffer or an upload.
    bool allocation_failed = gl_check();
    // The binding of the active texture unit ends as 0 and is not restored to what it was. Callers
    // must bind their own textures after a call that creates one.
    glBindTexture(GL_TEXTURE_2D, 0);
    check_error();
    if (allocation_failed) {
        kelvo_log("Could not allocate a %dx%d texture of internal format 0x%x\n", width, height, internal_format);
        glDeleteTextures(1, &texture_num);
        check_error();
        return 0;
    }

    KELVO_CHECK(texture_formats.count(texture_num) == 0);
    Texture2D texture_format;
    texture_format.internal_format = internal_format;
    texture_format.width = width;
    texture_format.height = height;
    texture_formats.insert(std::make_pair(texture_num, texture_format));
    return texture_num;
}

// The caller must already have taken the texture off the freelist and its size off the byte total.
void ResourcePool::delete_texture(GLuint texture_num)
{
    auto format_it = texture_formats.find(texture_num);
    KELVO_CHECK(format_it != texture_formats.end());
    texture_formats.erase(format_it);
    glDeleteTextures(1, &texture_num);
    check_error();

    // GL may reuse the name for a new texture; a free framebuffer must not
    // then be mistaken for one attached to it.
    for (auto& fbo : fbo_formats) {
        if (fbo.second.texture_num == texture_num || fbo.second.second_texture_num == texture_num ||
            fbo.second.third_texture_num == texture_num) {
            // All three are cleared even if only one matched, since 0 in texture_num is the mark
            // cleanup_unlinked_fbos looks for. create_fbo refuses a first texture of 0, so no
            // request can match a marked entry. Framebuffers in use are marked as well and go when
            // they are released.
            fbo.second.texture_num = 0;
            fbo.second.second_texture_num = 0;
            fbo.second.third_texture_num = 0;
        }
    }
}

// The texture keeps its storage while on the freelist. It must come from create_2d_texture and may
// be released only once per creation; 0 is ignored.
void ResourcePool::release_2d_texture(GLuint texture_num)
{
    if (texture_num == 0) {
        return;
    }
    auto format_it = texture_formats.find(texture_num);
    KELVO_CHECK(format_it != texture_formats.end());
    KELVO_CHECK(find(texture_freelist.begin(), texture_freelist.end(), texture_num) == texture_freelist.end());
    push_front_free(&texture_freelist, texture_num);
    texture_freelist_bytes += estimate_texture_size(format_it->second);

    // Several old textures may go to make room for one large one. With a limit of 20000000 bytes
    // and two free textures of 16588800, the total of 33177600 is too high, so the older is
    // deleted and 16588800 remain. A texture larger than the limit by itself ends up being deleted
    // too.
    while (texture_freelist_bytes > texture_freelist_max_bytes) {
        GLuint free_texture_num = texture_freelist.back();
        texture_freelist.pop_back();
        auto free_format_it = texture_formats.find(free_texture_num);
        KELVO_CHECK(free_format_it != texture_formats.end());
        texture_freelist_bytes -= estimate_texture_size(free_format_it->second);
        delete_texture(free_texture_num);
    }
}

GLuint ResourcePool::create_fbo(GLuint texture_num)
{
    return create_fbo(texture_num, 0);
}

// Returns a framebuffer that belongs to the current context, or 0 when it cannot be made.
// Framebuffers are not shared between contexts, so only this context's freelist is searched, and
// the records are keyed by context and number because two contexts may use the same number.
GLuint ResourcePool::create_fbo(GLuint texture_num, GLuint second_texture_num, GLuint third_texture_num)
{
    if (texture_num == 0) {
        kelvo_log("Cannot create a framebuffer without a texture\n");
        return 0;
    }
    void* context = get_gl_context_identifier();

    auto context_it = fbo_freelist.find(context);
    if (context_it != fbo_freelist.end()) {
        std::list<GLuint>& freelist = context_it->second;
        for (auto freelist_it = freelist.begin(); freelist_it != freelist.end(); ++freelist_it) {
            GLuint fbo_num = *freelist_it;
            auto format_it = fbo_formats.find(std::make_pair(context, fbo_num));
            KELVO_CHECK(format_it != fbo_formats.end());
            // The order of the textures counts, as each position is a fixed colour attachment. An
            // absent texture is 0 and must be 0 in the record too, so a framebuffer with two
            // outputs is not handed out for one.
            if (format_it->second.texture_num == texture_num &&
                format_it->second.second_texture_num == second_texture_num &&
                format_it->second.third_texture_num == third_texture_num) {
                take_free(&freelist, freelist_it);
                return fbo_num;
            }
        }
    }

    GLuint fbo_num = 0;
    glGenFramebuffers(1, &fbo_num);
    check_error();
    if (fbo_num == 0) {
        kelvo_log("Could not create a GL framebuffer\n");
        return 0;
    }
    ++fbos_created;
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_num);
    check_error();
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_num, 0);
    check_error();
    if (second_texture_num != 0) {
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D, second_texture_num, 0);
        if (third_texture_num != 0) {
            glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT2, GL_TEXTURE_2D, third_texture_num, 0);
        }
        // A framebuffer draws to attachment 0 only by default, so further outputs would be lost
        // without this. The setting is stored in the framebuffer itself and still holds when it is
        // reused.
        const GLenum draw_buffers[3] = { GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2 };
        glDrawBuffers(third_texture_num != 0 ? 3 : 2, draw_buffers);
        check_error();
    }
    GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    check_error();
    // Leaves the default framebuffer bound; the caller has to bind the returned one before
    // drawing.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    check_error();
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        // E.g. a texture format that cannot be rendered to.
        kelvo_log("Framebuffer for texture %u is not complete (status 0x%x)\n", texture_num, status);
        glDeleteFramebuffers(1, &fbo_num);
        check_error();
        return 0;
    }

    auto key = std::make_pair(context, fbo_num);
    KELVO_CHECK(fbo_formats.count(key) == 0);
    FBO fbo_format;
    fbo_format.texture_num = texture_num;
    fbo_format.second_texture_num = second_texture_num;
    fbo_format.third_texture_num = third_texture_num;
    fbo_formats.insert(std::make_pair(key, fbo_format));
    return fbo_num;
}

// Must run with the context current in which the framebuffer was created: the lookup uses the
// current context, and under another one the number would be unknown or mean a different
// framebuffer.
void ResourcePool::release_fbo(GLuint fbo_num)
{
    if (fbo_num == 0) {
        return;
    }
    void* context = get_gl_context_identifier();
    KELVO_CHECK(fbo_formats.count(std::make_pair(context, fbo_num)) != 0);
    std::list<GLuint>& freelist = fbo_freelist[context];
    KELVO_CHECK(find(freelist.begin(), freelist.end(), fbo_num) == freelist.end());
    push_front_free(&freelist, fbo_num);

    // Runs after the push, so a framebuffer whose texture was deleted while it was in use is
    // removed at once. Doing this before shrinking keeps such dead entries from taking places and
    // pushing usable ones out.
    cleanup_unlinked_fbos(context);
    shrink_fbo_freelist(context, fbo_freelist_max_length);
}

// Takes a list node from spare_nodes when there is one, so that steady release and reuse moves
// nodes around without allocating memory.
void ResourcePool::push_front_free(std::list<GLuint>* freelist, GLuint object)
{
    if (spare_nodes.empty()) {
        freelist->push_front(object);
        return;
    }
    freelist->splice(freelist->begin(), spare_nodes, spare_nodes.begin());
    freelist->front() = object;
}

// The node moves to spare_nodes with the old object number still in it; push_front_free overwrites
// that number. The iterator afterwards points into spare_nodes, so a caller must stop walking the
// freelist after this call.
void ResourcePool::take_free(std::list<GLuint>* freelist, std::list<GLuint>::iterator it)
{
    spare_nodes.splice(spare_nodes.begin(), *freelist, it);
}

// Call it while the context is still current, before that context goes away. It deletes the
// context's free framebuffers and its quad buffer; framebuffers still in use keep their records
// and must be released on their own.
void ResourcePool::clean_context()
{
    void* context = get_gl_context_identifier();
    shrink_fbo_freelist(context, 0);
    // Shrinking to 0 empties the list but leaves its map entry, which is removed here.
    fbo_freelist.erase(context);
    auto quad_it = quad_buffers.find(context);
    if (quad_it != quad_buffers.end()) {
        glDeleteBuffers(1, &quad_it->second);
        check_error();
        quad_buffers.erase(quad_it);
    }
}

// Creates the buffer on the first call in a context and returns the same one afterwards, when data
// and bytes are not looked at. Every caller must therefore want the same vertices. The pool keeps
// ownership, so callers do not delete it.
GLuint ResourcePool::quad_vertex_buffer(const void* data, GLsizeiptr bytes)
{
    void* context = get_gl_context_identifier();
    auto quad_it = quad_buffers.find(context);
    if (quad_it != quad_buffers.end()) {
        return quad_it->second;
    }
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    if (buffer == 0) {
        check_error();
        kelvo_log("Could not create a GL buffer for the quad\n");
        return 0;
    }
    // The caller's array buffer binding is put back after the upload, so creating the buffer does
    // not disturb vertex set-up in progress.
    GLint old_binding = 0;
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &old_binding);
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glBufferData(GL_ARRAY_BUFFER, bytes, data, GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, GLuint(old_binding));
    check_error();
    quad_buffers[context] = buffer;
    return buffer;
}

// Deletes the free framebuffers that delete_texture has marked. The context passed in must be the
// current one, since glDeleteFramebuffers acts on that.
void ResourcePool::cleanup_unlinked_fbos(void* context)
{
    auto context_it = fbo_freelist.find(context);
    if (context_it == fbo_freelist.end()) {
        return;
    }
    std::list<GLuint>& freelist = context_it->second;
    for (auto freelist_it = freelist.begin(); freelist_it != freelist.end();) {
        GLuint fbo_num = *freelist_it;
        auto key = std::make_pair(context, fbo_num);
        auto format_it = fbo_formats.find(key);
        KELVO_CHECK(format_it != fbo_formats.end());
        if (format_it->second.texture_num == 0) {
            fbo_formats.erase(format_it);
            glDeleteFramebuffers(1, &fbo_num);
            check_error();
            // erase returns the next element, which is why the loop header does not advance the
            // iterator itself.
            freelist_it = freelist.erase(freelist_it);
        } else {
            ++freelist_it;
        }
    }
}

// Deletes from the back, the longest unused first, until max_length remain; 0 empties the list.
// The context passed in must be the current one.
void ResourcePool::shrink_fbo_freelist(void* context, size_t max_length)
{
    auto context_it = fbo_freelist.find(context);
    if (context_it == fbo_freelist.end()) {
        return;
    }
    std::list<GLuint>& freelist = context_it->second;
    while (freelist.size() > max_length) {
        GLuint free_fbo_num = freelist.back();
        freelist.pop_back();
        auto key = std::make_pair(context, free_fbo_num);
        KELVO_CHECK(fbo_formats.count(key) != 0);
        fbo_formats.erase(key);
        glDeleteFramebuffers(1, &free_fbo_num);
        check_error();
    }
}

namespace {

// True when the name has neither an array index nor a struct member in it. The length is given, so
// the text needs no terminator.
bool plain_name(const char* name, size_t length)
{
    return memchr(name, '[', length) == nullptr && memchr(name, '.', length) == nullptr;
}

} // namespace

// Looks up the name made of prefix, "_" and key, handing the three pieces over with their lengths
// so that no joined string is built on each call. For a name such as "weights[0]" it returns false
// without writing *location, and the caller has to find the location another way.
bool ResourcePool::cached_uniform_location(GLuint glsl_program_num, const std::string& prefix,
                                           const std::string& key, GLint* location)
{
    if (!plain_name(prefix.data(), prefix.size()) || !plain_name(key.data(), key.size())) {
        return false;
    }
    return find_uniform_in_table(glsl_program_num, prefix.data(), prefix.size(), "_", 1, key.data(), key.size(),
                                 location);
}

// The same lookup for a complete name, passed as the first piece with the other two empty.
bool ResourcePool::cached_uniform_location(GLuint glsl_program_num, const char* name, GLint* location)
{
    const size_t length = strlen(name);
    if (!plain_name(name, length)) {
        return false;
    }
    return find_uniform_in_table(glsl_program_num, name, length, "", 0, "", 0, location);
}

// Sums over all contexts, while the limit on free framebuffers applies to each one, so the result
// may exceed that limit when several contexts are in use.
size_t ResourcePool::num_free_fbos() const
{
    size_t count = 0;
    for (const auto& context_list : fbo_freelist) {
        count += context_list.second.size();
    }
    return count;
}

} // namespace kelvo
