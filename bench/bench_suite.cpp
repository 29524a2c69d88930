// One table of frame rates, each row measured beside its floor in the same
// run: the project's own minimal loop of raw GL calls doing the same
// upload(s), draw(s) and read-back. The machine is shared and noisy, so the
// frames are interleaved (floor, measured, client-read-back floor, floor,
// ...) and every figure is the median over repetitions of the median frame
// time within each repetition; the ratio is taken per repetition, under the
// load of that repetition, and its median printed.
//
// Rows: RGBA and Y'CbCr 4:2:0 pass-through through DoEffect (the host
// interface from the factory) at three sizes; one and three phases at the
// EffectChain level (the host interface always builds one phase); one to six
// RGBA inputs through DoEffect; and the 16 x 16 DoEffect round trip. Three
// reference rows split the DoEffect cost: the floor's own calls run as the
// task body through DoEffect (the worker and the hand-over alone), and the
// 16 x 16 graph on this thread (the graph without the hand-over).
//
// The host rows run on the engine's worker thread and its context; the floors
// and the chain rows on this program's main thread with a context of its own.
// The two never draw at the same time: DoEffect returns only when the worker
// is done. The floor reads back through a pixel-pack buffer, mapped and
// copied into client memory, as the effect object does; a second floor reads
// straight into client memory and is shown for reference only.
//
// Targets: every row at least 0.9 of its floor; the 16 x 16 round trip
// within 0.15 ms of the floor's; 4K over 1080p at most 4.4 times (4 times the
// pixels); three phases at most 3.2 times one.
//
// Options: --reps N (repetitions per row, default 9), --rep-seconds S (time
// spent per repetition, default 0.5), --only TEXT (the rows whose name
// contains TEXT, e.g. for a profiler).
#include "OpenGLEffect.h"
#include "OpenGLEffectEngine.h"
#include "QelOpenGLEffect.h"
#include "kelvo/effect.h"
#include "kelvo/effect_chain.h"
#include "kelvo/flat_input.h"
#include "kelvo/init.h"
#include "kelvo/resource_pool.h"
#include "kelvo/util.h"
#include "varnic.h"

#include "floor.h"
#include "snippet_file.h"

#include <epoxy/gl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using benchfloor::Floor;
using benchfloor::FloorSpec;
using benchfloor::Readback;
using Clock = std::chrono::steady_clock;

const kelvo::ImageFormat kSrgb = { kelvo::COLORSPACE_sRGB, kelvo::GAMMA_sRGB };

int g_reps = 9;
double g_rep_seconds = 0.5;
std::string g_only; // rows whose name contains this; all when empty

std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> bytes(n);
    uint32_t state = seed * 2654435761u + 1u;
    for (uint8_t& b : bytes) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
}

