// The worker thread: launching it, its start-up (the first worker's bring-up
// or a fresh context on a display), the task loop (take, run, finish) and
// its end. Its states, locks and their order are drawn in EngineWorker.h.
#ifndef QEL_WORKER_LOOP_H
#define QEL_WORKER_LOOP_H

#include "EngineWorker.h"

#include <cstdint>
#include <functional>
#include <memory>

// Starts worker on a detached thread of its own; false (logged) when no
// thread could be made, and then nothing will ever signal its start-up.
bool LaunchWorker(const std::shared_ptr<EngineWorker>& worker);

// Host thread, under the engine's task lock. A fresh worker on a free
// display near preferred_display, waited for at most wait_ms (its start-up
// counts against the call's limit, limit_ms, which the log names); null
// (logged) at the bound on abandoned workers, when every display runs a
// stuck task, or when it does not start in time (it is abandoned then).
// second: the worker for the effects' second graphs (started without a
// log line).
std::shared_ptr<EngineWorker> StartFreshWorker(int preferred_display, unsigned wait_ms, unsigned limit_ms,
                                               bool second = false);

// The first worker's bring-up, and the reference its starter's object takes
// (under the worker's mutex) and drops again when the start-up ends late.
struct FirstStartUp {
    std::function<int32_t()> bring_up;
    std::function<void()> hold_starter;
    std::function<void()> drop_starter;
};
// Host thread, the factory's. Starts the first worker and waits for its
// start-up for at most limit_ms: its result, with *started set when it
// serves; QEL_E_GL_BRINGUP when no thread could be made or at the limit
// (logged; the late worker ends on its own).
int32_t StartFirstWorker(const FirstStartUp& start_up, unsigned limit_ms, std::shared_ptr<EngineWorker>* started);

#endif
