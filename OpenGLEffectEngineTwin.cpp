// The engine's side of frames in flight on two graphs (the contexts row of
// FramesInFlight.h): its second worker, shared by every effect's second
// graph, and the building and handing back of those graphs. Everything here
// runs on a host thread with the engine's task lock held.
#include "OpenGLEffectEngine.h"

#include "EffectRemains.h"
#include "EngineWorker.h"
#include "OpenGLEffect.h"
#include "WorkerLoop.h"
#include "kelvo/log.h"
#include "varnic.h"

std::shared_ptr<EngineWorker> COpenGLEffectEngine::TwinServingWorker(Clock::time_point deadline)
{
    if (init_result < 0) {
        return nullptr;
    }
    if (twin_worker && !twin_worker->Abandoned()) {
        return twin_worker;
    }
    // The other display's rasterizer queue: the two graphs' draws overlap.
    const int displays = varnic_display_count() > 0 ? varnic_display_count() : 1;
    const int first = worker ? worker->display : 0;
    twin_worker =
        StartFreshWorker((first + 1) % displays, RemainingMs(deadline), task_timeout_ms.load(), true);
    return twin_worker;
}

bool COpenGLEffectEngine::TwinLost(COpenGLEffect* effect)
{
    return effect->twin && effect->twin->graph_worker && effect->twin->graph_worker->Abandoned();
}

int COpenGLEffectEngine::GraphForNextFrame(COpenGLEffect* effect, Clock::time_point deadline)
{
    if (!effect->TakesTwoGraphs() || !effect->initialized) {
        return 0;
    }
    if (!effect->twin) {
        effect->twin = effect->MakeTwin();
        if (!PostTask(WorkerTask::INITIALIZE, effect, nullptr, deadline, 1, true)) {
            // Past the limit the second worker is lost and the frames with
            // it (FramesLost); otherwise one graph serves until InitEffect.
            if (!TwinLost(effect)) {
                DropTwin(effect);
                effect->twin_refused = true;
                kelvo::kelvo_log("SubmitFrame of \"%s\": no second graph could be built; its frames in flight "
                                 "stay on one graph until InitEffect\n",
                                 effect->ShaderPath().c_str());
            }
            return 0;
        }
    }
    return effect->NextGraph();
}

bool COpenGLEffectEngine::DropTwin(COpenGLEffect* effect)
{
    COpenGLEffect* twin = effect->twin;
    if (!twin) {
        return true;
    }
    std::shared_ptr<EngineWorker> graph = twin->graph_worker;
    if (graph && graph->GraphStateFor(effect) == EngineWorker::GRAPH_TASK_STILL_RUNNING) {
        return false;
    }
    // Frames on the second graph are forgotten with it; the order keeps
    // only the first's.
    FlightOrder kept;
    while (effect->flight_order.Count() > 0) {
        if (effect->flight_order.Oldest() == 0) {
            kept.Push(0);
        }
        effect->flight_order.PopOldest();
    }
    effect->flight_order = kept;
    effect->twin = nullptr;
    twin->graph_worker.reset();
    EffectRemains* remains = twin->TakeRemains(false);
    twin->Release();
    if (graph) {
        graph->HandBack(remains);
    } else {
        FreeEffectRemains(remains);
    }
    return true;
}
