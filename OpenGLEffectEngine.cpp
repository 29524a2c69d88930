#include "OpenGLEffectEngine.h"

#include "OpenGLEffect.h"
#include "OpenGLReadback.h"
#include "QX_Log.h"
#include "host/ConvertUTF.h"
#include "kelvo/image_format.h"
#include "kelvo/init.h"
#include "kelvo/log.h"
#include "kelvo/resource_pool.h"
#include "kelvo/util.h"
#include "varnic.h"

#include <epoxy/gl.h>

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

COpenGLEffectEngine* s_pQelOpenGlEffectEngine = nullptr;

namespace {

// Guards the singleton: the factory may be called on one host thread while
// another drops the engine's last reference.
std::mutex g_singleton_lock;

const int32_t kStartupFailed = QEL_E_GL_BRINGUP;

// Pool limits fixed by the engine: programs, bytes of free textures (100 MiB)
// and framebuffer objects per context.
const unsigned long kPoolPrograms = 100;
const unsigned long kPoolTextureBytes = 104857600;
const unsigned long kPoolFbos = 100;

struct CapabilityRow {
    const char* label;
    GLenum pname;
};

// Labels as the report has always printed them, including the first one,
// which does not describe its query (GL_MAX_SAMPLES), and "Vectex".
const CapabilityRow kPropertyRows[] = {
    { "Multitexture Texture Units", GL_MAX_SAMPLES },
    { "Sub-Pixel Precision", GL_SUBPIXEL_BITS },
    { "Max Viewport Size", GL_MAX_VIEWPORT_DIMS },
    { "Max Texture Size", GL_MAX_TEXTURE_SIZE },
    { "Max Texture Image Units", GL_MAX_TEXTURE_IMAGE_UNITS },
    { "Max Draw Buffers", GL_MAX_DRAW_BUFFERS },
    { "Max Texture Array Layers", GL_MAX_ARRAY_TEXTURE_LAYERS },
};
const CapabilityRow kFramebufferRows[] = {
    { "Max Color Attachments", GL_MAX_COLOR_ATTACHMENTS },
    { "Max Render Buffer Size", GL_MAX_RENDERBUFFER_SIZE },
};
const CapabilityRow kVertexShaderRows[] = {
    { "Max Uniform Vertex Components", GL_MAX_VERTEX_UNIFORM_COMPONENTS },
    { "Max Combined Texture Image Units", GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS },
    { "Max Vectex Attribs", GL_MAX_VERTEX_ATTRIBS },
    { "Max Vertex Texture Image Units", GL_MAX_VERTEX_TEXTURE_IMAGE_UNITS },
};
const CapabilityRow kFragmentShaderRows[] = {
    { "Max Uniform Fragment Components", GL_MAX_FRAGMENT_UNIFORM_COMPONENTS },
};

const char* gl_string(GLenum name)
{
    const GLubyte* text = glGetString(name);
    return text ? reinterpret_cast<const char*>(text) : "";
}

// One entry holding nothing: the report separates its groups this way.
void log_empty_line()
{
    kelvo::kelvo_log("%s", "");
}

template <size_t N>
void report_group(const CapabilityRow (&rows)[N])
{
    for (const CapabilityRow& row : rows) {
        COpenGLEffectEngine::ReportInteger(row.label, row.pname);
    }
}

// The bridge's message buffer; one buffer, so the bridge holds g_log_lock.
const size_t kLogBufferBytes = 8192;
const size_t kLogMessageCut = 2047;
const size_t kWideBufferUnits = 2048;
char g_log_buff[kLogBufferBytes];
std::mutex g_log_lock;

// Around a fork() the locks a child needs (the factory's and the log's) are
// held by the forking thread, so that no other thread holds them in the
// child for ever.
void before_fork()
{
    g_singleton_lock.lock();
    g_log_lock.lock();
}

void after_fork_in_parent()
{
    g_log_lock.unlock();
    g_singleton_lock.unlock();
}

void after_fork_in_child();

void register_fork_handlers()
{
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
}

// The extension list runs to several kilobytes: it goes out as several
// "OpenGL Extensions:" lines, broken between names, each short enough to
// pass the bridge's cut whole. A name longer than a line gets one of its own.
void log_extension_list(const char* extensions)
{
    static const char kHeading[] = "OpenGL Extensions:";
    const size_t room = kLogMessageCut - (sizeof(kHeading) - 1);
    std::string line;
    bool logged = false;
    const char* p = extensions;
    while (*p) {
        while (*p == ' ') {
            ++p;
        }
        const char* end = p;
        while (*end && *end != ' ') {
            ++end;
        }
        if (end == p) {
            break;
        }
        const size_t length = static_cast<size_t>(end - p);
        if (!line.empty() && line.size() + 1 + length > room) {
            kelvo::kelvo_log("%s%s", kHeading, line.c_str());
            logged = true;
            line.clear();
        }
        if (!line.empty()) {
            line += ' ';
        }
        line.append(p, length);
        p = end;
    }
    if (!line.empty() || !logged) {
        kelvo::kelvo_log("%s%s", kHeading, line.c_str());
    }
}

} // namespace

void qxlog_callback(const char* format, va_list arguments)
{
    std::lock_guard<std::mutex> hold(g_log_lock);
    if (vsnprintf(g_log_buff, sizeof(g_log_buff), format, arguments) < 0) {
        g_log_buff[0] = '\0';
    }
    UTF32 converted[kWideBufferUnits] = {};
    g_log_buff[kLogMessageCut] = '\0';
    const UTF8* source = reinterpret_cast<const UTF8*>(g_log_buff);
    // The terminating zero is converted too; the last code unit is never
    // written, so the zero fill terminates whatever came before a stop.
    ConvertUTF8toUTF32(source, source + strlen(g_log_buff) + 1, converted, converted + kWideBufferUnits - 1,
                       lenientConversion);
    wchar_t message[kWideBufferUnits];
    for (size_t i = 0; i < kWideBufferUnits; ++i) {
        message[i] = static_cast<wchar_t>(converted[i]);
    }
    QXLog(message);
}

bool extensionEnabled(const std::string& name)
{
    return strstr(gl_string(GL_EXTENSIONS), name.c_str()) != nullptr;
}

