// DoEffect through the host interface (factory, CreateEffect, inputs,
// InitEffect), for pass-through effects of 1920 x 1080 RGBA and Y'CbCr
// input, against a floor: the same uploads, one draw and the read-back
// through a pixel-pack buffer into client memory, in raw GL on a context of
// this thread. A floor frame runs before every effect frame and both are
// timed, so that "ratio_to_floor" (floor time / DoEffect time) compares
// frames taken under the same load of a shared machine. Also the median time
// of DoEffect on a 16 x 16 effect, where the task hand-over dominates.
//
// Targets: ratio_to_floor at least 0.85 at 1080p; a 16 x 16 median of at
// most 0.5 ms.
#include "QelOpenGLEffect.h"
#include "varnic.h"

#include "floor.h"
#include "host_log.h"
#include "snippet_file.h"

#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using benchfloor::Floor;
using benchfloor::Readback;

const int kWidth = 1920;
const int kHeight = 1080;

std::vector<uint8_t> make_bytes(size_t n, unsigned seed)
{
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < p.size(); ++i) {
        p[i] = uint8_t(i * 7 + (i >> 12) + seed);
    }
    return p;
}

// One effect object of the host interface with one input.
class HostEffect {
public:
    HostEffect(const std::string& shader, int width, int height, bool ycbcr) : output(size_t(width) * height * 4)
    {
        // The capability report of the engine's bring-up is not shown.
        testsupport::set_host_log_mode(testsupport::HostLogMode::DROP);
        const int32_t result = QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(&engine);
        testsupport::set_host_log_mode(testsupport::HostLogMode::PRINT);
        if (result != 0 || engine->CreateEffect(width, height, shader.c_str(), &effect) != 0) {
            return;
        }
        if (ycbcr) {
            planes[0] = make_bytes(size_t(width) * height, 1);
            planes[1] = make_bytes(size_t(width / 2) * (height / 2), 2);
            planes[2] = make_bytes(size_t(width / 2) * (height / 2), 3);
            ready = effect->CreateYCbCrInput(width, height) == 0 &&
                    effect->SetInputYcbcrData(0, planes[0].data(), planes[1].data(), planes[2].data()) == 0;
        } else {
            planes[0] = make_bytes(size_t(width) * height * 4, 1);
            ready = effect->CreateRGBAInput(width, height) == 0 && effect->SetInputRGBData(0, planes[0].data()) == 0;
        }
        ready = ready && effect->InitEffect() == 0 && frame();
    }

    ~HostEffect()
    {
        if (effect) {
            effect->Release();
        }
        if (engine) {
            engine->Release();
        }
    }

    bool frame() { return effect->DoEffect(output.data()) == 0; }

    bool ready = false;
    std::vector<uint8_t> planes[3];

private:
    IOpenGLEffectEngine* engine = nullptr;
    IOpenGLEffect* effect = nullptr;
    std::vector<uint8_t> output;
};

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run_against_floor(benchmark::State& state, HostEffect& effect, Floor& floor)
{
    if (!effect.ready || !floor.ok()) {
        state.SkipWithError("the effect or the floor could not be set up");
        return;
    }
    floor.frame();
    double floor_seconds = 0.0, effect_seconds = 0.0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        floor.frame();
        floor_seconds += seconds_since(t0);
        auto t1 = std::chrono::steady_clock::now();
        if (!effect.frame()) {
            state.SkipWithError("DoEffect failed");
            return;
        }
        double s = seconds_since(t1);
        effect_seconds += s;
        state.SetIterationTime(s);
    }
    double n = double(state.iterations());
    state.counters["fps"] = n / effect_seconds;
    state.counters["floor_fps"] = n / floor_seconds;
    state.counters["ratio_to_floor"] = floor_seconds / effect_seconds;
}

std::string g_shader;

void BM_DoEffectRgba1080p(benchmark::State& state)
{
    HostEffect effect(g_shader, kWidth, kHeight, false);
    Floor floor({ kWidth, kHeight, 1, 1 }, { effect.planes[0].data() }, Readback::PACK_BUFFER);
    run_against_floor(state, effect, floor);
}

void BM_DoEffectYCbCr1080p(benchmark::State& state)
{
    HostEffect effect(g_shader, kWidth, kHeight, true);
    Floor floor({ kWidth, kHeight, 0, 1 },
                { effect.planes[0].data(), effect.planes[1].data(), effect.planes[2].data() }, Readback::PACK_BUFFER);
    run_against_floor(state, effect, floor);
}

double median(std::vector<double>* times)
{
    std::nth_element(times->begin(), times->begin() + times->size() / 2, times->end());
    return (*times)[times->size() / 2];
}

// Every call timed on its own; the median ignores the machine's hiccups.
// The floor at the same size runs beside it, for the share of the GL work.
void BM_DoEffect16x16(benchmark::State& state)
{
    HostEffect effect(g_shader, 16, 16, false);
    Floor floor({ 16, 16, 1, 1 }, { effect.planes[0].data() }, Readback::PACK_BUFFER);
    if (!effect.ready || !floor.ok()) {
        state.SkipWithError("the effect or the floor could not be set up");
        return;
    }
    floor.frame();
    std::vector<double> times, floor_times;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        floor.frame();
        floor_times.push_back(seconds_since(t0));
        auto t1 = std::chrono::steady_clock::now();
        if (!effect.frame()) {
            state.SkipWithError("DoEffect failed");
            return;
        }
        double s = seconds_since(t1);
        times.push_back(s);
        state.SetIterationTime(s);
    }
    if (!times.empty()) {
        state.counters["median_ms"] = median(&times) * 1e3;
        state.counters["floor_median_ms"] = median(&floor_times) * 1e3;
    }
}

} // namespace

BENCHMARK(BM_DoEffectRgba1080p)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_DoEffectYCbCr1080p)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_DoEffect16x16)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

int main(int argc, char** argv)
{
    // The floor's own context; the engine's worker makes another.
    if (initgl() != 0) {
        fprintf(stderr, "initgl() failed: no GL context\n");
        return 1;
    }
    testsupport::set_host_log_mode(testsupport::HostLogMode::PRINT);
    testsupport::SnippetFile shader("vec4 FUNCNAME(vec2 tc) { return INPUT(tc); }\n", "opengl_effect_bench");
    if (!shader.ok()) {
        fprintf(stderr, "cannot write the shader file\n");
        uninitgl();
        return 1;
    }
    g_shader = shader.path();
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
