#include "varnic.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstdio>
#include <mutex>
#include <new>

namespace {

// One context per thread: the engine's worker owns one, and a test program
// may own another on its main thread.
thread_local EGLDisplay t_display = EGL_NO_DISPLAY;
thread_local EGLContext t_context = EGL_NO_CONTEXT;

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

EGLContext create_context(EGLDisplay display)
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
    static const EGLint versions[][2] = { { 4, 5 }, { 3, 3 }, { 3, 0 } };
    for (const auto& version : versions) {
        const EGLint context_attribs[] = {
            EGL_CONTEXT_MAJOR_VERSION, version[0],
            EGL_CONTEXT_MINOR_VERSION, version[1],
            EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT,
            EGL_NONE,
        };
        EGLContext context = eglCreateContext(display, config_ptr ? config : EGL_NO_CONFIG_KHR,
                                              EGL_NO_CONTEXT, context_attribs);
        if (context != EGL_NO_CONTEXT) {
            return context;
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
    EGLContext context = create_context(display);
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
