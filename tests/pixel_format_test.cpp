// The pixel-format tables against GL and against themselves: every texture
// row is what GL makes of it (internal format, component count and size,
// float or normalised), every lookup key names exactly one row, and every
// packed layout is consistent with the texture it uploads into. What the
// inputs and the pool do with the rows is tested with those units.
#include "kelvo/pixel_format.h"

#include "gl_test_util.h"

#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include <string>

namespace {

using namespace kelvo;

const GLenum kSizeQueries[4] = { GL_TEXTURE_RED_SIZE, GL_TEXTURE_GREEN_SIZE, GL_TEXTURE_BLUE_SIZE,
                                 GL_TEXTURE_ALPHA_SIZE };
const GLenum kTypeQueries[4] = { GL_TEXTURE_RED_TYPE, GL_TEXTURE_GREEN_TYPE, GL_TEXTURE_BLUE_TYPE,
                                 GL_TEXTURE_ALPHA_TYPE };

unsigned components_of(GLenum format)
{
    switch (format) {
    case GL_RED:
        return 1;
    case GL_RG:
        return 2;
    case GL_RGB:
        return 3;
    case GL_RGBA:
        return 4;
    default:
        return 0;
    }
}

// Every internal format the library makes, allocated as its row says; the
// row's components, bits, encoding and size estimate must be GL's.
TEST(PixelFormatTest, TextureRowsAreWhatGLMakesOfThem)
{
    const GLenum formats[] = { GL_R8,    GL_RG8,    GL_RGB8,   GL_RGBA8,   GL_SRGB8, GL_SRGB8_ALPHA8,
                               GL_R16,   GL_RG16,   GL_RGB16,  GL_RGBA16,  GL_R16F,  GL_RG16F,
                               GL_RGB16F, GL_RGBA16F, GL_R32F, GL_RG32F, GL_RGB32F, GL_RGBA32F };
    for (GLenum internal_format : formats) {
        SCOPED_TRACE(testing::Message() << "internal format 0x" << std::hex << internal_format);
        const TextureFormat* row = find_texture_format(internal_format);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->internal_format, internal_format);
        ASSERT_NE(row->name, nullptr);
        EXPECT_EQ(std::string(row->name).compare(0, 3, "GL_"), 0);
        EXPECT_EQ(components_of(row->format), row->components);
        EXPECT_EQ(row->bytes_per_texel, size_t(row->components) * row->bits / 8);

        GLuint texture = 0;
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexImage2D(GL_TEXTURE_2D, 0, GLint(internal_format), 3, 2, 0, row->format, row->allocation_type, nullptr);
        ASSERT_EQ(testutil::drain_gl_errors(), GLenum(GL_NO_ERROR));
        GLint got = 0;
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &got);
        EXPECT_EQ(GLenum(got), internal_format);
        for (unsigned c = 0; c < 4; ++c) {
            GLint size = -1, type = -1;
            glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, kSizeQueries[c], &size);
            glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, kTypeQueries[c], &type);
            if (c < row->components) {
                EXPECT_EQ(unsigned(size), row->bits) << "component " << c;
                EXPECT_EQ(GLenum(type), row->encoding == SAMPLE_FLOAT ? GLenum(GL_FLOAT) : GLenum(GL_UNSIGNED_NORMALIZED))
                    << "component " << c;
            } else {
                EXPECT_EQ(size, 0) << "component " << c;
            }
        }
        if (row->encoding == SAMPLE_SRGB) {
            GLint encoding = 0;
            glBindFramebuffer(GL_FRAMEBUFFER, 0);
            // The encoding of a texture is asked through a framebuffer.
            GLuint fbo = 0;
            glGenFramebuffers(1, &fbo);
            glBindFramebuffer(GL_FRAMEBUFFER, fbo);
            glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
            glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                                  GL_FRAMEBUFFER_ATTACHMENT_COLOR_ENCODING, &encoding);
            EXPECT_EQ(GLenum(encoding), GLenum(GL_SRGB));
            glBindFramebuffer(GL_FRAMEBUFFER, 0);
            glDeleteFramebuffers(1, &fbo);
        }
        glBindTexture(GL_TEXTURE_2D, 0);
        glDeleteTextures(1, &texture);
        EXPECT_EQ(testutil::drain_gl_errors(), GLenum(GL_NO_ERROR));

        // The inputs find each row by what they upload: no two rows share a key.
        EXPECT_EQ(texture_format_for(row->upload_type, row->components, row->encoding == SAMPLE_SRGB), row);
        const SampleType* sample = find_sample_type(row->upload_type);
        ASSERT_NE(sample, nullptr);
        EXPECT_EQ(sample->is_float, row->encoding == SAMPLE_FLOAT);
        EXPECT_EQ(sample->bits, row->bits);
    }
    EXPECT_EQ(find_texture_format(GL_RGB10_A2), nullptr);
    EXPECT_EQ(texture_format_for(GL_FLOAT, 4, true), nullptr);
}