// One worker: a thread with a GL context of its own, its resource pool, and
// the hand-over of one task at a time. Shared by the engine (while it serves),
// by the thread itself and by every effect whose graph lives on its context;
// it ends once it has been abandoned and every such graph has come back.
struct EngineWorker {
    EngineWorker() : task_event(false, false), done_event(false, false) {}

    SyncEvent task_event; // auto-reset, set by a host thread: a task or remains wait
    SyncEvent done_event; // auto-reset, set by the worker: start-up or task done
    std::mutex mutex;
    // Under mutex.
    int task = COpenGLEffectEngine::TASK_NONE;
    COpenGLEffect* effect = nullptr; // holds the reference the poster took
    EffectRemains* remains = nullptr; // of the destruction task
    bool task_result = false;
    bool task_running = false; // posted and not done yet
    // The worker has taken the posted task up: until then the poster may
    // cancel it at the limit instead of abandoning the worker.
    bool task_started = false;
    // The frame task has written the host's buffer whole (under the gate).
    bool frame_delivered = false;
    // When the worker ended its last task (steady clock, nanoseconds); read
    // by the poster after the answer, which the done event orders.
    std::atomic<long long> finished_ns{0};
    // When the poster handed over the current task; read by the worker
    // after the task event, which orders it.
    std::atomic<long long> posted_ns{0};
    bool host_gave_up = false; // the poster returned: the result goes nowhere
    bool abandoned = false; // takes no more tasks
    bool counted = false; // in g_abandoned_workers
    int graphs = 0; // graphs of effects on this context not yet freed
    std::vector<EffectRemains*> handed_back; // to free on this context

    // The first worker makes the engine's capability report; the engine
    // waits for its start-up without limit, so it is alive for it.
    COpenGLEffectEngine* reporting_engine = nullptr;
    int32_t start_result = 0;
    kelvo::ResourcePool* pool = nullptr;
    bool reports_reset = false;
    // The first worker's start-up and the engine's wait for it, under
    // mutex: the start-up has ended; the engine gave up on it and the worker
    // holds a reference on the engine to drop.
    bool startup_ended = false;
    bool releases_engine = false;
    // The display its context is made on (see initgl_on_display): asked for
    // by the starter, the one it got once started.
    int display = 0;
};

namespace {

// Process exit: set by the exit handler; from then on no task is accepted
// and no worker enters the driver.
std::atomic<bool> g_exiting(false);
// Workers inside the driver right now.
std::atomic<int> g_in_driver(0);
std::atomic<bool> g_exit_handler_registered(false);
std::atomic<int> g_abandoned_workers(0);
std::atomic<int> g_stuck_tasks(0);

// Each abandoned worker keeps a thread, a GL context and its pool until its
// task ends: beyond this many no fresh worker is started.
const int kMaxAbandonedWorkers = 4;

// A worker that has written the host's buffer and is only tidying up is
// given this much past the limit before it is abandoned.
const unsigned kDeliveredGraceMs = 200;

// Set in the child of a fork() made once a worker had started: the workers
// and their GL contexts stayed in the parent, and locks held there at the
// fork stay held here.
std::atomic<bool> g_forked(false);
// Some worker has started in this process (the GL driver is loaded): a
// child forked from then on cannot bring GL up again safely.
std::atomic<bool> g_workers_started(false);
std::atomic<bool> g_fork_reported(false);
// Stuck tasks per display. A software renderer runs every context of one
// display on one queue of rasterizer threads, so a fresh worker on a display
// whose stuck frame still runs would wait for that frame before its first
// pixel: it goes to another display when one is free.
const int kDisplays = 2;
std::atomic<int> g_stuck_on_display[kDisplays];

int free_display(int preferred)
{
    for (int i = 0; i < kDisplays; ++i) {
        const int display = (preferred + i) % kDisplays;
        if (g_stuck_on_display[display].load() == 0) {
            return display;
        }
    }
    return preferred;
}

thread_local EngineWorker* t_worker = nullptr;

// Beyond this a waiter that wakes through the scheduler loses nothing
// measurable, and a host that stopped sending frames is not polled for.
const long long kLongestPredictedGapNs = 100000000;

long long steady_nanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The thread that runs exit(): its own later calls (from exit handlers and
// static destructors) answer at once; other threads' calls wait for the end.
pthread_t g_exiting_thread;

void exit_handler()
{
    // Registered more than once (see renew_exit_handler): the latest entry,
    // which runs first, does the work.
    static std::atomic<bool> ran(false);
    if (ran.exchange(true)) {
        return;
    }
    g_exiting_thread = pthread_self();
    g_exiting = true;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(COpenGLEffectEngine::kExitWaitMs);
    while (g_in_driver.load() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// True when the process exits on this very thread: the call answers 1 at
// once. A call on any other thread once exit() has begun never returns, as
// if the process had ended during it: answering would let the host's thread
// run on into its own teardown, even into a second exit() beside the first.
bool refused_while_exiting()
{
    if (!g_exiting.load()) {
        return false;
    }
    if (pthread_equal(pthread_self(), g_exiting_thread)) {
        return true;
    }
    for (;;) {
        pause();
    }
}

// The exit handler goes in right after the driver has loaded (the first
// context), so that it runs before the driver's own exit handlers and
// static destructors: exit() during the bring-up itself stays a risk no
// handler can cover.
void register_exit_handler()
{
    if (!g_exit_handler_registered.exchange(true)) {
        atexit(exit_handler);
    }
}

// The driver's compiler registers static destructors of its own the first
// time it uses them, during compiles and the first draws of a program: a
// handler registered before those would run after them, while a worker may
// still be compiling. So the handler goes in again after every
// initialisation and after the first frames that follow it; a handful of
// entries per effect.
void renew_exit_handler()
{
    if (!g_exiting.load()) {
        atexit(exit_handler);
    }
}

// One small program compiled and drawn, then deleted: the driver's compiler
// sets up (and registers for exit) what it sets up on first use now, during
// the start-up, instead of during the first effect's compile. GL context
// current; leaves no state behind but what it restores.
void warm_up_compiler()
{
    static const char kVertex[] = R"(#version 130
void main()
{
    vec2 corner = vec2(float(gl_VertexID & 1), float(gl_VertexID >> 1));
    gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
}
)";
    static const char kFragment[] = R"(#version 130
uniform float scale;
out vec4 colour;
void main()
{
    colour = vec4(fract(sin(gl_FragCoord.x * scale) * 43758.5), 0.5, 0.25, 1.0);
}
)";
    GLint old_program = 0, old_framebuffer = 0, old_texture = 0;
    GLint old_viewport[4] = { 0, 0, 0, 0 };
    glGetIntegerv(GL_CURRENT_PROGRAM, &old_program);
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &old_framebuffer);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &old_texture);
    glGetIntegerv(GL_VIEWPORT, old_viewport);
    const GLuint vertex = glCreateShader(GL_VERTEX_SHADER);
    const GLuint fragment = glCreateShader(GL_FRAGMENT_SHADER);
    const char* vertex_text = kVertex;
    const char* fragment_text = kFragment;
    glShaderSource(vertex, 1, &vertex_text, nullptr);
    glShaderSource(fragment, 1, &fragment_text, nullptr);
    glCompileShader(vertex);
    glCompileShader(fragment);
    const GLuint program = glCreateProgram();
    glAttachShader(program, vertex);
    glAttachShader(program, fragment);
    glLinkProgram(program);
    GLint linked = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    GLuint texture = 0, framebuffer = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 8, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    if (linked && glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) {
        glUseProgram(program);
        glUniform1f(glGetUniformLocation(program, "scale"), 0.37f);
        glViewport(0, 0, 8, 8);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        glFinish();
    }
    glUseProgram(static_cast<GLuint>(old_program));
    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(old_framebuffer));
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(old_texture));
    glViewport(old_viewport[0], old_viewport[1], old_viewport[2], old_viewport[3]);
    glDeleteFramebuffers(1, &framebuffer);
    glDeleteTextures(1, &texture);
    glDeleteProgram(program);
    glDeleteShader(vertex);
    glDeleteShader(fragment);
    // Whatever this left is its own, not the next check's.
    kelvo::take_gl_error();
}

