#include "WorkerLoop.h"

#include "DampedEstimate.h"
#include "DriverGate.h"
#include "EffectRemains.h"
#include "host/QelOpenGLEffect.h"
#include "kelvo/init.h"
#include "kelvo/log.h"
#include "kelvo/resource_pool.h"
#include "varnic.h"

#include <epoxy/gl.h>

#include <pthread.h>

namespace {

// Pool limits fixed by the engine: programs, bytes of free textures (100 MiB)
// and framebuffer objects per context.
const unsigned long kPoolPrograms = 100;
const unsigned long kPoolTextureBytes = 104857600;
const unsigned long kPoolFbos = 100;

// Beyond this a waiter that wakes through the scheduler loses nothing
// measurable, and a host that stopped sending frames is not polled for.
const long long kLongestPredictedGapNs = 100000000;

void enter_or_park()
{
    if (!EnterDriver()) {
        Park();
    }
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

// Inside the driver gate. A fresh context on the display asked for, or on
// display 0 when that one has none.
int32_t bring_up_fresh_context(EngineWorker* w)
{
    if (initgl_on_display(w->display) != 0 && (w->display == 0 || initgl_on_display(0) != 0)) {
        kelvo::kelvo_log("OpenGlEffectEngine: no GL context for a fresh worker\n");
        return QEL_E_GL_BRINGUP;
    }
    // Asks for nothing new: answers 0 only for the display it got.
    if (initgl_on_display(w->display) != 0) {
        w->display = 0;
    }
    kelvo::prepare_context_state();
    return 0;
}

// The first worker's start-up that ended after its starter gave up: nobody
// waits for it; it drops its starter's reference and ends.
void end_late_start_up(EngineWorker* w, int32_t result)
{
    if (result >= 0) {
        kelvo::kelvo_log("OpenGlEffectEngine: the GL start-up ended after the engine was refused\n");
        uninitgl();
    }
    LeaveDriver();
    std::function<void()> drop = std::move(w->drop_starter);
    w->bring_up = nullptr;
    w->start_result = result;
    // The starter first: once this worker no longer counts, the refused
    // engine is gone too.
    drop();
    w->CountOff(true);
}

// The start-up: false when the worker ends right after it.
bool start_up(EngineWorker* w)
{
    enter_or_park();
    const bool first = static_cast<bool>(w->bring_up);
    int32_t result = 0;
    if (first) {
        result = w->bring_up();
        bool late;
        {
            std::lock_guard<std::mutex> hold(w->mutex);
            w->startup_ended = true;
            late = w->releases_starter;
        }
        if (late) {
            end_late_start_up(w, result);
            return false;
        }
    } else {
        result = bring_up_fresh_context(w);
    }
    if (result >= 0) {
        RegisterExitHandler();
        if (first) {
            // After the compiler's warm-up and what it registered.
            RenewExitHandler();
        }
        w->pool = new kelvo::ResourcePool(kPoolPrograms, kPoolTextureBytes, kPoolFbos);
        w->reports_reset = varnic_context_reports_reset() != 0;
        if (first) {
            kelvo::kelvo_log("OpenGlEffectEngine: the context %s reset notification\n",
                             w->reports_reset ? "has" : "has no");
        }
    }
    LeaveDriver();
    w->start_result = result;
    w->done_event.Set();
    return result >= 0;
}

// The worker's side of the task loop.
class TaskLoop {
public:
    explicit TaskLoop(EngineWorker* w) : w(w) {}

    // Serves until the worker may end; true when it ended on the quit task.
    bool Serve();

private:
    bool MayEnd();
    void AwaitWork();
    // Frees what was handed back, then takes the posted task up.
    WorkerTask Take(int* freed);
    // Runs the body inside the driver gate: its answer, and whether the
    // context was reset.
    bool Run(const WorkerTask& task, int* freed, GLenum* reset);
    // Answers the poster; false on the quit task.
    bool Finish(WorkerTask& task, bool result, int freed, GLenum reset);

    EngineWorker* w;
    // How long after a task the next one has come lately: the worker waits
    // for the next around then (0: nothing known, the plain wait).
    // Per kind of the task before the gap: a stream of frames in flight
    // posts a submit right after a collect, and the next collect a frame
    // later.
    DampedEstimate gap_estimate[8];
    int last_kind = WorkerTask::NONE;
    long long last_finished = 0;
    int renders_since_initialize = 2;
};

bool TaskLoop::Serve()
{
    for (;;) {
        if (MayEnd()) {
            return false;
        }
        AwaitWork();
        int freed = 0;
        WorkerTask task = Take(&freed);
        GLenum reset = GL_NO_ERROR;
        const bool result = Run(task, &freed, &reset);
        if (!Finish(task, result, freed, reset)) {
            return true;
        }
    }
}

bool TaskLoop::MayEnd()
{
    // Abandoned (even before its first task, when its start-up came too
    // late) and nothing of it left.
    std::lock_guard<std::mutex> hold(w->mutex);
    return w->abandoned && w->graphs <= 0 && w->handed_back.empty() && !w->task_running;
}

void TaskLoop::AwaitWork()
{
    long long expected = 0;
    const long long gap = gap_estimate[last_kind].Value();
    if (gap > 0 && gap < kLongestPredictedGapNs) {
        expected = gap - (SteadyNanoseconds() - last_finished);
        if (expected <= 0) {
            expected = 1;
        }
    }
    w->task_event.WaitExpecting(SYNC_INFINITE, expected);
}

WorkerTask TaskLoop::Take(int* freed)
{
    std::vector<EffectRemains*> handed_back;
    {
        std::lock_guard<std::mutex> hold(w->mutex);
        handed_back.swap(w->handed_back);
    }
    if (!handed_back.empty()) {
        enter_or_park();
        for (EffectRemains* graph : handed_back) {
            FreeEffectRemains(graph);
        }
        LeaveDriver();
    }
    *freed = static_cast<int>(handed_back.size());
    WorkerTask task;
    {
        // Taken up only now: a poster whose limit passed while the remains
        // above were freed has cancelled its task.
        std::lock_guard<std::mutex> hold(w->mutex);
        task = w->task;
        w->task_started = task.kind != WorkerTask::NONE;
    }
    if (task.kind != WorkerTask::NONE && last_finished > 0) {
        const long long gap = w->posted_ns.load(std::memory_order_relaxed) - last_finished;
        if (gap >= 0) {
            gap_estimate[last_kind].Note(gap);
        }
    }
    return task;
}

bool TaskLoop::Run(const WorkerTask& task, int* freed, GLenum* reset)
{
    enter_or_park();
    bool result = false;
    if (task.run) {
        result = task.run(w->pool);
        if (task.frees_graph) {
            ++*freed;
        }
    }
    *reset = w->reports_reset ? graphics_reset_status() : static_cast<GLenum>(GL_NO_ERROR);
    if (task.kind == WorkerTask::INITIALIZE) {
        renders_since_initialize = 0;
        RenewExitHandler();
    } else if ((task.kind == WorkerTask::RENDER || task.kind == WorkerTask::SUBMIT) && renders_since_initialize < 2) {
        ++renders_since_initialize;
        RenewExitHandler();
    }
    LeaveDriver();
    return result;
}

bool TaskLoop::Finish(WorkerTask& task, bool result, int freed, GLenum reset)
{
    bool held_by_task = false;
    {
        std::lock_guard<std::mutex> hold(w->mutex);
        w->graphs -= freed;
        if (reset != GL_NO_ERROR) {
            // Every object of this context is gone: no more tasks here.
            result = false;
            w->MarkAbandoned();
        }
        if (task.kind == WorkerTask::QUIT) {
            w->abandoned = true;
        }
        if (task.kind != WorkerTask::NONE) {
            w->task_result = result;
            w->task_running = false;
            w->task_started = false;
            held_by_task = w->host_gave_up;
            w->task = WorkerTask();
        }
    }
    if (reset != GL_NO_ERROR) {
        kelvo::kelvo_log("OpenGlEffectEngine: the GL driver reset the worker's context (0x%x); the effects "
                         "on it answer 1 until InitEffect, a fresh worker serves the next task\n",
                         reset);
    }
    if (task.kind != WorkerTask::NONE && task.kind != WorkerTask::QUIT) {
        last_finished = SteadyNanoseconds();
        last_kind = task.kind;
        w->finished_ns.store(last_finished, std::memory_order_relaxed);
        w->done_event.Set();
    }
    if (held_by_task) {
        // The reference the timed-out poster left to this task; dropping it
        // may destroy the effect (and the engine) here.
        if (task.drop) {
            task.drop();
        }
        w->TaskNoLongerStuck();
    }
    return task.kind != WorkerTask::QUIT;
}

void run_worker(const std::shared_ptr<EngineWorker>& worker)
{
    EngineWorker* w = worker.get();
    w->BindToThisThread();
    if (!start_up(w)) {
        return;
    }
    const bool quit = TaskLoop(w).Serve();
    enter_or_park();
    delete w->pool;
    w->pool = nullptr;
    // The context belongs to this thread: release it here, before the thread
    // ends.
    uninitgl();
    LeaveDriver();
    w->CountOff(false);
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

} // namespace

bool LaunchWorker(const std::shared_ptr<EngineWorker>& worker)
{
    NoteWorkerStarted();
    std::shared_ptr<EngineWorker>* handed = new std::shared_ptr<EngineWorker>(worker);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, worker_main, handed) != 0) {
        delete handed;
        kelvo::kelvo_log("OpenGlEffectEngine: the worker thread could not be started\n");
        return false;
    }
    pthread_detach(thread);
    return true;
}

