#include "OpenGLReadback.h"

#include "kelvo/diagnostics.h"
#include "kelvo/log.h"
#include "kelvo/pixel_format.h"
#include "kelvo/util.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

const char kEnvironmentVariable[] = "QEL_OPENGL_EFFECT_READBACK";

// Large enough that the copies, not the call overhead, decide; small enough
// that the probe costs a few milliseconds at start-up.
const int kProbeSize = 512;
const int kProbeRounds = 7;

size_t FrameBytes(const FrameReadback& readback)
{
    return static_cast<size_t>(readback.width) * static_cast<size_t>(readback.height) * readback.pixel_bytes;
}

bool OpenGate(const HostBufferGate& gate)
{
    return !gate.open || gate.open();
}

void CloseGate(const HostBufferGate& gate)
{
    if (gate.close) {
        gate.close();
    }
}

GLenum PrepareNothing(FrameReadback*)
{
    return GL_NO_ERROR;
}

void ReleaseNothing(FrameReadback*) {}

bool ReadDirect(const FrameReadback& readback, unsigned char* destination, const HostBufferGate& gate)
{
    // A bound pixel-pack buffer would turn the pointer into an offset.
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    // The frame's own work ends here, before the gate is opened; errors left
    // by it are reported here, so that the check below sees only the read's.
    if (gate.open) {
        glFinish();
    }
    check_error();
    if (!OpenGate(gate)) {
        return false;
    }
    glReadPixels(0, 0, readback.width, readback.height, GL_RGBA, readback.type, destination);
    CloseGate(gate);
    const GLenum error = kelvo::take_gl_error();
    if (error != GL_NO_ERROR) {
        kelvo::kelvo_log("glReadPixels failed:%d\n", static_cast<int>(error));
        return false;
    }
    return true;
}

GLenum PreparePackBuffer(FrameReadback* readback)
{
    glGenBuffers(1, &readback->pbo);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, readback->pbo);
    glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(FrameBytes(*readback)), nullptr, GL_STREAM_READ);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    return kelvo::take_gl_error();
}

bool ReadThroughPackBuffer(const FrameReadback& readback, unsigned char* destination, const HostBufferGate& gate)
{
    glBindBuffer(GL_PIXEL_PACK_BUFFER, readback.pbo);
    glReadPixels(0, 0, readback.width, readback.height, GL_RGBA, readback.type, nullptr);
    check_error();
    const void* mapped = glMapBuffer(GL_PIXEL_PACK_BUFFER, GL_READ_ONLY);
    bool delivered = false;
    if (mapped && OpenGate(gate)) {
        memcpy(destination, mapped, FrameBytes(readback));
        CloseGate(gate);
        delivered = true;
    }
    const GLenum error = kelvo::take_gl_error();
    if (error != GL_NO_ERROR) {
        kelvo::kelvo_log("glMapBuffer failed:%d\n", static_cast<int>(error));
    }
    if (mapped) {
        glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
    }
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    check_error();
    return delivered;
}

void ReleasePackBuffer(FrameReadback* readback)
{
    if (readback->pbo != 0) {
        glDeleteBuffers(1, &readback->pbo);
        readback->pbo = 0;
    }
}

// One row per strategy. copies is what the probe prefers on a tie (fewer
// copies, and fewer GL objects per reader): it measures and reports the rows
// from the fewest copies up, and the first of equally fast rows wins.
struct Strategy {
    ReadbackPath path;
    const char* name;
    int copies;
    // Makes the strategy's objects for readback's size; the GL error if any.
    GLenum (*prepare)(FrameReadback* readback);
    bool (*read)(const FrameReadback& readback, unsigned char* destination, const HostBufferGate& gate);
    // Frees what prepare made, whether or not it succeeded.
    void (*release)(FrameReadback* readback);
};

// In the order the variable's values are named to the user.
const Strategy kStrategies[] = {
    { ReadbackPath::PIXEL_PACK_BUFFER, "pbo", 2, PreparePackBuffer, ReadThroughPackBuffer, ReleasePackBuffer },
    { ReadbackPath::DIRECT, "direct", 1, PrepareNothing, ReadDirect, ReleaseNothing },
};
constexpr size_t kStrategyCount = sizeof(kStrategies) / sizeof(kStrategies[0]);

