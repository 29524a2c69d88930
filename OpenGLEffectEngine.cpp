#include "OpenGLEffectEngine.h"

#include "CapabilityReport.h"
#include "DriverGate.h"
#include "EngineWorker.h"
#include "LogBridge.h"
#include "OpenGLEffect.h"
#include "OpenGLReadback.h"
#include "QX_Log.h"
#include "WorkerLoop.h"
#include "host/SyncEvent.h"
#include "kelvo/init.h"
#include "kelvo/log.h"
#include "varnic.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>

COpenGLEffectEngine* s_pQelOpenGlEffectEngine = nullptr;

namespace {

// Guards the singleton: the factory may be called on one host thread while
// another drops the engine's last reference.
std::mutex g_singleton_lock;

const int32_t kStartupFailed = QEL_E_GL_BRINGUP;

// Parses the environment's limit: true with a value from 1 to UINT_MAX.
bool parse_timeout(const char* text, unsigned* milliseconds)
{
    if (!text || *text < '0' || *text > '9') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 1 || value > UINT_MAX) {
        return false;
    }
    *milliseconds = static_cast<unsigned>(value);
    return true;
}

// The task as the worker runs it: the effect's body, or the freeing of
// remains; the poster's effect reference goes with it.
WorkerTask make_task(int task_number, COpenGLEffect* effect, EffectRemains* remains, int argument)
{
    WorkerTask task;
    task.kind = static_cast<WorkerTask::Kind>(task_number);
    task.owner = effect;
    if (task_number == WorkerTask::INITIALIZE && effect && argument == 1) {
        task.run = [effect](kelvo::ResourcePool* pool) { return effect->InitializeTwin(pool); };
    } else if (task_number == WorkerTask::INITIALIZE && effect) {
        task.run = [effect](kelvo::ResourcePool* pool) { return effect->Initialize(pool); };
    } else if (task_number == WorkerTask::RENDER && effect) {
        task.run = [effect](kelvo::ResourcePool*) { return effect->DoEffectInternal(); };
    } else if (task_number == WorkerTask::SUBMIT && effect) {
        task.run = [effect, argument](kelvo::ResourcePool*) {
            return effect->SubmitFrameInternal(argument & 0xf, argument >> 4);
        };
    } else if (task_number == WorkerTask::COLLECT && effect) {
        task.run = [effect, argument](kelvo::ResourcePool*) { return effect->CollectFrameInternal(argument); };
    } else if (task_number == WorkerTask::DESTROY && remains) {
        task.run = [remains](kelvo::ResourcePool*) {
            FreeEffectRemains(remains);
            return true;
        };
        task.frees_graph = true;
    } else if (task_number == WorkerTask::DESTROY) {
        task.run = [](kelvo::ResourcePool*) { return true; };
    }
    if (effect) {
        task.drop = [effect] { effect->Release(); };
    }
    return task;
}

} // namespace

COpenGLEffectEngine::COpenGLEffectEngine()
    : task_lock(pfmlockcreate()),
      task_queue(new SyncEvent(false, true)),
      init_result(0),
      max_texture_size(0),
      task_timeout_ms(kDefaultTaskTimeoutMs)
{
    const char* configured = getenv("QEL_OPENGL_EFFECT_TASK_TIMEOUT_MS");
    if (configured && *configured) {
        unsigned milliseconds = 0;
        if (parse_timeout(configured, &milliseconds)) {
            task_timeout_ms = milliseconds;
        } else {
            kelvo::kelvo_log("QEL_OPENGL_EFFECT_TASK_TIMEOUT_MS=\"%.40s\" ignored: not a number of milliseconds "
                             "from 1 to %u; the task limit stays %u ms\n",
                             configured, UINT_MAX, kDefaultTaskTimeoutMs);
        }
    }
}

COpenGLEffectEngine::~COpenGLEffectEngine()
{
    // The last reference may also go on an abandoned worker.
    ForgetSingleton(this);
    if (InForkedChild()) {
        // The worker and its context stayed in the parent, and so may every
        // lock held at the fork: touch none of them.
        new std::shared_ptr<EngineWorker>(std::move(worker));
        new std::shared_ptr<EngineWorker>(std::move(twin_worker));
        return;
    }
    if (task_lock) {
        LockTasks(Clock::time_point::max());
        if (worker && !worker->Abandoned()) {
            PostTask(WorkerTask::QUIT, nullptr, nullptr, Deadline());
        }
        worker.reset();
        if (twin_worker && !twin_worker->Abandoned()) {
            PostTask(WorkerTask::QUIT, nullptr, nullptr, Deadline(), 0, true);
        }
        twin_worker.reset();
        UnlockTasks();
    }
    pfmlockrelease(task_lock);
    task_lock = nullptr;
}

