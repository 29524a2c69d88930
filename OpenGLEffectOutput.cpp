// The effect's output formats: RGBA of 8-bit, 16-bit, half-float or float
// components read back into the host's buffer, or Y'CbCr planes encoded on
// the GPU into the host's planes. The chain renders into a texture of the
// output's precision (a Y'CbCr output's picture in half float at 8 bits,
// float from 10 bits on), so that the chain's choice of intermediates and
// of clipping to the RGB cube follows the output: only 8-bit RGBA is
// clipped. A frame's hand-over with the host lives here too: the inputs'
// pixels are read only inside the engine's read bracket and every host
// buffer is written only inside its write bracket, while the host's call
// waits.
//
// Part of the effect object's unit: its GL checks name it.
#define KELVO_SOURCE_UNIT "OpenGLEffect"
#include "OpenGLEffect.h"

#include "OpenGLEffectEngine.h"
#include "YCbCrDescription.h"
#include "kelvo/diagnostics.h"
#include "kelvo/effect_chain.h"
#include "kelvo/flat_input.h"
#include "kelvo/init.h"
#include "kelvo/log.h"
#include "kelvo/pixel_format.h"
#include "kelvo/resource_pool.h"
#include "kelvo/ycbcr_input.h"
#include "kelvo/ycbcr_coding.h"
#include "kelvo/ycbcr_encoder.h"

#include <cstddef>
#include <cstdint>

namespace {

// Sizes of the planes of a Y'CbCr output, as the encoder sizes them.
struct PlaneShape {
    const kelvo::PlanarLayout* layout;
    unsigned widths[3];
    unsigned heights[3];
};

PlaneShape ShapeOf(const QelYCbCrDescription& description)
{
    kelvo::YCbCrFormat format;
    kelvo::YCbCrDelivery delivery;
    YCbCrFieldsFrom(description, &format, &delivery, "SetOutputYCbCr");
    PlaneShape shape;
    shape.layout = &YCbCrLayoutOf(description);
    const unsigned w = static_cast<unsigned>(description.width);
    const unsigned h = static_cast<unsigned>(description.height);
    shape.widths[0] = w;
    shape.heights[0] = h;
    for (unsigned plane = 1; plane < 3; ++plane) {
        const bool present = plane < shape.layout->planes;
        shape.widths[plane] =
            present ? kelvo::ycbcr_chroma_plane_size(w, format.chroma_subsampling_x, delivery.round_chroma_up) : 0;
        shape.heights[plane] =
            present ? kelvo::ycbcr_chroma_plane_size(h, format.chroma_subsampling_y, delivery.round_chroma_up) : 0;
    }
    return shape;
}

// The texture a Y'CbCr output's picture is rendered into before the encode.
// Half float carries 11 significant bits: enough for 8-bit codes to come
// back from the encoder. A 10-bit code does survive half float by itself,
// but once it is spread over R, G and B the three roundings add up to half a
// code near white, and the same codes then lose one at every generation.
GLenum PictureFormatOf(const kelvo::PlanarLayout& layout)
{
    return layout.bits >= 10 ? GL_RGBA32F : GL_RGBA16F;
}

} // namespace

GLenum COpenGLEffect::OutputTextureFormat() const
{
    if (output_ycbcr) {
        return PictureFormatOf(YCbCrLayoutOf(output_description));
    }
    return kelvo::texture_format_for(RGBAFormatRow(output_rgba_format)->type, 4, false)->internal_format;
}

int32_t COpenGLEffect::SetOutputRGBAFormat(int32_t format)
{
    if (chain) {
        kelvo::kelvo_log("SetOutputRGBAFormat refused: the effect's graph is already built\n");
        return QEL_S_FALSE;
    }
    const kelvo::NamedPackedFormat* row = RGBAFormatRow(format);
    if (!row) {
        kelvo::kelvo_log("SetOutputRGBAFormat refused: unknown format %d\n", static_cast<int>(format));
        return QEL_S_FALSE;
    }
    const kelvo::TextureFormat* texture_format = kelvo::texture_format_for(row->type, 4, false);
    if (!kelvo::kelvo_texture_format_renderable(texture_format->internal_format)) {
        kelvo::kelvo_log("SetOutputRGBAFormat refused: the GL context cannot render into %s textures (%s)\n",
                         texture_format->name, row->name);
        return QEL_S_FALSE;
    }
    output_rgba_format = format;
    output_ycbcr = false;
    return QEL_S_OK;
}