std::shared_ptr<EngineWorker> StartFreshWorker(int preferred_display, unsigned wait_ms, unsigned limit_ms, bool second)
{
    const int abandoned = AbandonedWorkerCount();
    if (abandoned >= kMaxAbandonedWorkers) {
        kelvo::kelvo_log("OpenGlEffectEngine: %d abandoned workers still run; no fresh worker starts until one of "
                         "them ends, and the call answers 1\n",
                         abandoned);
        return nullptr;
    }
    const int display = FreeDisplay(preferred_display);
    if (DisplayRunsStuckTask(display)) {
        // Every display runs a stuck task: a fresh worker would only queue
        // behind one of them and be abandoned with the task of a healthy
        // effect.
        kelvo::kelvo_log("OpenGlEffectEngine: every display runs a task past the limit; no fresh worker starts "
                         "until one of them ends, and the call answers 1\n");
        return nullptr;
    }
    std::shared_ptr<EngineWorker> started = std::make_shared<EngineWorker>();
    started->display = display;
    if (!LaunchWorker(started)) {
        return nullptr;
    }
    if (started->done_event.Wait(wait_ms) != SYNC_WAIT_OBJECT_0) {
        kelvo::kelvo_log("OpenGlEffectEngine: a fresh worker did not start within %u ms\n", limit_ms);
        started->Abandon();
        return nullptr;
    }
    if (started->start_result < 0) {
        return nullptr;
    }
    // Said here, once the worker is taken into service: a start-up that came
    // too late serves nothing.
    // The second worker of frames in flight is the stream's own business,
    // not news: it starts silently.
    if (!second) {
        kelvo::kelvo_log("OpenGlEffectEngine: a fresh worker with a GL context of its own serves the tasks\n");
    }
    return started;
}

int32_t StartFirstWorker(const FirstStartUp& start_up, unsigned limit_ms, std::shared_ptr<EngineWorker>* started)
{
    std::shared_ptr<EngineWorker> first = std::make_shared<EngineWorker>();
    first->bring_up = start_up.bring_up;
    first->drop_starter = start_up.drop_starter;
    if (!LaunchWorker(first)) {
        // No worker will ever signal its start-up: do not wait for it.
        return QEL_E_GL_BRINGUP;
    }
    bool late = false;
    const bool timed_out = first->done_event.Wait(limit_ms) != SYNC_WAIT_OBJECT_0;
    if (timed_out) {
        late = first->AbandonLateStartUp(start_up.hold_starter);
    }
    if (timed_out && !late) {
        // Ended just at the limit: its result follows at once.
        first->done_event.Wait(SYNC_INFINITE);
    }
    if (late) {
        kelvo::kelvo_log("OpenGlEffectEngine: the GL start-up did not end within the task limit of %u ms; the "
                         "engine is refused\n",
                         limit_ms);
        return QEL_E_GL_BRINGUP;
    }
    if (first->start_result >= 0) {
        *started = first;
    }
    return first->start_result;
}
