// The pool with real GL objects: program, texture and framebuffer caching,
// eviction order, framebuffers unlinked by texture eviction, per-context
// framebuffer lists (with a second context of the same share group), the
// uniform tables of linked programs, and the refusals of input a host can
// cause. Not covered: GL out-of-memory.
#include "kelvo/resource_pool.h"

#include "kelvo/init.h"
#include "kelvo/util.h"
#include "gl_test_util.h"

#include <gtest/gtest.h>

#include <epoxy/egl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

using kelvo::ResourcePool;

namespace {

// Each call reads the file again and returns a new string, so a program can be shared only by
// comparing the contents of the texts, not the string objects.
std::string vertex_text()
{
    return kelvo::read_version_dependent_file("vs", "vert");
}

// A fragment text of the current dialect; different values give different
// programs.
std::string fragment_text(float value)
{
    char body[128];
    // Three decimals decide the text: 0.5f gives "0.500" and 0.25f gives "0.250". Values that
    // differ only beyond the third decimal would give the same text, and so the same program.
    snprintf(body, sizeof(body), "vec4 eff0(vec2 tc) { return vec4(%.3f); }\n#define INPUT eff0\n", value);
    return kelvo::read_version_dependent_file("header", "frag") + body +
           kelvo::read_version_dependent_file("footer", "frag");
}

// Asks GL itself which texture hangs on colour attachment 0, independently of the pool's records.
// The framebuffer must belong to the current context, and framebuffer 0 is bound afterwards, so a
// caller that needs fbo bound has to bind it again.
GLuint attached_texture(GLuint fbo)
{
    // Stays 0 if the query fails, which matches no texture the tests compare it with.
    GLint name = 0;
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                          GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &name);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return GLuint(name);
}

class ResourcePoolTest : public ::testing::Test {
protected:
    // Runs after the test body has returned and its local pool is destroyed, so a GL error raised
    // by the pool's destructor is caught here too. It sees only the context that is current at
    // that time.
    void TearDown() override { EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)); }
};

TEST_F(ResourcePoolTest, IdenticalTextsShareOneProgramAndReuseItWhenFree)
{
    // The three arguments limit what is kept after release: the number of free programs, the bytes
    // of free textures (100 << 20 is 104857600) and the number of free framebuffers.
    ResourcePool pool(100, 100 << 20, 100);
    GLuint first = pool.compile_glsl_program(vertex_text(), fragment_text(0.5f));
    ASSERT_NE(first, 0u);
    // Asked for while the first is still in use: the same name comes back and gains a second user,
    // so two releases are needed before it counts as free.
    GLuint second = pool.compile_glsl_program(vertex_text(), fragment_text(0.5f));
    EXPECT_EQ(second, first);
    EXPECT_EQ(pool.num_programs_created(), 1u);
    EXPECT_EQ(pool.num_programs_in_use(), 1u);

    pool.release_glsl_program(first);
    EXPECT_EQ(pool.num_programs_in_use(), 1u) << "one user is left";
    EXPECT_EQ(pool.num_free_programs(), 0u);
    pool.release_glsl_program(second);
    EXPECT_EQ(pool.num_programs_in_use(), 0u);
    EXPECT_EQ(pool.num_free_programs(), 1u);
    EXPECT_TRUE(glIsProgram(first));

    // Taking the program off the free list puts it back in use, which is why the free count falls
    // to 0 while the created count stays at 1.
    GLuint third = pool.compile_glsl_program(vertex_text(), fragment_text(0.5f));
    EXPECT_EQ(third, first);
    EXPECT_EQ(pool.num_programs_created(), 1u) << "a free program is reused without compiling";
    EXPECT_EQ(pool.num_free_programs(), 0u);

    GLuint other = pool.compile_glsl_program(vertex_text(), fragment_text(0.25f));
    EXPECT_NE(other, first);
    EXPECT_EQ(pool.num_programs_created(), 2u);
    pool.release_glsl_program(third);
    pool.release_glsl_program(other);
}