const Strategy& StrategyOf(ReadbackPath path)
{
    const Strategy* found = nullptr;
    for (const Strategy& strategy : kStrategies) {
        if (strategy.path == path) {
            found = &strategy;
        }
    }
    // Every ReadbackPath has its row.
    KELVO_CHECK(found != nullptr);
    return *found;
}

// Row indices from the fewest copies up, table order among equals.
std::array<size_t, kStrategyCount> PreferenceOrder()
{
    std::array<size_t, kStrategyCount> order;
    for (size_t i = 0; i < kStrategyCount; ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(),
                     [](size_t a, size_t b) { return kStrategies[a].copies < kStrategies[b].copies; });
    return order;
}

struct ProbeResult {
    void* context;
    ReadbackPath path;
    // Median per row of kStrategies; negative when the row was not measured.
    double ms[kStrategyCount];
};

// Contexts probed so far. Any thread may own a context, so guarded.
std::mutex g_probe_mutex;
std::vector<ProbeResult> g_probes;

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// False when the variable is unset; logs and ignores a value it does not know.
bool ForcedPath(ReadbackPath* path)
{
    const char* value = getenv(kEnvironmentVariable);
    if (!value || !*value) {
        return false;
    }
    for (const Strategy& strategy : kStrategies) {
        if (!strcmp(value, strategy.name)) {
            *path = strategy.path;
            return true;
        }
    }
    std::string names;
    for (size_t i = 0; i < kStrategyCount; ++i) {
        names += i == 0 ? "" : i + 1 == kStrategyCount ? " and " : ", ";
        names += kStrategies[i].name;
    }
    kelvo::kelvo_log("%s=%s ignored: the values are %s\n", kEnvironmentVariable, value, names.c_str());
    return false;
}

// Times every prepared row on the bound framebuffer of the probe's size,
// interleaved, into result: each row's median, and the fastest row's path.
void TimeStrategies(const std::array<size_t, kStrategyCount>& order, const FrameReadback* readers,
                    const bool* prepared, ProbeResult* result)
{
    using Clock = std::chrono::steady_clock;
    std::vector<unsigned char> client(size_t(kProbeSize) * kProbeSize * 4);
    std::vector<double> times[kStrategyCount];
    glViewport(0, 0, kProbeSize, kProbeSize);
    // Round 0 warms every row up (first map, first page faults) and is
    // not counted.
    for (int round = 0; round <= kProbeRounds; ++round) {
        for (size_t way = 0; way < kStrategyCount; ++way) {
            const size_t i = order[way];
            if (!prepared[i]) {
                continue;
            }
            // Neighbouring reads of a round differ, so no driver can
            // hand back the last frame.
            glClearColor(float(round) / kProbeRounds, float(way & 1), 0.5f, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            glFinish();
            const Clock::time_point start = Clock::now();
            ReadBackFrame(readers[i], client.data());
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (round > 0) {
                times[i].push_back(ms);
            }
        }
    }
    double best_ms = -1.0;
    for (size_t i : order) {
        if (!prepared[i]) {
            continue;
        }
        result->ms[i] = Median(times[i]);
        if (best_ms < 0.0 || result->ms[i] < best_ms) {
            best_ms = result->ms[i];
            result->path = kStrategies[i].path;
        }
    }
}

// Times every row on a cleared framebuffer of the probe's size, interleaved,
// and takes the fastest median (see Strategy for ties). Leaves the bindings
// it changes as it found them.
ProbeResult Probe(void* context)
{
    const std::array<size_t, kStrategyCount> order = PreferenceOrder();
    ProbeResult result;
    result.context = context;
    result.path = kStrategies[order[0]].path;
    for (double& ms : result.ms) {
        ms = -1.0;
    }

    GLint old_draw = 0, old_read = 0, old_pack = 0, old_texture = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &old_draw);
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &old_read);
    glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &old_pack);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &old_texture);
    GLfloat old_clear[4] = { 0, 0, 0, 0 };
    glGetFloatv(GL_COLOR_CLEAR_VALUE, old_clear);
    check_error();

    GLuint texture = 0, fbo = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kProbeSize, kProbeSize, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    check_error();

    FrameReadback readers[kStrategyCount];
    bool prepared[kStrategyCount] = {};
    for (size_t i : order) {
        const GLenum error = PrepareReadback(&readers[i], kStrategies[i].path, kProbeSize, kProbeSize);
        prepared[i] = error == GL_NO_ERROR;
        if (!prepared[i]) {
            kelvo::kelvo_log("Read-back probe: GL error 0x%x preparing %s; not measured\n", error,
                             kStrategies[i].name);
        }
    }

    if (complete) {
        TimeStrategies(order, readers, prepared, &result);
    } else {
        kelvo::kelvo_log("Read-back probe: no framebuffer to read from; reading directly\n");
    }

    for (FrameReadback& reader : readers) {
        ReleaseReadback(&reader);
    }
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &texture);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(old_draw));
    glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(old_read));
    glBindBuffer(GL_PIXEL_PACK_BUFFER, GLuint(old_pack));
    glBindTexture(GL_TEXTURE_2D, GLuint(old_texture));
    glClearColor(old_clear[0], old_clear[1], old_clear[2], old_clear[3]);
    check_error();
    return result;
}

