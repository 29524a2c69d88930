// Frame rate of the GPU Y'CbCr encoder at 1920 x 1080, 4:2:0 with centred
// chroma, per chroma fit: the least-squares fit it uses, the plain block
// average and eight back-projection steps (which it was measured against),
// at 8 and 10 bits. A frame is the encode of a float picture already on the
// GPU plus the read-back of the planes into client memory; "taps" is the
// width of the fit across and down (luma samples per chroma sample), "solve"
// that of its second factor across (chroma samples, applied after a gather
// of "gather" luma samples); "luma_rows" the luma rows the gather draws with
// a chroma row (0: Y' has a pass of its own). Not a ctest: run by hand.
#include "kelvo/init.h"
#include "kelvo/pixel_format.h"
#include "kelvo/resource_pool.h"
#include "kelvo/ycbcr_encoder.h"
#include "varnic.h"

#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

const unsigned kWidth = 1920;
const unsigned kHeight = 1080;

GLuint make_picture()
{
    std::vector<float> texels(size_t(kWidth) * kHeight * 4);
    uint32_t state = 1;
    for (float& t : texels) {
        state = state * 1664525u + 1013904223u;
        t = float((state >> 8) % 1001) / 1000.0f;
    }
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, kWidth, kHeight, 0, GL_RGBA, GL_FLOAT, texels.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    return texture;
}

// range(0): the fit (0 least squares, 1 box average, 2 eight back-projection
// steps); range(1): the layout (PlanarLayoutId).
void BM_Encode(benchmark::State& state)
{
    const kelvo::ChromaFit fit = kelvo::ChromaFit(state.range(0));
    const kelvo::PlanarLayout& layout = *kelvo::find_planar_layout(kelvo::PlanarLayoutId(state.range(1)));
    const kelvo::YCbCrFormat format = { kelvo::YCBCR_REC_709, false, 2, 2, 0.5f, 0.5f, 0.5f, 0.5f };
    kelvo::ResourcePool pool(100, 104857600, 100);
    const GLuint picture = make_picture();
    {
        kelvo::YCbCrEncoder encoder(&pool, format, kWidth, kHeight, kelvo::textbook_ycbcr_delivery(), layout);
        encoder.set_chroma_fit(fit, fit == kelvo::CHROMA_FIT_BACK_PROJECTION ? 8 : 0);
        std::vector<unsigned char> planes[3];
        for (unsigned plane = 0; plane < 3; ++plane) {
            planes[plane].resize(encoder.get_plane_row_bytes(plane) * encoder.get_plane_height(plane));
        }
        if (!encoder.encode(picture, planes[0].data(), 0, planes[1].data(), 0, planes[2].data(), 0)) {
            state.SkipWithError("the encoder refused the picture");
        } else {
            for (auto _ : state) {
                encoder.encode(picture, planes[0].data(), 0, planes[1].data(), 0, planes[2].data(), 0);
            }
            state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
            state.counters["taps"] = double(encoder.get_chroma_taps(0));
            state.counters["gather"] = double(encoder.get_gather_taps(0));
            state.counters["solve"] = double(encoder.get_solve_taps(0));
            state.counters["luma_rows"] = double(encoder.get_gather_luma_rows());
        }
    }
    glDeleteTextures(1, &picture);
}

BENCHMARK(BM_Encode)
    ->ArgNames({ "fit", "layout" })
    ->Args({ 0, kelvo::PLANAR_8BIT })
    ->Args({ 1, kelvo::PLANAR_8BIT })
    ->Args({ 2, kelvo::PLANAR_8BIT })
    ->Args({ 0, kelvo::PLANAR_10BIT })
    ->Args({ 1, kelvo::PLANAR_10BIT })
    ->Args({ 2, kelvo::PLANAR_10BIT })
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
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    uninitgl();
    return 0;
}