TEST_F(ResourcePoolTest, ProgramFreeListEvictsTheLeastRecentlyReleased)
{
    // At most two free programs. The limit does not touch programs in use, so the three compiled
    // below can exist together.
    ResourcePool pool(2, 100 << 20, 100);
    GLuint a = pool.compile_glsl_program(vertex_text(), fragment_text(0.1f));
    GLuint b = pool.compile_glsl_program(vertex_text(), fragment_text(0.2f));
    GLuint c = pool.compile_glsl_program(vertex_text(), fragment_text(0.3f));
    ASSERT_TRUE(a && b && c);
    // The order of release, not of compiling, decides who is evicted. After a and b the list is
    // exactly full; c makes it three and pushes out the oldest, a.
    pool.release_glsl_program(a);
    pool.release_glsl_program(b);
    EXPECT_TRUE(glIsProgram(a));
    pool.release_glsl_program(c);
    EXPECT_FALSE(glIsProgram(a)) << "a was released first";
    EXPECT_TRUE(glIsProgram(b));
    EXPECT_TRUE(glIsProgram(c));
    EXPECT_EQ(pool.num_free_programs(), 2u);

    // b is reused; a is compiled again.
    EXPECT_EQ(pool.compile_glsl_program(vertex_text(), fragment_text(0.2f)), b);
    // The new program may get any name, even the old value of a, so only the count tells that it
    // was compiled: three at first, none for b, one more here makes 4.
    GLuint a_again = pool.compile_glsl_program(vertex_text(), fragment_text(0.1f));
    EXPECT_NE(a_again, 0u);
    EXPECT_EQ(pool.num_programs_created(), 4u);
    pool.release_glsl_program(b);
    pool.release_glsl_program(a_again);
}

TEST_F(ResourcePoolTest, FailedCompileGivesZeroAndCachesNothing)
{
    ResourcePool pool(100, 100 << 20, 100);
    testutil::LogCapture log;
    // The extra line lands after the footer, at file scope, where it is a syntax error whatever
    // the dialect.
    std::string broken = fragment_text(0.5f) + "this is not GLSL\n";
    EXPECT_EQ(pool.compile_glsl_program(vertex_text(), broken), 0u);
    EXPECT_NE(log.text().find("Shader compile log: "), std::string::npos) << log.text();
    EXPECT_EQ(pool.num_programs_in_use(), 0u);
    EXPECT_EQ(pool.num_free_programs(), 0u);

    // Here the vertex stage is the one that fails, with a fragment text that compiled in other
    // tests. Either stage must be enough to give 0.
    EXPECT_EQ(pool.compile_glsl_program("not a vertex shader", fragment_text(0.5f)), 0u);
    EXPECT_EQ(pool.compile_glsl_program(vertex_text(), broken), 0u);
    // The counter counts attempts, not successes: two requests with the broken fragment text and
    // one with the bad vertex text make 3.
    EXPECT_EQ(pool.num_programs_created(), 3u) << "every failed request compiles again";

    // What a chain holds for a phase whose program failed.
    pool.release_glsl_program(0);
    EXPECT_EQ(pool.num_programs_in_use(), 0u);
}

TEST_F(ResourcePoolTest, FailedLinkGivesZeroAndLogsTheLinker)
{
    ResourcePool pool(100, 100 << 20, 100);
    testutil::LogCapture log;
    // Both stages compile; the fragment stage has no main().
    std::string no_main = kelvo::read_version_dependent_file("header", "frag") + "void f() {}\n";
    // Proves that the failure below comes from linking. Without this check, a header that does not
    // compile would also give 0 from the pool.
    ASSERT_NE(kelvo::compile_shader(no_main, GL_FRAGMENT_SHADER), 0u) << "the stage itself must compile";
    // Drops whatever the separate compile logged, so the search below sees only the pool's
    // messages.
    log.clear();

    EXPECT_EQ(pool.compile_glsl_program(vertex_text(), no_main), 0u);
    const std::string& text = log.text();
    size_t at = text.find("Error linking program: ");
    ASSERT_NE(at, std::string::npos) << text;
    // Accepts the message at the very start of the log or right after a newline, but not glued to
    // the end of another line.
    EXPECT_TRUE(at == 0 || text[at - 1] == '\n') << "the line begins with the message: " << text;
    EXPECT_EQ(pool.num_programs_in_use() + pool.num_free_programs(), 0u);
}

