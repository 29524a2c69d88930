// The engine's workers: the state a worker shares with the host threads, and
// the host's side of the hand-over (the thread's side is WorkerLoop.h). A
// worker is a thread with a GL context of its own,
// its resource pool, and the hand-over of one task at a time from the host
// thread that posts it (the poster, which holds the engine's task lock) to
// the worker thread that runs it. A task is a callable: the worker knows
// nothing of what it does, only its kind and whose it is.
//
// A worker is shared by the engine (while it serves), by the thread itself
// and by every effect whose graph lives on its context; it ends once it has
// been abandoned and every such graph has come back.
//
// Life of a worker, and who moves it:
//
//   starting      LaunchWorker made the thread; the bring-up runs (the first
//                 worker's: GL, the capability report, the library; a fresh
//                 worker's: a context on its display). The starter waits on
//                 done_event for at most what is left of its call's limit.
//     -> serving          worker: the bring-up succeeded (done_event)
//     -> ended            worker: it failed (done_event, start_result < 0)
//     -> abandoned late   starter, at its limit (Abandon, or
//                         AbandonLateStartUp for the first worker, which then
//                         holds a reference on its engine until it ends)
//   serving       idle, waiting on task_event.
//     -> posted           poster: Post
//     -> abandoned, waiting  worker: a task left the context reset
//   posted        a task in the slot, not yet taken up (the worker is still
//                 freeing remains handed back).
//     -> running          worker: takes it up (task_started)
//     -> serving          poster, at its limit: Settle cancels the task;
//                         the effect stays usable
//   running       the task body runs.
//     -> serving          worker: done (done_event)
//     -> abandoned, stuck  poster, at its limit: Settle gives up; the
//                         worker's display counts one stuck task
//   abandoned, stuck      takes no more tasks; the body still runs, holding
//                 the poster's reference on the effect.
//     -> abandoned, waiting  worker: the body ends, the reference is
//                         dropped, the display no longer counts it
//   abandoned, waiting    graphs of effects still live on the context:
//                 host threads hand their remains back (HandBack), the
//                 worker frees them there.
//     -> ended            worker: no graph, no remains, no task left
//   quitting      the engine's destructor posted the quit task (serving ->
//                 running -> here); the worker ends as above and sets
//                 done_event once its context is released.
//   ended         the context and the pool are released; the thread returns.
//   parked        from any state, worker: the process exits (see
//                 DriverGate.h); the thread waits for the end.
//
// Every abandoned worker counts among AbandonedWorkers() until it ends; at
// kMaxAbandonedWorkers, and while every display runs a stuck task, the
// engine starts no fresh worker and its calls answer 1.
//
// Frames in flight (FramesInFlight.h) add no state and no lock here: their
// submit and collect are tasks as DoEffect's is (kinds SUBMIT and COLLECT,
// through the same slot, brackets and limit), and the frame slots they
// write belong to the effect, handed between the poster and the worker by
// the task hand-over as the effect's other fields are.
//
// Frames in flight on two graphs (the contexts row) add one worker per
// engine, the second worker: started by the first task of an effect's
// second graph (StartFreshWorker with second set, on the other display),
// it lives as any worker above (serving, posted, running, abandoned,
// quitting at the engine's destructor, parked at exit) and holds every
// second graph of the engine's effects. Its tasks are posted by the same
// posters under the same task lock, one at a time across both workers, and
// belong to the effect (their owner and the reference they hold are the
// effect's, whose second graph's fields they write); a poster waits on one
// worker's done_event at a time. An abandoned second worker loses the
// frames on both graphs of every effect with a graph on it, as an abandoned
// first worker loses its own. No lock is added and the lock order is
// unchanged: no thread holds two workers' mutexes at once.
//
// Locks and events:
//   mutex (per worker)    guards the task slot, task_result, task_running,
//                 task_started, frame_delivered, host_gave_up, abandoned,
//                 counted, graphs, handed_back, startup_ended and
//                 releases_starter. The worker thread also holds it across
//                 every read of the host's input pixels and every write of
//                 its output (the host brackets below): a poster that gives
//                 up takes it in Settle, so it returns only once no such
//                 read or write is in progress, and none starts afterwards.
//   task_event (per worker, auto-reset)  set by host threads: a task was
//                 posted or remains were handed back.
//   done_event (per worker, auto-reset)  set by the worker: the start-up
//                 or a task ended, or, after quitting, the context is gone.
//   posted_ns, finished_ns (atomic)  ordered by task_event and done_event.
//   The engine's task queue and task lock (OpenGLEffectEngine.h)  one
//                 poster at a time per engine; they guard the engine's
//                 serving worker and second worker, each effect's graph
//                 worker, its second graph and the order of its frames
//                 across the two.
//   The factory's lock (OpenGLEffectEngine.cpp)  the singleton.
//   The log bridge's lock (LogBridge.h)  the message buffer.
//   Process-wide counters (abandoned workers, stuck tasks, stuck tasks per
//                 display) are atomic; they change under the worker's mutex
//                 except when the worker ends.
//
// Lock order: the factory's lock, then an engine's task queue and task lock,
// then one worker's mutex, then the log bridge's lock. While a worker's mutex
// is held nothing else is taken but the log bridge's lock (a line logged
// inside a bracket), and no thread waits on an event. The worker thread
// takes its own mutex only, and holds no lock when it drops the poster's
// effect reference or its starter's engine reference: the drop may destroy
// the effect or the engine there, which then takes the host threads' locks
// in the order above. A poster waits on done_event holding the task lock
// and nothing below it; the factory waits for the first start-up holding
// the factory's lock only. Around a fork() the forking thread takes the
// factory's lock, then the log bridge's (DriverGate.h).
#ifndef QEL_ENGINE_WORKER_H
#define QEL_ENGINE_WORKER_H

