// A host that calls exit() while another thread renders frames, run by
// engine_timeout_test: the process must end with exit()'s status, whatever
// the worker is doing at that moment.
//
//   engine_exit_probe <milliseconds>          a second thread renders, the
//                                             main thread calls exit(7) after
//                                             that long
//   engine_exit_probe <milliseconds> thread   the main thread renders until
//                                             a frame fails and then returns
//                                             1 from main, as a host's frame
//                                             loop would; a second thread,
//                                             started with the engine, calls
//                                             exit(7) after that long
//   engine_exit_probe <milliseconds> flight   as the first form, the second
//                                             thread keeping two frames in
//                                             flight (submit, collect the
//                                             oldest, submit)
#include "OpenGLEffect.h"
#include "OpenGLEffectEngine.h"
#include "QelOpenGLEffectInFlight.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

const char kShader[] = R"(
vec4 FUNCNAME(vec2 tc) {
    vec4 sum = vec4(0.0);
    for (int i = 0; i < 16; ++i) {
        sum += INPUT(tc + vec2(float(i) * 0.001, 0.0));
    }
    return sum / 16.0;
}
)";

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && !(argc == 3 && (strcmp(argv[2], "thread") == 0 || strcmp(argv[2], "flight") == 0))) {
        fprintf(stderr, "usage: engine_exit_probe <milliseconds> [thread|flight]\n");
        return 2;
    }
    const int delay_ms = atoi(argv[1]);
    const bool exit_from_thread = argc == 3 && strcmp(argv[2], "thread") == 0;
    const bool in_flight = argc == 3 && strcmp(argv[2], "flight") == 0;
    static std::atomic<int> frames(0);
    char path[] = "/tmp/engine_exit_probe_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0 || write(fd, kShader, sizeof(kShader) - 1) != static_cast<ssize_t>(sizeof(kShader) - 1)) {
        return 3;
    }
    close(fd);

    IOpenGLEffectEngine* engine = nullptr;
    if (QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(&engine) != 0) {
        return 4;
    }
    if (exit_from_thread) {
        // Once the engine runs, so that exit() may come during the first
        // InitEffect and frame too.
        std::thread exiter([delay_ms]() {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            printf("%d frames rendered\n", frames.load());
            fflush(stdout);
            exit(7);
        });
        exiter.detach();
    }
    const int kSize = 256;
    IOpenGLEffect* effect = nullptr;
    if (engine->CreateEffect(kSize, kSize, path, &effect) != 0 || effect->CreateRGBAInput(kSize, kSize) != 0) {
        return 5;
    }
    // Buffers that outlive exit()'s teardown, as a host's frame buffers
    // would: static objects made now would be destroyed before the engine's
    // exit handler runs, while the worker may still write into them.
    unsigned char* input = new unsigned char[kSize * kSize * 4];
    unsigned char* output = new unsigned char[kSize * kSize * 4];
    for (int i = 0; i < kSize * kSize * 4; ++i) {
        input[i] = static_cast<unsigned char>(i % 251);
    }
    effect->SetInputRGBData(0, input);
    if (effect->InitEffect() != 0 || effect->DoEffect(output) != 0) {
        return exit_from_thread ? 1 : 6;
    }
    unlink(path);

    ++frames;
    if (exit_from_thread) {
        while (effect->DoEffect(output) == 0) {
            ++frames;
        }
        return 1;
    }
    if (in_flight) {
        IOpenGLEffectInFlight* flight = nullptr;
        if (effect->QueryInterface(IID_IOpenGLEffectInFlight, reinterpret_cast<void**>(&flight)) != 0) {
            return 8;
        }
        unsigned char* second = new unsigned char[kSize * kSize * 4];
        std::thread host([flight, output, second]() {
            unsigned char* buffers[2] = { output, second };
            for (int n = 0;; ++n) {
                int setting = 0, count = 0;
                flight->GetFramesInFlight(&setting, &count);
                if (count == setting) {
                    unsigned char* collected = nullptr;
                    if (flight->CollectFrame(&collected) == 0) {
                        ++frames;
                    }
                }
                flight->SubmitFrame(buffers[n % 2]);
            }
        });
        host.detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        printf("%d frames rendered\n", frames.load());
        fflush(stdout);
        exit(7);
    }
    std::thread host([effect, output]() {
        for (;;) {
            if (effect->DoEffect(output) == 0) {
                ++frames;
            }
        }
    });
    host.detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    printf("%d frames rendered\n", frames.load());
    fflush(stdout);
    exit(7);
}