// False once the process exits: the caller must then stay out of the driver.
bool enter_driver()
{
    ++g_in_driver;
    if (g_exiting.load()) {
        --g_in_driver;
        return false;
    }
    return true;
}

void leave_driver()
{
    --g_in_driver;
}

void after_fork_in_child()
{
    g_log_lock.unlock();
    g_singleton_lock.unlock();
    if (g_workers_started.load()) {
        g_forked = true;
    }
}

// True in a forked child, where call must answer at once; the first such
// call says why.
bool refused_in_child(const char* call)
{
    if (!g_forked.load()) {
        return false;
    }
    if (!g_fork_reported.exchange(true)) {
        kelvo::kelvo_log("OpenGlEffectEngine: %s refused in a forked child: GL contexts and worker threads do not "
                         "survive a fork; every call of the parent's engine and effects answers 1\n",
                         call);
    }
    return true;
}

// Under w->mutex: w takes no more tasks, and is counted once among the
// abandoned workers until it ends.
void mark_abandoned(EngineWorker* w)
{
    w->abandoned = true;
    if (!w->counted) {
        w->counted = true;
        ++g_abandoned_workers;
    }
}

// A worker that finds the process exiting waits here for the end: returning
// would run the thread's exit path through the driver's thread state.
[[noreturn]] void park()
{
    for (;;) {
        pause();
    }
}

// Parses the environment's limit: true with a value from 1 to UINT_MAX.
bool parse_timeout(const char* text, unsigned* milliseconds)
{
    if (!text || *text < '0' || *text > '9') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 1 || value > UINT_MAX) {
        return false;
    }
    *milliseconds = static_cast<unsigned>(value);
    return true;
}

// The per-context state the library's one-time initialisation set on the
// first context; a fresh context needs it too.
void prepare_fresh_context()
{
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glDisable(GL_DITHER);
}

GLenum graphics_reset_status()
{
    if (epoxy_gl_version() >= 45 || epoxy_has_gl_extension("GL_KHR_robustness")) {
        return glGetGraphicsResetStatus();
    }
    if (epoxy_has_gl_extension("GL_ARB_robustness")) {
        return glGetGraphicsResetStatusARB();
    }
    return GL_NO_ERROR;
}