// Limited-range Y'CbCr code values, so that the decoded colours stay inside
// [0, 1] and both paths clamp nothing.
std::vector<uint8_t> limited_pattern(size_t n, uint32_t seed, int low, int high)
{
    std::vector<uint8_t> bytes = pattern(n, seed);
    for (uint8_t& b : bytes) {
        b = static_cast<uint8_t>(low + b % (high - low + 1));
    }
    return bytes;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// ---------------------------------------------------------------------------
// The measured paths.

using ShaderFile = testsupport::SnippetFile;

std::string host_snippet(int rgba_inputs)
{
    if (rgba_inputs <= 1) {
        return "vec4 FUNCNAME(vec2 tc) { return INPUT(tc); }\n";
    }
    std::string text = "vec4 FUNCNAME(vec2 tc) { return (";
    for (int i = 1; i <= rgba_inputs; ++i) {
        text += (i > 1 ? " + " : "") + std::string("INPUT") + std::to_string(i) + "(tc)";
    }
    return text + ") * (1.0 / " + std::to_string(rgba_inputs) + ".0); }\n";
}

// An effect object as a host uses it: pixel pointers set, then DoEffect.
class HostFrame {
public:
    HostFrame(IOpenGLEffectEngine* engine, const FloorSpec& spec, const std::vector<const uint8_t*>& planes)
        : spec(spec), planes(planes), shader(host_snippet(spec.rgba_inputs)),
          output(size_t(spec.width) * size_t(spec.height) * 4)
    {
        if (!shader.ok() || engine->CreateEffect(spec.width, spec.height, shader.path(), &effect) != 0) {
            return;
        }
        bool made = true;
        if (spec.rgba_inputs > 0) {
            for (int i = 0; i < spec.rgba_inputs; ++i) {
                made = made && effect->CreateRGBAInput(spec.width, spec.height) == i;
            }
        } else {
            made = effect->CreateYCbCrInput(spec.width, spec.height) == 0;
        }
        ready = made && effect->InitEffect() == 0;
    }
    ~HostFrame()
    {
        if (effect) {
            effect->Release();
        }
    }
    bool ok() const { return ready; }
    bool frame()
    {
        if (spec.rgba_inputs > 0) {
            for (int i = 0; i < spec.rgba_inputs; ++i) {
                effect->SetInputRGBData(i, planes[i]);
            }
        } else {
            effect->SetInputYcbcrData(0, planes[0], planes[1], planes[2]);
        }
        return effect->DoEffect(output.data()) == 0;
    }
    const uint8_t* pixels() const { return output.data(); }

private:
    FloorSpec spec;
    std::vector<const uint8_t*> planes;
    ShaderFile shader;
    IOpenGLEffect* effect = nullptr;
    bool ready = false;
    std::vector<uint8_t> output;
};

double time_one(const std::function<bool()>& frame, bool* ok);

// The task protocol without graph work, to tell the hand-over to the worker
// from the frame itself.
class EmptyTask : public COpenGLEffect {
public:
    explicit EmptyTask(COpenGLEffectEngine* engine) : COpenGLEffect(engine, 16, 16, "empty.glsl") {}
    bool DoEffectInternal() override { return true; }
};

// The floor itself as the task body: the same raw GL calls on the worker's
// context, behind the same hand-over as DoEffect. Its objects are made and
// deleted on the worker (Initialize, and a last frame with tear_down set),
// since they belong to the worker's context.
class FloorTask : public COpenGLEffect {
public:
    FloorTask(COpenGLEffectEngine* engine, const FloorSpec& spec, const std::vector<const uint8_t*>& planes)
        : COpenGLEffect(engine, spec.width, spec.height, "floor.glsl"), spec(spec), planes(planes)
    {
    }
    bool Initialize(kelvo::ResourcePool*) override
    {
        floor.reset(new Floor(spec, planes, Readback::PACK_BUFFER));
        return floor->ok();
    }
    bool DoEffectInternal() override
    {
        if (tear_down) {
            floor.reset();
            return true;
        }
        if (!floor) {
            return false;
        }
        floor->frame(output_buffer);
        return true;
    }
    bool tear_down = false;

private:
    FloorSpec spec;
    std::vector<const uint8_t*> planes;
    std::unique_ptr<Floor> floor;
};

double median_hand_over(IOpenGLEffectEngine* engine)
{
    EmptyTask* task = new EmptyTask(static_cast<COpenGLEffectEngine*>(engine));
    task->AddRef();
    unsigned char pixels[16 * 16 * 4];
    std::vector<double> times;
    bool ok = true;
    for (int i = 0; i < 2000; ++i) {
        times.push_back(time_one([&] { return task->DoEffect(pixels) == 0; }, &ok));
    }
    task->Release();
    return ok ? median(times) : -1.0;
}

class PassThroughEffect : public kelvo::Effect {
public:
    explicit PassThroughEffect(bool bounce) : bounce(bounce) {}
    std::string effect_type_id() const override { return "PassThroughEffect"; }
    bool needs_linear_light() const override { return false; }
    bool needs_srgb_primaries() const override { return false; }
    AlphaHandling alpha_handling() const override { return DONT_CARE_ALPHA_TYPE; }
    bool needs_texture_bounce() const override { return bounce; }
    std::string output_fragment_shader() override { return "vec4 FUNCNAME(vec2 tc) { return INPUT(tc); }\n"; }

private:
    bool bounce;
};

// A flat input and num_phases pass-through effects, every one after the
// first reading the previous phase as a texture; rendered and read back
// through a pixel-pack buffer as the effect object does.
class ChainFrame {
public:
    ChainFrame(int width, int height, const uint8_t* pixels, int num_phases)
        : width(width), height(height), chain(float(width), float(height), &pool),
          output(size_t(width) * size_t(height) * 4)
    {
        input = new kelvo::FlatInput(kSrgb, kelvo::FORMAT_RGBA_POSTMULTIPLIED_ALPHA, GL_UNSIGNED_BYTE,
                                     unsigned(width), unsigned(height));
        input->set_pixel_data(pixels);
        chain.add_input(input);
        kelvo::Effect* last = input;
        for (int i = 0; i < num_phases; ++i) {
            last = chain.add_effect(new PassThroughEffect(i > 0), last);
        }
        chain.add_output(kSrgb, kelvo::OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED);
        chain.finalize();
        texture = pool.create_2d_texture(GL_RGBA8, width, height);
        fbo = pool.create_fbo(texture);
        glGenBuffers(1, &pbo);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, pbo);
        glBufferData(GL_PIXEL_PACK_BUFFER, GLsizeiptr(output.size()), nullptr, GL_STREAM_READ);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        ready = chain.is_finalized() && fbo != 0 && int(chain.get_phases().size()) == num_phases;
    }
    ~ChainFrame()
    {
        glDeleteBuffers(1, &pbo);
        pool.release_fbo(fbo);
        pool.release_2d_texture(texture);
    }
    bool ok() const { return ready; }
    bool frame()
    {
        input->invalidate_pixel_data();
        if (!chain.render_to_fbo(fbo, unsigned(width), unsigned(height))) {
            return false;
        }
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, pbo);
        glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        const void* mapped = glMapBuffer(GL_PIXEL_PACK_BUFFER, GL_READ_ONLY);
        if (mapped) {
            memcpy(output.data(), mapped, output.size());
            glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
        }
        glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        return mapped != nullptr;
    }
    const uint8_t* pixels() const { return output.data(); }

