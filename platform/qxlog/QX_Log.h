// The host's log sink. A host may bring its own library with this entry point.
#ifndef QX_LOG_H
#define QX_LOG_H

#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

// Records one zero-terminated message (32-bit characters) as one entry.
// A host that brings its own sink defines this function after including
// this header (or QelOpenGLEffect.h, which declares it too), so that the
// definition has C linkage and the library calls it.
void QXLog(const wchar_t* message);

#ifdef __cplusplus
}
#endif

#endif