int32_t COpenGLEffect::SetOutputYCbCr(const QelYCbCrDescription* given)
{
    static const char kCall[] = "SetOutputYCbCr";
    if (chain) {
        kelvo::kelvo_log("SetOutputYCbCr refused: the effect's graph is already built\n");
        return QEL_S_FALSE;
    }
    QelYCbCrDescription description;
    kelvo::YCbCrFormat format;
    kelvo::YCbCrDelivery delivery;
    if (!ReadYCbCrDescription(given, &description, kCall) ||
        !YCbCrFieldsFrom(description, &format, &delivery, kCall)) {
        return QEL_S_FALSE;
    }
    if (description.flags != 0) {
        kelvo::kelvo_log("SetOutputYCbCr refused: flags %u; an output is delivered upright in RGB order, flags 0\n",
                         static_cast<unsigned>(description.flags));
        return QEL_S_FALSE;
    }
    if (description.width != width || description.height != height) {
        kelvo::kelvo_log("SetOutputYCbCr refused: size %d x %d, the effect's is %d x %d\n", description.width,
                         description.height, width, height);
        return QEL_S_FALSE;
    }
    // The encoder logs its own line naming the texture format the context
    // lacks.
    const kelvo::PlanarLayout& layout = YCbCrLayoutOf(description);
    if (!kelvo::YCbCrEncoder::formats_supported(layout)) {
        return QEL_S_FALSE;
    }
    const kelvo::TextureFormat* picture = kelvo::find_texture_format(PictureFormatOf(layout));
    if (!kelvo::kelvo_texture_format_renderable(picture->internal_format)) {
        kelvo::kelvo_log("SetOutputYCbCr refused: the GL context cannot render into %s textures (the picture of "
                         "the %s layout)\n",
                         picture->name, layout.name);
        return QEL_S_FALSE;
    }
    output_description = description;
    output_ycbcr = true;
    return QEL_S_OK;
}

int32_t COpenGLEffect::GetOutputYCbCrPlaneSize(int plane, int* plane_width, int* plane_height)
{
    if (!output_ycbcr || !plane_width || !plane_height || plane < 0 || plane > 2) {
        return QEL_S_FALSE;
    }
    const PlaneShape shape = ShapeOf(output_description);
    *plane_width = static_cast<int>(shape.widths[plane]);
    *plane_height = static_cast<int>(shape.heights[plane]);
    return QEL_S_OK;
}

bool COpenGLEffect::AcceptOutputPlanes(const char* call, unsigned char* y, int y_stride, unsigned char* cb,
                                       int cb_stride, unsigned char* cr, int cr_stride, OutputPlanes* accepted) const
{
    static const char* const kNames[3] = { "Y'", "Cb", "Cr" };
    static const char* const kTwoPlaneNames[2] = { "Y'", "CbCr" };
    const PlaneShape shape = ShapeOf(output_description);
    const kelvo::PlanarLayout& layout = *shape.layout;
    OutputPlanes planes = { { y, cb, cr }, { 0, 0, 0 } };
    const int strides[3] = { y_stride, cb_stride, cr_stride };
    for (unsigned plane = 0; plane < layout.planes; ++plane) {
        const size_t sample_bytes = layout.sample_bytes;
        const size_t row = size_t(shape.widths[plane]) * layout.plane_components[plane] * sample_bytes;
        const int stride = strides[plane];
        const bool accepted_stride = stride == 0 || (stride > 0 && size_t(stride) >= row && stride % sample_bytes == 0);
        if (!planes.data[plane] || !accepted_stride) {
            kelvo::kelvo_log("%s refused: %s plane %s with stride %d (plane width %u, %s layout, %u bytes "
                             "a sample)\n",
                             call, layout.planes == 3 ? kNames[plane] : kTwoPlaneNames[plane],
                             planes.data[plane] ? "given" : "null", stride, shape.widths[plane], layout.name,
                             static_cast<unsigned>(sample_bytes * layout.plane_components[plane]));
            return false;
        }
        planes.strides[plane] = size_t(stride);
    }
    *accepted = planes;
    return true;
}

