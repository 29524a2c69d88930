// Renders a flat float or half-float image through a line of one-input
// conversion effects into a float framebuffer and reads it back, so that the
// effects' arithmetic is seen without 8-bit rounding. Shared by the tests of
// the gamma, colour-space and alpha conversion effects.
//
// The conversion nodes get the output formats that the finalisation gives
// the conversions it inserts itself, so the finalisation has nothing to fix
// in these graphs.
#ifndef QELFX_TESTS_CONVERSION_TEST_UTIL_H
#define QELFX_TESTS_CONVERSION_TEST_UTIL_H

#include "gl_test_util.h"
#include "kelvo/effect_chain.h"
#include "kelvo/flat_input.h"
#include "kelvo/image_format.h"
#include "kelvo/numeric.h"

#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace conversion_test {

// One conversion effect and the output format its node is given, -1 where
// the finalisation derives the value itself.
struct Stage {
    kelvo::Effect* effect; // handed to the chain
    int color_space;
    int gamma_curve;
    int alpha_type;
};

struct Source {
    kelvo::ImageFormat format;
    kelvo::KelvoPixelFormat pixel_format; // an RGBA layout
    GLenum type;                          // GL_FLOAT or GL_HALF_FLOAT
    unsigned width, height;
    const std::vector<float>* rgba;       // width * height * 4 values
};

struct Output {
    kelvo::ImageFormat format;
    kelvo::OutputAlphaFormat alpha_format;
    GLenum internal_format; // GL_RGBA32F or GL_RGBA16F
};

// What a half-float texture holds for v.
inline float as_half(float v)
{
    return static_cast<float>(kelvo::fp16_to_fp64(kelvo::fp64_to_fp16(v)));
}

// Empty on failure (with a gtest failure recorded). Logs GL errors as
// failures too: every conversion must render without one. after_finalize
// runs between finalisation and the render.
inline std::vector<float> render(const Source& source, const std::vector<Stage>& stages, const Output& output,
                                 const std::function<void()>& after_finalize = {})
{
    std::vector<float> result;
    testutil::LogCapture log;

    kelvo::EffectChain chain(static_cast<float>(source.width), static_cast<float>(source.height));
    kelvo::FlatInput* input =
        new kelvo::FlatInput(source.format, source.pixel_format, source.type, source.width, source.height);
    chain.add_input(input);

    std::vector<uint16_t> half_pixels;
    if (source.type == GL_HALF_FLOAT) {
        for (float v : *source.rgba) {
            half_pixels.push_back(kelvo::fp64_to_fp16(v));
        }
        input->set_pixel_data(half_pixels.data());
    } else {
        input->set_pixel_data(source.rgba->data());
    }

    kelvo::Effect* previous = input;
    for (const Stage& stage : stages) {
        chain.add_effect(stage.effect, previous);
        kelvo::Node* node = chain.find_node_for_effect(stage.effect);
        if (stage.color_space != -1) {
            node->output_color_space = static_cast<kelvo::Colorspace>(stage.color_space);
        }
        if (stage.gamma_curve != -1) {
            node->output_gamma_curve = static_cast<kelvo::GammaCurve>(stage.gamma_curve);
        }
        if (stage.alpha_type != -1) {
            node->output_alpha_type = static_cast<kelvo::AlphaType>(stage.alpha_type);
        }
        previous = stage.effect;
    }
    chain.add_output(output.format, output.alpha_format);
    chain.finalize();
    if (!chain.is_finalized()) {
        ADD_FAILURE() << "chain not finalised; log:\n" << log.text();
        return result;
    }
    if (after_finalize) {
        after_finalize();
    }

    GLuint texture = 0, fbo = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, output.internal_format, source.width, source.height, 0, GL_RGBA, GL_FLOAT,
                 nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);

    bool rendered = chain.render_to_fbo(fbo, source.width, source.height);
    EXPECT_TRUE(rendered) << log.text();
    if (rendered) {
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        result = testutil::read_rgba_float(source.width, source.height);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
    }
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &texture);
    EXPECT_EQ(log.text().find("GL error"), std::string::npos) << log.text();
    return result;
}

// Worst channel of a comparison, for the failure message.
struct Worst {
    double error = -1.0;
    size_t index = 0;
    double input = 0.0, expected = 0.0, got = 0.0;
};

inline std::string describe(const Worst& worst, unsigned width)
{
    char text[256];
    size_t pixel = worst.index / 4;
    snprintf(text, sizeof(text), "worst at x=%zu y=%zu channel %zu: input %.8g expected %.8g got %.8g (error %.3g)",
             pixel % width, pixel / width, worst.index % 4, worst.input, worst.expected, worst.got, worst.error);
    return text;
}

// Channel-wise comparison with an absolute tolerance.
inline void expect_near_all(const std::vector<float>& input, const std::vector<double>& expected,
                            const std::vector<float>& got, unsigned width, double tolerance)
{
    ASSERT_EQ(got.size(), expected.size());
    Worst worst;
    for (size_t i = 0; i < got.size(); ++i) {
        double error = std::fabs(static_cast<double>(got[i]) - expected[i]);
        if (std::isnan(error)) {
            error = INFINITY;
        }
        if (error > worst.error) {
            worst = { error, i, input[i], expected[i], got[i] };
        }
    }
    EXPECT_LE(worst.error, tolerance) << describe(worst, width);
}

} // namespace conversion_test

#endif
