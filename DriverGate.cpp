#include "DriverGate.h"

#include "LogBridge.h"
#include "kelvo/diagnostics.h"
#include "kelvo/log.h"

#include <epoxy/gl.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

// Process exit: set by the exit handler; from then on no task is accepted
// and no worker enters the driver.
std::atomic<bool> g_exiting(false);
// Workers inside the driver right now.
std::atomic<int> g_in_driver(0);
std::atomic<bool> g_exit_handler_registered(false);
// The thread that runs exit(): its own later calls (from exit handlers and
// static destructors) answer at once; other threads' calls wait for the end.
pthread_t g_exiting_thread;

// Set in the child of a fork() made once a worker had started: the workers
// and their GL contexts stayed in the parent, and locks held there at the
// fork stay held here.
std::atomic<bool> g_forked(false);
// Some worker has started in this process (the GL driver is loaded): a
// child forked from then on cannot bring GL up again safely.
std::atomic<bool> g_workers_started(false);
std::atomic<bool> g_fork_reported(false);
std::mutex* g_factory_lock = nullptr;

void exit_handler()
{
    // Registered more than once (see RenewExitHandler): the latest entry,
    // which runs first, does the work.
    static std::atomic<bool> ran(false);
    if (ran.exchange(true)) {
        return;
    }
    g_exiting_thread = pthread_self();
    g_exiting = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExitWaitMs);
    while (g_in_driver.load() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Around a fork() the locks a child needs (the factory's and the log's) are
// held by the forking thread, so that no other thread holds them in the
// child for ever.
void before_fork()
{
    g_factory_lock->lock();
    lock_log_bridge();
}

void after_fork_in_parent()
{
    unlock_log_bridge();
    g_factory_lock->unlock();
}

void after_fork_in_child()
{
    unlock_log_bridge();
    g_factory_lock->unlock();
    if (g_workers_started.load()) {
        g_forked = true;
    }
}

} // namespace

bool ProcessExiting()
{
    return g_exiting.load();
}

bool RefusedWhileExiting()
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

bool EnterDriver()
{
    ++g_in_driver;
    if (g_exiting.load()) {
        --g_in_driver;
        return false;
    }
    return true;
}

void LeaveDriver()
{
    --g_in_driver;
}

void Park()
{
    for (;;) {
        pause();
    }
}

void RegisterExitHandler()
{
    if (!g_exit_handler_registered.exchange(true)) {
        atexit(exit_handler);
    }
}

void RenewExitHandler()
{
    if (!g_exiting.load()) {
        atexit(exit_handler);
    }
}

void InstallForkHandlers(std::mutex* factory_lock)
{
    static std::once_flag installed;
    std::call_once(installed, [factory_lock] {
        g_factory_lock = factory_lock;
        pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    });
}

void NoteWorkerStarted()
{
    g_workers_started = true;
}

bool InForkedChild()
{
    return g_forked.load();
}

bool RefusedInChild(const char* call)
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

void WarmUpCompiler()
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

