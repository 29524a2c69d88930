// A plug-in style host: nothing linked, the library loaded with dlopen and
// the factory found by its unmangled name. Renders one frame through the
// snippet given on the command line and checks it.
//   dlopen_host LIBRARY SNIPPET
#include <QelOpenGLEffectMgr/QelOpenGLEffect.h>

#include <dlfcn.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: dlopen_host LIBRARY SNIPPET\n");
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "dlopen_host: %s\n", dlerror());
        return 1;
    }
    QelCreateEngineInstanceFn create =
        reinterpret_cast<QelCreateEngineInstanceFn>(dlsym(library, "CreateQelOpenGLEffectEngineInstance"));
    if (!create) {
        fprintf(stderr, "dlopen_host: %s\n", dlerror());
        return 1;
    }
    IOpenGLEffectEngine* engine = nullptr;
    if (create(nullptr) != static_cast<int32_t>(0x80000005u) || create(&engine) != 0 || !engine) {
        fprintf(stderr, "dlopen_host: no engine\n");
        return 1;
    }
    int status = 1;
    IOpenGLEffect* effect = nullptr;
    if (engine->CreateEffect(8, 8, argv[2], &effect) == 0 && effect) {
        std::vector<unsigned char> input(8 * 8 * 4, 200), output(8 * 8 * 4, 0);
        const int index = effect->CreateRGBAInput(8, 8);
        effect->NewFloatParam("strength", 0.0f);
        if (index == 0 && effect->InitEffect() == 0 && effect->SetInputRGBData(index, input.data()) == 0 &&
            effect->DoEffect(output.data()) == 0) {
            // Strength 0 leaves every pixel as it was.
            status = output == input ? 0 : 1;
            if (status != 0) {
                fprintf(stderr, "dlopen_host: first pixel %d %d %d %d\n", output[0], output[1], output[2],
                        output[3]);
            }
        }
        effect->Release();
    }
    engine->Release();
    dlclose(library);
    if (status == 0) {
        printf("dlopen_host: ok\n");
    }
    return status;
}