TEST_F(ResourcePoolTest, LinkedProgramIsDumpedOnlyAtDebugLevelOn)
{
    // mkdtemp replaces the XXXXXX in place, so this has to be a writable array and not a pointer
    // to a literal.
    char dir_template[] = "/tmp/pool_dump_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    char old_dir[4096];
    ASSERT_NE(getcwd(old_dir, sizeof(old_dir)), nullptr);
    // The dumps are looked up by relative name, so the whole process moves into an empty directory
    // where no older chain file can be mistaken for a new one.
    ASSERT_EQ(chdir(dir_template), 0);

    ResourcePool pool(100, 100 << 20, 100);
    GLuint quiet = pool.compile_glsl_program(vertex_text(), fragment_text(0.6f));
    EXPECT_NE(access("chain-000.frag", F_OK), 0) << "no dump at KELVO_DEBUG_OFF";

    // The level is a global, so it is set back right after the three requests. The first and third
    // link and should give chain-000 and chain-001; the second is a cache hit.
    kelvo::kelvo_debug_level = kelvo::KELVO_DEBUG_ON;
    GLuint first = pool.compile_glsl_program(vertex_text(), fragment_text(0.7f));
    GLuint cached = pool.compile_glsl_program(vertex_text(), fragment_text(0.7f));
    GLuint second = pool.compile_glsl_program(vertex_text(), fragment_text(0.8f));
    kelvo::kelvo_debug_level = kelvo::KELVO_DEBUG_OFF;

    testutil::LogCapture log;
    // A dump is the fragment text plus one newline, in the order of linking. The program made at
    // the quiet level must not have used up a number, or the 0.7 text would not be in chain-000.
    std::vector<std::string> expected = { fragment_text(0.7f) + "\n", fragment_text(0.8f) + "\n" };
    for (size_t i = 0; i < expected.size(); ++i) {
        char name[32];
        snprintf(name, sizeof(name), "chain-%03zu.frag", i);
        EXPECT_EQ(kelvo::read_absolute_file(name), expected[i]) << name;
        unlink(name);
    }
    EXPECT_NE(access("chain-002.frag", F_OK), 0) << "a cache hit links nothing and dumps nothing";

    // The working directory belongs to the process, so later tests need it restored. rmdir takes
    // only an empty directory, which is why each dump was unlinked in the loop.
    ASSERT_EQ(chdir(old_dir), 0);
    rmdir(dir_template);
    // cached is the same name as first but stands for a second use, so it needs its own release.
    for (GLuint program : { quiet, first, cached, second }) {
        pool.release_glsl_program(program);
    }
}

// Every internal format the pool accepts: allocated as asked, estimated by
// its storage size.
TEST_F(ResourcePoolTest, TexturesOfEveryFormatAreAllocatedAndEstimated)
{
    // The expected size per texel is that of tightly packed components, so three-component formats
    // count 3, 6 or 12 bytes with no padding.
    struct Case {
        GLenum internal_format;
        size_t bytes_per_texel;
    };
    const Case cases[] = {
        { GL_RGB8, 3 },    { GL_RGBA8, 4 },    { GL_R8, 1 },      { GL_R16F, 2 },
        { GL_R32F, 4 },    { GL_RG8, 2 },      { GL_RG16F, 4 },   { GL_RG32F, 8 },
        { GL_RGBA32F, 16 }, { GL_RGB32F, 12 }, { GL_RGBA16F, 8 }, { GL_RGB16F, 6 },
        { GL_SRGB8, 3 },   { GL_SRGB8_ALPHA8, 4 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "internal format 0x" << std::hex << c.internal_format);
        // A new pool for each format, so the free byte count starts at 0 and nothing from the
        // previous case can be reused.
        ResourcePool pool(100, 100 << 20, 100);
        // 7 x 3 is 21 texels, so GL_RGB32F must give 12 * 21 = 252 bytes. The odd width would show
        // any rounding of rows to an alignment.
        EXPECT_EQ(pool.estimate_texture_size({ c.internal_format, 7, 3 }), c.bytes_per_texel * 21);

        GLuint texture = pool.create_2d_texture(c.internal_format, 7, 3);
        ASSERT_NE(texture, 0u);
        // Read inside the loop so that an error is reported with the format that caused it, and
        // not first at TearDown.
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        GLint width = 0, height = 0, format = 0;
        glBindTexture(GL_TEXTURE_2D, texture);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
        glBindTexture(GL_TEXTURE_2D, 0);
        EXPECT_EQ(width, 7);
        EXPECT_EQ(height, 3);
        EXPECT_EQ(GLenum(format), c.internal_format);
        pool.release_2d_texture(texture);
        EXPECT_EQ(pool.free_texture_bytes(), c.bytes_per_texel * 21);
        GLuint again = pool.create_2d_texture(c.internal_format, 7, 3);
        EXPECT_EQ(again, texture);
        // Reuse takes the texture's bytes off the free total again. If it did not, the total would
        // grow with each round and cause evictions too early.
        EXPECT_EQ(pool.free_texture_bytes(), 0u);
        pool.release_2d_texture(again);
    }
}