void run_worker(const std::shared_ptr<EngineWorker>& worker)
{
    EngineWorker* w = worker.get();
    t_worker = w;
    if (!enter_driver()) {
        park();
    }
    int32_t result = 0;
    if (w->reporting_engine) {
        result = w->reporting_engine->Initialize();
        bool releases = false;
        {
            std::lock_guard<std::mutex> hold(w->mutex);
            w->startup_ended = true;
            releases = w->releases_engine;
        }
        if (releases) {
            // Refused at the limit: nobody waits for this start-up.
            if (result >= 0) {
                kelvo::kelvo_log("OpenGlEffectEngine: the GL start-up ended after the engine was refused\n");
            }
            if (result >= 0) {
                uninitgl();
            }
            leave_driver();
            COpenGLEffectEngine* engine = w->reporting_engine;
            w->reporting_engine = nullptr;
            w->start_result = result;
            // The engine first: once this worker no longer counts, the
            // refused engine is gone too.
            engine->Release();
            bool counted;
            {
                std::lock_guard<std::mutex> hold(w->mutex);
                counted = w->counted;
                w->counted = false;
            }
            if (counted) {
                --g_abandoned_workers;
            }
            return;
        }
    } else if (initgl_on_display(w->display) != 0 && (w->display == 0 || initgl_on_display(0) != 0)) {
        kelvo::kelvo_log("OpenGlEffectEngine: no GL context for a fresh worker\n");
        result = kStartupFailed;
    } else {
        // Asks for nothing new: answers 0 only for the display it got.
        if (initgl_on_display(w->display) != 0) {
            w->display = 0;
        }
        prepare_fresh_context();
    }
    if (result >= 0) {
        register_exit_handler();
        if (w->reporting_engine) {
            // After the compiler's warm-up and what it registered.
            renew_exit_handler();
        }
        w->pool = new kelvo::ResourcePool(kPoolPrograms, kPoolTextureBytes, kPoolFbos);
        w->reports_reset = varnic_context_reports_reset() != 0;
        if (w->reporting_engine) {
            kelvo::kelvo_log("OpenGlEffectEngine: the context %s reset notification\n",
                             w->reports_reset ? "has" : "has no");
        }
    }
    leave_driver();
    w->start_result = result;
    w->done_event.Set();
    if (result < 0) {
        return;
    }

    bool quit = false;
    // How long after a task the next one has come lately: the worker waits
    // for the next around then (0: nothing known, the plain wait).
    long long gap_estimate = 0;
    long long last_finished = 0;
    int renders_since_initialize = 2;
    for (;;) {
        {
            // Abandoned (even before its first task, when its start-up came
            // too late) and nothing of it left: end.
            std::lock_guard<std::mutex> hold(w->mutex);
            if (w->abandoned && w->graphs <= 0 && w->handed_back.empty() && !w->task_running) {
                break;
            }
        }
        long long expected = 0;
        if (gap_estimate > 0 && gap_estimate < kLongestPredictedGapNs) {
            expected = gap_estimate - (steady_nanoseconds() - last_finished);
            if (expected <= 0) {
                expected = 1;
            }
        }
        w->task_event.WaitExpecting(SYNC_INFINITE, expected);
        std::vector<EffectRemains*> handed_back;
        {
            std::lock_guard<std::mutex> hold(w->mutex);
            handed_back.swap(w->handed_back);
        }
        if (!handed_back.empty()) {
            if (!enter_driver()) {
                park();
            }
            for (EffectRemains* graph : handed_back) {
                FreeEffectRemains(graph);
            }
            leave_driver();
        }
        int task;
        COpenGLEffect* effect;
        EffectRemains* remains;
        {
            // Taken up only now: a poster whose limit passed while the
            // remains above were freed has cancelled its task.
            std::lock_guard<std::mutex> hold(w->mutex);
            task = w->task;
            effect = w->effect;
            remains = w->remains;
            w->task_started = task != COpenGLEffectEngine::TASK_NONE;
        }
        if (task != COpenGLEffectEngine::TASK_NONE && last_finished > 0) {
            const long long gap = w->posted_ns.load(std::memory_order_relaxed) - last_finished;
            if (gap >= 0) {
                // As the effects' frame times: damped, but a gap of less
                // than half the estimate starts it anew.
                gap_estimate = gap_estimate > 0 && gap >= gap_estimate / 2 ? (3 * gap_estimate + gap) / 4 : gap;
            }
        }
        if (!enter_driver()) {
            park();
        }
        bool task_result = false;
        int freed = static_cast<int>(handed_back.size());
        switch (task) {
        case COpenGLEffectEngine::TASK_INITIALIZE:
            task_result = effect && effect->Initialize(w->pool);
            break;
        case COpenGLEffectEngine::TASK_RENDER:
            task_result = effect && effect->DoEffectInternal();
            break;
        case COpenGLEffectEngine::TASK_DESTROY:
            if (remains) {
                FreeEffectRemains(remains);
                ++freed;
            }
            task_result = true;
            break;
        default:
            break;
        }
        const GLenum reset = w->reports_reset ? graphics_reset_status() : static_cast<GLenum>(GL_NO_ERROR);
        if (task == COpenGLEffectEngine::TASK_INITIALIZE) {
            renders_since_initialize = 0;
            renew_exit_handler();
        } else if (task == COpenGLEffectEngine::TASK_RENDER && renders_since_initialize < 2) {
            ++renders_since_initialize;
            renew_exit_handler();
        }
        leave_driver();

        COpenGLEffect* held = nullptr;
        bool held_by_task = false;
        {
            std::lock_guard<std::mutex> hold(w->mutex);
            w->graphs -= freed;
            if (reset != GL_NO_ERROR) {
                // Every object of this context is gone: no more tasks here.
                task_result = false;
                mark_abandoned(w);
            }
            if (task == COpenGLEffectEngine::TASK_QUIT) {
                quit = true;
                w->abandoned = true;
            }
            if (task != COpenGLEffectEngine::TASK_NONE) {
                w->task_result = task_result;
                w->task_running = false;
                w->task_started = false;
                if (w->host_gave_up) {
                    held = effect;
                    held_by_task = true;
                }
                w->task = COpenGLEffectEngine::TASK_NONE;
                w->effect = nullptr;
                w->remains = nullptr;
            }
        }
        if (reset != GL_NO_ERROR) {
            kelvo::kelvo_log("OpenGlEffectEngine: the GL driver reset the worker's context (0x%x); the effects "
                             "on it answer 1 until InitEffect, a fresh worker serves the next task\n",
                             reset);
        }
        if (task != COpenGLEffectEngine::TASK_NONE && task != COpenGLEffectEngine::TASK_QUIT) {
            last_finished = steady_nanoseconds();
            w->finished_ns.store(last_finished, std::memory_order_relaxed);
            w->done_event.Set();
        }
        // The reference the timed-out poster left to this task; dropping it
        // may destroy the effect (and the engine) here.
        if (held) {
            held->Release();
        }
        if (held_by_task) {
            --g_stuck_on_display[w->display];
            --g_stuck_tasks;
        }
    }

    if (!enter_driver()) {
        park();
    }
    delete w->pool;
    w->pool = nullptr;
    // The context belongs to this thread: release it here, before the thread
    // ends.
    uninitgl();
    leave_driver();
    bool counted;
    {
        std::lock_guard<std::mutex> hold(w->mutex);
        counted = w->counted;
    }
    if (counted) {
        --g_abandoned_workers;
    }
    if (quit) {
        w->done_event.Set();
    }
}

void* worker_main(void* argument)
{
    std::shared_ptr<EngineWorker>* handed = static_cast<std::shared_ptr<EngineWorker>*>(argument);
    std::shared_ptr<EngineWorker> worker = std::move(*handed);
    delete handed;
    run_worker(worker);
    return nullptr;
}

// Starts worker on a detached thread of its own; false (logged) when no
// thread could be made, and then nothing will ever signal its start-up.
bool launch_worker(const std::shared_ptr<EngineWorker>& worker)
{
    g_workers_started = true;
    std::shared_ptr<EngineWorker>* handed = new std::shared_ptr<EngineWorker>(worker);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, worker_main, handed) != 0) {
        delete handed;
        kelvo::kelvo_log("OpenGlEffectEngine: the worker thread could not be started");
        return false;
    }
    pthread_detach(thread);
    return true;
}

} // namespace

COpenGLEffectEngine::COpenGLEffectEngine()
    : task_lock(pfmlockcreate()),
      init_result(0),
      max_texture_size(0),
      task_timeout_ms(kDefaultTaskTimeoutMs)
{
    const char* configured = getenv("QEL_OPENGL_EFFECT_TASK_TIMEOUT_MS");
    if (configured && *configured) {
        unsigned milliseconds = 0;
        if (parse_timeout(configured, &milliseconds)) {
            task_timeout_ms = milliseconds;
        } else {
            kelvo::kelvo_log("QEL_OPENGL_EFFECT_TASK_TIMEOUT_MS=\"%.40s\" ignored: not a number of milliseconds "
                             "from 1 to %u; the task limit stays %u ms\n",
                             configured, UINT_MAX, kDefaultTaskTimeoutMs);
        }
    }
}