int32_t COpenGLEffectEngine::QueryInterface(const GUID& iid, void** out)
{
    if (!out) {
        return QEL_E_POINTER;
    }
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IOpenGLEffectEngine)) {
        AddRef();
        *out = static_cast<IOpenGLEffectEngine*>(this);
        return QEL_S_OK;
    }
    if (IsEqualGUID(iid, IID_IOpenGLEffectEngineControl)) {
        AddRef();
        *out = static_cast<IOpenGLEffectEngineControl*>(this);
        return QEL_S_OK;
    }
    if (IsEqualGUID(iid, IID_IOpenGLEffectEngineForms)) {
        AddRef();
        *out = static_cast<IOpenGLEffectEngineForms*>(this);
        return QEL_S_OK;
    }
    return QEL_E_NOINTERFACE;
}

int32_t COpenGLEffectEngine::AddRef()
{
    return _AddRef();
}

int32_t COpenGLEffectEngine::Release()
{
    return _Release();
}

int32_t COpenGLEffectEngine::SetTaskTimeout(unsigned milliseconds)
{
    if (milliseconds == 0) {
        kelvo::kelvo_log("SetTaskTimeout refused: a limit of 0 ms; it stays %u ms\n", task_timeout_ms.load());
        return QEL_S_FALSE;
    }
    task_timeout_ms = milliseconds;
    return QEL_S_OK;
}

int32_t COpenGLEffectEngine::CreateEffect(int width, int height, const char* shader_path, IOpenGLEffect** out)
{
    if (!out) {
        kelvo::kelvo_log("CreateEffect refused: null out pointer\n");
        return QEL_E_POINTER;
    }
    *out = nullptr;
    if (!shader_path) {
        kelvo::kelvo_log("CreateEffect refused: null shader path\n");
        return QEL_E_POINTER;
    }
    if (RefusedInChild("CreateEffect")) {
        return QEL_S_FALSE;
    }
    if (max_texture_size < 1) {
        kelvo::kelvo_log("CreateEffect refused: the engine has no GL context\n");
        return QEL_S_FALSE;
    }
    if (width < 1 || height < 1 || width > max_texture_size || height > max_texture_size) {
        kelvo::kelvo_log("CreateEffect refused: size %d x %d outside 1 to %d (GL maximum texture size)\n", width,
                         height, max_texture_size.load());
        return QEL_S_FALSE;
    }
    COpenGLEffect* effect = new COpenGLEffect(this, width, height, shader_path);
    effect->AddRef();
    *out = effect;
    return QEL_S_OK;
}

void COpenGLEffectEngine::InitialEngine()
{
    if (!task_lock) {
        init_result = kStartupFailed;
        kelvo::kelvo_log("OpenGlEffectEngine: no task lock could be created\n");
        return;
    }
    // The first start-up (GL bring-up, the capability report, the library's
    // initialisation) gets the task limit too: a driver that never returns
    // must not hang the host's factory call. The late worker, abandoned,
    // ends on its own if it ever comes back; the engine it reports on stays
    // (a refused engine is never destroyed while a worker may use it): the
    // late start-up still writes its report into this engine, and holds a
    // reference until then.
    const FirstStartUp start_up = { [this] { return Initialize(); }, [this] { _AddRef(); }, [this] { Release(); } };
    std::shared_ptr<EngineWorker> first;
    init_result = StartFirstWorker(start_up, task_timeout_ms.load(), &first);
    if (first) {
        pfmlocklock(task_lock);
        worker = first;
        pfmlockunlock(task_lock);
    }
}

std::shared_ptr<EngineWorker> COpenGLEffectEngine::ServingWorker(Clock::time_point deadline)
{
    if (init_result < 0) {
        return nullptr;
    }
    if (worker && !worker->Abandoned()) {
        return worker;
    }
    worker = StartFreshWorker(worker ? worker->display : 0, RemainingMs(deadline), task_timeout_ms.load());
    return worker;
}

