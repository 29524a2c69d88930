// A direct user of the effect library's classes, built against the installed
// prefix: a context from libvarnic, one RGBA input through the host-shader
// effect running the snippet given on the command line (the installed
// pass-through), into a framebuffer of its own, read back and compared.
//   kelvo_host PASSTHROUGH_SNIPPET
#include <QelOpenGLEffectMgr/varnic.h>
#include <kelvo/effect_chain.h>
#include <kelvo/flat_input.h>
#include <kelvo/init.h>
#include <kelvo/webgl_es_effect.h>

#include <epoxy/gl.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: kelvo_host PASSTHROUGH_SNIPPET\n");
        return 2;
    }
    if (initgl() != 0) {
        fprintf(stderr, "kelvo_host: no GL context\n");
        return 1;
    }
    int status = 1;
    {
        kelvo::init_kelvo("", kelvo::KELVO_DEBUG_OFF);
        const unsigned kWidth = 4, kHeight = 2;
        std::vector<unsigned char> pixels(kWidth * kHeight * 4);
        for (size_t i = 0; i < pixels.size(); ++i) {
            pixels[i] = static_cast<unsigned char>(i * 7);
        }
        kelvo::ImageFormat format;
        format.color_space = kelvo::COLORSPACE_sRGB;
        format.gamma_curve = kelvo::GAMMA_sRGB;
        kelvo::EffectChain chain(kWidth, kHeight);
        kelvo::FlatInput* input = new kelvo::FlatInput(format, kelvo::FORMAT_RGBA_POSTMULTIPLIED_ALPHA,
                                                       GL_UNSIGNED_BYTE, kWidth, kHeight);
        chain.add_input(input);
        chain.add_effect(new kelvo::WebGLEsEffect(argv[1], 1), input);
        chain.add_output(format, kelvo::OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED);
        chain.finalize();
        input->set_pixel_data(pixels.data());

        GLuint texture = 0, fbo = 0;
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kWidth, kHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glGenFramebuffers(1, &fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
        std::vector<unsigned char> out(pixels.size(), 0);
        if (chain.render_to_fbo(fbo, kWidth, kHeight)) {
            glBindFramebuffer(GL_FRAMEBUFFER, fbo);
            glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
            // sRGB in and out, no conversion between: the bytes come back, to
            // within one level of 8-bit rounding.
            status = 0;
            for (unsigned y = 0; y < kHeight; ++y) {
                for (unsigned x = 0; x < kWidth * 4; ++x) {
                    const int got = out[y * kWidth * 4 + x];
                    const int want = pixels[y * kWidth * 4 + x];
                    if (abs(got - want) > 1) {
                        fprintf(stderr, "kelvo_host: byte %u of row %u is %d, expected %d\n", x, y, got, want);
                        status = 1;
                    }
                }
            }
        } else {
            fprintf(stderr, "kelvo_host: the chain did not render\n");
        }
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &fbo);
        glDeleteTextures(1, &texture);
    }
    uninitgl();
    if (status == 0) {
        printf("kelvo_host: ok\n");
    }
    return status;
}
