#include "EngineWorker.h"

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

#include <chrono>

namespace {

// Pool limits fixed by the engine: programs, bytes of free textures (100 MiB)
// and framebuffer objects per context.
const unsigned long kPoolPrograms = 100;
const unsigned long kPoolTextureBytes = 104857600;
const unsigned long kPoolFbos = 100;

// A worker that has written the host's buffer and is only tidying up is
// given this much past the limit before it is abandoned.
const unsigned kDeliveredGraceMs = 200;

// Beyond this a waiter that wakes through the scheduler loses nothing
// measurable, and a host that stopped sending frames is not polled for.
const long long kLongestPredictedGapNs = 100000000;

std::atomic<int> g_abandoned_workers(0);
std::atomic<int> g_stuck_tasks(0);

thread_local EngineWorker* t_worker = nullptr;

int display_count()
{
    const int count = varnic_display_count();
    return count > 0 ? count : 1;
}

// Stuck tasks per display, for every display the platform layer knows.
std::atomic<int>& stuck_on_display(int display)
{
    static std::atomic<int>* const counts = new std::atomic<int>[display_count()]();
    return counts[display];
}

long long steady_nanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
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

// The worker no longer counts among the abandoned ones; with clear, a later
// end does not count it off again.
void count_off(EngineWorker* w, bool clear)
{
    bool counted;
    {
        std::lock_guard<std::mutex> hold(w->mutex);
        counted = w->counted;
        if (clear) {
            w->counted = false;
        }
    }
    if (counted) {
        --g_abandoned_workers;
    }
}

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
    count_off(w, true);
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
    DampedEstimate gap_estimate;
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
    const long long gap = gap_estimate.Value();
    if (gap > 0 && gap < kLongestPredictedGapNs) {
        expected = gap - (steady_nanoseconds() - last_finished);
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
            gap_estimate.Note(gap);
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
    } else if (task.kind == WorkerTask::RENDER && renders_since_initialize < 2) {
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
            mark_abandoned(w);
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
        last_finished = steady_nanoseconds();
        w->finished_ns.store(last_finished, std::memory_order_relaxed);
        w->done_event.Set();
    }
    if (held_by_task) {
        // The reference the timed-out poster left to this task; dropping it
        // may destroy the effect (and the engine) here.
        if (task.drop) {
            task.drop();
        }
        --stuck_on_display(w->display);
        --g_stuck_tasks;
    }
    return task.kind != WorkerTask::QUIT;
}

void run_worker(const std::shared_ptr<EngineWorker>& worker)
{
    EngineWorker* w = worker.get();
    t_worker = w;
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
    count_off(w, false);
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

bool EngineWorker::Abandoned()
{
    std::lock_guard<std::mutex> hold(mutex);
    return abandoned;
}

EngineWorker::GraphState EngineWorker::GraphStateFor(const void* owner)
{
    std::lock_guard<std::mutex> hold(mutex);
    if (!abandoned) {
        return GRAPH_SERVED;
    }
    return task_running && task.owner == owner ? GRAPH_TASK_STILL_RUNNING : GRAPH_LOST;
}

void EngineWorker::AddGraph()
{
    std::lock_guard<std::mutex> hold(mutex);
    ++graphs;
}

void EngineWorker::HandBack(EffectRemains* remains, bool wake)
{
    {
        std::lock_guard<std::mutex> hold(mutex);
        handed_back.push_back(remains);
    }
    if (wake) {
        task_event.Set();
    }
}

bool EngineWorker::HandBackIfAbandoned(EffectRemains* remains)
{
    {
        std::lock_guard<std::mutex> hold(mutex);
        if (!abandoned) {
            return false;
        }
        handed_back.push_back(remains);
    }
    task_event.Set();
    return true;
}

long long EngineWorker::Post(WorkerTask posted)
{
    {
        std::lock_guard<std::mutex> hold(mutex);
        task = std::move(posted);
        task_result = false;
        task_running = true;
        task_started = false;
        frame_delivered = false;
        host_gave_up = false;
    }
    const long long now = steady_nanoseconds();
    posted_ns.store(now, std::memory_order_relaxed);
    task_event.Set();
    return now;
}

bool EngineWorker::AwaitAnswer(unsigned wait_ms, long long expected_ns)
{
    if (done_event.WaitExpecting(wait_ms, expected_ns) == SYNC_WAIT_OBJECT_0) {
        return true;
    }
    bool delivered;
    {
        std::lock_guard<std::mutex> hold(mutex);
        delivered = frame_delivered;
    }
    // The host already has its frame: the rest of the task is the unbinding
    // after the read-back, worth a short wait rather than a fresh worker.
    return delivered && done_event.Wait(kDeliveredGraceMs) == SYNC_WAIT_OBJECT_0;
}

EngineWorker::Settlement EngineWorker::Settle(bool answered, bool added_graph)
{
    Settlement settled = { ANSWERED, false };
    {
        std::lock_guard<std::mutex> hold(mutex);
        if (answered || !task_running) {
            settled.result = task_result;
        } else if (!task_started) {
            // The worker has not taken the task up (it was still freeing
            // what earlier effects handed back): take it back, so that
            // neither the effect nor the worker is lost.
            settled.outcome = CANCELLED;
            task = WorkerTask();
            task_running = false;
            if (added_graph) {
                --graphs;
            }
        } else {
            // The task keeps running on a worker nobody waits for; it keeps
            // the poster's reference and drops it when it ends. A frame that
            // reached the host's buffer whole is the host's answer all the
            // same.
            settled.outcome = GAVE_UP;
            settled.result = frame_delivered;
            host_gave_up = true;
            mark_abandoned(this);
            ++stuck_on_display(display);
            ++g_stuck_tasks;
        }
    }
    if (!answered && settled.outcome == ANSWERED) {
        // Done just at the limit: consume its signal.
        done_event.Wait(0);
    }
    return settled;
}

void EngineWorker::Abandon()
{
    std::lock_guard<std::mutex> hold(mutex);
    mark_abandoned(this);
}

bool EngineWorker::AbandonLateStartUp(const std::function<void()>& hold_starter)
{
    std::lock_guard<std::mutex> hold(mutex);
    if (startup_ended) {
        return false;
    }
    mark_abandoned(this);
    releases_starter = true;
    hold_starter();
    return true;
}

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

int FreeDisplay(int preferred)
{
    const int count = display_count();
    for (int i = 0; i < count; ++i) {
        const int display = (preferred + i) % count;
        if (stuck_on_display(display).load() == 0) {
            return display;
        }
    }
    return preferred;
}

bool DisplayRunsStuckTask(int display)
{
    return stuck_on_display(display).load() > 0;
}

int AbandonedWorkerCount()
{
    return g_abandoned_workers.load();
}

int StuckTaskCount()
{
    return g_stuck_tasks.load();
}

bool WorkerBeginHostAccess()
{
    // Under the worker's lock, which the giving-up poster takes: either the
    // access ends before the host's call returns, or it never starts.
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

void WorkerEndHostRead()
{
    if (EngineWorker* w = t_worker) {
        w->mutex.unlock();
    }
}

void WorkerEndHostWrite()
{
    if (EngineWorker* w = t_worker) {
        // Inside the bracket: a poster at its limit either sees the frame
        // delivered or stops the write from starting.
        w->frame_delivered = true;
        w->mutex.unlock();
    }
}