TEST_F(ResourcePoolTest, ReleasedTextureComesBackOnlyForTheSameFormatAndSize)
{
    ResourcePool pool(100, 100 << 20, 100);
    GLuint first = pool.create_2d_texture(GL_RGBA16F, 64, 32);
    GLuint older = pool.create_2d_texture(GL_RGBA16F, 64, 32);
    // Released in the opposite order of creation, so the result below can only come from the order
    // of release.
    pool.release_2d_texture(older);
    pool.release_2d_texture(first);
    GLuint reused = pool.create_2d_texture(GL_RGBA16F, 64, 32);
    EXPECT_EQ(reused, first) << "most recently released first";
    EXPECT_EQ(pool.num_textures_created(), 2u);

    // At this point older is the one free texture, 64 x 32 in GL_RGBA16F. One request differs from
    // it by a single column, the other only in format, and both must create: 2 + 2 = 4 textures,
    // three in use and one free.
    GLuint wider = pool.create_2d_texture(GL_RGBA16F, 65, 32);
    GLuint other_format = pool.create_2d_texture(GL_RGBA8, 64, 32);
    EXPECT_NE(wider, older);
    EXPECT_NE(other_format, older);
    EXPECT_EQ(pool.num_textures_created(), 4u);
    EXPECT_EQ(pool.num_textures_in_use(), 3u);
    EXPECT_EQ(pool.num_free_textures(), 1u);
    for (GLuint texture : { reused, wider, other_format }) {
        pool.release_2d_texture(texture);
    }
}

TEST_F(ResourcePoolTest, TextureFreeListKeepsSixFullHdHalfFloatFramesInOneHundredMiB)
{
    ResourcePool pool(100, 104857600, 100);
    // 1920 * 1080 * 8 bytes. Six of them take 99532800 bytes and fit in 104857600; seven would
    // take 116121600.
    ASSERT_EQ(pool.estimate_texture_size({ GL_RGBA16F, 1920, 1080 }), 16588800u);
    std::vector<GLuint> textures;
    // All seven are in use together, beyond the limit, which is allowed because only free textures
    // count against it.
    for (int i = 0; i < 7; ++i) {
        textures.push_back(pool.create_2d_texture(GL_RGBA16F, 1920, 1080));
    }
    for (int i = 0; i < 6; ++i) {
        pool.release_2d_texture(textures[i]);
    }
    EXPECT_EQ(pool.num_free_textures(), 6u);
    EXPECT_EQ(pool.free_texture_bytes(), 6u * 16588800u);
    EXPECT_TRUE(glIsTexture(textures[0]));

    // The total passes the limit by less than one texture, so a single eviction brings it back to
    // six.
    pool.release_2d_texture(textures[6]);
    EXPECT_EQ(pool.num_free_textures(), 6u);
    EXPECT_FALSE(glIsTexture(textures[0])) << "the least recently released goes";
    for (int i = 1; i < 7; ++i) {
        EXPECT_TRUE(glIsTexture(textures[i])) << i;
    }
    GLuint again = pool.create_2d_texture(GL_RGBA16F, 1920, 1080);
    EXPECT_EQ(again, textures[6]);
    pool.release_2d_texture(again);
}

TEST_F(ResourcePoolTest, TextureLargerThanTheLimitIsDeletedByItsOwnRelease)
{
    ResourcePool pool(100, 1000, 100);
    GLuint texture = pool.create_2d_texture(GL_RGBA8, 32, 32); // 4096 bytes
    // With nothing older to evict, the texture just released is itself the oldest, and 4096 bytes
    // exceed the limit of 1000. The byte count must return to 0 and keep no remainder.
    pool.release_2d_texture(texture);
    EXPECT_FALSE(glIsTexture(texture));
    EXPECT_EQ(pool.num_free_textures(), 0u);
    EXPECT_EQ(pool.free_texture_bytes(), 0u);
}