unsigned COpenGLEffectEngine::RemainingMs(Clock::time_point deadline)
{
    if (deadline == Clock::time_point::max()) {
        return SYNC_INFINITE;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
        return 0;
    }
    const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // A wait of 0 ms would not wait at all, which a limit of 1 ms does not mean.
    return left < 1 ? 1u : left >= (long long)UINT_MAX ? UINT_MAX - 1u : static_cast<unsigned>(left);
}

COpenGLEffectEngine::Clock::time_point COpenGLEffectEngine::Deadline() const
{
    const unsigned limit = task_timeout_ms.load();
    if (limit == UINT_MAX) {
        return Clock::time_point::max();
    }
    return Clock::now() + std::chrono::milliseconds(limit);
}

bool COpenGLEffectEngine::LockTasks(Clock::time_point deadline)
{
    if (task_queue->Wait(RemainingMs(deadline)) != SYNC_WAIT_OBJECT_0) {
        return false;
    }
    pfmlocklock(task_lock);
    return true;
}

void COpenGLEffectEngine::UnlockTasks()
{
    pfmlockunlock(task_lock);
    task_queue->Set();
}

const char* COpenGLEffectEngine::TaskName(int task_number)
{
    // By WorkerTask kind; the quit task is the engine's shutdown.
    static const char* const kNames[] = { "the engine's shutdown", "InitEffect",  "DoEffect",    "the destruction",
                                          "the engine's shutdown", "SubmitFrame", "CollectFrame" };
    return task_number > 0 && task_number < 7 ? kNames[task_number] : kNames[0];
}

bool COpenGLEffectEngine::PostTask(int task_number, COpenGLEffect* effect, EffectRemains* remains,
                                   Clock::time_point deadline, int argument, bool on_twin)
{
    if (ProcessExiting()) {
        return false;
    }
    // The quit and destruction tasks belong to the worker that serves now;
    // the others may start a fresh one.
    const bool ending = task_number == WorkerTask::QUIT || task_number == WorkerTask::DESTROY;
    std::shared_ptr<EngineWorker> serving = on_twin ? (ending ? twin_worker : TwinServingWorker(deadline))
                                                    : (ending ? worker : ServingWorker(deadline));
    if (!serving) {
        if (remains) {
            // No context holds its graph any more; what is left is host memory.
            FreeEffectRemains(remains);
        }
        return false;
    }
    if (effect && Clock::now() >= deadline) {
        // The wait for the tasks ahead (or for a fresh worker) used the whole
        // limit: nothing is posted, and the effect stays as it was.
        LogQueueGiveUp(task_number, effect);
        return false;
    }
    bool added_graph = false;
    COpenGLEffect* graph_owner = on_twin && effect ? effect->twin : effect;
    if (task_number == WorkerTask::INITIALIZE && graph_owner && !graph_owner->graph_worker) {
        // From here on the graph's GL objects live on this worker's context.
        graph_owner->graph_worker = serving;
        added_graph = true;
        serving->AddGraph();
    }
    if (effect) {
        effect->AddRef();
    }
    // A frame is waited for around the time the effect's frames have taken,
    // so that neither side sleeps through the answer.
    const bool timed = task_number == WorkerTask::RENDER && effect;
    const bool flight_task = (task_number == WorkerTask::SUBMIT || task_number == WorkerTask::COLLECT) && effect;
    DampedEstimate* flight_estimate =
        flight_task ? &effect->FlightNanosecondsEstimate(task_number == WorkerTask::COLLECT) : nullptr;
    const long long expected_ns =
        timed ? effect->RenderNanosecondsEstimate() : flight_estimate ? flight_estimate->Value() : 0;
    // Once posted, the remains belong to the worker, which may free them
    // while this call reports giving up: their path is kept apart.
    const std::string destroyed_path = remains ? remains->shader_path : std::string();
    const long long posted_ns = serving->Post(make_task(task_number, effect, remains, argument));
    const bool answered = serving->AwaitAnswer(RemainingMs(deadline), expected_ns);
    if (answered && timed) {
        effect->NoteRenderNanoseconds(serving->FinishedNs() - posted_ns);
    } else if (answered && flight_estimate) {
        flight_estimate->Note(serving->FinishedNs() - posted_ns);
    }
    const EngineWorker::Settlement settled = serving->Settle(answered, added_graph);
    const TaskEnd end = { task_number, effect, remains, remains ? &destroyed_path : nullptr, added_graph, on_twin };
    return ConcludeTask(end, serving, settled.outcome, settled.result);
}

