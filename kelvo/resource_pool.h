// Cache of the GL objects effect graphs need frame after frame: linked
// programs (keyed by their two source texts), 2D textures (keyed by internal
// format and size) and framebuffer objects (keyed by GL context and attached
// texture). A handed-back object goes to a free list, most recently released
// first, and is given out again to the next request with the same key; beyond
// a free list's limit the least recently released objects are deleted.
//
// Not thread-safe: use one pool from the GL worker thread only, with a GL
// context current. Programs and textures are shared by the contexts of one
// share group; framebuffer objects belong to the context current at the call.
#ifndef KELVO_RESOURCE_POOL_H
#define KELVO_RESOURCE_POOL_H

#include <epoxy/gl.h>

#include <cstddef>
#include <list>
#include <map>
#include <string>
#include <utility>

namespace kelvo {

class ResourcePool {
public:
    struct Texture2D {
        GLenum internal_format;
        GLsizei width;
        GLsizei height;
    };

    struct FBO {
        // Colour attachment 0; 0 once the pool has deleted that texture (the
        // framebuffer is then unlinked and never handed out again).
        GLuint texture_num;
        // Colour attachments 1 and 2, 0 for none; their deletion unlinks
        // the framebuffer as well.
        GLuint second_texture_num = 0;
        GLuint third_texture_num = 0;
    };

    // Limits of the free lists: programs, bytes of textures (by
    // estimate_texture_size) and framebuffer objects per context. No GL work.
    ResourcePool(unsigned long program_freelist_max_length = 100,
                 unsigned long texture_freelist_max_bytes = 100 << 20,
                 unsigned long fbo_freelist_max_length = 100);

    // Deletes every free object. Everything handed out must have been handed
    // back before (consistency check).
    ~ResourcePool();

    // A linked program of the two texts, shared with earlier callers of the
    // same texts; the caller owns one use. 0 when a stage does not compile or
    // the program does not link (logged; nothing cached, so the next request
    // compiles again).
    GLuint compile_glsl_program(const std::string& vertex_shader, const std::string& fragment_shader);
    // Hands back one use. 0 is ignored (the result of a failed compile).
    void release_glsl_program(GLuint glsl_program_num);

    // A texture with level 0 allocated; content undefined. 0 (logged) when
    // the size is not positive or GL cannot allocate it.
    GLuint create_2d_texture(GLint internal_format, GLsizei width, GLsizei height);
    // 0 is ignored.
    void release_2d_texture(GLuint texture_num);

    // A complete framebuffer object of the current context with texture_num
    // (level 0) as colour attachment 0. 0 (logged, nothing recorded) for
    // texture 0 or when the framebuffer is not complete; do not draw then.
    GLuint create_fbo(GLuint texture_num);
    // The same with second_texture_num as colour attachment 1 (and
    // third_texture_num, unless 0, as attachment 2), every attachment drawn
    // into (fragment outputs 0, 1, 2); a framebuffer is handed out only for
    // the same attachments it was made with.
    GLuint create_fbo(GLuint texture_num, GLuint second_texture_num, GLuint third_texture_num = 0);
    // Under the same context as create_fbo. 0 is ignored.
    void release_fbo(GLuint fbo_num);

    // Deletes the free framebuffer objects of the current context and forgets
    // the context. Call before the context goes away; its framebuffer objects
    // in use must have been handed back first.
    void clean_context();

    // An array buffer of the current context holding the 32 bytes of data,
    // made at the first call for that context and kept until clean_context
    // or the destructor: the full-screen quad every phase draws. The same
    // data must be passed every time. 0 (logged) when GL cannot make it.
    GLuint quad_vertex_buffer(const void* data, GLsizeiptr bytes);

    // Bytes per texel times width times height.
    size_t estimate_texture_size(const Texture2D& texture_format);

    // The location of the uniform prefix + "_" + key in a program that a
    // live pool linked under the current context, from the table of active
    // uniforms it read once after linking: true, with -1 when the program
    // has no such active uniform. False for any other program (or a name
    // with an array index or member selector); ask GL then. Allocates
    // nothing. Any thread.
    static bool cached_uniform_location(GLuint glsl_program_num, const std::string& prefix, const std::string& key,
                                        GLint* location);
    // The same for a uniform named without the prefix rule (e.g. the
    // chain's own iResolution).
    static bool cached_uniform_location(GLuint glsl_program_num, const char* name, GLint* location);

    // Object counts, for tests and soak checks. "created" counts every GL
    // object of that kind the pool has ever generated (including ones it
    // deleted again, e.g. after a failed link or an incomplete framebuffer);
    // a steady render loop leaves these unchanged. A program counts with its
    // two shader objects. "in use" counts objects handed out and not yet
    // handed back (programs once each, whatever their number of users);
    // "free" counts the free lists (framebuffers summed over all contexts).
    size_t num_programs_created() const { return programs_created; }
    size_t num_textures_created() const { return textures_created; }
    size_t num_fbos_created() const { return fbos_created; }
    size_t num_gl_objects_created() const { return programs_created + textures_created + fbos_created; }
    size_t num_programs_in_use() const { return program_refcount.size(); }
    size_t num_free_programs() const { return program_freelist.size(); }
    size_t num_textures_in_use() const { return texture_formats.size() - texture_freelist.size(); }
    size_t num_free_textures() const { return texture_freelist.size(); }
    size_t num_fbos_in_use() const { return fbo_formats.size() - num_free_fbos(); }
    size_t num_free_fbos() const;
    // Sum of estimate_texture_size over the free textures.
    size_t free_texture_bytes() const { return texture_freelist_bytes; }

private:
    void delete_program(GLuint glsl_program_num);
    // Deletes the free framebuffers of the context whose texture is gone.
    void cleanup_unlinked_fbos(void* context);
    // Deletes least recently released free framebuffers of the context until
    // at most max_length are left.
    void shrink_fbo_freelist(void* context, size_t max_length);
    // Deletes a texture the pool holds and unlinks the framebuffers that have
    // it attached.
    void delete_texture(GLuint texture_num);
    // Free-list edits that reuse list nodes: a steady render loop takes and
    // hands back the same objects every frame and should not allocate.
    void push_front_free(std::list<GLuint>* freelist, GLuint object);
    void take_free(std::list<GLuint>* freelist, std::list<GLuint>::iterator it);

    unsigned long program_freelist_max_length;
    // 64 bits: one free 16384 x 16384 RGBA32F texture alone is 4 GiB.
    size_t texture_freelist_max_bytes;
    unsigned long fbo_freelist_max_length;

    std::map<std::pair<std::string, std::string>, GLuint> programs;
    std::map<GLuint, int> program_refcount;
    std::map<GLuint, std::pair<GLuint, GLuint>> program_shaders;
    // The context each linked program's uniform table is filed under.
    std::map<GLuint, void*> program_contexts;
    std::list<GLuint> program_freelist;

    std::map<GLuint, Texture2D> texture_formats;
    std::list<GLuint> texture_freelist;
    size_t texture_freelist_bytes;

    std::map<std::pair<void*, GLuint>, FBO> fbo_formats;
    std::map<void*, std::list<GLuint>> fbo_freelist;
    std::map<void*, GLuint> quad_buffers;
    // Nodes of taken free-list entries, for the next release.
    std::list<GLuint> spare_nodes;

    size_t programs_created;
    size_t textures_created;
    size_t fbos_created;
};

} // namespace kelvo

#endif
