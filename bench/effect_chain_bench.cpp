// Frame rate of the effect chain at 1920 x 1080 (upload of a flat RGBA input,
// the draws, read-back of an RGBA8 framebuffer; or of a p010le input into a
// 16-bit framebuffer through float intermediates) against a floor: the same
// uploads, draws and read-back with raw GL calls.
//
// The chain benchmarks run a floor frame before every chain frame and time
// both, so that "ratio_to_floor" (floor time / chain time) compares frames
// taken under the same load of a shared machine. Target: the single-phase
// chain at 0.9 of the floor or better.
#include "kelvo/effect.h"
#include "kelvo/effect_chain.h"
#include "kelvo/flat_input.h"
#include "kelvo/init.h"
#include "kelvo/pixel_format.h"
#include "kelvo/resource_pool.h"
#include "kelvo/ycbcr_input.h"
#include "varnic.h"

#include "floor.h"

#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using benchfloor::Floor;
using benchfloor::FloorSetup;
using benchfloor::Readback;

const int kWidth = 1920;
const int kHeight = 1080;
const kelvo::ImageFormat kSrgb = {kelvo::COLORSPACE_sRGB, kelvo::GAMMA_sRGB};

class PassThroughEffect : public kelvo::Effect {
public:
    explicit PassThroughEffect(bool bounce) : bounce(bounce) {}
    std::string effect_type_id() const override { return "PassThroughEffect"; }
    bool needs_linear_light() const override { return false; }
    bool needs_srgb_primaries() const override { return false; }
    AlphaHandling alpha_handling() const override { return DONT_CARE_ALPHA_TYPE; }
    bool needs_texture_bounce() const override { return bounce; }
    std::string output_fragment_shader() override
    {
        return "vec4 FUNCNAME(vec2 tc) {\n\treturn INPUT(tc);\n}\n";
    }
    bool bounce;
};

std::vector<uint8_t> make_pixels()
{
    std::vector<uint8_t> p(size_t(kWidth) * kHeight * 4);
    for (size_t i = 0; i < p.size(); ++i) {
        p[i] = uint8_t(i * 7 + (i >> 12));
    }
    return p;
}

// A chain of a flat input and num_effects pass-through effects, every one
// after the first reading its input as a texture: num_effects phases.
class ChainFrame {
public:
    ChainFrame(const std::vector<uint8_t>& pixels, int num_phases) : chain(kWidth, kHeight, &pool), readback(pixels.size())
    {
        input = new kelvo::FlatInput(kSrgb, kelvo::FORMAT_RGBA_POSTMULTIPLIED_ALPHA, GL_UNSIGNED_BYTE, kWidth, kHeight);
        input->set_pixel_data(pixels.data());
        chain.add_input(input);
        kelvo::Effect* last = input;
        for (int i = 0; i < num_phases; ++i) {
            last = chain.add_effect(new PassThroughEffect(i > 0), last);
        }
        chain.add_output(kSrgb, kelvo::OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED);
        chain.finalize();
        texture = pool.create_2d_texture(GL_RGBA8, kWidth, kHeight);
        fbo = pool.create_fbo(texture);
    }

    ~ChainFrame()
    {
        pool.release_fbo(fbo);
        pool.release_2d_texture(texture);
    }

    bool ok() const { return chain.is_finalized() && fbo != 0 && int(chain.get_phases().size()) >= 1; }
    size_t num_phases() const { return chain.get_phases().size(); }

    void frame()
    {
        input->invalidate_pixel_data();
        chain.render_to_fbo(fbo, kWidth, kHeight);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, readback.data());
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        benchmark::DoNotOptimize(readback.data());
    }

    // Declared first: destroyed after the chain that hands everything back.
    kelvo::ResourcePool pool;
    kelvo::EffectChain chain;
    kelvo::FlatInput* input = nullptr;
    GLuint texture = 0, fbo = 0;
    std::vector<uint8_t> readback;
};

// p010le planes: luma words and CbCr word pairs, codes in the high bits.
struct P010Planes {
    std::vector<uint16_t> luma, chroma;
};

P010Planes make_p010_planes()
{
    P010Planes p;
    p.luma.resize(size_t(kWidth) * kHeight);
    p.chroma.resize(size_t(kWidth / 2) * (kHeight / 2) * 2);
    for (size_t i = 0; i < p.luma.size(); ++i) {
        p.luma[i] = uint16_t((64 + (i * 7 + (i >> 11)) % 877) << 6);
    }
    for (size_t i = 0; i < p.chroma.size(); ++i) {
        p.chroma[i] = uint16_t((64 + (i * 13) % 897) << 6);
    }
    return p;
}