COpenGLEffectEngine::~COpenGLEffectEngine()
{
    // The last reference may also go on an abandoned worker.
    ForgetSingleton(this);
    if (g_forked.load()) {
        // The worker and its context stayed in the parent, and so may every
        // lock held at the fork: touch none of them.
        new std::shared_ptr<EngineWorker>(std::move(worker));
        return;
    }
    if (task_lock) {
        LockTasks(Clock::time_point::max());
        bool serves = false;
        if (worker) {
            std::lock_guard<std::mutex> hold(worker->mutex);
            serves = !worker->abandoned;
        }
        if (serves) {
            PostTask(TASK_QUIT, nullptr, nullptr, Deadline());
        }
        worker.reset();
        UnlockTasks();
    }
    pfmlockrelease(task_lock);
    task_lock = nullptr;
}

int32_t COpenGLEffectEngine::QueryInterface(const GUID& iid, void** out)
{
    if (!out) {
        return QEL_E_POINTER;
    }
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IOpenGLEffectEngine)) {
        AddRef();
        *out = static_cast<IOpenGLEffectEngine*>(this);
        return QEL_S_OK;
    }
    if (IsEqualGUID(iid, IID_IOpenGLEffectEngineControl)) {
        AddRef();
        *out = static_cast<IOpenGLEffectEngineControl*>(this);
        return QEL_S_OK;
    }
    return QEL_E_NOINTERFACE;
}

int32_t COpenGLEffectEngine::AddRef()
{
    return _AddRef();
}

int32_t COpenGLEffectEngine::Release()
{
    return _Release();
}

int32_t COpenGLEffectEngine::SetTaskTimeout(unsigned milliseconds)
{
    if (milliseconds == 0) {
        kelvo::kelvo_log("SetTaskTimeout refused: a limit of 0 ms; it stays %u ms\n", task_timeout_ms.load());
        return QEL_S_FALSE;
    }
    task_timeout_ms = milliseconds;
    return QEL_S_OK;
}

int32_t COpenGLEffectEngine::CreateEffect(int width, int height, const char* shader_path, IOpenGLEffect** out)
{
    if (!out) {
        kelvo::kelvo_log("CreateEffect refused: null out pointer");
        return QEL_E_POINTER;
    }
    *out = nullptr;
    if (!shader_path) {
        kelvo::kelvo_log("CreateEffect refused: null shader path");
        return QEL_E_POINTER;
    }
    if (refused_in_child("CreateEffect")) {
        return QEL_S_FALSE;
    }
    if (max_texture_size < 1) {
        kelvo::kelvo_log("CreateEffect refused: the engine has no GL context");
        return QEL_S_FALSE;
    }
    if (width < 1 || height < 1 || width > max_texture_size || height > max_texture_size) {
        kelvo::kelvo_log("CreateEffect refused: size %d x %d outside 1 to %d (GL maximum texture size)", width,
                         height, max_texture_size.load());
        return QEL_S_FALSE;
    }
    COpenGLEffect* effect = new COpenGLEffect(this, width, height, shader_path);
    effect->AddRef();
    *out = effect;
    return QEL_S_OK;
}

std::shared_ptr<EngineWorker> COpenGLEffectEngine::StartWorker(Clock::time_point deadline)
{
    const int abandoned = g_abandoned_workers.load();
    if (abandoned >= kMaxAbandonedWorkers) {
        kelvo::kelvo_log("OpenGlEffectEngine: %d abandoned workers still run; no fresh worker starts until one of "
                         "them ends, and the call answers 1\n",
                         abandoned);
        return nullptr;
    }
    const int display = free_display(worker ? worker->display : 0);
    if (g_stuck_on_display[display].load() > 0) {
        // Every display runs a stuck task: a fresh worker would only queue
        // behind one of them and be abandoned with the task of a healthy
        // effect.
        kelvo::kelvo_log("OpenGlEffectEngine: every display runs a task past the limit; no fresh worker starts "
                         "until one of them ends, and the call answers 1\n");
        return nullptr;
    }
    std::shared_ptr<EngineWorker> started = std::make_shared<EngineWorker>();
    started->display = display;
    if (!launch_worker(started)) {
        return nullptr;
    }
    // A fresh worker's start-up counts against the task limit.
    const unsigned limit = task_timeout_ms.load();
    if (started->done_event.Wait(RemainingMs(deadline)) != SYNC_WAIT_OBJECT_0) {
        kelvo::kelvo_log("OpenGlEffectEngine: a fresh worker did not start within %u ms\n", limit);
        std::lock_guard<std::mutex> hold(started->mutex);
        mark_abandoned(started.get());
        return nullptr;
    }
    if (started->start_result < 0) {
        return nullptr;
    }
    // Said here, once the worker is taken into service: a start-up that came
    // too late serves nothing.
    kelvo::kelvo_log("OpenGlEffectEngine: a fresh worker with a GL context of its own serves the tasks\n");
    return started;
}

void COpenGLEffectEngine::InitialEngine()
{
    if (!task_lock) {
        init_result = kStartupFailed;
        kelvo::kelvo_log("OpenGlEffectEngine: no task lock could be created");
        return;
    }
    std::shared_ptr<EngineWorker> first = std::make_shared<EngineWorker>();
    first->reporting_engine = this;
    if (!launch_worker(first)) {
        // No worker will ever signal its start-up: do not wait for it.
        init_result = kStartupFailed;
        return;
    }
    // The first start-up (GL bring-up, the capability report, the library's
    // initialisation) gets the task limit too: a driver that never returns
    // must not hang the host's factory call. The late worker, abandoned,
    // ends on its own if it ever comes back; the engine it reports on stays
    // (a refused engine is never destroyed while a worker may use it).
    const unsigned limit = task_timeout_ms.load();
    bool late = false;
    const bool timed_out = first->done_event.Wait(limit) != SYNC_WAIT_OBJECT_0;
    if (timed_out) {
        std::lock_guard<std::mutex> hold(first->mutex);
        if (!first->startup_ended) {
            late = true;
            mark_abandoned(first.get());
            // The late start-up still writes its report into this engine:
            // it holds a reference until then.
            first->releases_engine = true;
            _AddRef();
        }
    }
    if (timed_out && !late) {
        // Ended just at the limit: its result follows at once.
        first->done_event.Wait(SYNC_INFINITE);
    }
    if (late) {
        init_result = kStartupFailed;
        kelvo::kelvo_log("OpenGlEffectEngine: the GL start-up did not end within the task limit of %u ms; the "
                         "engine is refused\n",
                         limit);
        return;
    }
    init_result = first->start_result;
    if (init_result >= 0) {
        pfmlocklock(task_lock);
        worker = first;
        pfmlockunlock(task_lock);
    }
}

