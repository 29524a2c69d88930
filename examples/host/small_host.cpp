// A small host of the library: one engine, one effect from a snippet file,
// one RGBA input and one float parameter, a few frames, and the library's
// messages in a log sink of its own.
//
// Build against an installed prefix with CMake (CMakeLists.txt beside this
// file):
//     cmake -S . -B build -DCMAKE_PREFIX_PATH=/path/to/prefix && cmake --build build
// or with pkg-config:
//     c++ -std=c++17 small_host.cpp $(pkg-config --cflags --libs QelOpenGLEffectMgr) -o small_host
// Run it with a snippet file, for example the installed vignette:
//     ./small_host /path/to/prefix/share/QelOpenGLEffectMgr/examples/shaders/vignette.frag

#include "QelOpenGLEffect.h"

#include <clocale>
#include <cstdio>
#include <cwchar>
#include <vector>

// The library's messages, one zero-terminated UTF-32 string per call, from
// the engine's worker thread or the caller's. Defined after including the
// header, which declares it extern "C": so this definition replaces the
// library's own sink (without the header it would be a C++ function that the
// library never calls).
void QXLog(const wchar_t* message)
{
    const size_t length = wcslen(message);
    const bool has_line_end = length > 0 && message[length - 1] == L'\n';
    fprintf(stderr, has_line_end ? "library: %ls" : "library: %ls\n", message);
}

namespace {

const int kWidth = 320;
const int kHeight = 180;

// Runs the snippet over count frames; 0 when every frame was delivered.
int run_vignette(const char* shader_path, const unsigned char* const frames[], int count,
                 std::vector<unsigned char>& output)
{
    IOpenGLEffectEngine* engine = nullptr;
    if (QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(&engine) != 0) {
        return 1;
    }
    IOpenGLEffect* effect = nullptr;
    if (engine->CreateEffect(kWidth, kHeight, shader_path, &effect) != 0) {
        engine->Release();
        return 1;
    }
    const int input = effect->CreateRGBAInput(kWidth, kHeight);
    effect->NewFloatParam("strength", 0.0f);
    int result = (input < 0 || effect->InitEffect() != 0) ? 1 : 0;

    output.assign(size_t(kWidth) * kHeight * 4, 0);
    for (int i = 0; i < count && result == 0; ++i) {
        effect->SetInputRGBData(input, frames[i]); // read during the next DoEffect
        effect->SetFloatParam("strength", float(i + 1) / count);
        result = effect->DoEffect(output.data()); // 0: output holds the frame
    }
    effect->Release(); // releases the GL objects on the engine's thread
    engine->Release();
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    setlocale(LC_ALL, ""); // for %ls of messages beyond ASCII
    if (argc != 2) {
        fprintf(stderr, "usage: %s SNIPPET.frag\n", argv[0]);
        return 2;
    }
    // A flat mid-grey frame: the vignette leaves the centre and darkens the
    // corners.
    std::vector<unsigned char> frame(size_t(kWidth) * kHeight * 4, 128);
    const unsigned char* frames[3] = { frame.data(), frame.data(), frame.data() };
    std::vector<unsigned char> output;
    if (run_vignette(argv[1], frames, 3, output) != 0) {
        fprintf(stderr, "the effect failed\n");
        return 1;
    }
    const unsigned char* centre = &output[(size_t(kHeight / 2) * kWidth + kWidth / 2) * 4];
    const unsigned char* corner = &output[0];
    printf("centre %d %d %d %d, corner %d %d %d %d\n", centre[0], centre[1], centre[2], centre[3], corner[0],
           corner[1], corner[2], corner[3]);
    // At full strength the vignette keeps the centre and darkens the corners.
    return corner[0] < centre[0] ? 0 : 1;
}
