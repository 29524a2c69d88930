#include "session.h"

#include "QelOpenGLEffect.h"
#include "QelOpenGLEffectYCbCr.h"
#include "console.h"
#include "image_io.h"
#include "snippet_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace qelfx {
namespace {

int32_t add_param(IOpenGLEffect* effect, Param& p)
{
    switch (p.kind) {
    case Param::FLOAT:
        return effect->NewFloatParam(p.name.c_str(), p.values[0]);
    case Param::INT:
        return effect->NewIntParam(p.name.c_str(), p.int_value);
    case Param::VEC2:
        return effect->NewVec2Param(p.name.c_str(), p.values);
    case Param::VEC3:
        return effect->NewVec3Param(p.name.c_str(), p.values);
    case Param::VEC4:
        return effect->NewVec4Param(p.name.c_str(), p.values);
    }
    return 1;
}

} // namespace

EngineRef::~EngineRef()
{
    if (ycbcr) {
        ycbcr->Release();
    }
    if (effect) {
        effect->Release();
    }
    if (engine) {
        engine->Release();
    }
}

bool create_engine(const Options& options, IOpenGLEffectEngine** engine)
{
    hold_log();
    int32_t result = QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(engine);
    release_held_log(options.verbose || result != 0 ? Held::SHOW : Held::SHOW_WARNINGS);
    if (result != 0 || !*engine) {
        *engine = nullptr;
        char code[16];
        snprintf(code, sizeof(code), "0x%x", static_cast<unsigned>(result));
        error_message(std::string("no OpenGL effect engine (") + code + ")");
        return false;
    }
    return true;
}

// Opened without blocking, so that a FIFO does not wait here for a writer;
// the library takes regular files alone.
bool shader_readable(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const std::string reason = fd < 0 ? strerror(errno) : "not a regular file";
        if (fd >= 0) {
            close(fd);
        }
        error_message("cannot read shader " + path + ": " + reason);
        return false;
    }
    close(fd);
    return true;
}

void set_param(IOpenGLEffect* effect, Param& p)
{
    switch (p.kind) {
    case Param::FLOAT:
        effect->SetFloatParam(p.name.c_str(), p.values[0]);
        break;
    case Param::INT:
        effect->SetIntParam(p.name.c_str(), p.int_value);
        break;
    case Param::VEC2:
        effect->SetVec2Param(p.name.c_str(), p.values);
        break;
    case Param::VEC3:
        effect->SetVec3Param(p.name.c_str(), p.values);
        break;
    case Param::VEC4:
        effect->SetVec4Param(p.name.c_str(), p.values);
        break;
    }
}

void explain_refused_snippet(const Options& options)
{
    std::vector<uint8_t> bytes;
    std::string error, option;
    std::vector<std::string> declared;
    for (const Param& param : options.params) {
        declared.push_back(param.name);
    }
    const std::string name = read_whole_file(options.shader, &bytes, &error)
                                 ? undeclared_parameter(std::string(bytes.begin(), bytes.end()), declared, &option)
                                 : std::string();
    release_held_log(name.empty() ? Held::SHOW : Held::DROP);
    if (!name.empty()) {
        error_message(options.shader + " uses PREFIX(" + name + "), which no option declares: add " + option);
    }
}

bool bring_up(Options& options, InputSet& inputs, EngineRef& ref, int* exit_code)
{
    *exit_code = kExitFailure;
    const int width = options.width, height = options.height;
    if (!create_engine(options, &ref.engine)) {
        return false;
    }
    if (ref.engine->CreateEffect(width, height, options.shader.c_str(), &ref.effect) != 0 || !ref.effect) {
        ref.effect = nullptr;
        error_message("the effect cannot be created at " + std::to_string(width) + "x" + std::to_string(height));
        return false;
    }
    if (ref.effect->QueryInterface(IID_IOpenGLEffectYCbCr, reinterpret_cast<void**>(&ref.ycbcr)) != 0) {
        ref.ycbcr = nullptr;
        error_message("the library has no described Y'CbCr inputs");
        return false;
    }
    if (!inputs.attach(options, ref.effect, ref.ycbcr)) {
        return false;
    }
    for (Param& param : options.params) {
        param.evaluate(options.first_frame, inputs.fps());
        if (add_param(ref.effect, param) != 0) {
            *exit_code = usage_error("parameter " + param.name + " refused (see the message above)");
            return false;
        }
    }
    // The snippet is compiled here and first run on the first frame: what
    // the library says of it is held until then.
    hold_log();
    if (ref.effect->InitEffect() != 0) {
        explain_refused_snippet(options);
        error_message("the effect cannot be initialised");
        return false;
    }
    return true;
}

} // namespace qelfx
