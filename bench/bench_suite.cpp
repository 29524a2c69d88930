// One table of frame rates, each row measured beside its floors in the same
// run: the project's own minimal loop of raw GL calls doing the same
// upload(s), draw(s) and read-back. Two floors: one reads straight into
// client memory (the target: the fewest calls that do the work), the other
// through a pixel-pack buffer, mapped and copied. The machine is shared and
// noisy, so the frames are interleaved (PBO floor, measured, client floor,
// ...) and every figure is the median over repetitions of the median frame
// time within each repetition; the ratios are taken per repetition, under
// the load of that repetition, and their medians printed.
//
// Rows: RGBA and Y'CbCr 4:2:0 pass-through through DoEffect (the host
// interface from the factory) at three sizes, each followed by its client
// floor as a row of its own and by the same frames through GStreamer's GL
// elements (an external reference, skipped where GStreamer is missing); one
// and three phases at the EffectChain level (the host interface always
// builds one phase); one to six RGBA inputs through DoEffect; and the 16 x 16
// DoEffect round trip; the output formats: 10-bit 4:2:0 Y'CbCr in and out
// through DoEffectYCbCr (against a raw-GL decode and encode of the same
// passes, see PlanarFloor) and half-float RGBA out. Three reference rows split the DoEffect cost: the
// floor's own calls run as the task body through DoEffect (the worker and
// the hand-over alone), and the 16 x 16 graph on this thread (the graph
// without the hand-over).
//
// The host rows run on the engine's worker thread and its context; the floors
// and the chain rows on this program's main thread with a context of its own.
// The two never draw at the same time: DoEffect returns only when the worker
// is done.
//
// The cost growth (4K over 1080p, three phases over one) is measured apart,
// with both paths and both floors interleaved in the same repetitions.
//
// Targets: every row at least 0.9 of its client floor and every full-frame
// DoEffect row ahead of GStreamer GL; the 16 x 16 round trip within 0.05 ms
// of the client floor's; 4K over 1080p at most 4.4 times (4 times the
// pixels); three phases at most 3.2 times one.
//
// Options: --reps N (repetitions per row, default 9), --rep-seconds S (time
// spent per repetition, default 0.5), --only TEXT (the rows whose name
// contains TEXT, e.g. for a profiler).
#include "OpenGLEffect.h"
#include "OpenGLEffectEngine.h"
#include "OpenGLReadback.h"
#include "QelOpenGLEffect.h"
#include "QelOpenGLEffectInFlight.h"
#include "QelOpenGLEffectOutput.h"
#include "kelvo/effect.h"
#include "kelvo/effect_chain.h"
#include "kelvo/flat_input.h"
#include "kelvo/init.h"
#include "kelvo/resource_pool.h"
#include "kelvo/ycbcr_encoder.h"
#include "varnic.h"

#include "floor.h"
#include "snippet_file.h"

#include <epoxy/gl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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
using benchfloor::FloorSetup;
using benchfloor::PlanarFloor;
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
    HostFrame(IOpenGLEffectEngine* engine, const FloorSetup& setup, const std::vector<const uint8_t*>& planes)
        : setup(setup), planes(planes), shader(host_snippet(setup.rgba_inputs)),
          output(size_t(setup.width) * size_t(setup.height) * 4)
    {
        if (!shader.ok() || engine->CreateEffect(setup.width, setup.height, shader.path(), &effect) != 0) {
            return;
        }
        bool made = true;
        if (setup.rgba_inputs > 0) {
            for (int i = 0; i < setup.rgba_inputs; ++i) {
                made = made && effect->CreateRGBAInput(setup.width, setup.height) == i;
            }
        } else {
            made = effect->CreateYCbCrInput(setup.width, setup.height) == 0;
        }
        ready = made && effect->InitEffect() == 0;
    }
    ~HostFrame()
    {
        if (flight) {
            drain();
            flight->Release();
        }
        if (effect) {
            effect->Release();
        }
    }
    bool ok() const { return ready; }
    bool frame()
    {
        set_inputs();
        last = nullptr;
        return effect->DoEffect(output.data()) == 0;
    }
    const uint8_t* pixels() const { return last ? last : output.data(); }

    // Frames in flight, depth of them: one call of step() hands in the next
    // frame and, once depth are in flight, collects the oldest first.
    bool start_stream(int depth)
    {
        if (!flight && effect->QueryInterface(IID_IOpenGLEffectInFlight, reinterpret_cast<void**>(&flight)) != 0) {
            return false;
        }
        outputs.assign(size_t(depth), std::vector<uint8_t>(output.size()));
        next = 0;
        return flight->SetFramesInFlight(depth) == 0;
    }
    bool step()
    {
        int setting = 0, in_flight = 0;
        flight->GetFramesInFlight(&setting, &in_flight);
        bool ok = true;
        if (in_flight == setting) {
            unsigned char* collected = nullptr;
            ok = flight->CollectFrame(&collected) == 0;
            last = collected;
        }
        set_inputs();
        ok = flight->SubmitFrame(outputs[next].data()) == 0 && ok;
        next = (next + 1) % outputs.size();
        return ok;
    }
    bool drain()
    {
        int setting = 0, in_flight = 0;
        flight->GetFramesInFlight(&setting, &in_flight);
        bool ok = true;
        for (; in_flight > 0; --in_flight) {
            unsigned char* collected = nullptr;
            ok = flight->CollectFrame(&collected) == 0 && ok;
            last = collected;
        }
        return ok;
    }

private:
    void set_inputs()
    {
        if (setup.rgba_inputs > 0) {
            for (int i = 0; i < setup.rgba_inputs; ++i) {
                effect->SetInputRGBData(i, planes[i]);
            }
        } else {
            effect->SetInputYcbcrData(0, planes[0], planes[1], planes[2]);
        }
    }

    FloorSetup setup;
    std::vector<const uint8_t*> planes;
    ShaderFile shader;
    IOpenGLEffect* effect = nullptr;
    IOpenGLEffectInFlight* flight = nullptr;
    std::vector<std::vector<uint8_t>> outputs;
    size_t next = 0;
    const uint8_t* last = nullptr;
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
    FloorTask(COpenGLEffectEngine* engine, const FloorSetup& setup, const std::vector<const uint8_t*>& planes)
        : COpenGLEffect(engine, setup.width, setup.height, "floor.glsl"), setup(setup), planes(planes)
    {
    }
    bool Initialize(kelvo::ResourcePool*) override
    {
        floor.reset(new Floor(setup, planes, Readback::PACK_BUFFER));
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
    FloorSetup setup;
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
// first reading the previous phase as a texture; rendered and read back as
// the effect object does.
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
        const GLenum readback_error = PrepareReadback(&readback, ChooseReadbackPath(), width, height);
        ready = chain.is_finalized() && fbo != 0 && int(chain.get_phases().size()) == num_phases &&
                readback_error == GL_NO_ERROR;
    }
    ~ChainFrame()
    {
        ReleaseReadback(&readback);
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
        const bool read = ReadBackFrame(readback, output.data());
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        return read;
    }
    const uint8_t* pixels() const { return output.data(); }

