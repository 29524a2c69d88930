// A process of its own for engine start-ups that fail, run by engine_test:
// the test programs' shared main makes a GL context before any test, which
// is exactly what these cases must not have.
//
//   engine_startup_probe no-driver   run with an environment in which no GL
//                                    driver loads
//   engine_startup_probe no-thread   the address space is limited so that no
//                                    worker thread (no stack) can be made
//   engine_startup_probe slow-start  the GL bring-up blocks until the first
//                                    factory call has returned; then the
//                                    factory is called again once the late
//                                    start-up has ended
//   engine_startup_probe fork-fresh  forks before any engine exists; the
//                                    child makes one and renders a frame
//
// Prints one line per result to stdout; the library's log goes to stderr
// through the default QXLog.
#include "OpenGLEffect.h"
#include "OpenGLEffectEngine.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// While set, the GL bring-up blocks as a driver that never returns would.
std::atomic<bool> g_block_bring_up(false);

// Leaves room for small allocations but none for a thread stack of 8 MiB.
bool limit_address_space()
{
    FILE* statm = fopen("/proc/self/statm", "r");
    if (!statm) {
        return false;
    }
    unsigned long pages = 0;
    int read = fscanf(statm, "%lu", &pages);
    fclose(statm);
    if (read != 1) {
        return false;
    }
    rlimit limit;
    limit.rlim_cur = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (4u << 20);
    limit.rlim_max = RLIM_INFINITY;
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

int slow_start()
{
    g_block_bring_up = true;
    IOpenGLEffectEngine* engine = nullptr;
    auto start = std::chrono::steady_clock::now();
    int32_t result = QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(&engine);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    printf("factory 1: 0x%x stored=%s ms=%.0f\n", static_cast<unsigned>(result), engine ? "something" : "nothing",
           ms);
    fflush(stdout);
    g_block_bring_up = false;
    // The late start-up ends (its bring-up fails now) and drops the refused
    // engine; the next factory call starts afresh.
    for (int i = 0; i < 3000 && COpenGLEffectEngine::AbandonedWorkers() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    printf("singleton after the late start-up: %s\n", s_pQelOpenGlEffectEngine ? "engine" : "null");
    // A real bring-up this time, under a sanitizer or on a loaded machine too.
    setenv("QEL_OPENGL_EFFECT_TASK_TIMEOUT_MS", "60000", 1);
    result = QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(&engine);
    printf("factory 2: 0x%x\n", static_cast<unsigned>(result));
    if (result == 0) {
        printf("engine Release: %d\n", engine->Release());
    }
    return 0;
}

// A process that never started an engine forks: the child's engine is as
// any other.
int fork_fresh()
{
    const pid_t child = fork();
    if (child < 0) {
        return 3;
    }
    if (child == 0) {
        char path[] = "/tmp/engine_startup_probe_XXXXXX";
        static const char kShader[] = "vec4 FUNCNAME(vec2 tc) { return INPUT(tc); }\n";
        const int fd = mkstemp(path);
        if (fd < 0 || write(fd, kShader, sizeof(kShader) - 1) != static_cast<ssize_t>(sizeof(kShader) - 1)) {
            _exit(3);
        }
        close(fd);
        IOpenGLEffectEngine* engine = nullptr;
        const int32_t made = QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(&engine);
        int init = -1, frame = -1;
        if (made == 0) {
            IOpenGLEffect* effect = nullptr;
            unsigned char input[4 * 4 * 4] = {}, output[4 * 4 * 4] = {};
            if (engine->CreateEffect(4, 4, path, &effect) == 0 && effect->CreateRGBAInput(4, 4) == 0) {
                effect->SetInputRGBData(0, input);
                init = effect->InitEffect();
                frame = effect->DoEffect(output);
                effect->Release();
            }
            engine->Release();
        }
        unlink(path);
        printf("child: factory 0x%x InitEffect %d DoEffect %d\n", static_cast<unsigned>(made), init, frame);
        fflush(stdout);
        _exit(0);
    }
    int status = 0;
    for (int i = 0; i < 3000; ++i) {
        if (waitpid(child, &status, WNOHANG) == child) {
            printf("child exit: %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    printf("child blocked\n");
    return 0;
}

} // namespace

// Stands in for libvarnic's: blocks while asked to, then fails; otherwise
// the real bring-up.
extern "C" int initgl(void)
{
    if (g_block_bring_up.load()) {
        while (g_block_bring_up.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return 1;
    }
    using InitGl = int (*)(void);
    static InitGl real = reinterpret_cast<InitGl>(dlsym(RTLD_NEXT, "initgl"));
    return real ? real() : 1;
}

int main(int argc, char** argv)
{
    if (argc == 2 && strcmp(argv[1], "slow-start") == 0) {
        return slow_start();
    }
    if (argc == 2 && strcmp(argv[1], "fork-fresh") == 0) {
        return fork_fresh();
    }
    if (argc != 2 || (strcmp(argv[1], "no-driver") != 0 && strcmp(argv[1], "no-thread") != 0)) {
        fprintf(stderr, "usage: engine_startup_probe no-driver|no-thread|slow-start|fork-fresh\n");
        return 2;
    }
    if (strcmp(argv[1], "no-thread") == 0 && !limit_address_space()) {
        printf("cannot limit the address space\n");
        return 3;
    }
    for (int call = 1; call <= 2; ++call) {
        IOpenGLEffectEngine* engine = reinterpret_cast<IOpenGLEffectEngine*>(&call);
        auto start = std::chrono::steady_clock::now();
        int32_t result = QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(&engine);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        printf("factory %d: 0x%x stored=%s ms=%.0f\n", call, static_cast<unsigned>(result),
               engine == reinterpret_cast<IOpenGLEffectEngine*>(&call) ? "nothing" : "something", ms);
    }
    fflush(stdout);

    // The refused engine stays in the singleton; its tasks are refused at
    // once instead of waiting for a worker that is not there.
    COpenGLEffectEngine* failed = s_pQelOpenGlEffectEngine;
    if (!failed) {
        printf("no engine in the singleton\n");
        return 0;
    }
    printf("start-up result: 0x%x\n", static_cast<unsigned>(failed->InitialIsSuccess()));
    IOpenGLEffect* refused = nullptr;
    printf("CreateEffect: %d\n", failed->CreateEffect(4, 4, "none.glsl", &refused));
    COpenGLEffect* effect = new COpenGLEffect(failed, 4, 4, "none.glsl");
    effect->AddRef();
    unsigned char pixels[4 * 4 * 4];
    printf("InitEffect: %d\n", effect->InitEffect());
    printf("DoEffect: %d\n", effect->DoEffect(pixels));
    // The last effect reference was the engine's only one.
    printf("effect Release: %d\n", effect->Release());
    printf("singleton after: %s\n", s_pQelOpenGlEffectEngine ? "engine" : "null");
    return 0;
}
