// Cost of one task hand-over: a host thread posts a task, the worker wakes,
// runs an empty body and hands control back. This is the fixed overhead every
// InitEffect, DoEffect and effect destruction pays on top of its GL work.
// Target: a median of at most 50 microseconds of real time.
#include "OpenGLEffect.h"
#include "OpenGLEffectEngine.h"

#include <benchmark/benchmark.h>

namespace {

// The task protocol without graph work: the body returns at once.
class EmptyEffect : public COpenGLEffect {
public:
    explicit EmptyEffect(COpenGLEffectEngine* engine) : COpenGLEffect(engine, 4, 4, "empty.glsl") {}
    bool DoEffectInternal() override { return true; }
};

void BM_EmptyTaskRoundTrip(benchmark::State& state)
{
    IOpenGLEffectEngine* engine = nullptr;
    if (QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(&engine) != 0) {
        state.SkipWithError("no engine");
        return;
    }
    EmptyEffect* effect = new EmptyEffect(static_cast<COpenGLEffectEngine*>(engine));
    effect->AddRef();
    unsigned char pixels[4 * 4 * 4];
    for (auto _ : state) {
        if (effect->DoEffect(pixels) != 0) {
            state.SkipWithError("the task failed");
            break;
        }
    }
    effect->Release();
    engine->Release();
}

} // namespace

// The host thread sleeps while the worker runs: real time is what it pays.
BENCHMARK(BM_EmptyTaskRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