// Sizes come from the host: refused with 0 and a log line, never a
// consistency check.
TEST_F(ResourcePoolTest, TextureOfImpossibleSizeGivesZero)
{
    GLint max_size = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
    struct Case {
        GLsizei width, height;
    };
    // Zero and negative values on each side, then one past GL's limit in width and twice the limit
    // in height, so both dimensions have to be checked on their own.
    const Case cases[] = { { 0, 16 }, { 16, 0 }, { -1, 16 }, { 16, -5 }, { max_size + 1, 1 }, { 1, max_size * 2 } };
    ResourcePool pool(100, 100 << 20, 100);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        // A capture for each case, so each refusal has to write its own log line and cannot pass
        // on the line of the one before.
        testutil::LogCapture log;
        EXPECT_EQ(pool.create_2d_texture(GL_RGBA8, c.width, c.height), 0u);
        EXPECT_FALSE(log.text().empty());
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }
    EXPECT_EQ(pool.num_textures_in_use() + pool.num_free_textures(), 0u);
    // A refused texture is 0, and passing that on must give 0 again and not a framebuffer without
    // an attachment.
    EXPECT_EQ(pool.create_fbo(0), 0u);
}

TEST_F(ResourcePoolTest, FramebufferIsReusedOnlyForItsTexture)
{
    ResourcePool pool(100, 100 << 20, 100);
    GLuint texture = pool.create_2d_texture(GL_RGBA8, 4, 4);
    GLuint other_texture = pool.create_2d_texture(GL_RGBA8, 4, 4);
    GLuint fbo = pool.create_fbo(texture);
    ASSERT_NE(fbo, 0u);
    EXPECT_EQ(attached_texture(fbo), texture);
    // attached_texture left framebuffer 0 bound, so fbo is bound again for the completeness check.
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    EXPECT_EQ(pool.num_fbos_in_use(), 1u);

    pool.release_fbo(fbo);
    EXPECT_EQ(pool.num_free_fbos(), 1u);
    // A free framebuffer exists now, but it is attached to the first texture, so this request must
    // create a second one. The request after it, for the first texture, finds the free one, and
    // the count stays at 2.
    GLuint other_fbo = pool.create_fbo(other_texture);
    EXPECT_NE(other_fbo, fbo);
    EXPECT_EQ(attached_texture(other_fbo), other_texture);
    EXPECT_EQ(pool.create_fbo(texture), fbo);
    EXPECT_EQ(pool.num_fbos_created(), 2u);

    pool.release_fbo(fbo);
    pool.release_fbo(other_fbo);
    pool.release_2d_texture(texture);
    pool.release_2d_texture(other_texture);
}

TEST_F(ResourcePoolTest, FramebufferFreeListEvictsTheLeastRecentlyReleased)
{
    // Room for two free framebuffers. The textures stay in use until the end, so the framebuffer
    // limit alone can cause the deletion.
    ResourcePool pool(100, 100 << 20, 2);
    std::vector<GLuint> textures, fbos;
    for (int i = 0; i < 3; ++i) {
        textures.push_back(pool.create_2d_texture(GL_RGBA8, 2, 2));
        fbos.push_back(pool.create_fbo(textures.back()));
    }
    for (GLuint fbo : fbos) {
        pool.release_fbo(fbo);
    }
    EXPECT_EQ(pool.num_free_fbos(), 2u);
    EXPECT_FALSE(glIsFramebuffer(fbos[0]));
    EXPECT_TRUE(glIsFramebuffer(fbos[1]));
    EXPECT_TRUE(glIsFramebuffer(fbos[2]));
    for (GLuint texture : textures) {
        pool.release_2d_texture(texture);
    }
}

