#include "EngineWorker.h"

#include "varnic.h"

#include <chrono>

namespace {

// A worker that has written the host's buffer and is only tidying up is
// given this much past the limit before it is abandoned.
const unsigned kDeliveredGraceMs = 200;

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

} // namespace

long long SteadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void EngineWorker::MarkAbandoned()
{
    abandoned = true;
    if (!counted) {
        counted = true;
        ++g_abandoned_workers;
    }
}

void EngineWorker::CountOff(bool clear)
{
    bool was_counted;
    {
        std::lock_guard<std::mutex> hold(mutex);
        was_counted = counted;
        if (clear) {
            counted = false;
        }
    }
    if (was_counted) {
        --g_abandoned_workers;
    }
}

void EngineWorker::TaskNoLongerStuck()
{
    --stuck_on_display(display);
    --g_stuck_tasks;
}

void EngineWorker::BindToThisThread()
{
    t_worker = this;
}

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
    const long long now = SteadyNanoseconds();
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
            MarkAbandoned();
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
    MarkAbandoned();
}

bool EngineWorker::AbandonLateStartUp(const std::function<void()>& hold_starter)
{
    std::lock_guard<std::mutex> hold(mutex);
    if (startup_ended) {
        return false;
    }
    MarkAbandoned();
    releases_starter = true;
    hold_starter();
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