bool COpenGLEffectEngine::ConcludeTask(const TaskEnd& end, const std::shared_ptr<EngineWorker>& serving,
                                       int outcome, bool result)
{
    const unsigned limit = task_timeout_ms.load();
    const char* task = TaskName(end.task_number);
    // The destruction task carries the effect's remains only; the engine's
    // shutdown belongs to no effect.
    const std::string* path = end.effect ? &end.effect->ShaderPath() : end.destroyed_path;
    if (outcome == EngineWorker::CANCELLED) {
        if (end.added_graph) {
            (end.on_twin ? end.effect->twin : end.effect)->graph_worker.reset();
        }
        kelvo::kelvo_log("%s of \"%s\" gave up after the task limit of %u ms before its task started: the task "
                         "is cancelled, and the effect stays usable\n",
                         task, path ? path->c_str() : "", limit);
        if (end.remains) {
            // Still the caller's: the worker never saw them.
            serving->HandBack(end.remains, false);
        }
    }
    if (outcome != EngineWorker::GAVE_UP) {
        if (end.effect) {
            end.effect->Release();
        }
        return outcome == EngineWorker::ANSWERED && result;
    }
    if (result) {
        kelvo::kelvo_log("%s of \"%s\" passed the task limit of %u ms after its frame was delivered: the "
                         "frame stands; a fresh worker serves the next task\n",
                         task, path ? path->c_str() : "", limit);
    } else if (path) {
        kelvo::kelvo_log("%s of \"%s\" gave up after the task limit of %u ms: the GL work goes on, abandoned, "
                         "and its result is discarded; a fresh worker serves the next task\n",
                         task, path->c_str(), limit);
    } else {
        kelvo::kelvo_log("%s gave up after the task limit of %u ms: the GL work goes on, abandoned\n", task, limit);
    }
    if (worker == serving) {
        worker.reset();
    }
    if (twin_worker == serving) {
        twin_worker.reset();
    }
    return result;
}

int COpenGLEffectEngine::InitEffect(COpenGLEffect* effect)
{
    const int result = InitEffectCall(effect);
    // exit() may have begun during the call, whatever it answers.
    return RefusedWhileExiting() ? 1 : result;
}

int COpenGLEffectEngine::DoEffect(COpenGLEffect* effect, unsigned char* output)
{
    const int result = DoEffectCall(effect, output);
    return RefusedWhileExiting() ? 1 : result;
}

int COpenGLEffectEngine::InitEffectCall(COpenGLEffect* effect)
{
    if (!effect || RefusedInChild("InitEffect") || RefusedWhileExiting()) {
        return 1;
    }
    const Clock::time_point deadline = Deadline();
    if (!LockTasks(deadline)) {
        LogQueueGiveUp(WorkerTask::INITIALIZE, effect);
        return 1;
    }
    std::shared_ptr<EngineWorker> lost = effect->graph_worker;
    const EngineWorker::GraphState state = lost ? lost->GraphStateFor(effect) : EngineWorker::GRAPH_SERVED;
    const std::shared_ptr<EngineWorker> second = effect->twin ? effect->twin->graph_worker : nullptr;
    const EngineWorker::GraphState of_second = second ? second->GraphStateFor(effect) : EngineWorker::GRAPH_SERVED;
    if (state == EngineWorker::GRAPH_TASK_STILL_RUNNING || of_second == EngineWorker::GRAPH_TASK_STILL_RUNNING) {
        UnlockTasks();
        kelvo::kelvo_log("InitEffect refused for \"%s\": its earlier task ran past the task limit and is "
                         "still running\n",
                         effect->ShaderPath().c_str());
        return 1;
    }
    if (state == EngineWorker::GRAPH_LOST || of_second == EngineWorker::GRAPH_LOST) {
        // A graph lived on a context that serves no more (the worker takes
        // no task of this effect again): hand both graphs back to be freed
        // where they live (a second graph lost takes the frames of both) and
        // build the effect anew; its second graph follows at its next frame
        // in flight.
        DropTwin(effect);
        effect->twin_refused = false;
        if (lost) {
            lost->HandBack(effect->TakeRemains(true));
            effect->graph_worker.reset();
        }
    }
    const bool result = PostTask(WorkerTask::INITIALIZE, effect, nullptr, deadline);
    UnlockTasks();
    return result ? 0 : 1;
}

