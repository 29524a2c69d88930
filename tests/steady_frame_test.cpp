// A steady stream of frames does once-only work only once: over 100 frames
// after a few warm-up frames, neither the host path (DoEffect through the
// engine's worker) nor a multi-phase chain (of 8-bit pixels, or of deep
// samples through float intermediates) creates a single GL object or
// allocates on the C++ heap. GL object creation is counted by wrapping the
// GL entry points that create objects; heap use by counting operator new
// (the GL driver's own C allocations are not ours and not counted).
#include "OpenGLEffect.h"
#include "OpenGLEffectEngine.h"
#include "QelOpenGLEffect.h"
#include "QelOpenGLEffectInFlight.h"
#include "QelOpenGLEffectOutput.h"
#include "QelOpenGLEffectYCbCr.h"
#include "kelvo/effect.h"
#include "kelvo/effect_chain.h"
#include "kelvo/flat_input.h"
#include "kelvo/pixel_format.h"
#include "kelvo/resource_pool.h"
#include "kelvo/ycbcr_input.h"
#include "snippet_file.h"

#include <gtest/gtest.h>

#include <epoxy/gl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {

std::atomic<bool> g_counting{ false };
std::atomic<long> g_allocations{ 0 };
std::atomic<long> g_gl_objects{ 0 };

} // namespace

namespace {

void* counted_malloc(std::size_t size) noexcept
{
    if (g_counting.load(std::memory_order_relaxed)) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    }
    return std::malloc(size ? size : 1);
}

} // namespace

// Every plain form is replaced, so that whatever allocates through one form
// and frees through another (the GL driver's compiler does) stays on malloc
// and free. Out of line, so that the compiler does not pair a free here with
// a new expression elsewhere and warn about a mismatch.
void* operator new(std::size_t size)
{
    if (void* p = counted_malloc(size)) {
        return p;
    }
    throw std::bad_alloc();
}