int32_t COpenGLEffect::DoEffectYCbCr(unsigned char* y, int y_stride, unsigned char* cb, int cb_stride,
                                     unsigned char* cr, int cr_stride)
{
    if (!output_ycbcr) {
        kelvo::kelvo_log("DoEffectYCbCr refused: the effect's output is RGBA; DoEffect renders it\n");
        return QEL_S_FALSE;
    }
    OutputPlanes planes;
    if (!AcceptOutputPlanes("DoEffectYCbCr", y, y_stride, cb, cb_stride, cr, cr_stride, &planes)) {
        return QEL_S_FALSE;
    }
    if (!engine) {
        return QEL_S_FALSE;
    }
    output_planes = planes;
    // The engine takes the planes' holder for the frame's output pointer.
    return engine->DoEffect(this, reinterpret_cast<unsigned char*>(&output_planes));
}

bool COpenGLEffect::PrepareOutput(kelvo::ResourcePool* pool)
{
    const GLenum format = OutputTextureFormat();
    // Checked when the host set it; the chain logs what it refuses.
    if (!chain->set_output_texture_format(format)) {
        return false;
    }
    texture = pool->create_2d_texture(format, width, height);
    fbo = pool->create_fbo(texture);
    if (texture == 0 || fbo == 0) {
        kelvo::kelvo_log("InitEffect failed: no %d x %d render target\n", width, height);
        return false;
    }
    if (output_ycbcr) {
        kelvo::YCbCrFormat ycbcr_format;
        kelvo::YCbCrDelivery delivery;
        YCbCrFieldsFrom(output_description, &ycbcr_format, &delivery, "InitEffect");
        encoder = new kelvo::YCbCrEncoder(pool, ycbcr_format, static_cast<unsigned>(width),
                                          static_cast<unsigned>(height), delivery,
                                          YCbCrLayoutOf(output_description));
        return true;
    }

    // An error left by earlier work must not be taken for the read-back's.
    check_error();
    const GLenum error = PrepareReadback(&readback, ChooseReadbackPath(), width, height, format);
    if (error != GL_NO_ERROR) {
        kelvo::kelvo_log("InitEffect failed: GL error 0x%x making the %d x %d read-back buffer\n", error, width,
                         height);
        return false;
    }
    return true;
}

bool COpenGLEffect::UploadInputs()
{
    // The textures an earlier frame left in the inputs go back to the pool
    // (those of frames in flight were taken from them).
    for (int i = 0; i < input_count; ++i) {
        if (kelvo::FlatInput* flat = FlatInputAt(i)) {
            flat->invalidate_pixel_data();
        } else if (kelvo::YCbCrInput* ycbcr = YCbCrInputAt(i)) {
            ycbcr->invalidate_pixel_data();
        }
    }
    // The host's input pixels are read here and nowhere later, inside the
    // engine's read bracket: a call that gives up meanwhile returns only
    // once the upload has ended, and a task given up on before it reads
    // nothing.
    if (!COpenGLEffectEngine::BeginHostRead()) {
        return false;
    }
    for (int i = 0; i < input_count; ++i) {
        if (kelvo::FlatInput* flat = FlatInputAt(i)) {
            flat->upload_pixel_data();
        } else if (kelvo::YCbCrInput* ycbcr = YCbCrInputAt(i)) {
            ycbcr->upload_pixel_data();
        }
    }
    COpenGLEffectEngine::EndHostRead();
    return true;
}

bool COpenGLEffect::DeliverFrame()
{
    if (encoder) {
        bool delivered = false;
        // The encode ends before the bracket opens, so that a slow frame
        // never holds it open.
        if (encoder->render(texture)) {
            glFinish();
            check_error();
            if (COpenGLEffectEngine::BeginHostWrite()) {
                const OutputPlanes& planes = output_planes;
                delivered = encoder->read_planes(planes.data[0], planes.strides[0], planes.data[1], planes.strides[1],
                                                 planes.data[2], planes.strides[2]);
                COpenGLEffectEngine::EndHostWrite();
            }
        }
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        check_error();
        return delivered;
    }

    bool delivered = false;
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    check_error();
    if (glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) {
        delivered = ReadBackFrame(readback, output_buffer,
                                  { &COpenGLEffectEngine::BeginHostWrite, &COpenGLEffectEngine::EndHostWrite });
    } else {
        kelvo::kelvo_log("DoEffect failed: the effect's framebuffer is not complete\n");
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    check_error();
    return delivered;
}
