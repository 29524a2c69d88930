// qelfx: a command-line host of the effect library, using only the public
// host interface through the factory.
#include "QelOpenGLEffect.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc == 2 && strcmp(argv[1], "--info") == 0) {
        IOpenGLEffectEngine* engine = nullptr;
        int result = QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(&engine);
        if (result != 0 || !engine) {
            fprintf(stderr, "qelfx: no OpenGL effect engine (0x%x)\n", static_cast<unsigned>(result));
            return 1;
        }
        engine->Release();
        return 0;
    }
    fprintf(stderr, "usage: qelfx --info\n");
    return 2;
}