void* operator new[](std::size_t size)
{
    if (void* p = counted_malloc(size)) {
        return p;
    }
    throw std::bad_alloc();
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return counted_malloc(size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return counted_malloc(size);
}

__attribute__((noinline)) void operator delete(void* p) noexcept
{
    std::free(p);
}

__attribute__((noinline)) void operator delete[](void* p) noexcept
{
    std::free(p);
}

__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

__attribute__((noinline)) void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

__attribute__((noinline)) void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

__attribute__((noinline)) void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

namespace {

// Every entry point that makes a GL object this library could use, wrapped
// by a counter. Each is called once through epoxy first, so that the pointer
// saved is the driver's function and not epoxy's resolver (which would
// overwrite the wrapper on its first call).
#define QEL_WRAP_GEN(name, type)                                                                                 \
    type real_##name = nullptr;                                                                                 \
    void APIENTRY counted_##name(GLsizei n, GLuint* names)                                                      \
    {                                                                                                           \
        g_gl_objects.fetch_add(n, std::memory_order_relaxed);                                                   \
        real_##name(n, names);                                                                                  \
    }

QEL_WRAP_GEN(glGenBuffers, PFNGLGENBUFFERSPROC)
QEL_WRAP_GEN(glGenTextures, PFNGLGENTEXTURESPROC)
QEL_WRAP_GEN(glGenFramebuffers, PFNGLGENFRAMEBUFFERSPROC)
QEL_WRAP_GEN(glGenRenderbuffers, PFNGLGENRENDERBUFFERSPROC)
QEL_WRAP_GEN(glGenVertexArrays, PFNGLGENVERTEXARRAYSPROC)
QEL_WRAP_GEN(glGenQueries, PFNGLGENQUERIESPROC)

PFNGLCREATEPROGRAMPROC real_glCreateProgram = nullptr;
GLuint APIENTRY counted_glCreateProgram()
{
    g_gl_objects.fetch_add(1, std::memory_order_relaxed);
    return real_glCreateProgram();
}

PFNGLCREATESHADERPROC real_glCreateShader = nullptr;
GLuint APIENTRY counted_glCreateShader(GLenum type)
{
    g_gl_objects.fetch_add(1, std::memory_order_relaxed);
    return real_glCreateShader(type);
}

PFNGLFENCESYNCPROC real_glFenceSync = nullptr;
GLsync APIENTRY counted_glFenceSync(GLenum condition, GLbitfield flags)
{
    g_gl_objects.fetch_add(1, std::memory_order_relaxed);
    return real_glFenceSync(condition, flags);
}

void install_gl_counters()
{
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    GLuint name = 0;
    glGenBuffers(1, &name);
    glDeleteBuffers(1, &name);
    glGenTextures(1, &name);
    glDeleteTextures(1, &name);
    glGenFramebuffers(1, &name);
    glDeleteFramebuffers(1, &name);
    glGenRenderbuffers(1, &name);
    glDeleteRenderbuffers(1, &name);
    glGenVertexArrays(1, &name);
    glDeleteVertexArrays(1, &name);
    glGenQueries(1, &name);
    glDeleteQueries(1, &name);
    glDeleteProgram(glCreateProgram());
    glDeleteShader(glCreateShader(GL_FRAGMENT_SHADER));
    GLsync sync = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    glDeleteSync(sync);
    glFinish();
#define QEL_INSTALL(name)                                                                                        \
    real_##name = epoxy_##name;                                                                                 \
    epoxy_##name = counted_##name;
    QEL_INSTALL(glGenBuffers)
    QEL_INSTALL(glGenTextures)
    QEL_INSTALL(glGenFramebuffers)
    QEL_INSTALL(glGenRenderbuffers)
    QEL_INSTALL(glGenVertexArrays)
    QEL_INSTALL(glGenQueries)
    QEL_INSTALL(glCreateProgram)
    QEL_INSTALL(glCreateShader)
    QEL_INSTALL(glFenceSync)
#undef QEL_INSTALL
}

struct Counts {
    long gl_objects;
    long allocations;
};

// Warm-up frames first (pool, driver caches), then 100 counted ones.
template <typename Frame>
Counts count_steady_frames(Frame frame, int warm_up = 5)
{
    for (int i = 0; i < warm_up; ++i) {
        EXPECT_TRUE(frame());
    }
    const long objects_before = g_gl_objects.load();
    g_allocations.store(0);
    g_counting.store(true);
    bool all_ok = true;
    for (int i = 0; i < 100; ++i) {
        all_ok = frame() && all_ok;
    }
    g_counting.store(false);
    EXPECT_TRUE(all_ok);
    return { g_gl_objects.load() - objects_before, g_allocations.load() };
}

using ShaderFile = testsupport::SnippetFile;

struct HostCase {
    const char* name;
    int rgba_inputs; // 0: one Y'CbCr input; -1: one described 4:2:2 input with strided planes
    const char* snippet;
};

// Parameters of every kind and the neighbour offsets are uploaded each frame.
const char kParameters[] = R"GLSL(
uniform vec2 PREFIX(offset)[9];
vec4 FUNCNAME(vec2 tc) {
    return INPUT(tc + PREFIX(shift) * PREFIX(offset)[1]) * PREFIX(gain) + vec4(PREFIX(tint), float(PREFIX(steps)) * 0.0);
}
)GLSL";

const HostCase kHostCases[] = {
    { "one RGBA input with parameters", 1, kParameters },
    { "three RGBA inputs", 3, "vec4 FUNCNAME(vec2 tc) { return (INPUT1(tc) + INPUT2(tc) + INPUT3(tc)) / 3.0; }\n" },
    { "one Y'CbCr input", 0, "vec4 FUNCNAME(vec2 tc) { return INPUT(tc); }\n" },
    { "one described Y'CbCr input, strided", -1, "vec4 FUNCNAME(vec2 tc) { return INPUT(tc); }\n" },
};

TEST(SteadyFrames, DoEffectCreatesNoGLObjectAndAllocatesNothing)
{
    IOpenGLEffectEngine* engine = nullptr;
    ASSERT_EQ(QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(&engine), 0);
    install_gl_counters();
    const int w = 64, h = 36;
    std::vector<uint8_t> rgba(size_t(w) * h * 4, 100), luma(size_t(w) * h, 120), chroma(size_t(w / 2) * (h / 2), 128);
    std::vector<uint8_t> strided(size_t(w + 8) * h, 110);
    std::vector<uint8_t> output(size_t(w) * h * 4);
    for (const HostCase& c : kHostCases) {
        SCOPED_TRACE(c.name);
        ShaderFile shader(c.snippet);
        IOpenGLEffect* effect = nullptr;
        ASSERT_EQ(engine->CreateEffect(w, h, shader.path(), &effect), 0);
        for (int i = 0; i < c.rgba_inputs; ++i) {
            ASSERT_EQ(effect->CreateRGBAInput(w, h), i);
        }
        if (c.rgba_inputs == 0) {
            ASSERT_EQ(effect->CreateYCbCrInput(w, h), 0);
        }
        IOpenGLEffectYCbCr* described = nullptr;
        if (c.rgba_inputs < 0) {
            ASSERT_EQ(effect->QueryInterface(IID_IOpenGLEffectYCbCr, reinterpret_cast<void**>(&described)), 0);
            const QelYCbCrDescription description = { sizeof(QelYCbCrDescription), w, h, QEL_YCBCR_MATRIX_BT709,
                                                      QEL_YCBCR_RANGE_LIMITED, QEL_YCBCR_SUBSAMPLING_422,
                                                      QEL_YCBCR_SITING_LEFT, 0, QEL_YCBCR_LAYOUT_PLANAR_8BIT };
            ASSERT_EQ(described->CreateDescribedYCbCrInput(&description), 0);
        }
        float tint[3] = { 0.1f, 0.2f, 0.3f };
        ASSERT_EQ(effect->NewFloatParam("gain", 1.0f), 0);
        ASSERT_EQ(effect->NewVec3Param("tint", tint), 0);
        ASSERT_EQ(effect->NewIntParam("steps", 2), 0);
        float shift = 0.5f;
        ASSERT_EQ(effect->NewFloatParam("shift", shift), 0);
        ASSERT_EQ(effect->InitEffect(), 0);
        const Counts counts = count_steady_frames([&] {
            for (int i = 0; i < c.rgba_inputs; ++i) {
                effect->SetInputRGBData(i, rgba.data());
            }
            if (c.rgba_inputs == 0) {
                effect->SetInputYcbcrData(0, luma.data(), chroma.data(), chroma.data());
            }
            if (described) {
                // Rows of 40 chroma and 72 luma bytes: every plane sets its row length.
                described->SetInputYCbCrPlanes(0, strided.data(), w + 8, strided.data(), w / 2 + 8, strided.data(),
                                               w / 2 + 8);
            }
            effect->SetFloatParam("gain", 0.9f);
            return effect->DoEffect(output.data()) == 0;
        });
        EXPECT_EQ(counts.gl_objects, 0);
        EXPECT_EQ(counts.allocations, 0);
        if (described) {
            described->Release();
        }
        effect->Release();
    }
    engine->Release();
}

// Deep RGBA outputs and Y'CbCr planes encoded on the GPU: the encoder's
// textures, framebuffers and programs are made by the first frame and kept,
// the planes' rows are read straight into the host's strided planes.
TEST(SteadyFrames, DeepAndYCbCrOutputsCreateNoGLObjectAndAllocateNothing)
{
    IOpenGLEffectEngine* engine = nullptr;
    ASSERT_EQ(QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(&engine), 0);
    install_gl_counters();
    const int w = 64, h = 36;
    struct OutputCase {
        const char* name;
        int32_t rgba_format; // -1: Y'CbCr of layout
        int32_t layout;
    };
    const OutputCase cases[] = {
        { "half-float RGBA", QEL_RGBA_FORMAT_HALF, 0 },
        { "float RGBA", QEL_RGBA_FORMAT_FLOAT, 0 },
        { "10-bit 4:2:0 planes", -1, QEL_YCBCR_LAYOUT_PLANAR_10BIT },
        { "16-bit two-plane", -1, QEL_YCBCR_LAYOUT_SEMIPLANAR_16BIT },
    };
    std::vector<uint8_t> rgba(size_t(w) * h * 4, 100);
    std::vector<uint8_t> output(size_t(w) * h * 16), planes(size_t(w + 8) * 2 * h * 3);
    ShaderFile shader("vec4 FUNCNAME(vec2 tc) { return INPUT(tc); }\n");
    for (const OutputCase& c : cases) {
        SCOPED_TRACE(c.name);
        IOpenGLEffect* effect = nullptr;
        ASSERT_EQ(engine->CreateEffect(w, h, shader.path(), &effect), 0);
        IOpenGLEffectOutput* out = nullptr;
        ASSERT_EQ(effect->QueryInterface(IID_IOpenGLEffectOutput, reinterpret_cast<void**>(&out)), 0);
        ASSERT_EQ(effect->CreateRGBAInput(w, h), 0);
        if (c.rgba_format >= 0) {
            ASSERT_EQ(out->SetOutputRGBAFormat(c.rgba_format), 0);
        } else {
            const QelYCbCrDescription d = { sizeof(QelYCbCrDescription), w, h, QEL_YCBCR_MATRIX_BT709,
                                            QEL_YCBCR_RANGE_LIMITED, QEL_YCBCR_SUBSAMPLING_420,
                                            QEL_YCBCR_SITING_LEFT, 0, c.layout };
            ASSERT_EQ(out->SetOutputYCbCr(&d), 0);
        }
        ASSERT_EQ(effect->InitEffect(), 0);
        const int stride = (w + 8) * 2; // padded rows of every plane
        uint8_t* const plane_data = planes.data();
        const size_t plane_bytes = size_t(stride) * h;
        const Counts counts = count_steady_frames([&] {
            effect->SetInputRGBData(0, rgba.data());
            if (c.rgba_format >= 0) {
                return effect->DoEffect(output.data()) == 0;
            }
            return out->DoEffectYCbCr(plane_data, stride, plane_data + plane_bytes, stride,
                                      plane_data + 2 * plane_bytes, stride) == 0;
        });
        EXPECT_EQ(counts.gl_objects, 0);
        EXPECT_EQ(counts.allocations, 0);
        out->Release();
        effect->Release();
    }
    engine->Release();
}

// Frames in flight, two and three at a time, hold their targets and the
// input textures of the frames still drawing: once every slot has had its
// first frame, a stream of submits and collects makes nothing more, planes
// out included, on one graph and on two (each graph's slots and textures
// are its own, and it fills no more slots than it holds frames).
TEST(SteadyFrames, FramesInFlightCreateNoGLObjectAndAllocateNothing)
{
    IOpenGLEffectEngine* engine = nullptr;
    ASSERT_EQ(QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(&engine), 0);
    install_gl_counters();
    const int w = 64, h = 36;
    std::vector<uint8_t> rgba(size_t(w) * h * 4, 100), luma(size_t(w) * h, 120), chroma(size_t(w / 2) * (h / 2), 128);
    std::vector<std::vector<uint8_t>> outputs(3, std::vector<uint8_t>(size_t(w) * h * 4));
    ShaderFile shader("vec4 FUNCNAME(vec2 tc) { return INPUT(tc) * PREFIX(gain); }\n");
    // Y'CbCr in and RGBA out, RGBA in and RGBA out, RGBA in and 4:2:0
    // planes out (encoded at each frame's read).
    struct Case {
        const char* name;
        bool ycbcr_in;
        bool planes_out;
    };
    const Case cases[] = {
        { "RGBA", false, false }, { "Y'CbCr in", true, false }, { "Y'CbCr planes out", false, true }
    };
    std::vector<std::vector<uint8_t>> lumas(3, std::vector<uint8_t>(size_t(w) * h));
    std::vector<std::vector<uint8_t>> chromas(6, std::vector<uint8_t>(size_t(w / 2) * (h / 2)));
    // A graph's pool settles at its third frame (its second slot's target
    // takes the first frame's input texture once that frame is read, and
    // the third upload makes the last one); on two graphs that is the sixth.
    const int kFlightWarmUp = 8;
    for (const char* row : { "deferred", "contexts" }) {
        ASSERT_EQ(setenv("QEL_OPENGL_EFFECT_IN_FLIGHT", row, 1), 0);
        for (const Case& c : cases) {
            for (int depth = 2; depth <= 3; ++depth) {
                SCOPED_TRACE(testing::Message() << row << ", " << c.name << ", " << depth << " in flight");
                IOpenGLEffect* effect = nullptr;
                ASSERT_EQ(engine->CreateEffect(w, h, shader.path(), &effect), 0);
                ASSERT_EQ(c.ycbcr_in ? effect->CreateYCbCrInput(w, h) : effect->CreateRGBAInput(w, h), 0);
                ASSERT_EQ(effect->NewFloatParam("gain", 1.0f), 0);
                if (c.planes_out) {
                    IOpenGLEffectOutput* output = nullptr;
                    ASSERT_EQ(effect->QueryInterface(IID_IOpenGLEffectOutput, reinterpret_cast<void**>(&output)), 0);
                    const QelYCbCrDescription description = { sizeof(QelYCbCrDescription), w, h, QEL_YCBCR_MATRIX_BT709,
                                                              QEL_YCBCR_RANGE_LIMITED, QEL_YCBCR_SUBSAMPLING_420,
                                                              QEL_YCBCR_SITING_LEFT, 0, QEL_YCBCR_LAYOUT_PLANAR_8BIT };
                    ASSERT_EQ(output->SetOutputYCbCr(&description), 0);
                    output->Release();
                }
                ASSERT_EQ(effect->InitEffect(), 0);
                IOpenGLEffectInFlight* flight = nullptr;
                ASSERT_EQ(effect->QueryInterface(IID_IOpenGLEffectInFlight, reinterpret_cast<void**>(&flight)), 0);
                ASSERT_EQ(flight->SetFramesInFlight(depth), 0);
                int next = 0;
                const Counts counts = count_steady_frames([&] {
                    int setting = 0, in_flight = 0;
                    flight->GetFramesInFlight(&setting, &in_flight);
                    bool ok = true;
                    if (in_flight == setting) {
                        unsigned char* collected = nullptr;
                        ok = flight->CollectFrame(&collected) == 0;
                    }
                    if (c.ycbcr_in) {
                        effect->SetInputYcbcrData(0, luma.data(), chroma.data(), chroma.data());
                    } else {
                        effect->SetInputRGBData(0, rgba.data());
                    }
                    effect->SetFloatParam("gain", 0.9f);
                    if (c.planes_out) {
                        ok = flight->SubmitFrameYCbCr(lumas[next].data(), 0, chromas[2 * next].data(), 0,
                                                      chromas[2 * next + 1].data(), 0) == 0 && ok;
                    } else {
                        ok = flight->SubmitFrame(outputs[next].data()) == 0 && ok;
                    }
                    next = (next + 1) % depth;
                    return ok;
                }, kFlightWarmUp);
                EXPECT_EQ(counts.gl_objects, 0);
                EXPECT_EQ(counts.allocations, 0);
                unsigned char* collected = nullptr;
                while (flight->CollectFrame(&collected) == 0) {
                }
                flight->Release();
                effect->Release();
            }
        }
    }
    unsetenv("QEL_OPENGL_EFFECT_IN_FLIGHT");
    engine->Release();
}

// Each side of the hand-over polls only around the moment it expects the
// other: once the frames stop, whether they came back to back or 5 ms
// apart, the engine goes quiet. A worker that kept polling for its next
// task would use about all of the 300 ms measured.
TEST(SteadyFrames, EngineGoesQuietWhenTheFramesStop)
{
    IOpenGLEffectEngine* engine = nullptr;
    ASSERT_EQ(QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(&engine), 0);
    const int w = 16, h = 16;
    std::vector<uint8_t> rgba(size_t(w) * h * 4, 100), output(size_t(w) * h * 4);
    ShaderFile shader("vec4 FUNCNAME(vec2 tc) { return INPUT(tc); }\n");
    IOpenGLEffect* effect = nullptr;
    ASSERT_EQ(engine->CreateEffect(w, h, shader.path(), &effect), 0);
    ASSERT_EQ(effect->CreateRGBAInput(w, h), 0);
    ASSERT_EQ(effect->InitEffect(), 0);
    for (int gap_ms : { 0, 5 }) {
        SCOPED_TRACE(gap_ms);
        for (int i = 0; i < 50; ++i) {
            effect->SetInputRGBData(0, rgba.data());
            ASSERT_EQ(effect->DoEffect(output.data()), 0);
            usleep(useconds_t(gap_ms) * 1000);
        }
        timespec start, end;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
        usleep(300000);
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &end);
        const double cpu_ms = (end.tv_sec - start.tv_sec) * 1e3 + (end.tv_nsec - start.tv_nsec) * 1e-6;
        EXPECT_LT(cpu_ms, 30.0);
    }
    effect->Release();
    engine->Release();
}