// GL reuses deleted names, so the next texture may well carry the name of
// the evicted one: its old framebuffer must still not be handed out.
TEST_F(ResourcePoolTest, FramebufferOfAnEvictedTextureIsNeverHandedOutAndGoesAtTheNextRelease)
{
    ResourcePool pool(100, 1024, 100);
    // 16 * 16 * 4 is exactly the limit, so a total equal to the limit is kept.
    GLuint kept = pool.create_2d_texture(GL_RGBA8, 16, 16); // 1024 bytes: fits
    GLuint stale_fbo = pool.create_fbo(kept);
    pool.release_fbo(stale_fbo);
    pool.release_2d_texture(kept);
    EXPECT_TRUE(glIsTexture(kept));

    GLuint big = pool.create_2d_texture(GL_RGBA8, 32, 32);
    // The free total becomes 1024 + 4096 = 5120. Removing kept leaves 4096, still over 1024, so
    // eviction goes on until the list is empty.
    pool.release_2d_texture(big); // evicts kept, then big itself
    EXPECT_FALSE(glIsTexture(kept));
    EXPECT_EQ(pool.num_free_textures(), 0u);
    EXPECT_EQ(pool.num_free_fbos(), 1u) << "unlinked, deleted at the next release_fbo";

    GLuint texture = pool.create_2d_texture(GL_RGBA8, 16, 16);
    GLuint fbo = pool.create_fbo(texture);
    // The stale framebuffer has not been deleted yet, so GL cannot give out its name again. Equal
    // names here could only mean that the pool matched it to the new texture.
    EXPECT_NE(fbo, stale_fbo);
    EXPECT_EQ(attached_texture(fbo), texture);
    pool.release_fbo(fbo);
    EXPECT_FALSE(glIsFramebuffer(stale_fbo));
    // The stale one is gone and fbo has been filed, so the count is 1 again, now for a different
    // object.
    EXPECT_EQ(pool.num_free_fbos(), 1u);
    pool.release_2d_texture(texture);
}

TEST_F(ResourcePoolTest, IncompleteFramebufferGivesZeroAndIsNotRecorded)
{
    ResourcePool pool(100, 100 << 20, 100);
    // A texture without storage cannot be rendered to.
    GLuint empty_texture = 0;
    // glGenTextures only reserves a name; the bind below makes it a texture object, still without
    // an image. It does not come from the pool, so the test deletes it itself.
    glGenTextures(1, &empty_texture);
    glBindTexture(GL_TEXTURE_2D, empty_texture);
    glBindTexture(GL_TEXTURE_2D, 0);

    testutil::LogCapture log;
    EXPECT_EQ(pool.create_fbo(empty_texture), 0u);
    EXPECT_NE(log.text().find("not complete"), std::string::npos) << log.text();
    EXPECT_EQ(pool.num_fbos_in_use() + pool.num_free_fbos(), 0u);
    // Starts at a value that is no binding, so a query that wrote nothing could not pass for 0.
    // The failed create_fbo must not leave its framebuffer bound.
    GLint bound = -1;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
    EXPECT_EQ(bound, 0);
    pool.release_fbo(0);
    glDeleteTextures(1, &empty_texture);
}

// A second context of the same share group: textures are shared, framebuffer
// objects are not.
class SharedContext {
public:
    // Needs a current context on construction: that one is remembered as the first and becomes the
    // share partner of the second. A failure is kept as EGL_NO_CONTEXT and reported by ok(), which
    // has to be checked before switching.
    SharedContext()
    {
        display_ = eglGetCurrentDisplay();
        first_ = eglGetCurrentContext();
        EGLint config_id = 0;
        eglQueryContext(display_, first_, EGL_CONFIG_ID, &config_id);
        EGLConfig config = EGL_NO_CONFIG_KHR;
        // A context created without a config reports id 0. In that case EGL_NO_CONFIG_KHR stays in
        // place; otherwise the same config is looked up by its id, so the two contexts match.
        if (config_id != 0) {
            const EGLint attribs[] = { EGL_CONFIG_ID, config_id, EGL_NONE };
            EGLint num_configs = 0;
            eglChooseConfig(display_, attribs, &config, 1, &num_configs);
        }
        const EGLint context_attribs[] = {
            EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT, EGL_NONE
        };
        second_ = eglCreateContext(display_, config, first_, context_attribs);
    }
    ~SharedContext()
    {
        // The first context is made current before the second is destroyed, because EGL only
        // defers the destruction of a current context. It also brings back the first context when
        // a test leaves early on a failed ASSERT.
        eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, first_);
        if (second_ != EGL_NO_CONTEXT) {
            eglDestroyContext(display_, second_);
        }
    }
    bool ok() const { return second_ != EGL_NO_CONTEXT; }
    // No surface is bound, so there is no default framebuffer to draw to. The tests work only on
    // textures and framebuffer objects.
    bool make_second_current() { return eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, second_); }
    bool make_first_current() { return eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, first_); }

