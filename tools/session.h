// The effect of one qelfx run: the engine, the effect made from the snippet
// with the run's inputs and parameters, initialised and ready to render.
// A plain run builds it once; --watch and --preview build it again on every
// change of the files, and the preview sets parameters on it between
// frames. Messages are qelfx's own lines on standard error. Main thread.
#ifndef QELFX_TOOLS_SESSION_H
#define QELFX_TOOLS_SESSION_H

#include "declared.h"
#include "inputs.h"
#include "options.h"
#include "render_target.h"
#include "writers.h"

#include <functional>
#include <string>

class IOpenGLEffectEngine;
class IOpenGLEffect;
class IOpenGLEffectOutput;
class IOpenGLEffectRGBAFormats;
class IOpenGLEffectYCbCr;

namespace qelfx {

struct EngineRef {
    IOpenGLEffectEngine* engine = nullptr;
    IOpenGLEffect* effect = nullptr;
    IOpenGLEffectYCbCr* ycbcr = nullptr;
    IOpenGLEffectRGBAFormats* rgba = nullptr;
    IOpenGLEffectOutput* output = nullptr; // null when the library has no output extension
    Declared declared;
    EffectFaces faces() const { return EffectFaces{ effect, ycbcr, rgba }; }
    EngineRef() = default;
    EngineRef(const EngineRef&) = delete;
    EngineRef& operator=(const EngineRef&) = delete;
    // The effect holds a reference on the engine: it goes first.
    ~EngineRef();
};

// The engine, its capability report shown only with --verbose (warnings
// always); false after the message.
bool create_engine(const Options& options, IOpenGLEffectEngine** engine);

// The library reads the shader only at InitEffect; false after the message
// when it cannot be read.
bool shader_readable(const std::string& path);

// The effect of options.shader at options' size, of whatever form the
// file is in, not yet initialised; false after the message.
bool make_effect(const Options& options, IOpenGLEffectEngine* engine, IOpenGLEffect** effect);

// The engine, the effect and its inputs and parameters, initialised; false
// after the message (*exit_code set). What the library says of the snippet
// is held until the first frame has rendered (or failed): release it with
// release_held_log().
// choose_params, when given, is called with the effect made (not yet
// initialised) before any parameter is registered, to set options.params
// from what the effect declares. target, when given, is set up for
// rendering before the inputs are made; without it the effect renders
// 8-bit RGBA.
bool bring_up(Options& options, InputSet& inputs, EngineRef& ref, int* exit_code,
              const std::function<void(IOpenGLEffect*, Options&)>& choose_params = nullptr,
              RenderTarget* target = nullptr, const Rendering& rendering = Rendering());

// After the library refused the snippet: a parameter it uses that neither
// an option nor the shader declares is said in one line, in place of the
// compiler's; anything else is left to the library's own lines.
void explain_refused_snippet(const Options& options, const Declared& shader);

} // namespace qelfx

#endif