void COpenGLEffectEngine::LogQueueGiveUp(int task_number, COpenGLEffect* effect)
{
    kelvo::kelvo_log("%s of \"%s\" gave up after the task limit of %u ms before its task started: the tasks "
                     "ahead of it took the time; nothing ran, and the effect stays usable\n",
                     TaskName(task_number), effect->ShaderPath().c_str(), task_timeout_ms.load());
}

int COpenGLEffectEngine::DoEffectCall(COpenGLEffect* effect, unsigned char* output)
{
    if (!effect || RefusedInChild("DoEffect") || RefusedWhileExiting()) {
        return 1;
    }
    const Clock::time_point deadline = Deadline();
    if (!LockTasks(deadline)) {
        LogQueueGiveUp(WorkerTask::RENDER, effect);
        return 1;
    }
    std::shared_ptr<EngineWorker> graph = effect->graph_worker;
    if (graph && graph->Abandoned()) {
        UnlockTasks();
        if (!effect->loss_reported) {
            effect->loss_reported = true;
            kelvo::kelvo_log("DoEffect refused for \"%s\": its GL objects were lost with an abandoned worker; "
                             "InitEffect builds it again\n",
                             effect->ShaderPath().c_str());
        }
        return 1;
    }
    if (output) {
        effect->output_buffer = output;
    }
    const bool result = PostTask(WorkerTask::RENDER, effect, nullptr, deadline);
    UnlockTasks();
    return result ? 0 : 1;
}

int COpenGLEffectEngine::SubmitFrame(COpenGLEffect* effect, unsigned char* output, const FlightPlanes* planes)
{
    const int result = SubmitFrameCall(effect, output, planes);
    return RefusedWhileExiting() ? 1 : result;
}

int COpenGLEffectEngine::CollectFrame(COpenGLEffect* effect)
{
    const int result = CollectFrameCall(effect);
    return RefusedWhileExiting() ? 1 : result;
}

bool COpenGLEffectEngine::FramesLost(COpenGLEffect* effect, const char* call)
{
    std::shared_ptr<EngineWorker> graph = effect->graph_worker;
    if ((!graph || !graph->Abandoned()) && !TwinLost(effect)) {
        return false;
    }
    if (!effect->flight_loss_reported) {
        effect->flight_loss_reported = true;
        kelvo::kelvo_log("%s refused for \"%s\": its GL objects were lost with an abandoned worker, and its "
                         "frames in flight with them; InitEffect builds it again\n",
                         call, effect->ShaderPath().c_str());
    }
    return true;
}

int COpenGLEffectEngine::SubmitFrameCall(COpenGLEffect* effect, unsigned char* output, const FlightPlanes* planes)
{
    if (!effect || RefusedInChild("SubmitFrame") || RefusedWhileExiting()) {
        return 1;
    }
    const Clock::time_point deadline = Deadline();
    if (!LockTasks(deadline)) {
        LogQueueGiveUp(WorkerTask::SUBMIT, effect);
        return 1;
    }
    if (FramesLost(effect, "SubmitFrame")) {
        UnlockTasks();
        return 1;
    }
    const int graph = GraphForNextFrame(effect, deadline);
    FramesInFlight& flight = effect->FlightOf(graph);
    const int slot = flight.Push(output, planes) + graph * FlightSlots::kSlots;
    effect->flight_order.Push(graph);
    // On two graphs each graph keeps one frame drawing: with three in
    // flight a graph's submit reads its frame before (drawn a frame ago,
    // while the other graph drew), rather than leave two draws on one queue.
    const int depth = effect->twin && effect->TakesTwoGraphs() ? 2 : effect->flight.Depth();
    const bool result = PostTask(WorkerTask::SUBMIT, effect, nullptr, deadline, slot | (depth << 4), graph == 1);
    if (!result) {
        // Not in flight: its buffer is never written (a submit writes only
        // the buffers of frames before it).
        flight.DropNewest();
        effect->flight_order.DropNewest();
    }
    UnlockTasks();
    return result ? 0 : 1;
}