private:
    int width, height;
    // Declared before the chain: destroyed after it has handed everything back.
    kelvo::ResourcePool pool;
    kelvo::EffectChain chain;
    kelvo::FlatInput* input = nullptr;
    GLuint texture = 0, fbo = 0;
    FrameReadback readback;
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
    double ratio_client = 0; // floor_client / measured, likewise: the target
    bool ok = false;
    std::string note;
};

double time_one(const std::function<bool()>& frame, bool* ok)
{
    const Clock::time_point start = Clock::now();
    *ok = frame() && *ok;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

Result measure(const std::function<bool()>& measured, const std::function<bool()>& floor_frame,
               const std::function<bool()>& client_frame)
{
    Result r;
    bool ok = true;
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
    std::vector<double> m_rep, f_rep, c_rep, ratio_rep, client_ratio_rep;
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
        client_ratio_rep.push_back(c_rep.back() / m_rep.back());
    }
    r.measured = median(m_rep);
    r.floor = median(f_rep);
    r.floor_client = median(c_rep);
    r.ratio = median(ratio_rep);
    r.ratio_client = median(client_ratio_rep);
    r.ok = ok;
    if (!ok) {
        r.note = "frame failed";
    }
    return r;
}

Result measure(const std::function<bool()>& measured, Floor& floor, Floor& floor_client)
{
    return measure(measured, [&] { floor.frame(); return true; }, [&] { floor_client.frame(); return true; });
}

// A stream of frames kept in flight: step() hands in the next frame (and
// collects the oldest once the stream is full), drain() collects the rest.
// A run of calls of step() in a full stream over their number is the time
// per frame. The stream is timed in runs of frames, interleaved run by run
// with runs of both floors, so that a floor frame never runs while frames
// of the stream are in flight; every figure is the median over the
// repetitions of each run's mean frame.
struct Stream {
    std::function<bool()> step;
    std::function<bool()> drain;
    int depth;
};

Result measure_stream(const Stream& stream, Floor& floor, Floor& floor_client)
{
    Result r;
    bool ok = true;
    const std::function<bool()> floor_frame = [&] { floor.frame(); return true; };
    const std::function<bool()> client_frame = [&] { floor_client.frame(); return true; };
    double cycle = 0;
    for (int i = 0; i < 3; ++i) {
        cycle = time_one(floor_frame, &ok) + time_one(client_frame, &ok);
        for (int j = 0; j < stream.depth + 1; ++j) {
            cycle += time_one(stream.step, &ok);
        }
        ok = stream.drain() && ok;
    }
    if (!ok) {
        r.note = "frame failed";
        return r;
    }
    const int frames = std::max(5, std::min(2000, int(g_rep_seconds / std::max(cycle / 2, 1e-6))));
    // The time of a whole run over its frames, for the stream and the floors
    // alike: the steps of a stream are uneven (one waits for a frame, the
    // next finds it done), so a median step would flatter it.
    const auto run_of = [&](const std::function<bool()>& frame) {
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < frames; ++i) {
            ok = frame() && ok;
        }
        return std::chrono::duration<double>(Clock::now() - start).count() / frames;
    };
    std::vector<double> m_rep, f_rep, c_rep, ratio_rep, client_ratio_rep;
    for (int rep = 0; rep < g_reps; ++rep) {
        f_rep.push_back(run_of(floor_frame));
        // The stream fills before its frames count.
        for (int i = 0; i < stream.depth; ++i) {
            ok = stream.step() && ok;
        }
        m_rep.push_back(run_of(stream.step));
        ok = stream.drain() && ok;
        c_rep.push_back(run_of(client_frame));
        ratio_rep.push_back(f_rep.back() / m_rep.back());
        client_ratio_rep.push_back(c_rep.back() / m_rep.back());
    }
    r.measured = median(m_rep);
    r.floor = median(f_rep);
    r.floor_client = median(c_rep);
    r.ratio = median(ratio_rep);
    r.ratio_client = median(client_ratio_rep);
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

// What a row is held to: 0.9 of its client-memory floor, the 16 x 16 round
// trip's extra time over that floor's, or nothing (a reference row that
// explains another: the floors themselves, the external rows).
enum class Target { RATIO, EXTRA_TIME, NONE };

const double kMinRatio = 0.9;
const double kMaxExtraSeconds = 0.05e-3;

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
        printf("%-36s %s\n", row.name.c_str(), r.note.c_str());
        fflush(stdout);
        return;
    }
    char verdict[64];
    if (row.target == Target::RATIO) {
        snprintf(verdict, sizeof(verdict), "%s", r.ratio_client >= kMinRatio ? "ok" : "BELOW 0.9");
    } else if (row.target == Target::EXTRA_TIME) {
        const double extra = r.measured - r.floor_client;
        snprintf(verdict, sizeof(verdict), "%+.3f ms %s", extra * 1e3,
                 extra <= kMaxExtraSeconds ? "ok" : "ABOVE +0.05 ms");
    } else {
        snprintf(verdict, sizeof(verdict), "reference");
    }
    printf("%-36s %8.1f %8.1f %7.3f %8.1f %7.3f  %s%s\n", row.name.c_str(), 1.0 / r.measured, 1.0 / r.floor_client,
           r.ratio_client, 1.0 / r.floor, r.ratio, verdict, r.note.empty() ? "" : ("  " + r.note).c_str());
    fflush(stdout);
}

