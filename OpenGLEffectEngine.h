// The engine: the one object through which the host reaches the GPU, and the
// factory of effect objects. It posts the host's requests (initialise,
// render, destroy an effect object) as tasks to its serving worker
// (EngineWorker.h), one at a time, while the posting host thread waits, for
// at most the task limit (host/QelOpenGLEffectEngineControl.h), queueing
// included. A task that runs past the limit cannot be aborted: its worker is
// abandoned with its context and finishes on its own, and the next task
// starts a fresh worker with a fresh context. The driver gate (DriverGate.h)
// decides what a call gets while the process exits or in a forked child.
#ifndef QEL_OPENGL_EFFECT_ENGINE_H
#define QEL_OPENGL_EFFECT_ENGINE_H

#include "host/CBaseObject.h"
#include "host/QelOpenGLEffect.h"
#include "host/QelOpenGLEffectEngineControl.h"
#include "host/QelOpenGLEffectEngineForms.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

class COpenGLEffect;
class SyncEvent;
struct FlightPlanes;
struct EffectRemains;
struct EngineWorker;

// The host reaches the engine through its first base: the object's address
// is its IOpenGLEffectEngine pointer.
class COpenGLEffectEngine : public IOpenGLEffectEngine,
                            public CBaseObject,
                            public IOpenGLEffectEngineControl,
                            public IOpenGLEffectEngineForms {
public:
    static constexpr unsigned kDefaultTaskTimeoutMs = 20000;

    // No thread and no GL work yet: InitialEngine starts the worker. Reads
    // QEL_OPENGL_EFFECT_TASK_TIMEOUT_MS.
    COpenGLEffectEngine();

    // IUnknown, host thread. IID_IUnknown and IID_IOpenGLEffectEngine give
    // the engine with one more reference, IID_IOpenGLEffectEngineControl
    // its control interface and IID_IOpenGLEffectEngineForms its forms
    // interface, with one more reference; a null out gives
    // 0x80000005 and no reference; any other identifier 0x80000004.
    int32_t QueryInterface(const GUID& iid, void** out) override;
    // Any thread: the new and the remaining count. The last Release, from
    // whichever thread, destroys the engine (see the destructor).
    int32_t AddRef() override;
    int32_t Release() override;
    // Any thread: one more reference unless the count has already reached 0
    // (the engine is being destroyed); answers whether it added one.
    bool AddRefIfAlive() { return _AddRefIfAlive(); }

    // IOpenGLEffectEngineControl, any thread.
    int32_t SetTaskTimeout(unsigned milliseconds) override;
    unsigned GetTaskTimeout() override { return task_timeout_ms.load(); }

    // Host thread, no GL work. 0 and a new effect with one reference for the
    // caller (the effect takes one on the engine). 0x80000005 for a null out
    // or shader path; 1 (null stored, logged) for a width or height below 1
    // or above the GL maximum texture size.
    int32_t CreateEffect(int width, int height, const char* shader_path, IOpenGLEffect** out) override;

    // IOpenGLEffectEngineForms, host thread, no GL work (see its header; in
    // the unit of the same name).
    int32_t CreateEffectFromFile(int width, int height, const char* path, int32_t form,
                                 IOpenGLEffect** out) override;
    int32_t SniffShaderForm(const char* path) override;

    // On the thread that makes the last Release (possibly an abandoned
    // worker that held the last effect): ends the worker, and the second
    // worker of frames in flight on two graphs, with the quit task,
    // waiting for at most the task limit (the worker deletes the pool and
    // releases its GL context). Clears the factory's singleton when it is
    // this engine.
    ~COpenGLEffectEngine() override;

    // Host thread, once. Starts the first worker (GL bring-up with the
    // capability report) and returns when its start-up has ended, or with a
    // negative start-up result at the task limit (the late worker holds a
    // reference on the engine until its start-up ends) or at once when the
    // worker cannot be started.
    void InitialEngine();
    // The start-up result: 0, or negative when the engine is unusable.
    int32_t InitialIsSuccess() const { return init_result; }

    // Host threads. Run Initialize or DoEffectInternal of the effect as a
    // task and wait for at most the task limit: 0 when it answered true; 1
    // when it answered false, the engine is not running, the process is
    // exiting, the effect is null (no task then), the task ran past the limit
    // (logged; the late result is discarded), or, for DoEffect, the effect's
    // GL objects were lost with an abandoned worker (logged once; InitEffect
    // builds the effect anew, unless its timed-out task is still running:
    // 1, logged).
    int InitEffect(COpenGLEffect* effect);
    // output, when given, becomes the effect's output buffer only once the
    // frame is sure to be posted: a timed-out frame of the same effect may
    // still be reading the field on its abandoned worker.
    int DoEffect(COpenGLEffect* effect, unsigned char* output = nullptr);
    // Frames in flight (FramesInFlight.h), under the same limit and answers
    // as DoEffect. SubmitFrame queues a frame with output as its buffer and
    // runs its submit task; a frame that is not in flight afterwards (1) is
    // taken off the queue again. CollectFrame answers the oldest frame in
    // flight and takes it off the queue: from its slot when a submit has
    // read it already, else through a collect task; a frame lost with an
    // abandoned worker, or one whose call gave up, answers 1 and its buffer
    // is never written.
    // planes: the frame's Y'CbCr planes (output is then its Y' plane).
    // Where frames go to two graphs (FramesInFlight.h, contexts), the submit
    // builds the second graph at its first such frame and posts to the
    // worker of the frame's graph; the collect to the worker of the oldest
    // frame's; a loss of either worker loses the frames on both.

    int SubmitFrame(COpenGLEffect* effect, unsigned char* output, const FlightPlanes* planes = nullptr);
    int CollectFrame(COpenGLEffect* effect);
    // Host thread (or an abandoned worker), from the effect's destruction:
    // takes the effect's graph and GL objects (and those of its second
    // graph) and has the worker whose context holds each free them, waiting
    // for at most the task limit for both, or not at all for one whose
    // worker is abandoned. Nothing for a null effect.
    void ReleaseEffectResource(COpenGLEffect* effect);

    // Worker thread, around every write of a frame task into the host's
    // buffer: BeginHostWrite answers false when the host's call has given
    // up, else holds off its giving up until EndHostWrite. Keep the bracket
    // short: the frame is finished before.
    static bool BeginHostWrite();
    static void EndHostWrite();
    // Worker thread, around every read of the host's input pixels by a
    // frame task (the uploads, before the frame is drawn): as the write
    // bracket, so that a call that gives up returns only once no read is in
    // progress, and an abandoned task never starts one.
    static bool BeginHostRead();
    static void EndHostRead();

    // Workers that were abandoned (a task past the limit, a reset context, a
    // start-up past the limit) and have not ended yet, in the whole process;
    // at most four before fresh workers are refused.
    static int AbandonedWorkers();
    // Of those, the ones whose abandoned task is still running.
    static int StuckTasks();

    // First worker thread. 0 after GL bring-up and library initialisation;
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

private:
    using Clock = std::chrono::steady_clock;
    // Posts one task (a WorkerTask kind) under task_lock and waits for it
    // until deadline; the result of the task body, false when it was not run
    // or not done in time.
    // argument goes to the body of a frame in flight's task (its slot and
    // the setting).
    // on_twin: the task belongs to the effect's second graph (or, for the
    // quit and destruction tasks, to the second worker); it runs on the
    // engine's second worker.
    bool PostTask(int task_number, COpenGLEffect* effect, EffectRemains* remains, Clock::time_point deadline,
                  int argument = 0, bool on_twin = false);
    // After the wait: logs what the call gave up or cancelled and drops the
    // poster's effect reference unless the abandoned task keeps it.
    struct TaskEnd {
        int task_number;
        COpenGLEffect* effect;
        EffectRemains* remains;
        // The destroyed effect's snippet file, kept apart from its remains.
        const std::string* destroyed_path;
        bool added_graph;
        bool on_twin;
    };
    bool ConcludeTask(const TaskEnd& end, const std::shared_ptr<EngineWorker>& serving, int outcome, bool result);
    // With task_lock held: the worker serving now, started when there is
    // none (the previous one was abandoned); null when none can start
    // (logged), or not before deadline.
    std::shared_ptr<EngineWorker> ServingWorker(Clock::time_point deadline);
    // Frames in flight on two graphs (in the unit OpenGLEffectEngineTwin),
    // with task_lock held. The second worker, as ServingWorker, started on
    // the other display.
    std::shared_ptr<EngineWorker> TwinServingWorker(Clock::time_point deadline);
    // The graph the effect's next frame goes to: 1 once its second graph is
    // built (at the first frame that takes two, within the call's limit),
    // 0 when it takes one or the second cannot be built (logged once, one
    // graph until InitEffect).
    int GraphForNextFrame(COpenGLEffect* effect, Clock::time_point deadline);
    // Takes the second graph away: its remains handed back to the worker
    // whose context holds them, the frames on it forgotten; false (nothing
    // changed) while a task of the effect still runs there.
    bool DropTwin(COpenGLEffect* effect);
    // Whether the effect's second graph lives on an abandoned worker.
    static bool TwinLost(COpenGLEffect* effect);
    // The end of a call that starts now under the current task limit
    // (time_point::max() for no limit), and what is left of it in
    // milliseconds for a SyncEvent wait (at least 1 until it has passed).
    Clock::time_point Deadline() const;
    static unsigned RemainingMs(Clock::time_point deadline);
    // Takes task_lock, queueing for at most the time left to deadline:
    // false when the tasks ahead took it all.
    bool LockTasks(Clock::time_point deadline);
    void UnlockTasks();
    void LogQueueGiveUp(int task_number, COpenGLEffect* effect);
    // InitEffect and DoEffect before the check for an exit() that began
    // meanwhile.
    int InitEffectCall(COpenGLEffect* effect);
    int DoEffectCall(COpenGLEffect* effect, unsigned char* output);
    int SubmitFrameCall(COpenGLEffect* effect, unsigned char* output, const FlightPlanes* planes);
    int CollectFrameCall(COpenGLEffect* effect);
    // Under task_lock: the effect's graph lives on an abandoned worker (its
    // frames in flight are lost); logs it once for call.
    bool FramesLost(COpenGLEffect* effect, const char* call);
    // What a task's log line calls it.
    static const char* TaskName(int task_number);

    void* task_lock;
    // Host threads queue here, with a deadline, before they take task_lock:
    // an auto-reset event that is set while nobody holds the queue.
    std::unique_ptr<SyncEvent> task_queue;
    int32_t init_result;
    // Written by the first worker's start-up, which may end after the
    // factory has given up on it.
    std::atomic<int> max_texture_size;
    std::atomic<unsigned> task_timeout_ms;
    // Under task_lock: the worker that runs the next task; null before the
    // first start-up and after an abandonment until the next task.
    std::shared_ptr<EngineWorker> worker;
    // Under task_lock: the second worker, which holds every second graph of
    // the engine's effects; null until the first of them, and after an
    // abandonment until the next.
    std::shared_ptr<EngineWorker> twin_worker;
};

// The factory's singleton: null until the first factory call and again once
// the engine is destroyed.
extern COpenGLEffectEngine* s_pQelOpenGlEffectEngine;

#endif