int COpenGLEffectEngine::CollectFrameCall(COpenGLEffect* effect)
{
    if (!effect) {
        return 1;
    }
    // The frame's graph: the queue it is in, and the worker that holds it.
    const int on = effect->flight_order.Oldest();
    FramesInFlight& flight = effect->FlightOf(on);
    COpenGLEffect* holder = on == 1 && effect->twin ? effect->twin : effect;
    auto pop = [&] {
        flight.PopOldest();
        effect->flight_order.PopOldest();
    };
    // Whatever happens below, the frame leaves the queue; a frame left
    // unread is discarded where its slot may still be touched.
    if (RefusedInChild("CollectFrame") || RefusedWhileExiting()) {
        pop();
        return 1;
    }
    const Clock::time_point deadline = Deadline();
    if (!LockTasks(deadline)) {
        LogQueueGiveUp(WorkerTask::COLLECT, effect);
        // No task of the effect runs: calls of one effect do not overlap,
        // and a task past the limit would have lost the graph.
        std::shared_ptr<EngineWorker> graph = holder->graph_worker;
        if (!graph || !graph->Abandoned()) {
            flight.DiscardOldest();
        }
        pop();
        return 1;
    }
    if (FramesLost(effect, "CollectFrame")) {
        pop();
        UnlockTasks();
        return 1;
    }
    const int slot = flight.Oldest();
    bool result = false;
    if (flight.Slot(slot).read) {
        result = flight.Slot(slot).result;
    } else {
        result = PostTask(WorkerTask::COLLECT, effect, nullptr, deadline, slot + on * FlightSlots::kSlots, on == 1);
        const std::shared_ptr<EngineWorker>& graph = holder->graph_worker;
        if (!(graph && graph->Abandoned()) && !flight.Slot(slot).read) {
            // Cancelled before it started: nothing read the frame.
            flight.DiscardOldest();
        }
    }
    pop();
    UnlockTasks();
    return result ? 0 : 1;
}

void COpenGLEffectEngine::ReleaseEffectResource(COpenGLEffect* effect)
{
    if (!effect) {
        return;
    }
    // The second graph first, then the first, each to its own worker.
    std::shared_ptr<EngineWorker> second;
    EffectRemains* second_remains = nullptr;
    if (COpenGLEffect* twin = effect->twin) {
        effect->twin = nullptr;
        second = std::move(twin->graph_worker);
        second_remains = twin->TakeRemains(false);
        // Holds nothing of a context now.
        twin->Release();
    }
    if (InForkedChild()) {
        // The graph's context stayed in the parent: nothing here may touch
        // it, and its host memory goes with the child.
        effect->graph_worker.reset();
        return;
    }
    // No task of the effect runs now: its count is 0, and a running task
    // holds a reference.
    std::shared_ptr<EngineWorker> graph = std::move(effect->graph_worker);
    EffectRemains* remains = effect->TakeRemains(false);
    if (!second) {
        FreeEffectRemains(second_remains);
        second_remains = nullptr;
    }
    if (!graph) {
        // Never initialised: no GL object exists, only host memory.
        FreeEffectRemains(remains);
        remains = nullptr;
    }
    if (ProcessExiting()) {
        // The driver may be gone: leave the graphs to the process's end.
        return;
    }
    if (second_remains && second->HandBackIfAbandoned(second_remains)) {
        second_remains = nullptr;
    }
    if (remains && graph->HandBackIfAbandoned(remains)) {
        remains = nullptr;
    }
    if (!remains && !second_remains) {
        return;
    }
    // One limit for both: the release waits for every frame at most that.
    const Clock::time_point deadline = Deadline();
    if (!LockTasks(deadline)) {
        // Tasks ahead took the whole limit: the workers free the graphs
        // between two of them.
        if (second_remains) {
            second->HandBack(second_remains);
        }
        if (remains) {
            graph->HandBack(remains);
        }
        return;
    }
    // Under the task lock no task runs, so a worker cannot be abandoned
    // between its test and the post. A second graph's frames that were not
    // freed in time used the whole limit (only the limit ends a wait): the
    // first graph is then handed back unwaited for, as when tasks ahead
    // took the limit, rather than posted with no time left, which could
    // only cancel its task or give up a worker that did nothing wrong.
    bool in_time = true;
    if (second_remains && second == twin_worker && !second->Abandoned()) {
        in_time = PostTask(WorkerTask::DESTROY, nullptr, second_remains, deadline, 0, true);
    } else if (second_remains) {
        second->HandBack(second_remains);
    }
    if (remains && graph == worker && !graph->Abandoned() && in_time) {
        PostTask(WorkerTask::DESTROY, nullptr, remains, deadline);
    } else if (remains) {
        graph->HandBack(remains);
    }
    UnlockTasks();
}

