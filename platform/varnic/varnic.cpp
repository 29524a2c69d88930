#include "varnic.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace {

// One context per thread: the engine's worker owns one, and a test program
// may own another on its main thread.
thread_local EGLDisplay t_display = EGL_NO_DISPLAY;
thread_local EGLContext t_context = EGL_NO_CONTEXT;
thread_local bool t_reset_notification = false;

EGLDisplay open_display()
{
    // Surfaceless first: it needs no window system and no device node, which
    // is what a render farm or a CI machine has.
    auto get_platform_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (get_platform_display) {
        EGLDisplay display = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (display != EGL_NO_DISPLAY) {
            EGLint major = 0, minor = 0;
            if (eglInitialize(display, &major, &minor)) {
                return display;
            }
        }
    }
    EGLDisplay display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (display == EGL_NO_DISPLAY) {
        return EGL_NO_DISPLAY;
    }
    EGLint major = 0, minor = 0;
    if (!eglInitialize(display, &major, &minor)) {
        return EGL_NO_DISPLAY;
    }
    return display;
}

bool display_has_extension(EGLDisplay display, const char* name)
{
    const char* extensions = eglQueryString(display, EGL_EXTENSIONS);
    if (!extensions) {
        return false;
    }
    const size_t length = strlen(name);
    for (const char* at = strstr(extensions, name); at; at = strstr(at + length, name)) {
        const bool starts = at == extensions || at[-1] == ' ';
        const bool ends = at[length] == '\0' || at[length] == ' ';
        if (starts && ends) {
            return true;
        }
    }
    return false;
}

// reset_notification: whether the context was made to lose itself on a GPU
// reset and to tell so through glGetGraphicsResetStatus.
EGLContext create_context(EGLDisplay display, bool* reset_notification)
{
    const EGLint config_attribs[] = {
        EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
        EGL_SURFACE_TYPE, 0,
        EGL_NONE,
    };
    EGLConfig config = nullptr;
    EGLint num_configs = 0;
    EGLConfig* config_ptr = nullptr;
    if (eglChooseConfig(display, config_attribs, &config, 1, &num_configs) && num_configs > 0) {
        config_ptr = &config;
    }
    // Rendering draws from vertex attributes without a vertex array object,
    // which a core profile refuses: ask for the compatibility profile.
    // A driver that can report a reset of the context (a runaway job killed
    // by the GPU's watchdog, say) gets asked to; the engine then knows that
    // the context's objects are gone instead of rendering with them.
    const bool robust = display_has_extension(display, "EGL_EXT_create_context_robustness");
    static const EGLint versions[][2] = { { 4, 5 }, { 3, 3 }, { 3, 0 } };
    for (int with_reset = robust ? 1 : 0; with_reset >= 0; --with_reset) {
        for (const auto& version : versions) {
            EGLint context_attribs[] = {
                EGL_CONTEXT_MAJOR_VERSION, version[0],
                EGL_CONTEXT_MINOR_VERSION, version[1],
                EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT,
                EGL_NONE, EGL_NONE,
                EGL_NONE,
            };
            if (with_reset) {
                context_attribs[6] = EGL_CONTEXT_OPENGL_RESET_NOTIFICATION_STRATEGY_EXT;
                context_attribs[7] = EGL_LOSE_CONTEXT_ON_RESET_EXT;
            }
            EGLContext context = eglCreateContext(display, config_ptr ? config : EGL_NO_CONFIG_KHR,
                                                  EGL_NO_CONTEXT, context_attribs);
            if (context != EGL_NO_CONTEXT) {
                *reset_notification = with_reset != 0;
                return context;
            }
        }
    }
    return EGL_NO_CONTEXT;
}

} // namespace

extern "C" int initgl(void)
{
    if (t_context != EGL_NO_CONTEXT) {
        return 0;
    }
    EGLDisplay display = open_display();
    if (display == EGL_NO_DISPLAY) {
        return 1;
    }
    if (!eglBindAPI(EGL_OPENGL_API)) {
        eglTerminate(display);
        return 2;
    }
    bool reset_notification = false;
    EGLContext context = create_context(display, &reset_notification);
    if (context == EGL_NO_CONTEXT) {
        eglTerminate(display);
        return 3;
    }
    if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
        eglDestroyContext(display, context);
        eglTerminate(display);
        return 4;
    }
    t_display = display;
    t_context = context;
    t_reset_notification = reset_notification;
    return 0;
}

extern "C" void uninitgl(void)
{
    if (t_context == EGL_NO_CONTEXT) {
        return;
    }
    eglMakeCurrent(t_display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(t_display, t_context);
    // The display is shared by every thread of the process that opened it;
    // terminating it here would pull it from under another thread's context.
    eglReleaseThread();
    t_context = EGL_NO_CONTEXT;
    t_display = EGL_NO_DISPLAY;
    t_reset_notification = false;
}

extern "C" int varnic_context_reports_reset(void)
{
    return t_reset_notification ? 1 : 0;
}

extern "C" void* pfmlockcreate(void)
{
    return new (std::nothrow) std::mutex;
}

extern "C" void pfmlocklock(void* lock)
{
    if (lock) {
        static_cast<std::mutex*>(lock)->lock();
    }
}

extern "C" void pfmlockunlock(void* lock)
{
    if (lock) {
        static_cast<std::mutex*>(lock)->unlock();
    }
}

extern "C" void pfmlockrelease(void* lock)
{
    delete static_cast<std::mutex*>(lock);
}