private:
    EGLDisplay display_;
    EGLContext first_;
    EGLContext second_ = EGL_NO_CONTEXT;
};

TEST_F(ResourcePoolTest, FramebuffersAreKeptPerContext)
{
    SharedContext contexts;
    ASSERT_TRUE(contexts.ok()) << "no second GL context";
    void* first_id = kelvo::get_gl_context_identifier();

    ResourcePool pool(100, 100 << 20, 100);
    GLuint texture = pool.create_2d_texture(GL_RGBA8, 4, 4);
    GLuint first_fbo = pool.create_fbo(texture);
    pool.release_fbo(first_fbo);

    ASSERT_TRUE(contexts.make_second_current());
    EXPECT_NE(kelvo::get_gl_context_identifier(), first_id);
    // Framebuffer names are separate in each context, so this may be the same number as first_fbo.
    // That is why the created count is checked and not the names.
    GLuint second_fbo = pool.create_fbo(texture);
    ASSERT_NE(second_fbo, 0u);
    EXPECT_EQ(pool.num_fbos_created(), 2u) << "the first context's framebuffer is not usable here";
    EXPECT_EQ(attached_texture(second_fbo), texture);
    pool.release_fbo(second_fbo);
    EXPECT_EQ(pool.num_free_fbos(), 2u);
    // Deletes the free framebuffers of the current context only, so it has to be called while that
    // context is current. Of the two free ones, the first context's remains.
    pool.clean_context();
    EXPECT_EQ(pool.num_free_fbos(), 1u);
    EXPECT_FALSE(glIsFramebuffer(second_fbo));
    // GL errors are kept per context, so those of the second must be read before switching back;
    // TearDown would see only the first's.
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));

    ASSERT_TRUE(contexts.make_first_current());
    EXPECT_EQ(pool.create_fbo(texture), first_fbo);
    EXPECT_EQ(pool.num_fbos_created(), 2u);
    pool.release_fbo(first_fbo);
    pool.release_2d_texture(texture);
}

// The table read after linking must answer exactly as glGetUniformLocation
// would, and only while it is right: for the pool's own live programs under
// the context that linked them.
TEST_F(ResourcePoolTest, UniformTableAnswersAsGLForTheProgramsItHolds)
{
    // gain is read, offset only through element 2, and unused not at all, so the linker may drop
    // it and GL may answer -1 for it. The table must agree in each of these cases.
    const std::string body = R"GLSL(
uniform float eff0_gain;
uniform vec2 eff0_offset[3];
uniform float eff0_unused;
vec4 eff0(vec2 tc) { return vec4(eff0_gain + eff0_offset[2].y + tc.x + iResolution.x); }
#define INPUT eff0
)GLSL";
    const std::string fragment = kelvo::read_version_dependent_file("header", "frag") + body +
                                 kelvo::read_version_dependent_file("footer", "frag");
    ResourcePool pool(0, 100 << 20, 100); // a released program is deleted at once
    const GLuint program = pool.compile_glsl_program(vertex_text(), fragment);
    ASSERT_NE(program, 0u);

    struct Lookup {
        const char* prefix;
        const char* key;
    };
    // The last pair would spell eff0_gain if the parts were simply run together. With the
    // underscore it is eff_0_gain, which does not exist, so a lookup that forgets the separator is
    // caught.
    for (const Lookup& l : { Lookup{ "eff0", "gain" }, Lookup{ "eff0", "offset" }, Lookup{ "eff0", "unused" },
                             Lookup{ "eff0", "missing" }, Lookup{ "eff1", "gain" }, Lookup{ "eff", "0_gain" } }) {
        // -2 is neither a location nor GL's -1 for an unknown name, so a lookup that returns true
        // without writing a result fails the comparison.
        GLint cached = -2;
        // True means that the table can answer, not that the uniform exists: for a missing name it
        // returns true and stores -1. False tells the caller to ask GL.
        ASSERT_TRUE(ResourcePool::cached_uniform_location(program, l.prefix, l.key, &cached)) << l.key;
        const std::string name = std::string(l.prefix) + "_" + l.key;
        EXPECT_EQ(cached, glGetUniformLocation(program, name.c_str())) << name;
    }
    GLint location = -2;
    ASSERT_TRUE(ResourcePool::cached_uniform_location(program, "iResolution", &location));
    EXPECT_NE(location, -1);
    EXPECT_EQ(location, glGetUniformLocation(program, "iResolution"));
    EXPECT_FALSE(ResourcePool::cached_uniform_location(program, "eff0", "offset[1]", &location))
        << "an element is GL's to answer";

    // Under another context of the share group the same name may be asked,
    // but the table was not filed there.
    {
        // Lives only in this block, so the second context is gone before the program is released
        // under the first.
        SharedContext contexts;
        ASSERT_TRUE(contexts.ok());
        ASSERT_TRUE(contexts.make_second_current());
        EXPECT_FALSE(ResourcePool::cached_uniform_location(program, "eff0", "gain", &location));
        ASSERT_TRUE(contexts.make_first_current());
    }

    // Deleted by the pool: the name may come back for another program.
    pool.release_glsl_program(program);
    EXPECT_FALSE(glIsProgram(program));
    EXPECT_FALSE(ResourcePool::cached_uniform_location(program, "eff0", "gain", &location));
    // GL may give this program the name just freed. An entry left behind would then answer with
    // locations of the deleted program.
    const GLuint raw = glCreateProgram();
    EXPECT_FALSE(ResourcePool::cached_uniform_location(raw, "eff0", "gain", &location));
    glDeleteProgram(raw);
}