ProbeResult ProbeOnce()
{
    void* context = kelvo::get_gl_context_identifier();
    {
        std::lock_guard<std::mutex> lock(g_probe_mutex);
        for (const ProbeResult& probe : g_probes) {
            if (probe.context == context) {
                return probe;
            }
        }
    }
    // The GL work outside the lock: the context belongs to this thread alone.
    const ProbeResult probe = Probe(context);
    std::lock_guard<std::mutex> lock(g_probe_mutex);
    g_probes.push_back(probe);
    return probe;
}

} // namespace

const char* ReadbackPathName(ReadbackPath path)
{
    return StrategyOf(path).name;
}

ReadbackPath ChooseReadbackPath()
{
    ReadbackPath forced;
    if (ForcedPath(&forced)) {
        return forced;
    }
    return ProbeOnce().path;
}

std::string DescribeReadbackChoice()
{
    ReadbackPath path;
    char part[256];
    if (ForcedPath(&path)) {
        snprintf(part, sizeof(part), "Read-back: %s (set by %s)", ReadbackPathName(path), kEnvironmentVariable);
        return part;
    }
    const ProbeResult probe = ProbeOnce();
    snprintf(part, sizeof(part), "Read-back: %s (probe of %d x %d: ", ReadbackPathName(probe.path), kProbeSize,
             kProbeSize);
    std::string line = part;
    const char* separator = "";
    for (size_t i : PreferenceOrder()) {
        if (probe.ms[i] < 0.0) {
            snprintf(part, sizeof(part), "%s%s not measured", separator, kStrategies[i].name);
        } else {
            snprintf(part, sizeof(part), "%s%s %.3f ms", separator, kStrategies[i].name, probe.ms[i]);
        }
        line += part;
        separator = ", ";
    }
    return line + ")";
}

GLenum PrepareReadback(FrameReadback* readback, ReadbackPath path, int width, int height, GLenum internal_format)
{
    readback->path = path;
    readback->width = width;
    readback->height = height;
    const kelvo::TextureFormat* format = kelvo::find_texture_format(internal_format);
    if (!format || format->components != 4) {
        return GL_INVALID_ENUM;
    }
    readback->type = format->upload_type;
    readback->pixel_bytes = format->bytes_per_texel;
    return StrategyOf(path).prepare(readback);
}

bool ReadBackFrame(const FrameReadback& readback, unsigned char* destination, const HostBufferGate& gate)
{
    return StrategyOf(readback.path).read(readback, destination, gate);
}

void ReleaseReadback(FrameReadback* readback)
{
    StrategyOf(readback->path).release(readback);
    readback->width = 0;
    readback->height = 0;
}
