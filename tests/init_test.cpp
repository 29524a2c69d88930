// Library initialisation as the test main ran it (KELVO_DEBUG_OFF), and the
// GLSL version table. Not covered: the globals' values before the first
// init_kelvo (the test main has already initialised this process).
#include "kelvo/init.h"

#include "gl_test_util.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(GlslVersion, VersionTextsGiveNumberAndDialect)
{
    struct Case {
        const char* text;
        double version;
        int shader_model;
    };
    const Case cases[] = {
        { "1.10", 1.1, 0 },
        { "1.20", 1.2, 0 },
        { "1.30", 1.3, 1 },
        { "1.50", 1.5, 1 },
        { "4.10", 4.1, 1 },
        { "4.10 Mesa 22.3.6", 4.1, 1 },
        { "3.30.1", 3.3, 1 },
        { "4.50 (Compatibility Profile) Mesa", 4.5, 1 },
        { "1.29", 1.29, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_DOUBLE_EQ(kelvo::parse_glsl_version(c.text), c.version);
        testutil::LogCapture log;
        EXPECT_EQ(kelvo::shader_model_for_glsl_version(c.text), c.shader_model);
        EXPECT_EQ(log.text(), "");
    }
}

// A driver answer without a dot must not end the host's process.
TEST(GlslVersion, TextWithoutDotFallsBackToTheOldestDialect)
{
    const char* const texts[] = { "130", "", "GLSL", nullptr };
    for (const char* text : texts) {
        SCOPED_TRACE(text ? text : "(null)");
        EXPECT_LT(kelvo::parse_glsl_version(text), 0.0);
        testutil::LogCapture log;
        EXPECT_EQ(kelvo::shader_model_for_glsl_version(text), 0);
        EXPECT_NE(log.text().find("shader model 0"), std::string::npos) << log.text();
    }
}

TEST(InitKelvo, SetsCapabilitiesAndGLState)
{
    EXPECT_TRUE(kelvo::kelvo_initialized);
    EXPECT_EQ(kelvo::kelvo_debug_level, kelvo::KELVO_DEBUG_OFF);
    ASSERT_NE(kelvo::kelvo_data_directory, nullptr);
    EXPECT_EQ(*kelvo::kelvo_data_directory, "");
    EXPECT_TRUE(kelvo::kelvo_srgb_textures_supported);
    EXPECT_TRUE(kelvo::kelvo_shader_rounding_supported);
    EXPECT_EQ(kelvo::kelvo_num_wrongly_rounded, 0);
    uint32_t bits = 0;
    memcpy(&bits, &kelvo::kelvo_texel_subpixel_precision, sizeof(bits));
    EXPECT_EQ(bits, 0x3B800000u);

    // Desktop GL samples every format of the table and renders into the
    // four RGBA ones a chain may end in; a format outside the table is
    // neither. The probe leaves no GL error behind.
    for (GLenum format : { GL_R8, GL_RG8, GL_R16F, GL_RG16F, GL_R16, GL_RG16, GL_RGBA16, GL_RGBA32F }) {
        EXPECT_TRUE(kelvo::kelvo_texture_format_sampleable(format)) << std::hex << format;
    }
    for (GLenum format : { GL_RGBA8, GL_RGBA16, GL_RGBA16F, GL_RGBA32F }) {
        EXPECT_TRUE(kelvo::kelvo_texture_format_renderable(format)) << std::hex << format;
    }
    EXPECT_FALSE(kelvo::kelvo_texture_format_sampleable(GL_RGB10_A2));
    EXPECT_FALSE(kelvo::kelvo_texture_format_renderable(GL_RGB10_A2));
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));

    const char* version = reinterpret_cast<const char*>(glGetString(GL_SHADING_LANGUAGE_VERSION));
    EXPECT_EQ(kelvo::kelvo_shader_model, kelvo::shader_model_for_glsl_version(version)) << version;

    GLint pack = 0, unpack = 0;
    glGetIntegerv(GL_PACK_ALIGNMENT, &pack);
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &unpack);
    EXPECT_EQ(pack, 1);
    EXPECT_EQ(unpack, 1);
    EXPECT_FALSE(glIsEnabled(GL_DITHER));
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST(InitKelvo, SecondCallChangesNothing)
{
    std::string* directory = kelvo::kelvo_data_directory;
    int shader_model = kelvo::kelvo_shader_model;
    EXPECT_TRUE(kelvo::init_kelvo("/elsewhere", kelvo::KELVO_DEBUG_ON));
    EXPECT_EQ(kelvo::kelvo_debug_level, kelvo::KELVO_DEBUG_OFF);
    EXPECT_EQ(kelvo::kelvo_data_directory, directory);
    EXPECT_EQ(*kelvo::kelvo_data_directory, "");
    EXPECT_EQ(kelvo::kelvo_shader_model, shader_model);
}

} // namespace