#include "host/SyncEvent.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kelvo {
class ResourcePool;
}
struct EffectRemains;

// One task: its kind, which the worker's own bookkeeping needs (the exit
// handler renewed after initialisations and first frames, the quit), whose
// it is, its body, and how to drop the reference the poster took for it
// when the poster gave up.
struct WorkerTask {
    // SUBMIT and COLLECT: a frame in flight handed in, and the read of one.
    enum Kind { NONE = 0, INITIALIZE = 1, RENDER = 2, DESTROY = 3, QUIT = 4, SUBMIT = 5, COLLECT = 6 };
    Kind kind = NONE;
    const void* owner = nullptr;
    std::function<bool(kelvo::ResourcePool*)> run;
    std::function<void()> drop;
    // The body frees a graph of this context.
    bool frees_graph = false;
};

// Each abandoned worker keeps a thread, a GL context and its pool until its
// task ends: beyond this many no fresh worker is started.
const int kMaxAbandonedWorkers = 4;

struct EngineWorker {
    EngineWorker() : task_event(false, false), done_event(false, false) {}

    // Poster, under the engine's task lock (see the block above).
    bool Abandoned();
    // The effect's graph lives here; on an abandoned worker the poster hands
    // it back, unless owner's own task is still running here.
    enum GraphState { GRAPH_SERVED, GRAPH_TASK_STILL_RUNNING, GRAPH_LOST };
    GraphState GraphStateFor(const void* owner);
    void AddGraph();
    // Remains of a graph on this context, for the worker to free there;
    // with wake, now rather than before its next task. IfAbandoned: only on
    // an abandoned worker, answering whether it took them.
    void HandBack(EffectRemains* remains, bool wake = true);
    bool HandBackIfAbandoned(EffectRemains* remains);
    // Puts the task in the slot and wakes the worker; answers when it did.
    long long Post(WorkerTask task);
    // Waits for the task's end for at most wait_ms, around expected_ns when
    // known; a frame already delivered gets a short grace.
    bool AwaitAnswer(unsigned wait_ms, long long expected_ns);
    enum Outcome { ANSWERED, CANCELLED, GAVE_UP };
    struct Settlement {
        Outcome outcome;
        bool result;
    };
    // After AwaitAnswer: the task's answer; or, at the limit, the task taken
    // back when it had not started (added_graph undoes AddGraph), or given
    // up on with the worker abandoned (the result is then whether the frame
    // reached the host's buffer whole).
    Settlement Settle(bool answered, bool added_graph);
    // When the worker ended its last task (steady clock, nanoseconds).
    long long FinishedNs() const { return finished_ns.load(std::memory_order_relaxed); }

    // Starter, at its limit. Abandon: a fresh worker's start-up. The first
    // worker's: true when its start-up has not ended, and then hold_starter
    // runs under the mutex, taking the reference that drop_starter drops.
    void Abandon();
    bool AbandonLateStartUp(const std::function<void()>& hold_starter);

    // The worker thread (WorkerLoop.cpp). MarkAbandoned under mutex: takes
    // no more tasks, counted once among the abandoned workers until CountOff
    // (with clear, a later end does not count it off again).
    void MarkAbandoned();
    void CountOff(bool clear);
    // The abandoned task has ended: its display no longer counts it.
    void TaskNoLongerStuck();
    // The host brackets below act on this worker on the calling thread.
    void BindToThisThread();

    SyncEvent task_event;
    SyncEvent done_event;
    std::mutex mutex;
    // Under mutex.
    WorkerTask task;
    bool task_result = false;
    bool task_running = false; // posted and not done yet
    bool task_started = false; // taken up: no more cancelling
    bool frame_delivered = false; // the host's buffer written whole
    bool host_gave_up = false; // the poster returned: the result goes nowhere
    bool abandoned = false; // takes no more tasks
    bool counted = false; // among the abandoned workers
    int graphs = 0; // graphs of effects on this context not yet freed
    std::vector<EffectRemains*> handed_back; // to free on this context
    bool startup_ended = false;
    bool releases_starter = false;

    std::atomic<long long> finished_ns{0};
    std::atomic<long long> posted_ns{0};

    // Set by the starter before the launch. The first worker's bring-up
    // (null for a fresh worker, which makes a context of its own) and what
    // drops the reference its starter took when it gave up.
    std::function<int32_t()> bring_up;
    std::function<void()> drop_starter;
    // Asked for by the starter; once started, the display the context got.
    int display = 0;
    // Written by the worker before done_event.
    int32_t start_result = 0;
    // The worker thread's own.
    kelvo::ResourcePool* pool = nullptr;
    bool reports_reset = false;
};

// The steady clock in nanoseconds, as posted_ns and finished_ns hold it.
long long SteadyNanoseconds();

// A software renderer runs every context of one display on one queue of
// rasterizer threads, so a fresh worker on a display whose stuck task still
// runs would wait for that task before its first pixel: the display for a
// fresh worker, preferred unless it runs a stuck task and another does not.
int FreeDisplay(int preferred);
bool DisplayRunsStuckTask(int display);

// Process-wide: abandoned workers not yet ended, and those of them whose
// task still runs.
int AbandonedWorkerCount();
int StuckTaskCount();

// Worker thread, around every read of the host's input pixels and every
// write of its output buffer: Begin answers false when the host's call has
// given up, else holds off its giving up until End. On any other thread
// they do nothing (and Begin answers true).
bool WorkerBeginHostAccess();
void WorkerEndHostRead();
void WorkerEndHostWrite();

#endif
