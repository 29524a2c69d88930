// An extension of the engine for hosts that need to control how long a task
// may keep a host call waiting. Reached through the engine's QueryInterface
// with IID_IOpenGLEffectEngineControl; its QueryInterface, AddRef and Release
// are the engine's own.
//
// A task (InitEffect, DoEffect, the destruction of an effect) that is not
// done within the limit makes its call answer 1 with one log line naming the
// effect's snippet file and the limit. The limit bounds the whole call, the
// wait behind other threads' tasks included; a task that had not started
// when the limit passed is cancelled and its effect stays usable. A DoEffect
// whose whole frame had reached the host's buffer answers 0. The GL work cannot be aborted: the
// worker running it is left to finish on its own, its result is discarded
// (nothing reaches the host's buffer once the call has returned) and the
// engine's next task runs on a fresh worker with a fresh GL context. Effects
// whose GL objects lived on the abandoned context answer 1 to DoEffect (with
// one log line) until the host calls their InitEffect again, which builds the
// effect anew on the fresh context; the pixel pointers of its inputs must then
// be set again.
//
// The default limit is 20000 ms; the environment variable
// QEL_OPENGL_EFFECT_TASK_TIMEOUT_MS, read when the engine is made, replaces
// it (a value that is not a whole number of milliseconds from 1 to 4294967295
// is logged and ignored). 4294967295 means no limit.
#ifndef QEL_OPENGL_EFFECT_ENGINE_CONTROL_H
#define QEL_OPENGL_EFFECT_ENGINE_CONTROL_H

#include "QelOpenGLEffect.h"

extern "C++" {
extern const GUID IID_IOpenGLEffectEngineControl;
}

class IOpenGLEffectEngineControl : public IUnknown {
public:
    // Sets the limit for every task posted from now on: 0, or 1 (nothing
    // changed) for 0 ms.
    virtual int32_t SetTaskTimeout(unsigned milliseconds) = 0;
    // The limit in milliseconds.
    virtual unsigned GetTaskTimeout() = 0;
};

#endif