// The same chain shape from a p010le input into a GL_RGBA16 framebuffer:
// the chain chooses float intermediates for it.
class DeepChainFrame {
public:
    DeepChainFrame(const P010Planes& planes, int num_phases)
        : chain(kWidth, kHeight, &pool), readback(size_t(kWidth) * kHeight * 4)
    {
        const kelvo::YCbCrFormat format = { kelvo::YCBCR_REC_709, false, 2, 2, 0.0f, 0.5f, 0.0f, 0.5f };
        input = new kelvo::YCbCrInput(kSrgb, format, kWidth, kHeight, kelvo::textbook_ycbcr_delivery(),
                                      *kelvo::find_planar_layout(kelvo::SEMIPLANAR_10BIT));
        input->set_plane_data(planes.luma.data(), 0, planes.chroma.data(), 0);
        chain.add_input(input);
        kelvo::Effect* last = input;
        for (int i = 0; i < num_phases; ++i) {
            last = chain.add_effect(new PassThroughEffect(i > 0), last);
        }
        chain.add_output(kSrgb, kelvo::OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED);
        chain.set_output_texture_format(GL_RGBA16);
        chain.finalize();
        texture = pool.create_2d_texture(GL_RGBA16, kWidth, kHeight);
        fbo = pool.create_fbo(texture);
    }

    ~DeepChainFrame()
    {
        pool.release_fbo(fbo);
        pool.release_2d_texture(texture);
    }

    bool ok() const { return chain.is_finalized() && fbo != 0; }
    size_t num_phases() const { return chain.get_phases().size(); }

    void frame()
    {
        input->invalidate_pixel_data();
        chain.render_to_fbo(fbo, kWidth, kHeight);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_SHORT, readback.data());
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        benchmark::DoNotOptimize(readback.data());
    }

    kelvo::ResourcePool pool;
    kelvo::EffectChain chain;
    kelvo::YCbCrInput* input = nullptr;
    GLuint texture = 0, fbo = 0;
    std::vector<uint16_t> readback;
};

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Floor(benchmark::State& state)
{
    std::vector<uint8_t> pixels = make_pixels();
    Floor floor({ kWidth, kHeight, 1, 1 }, { pixels.data() }, Readback::CLIENT);
    floor.frame();
    for (auto _ : state) {
        floor.frame();
    }
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// Each chain frame against a floor frame taken just before it. The first
// frames compile nothing but fill the pool and the driver caches.
template <typename Frame> void time_against_floor(benchmark::State& state, Floor& floor, Frame& chain)
{
    floor.frame();
    chain.frame();
    double floor_seconds = 0.0, chain_seconds = 0.0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        floor.frame();
        floor_seconds += seconds_since(t0);
        auto t1 = std::chrono::steady_clock::now();
        chain.frame();
        double s = seconds_since(t1);
        chain_seconds += s;
        state.SetIterationTime(s);
    }
    double n = double(state.iterations());
    state.counters["fps"] = n / chain_seconds;
    state.counters["floor_fps"] = n / floor_seconds;
    state.counters["ratio_to_floor"] = floor_seconds / chain_seconds;
}

void BM_Chain(benchmark::State& state)
{
    std::vector<uint8_t> pixels = make_pixels();
    Floor floor({ kWidth, kHeight, 1, 1 }, { pixels.data() }, Readback::CLIENT);
    ChainFrame chain(pixels, int(state.range(0)));
    if (!chain.ok() || int(chain.num_phases()) != state.range(0)) {
        state.SkipWithError("chain did not finalise with the expected phases");
        return;
    }
    time_against_floor(state, floor, chain);
}

void BM_DeepChain(benchmark::State& state)
{
    const P010Planes planes = make_p010_planes();
    FloorSetup setup = { kWidth, kHeight, 0, int(state.range(0)) };
    setup.deep = true;
    Floor floor(setup, { reinterpret_cast<const uint8_t*>(planes.luma.data()),
                         reinterpret_cast<const uint8_t*>(planes.chroma.data()) },
                Readback::CLIENT);
    DeepChainFrame chain(planes, int(state.range(0)));
    if (!floor.ok() || !chain.ok() || int(chain.num_phases()) != state.range(0)) {
        state.SkipWithError("floor or chain did not set up with the expected phases");
        return;
    }
    time_against_floor(state, floor, chain);
}

BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Chain)->ArgName("phases")->Arg(1)->Arg(3)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_DeepChain)->ArgName("phases")->Arg(1)->Arg(3)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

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
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    uninitgl();
    return 0;
}