// One row: the measured path, the two floors over the same pixels.
void run_row(const std::string& name, const FloorSetup& setup, const std::vector<const uint8_t*>& planes,
             std::function<bool()> measured, std::function<const uint8_t*()> measured_pixels, Target target)
{
    Floor floor(setup, planes, Readback::PACK_BUFFER);
    Floor floor_client(setup, planes, Readback::CLIENT);
    Row row{ name, target, Result() };
    if (!floor.ok() || !floor_client.ok()) {
        row.result.note = "floor could not be set up";
    } else {
        row.result = measure(measured, floor, floor_client);
        const size_t bytes = size_t(setup.width) * size_t(setup.height) * 4;
        // 8-bit results of the same arithmetic: one code value apart at most,
        // two where the Y'CbCr decoding constants differ in the last digits.
        const int tolerance = setup.rgba_inputs > 0 ? 1 : 2;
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

// A row of frames in flight against the two floors of the same setup; the
// stream's last collected frame is checked against the floor's.
void run_stream_row(const std::string& name, const FloorSetup& setup, const std::vector<const uint8_t*>& planes,
                    const Stream& stream, std::function<const uint8_t*()> stream_pixels, Target target)
{
    Floor floor(setup, planes, Readback::PACK_BUFFER);
    Floor floor_client(setup, planes, Readback::CLIENT);
    Row row{ name, target, Result() };
    if (!floor.ok() || !floor_client.ok()) {
        row.result.note = "floor could not be set up";
    } else {
        row.result = measure_stream(stream, floor, floor_client);
        const size_t bytes = size_t(setup.width) * size_t(setup.height) * 4;
        const int tolerance = setup.rgba_inputs > 0 ? 1 : 2;
        const uint8_t* pixels = stream_pixels();
        const int diff = pixels ? max_difference(pixels, floor.pixels(), bytes) : 256;
        if (row.result.ok && diff > tolerance) {
            row.result.note = "output differs from the floor's by " + std::to_string(diff);
        }
    }
    print_row(row);
    g_rows.push_back(row);
}

// The floor's own calls with frames in flight, the two ways a host can keep
// them going in raw GL: a ring of pixel-pack buffers with fences on this
// thread's context, or whole frames on contexts of their own (one thread
// each, on the displays in turn). What the library's frames in flight are
// held against, and what decided how it keeps them.
void raw_in_flight_rows(const std::string& kind, const FloorSetup& setup,
                        const std::vector<const uint8_t*>& planes, const std::string& label)
{
    for (int depth = 2; depth <= 3; ++depth) {
        const std::string fenced = "  raw GL in flight " + std::to_string(depth) + " fenced " + kind + label;
        if (wanted(fenced)) {
            benchfloor::FencedRing ring(setup, planes, depth);
            if (ring.ok()) {
                const Stream stream = { [&] { ring.step(); return true; }, [&] { ring.drain(); return true; },
                                        depth };
                run_stream_row(fenced, setup, planes, stream, [&] { return ring.pixels(); }, Target::NONE);
            }
        }
        const std::string deferred = "  raw GL in flight " + std::to_string(depth) + " deferred " + kind + label;
        if (wanted(deferred)) {
            benchfloor::FencedRing ring(setup, planes, depth, true);
            if (ring.ok()) {
                const Stream stream = { [&] { ring.step(); return true; }, [&] { ring.drain(); return true; },
                                        depth };
                run_stream_row(deferred, setup, planes, stream, [&] { return ring.pixels(); }, Target::NONE);
            }
        }
        // Whole frames, then the two hand-overs an engine could give such
        // threads: the frame's thread finishes it after the upload, or one
        // task at a time while the caller waits.
        using Handover = benchfloor::ContextRing::Handover;
        const struct {
            const char* name;
            Handover handover;
        } kHandovers[] = { { " contexts ", Handover::WHOLE },
                           { " contexts uploaded ", Handover::UPLOADED },
                           { " contexts tasks ", Handover::TASKS } };
        for (const auto& way : kHandovers) {
            const std::string contexts = "  raw GL in flight " + std::to_string(depth) + way.name + kind + label;
            if (wanted(contexts)) {
                benchfloor::ContextRing ring(setup, planes, depth, way.handover);
                if (ring.ok()) {
                    const Stream stream = { [&] { ring.step(); return true; }, [&] { ring.drain(); return true; },
                                            depth };
                    run_stream_row(contexts, setup, planes, stream, [&] { return ring.pixels(); }, Target::NONE);
                }
            }
        }
    }
}

void raw_in_flight_rgba(int w, int h, const std::string& label)
{
    const std::vector<uint8_t> image = pattern(size_t(w) * h * 4, 10);
    raw_in_flight_rows("RGBA ", { w, h, 1, 1 }, { image.data() }, label);
}

void raw_in_flight_ycbcr(int w, int h, const std::string& label)
{
    const std::vector<uint8_t> y = limited_pattern(size_t(w) * h, 2, 16, 235);
    const std::vector<uint8_t> cb = limited_pattern(size_t(w / 2) * (h / 2), 3, 112, 144);
    const std::vector<uint8_t> cr = limited_pattern(size_t(w / 2) * (h / 2), 4, 112, 144);
    raw_in_flight_rows("Y'CbCr ", { w, h, 0, 1 }, { y.data(), cb.data(), cr.data() }, label);
}

// The client-memory floor of a row as a row of its own, from the same
// measurement: what a host gets from the fewest GL calls that do the work.
void print_client_floor_row(const std::string& measured_row, const std::string& name)
{
    for (const Row& row : g_rows) {
        if (row.name == measured_row && row.result.ok) {
            const Result& r = row.result;
            printf("%-36s %8.1f %8.1f %7.3f %8.1f %7.3f  reference\n", name.c_str(), 1.0 / r.floor_client,
                   1.0 / r.floor_client, 1.0, 1.0 / r.floor, r.floor / r.floor_client);
            fflush(stdout);
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// The external row: the same frames through GStreamer's GL elements, run as
// gst-launch-1.0 children. Each repetition times a run of n frames and one
// of 2n, so that the start-up (plugin registry, GL context) cancels, and the
// same for the source and sink alone (videotestsrc into the sink), whose
// cost is taken off: the GL elements get their frames for free. The floors
// are measured in the same repetition, half just before the runs and half
// just after.

const char* const kGstEnvironment[][2] = {
    { "GST_GL_WINDOW", "egl-device" }, { "GST_GL_PLATFORM", "egl" }, { "GST_GL_API", "opengl" }
};

bool run_quietly(const std::string& command)
{
    const int status = system((command + " >/dev/null 2>&1").c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Empty when the tools and the GL elements are there, else why not.
std::string gstreamer_missing()
{
    if (!run_quietly("gst-launch-1.0 --version")) {
        return "gst-launch-1.0 not installed (Debian: gstreamer1.0-tools)";
    }
    for (const char* element : { "glupload", "glshader", "glcolorconvert", "gldownload", "videotestsrc" }) {
        if (!run_quietly(std::string("gst-inspect-1.0 --exists ") + element)) {
            return std::string("GStreamer element ") + element +
                   " missing (Debian: gstreamer1.0-gl, gstreamer1.0-plugins-base)";
        }
    }
    return "";
}

// A sink that maps every buffer, as a host reading the pixels would:
// gldownload may leave the read-back to the first map, which fakesink
// never makes. Writing to /dev/null costs a system call per frame.
const char kGstSink[] = "filesink location=/dev/null sync=false";

std::string gst_source(const FloorSetup& setup, int frames)
{
    return "gst-launch-1.0 -q videotestsrc num-buffers=" + std::to_string(frames) +
           " pattern=solid-color ! video/x-raw,format=" + (setup.rgba_inputs > 0 ? "RGBA" : "I420") +
           ",width=" + std::to_string(setup.width) + ",height=" + std::to_string(setup.height) + ",framerate=0/1";
}

std::string gst_pipeline(const FloorSetup& setup, int frames)
{
    const std::string gl = setup.rgba_inputs > 0 ? " ! glupload ! glshader ! gldownload"
                                                : " ! glupload ! glcolorconvert ! gldownload";
    return gst_source(setup, frames) + gl + " ! video/x-raw,format=RGBA ! " + kGstSink;
}

// Seconds of one run, or a negative value when it failed.
double time_command(const std::string& command)
{
    const Clock::time_point start = Clock::now();
    if (!run_quietly(command)) {
        return -1.0;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void gstreamer_row(const std::string& name, const FloorSetup& setup, const std::vector<const uint8_t*>& planes,
                   const std::string& missing)
{
    if (!wanted(name)) {
        return;
    }
    Row row{ name, Target::NONE, Result() };
    if (!missing.empty()) {
        printf("%-36s skipped: %s\n", name.c_str(), missing.c_str());
        fflush(stdout);
        return;
    }
    Floor floor(setup, planes, Readback::PACK_BUFFER);
    Floor floor_client(setup, planes, Readback::CLIENT);
    if (!floor.ok() || !floor_client.ok()) {
        row.result.note = "floor could not be set up";
        print_row(row);
        return;
    }
    // Fewer repetitions than the other rows: each one starts four processes.
    const int reps = std::min(g_reps, 5);
    floor.frame();
    floor_client.frame();
    bool ok_unused = true;
    const double floor_guess = time_one([&] { floor_client.frame(); return true; }, &ok_unused);
    // The GL elements run at about half the floor's rate: n frames take
    // about a second, well above the jitter of a process start.
    const int n = std::max(20, std::min(1000, int(1.0 / (2.0 * floor_guess))));
    const int floor_frames = std::max(5, std::min(2000, int(0.5 * g_rep_seconds / std::max(floor_guess, 1e-6))));
    std::vector<double> m_rep, f_rep, c_rep, ratio_rep, client_ratio_rep;
    std::vector<double> f(floor_frames), c(floor_frames);
    bool ok = true;
    const auto floor_frames_into = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            f[i] = time_one([&] { floor.frame(); return true; }, &ok);
            c[i] = time_one([&] { floor_client.frame(); return true; }, &ok);
        }
    };
    for (int rep = 0; rep < reps && ok; ++rep) {
        floor_frames_into(0, floor_frames / 2);
        const double once = time_command(gst_pipeline(setup, n));
        const double twice = time_command(gst_pipeline(setup, 2 * n));
        const double source_once = time_command(gst_source(setup, n) + " ! " + kGstSink);
        const double source_twice = time_command(gst_source(setup, 2 * n) + " ! " + kGstSink);
        floor_frames_into(floor_frames / 2, floor_frames);
        if (once < 0 || twice < 0 || source_once < 0 || source_twice < 0) {
            ok = false;
            break;
        }
        // Noise can make the difference of differences tiny or negative; a
        // repetition like that says nothing and is dropped.
        const double per_frame = ((twice - once) - std::max(0.0, source_twice - source_once)) / n;
        if (per_frame <= 0) {
            continue;
        }
        m_rep.push_back(per_frame);
        f_rep.push_back(median(f));
        c_rep.push_back(median(c));
        ratio_rep.push_back(f_rep.back() / per_frame);
        client_ratio_rep.push_back(c_rep.back() / per_frame);
    }
    if (!ok || m_rep.empty()) {
        row.result.note = "gst-launch-1.0 failed: " + gst_pipeline(setup, n);
    } else {
        row.result.measured = median(m_rep);
        row.result.floor = median(f_rep);
        row.result.floor_client = median(c_rep);
        row.result.ratio = median(ratio_rep);
        row.result.ratio_client = median(client_ratio_rep);
        row.result.ok = true;
    }
    print_row(row);
    g_rows.push_back(row);
}

void gstreamer_rgba_row(const std::string& name, int w, int h, const std::string& missing)
{
    const std::vector<uint8_t> image = pattern(size_t(w) * h * 4, 10);
    gstreamer_row(name, { w, h, 1, 1 }, { image.data() }, missing);
}

void gstreamer_i420_row(const std::string& name, int w, int h, const std::string& missing)
{
    const std::vector<uint8_t> y = limited_pattern(size_t(w) * h, 2, 16, 235);
    const std::vector<uint8_t> cb = limited_pattern(size_t(w / 2) * (h / 2), 3, 112, 144);
    const std::vector<uint8_t> cr = limited_pattern(size_t(w / 2) * (h / 2), 4, 112, 144);
    gstreamer_row(name, { w, h, 0, 1 }, { y.data(), cb.data(), cr.data() }, missing);
}

const Result* find(const std::string& name);

// DoEffect against GStreamer GL, each by its ratio to the same client floor.
void print_external(const std::string& ours, const std::string& theirs)
{
    const Result* a = find(ours);
    const Result* b = find(theirs);
    if (!a || !b) {
        printf("  %-44s not measured\n", ours.c_str());
        return;
    }
    const double lead = a->ratio_client / b->ratio_client;
    printf("  %-44s %5.2f x GStreamer GL  %s\n", ours.c_str(), lead, lead > 1.0 ? "ok" : "BEHIND");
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

// Cost growth with both sizes (or phase counts) measured in the same
// repetitions, frame for frame: big, small, big floor, small floor. Rows
// measured minutes apart would mostly compare the machine's load.
void print_growth(const char* what, const std::function<bool()>& big, const std::function<bool()>& small,
                  Floor& big_floor, Floor& small_floor, double target)
{
    bool ok = true;
    std::vector<double> growth_rep, floor_rep;
    const int frames = 12;
    std::vector<double> b(frames), s(frames), fb(frames), fs(frames);
    for (int i = 0; i < 2; ++i) { // warm-up
        time_one(big, &ok);
        time_one(small, &ok);
    }
    for (int rep = 0; rep < g_reps && ok; ++rep) {
        for (int i = 0; i < frames; ++i) {
            b[i] = time_one(big, &ok);
            s[i] = time_one(small, &ok);
            fb[i] = time_one([&] { big_floor.frame(); return true; }, &ok);
            fs[i] = time_one([&] { small_floor.frame(); return true; }, &ok);
        }
        growth_rep.push_back(median(b) / median(s));
        floor_rep.push_back(median(fb) / median(fs));
    }
    if (!ok) {
        printf("  %-50s frame failed\n", what);
        return;
    }
    const double growth = median(growth_rep);
    printf("  %-50s %5.2f  (floor %5.2f)  %s\n", what, growth, median(floor_rep),
           growth <= target ? "ok" : "ABOVE TARGET");
    fflush(stdout);
}

void growth_rows(IOpenGLEffectEngine* engine)
{
    if (!wanted("growth")) {
        return;
    }
    {
        const FloorSetup big = { 3840, 2160, 1, 1 }, small = { 1920, 1080, 1, 1 };
        const std::vector<uint8_t> big_image = pattern(size_t(3840) * 2160 * 4, 10);
        const std::vector<uint8_t> small_image = pattern(size_t(1920) * 1080 * 4, 10);
        HostFrame big_host(engine, big, { big_image.data() });
        HostFrame small_host(engine, small, { small_image.data() });
        Floor big_floor(big, { big_image.data() }, Readback::CLIENT);
        Floor small_floor(small, { small_image.data() }, Readback::CLIENT);
        if (big_host.ok() && small_host.ok()) {
            print_growth("RGBA 3840x2160 / 1920x1080 (pixels x4, <= 4.4)", [&] { return big_host.frame(); },
                         [&] { return small_host.frame(); }, big_floor, small_floor, 4.4);
        }
    }
    {
        const FloorSetup big = { 3840, 2160, 0, 1 }, small = { 1920, 1080, 0, 1 };
        const std::vector<uint8_t> y4 = limited_pattern(size_t(3840) * 2160, 2, 16, 235);
        const std::vector<uint8_t> c4 = limited_pattern(size_t(1920) * 1080, 3, 112, 144);
        const std::vector<uint8_t> y2 = limited_pattern(size_t(1920) * 1080, 2, 16, 235);
        const std::vector<uint8_t> c2 = limited_pattern(size_t(960) * 540, 3, 112, 144);
        const std::vector<const uint8_t*> big_planes = { y4.data(), c4.data(), c4.data() };
        const std::vector<const uint8_t*> small_planes = { y2.data(), c2.data(), c2.data() };
        HostFrame big_host(engine, big, big_planes);
        HostFrame small_host(engine, small, small_planes);
        Floor big_floor(big, big_planes, Readback::CLIENT);
        Floor small_floor(small, small_planes, Readback::CLIENT);
        if (big_host.ok() && small_host.ok()) {
            print_growth("Y'CbCr 3840x2160 / 1920x1080 (pixels x4, <= 4.4)", [&] { return big_host.frame(); },
                         [&] { return small_host.frame(); }, big_floor, small_floor, 4.4);
        }
    }
    {
        const std::vector<uint8_t> pixels = pattern(size_t(1920) * 1080 * 4, 5);
        ChainFrame three(1920, 1080, pixels.data(), 3);
        ChainFrame one(1920, 1080, pixels.data(), 1);
        Floor three_floor({ 1920, 1080, 1, 3 }, { pixels.data() }, Readback::CLIENT);
        Floor one_floor({ 1920, 1080, 1, 1 }, { pixels.data() }, Readback::CLIENT);
        if (three.ok() && one.ok()) {
            print_growth("EffectChain 3 phases / 1 phase 1920x1080 (<= 3.2)", [&] { return three.frame(); },
                         [&] { return one.frame(); }, three_floor, one_floor, 3.2);
        }
    }
}

// DoEffect with n RGBA inputs of the effect's size, averaged by the snippet.
void host_rgba_row(IOpenGLEffectEngine* engine, const std::string& name, int w, int h, int n,
                   Target target = Target::RATIO)
{
    if (!wanted(name)) {
        return;
    }
    const FloorSetup setup = { w, h, n, 1 };
    std::vector<std::vector<uint8_t>> images;
    std::vector<const uint8_t*> planes;
    for (int i = 0; i < n; ++i) {
        images.push_back(pattern(size_t(w) * h * 4, uint32_t(10 + i)));
    }
    for (const std::vector<uint8_t>& image : images) {
        planes.push_back(image.data());
    }
    HostFrame host(engine, setup, planes);
    if (!host.ok()) {
        printf("%s: the effect could not be made\n", name.c_str());
        return;
    }
    run_row(name, setup, planes, [&] { return host.frame(); }, [&] { return host.pixels(); }, target);
}

// The floor run through DoEffect, against the floor on this thread: what
// the worker and the hand-over cost by themselves.
void worker_floor_row(IOpenGLEffectEngine* engine, const std::string& name, int w, int h)
{
    if (!wanted(name)) {
        return;
    }
    const FloorSetup setup = { w, h, 1, 1 };
    const std::vector<uint8_t> image = pattern(size_t(w) * h * 4, 10);
    const std::vector<const uint8_t*> planes = { image.data() };
    FloorTask* task = new FloorTask(static_cast<COpenGLEffectEngine*>(engine), setup, planes);
    task->AddRef();
    std::vector<uint8_t> output(size_t(w) * h * 4);
    if (task->InitEffect() == 0) {
        run_row(name, setup, planes, [&] { return task->DoEffect(output.data()) == 0; },
                [&] { return static_cast<const uint8_t*>(output.data()); }, Target::NONE);
    } else {
        printf("%s: the floor could not be set up on the worker\n", name.c_str());
    }
    task->tear_down = true;
    task->DoEffect(output.data());
    task->Release();
}

// Frames in flight through the host interface, depth of them, against the
// same floors as the synchronous row of the same size.
void host_in_flight_row(IOpenGLEffectEngine* engine, const std::string& name, const FloorSetup& setup,
                        const std::vector<const uint8_t*>& planes, int depth)
{
    if (!wanted(name)) {
        return;
    }
    HostFrame host(engine, setup, planes);
    if (!host.ok() || !host.start_stream(depth)) {
        printf("%s: the effect could not be made\n", name.c_str());
        return;
    }
    const Stream stream = { [&] { return host.step(); }, [&] { return host.drain(); }, depth };
    run_stream_row(name, setup, planes, stream, [&] { return host.pixels(); }, Target::NONE);
}

void host_in_flight_rows(IOpenGLEffectEngine* engine, bool ycbcr, int w, int h, const std::string& label)
{
    const std::vector<uint8_t> image = pattern(size_t(w) * h * 4, 10);
    const std::vector<uint8_t> y = limited_pattern(size_t(w) * h, 2, 16, 235);
    const std::vector<uint8_t> cb = limited_pattern(size_t(w / 2) * (h / 2), 3, 112, 144);
    const std::vector<uint8_t> cr = limited_pattern(size_t(w / 2) * (h / 2), 4, 112, 144);
    for (int depth = 2; depth <= 3; ++depth) {
        const std::string prefix = "in flight " + std::to_string(depth);
        if (ycbcr) {
            host_in_flight_row(engine, prefix + " Y'CbCr 4:2:0 " + label, { w, h, 0, 1 },
                               { y.data(), cb.data(), cr.data() }, depth);
        } else {
            host_in_flight_row(engine, prefix + " RGBA " + label, { w, h, 1, 1 }, { image.data() }, depth);
        }
    }
}

void host_ycbcr_row(IOpenGLEffectEngine* engine, const std::string& name, int w, int h)
{
    if (!wanted(name)) {
        return;
    }
    const FloorSetup setup = { w, h, 0, 1 };
    const size_t luma = size_t(w) * h;
    const size_t chroma = size_t(w / 2) * (h / 2);
    const std::vector<uint8_t> y = limited_pattern(luma, 2, 16, 235);
    const std::vector<uint8_t> cb = limited_pattern(chroma, 3, 112, 144);
    const std::vector<uint8_t> cr = limited_pattern(chroma, 4, 112, 144);
    const std::vector<const uint8_t*> planes = { y.data(), cb.data(), cr.data() };
    HostFrame host(engine, setup, planes);
    if (!host.ok()) {
        printf("%s: the effect could not be made\n", name.c_str());
        return;
    }
    run_row(name, setup, planes, [&] { return host.frame(); }, [&] { return host.pixels(); }, Target::RATIO);
}

// The floor whose first draw takes its coordinate from the window position,
// as every program of the library does: what that form costs by itself.
void window_coordinate_floor_row(const std::string& name, int w, int h)
{
    if (!wanted(name)) {
        return;
    }
    const FloorSetup setup = { w, h, 1, 1 };
    FloorSetup window_setup = setup;
    window_setup.window_coordinate = true;
    const std::vector<uint8_t> pixels = pattern(size_t(w) * h * 4, 5);
    const std::vector<const uint8_t*> planes = { pixels.data() };
    Floor window_floor(window_setup, planes, Readback::CLIENT);
    if (!window_floor.ok()) {
        printf("%s: the floor could not be set up\n", name.c_str());
        return;
    }
    run_row(name, setup, planes, [&] { window_floor.frame(); return true; },
            [&] { return window_floor.pixels(); }, Target::NONE);
}

void chain_row(const std::string& name, int w, int h, int phases, Target target = Target::RATIO)
{
    if (!wanted(name)) {
        return;
    }
    const FloorSetup setup = { w, h, 1, phases };
    const std::vector<uint8_t> pixels = pattern(size_t(w) * h * 4, 5);
    const std::vector<const uint8_t*> planes = { pixels.data() };
    ChainFrame chain(w, h, pixels.data(), phases);
    if (!chain.ok()) {
        printf("%s: the chain did not finalise with %d phases\n", name.c_str(), phases);
        return;
    }
    run_row(name, setup, planes, [&] { return chain.frame(); }, [&] { return chain.pixels(); }, target);
}

// ---------------------------------------------------------------------------
// The output formats: an effect with a Y'CbCr or half-float output.

// yuv420p10le, BT.709, limited range, centred chroma: the planar floor's.
const QelYCbCrDescription kTenBit420 = { sizeof(QelYCbCrDescription), 1920, 1080, QEL_YCBCR_MATRIX_BT709,
                                         QEL_YCBCR_RANGE_LIMITED, QEL_YCBCR_SUBSAMPLING_420,
                                         QEL_YCBCR_SITING_CENTER, 0, QEL_YCBCR_LAYOUT_PLANAR_10BIT };

std::vector<uint16_t> ten_bit_pattern(size_t n, uint32_t seed, int low, int high)
{
    const std::vector<uint8_t> bytes = pattern(n * 2, seed);
    std::vector<uint16_t> words(n);
    for (size_t i = 0; i < n; ++i) {
        words[i] = uint16_t(low + (bytes[2 * i] | bytes[2 * i + 1] << 8) % (high - low + 1));
    }
    return words;
}

// The taps of the encoder's passes for the 10-bit description (its gather
// across and down, its solves across and down), from an encoder on this
// thread's context; 0 when it cannot render.
struct EncoderTaps {
    int gather_across = 0, gather_down = 0, solve_across = 0, solve_down = 0;
};

void encoder_taps(EncoderTaps* taps)
{
    kelvo::ResourcePool pool(100, 104857600, 100);
    kelvo::YCbCrFormat format = { kelvo::YCBCR_REC_709, false, 2, 2, 0.5f, 0.5f, 0.5f, 0.5f };
    const int w = kTenBit420.width, h = kTenBit420.height;
    const GLuint picture = pool.create_2d_texture(GL_RGBA16F, w, h);
    {
        kelvo::YCbCrEncoder encoder(&pool, format, unsigned(w), unsigned(h), kelvo::textbook_ycbcr_delivery(),
                                    *kelvo::find_planar_layout(kelvo::PLANAR_10BIT));
        if (encoder.render(picture)) {
            taps->gather_across = int(encoder.get_gather_taps(0));
            taps->gather_down = int(encoder.get_gather_taps(1));
            taps->solve_across = int(encoder.get_solve_taps(0));
            taps->solve_down = int(encoder.get_solve_taps(1));
        }
    }
    pool.release_2d_texture(picture);
}

void ten_bit_ycbcr_row(IOpenGLEffectEngine* engine, const std::string& name)
{
    if (!wanted(name)) {
        return;
    }
    const int w = kTenBit420.width, h = kTenBit420.height;
    const size_t luma = size_t(w) * h, chroma = size_t(w / 2) * (h / 2);
    const std::vector<uint16_t> y = ten_bit_pattern(luma, 2, 64, 940);
    const std::vector<uint16_t> cb = ten_bit_pattern(chroma, 3, 448, 576);
    const std::vector<uint16_t> cr = ten_bit_pattern(chroma, 4, 448, 576);
    std::vector<uint16_t> out[3] = { std::vector<uint16_t>(luma), std::vector<uint16_t>(chroma),
                                     std::vector<uint16_t>(chroma) };
    ShaderFile shader(host_snippet(1));
    IOpenGLEffect* effect = nullptr;
    IOpenGLEffectYCbCr* ycbcr = nullptr;
    IOpenGLEffectOutput* output = nullptr;
    auto bytes = [](const std::vector<uint16_t>& v) { return reinterpret_cast<const unsigned char*>(v.data()); };
    auto writable = [](std::vector<uint16_t>& v) { return reinterpret_cast<unsigned char*>(v.data()); };
    bool ready = shader.ok() && engine->CreateEffect(w, h, shader.path(), &effect) == 0 &&
                 effect->QueryInterface(IID_IOpenGLEffectYCbCr, reinterpret_cast<void**>(&ycbcr)) == 0 &&
                 effect->QueryInterface(IID_IOpenGLEffectOutput, reinterpret_cast<void**>(&output)) == 0 &&
                 ycbcr->CreateDescribedYCbCrInput(&kTenBit420) == 0 && output->SetOutputYCbCr(&kTenBit420) == 0 &&
                 effect->InitEffect() == 0;
    const std::vector<const uint16_t*> planes = { y.data(), cb.data(), cr.data() };
    EncoderTaps taps;
    encoder_taps(&taps);
    PlanarFloor floor(w, h, planes, Readback::PACK_BUFFER, taps.gather_across, taps.gather_down, taps.solve_across,
                      taps.solve_down);
    PlanarFloor floor_client(w, h, planes, Readback::CLIENT, taps.gather_across, taps.gather_down,
                             taps.solve_across, taps.solve_down);
    Row row{ name, Target::RATIO, Result() };
    if (!ready) {
        row.result.note = "the effect could not be made";
    } else if (!floor.ok() || !floor_client.ok()) {
        row.result.note = "floor could not be set up";
    } else {
        const std::function<bool()> measured = [&] {
            ycbcr->SetInputYCbCrPlanes(0, bytes(y), 0, bytes(cb), 0, bytes(cr), 0);
            return output->DoEffectYCbCr(writable(out[0]), 0, writable(out[1]), 0, writable(out[2]), 0) == 0;
        };
        row.result = measure(
            measured, [&] { floor.frame(); return true; }, [&] { floor_client.frame(); return true; });
        // Luma is per pixel in both (the floor's chroma is a plain mean, the
        // encoder's a least-squares fit): one code apart at most, two where
        // the decoding constants differ in the last digits.
        int diff = 0;
        for (size_t i = 0; i < luma; ++i) {
            diff = std::max(diff, std::abs(int(out[0][i]) - int(floor.plane(0)[i])));
        }
        if (row.result.ok && diff > 2) {
            row.result.note = "luma differs from the floor's by " + std::to_string(diff);
        }
    }
    if (row.result.ok) {
        row.result.note = "floor of " + std::to_string(taps.gather_across) + " x " + std::to_string(taps.gather_down) +
                          " taps gathered, " + std::to_string(taps.solve_down) + " down, " +
                          std::to_string(taps.solve_across) + " across";
    }
    print_row(row);
    g_rows.push_back(row);
    for (IUnknown* u : { static_cast<IUnknown*>(output), static_cast<IUnknown*>(ycbcr),
                         static_cast<IUnknown*>(effect) }) {
        if (u) {
            u->Release();
        }
    }
}

float half_value(const uint8_t* at)
{
    const unsigned h = at[0] | at[1] << 8;
    const int exponent = (h >> 10) & 0x1F;
    const float mantissa = float(h & 0x3FF);
    const float magnitude = exponent == 0 ? std::ldexp(mantissa, -24) : std::ldexp(1024.0f + mantissa, exponent - 25);
    return h & 0x8000 ? -magnitude : magnitude;
}

void half_float_out_row(IOpenGLEffectEngine* engine, const std::string& name, int w, int h)
{
    if (!wanted(name)) {
        return;
    }
    FloorSetup setup = { w, h, 1, 1 };
    setup.half_float_out = true;
    const std::vector<uint8_t> pixels = pattern(size_t(w) * h * 4, 10);
    std::vector<uint8_t> out(size_t(w) * h * 8);
    ShaderFile shader(host_snippet(1));
    IOpenGLEffect* effect = nullptr;
    IOpenGLEffectOutput* output = nullptr;
    const bool ready = shader.ok() && engine->CreateEffect(w, h, shader.path(), &effect) == 0 &&
                       effect->QueryInterface(IID_IOpenGLEffectOutput, reinterpret_cast<void**>(&output)) == 0 &&
                       output->SetOutputRGBAFormat(QEL_RGBA_FORMAT_HALF) == 0 &&
                       effect->CreateRGBAInput(w, h) == 0 && effect->InitEffect() == 0;
    const std::vector<const uint8_t*> planes = { pixels.data() };
    Floor floor(setup, planes, Readback::PACK_BUFFER);
    Floor floor_client(setup, planes, Readback::CLIENT);
    Row row{ name, Target::RATIO, Result() };
    if (!ready) {
        row.result.note = "the effect could not be made";
    } else if (!floor.ok() || !floor_client.ok()) {
        row.result.note = "floor could not be set up";
    } else {
        row.result = measure(
            [&] {
                effect->SetInputRGBData(0, pixels.data());
                return effect->DoEffect(out.data()) == 0;
            },
            floor, floor_client);
        // The same 8-bit values in half float: a step of 2^-11 apart at most.
        float diff = 0;
        for (size_t i = 0; i < out.size(); i += 2) {
            diff = std::max(diff, std::fabs(half_value(&out[i]) - half_value(&floor.pixels()[i])));
        }
        if (row.result.ok && diff > 1.0f / 1024) {
            row.result.note = "output differs from the floor's by " + std::to_string(diff);
        }
    }
    print_row(row);
    g_rows.push_back(row);
    if (output) {
        output->Release();
    }
    if (effect) {
        effect->Release();
    }
}

void run_suite(IOpenGLEffectEngine* engine)
{
    printf("%-36s %8s %8s %7s %8s %7s\n", "row", "fps", "floor", "ratio", "floor", "ratio");
    printf("%-36s %8s %8s %7s %8s %7s\n", "", "", "(client)", "(client)", "(PBO)", "(PBO)");

    for (const char* const* variable : kGstEnvironment) {
        setenv(variable[0], variable[1], 1);
    }
    const std::string gst_missing = gstreamer_missing();
    for (const Frame& size : kSizes) {
        const std::string row = std::string("DoEffect RGBA ") + size.label;
        host_rgba_row(engine, row, size.width, size.height, 1);
        print_client_floor_row(row, std::string("  client-memory floor RGBA ") + size.label);
        host_in_flight_rows(engine, false, size.width, size.height, size.label);
        gstreamer_rgba_row(std::string("  GStreamer GL RGBA ") + size.label, size.width, size.height, gst_missing);
        raw_in_flight_rgba(size.width, size.height, size.label);
    }
    for (const Frame& size : kSizes) {
        const std::string row = std::string("DoEffect Y'CbCr 4:2:0 ") + size.label;
        host_ycbcr_row(engine, row, size.width, size.height);
        print_client_floor_row(row, std::string("  client-memory floor Y'CbCr ") + size.label);
        host_in_flight_rows(engine, true, size.width, size.height, size.label);
        gstreamer_i420_row(std::string("  GStreamer GL I420 ") + size.label, size.width, size.height, gst_missing);
        raw_in_flight_ycbcr(size.width, size.height, size.label);
    }
    ten_bit_ycbcr_row(engine, "10-bit 4:2:0 in -> 10-bit 4:2:0 out 1920x1080");
    print_client_floor_row("10-bit 4:2:0 in -> 10-bit 4:2:0 out 1920x1080",
                           "  client-memory floor 10-bit 4:2:0 1920x1080");
    half_float_out_row(engine, "half-float RGBA out 1920x1080", 1920, 1080);
    print_client_floor_row("half-float RGBA out 1920x1080", "  client-memory floor half-float 1920x1080");
    chain_row("EffectChain 1 phase 1920x1080", 1920, 1080, 1);
    chain_row("EffectChain 3 phases 1920x1080", 1920, 1080, 3);
    for (int n = 1; n <= 6; ++n) {
        host_rgba_row(engine, "DoEffect " + std::to_string(n) + (n == 1 ? " input  " : " inputs ") + "1920x1080",
                      1920, 1080, n);
    }
    window_coordinate_floor_row("floor, window coordinate 1920x1080", 1920, 1080);
    // The same frames through DoEffect but drawn by the floor's own calls.
    worker_floor_row(engine, "floor through DoEffect 1920x1080", 1920, 1080);
    host_rgba_row(engine, "DoEffect round trip 16x16", 16, 16, 1, Target::EXTRA_TIME);
    worker_floor_row(engine, "floor through DoEffect 16x16", 16, 16);
    // The same frame without the hand-over to the worker: what the graph
    // itself adds to the floor, and so what the hand-over costs.
    chain_row("EffectChain 1 phase 16x16", 16, 16, 1, Target::NONE);

    printf("\nAgainst GStreamer GL (each row's client-floor ratio over GStreamer's, > 1 is ahead):\n");
    for (const Frame& size : kSizes) {
        print_external(std::string("DoEffect RGBA ") + size.label, std::string("  GStreamer GL RGBA ") + size.label);
    }
    for (const Frame& size : kSizes) {
        print_external(std::string("DoEffect Y'CbCr 4:2:0 ") + size.label,
                       std::string("  GStreamer GL I420 ") + size.label);
    }

    printf("\nCost growth (median time per frame, both measured in the same repetitions):\n");
    growth_rows(engine);
    if (const Result* r = find("floor through DoEffect 1920x1080")) {
        printf("\nThe floor's own calls through DoEffect at 1920x1080 run at %.3f of the floor on this thread:\n"
               "what the worker and the hand-over cost by themselves.\n",
               r->ratio);
    }
    const Result* round_trip = find("DoEffect round trip 16x16");
    if (round_trip) {
        const double extra = round_trip->measured - round_trip->floor_client;
        printf("\n16x16 round trip: DoEffect %.3f ms, client floor %.3f ms: %+.3f ms (<= +0.05 ms) %s\n",
               round_trip->measured * 1e3, round_trip->floor_client * 1e3, extra * 1e3,
               extra <= kMaxExtraSeconds ? "ok" : "ABOVE TARGET");
        if (const Result* r = find("floor through DoEffect 16x16")) {
            printf("  the floor's own calls through DoEffect: %+.3f ms over the floor (worker and hand-over)\n",
                   (r->measured - r->floor) * 1e3);
        }
        if (const Result* r = find("EffectChain 1 phase 16x16")) {
            printf("  the graph on this thread, without the hand-over: %+.3f ms over its client floor\n",
                   (r->measured - r->floor_client) * 1e3);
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
