/*
 * Builds a ready effect in a fixed order, leaving what it acquires in an EngineRef whose
 * destructor gives it back, so a failure half way needs no clean-up of its own. The engine comes
 * first, then the effect, its declared parameters and its extension interfaces, then output
 * format, inputs, colour and parameter values, and initialisation last. The library's log is held
 * around engine creation and again from initialisation on, so that it can be shown, thinned or
 * dropped once the outcome is known.
 */
#include "session.h"

#include "QelOpenGLEffect.h"
#include "QelOpenGLEffectEngineForms.h"
#include "QelOpenGLEffectOutput.h"
#include "QelOpenGLEffectRGBAFormats.h"
#include "QelOpenGLEffectYCbCr.h"
#include "colour.h"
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
// Each interface from QueryInterface carries a reference of its own, so these are released beside
// the effect's. Any pointer may be null, as bring_up can stop at any stage.
EngineRef::~EngineRef()
{
    for (IUnknown* face : { static_cast<IUnknown*>(ycbcr), static_cast<IUnknown*>(rgba),
                            static_cast<IUnknown*>(output) }) {
        if (face) {
            face->Release();
        }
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
    // Held because the choice of what to show depends on the result, which is known only after the
    // library has logged.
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
        // errno speaks for open only when fd is negative; a directory or a FIFO opens without
        // error and gets the fixed text.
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

bool make_effect(const Options& options, IOpenGLEffectEngine* engine, IOpenGLEffect** effect)
{
    IOpenGLEffectEngineForms* forms = nullptr;
    if (engine->QueryInterface(IID_IOpenGLEffectEngineForms, reinterpret_cast<void**>(&forms)) != 0) {
        error_message("the library makes no effects from shader files of other forms");
        return false;
    }
    // options.width and options.height must be settled by now: they become the effect's size, and
    // bring_up later sizes the target's buffers by them.
    const int32_t result = forms->CreateEffectFromFile(options.width, options.height, options.shader.c_str(),
                                                       QEL_SHADER_FORM_SNIFF, effect);
    // Needed for the one call alone, and released before the result is tested so that both returns
    // below have let it go.
    forms->Release();
    // A success code with a null effect is a failure too. The pointer is cleared so that
    // EngineRef's destructor finds nothing to release.
    if (result != 0 || !*effect) {
        *effect = nullptr;
        error_message("the effect cannot be created at " + std::to_string(options.width) + "x" +
                      std::to_string(options.height) + " (see the message above)");
        return false;
    }
    return true;
}

// Gathers the names known from the options and from the shader, then looks in the shader's text
// for a used name outside that list. It also ends the hold on the log that bring_up began, so it
// serves both a failed InitEffect and a failed first frame.
void explain_refused_snippet(const Options& options, const Declared& shader)
{
    std::vector<uint8_t> bytes;
    std::string error, option;
    std::vector<std::string> declared;
    for (const Param& param : options.params) {
        declared.push_back(param.name);
    }
    for (const Declared::Parameter& param : shader.parameters) {
        declared.push_back(param.name);
    }
    // A file that can no longer be read gives an empty name, which leads to the library's lines
    // being shown rather than lost.
    const std::string name = read_whole_file(options.shader, &bytes, &error)
                                 ? undeclared_parameter(std::string(bytes.begin(), bytes.end()), declared, &option)
                                 : std::string();
    release_held_log(name.empty() ? Held::SHOW : Held::DROP);
    if (!name.empty()) {
        error_message(options.shader + " uses PREFIX(" + name + "), which no option declares: add " + option);
    }
}

// The exit code is preset to failure, so a plain false needs no more; only the input count and the
// parameter registration replace it. It still says failure when the function returns true, so read
// it only after false.
bool bring_up(Options& options, InputSet& inputs, EngineRef& ref, int* exit_code,
              const std::function<void(IOpenGLEffect*, Options&)>& choose_params, RenderTarget* target,
              const Rendering& rendering)
{
    *exit_code = kExitFailure;
    if (!create_engine(options, &ref.engine) || !make_effect(options, ref.engine, &ref.effect)) {
        return false;
    }
    if (choose_params) {
        choose_params(ref.effect, options);
    }
    if (!read_declared(ref.effect, &ref.declared)) {
        error_message("the effect cannot be created at " + std::to_string(options.width) + "x" +
                      std::to_string(options.height) + " (see the message above)");
        return false;
    }
    // Too few inputs is a usage error, while extra ones pass: a shader that reads 2 is refused
    // with 1 given and accepted with 3.
    if (int(options.inputs.size()) < ref.declared.inputs) {
        *exit_code = usage_error(options.shader + " (" + form_name(ref.declared.form) + " form) reads " +
                                 std::to_string(ref.declared.inputs) + " inputs; " +
                                 std::to_string(options.inputs.size()) + " given");
        return false;
    }
    // Both interfaces are required. If the second is missing, the first is already in ref and is
    // released with it.
    if (ref.effect->QueryInterface(IID_IOpenGLEffectYCbCr, reinterpret_cast<void**>(&ref.ycbcr)) != 0 ||
        ref.effect->QueryInterface(IID_IOpenGLEffectRGBAFormats, reinterpret_cast<void**>(&ref.rgba)) != 0) {
        error_message("the library has no described Y'CbCr inputs or 16-bit RGBA inputs");
        return false;
    }
    // This one is optional: with null, set_up can still give 8-bit RGBA, and refuses 16-bit RGBA
    // or planes that have no fallback.
    if (ref.effect->QueryInterface(IID_IOpenGLEffectOutput, reinterpret_cast<void**>(&ref.output)) != 0) {
        ref.output = nullptr;
    }
    if (target && !target->set_up(rendering, ref.effect, ref.output, options.width, options.height)) {
        return false;
    }
    if (!inputs.attach(options, ref.faces())) {
        return false;
    }
    std::string colour_error;
    if (!apply_colour(ref.effect, options.colour, input_colours(options.colour, options.inputs), &colour_error)) {
        error_message(colour_error);
        return false;
    }
    // Reads options.params, so choose_params has to have filled them by this point.
    if (int code = register_parameters(ref.effect, ref.declared, options.params, options.first_frame, inputs.fps())) {
        *exit_code = code;
        return false;
    }
    // The snippet is compiled here and first run on the first frame: what
    // the library says of it is held until then.
    hold_log();
    // On failure explain_refused_snippet ends the hold before the message below; on success the
    // log is still held when this returns, and frame_loop releases it after the first frame.
    if (ref.effect->InitEffect() != 0) {
        explain_refused_snippet(options, ref.declared);
        error_message("the effect cannot be initialised");
        return false;
    }
    return true;
}

} // namespace qelfx