private:
    int width, height;
    // Declared before the chain: destroyed after it has handed everything back.
    kelvo::ResourcePool pool;
    kelvo::EffectChain chain;
    kelvo::FlatInput* input = nullptr;
    GLuint texture = 0, fbo = 0, pbo = 0;
    bool ready = false;
    std::vector<uint8_t> output;
};

// ---------------------------------------------------------------------------
// Measuring and printing.

struct Result {
    double measured = 0;     // seconds per frame
    double floor = 0;        // the pixel-pack-buffer floor
    double floor_client = 0; // read straight into client memory
    double ratio = 0;        // floor / measured, median of the repetitions
    bool ok = false;
    std::string note;
};

double time_one(const std::function<bool()>& frame, bool* ok)
{
    const Clock::time_point start = Clock::now();
    *ok = frame() && *ok;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

Result measure(const std::function<bool()>& measured, Floor& floor, Floor& floor_client)
{
    Result r;
    bool ok = true;
    const std::function<bool()> floor_frame = [&] { floor.frame(); return true; };
    const std::function<bool()> client_frame = [&] { floor_client.frame(); return true; };
    // Fills the pool, the driver's caches and the pages of every buffer.
    double cycle = 0;
    for (int i = 0; i < 3; ++i) {
        cycle = time_one(floor_frame, &ok) + time_one(measured, &ok) + time_one(client_frame, &ok);
    }
    if (!ok) {
        r.note = "frame failed";
        return r;
    }
    const int frames = std::max(5, std::min(2000, int(g_rep_seconds / std::max(cycle, 1e-6))));
    std::vector<double> m_rep, f_rep, c_rep, ratio_rep;
    std::vector<double> m(frames), f(frames), c(frames);
    for (int rep = 0; rep < g_reps; ++rep) {
        for (int i = 0; i < frames; ++i) {
            f[i] = time_one(floor_frame, &ok);
            m[i] = time_one(measured, &ok);
            c[i] = time_one(client_frame, &ok);
        }
        m_rep.push_back(median(m));
        f_rep.push_back(median(f));
        c_rep.push_back(median(c));
        ratio_rep.push_back(f_rep.back() / m_rep.back());
    }
    r.measured = median(m_rep);
    r.floor = median(f_rep);
    r.floor_client = median(c_rep);
    r.ratio = median(ratio_rep);
    r.ok = ok;
    if (!ok) {
        r.note = "frame failed";
    }
    return r;
}

// The largest difference between two RGBA8 images, so that a row whose
// measured path draws something else than its floor is flagged.
int max_difference(const uint8_t* a, const uint8_t* b, size_t bytes)
{
    int worst = 0;
    for (size_t i = 0; i < bytes; ++i) {
        worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    }
    return worst;
}

// What a row is held to: 0.9 of its floor, the 16 x 16 round trip's extra
// time over its floor, or nothing (a reference row that explains another).
enum class Target { RATIO, EXTRA_TIME, NONE };

const double kMinRatio = 0.9;
const double kMaxExtraSeconds = 0.15e-3;

struct Row {
    std::string name;
    Target target;
    Result result;
};

std::vector<Row> g_rows;

void print_row(const Row& row)
{
    const Result& r = row.result;
    if (!r.ok) {
        printf("%-34s %s\n", row.name.c_str(), r.note.c_str());
        fflush(stdout);
        return;
    }
    char verdict[64];
    if (row.target == Target::RATIO) {
        snprintf(verdict, sizeof(verdict), "%s", r.ratio >= kMinRatio ? "ok" : "BELOW 0.9");
    } else if (row.target == Target::EXTRA_TIME) {
        const double extra = r.measured - r.floor;
        snprintf(verdict, sizeof(verdict), "%+.3f ms %s", extra * 1e3,
                 extra <= kMaxExtraSeconds ? "ok" : "ABOVE +0.15 ms");
    } else {
        snprintf(verdict, sizeof(verdict), "reference");
    }
    printf("%-34s %9.1f %9.1f %7.3f %9.1f  %s%s\n", row.name.c_str(), 1.0 / r.measured, 1.0 / r.floor, r.ratio,
           1.0 / r.floor_client, verdict, r.note.empty() ? "" : ("  " + r.note).c_str());
    fflush(stdout);
}

// One row: the measured path, the two floors over the same pixels.
void run_row(const std::string& name, const FloorSpec& spec, const std::vector<const uint8_t*>& planes,
             std::function<bool()> measured, std::function<const uint8_t*()> measured_pixels, Target target)
{
    Floor floor(spec, planes, Readback::PACK_BUFFER);
    Floor floor_client(spec, planes, Readback::CLIENT);
    Row row{ name, target, Result() };
    if (!floor.ok() || !floor_client.ok()) {
        row.result.note = "floor could not be set up";
    } else {
        row.result = measure(measured, floor, floor_client);
        const size_t bytes = size_t(spec.width) * size_t(spec.height) * 4;
        // 8-bit results of the same arithmetic: one code value apart at most,
        // two where the Y'CbCr decoding constants differ in the last digits.
        const int tolerance = spec.rgba_inputs > 0 ? 1 : 2;
        const int diff = max_difference(measured_pixels(), floor.pixels(), bytes);
        if (row.result.ok && diff > tolerance) {
            row.result.note = "output differs from the floor's by " + std::to_string(diff);
        }
    }
    print_row(row);
    g_rows.push_back(row);
}

bool wanted(const std::string& name)
{
    return name.find(g_only) != std::string::npos;
}

struct Frame {
    int width, height;
    const char* label;
};

const Frame kSizes[] = { { 1280, 720, "1280x720" }, { 1920, 1080, "1920x1080" }, { 3840, 2160, "3840x2160" } };

const Result* find(const std::string& name)
{
    for (const Row& row : g_rows) {
        if (row.name == name) {
            return row.result.ok ? &row.result : nullptr;
        }
    }
    return nullptr;
}

void print_growth(const char* what, const std::string& big, const std::string& small, double target)
{
    const Result* b = find(big);
    const Result* s = find(small);
    if (!b || !s) {
        printf("  %-44s not measured\n", what);
        return;
    }
    const double growth = b->measured / s->measured;
    printf("  %-44s %5.2f  (floor %5.2f)  %s\n", what, growth, b->floor / s->floor,
           growth <= target ? "ok" : "ABOVE TARGET");
}

// DoEffect with n RGBA inputs of the effect's size, averaged by the snippet.
void host_rgba_row(IOpenGLEffectEngine* engine, const std::string& name, int w, int h, int n,
                   Target target = Target::RATIO)
{
    if (!wanted(name)) {
        return;
    }
    const FloorSpec spec = { w, h, n, 1 };
    std::vector<std::vector<uint8_t>> images;
    std::vector<const uint8_t*> planes;
    for (int i = 0; i < n; ++i) {
        images.push_back(pattern(size_t(w) * h * 4, uint32_t(10 + i)));
    }
    for (const std::vector<uint8_t>& image : images) {
        planes.push_back(image.data());
    }
    HostFrame host(engine, spec, planes);
    if (!host.ok()) {
        printf("%s: the effect could not be made\n", name.c_str());
        return;
    }
    run_row(name, spec, planes, [&] { return host.frame(); }, [&] { return host.pixels(); }, target);
}

// The floor run through DoEffect, against the floor on this thread: what
// the worker and the hand-over cost by themselves.
void worker_floor_row(IOpenGLEffectEngine* engine, const std::string& name, int w, int h)
{
    if (!wanted(name)) {
        return;
    }
    const FloorSpec spec = { w, h, 1, 1 };
    const std::vector<uint8_t> image = pattern(size_t(w) * h * 4, 10);
    const std::vector<const uint8_t*> planes = { image.data() };
    FloorTask* task = new FloorTask(static_cast<COpenGLEffectEngine*>(engine), spec, planes);
    task->AddRef();
    std::vector<uint8_t> output(size_t(w) * h * 4);
    if (task->InitEffect() == 0) {
        run_row(name, spec, planes, [&] { return task->DoEffect(output.data()) == 0; },
                [&] { return static_cast<const uint8_t*>(output.data()); }, Target::NONE);
    } else {
        printf("%s: the floor could not be set up on the worker\n", name.c_str());
    }
    task->tear_down = true;
    task->DoEffect(output.data());
    task->Release();
}

void host_ycbcr_row(IOpenGLEffectEngine* engine, const std::string& name, int w, int h)
{
    if (!wanted(name)) {
        return;
    }
    const FloorSpec spec = { w, h, 0, 1 };
    const size_t luma = size_t(w) * h;
    const size_t chroma = size_t(w / 2) * (h / 2);
    const std::vector<uint8_t> y = limited_pattern(luma, 2, 16, 235);
    const std::vector<uint8_t> cb = limited_pattern(chroma, 3, 112, 144);
    const std::vector<uint8_t> cr = limited_pattern(chroma, 4, 112, 144);
    const std::vector<const uint8_t*> planes = { y.data(), cb.data(), cr.data() };
    HostFrame host(engine, spec, planes);
    if (!host.ok()) {
        printf("%s: the effect could not be made\n", name.c_str());
        return;
    }
    run_row(name, spec, planes, [&] { return host.frame(); }, [&] { return host.pixels(); }, Target::RATIO);
}

void chain_row(const std::string& name, int w, int h, int phases, Target target = Target::RATIO)
{
    if (!wanted(name)) {
        return;
    }
    const FloorSpec spec = { w, h, 1, phases };
    const std::vector<uint8_t> pixels = pattern(size_t(w) * h * 4, 5);
    const std::vector<const uint8_t*> planes = { pixels.data() };
    ChainFrame chain(w, h, pixels.data(), phases);
    if (!chain.ok()) {
        printf("%s: the chain did not finalise with %d phases\n", name.c_str(), phases);
        return;
    }
    run_row(name, spec, planes, [&] { return chain.frame(); }, [&] { return chain.pixels(); }, target);
}

void run_suite(IOpenGLEffectEngine* engine)
{
    printf("%-34s %9s %9s %7s %9s\n", "row", "fps", "floor fps", "ratio", "floor fps");
    printf("%-34s %9s %9s %7s %9s\n", "", "", "(PBO)", "", "(client)");

    for (const Frame& size : kSizes) {
        host_rgba_row(engine, std::string("DoEffect RGBA ") + size.label, size.width, size.height, 1);
    }
    for (const Frame& size : kSizes) {
        host_ycbcr_row(engine, std::string("DoEffect Y'CbCr 4:2:0 ") + size.label, size.width, size.height);
    }
    chain_row("EffectChain 1 phase 1920x1080", 1920, 1080, 1);
    chain_row("EffectChain 3 phases 1920x1080", 1920, 1080, 3);
    for (int n = 1; n <= 6; ++n) {
        host_rgba_row(engine, "DoEffect " + std::to_string(n) + (n == 1 ? " input  " : " inputs ") + "1920x1080",
                      1920, 1080, n);
    }
    // The same frames through DoEffect but drawn by the floor's own calls.
    worker_floor_row(engine, "floor through DoEffect 1920x1080", 1920, 1080);
    host_rgba_row(engine, "DoEffect round trip 16x16", 16, 16, 1, Target::EXTRA_TIME);
    worker_floor_row(engine, "floor through DoEffect 16x16", 16, 16);
    // The same frame without the hand-over to the worker: what the graph
    // itself adds to the floor, and so what the hand-over costs.
    chain_row("EffectChain 1 phase 16x16", 16, 16, 1, Target::NONE);

    printf("\nCost growth (median time per frame):\n");
    print_growth("RGBA 3840x2160 / 1920x1080 (pixels x4, <= 4.4)", "DoEffect RGBA 3840x2160",
                 "DoEffect RGBA 1920x1080", 4.4);
    print_growth("Y'CbCr 3840x2160 / 1920x1080 (pixels x4, <= 4.4)", "DoEffect Y'CbCr 4:2:0 3840x2160",
                 "DoEffect Y'CbCr 4:2:0 1920x1080", 4.4);
    print_growth("EffectChain 3 phases / 1 phase (<= 3.2)", "EffectChain 3 phases 1920x1080",
                 "EffectChain 1 phase 1920x1080", 3.2);
    if (const Result* r = find("floor through DoEffect 1920x1080")) {
        printf("\nThe floor's own calls through DoEffect at 1920x1080 run at %.3f of the floor on this thread:\n"
               "what the worker and the hand-over cost by themselves.\n",
               r->ratio);
    }
    const Result* round_trip = find("DoEffect round trip 16x16");
    if (round_trip) {
        const double extra = round_trip->measured - round_trip->floor;
        printf("\n16x16 round trip: DoEffect %.3f ms, floor %.3f ms: %+.3f ms (<= +0.15 ms) %s\n",
               round_trip->measured * 1e3, round_trip->floor * 1e3, extra * 1e3,
               extra <= kMaxExtraSeconds ? "ok" : "ABOVE TARGET");
        if (const Result* r = find("floor through DoEffect 16x16")) {
            printf("  the floor's own calls through DoEffect: %+.3f ms over the floor (worker and hand-over)\n",
                   (r->measured - r->floor) * 1e3);
        }
        if (const Result* r = find("EffectChain 1 phase 16x16")) {
            printf("  the graph on this thread, without the hand-over: %+.3f ms over its floor\n",
                   (r->measured - r->floor) * 1e3);
        }
        const double hand_over = median_hand_over(engine);
        if (hand_over >= 0) {
            printf("  the hand-over alone, back to back (DoEffect of a task without GL work): %.3f ms\n",
                   hand_over * 1e3);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--reps") && i + 1 < argc) {
            g_reps = std::max(1, atoi(argv[++i]));
        } else if (!strcmp(argv[i], "--rep-seconds") && i + 1 < argc) {
            g_rep_seconds = std::max(0.01, atof(argv[++i]));
        } else if (!strcmp(argv[i], "--only") && i + 1 < argc) {
            g_only = argv[++i];
        } else {
            fprintf(stderr, "usage: %s [--reps N] [--rep-seconds S] [--only TEXT]\n", argv[0]);
            return 2;
        }
    }
    if (initgl() != 0) {
        fprintf(stderr, "initgl() failed: no GL context\n");
        return 1;
    }
    kelvo::init_kelvo("", kelvo::KELVO_DEBUG_OFF);
    printf("GL renderer: %s\n", reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
    printf("GL version: %s\n", reinterpret_cast<const char*>(glGetString(GL_VERSION)));
    printf("%ld CPUs online; %d repetitions of about %.2f s per row; medians\n\n", sysconf(_SC_NPROCESSORS_ONLN),
           g_reps, g_rep_seconds);

    IOpenGLEffectEngine* engine = nullptr;
    if (QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(&engine) != 0 || !engine) {
        fprintf(stderr, "the factory gave no engine\n");
        uninitgl();
        return 1;
    }
    run_suite(engine);
    engine->Release();
    uninitgl();
    return 0;
}
