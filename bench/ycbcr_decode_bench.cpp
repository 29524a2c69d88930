// Frame rate of a described Y'CbCr input at 1920 x 1080, 4:2:0 with
// left-sited chroma, per layout (8, 10 and 16 bits, three-plane and
// two-plane): a frame is the upload of busy planes and one pass-through
// draw into an RGBA8 target, finished on the GPU, without read-back, so
// that the decode's own cost is not hidden behind the copy out. Compare
// builds by running each, interleaved, on the same machine. Not a ctest:
// run by hand.
#include "kelvo/effect.h"
#include "kelvo/effect_chain.h"
#include "kelvo/init.h"
#include "kelvo/pixel_format.h"
#include "kelvo/resource_pool.h"
#include "kelvo/ycbcr_input.h"
#include "varnic.h"

#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const unsigned kWidth = 1920;
const unsigned kHeight = 1080;

// Asks for neither linear light nor sRGB primaries, and the chain's input and output share one
// colour format, so the measured draw is the decode with as little other shading as possible.
class PassThroughEffect : public kelvo::Effect {
public:
    std::string effect_type_id() const override { return "PassThroughEffect"; }
    bool needs_linear_light() const override { return false; }
    bool needs_srgb_primaries() const override { return false; }
    AlphaHandling alpha_handling() const override { return DONT_CARE_ALPHA_TYPE; }
    std::string output_fragment_shader() override { return "vec4 FUNCNAME(vec2 tc) { return INPUT(tc); }\n"; }
};

// Random legal codes, stored as the layout stores them.
std::vector<unsigned char> busy_plane(const kelvo::PlanarLayout& layout, size_t samples, uint32_t seed)
{
    std::vector<unsigned char> bytes(samples * layout.sample_bytes);
    // Scales the 8-bit code range to the layout's depth: 8 bits give a factor of 1 and codes 16 to
    // 235, 10 bits a factor of 4 and codes 64 to 943.
    const unsigned depth = 1u << (layout.bits - 8);
    uint32_t state = seed;
    for (size_t i = 0; i < samples; ++i) {
        // The unsigned state wraps modulo 2^32, so a seed reproduces the same plane in every run.
        // The low bits of such a generator repeat quickly, hence the shift by 8 before the
        // remainder.
        state = state * 1664525u + 1013904223u;
        const unsigned code = 16 * depth + (state >> 8) % (220 * depth);
        if (layout.sample_bytes == 1) {
            bytes[i] = static_cast<unsigned char>(code);
        } else {
            // The shift puts the code where the layout keeps it within the 16-bit word: with a
            // shift of 6, code 64 is stored as 4096.
            const uint16_t word = static_cast<uint16_t>(code << layout.shift);
            memcpy(&bytes[i * 2], &word, 2);
        }
    }
    return bytes;
}

// range(0): the layout (PlanarLayoutId).
void BM_Decode(benchmark::State& state)
{
    const kelvo::PlanarLayout& layout = *kelvo::find_planar_layout(kelvo::PlanarLayoutId(state.range(0)));
    const kelvo::YCbCrFormat format = { kelvo::YCBCR_REC_709, false, 2, 2, 0.0f, 0.5f, 0.0f, 0.5f };
    const kelvo::ImageFormat srgb = { kelvo::COLORSPACE_sRGB, kelvo::GAMMA_sRGB };
    kelvo::ResourcePool pool(100, 104857600, 100);
    kelvo::YCbCrInput* input =
        new kelvo::YCbCrInput(srgb, format, kWidth, kHeight, kelvo::textbook_ycbcr_delivery(), layout);
    std::vector<unsigned char> planes[3];
    for (unsigned plane = 0; plane < layout.planes; ++plane) {
        // Samples are counted per component, so a plane of interleaved CbCr pairs needs two per
        // position. The seed differs by plane, which keeps the planes from repeating one another.
        planes[plane] = busy_plane(layout, size_t(input->get_plane_width(plane)) * input->get_plane_height(plane) *
                                               layout.plane_components[plane],
                                   plane + 1);
    }
    // Holds a pointer to the pool, which is declared earlier and therefore destroyed later.
    kelvo::EffectChain chain(kWidth, kHeight, &pool);
    chain.add_input(input);
    chain.add_effect(new PassThroughEffect, input);
    chain.add_output(srgb, kelvo::OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED);
    chain.finalize();

    GLuint texture = 0, fbo = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kWidth, kHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);

    auto frame = [&] {
        // A two-plane layout leaves planes[2] empty and passes null for it.
        input->set_plane_data(planes[0].data(), 0, planes[1].data(), 0,
                              layout.planes == 3 ? planes[2].data() : nullptr, 0);
        // The pointers and bytes are the same in every frame; without this call a frame could
        // reuse the textures already uploaded.
        input->invalidate_pixel_data();
        const bool ok = chain.render_to_fbo(fbo, kWidth, kHeight);
        // Blocks until the GPU is done; otherwise the loop would time little more than the queuing
        // of commands.
        glFinish();
        return ok;
    };
    // This untimed frame checks that the chain renders and keeps first-use costs out of the
    // measurement.
    if (!frame()) {
        state.SkipWithError("the chain did not render");
    } else {
        for (auto _ : state) {
            frame();
        }
        // A rate counter is divided by the elapsed time: 120 iterations in 2 seconds report 60.
        state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    }
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &texture);
}

// Wall-clock time is used because CPU time can miss the time spent waiting for the GPU.
BENCHMARK(BM_Decode)
    ->ArgNames({ "layout" })
    ->Args({ kelvo::PLANAR_8BIT })
    ->Args({ kelvo::SEMIPLANAR_8BIT })
    ->Args({ kelvo::PLANAR_10BIT })
    ->Args({ kelvo::SEMIPLANAR_10BIT })
    ->Args({ kelvo::PLANAR_16BIT })
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

} // namespace

int main(int argc, char** argv)
{
    if (initgl() != 0) {
        fprintf(stderr, "initgl() failed: no GL context\n");
        return 1;
    }
    kelvo::init_kelvo("", kelvo::KELVO_DEBUG_OFF);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        uninitgl();
        return 1;
    }
    // Runs the benchmarks while the context from initgl() still exists, as their GL objects are
    // created and deleted inside them.
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    uninitgl();
    return 0;
}