std::shared_ptr<EngineWorker> COpenGLEffectEngine::ServingWorker(Clock::time_point deadline)
{
    if (init_result < 0) {
        return nullptr;
    }
    if (worker) {
        std::lock_guard<std::mutex> hold(worker->mutex);
        if (!worker->abandoned) {
            return worker;
        }
    }
    worker = StartWorker(deadline);
    return worker;
}

unsigned COpenGLEffectEngine::RemainingMs(Clock::time_point deadline)
{
    if (deadline == Clock::time_point::max()) {
        return SYNC_INFINITE;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
        return 0;
    }
    const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // A wait of 0 ms would not wait at all, which a limit of 1 ms does not mean.
    return left < 1 ? 1u : left >= (long long)UINT_MAX ? UINT_MAX - 1u : static_cast<unsigned>(left);
}

COpenGLEffectEngine::Clock::time_point COpenGLEffectEngine::Deadline() const
{
    const unsigned limit = task_timeout_ms.load();
    if (limit == UINT_MAX) {
        return Clock::time_point::max();
    }
    return Clock::now() + std::chrono::milliseconds(limit);
}

bool COpenGLEffectEngine::LockTasks(Clock::time_point deadline)
{
    if (task_queue.Wait(RemainingMs(deadline)) != SYNC_WAIT_OBJECT_0) {
        return false;
    }
    pfmlocklock(task_lock);
    return true;
}

void COpenGLEffectEngine::UnlockTasks()
{
    pfmlockunlock(task_lock);
    task_queue.Set();
}

const char* COpenGLEffectEngine::TaskName(int task_number)
{
    switch (task_number) {
    case TASK_INITIALIZE:
        return "InitEffect";
    case TASK_RENDER:
        return "DoEffect";
    case TASK_DESTROY:
        return "the destruction";
    default:
        return "the engine's shutdown";
    }
}

bool COpenGLEffectEngine::PostTask(int task_number, COpenGLEffect* effect, EffectRemains* remains,
                                   Clock::time_point deadline)
{
    if (g_exiting.load()) {
        return false;
    }
    // The quit and destruction tasks belong to the worker that serves now;
    // the others may start a fresh one.
    std::shared_ptr<EngineWorker> serving =
        task_number == TASK_QUIT || task_number == TASK_DESTROY ? worker : ServingWorker(deadline);
    if (!serving) {
        if (remains) {
            // No context holds its graph any more; what is left is host memory.
            FreeEffectRemains(remains);
        }
        return false;
    }
    const unsigned limit = task_timeout_ms.load();
    if (effect && Clock::now() >= deadline) {
        // The wait for the tasks ahead (or for a fresh worker) used the whole
        // limit: nothing is posted, and the effect stays as it was.
        LogQueueGiveUp(task_number, effect);
        return false;
    }
    bool assigned_graph = false;
    if (task_number == TASK_INITIALIZE && !effect->graph_worker) {
        // From here on the effect's GL objects live on this worker's context.
        effect->graph_worker = serving;
        assigned_graph = true;
        std::lock_guard<std::mutex> hold(serving->mutex);
        ++serving->graphs;
    }
    if (effect) {
        effect->AddRef();
    }
    // Once posted, the remains belong to the worker, which may free them
    // while this call reports giving up.
    const std::string destroyed_path = remains ? remains->shader_path : std::string();
    {
        std::lock_guard<std::mutex> hold(serving->mutex);
        serving->task = task_number;
        serving->effect = effect;
        serving->remains = remains;
        serving->task_result = false;
        serving->task_running = true;
        serving->task_started = false;
        serving->frame_delivered = false;
        serving->host_gave_up = false;
    }
    // A frame is waited for around the time the effect's frames have taken,
    // so that neither side sleeps through the answer.
    const bool timed = task_number == TASK_RENDER && effect;
    const long long posted_ns = steady_nanoseconds();
    serving->posted_ns.store(posted_ns, std::memory_order_relaxed);
    serving->task_event.Set();
    const unsigned wait_ms = RemainingMs(deadline);
    bool answered =
        (timed ? serving->done_event.WaitExpecting(wait_ms, effect->RenderNanosecondsEstimate())
               : serving->done_event.Wait(wait_ms)) == SYNC_WAIT_OBJECT_0;
    if (!answered) {
        bool delivered;
        {
            std::lock_guard<std::mutex> hold(serving->mutex);
            delivered = serving->frame_delivered;
        }
        // The host already has its frame: the rest of the task is the
        // unbinding after the read-back, worth a short wait rather than a
        // fresh worker.
        if (delivered) {
            answered = serving->done_event.Wait(kDeliveredGraceMs) == SYNC_WAIT_OBJECT_0;
        }
    }
    if (answered && timed) {
        effect->NoteRenderNanoseconds(serving->finished_ns.load(std::memory_order_relaxed) - posted_ns);
    }
    bool result = false;
    bool gave_up = false;
    bool cancelled = false;
    {
        std::lock_guard<std::mutex> hold(serving->mutex);
        if (answered || !serving->task_running) {
            result = serving->task_result;
        } else if (!serving->task_started) {
            // The worker has not taken the task up (it was still freeing what
            // earlier effects handed back): take it back, so that neither the
            // effect nor the worker is lost.
            cancelled = true;
            serving->task = TASK_NONE;
            serving->effect = nullptr;
            serving->remains = nullptr;
            serving->task_running = false;
            if (assigned_graph) {
                --serving->graphs;
            }
        } else {
            // The task keeps running on a worker nobody waits for; it keeps
            // the effect reference taken above and drops it when it ends.
            // A frame that reached the host's buffer whole is the host's
            // answer all the same.
            result = serving->frame_delivered;
            gave_up = true;
            serving->host_gave_up = true;
            mark_abandoned(serving.get());
            ++g_stuck_on_display[serving->display];
            ++g_stuck_tasks;
        }
    }
    if (!answered && !gave_up && !cancelled) {
        // Done just at the limit: consume its signal.
        serving->done_event.Wait(0);
    }
    if (cancelled) {
        if (assigned_graph) {
            effect->graph_worker.reset();
        }
        const std::string path = effect ? effect->ShaderPath() : destroyed_path;
        kelvo::kelvo_log("%s of \"%s\" gave up after the task limit of %u ms before its task started: the task "
                         "is cancelled, and the effect stays usable\n",
                         TaskName(task_number), path.c_str(), limit);
        if (remains) {
            // Still the caller's: the worker never saw them.
            std::lock_guard<std::mutex> hold(serving->mutex);
            serving->handed_back.push_back(remains);
        }
        if (effect) {
            effect->Release();
        }
        return false;
    }
    if (gave_up) {
        // The destruction task carries the effect's remains only; the
        // engine's shutdown belongs to no effect.
        const std::string* path = effect ? &effect->ShaderPath() : remains ? &destroyed_path : nullptr;
        if (result) {
            kelvo::kelvo_log("%s of \"%s\" passed the task limit of %u ms after its frame was delivered: the "
                             "frame stands; a fresh worker serves the next task\n",
                             TaskName(task_number), path ? path->c_str() : "", limit);
        } else if (path) {
            kelvo::kelvo_log("%s of \"%s\" gave up after the task limit of %u ms: the GL work goes on, abandoned, "
                             "and its result is discarded; a fresh worker serves the next task\n",
                             TaskName(task_number), path->c_str(), limit);
        } else {
            kelvo::kelvo_log("%s gave up after the task limit of %u ms: the GL work goes on, abandoned\n",
                             TaskName(task_number), limit);
        }
        if (worker == serving) {
            worker.reset();
        }
    } else if (effect) {
        effect->Release();
    }
    return result;
}

