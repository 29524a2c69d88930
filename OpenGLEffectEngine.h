// The engine: the one object through which the host reaches the GPU. It owns
// the worker thread that holds the system's only GL context and runs the
// host's requests (initialise, render, destroy an effect object) there as
// tasks, one at a time, while the posting host thread waits. Also the factory
// of effect objects, the GL bring-up with its capability report, and the
// bridge from the library log to the host's log.
#ifndef QEL_OPENGL_EFFECT_ENGINE_H
#define QEL_OPENGL_EFFECT_ENGINE_H

#include "host/BaseThread.h"
#include "host/CBaseObject.h"
#include "host/QelOpenGLEffect.h"
#include "host/SyncEvent.h"

#include <cstdarg>
#include <string>

class COpenGLEffect;

class COpenGLEffectEngine : public IOpenGLEffectEngine, public CBaseObject, public BaseThread {
public:
    enum Task { TASK_NONE = 0, TASK_INITIALIZE = 1, TASK_RENDER = 2, TASK_DESTROY = 3, TASK_QUIT = 4 };

    // No thread and no GL work yet: InitialEngine starts the worker.
    COpenGLEffectEngine();

    // IUnknown, host thread. IID_IUnknown and IID_IOpenGLEffectEngine give
    // the engine with one more reference; a null out gives 0x80000005 and no
    // reference; any other identifier 0x80000004.
    int32_t QueryInterface(const GUID& iid, void** out) override;
    // Any thread: the new and the remaining count. The last Release, from
    // whichever thread, destroys the engine (see the destructor).
    int32_t AddRef() override;
    int32_t Release() override;
    // Any thread: one more reference unless the count has already reached 0
    // (the engine is being destroyed); answers whether it added one.
    bool AddRefIfAlive() { return _AddRefIfAlive(); }

    // Host thread, no GL work. 0 and a new effect with one reference for the
    // caller (the effect takes one on the engine). 0x80000005 for a null out
    // or shader path; 1 (null stored, logged) for a width or height below 1
    // or above the GL maximum texture size.
    int32_t CreateEffect(int width, int height, const char* shader_path, IOpenGLEffect** out) override;

    // On the thread that makes the last Release: ends the worker with the quit
    // task and joins it (the worker deletes the pool and releases its GL
    // context). Clears the factory's singleton when it is this engine.
    ~COpenGLEffectEngine() override;

    // The worker's body: bring-up, then the task loop.
    void svc() override;

    // Host thread, once. Starts the worker and returns when its start-up has
    // ended; at once, with a negative start-up result, when the worker cannot
    // be started.
    void InitialEngine();
    // The start-up result: 0, or negative when the engine is unusable.
    int32_t InitialIsSuccess() const { return init_result; }

    // Host threads. Run Initialize or DoEffectInternal of the effect as a
    // task and wait: 0 when it answered true, 1 when it answered false, the
    // engine is not running, or the effect is null (no task then).
    int InitEffect(COpenGLEffect* effect);
    int DoEffect(COpenGLEffect* effect);
    // Host thread, from the effect's destruction: runs its Destroy as a task
    // and waits. Nothing for a null effect.
    void ReleaseEffectResource(COpenGLEffect* effect);

    // With task_lock held: wakes the worker for the posted task and waits
    // until it is done. Returns at once when the worker is not serving.
    void RunTask();
    // With task_lock held: no current effect, no task.
    void Reset();

    // Worker thread. 0 after GL bring-up and library initialisation;
    // 0x800AA000 when no GL context could be made.
    int32_t Initialize();
    // Worker thread. Makes the GL context current and writes the capability
    // report; false (logged) when initgl() fails.
    bool InitialGL();
    // Worker thread, GL context current. Always true.
    bool InitialKelvo();
    void Uninitialize();
    // Clears the factory's singleton when it still names engine, under the
    // factory's lock.
    static void ForgetSingleton(COpenGLEffectEngine* engine);
    // Nothing in the system asks these; they answer as fixed.
    bool CheckGraphicCardIsInBlackList() { return false; }
    bool CheckSysVersion() { return true; }
    bool InitialWindow() { return true; }

    // GL_MAX_TEXTURE_SIZE as read at bring-up; 0 before or when it failed.
    int MaxTextureSize() const { return max_texture_size; }

    // GL context current. Logs one report line "    <label>: <value>" for
    // the first integer glGetIntegerv gives for pname (-1 when GL does not
    // answer, after the GL error check) and returns that value.
    static int ReportInteger(const char* label, unsigned pname);

private:
    // Steps of posting a task under task_lock; 0 or 1 from task_result.
    int PostTask(int task_number, COpenGLEffect* effect);
    bool WorkerServes() const;

    COpenGLEffect* current_effect;
    int task;
    bool task_result;
    SyncEvent* task_event; // auto-reset, set by a host thread: run the task
    SyncEvent* done_event; // auto-reset, set by the worker: start-up or task done
    void* task_lock;
    int32_t init_result;
    int max_texture_size;
};

// The factory's singleton: null until the first factory call and again once
// the engine is destroyed.
extern COpenGLEffectEngine* s_pQelOpenGlEffectEngine;

// True when name occurs as a substring of GL_EXTENSIONS. GL context current.
bool extensionEnabled(const std::string& name);

// The log callback the factory installs: formats the message, cuts it at
// 2047 bytes, converts it from UTF-8 to UTF-32 (leniently; whatever converts
// before a bad sequence is passed on) and hands it to QXLog. Serialised by a
// lock of its own, so host threads may log too.
void qxlog_callback(const char* format, va_list arguments);

#endif