// Each KelvoPixelFormat: stored as a layout that is its own stored form
// without fix-ups, with as many components as its upload format carries, and
// decodable through sRGB only where an 8-bit sRGB texture of that width
// exists.
TEST(PixelFormatTest, PackedLayoutsAgreeWithTheirStoredFormAndTexture)
{
    for (int value = FORMAT_RGB; value <= FORMAT_R; ++value) {
        SCOPED_TRACE(value);
        const PackedLayout* layout = find_packed_layout(KelvoPixelFormat(value));
        ASSERT_NE(layout, nullptr);
        EXPECT_EQ(int(layout->format), value);
        const PackedLayout* stored = find_packed_layout(layout->stored);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->stored, layout->stored);
        EXPECT_FALSE(stored->swap_red_blue || stored->red_to_grayscale);
        EXPECT_EQ(stored->alpha, layout->alpha);
        EXPECT_EQ(stored->srgb_decodable, layout->srgb_decodable);
        EXPECT_EQ(components_of(layout->upload_format), layout->components);
        EXPECT_EQ(layout->components, stored->components);
        if (layout->srgb_decodable) {
            EXPECT_NE(texture_format_for(GL_UNSIGNED_BYTE, layout->components, true), nullptr);
            EXPECT_NE(layout->alpha, ALPHA_PREMULTIPLIED);
        }
    }
    EXPECT_EQ(find_packed_layout(KelvoPixelFormat(9)), nullptr);
    EXPECT_EQ(find_packed_layout(KelvoPixelFormat(-1)), nullptr);
}

// Every Y'CbCr layout: found by its identifier, samples of a type the
// inputs take and wide enough for its bits (codes in the high bits fill the
// word exactly), a texture for each plane; every named format points at a
// layout, and the named packed formats at layouts and types that exist.
TEST(PixelFormatTest, PlanarLayoutsAndNamedFormats)
{
    EXPECT_EQ(&planar_8bit_layout(), find_planar_layout(PLANAR_8BIT));
    for (int id = PLANAR_8BIT; id <= SEMIPLANAR_16BIT; ++id) {
        SCOPED_TRACE(id);
        const PlanarLayout* layout = find_planar_layout(PlanarLayoutId(id));
        ASSERT_NE(layout, nullptr);
        EXPECT_EQ(int(layout->id), id);
        EXPECT_TRUE(layout->planes == 2 || layout->planes == 3);
        const SampleType* sample = find_sample_type(layout->sample_type);
        ASSERT_NE(sample, nullptr);
        EXPECT_EQ(sample->bytes, layout->sample_bytes);
        EXPECT_LE(layout->bits + layout->shift, sample->bits);
        EXPECT_TRUE(layout->shift == 0 || layout->bits + layout->shift == sample->bits);
        for (unsigned plane = 0; plane < layout->planes; ++plane) {
            EXPECT_EQ(layout->plane_components[plane], plane == 1 && layout->planes == 2 ? 2u : 1u) << plane;
            EXPECT_NE(texture_format_for(layout->sample_type, layout->plane_components[plane], false), nullptr)
                << plane;
        }
    }
    EXPECT_EQ(find_planar_layout(PlanarLayoutId(8)), nullptr);

    struct Named {
        const char* name;
        PlanarLayoutId layout;
        unsigned sub_x, sub_y;
    } named[] = {
        { "yuv420p", PLANAR_8BIT, 2, 2 },         { "yuv422p10le", PLANAR_10BIT, 2, 1 },
        { "yuv444p12le", PLANAR_12BIT, 1, 1 },    { "yuv420p16le", PLANAR_16BIT, 2, 2 },
        { "nv12", SEMIPLANAR_8BIT, 2, 2 },        { "p010le", SEMIPLANAR_10BIT, 2, 2 },
        { "p016le", SEMIPLANAR_16BIT, 2, 2 },
    };
    for (const Named& n : named) {
        const NamedPlanarFormat* format = find_named_planar_format(n.name);
        ASSERT_NE(format, nullptr) << n.name;
        EXPECT_EQ(format->layout, n.layout) << n.name;
        EXPECT_EQ(format->chroma_subsampling_x, n.sub_x) << n.name;
        EXPECT_EQ(format->chroma_subsampling_y, n.sub_y) << n.name;
    }
    EXPECT_EQ(find_named_planar_format("yuv420p10be"), nullptr);
    EXPECT_EQ(find_named_planar_format(nullptr), nullptr);

    const char* packed[] = { "rgba", "rgba64le", "rgbaf16le", "rgbaf32le" };
    for (const char* name : packed) {
        const NamedPackedFormat* format = find_named_packed_format(name);
        ASSERT_NE(format, nullptr) << name;
        const PackedLayout* layout = find_packed_layout(format->pixel_format);
        ASSERT_NE(layout, nullptr) << name;
        const SampleType* sample = find_sample_type(format->type);
        ASSERT_NE(sample, nullptr) << name;
        EXPECT_EQ(format->bytes_per_pixel, layout->components * sample->bytes) << name;
        EXPECT_NE(texture_format_for(format->type, layout->components, false), nullptr) << name;
    }
    EXPECT_EQ(find_named_packed_format("rgb48le"), nullptr);
}

} // namespace
