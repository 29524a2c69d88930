#include "OpenGLReadback.h"

#include "kelvo/diagnostics.h"
#include "kelvo/log.h"
#include "kelvo/util.h"

#include <algorithm>
#include <chrono>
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

struct ProbeResult {
    void* context;
    ReadbackPath path;
    double direct_ms;
    double pack_buffer_ms;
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
    if (!strcmp(value, "pbo")) {
        *path = ReadbackPath::PIXEL_PACK_BUFFER;
        return true;
    }
    if (!strcmp(value, "direct")) {
        *path = ReadbackPath::DIRECT;
        return true;
    }
    kelvo::kelvo_log("%s=%s ignored: the values are pbo and direct\n", kEnvironmentVariable, value);
    return false;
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

bool ReadThroughPackBuffer(GLuint pbo, int width, int height, unsigned char* destination,
                           const HostBufferGate& gate)
{
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4u;
    glBindBuffer(GL_PIXEL_PACK_BUFFER, pbo);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    check_error();
    const void* mapped = glMapBuffer(GL_PIXEL_PACK_BUFFER, GL_READ_ONLY);
    bool delivered = false;
    if (mapped && OpenGate(gate)) {
        memcpy(destination, mapped, bytes);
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

bool ReadDirect(int width, int height, unsigned char* destination, const HostBufferGate& gate)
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
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, destination);
    CloseGate(gate);
    const GLenum error = kelvo::take_gl_error();
    if (error != GL_NO_ERROR) {
        kelvo::kelvo_log("glReadPixels failed:%d\n", static_cast<int>(error));
        return false;
    }
    return true;
}

// Times both paths on a cleared framebuffer of the probe's size, interleaved,
// and takes the faster median; the direct path wins a tie (one copy, and no
// buffer object per effect). Leaves the bindings it changes as it found them.
ProbeResult Probe(void* context)
{
    using Clock = std::chrono::steady_clock;
    ProbeResult result = { context, ReadbackPath::DIRECT, 0.0, 0.0 };

    GLint old_draw = 0, old_read = 0, old_pack = 0, old_texture = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &old_draw);
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &old_read);
    glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &old_pack);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &old_texture);
    GLfloat old_clear[4] = { 0, 0, 0, 0 };
    glGetFloatv(GL_COLOR_CLEAR_VALUE, old_clear);
    check_error();

    GLuint texture = 0, fbo = 0, pbo = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kProbeSize, kProbeSize, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    glGenBuffers(1, &pbo);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, pbo);
    glBufferData(GL_PIXEL_PACK_BUFFER, GLsizeiptr(kProbeSize) * kProbeSize * 4, nullptr, GL_STREAM_READ);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    check_error();

    if (complete) {
        std::vector<unsigned char> client(size_t(kProbeSize) * kProbeSize * 4);
        std::vector<double> direct, pack;
        glViewport(0, 0, kProbeSize, kProbeSize);
        // Round 0 warms both paths up (first map, first page faults) and is
        // not counted.
        for (int round = 0; round <= kProbeRounds; ++round) {
            for (int way = 0; way < 2; ++way) {
                glClearColor(float(round) / kProbeRounds, float(way), 0.5f, 1.0f);
                glClear(GL_COLOR_BUFFER_BIT);
                glFinish();
                const Clock::time_point start = Clock::now();
                const HostBufferGate open = { nullptr, nullptr };
                if (way == 0) {
                    ReadDirect(kProbeSize, kProbeSize, client.data(), open);
                } else {
                    ReadThroughPackBuffer(pbo, kProbeSize, kProbeSize, client.data(), open);
                }
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                if (round > 0) {
                    (way == 0 ? direct : pack).push_back(ms);
                }
            }
        }
        result.direct_ms = Median(direct);
        result.pack_buffer_ms = Median(pack);
        result.path =
            result.direct_ms <= result.pack_buffer_ms ? ReadbackPath::DIRECT : ReadbackPath::PIXEL_PACK_BUFFER;
    } else {
        kelvo::kelvo_log("Read-back probe: no framebuffer to read from; reading directly\n");
    }

    glDeleteBuffers(1, &pbo);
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
    return path == ReadbackPath::DIRECT ? "direct" : "pbo";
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
    char line[256];
    if (ForcedPath(&path)) {
        snprintf(line, sizeof(line), "Read-back: %s (set by %s)", ReadbackPathName(path), kEnvironmentVariable);
    } else {
        const ProbeResult probe = ProbeOnce();
        snprintf(line, sizeof(line), "Read-back: %s (probe of %d x %d: direct %.3f ms, pbo %.3f ms)",
                 ReadbackPathName(probe.path), kProbeSize, kProbeSize, probe.direct_ms, probe.pack_buffer_ms);
    }
    return line;
}

bool ReadBackFrame(ReadbackPath path, GLuint pbo, int width, int height, unsigned char* destination,
                   const HostBufferGate& gate)
{
    if (path == ReadbackPath::DIRECT) {
        return ReadDirect(width, height, destination, gate);
    }
    return ReadThroughPackBuffer(pbo, width, height, destination, gate);
}
