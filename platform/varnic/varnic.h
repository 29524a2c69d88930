// GL context and lock library of the host platform: a headless desktop GL
// context per thread (each thread may hold one of its own at the same time),
// and a plain mutex behind an opaque handle.
#ifndef VARNIC_H
#define VARNIC_H

#ifdef __cplusplus
extern "C" {
#endif

// Creates a desktop OpenGL context (compatibility profile, 3.0 or later) with
// no surface and makes it current on the calling thread. Returns 0 on
// success; on failure returns non-zero having released whatever it made.
int initgl(void);

// Releases the context and display that initgl() made on the calling thread.
// Does nothing when the thread has none.
void uninitgl(void);

// 1 when the calling thread's context was made with reset notification (the
// driver offers EGL_EXT_create_context_robustness; the context is lost on a
// GPU reset and glGetGraphicsResetStatus says so), 0 otherwise or without a
// context.
int varnic_context_reports_reset(void);

// Mutual exclusion between threads. pfmlockcreate() returns null when no
// lock could be made; the other calls ignore a null handle.
void* pfmlockcreate(void);
void pfmlocklock(void* lock);
void pfmlockunlock(void* lock);
void pfmlockrelease(void* lock);

#ifdef __cplusplus
}
#endif

#endif