TEST_F(ResourcePoolTest, DestructorDeletesEveryFreeObject)
{
    // Declared outside the block so that the names can still be checked after the pool is
    // destroyed.
    GLuint program, texture, fbo;
    {
        ResourcePool pool(100, 100 << 20, 100);
        program = pool.compile_glsl_program(vertex_text(), fragment_text(0.9f));
        texture = pool.create_2d_texture(GL_RGBA8, 8, 8);
        fbo = pool.create_fbo(texture);
        pool.release_fbo(fbo);
        pool.release_2d_texture(texture);
        pool.release_glsl_program(program);
        // Release alone must not have deleted anything, or the checks after the block would say
        // nothing about the destructor.
        EXPECT_TRUE(glIsProgram(program) && glIsTexture(texture) && glIsFramebuffer(fbo));
    }
    EXPECT_FALSE(glIsProgram(program));
    EXPECT_FALSE(glIsTexture(texture));
    EXPECT_FALSE(glIsFramebuffer(fbo));
}

// What a chain does every frame: after the first frame, nothing new.
TEST_F(ResourcePoolTest, SteadyStateCreatesNoGLObjects)
{
    ResourcePool pool(100, 100 << 20, 100);
    size_t after_first_frame = 0;
    for (int frame = 0; frame < 5; ++frame) {
        GLuint program = pool.compile_glsl_program(vertex_text(), fragment_text(0.4f));
        GLuint intermediate = pool.create_2d_texture(GL_RGBA16F, 32, 16);
        GLuint fbo = pool.create_fbo(intermediate);
        // Same size as the intermediate but another format, so the two never swap places and each
        // finds its own texture again in the next frame.
        GLuint input = pool.create_2d_texture(GL_SRGB8_ALPHA8, 32, 16);
        pool.release_2d_texture(input);
        pool.release_fbo(fbo);
        pool.release_2d_texture(intermediate);
        pool.release_glsl_program(program);
        if (frame == 0) {
            after_first_frame = pool.num_gl_objects_created();
            // One program, two textures and one framebuffer. Shader objects are not part of this
            // count.
            EXPECT_EQ(after_first_frame, 4u);
        }
    }
    EXPECT_EQ(pool.num_gl_objects_created(), after_first_frame);
    EXPECT_EQ(pool.num_programs_in_use() + pool.num_textures_in_use() + pool.num_fbos_in_use(), 0u);
}

TEST(ResourcePoolDeathTest, HandingBackTwiceIsAProgrammingError)
{
    ResourcePool pool(100, 100 << 20, 100);
    GLuint texture = pool.create_2d_texture(GL_RGBA8, 2, 2);
    pool.release_2d_texture(texture);
    // The statement runs in a child process, so the parent's pool still holds the texture free
    // exactly once and can hand it out below. The pattern is the message of a failed assert, so
    // the check needs a build with asserts enabled.
    EXPECT_DEATH(pool.release_2d_texture(texture), "Assertion `.*' failed");
    GLuint again = pool.create_2d_texture(GL_RGBA8, 2, 2);
    EXPECT_EQ(again, texture);
    pool.release_2d_texture(again);
}

} // namespace