// A pass-through that asks for its own phase, so that the chain draws into
// pooled intermediate textures and framebuffers every frame.
class BounceEffect : public kelvo::Effect {
public:
    std::string effect_type_id() const override { return "BounceEffect"; }
    bool needs_linear_light() const override { return false; }
    bool needs_srgb_primaries() const override { return false; }
    AlphaHandling alpha_handling() const override { return DONT_CARE_ALPHA_TYPE; }
    bool needs_texture_bounce() const override { return true; }
    bool needs_mipmaps() const override { return mipmaps; }
    std::string output_fragment_shader() override { return "vec4 FUNCNAME(vec2 tc) { return INPUT(tc); }\n"; }
    bool mipmaps = false;
};

TEST(SteadyFrames, MultiPhaseChainCreatesNoGLObjectAndAllocatesNothing)
{
    install_gl_counters();
    const kelvo::ImageFormat srgb = { kelvo::COLORSPACE_sRGB, kelvo::GAMMA_sRGB };
    const unsigned w = 48, h = 30;
    std::vector<uint8_t> pixels(size_t(w) * h * 4, 77);
    kelvo::ResourcePool pool;
    {
        kelvo::EffectChain chain(float(w), float(h), &pool);
        kelvo::FlatInput* input =
            new kelvo::FlatInput(srgb, kelvo::FORMAT_RGBA_POSTMULTIPLIED_ALPHA, GL_UNSIGNED_BYTE, w, h);
        input->set_pixel_data(pixels.data());
        chain.add_input(input);
        kelvo::Effect* last = chain.add_effect(new BounceEffect, input);
        BounceEffect* mipmapped = new BounceEffect;
        mipmapped->mipmaps = true;
        last = chain.add_effect(mipmapped, last);
        chain.add_effect(new BounceEffect, last);
        chain.add_output(srgb, kelvo::OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED);
        chain.finalize();
        ASSERT_TRUE(chain.is_finalized());
        ASSERT_GE(chain.get_phases().size(), 3u);
        const GLuint texture = pool.create_2d_texture(GL_RGBA8, w, h);
        const GLuint fbo = pool.create_fbo(texture);
        const Counts counts = count_steady_frames([&] {
            input->invalidate_pixel_data();
            return chain.render_to_fbo(fbo, w, h);
        });
        EXPECT_EQ(counts.gl_objects, 0);
        EXPECT_EQ(counts.allocations, 0);
        pool.release_fbo(fbo);
        pool.release_2d_texture(texture);
    }
    pool.clean_context();
}