int COpenGLEffectEngine::InitEffect(COpenGLEffect* effect)
{
    const int result = InitEffectCall(effect);
    // exit() may have begun during the call, whatever it answers.
    return refused_while_exiting() ? 1 : result;
}

int COpenGLEffectEngine::DoEffect(COpenGLEffect* effect, unsigned char* output)
{
    const int result = DoEffectCall(effect, output);
    return refused_while_exiting() ? 1 : result;
}

int COpenGLEffectEngine::InitEffectCall(COpenGLEffect* effect)
{
    if (!effect || refused_in_child("InitEffect") || refused_while_exiting()) {
        return 1;
    }
    const Clock::time_point deadline = Deadline();
    if (!LockTasks(deadline)) {
        LogQueueGiveUp(TASK_INITIALIZE, effect);
        return 1;
    }
    std::shared_ptr<EngineWorker> lost = effect->graph_worker;
    if (lost) {
        std::unique_lock<std::mutex> hold(lost->mutex);
        if (lost->abandoned) {
            if (lost->task_running && lost->effect == effect) {
                hold.unlock();
                UnlockTasks();
                kelvo::kelvo_log("InitEffect refused for \"%s\": its earlier task ran past the task limit and is "
                                 "still running\n",
                                 effect->ShaderPath().c_str());
                return 1;
            }
            // The graph lived on a context that serves no more: hand it back
            // to be freed there and build the effect anew.
            lost->handed_back.push_back(effect->TakeRemains(true));
            hold.unlock();
            lost->task_event.Set();
            effect->graph_worker.reset();
        }
    }
    const bool result = PostTask(TASK_INITIALIZE, effect, nullptr, deadline);
    UnlockTasks();
    return result ? 0 : 1;
}

void COpenGLEffectEngine::LogQueueGiveUp(int task_number, COpenGLEffect* effect)
{
    kelvo::kelvo_log("%s of \"%s\" gave up after the task limit of %u ms before its task started: the tasks "
                     "ahead of it took the time; nothing ran, and the effect stays usable\n",
                     TaskName(task_number), effect->ShaderPath().c_str(), task_timeout_ms.load());
}

int COpenGLEffectEngine::DoEffectCall(COpenGLEffect* effect, unsigned char* output)
{
    if (!effect || refused_in_child("DoEffect") || refused_while_exiting()) {
        return 1;
    }
    const Clock::time_point deadline = Deadline();
    if (!LockTasks(deadline)) {
        LogQueueGiveUp(TASK_RENDER, effect);
        return 1;
    }
    std::shared_ptr<EngineWorker> graph = effect->graph_worker;
    if (graph) {
        std::unique_lock<std::mutex> hold(graph->mutex);
        if (graph->abandoned) {
            hold.unlock();
            UnlockTasks();
            if (!effect->loss_reported) {
                effect->loss_reported = true;
                kelvo::kelvo_log("DoEffect refused for \"%s\": its GL objects were lost with an abandoned worker; "
                                 "InitEffect builds it again\n",
                                 effect->ShaderPath().c_str());
            }
            return 1;
        }
    }
    if (output) {
        effect->output_buffer = output;
    }
    const bool result = PostTask(TASK_RENDER, effect, nullptr, deadline);
    UnlockTasks();
    return result ? 0 : 1;
}

void COpenGLEffectEngine::ReleaseEffectResource(COpenGLEffect* effect)
{
    if (!effect) {
        return;
    }
    if (g_forked.load()) {
        // The graph's context stayed in the parent: nothing here may touch
        // it, and its host memory goes with the child.
        effect->graph_worker.reset();
        return;
    }
    // No task of the effect runs now: its count is 0, and a running task
    // holds a reference.
    std::shared_ptr<EngineWorker> graph = std::move(effect->graph_worker);
    EffectRemains* remains = effect->TakeRemains(false);
    if (!graph) {
        // Never initialised: no GL object exists, only host memory.
        FreeEffectRemains(remains);
        return;
    }
    if (g_exiting.load()) {
        // The driver may be gone: leave the graph to the process's end.
        return;
    }
    {
        std::lock_guard<std::mutex> hold(graph->mutex);
        if (graph->abandoned) {
            graph->handed_back.push_back(remains);
            remains = nullptr;
        }
    }
    if (!remains) {
        graph->task_event.Set();
        return;
    }
    const Clock::time_point deadline = Deadline();
    if (!LockTasks(deadline)) {
        // Tasks ahead took the whole limit: the worker frees the graph
        // between two of them.
        {
            std::lock_guard<std::mutex> hold(graph->mutex);
            graph->handed_back.push_back(remains);
        }
        graph->task_event.Set();
        return;
    }
    // Under the task lock no task runs, so the worker cannot be abandoned
    // between this test and the post.
    bool serves = false;
    if (graph == worker) {
        std::lock_guard<std::mutex> hold(graph->mutex);
        serves = !graph->abandoned;
    }
    if (serves) {
        PostTask(TASK_DESTROY, nullptr, remains, deadline);
    } else {
        {
            std::lock_guard<std::mutex> hold(graph->mutex);
            graph->handed_back.push_back(remains);
        }
        graph->task_event.Set();
    }
    UnlockTasks();
}