bool COpenGLEffectEngine::BeginHostRead()
{
    return WorkerBeginHostAccess();
}

void COpenGLEffectEngine::EndHostRead()
{
    WorkerEndHostRead();
}

bool COpenGLEffectEngine::BeginHostWrite()
{
    return WorkerBeginHostAccess();
}

void COpenGLEffectEngine::EndHostWrite()
{
    WorkerEndHostWrite();
}

int COpenGLEffectEngine::AbandonedWorkers()
{
    return AbandonedWorkerCount();
}

int COpenGLEffectEngine::StuckTasks()
{
    return StuckTaskCount();
}

int32_t COpenGLEffectEngine::Initialize()
{
    if (!InitialGL()) {
        return QEL_E_GL_BRINGUP;
    }
    InitialKelvo();
    // After the fixed report: how this context's frames will be read back.
    kelvo::kelvo_log("%s", DescribeReadbackChoice().c_str());
    WarmUpCompiler();
    return 0;
}

bool COpenGLEffectEngine::InitialGL()
{
    if (initgl() != 0) {
        kelvo::kelvo_log("glfwInit error");
        return false;
    }
    RegisterExitHandler();
    max_texture_size = WriteCapabilityReport();
    return true;
}

bool COpenGLEffectEngine::InitialKelvo()
{
    kelvo::init_kelvo("", kelvo::KELVO_DEBUG_OFF);
    return true;
}

void COpenGLEffectEngine::Uninitialize()
{
}

void COpenGLEffectEngine::ForgetSingleton(COpenGLEffectEngine* engine)
{
    std::lock_guard<std::mutex> hold(g_singleton_lock);
    // A factory call that found this engine already dying has put a new one
    // in its place, which stays.
    if (s_pQelOpenGlEffectEngine == engine) {
        s_pQelOpenGlEffectEngine = nullptr;
    }
}

int32_t QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(IOpenGLEffectEngine** out)
{
    if (!out) {
        return QEL_E_POINTER;
    }
    InstallForkHandlers(&g_singleton_lock);
    std::lock_guard<std::mutex> hold(g_singleton_lock);
    if (InForkedChild()) {
        // The driver was loaded in the parent, with threads of its own that
        // did not come along: a context made here could wait for them for
        // ever. A process that had started no worker before the fork makes
        // its engine as any other.
        kelvo::kelvo_log_set_callback(qxlog_callback);
        kelvo::kelvo_log("OpenGlEffectEngine: no engine in a forked child of a process that had one: GL contexts "
                         "and worker threads do not survive a fork\n");
        return QEL_E_NOT_READY;
    }
    COpenGLEffectEngine* engine = s_pQelOpenGlEffectEngine;
    if (engine && engine->InitialIsSuccess() >= 0) {
        // Its last reference may be going on another thread right now, its
        // destructor waiting for this lock to clear the singleton: an engine
        // whose count reached 0 is never handed out again.
        if (engine->AddRefIfAlive()) {
            *out = static_cast<IOpenGLEffectEngine*>(engine);
            return QEL_S_OK;
        }
        engine = nullptr;
    }
    if (!engine) {
        kelvo::kelvo_log_set_callback(qxlog_callback);
        engine = new COpenGLEffectEngine;
        s_pQelOpenGlEffectEngine = engine;
        engine->InitialEngine();
    }
    if (engine->InitialIsSuccess() < 0) {
        QXLog(L"OpenGlEffectEngine Create Instance Failed! Out Of Memory!");
        return QEL_E_NOT_READY;
    }
    return engine->QueryInterface(IID_IOpenGLEffectEngine, reinterpret_cast<void**>(out));
}