// The same with deep samples: a p010le input whose interleaved chroma rows
// are padded by half a texel (uploaded row by row), float intermediates and
// a 16-bit output.
TEST(SteadyFrames, DeepSamplesThroughFloatIntermediatesAllocateNothing)
{
    install_gl_counters();
    const kelvo::ImageFormat srgb = { kelvo::COLORSPACE_sRGB, kelvo::GAMMA_sRGB };
    const unsigned w = 48, h = 30;
    const size_t luma_stride = w * 2 + 16, chroma_stride = (w / 2) * 4 + 2;
    std::vector<uint8_t> luma(luma_stride * h, 0x40), chroma(chroma_stride * (h / 2), 0x80);
    kelvo::ResourcePool pool;
    {
        kelvo::EffectChain chain(float(w), float(h), &pool);
        kelvo::YCbCrFormat format = { kelvo::YCBCR_REC_709, false, 2, 2, 0.0f, 0.5f, 0.0f, 0.5f };
        kelvo::YCbCrInput* input = new kelvo::YCbCrInput(srgb, format, w, h, kelvo::textbook_ycbcr_delivery(),
                                                         *kelvo::find_planar_layout(kelvo::SEMIPLANAR_10BIT));
        input->set_plane_data(luma.data(), luma_stride, chroma.data(), chroma_stride);
        chain.add_input(input);
        kelvo::Effect* last = chain.add_effect(new BounceEffect, input);
        chain.add_effect(new BounceEffect, last);
        chain.add_output(srgb, kelvo::OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED);
        ASSERT_TRUE(chain.set_output_texture_format(GL_RGBA16));
        chain.finalize();
        ASSERT_TRUE(chain.is_finalized());
        ASSERT_EQ(chain.get_intermediate_format(), GLenum(GL_RGBA32F));
        ASSERT_GE(chain.get_phases().size(), 2u);
        const GLuint texture = pool.create_2d_texture(GL_RGBA16, w, h);
        const GLuint fbo = pool.create_fbo(texture);
        const Counts counts = count_steady_frames([&] {
            input->invalidate_pixel_data();
            return chain.render_to_fbo(fbo, w, h);
        });
        EXPECT_EQ(counts.gl_objects, 0);
        EXPECT_EQ(counts.allocations, 0);
        pool.release_fbo(fbo);
        pool.release_2d_texture(texture);
    }
    pool.clean_context();
}

} // namespace