bool COpenGLEffectEngine::BeginHostRead()
{
    return BeginHostWrite();
}

void COpenGLEffectEngine::EndHostRead()
{
    if (EngineWorker* w = t_worker) {
        w->mutex.unlock();
    }
}

bool COpenGLEffectEngine::BeginHostWrite()
{
    // Under the worker's lock, which the giving-up poster takes: either the
    // write ends before the host's call returns, or it never starts.
    EngineWorker* w = t_worker;
    if (!w) {
        return true;
    }
    w->mutex.lock();
    if (w->host_gave_up) {
        w->mutex.unlock();
        return false;
    }
    return true;
}

void COpenGLEffectEngine::EndHostWrite()
{
    if (EngineWorker* w = t_worker) {
        // Inside the bracket: a poster at its limit either sees the frame
        // delivered or stops the write from starting.
        w->frame_delivered = true;
        w->mutex.unlock();
    }
}

int COpenGLEffectEngine::AbandonedWorkers()
{
    return g_abandoned_workers.load();
}

int COpenGLEffectEngine::StuckTasks()
{
    return g_stuck_tasks.load();
}

int32_t COpenGLEffectEngine::Initialize()
{
    if (!InitialGL()) {
        return QEL_E_GL_BRINGUP;
    }
    InitialKelvo();
    // After the fixed report: how this context's frames will be read back.
    kelvo::kelvo_log("%s", DescribeReadbackChoice().c_str());
    warm_up_compiler();
    return 0;
}

bool COpenGLEffectEngine::InitialGL()
{
    if (initgl() != 0) {
        kelvo::kelvo_log("glfwInit error");
        return false;
    }
    register_exit_handler();
    log_empty_line();
    kelvo::kelvo_log("OpenGL Properties");
    kelvo::kelvo_log("    Renderer: %s", gl_string(GL_RENDERER));
    kelvo::kelvo_log("    Version: %s", gl_string(GL_VERSION));
    kelvo::kelvo_log("    Shading Language Version: %s", gl_string(GL_SHADING_LANGUAGE_VERSION));
    for (const CapabilityRow& row : kPropertyRows) {
        int value = ReportInteger(row.label, row.pname);
        if (row.pname == GL_MAX_TEXTURE_SIZE) {
            max_texture_size = value;
        }
    }
    log_empty_line();
    kelvo::kelvo_log("Framebuffer Object");
    report_group(kFramebufferRows);
    log_empty_line();
    kelvo::kelvo_log("Vertex Shader");
    report_group(kVertexShaderRows);
    log_empty_line();
    kelvo::kelvo_log("Fragment Shader");
    report_group(kFragmentShaderRows);
    log_empty_line();
    log_extension_list(gl_string(GL_EXTENSIONS));
    log_empty_line();
    return true;
}

int COpenGLEffectEngine::ReportInteger(const char* label, unsigned pname)
{
    // GL_MAX_VIEWPORT_DIMS writes two values; only the first is reported.
    GLint values[4] = { -1, -1, -1, -1 };
    glGetIntegerv(pname, values);
    check_error();
    kelvo::kelvo_log("    %s: %d", label, values[0]);
    return values[0];
}

bool COpenGLEffectEngine::InitialKelvo()
{
    kelvo::init_kelvo("", kelvo::KELVO_DEBUG_OFF);
    return true;
}

void COpenGLEffectEngine::Uninitialize()
{
}

void COpenGLEffectEngine::ForgetSingleton(COpenGLEffectEngine* engine)
{
    std::lock_guard<std::mutex> hold(g_singleton_lock);
    // A factory call that found this engine already dying has put a new one
    // in its place, which stays.
    if (s_pQelOpenGlEffectEngine == engine) {
        s_pQelOpenGlEffectEngine = nullptr;
    }
}

int32_t QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(IOpenGLEffectEngine** out)
{
    if (!out) {
        return QEL_E_POINTER;
    }
    register_fork_handlers();
    std::lock_guard<std::mutex> hold(g_singleton_lock);
    if (g_forked.load()) {
        // The driver was loaded in the parent, with threads of its own that
        // did not come along: a context made here could wait for them for
        // ever. A process that had started no worker before the fork makes
        // its engine as any other.
        kelvo::kelvo_log_set_callback(qxlog_callback);
        kelvo::kelvo_log("OpenGlEffectEngine: no engine in a forked child of a process that had one: GL contexts "
                         "and worker threads do not survive a fork\n");
        return QEL_E_NOT_READY;
    }
    COpenGLEffectEngine* engine = s_pQelOpenGlEffectEngine;
    if (engine && engine->InitialIsSuccess() >= 0) {
        // Its last reference may be going on another thread right now, its
        // destructor waiting for this lock to clear the singleton: an engine
        // whose count reached 0 is never handed out again.
        if (engine->AddRefIfAlive()) {
            *out = static_cast<IOpenGLEffectEngine*>(engine);
            return QEL_S_OK;
        }
        engine = nullptr;
    }
    if (!engine) {
        kelvo::kelvo_log_set_callback(qxlog_callback);
        engine = new COpenGLEffectEngine;
        s_pQelOpenGlEffectEngine = engine;
        engine->InitialEngine();
    }
    if (engine->InitialIsSuccess() < 0) {
        QXLog(L"OpenGlEffectEngine Create Instance Failed! Out Of Memory!");
        return QEL_E_NOT_READY;
    }
    return engine->QueryInterface(IID_IOpenGLEffectEngine, reinterpret_cast<void**>(out));
}
