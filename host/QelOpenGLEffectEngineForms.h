// Effects from the shader forms people already have: an extension of the
// engine that makes an effect from a gl-transitions file, a Shadertoy
// shader (one pass) or an ISF file (one pass), as well as from a snippet.
// Reached through the engine's QueryInterface with
// IID_IOpenGLEffectEngineForms; its QueryInterface, AddRef and Release are
// the engine's own.
//
// The file is read and translated into the snippet form when the effect is
// made, on the caller's thread; a later change of the file changes nothing.
// The effect's IOpenGLEffectParameters then tells the form, the inputs to
// create and the parameters, which are registered already with their
// defaults (set them with Set*Param). The coordinates the forms' code sees
// count from the bottom row up, as in the tools they come from: the host's
// first row is their top row. Compile errors name the lines of the file as
// the user wrote it.
#ifndef QEL_OPENGL_EFFECT_ENGINE_FORMS_H
#define QEL_OPENGL_EFFECT_ENGINE_FORMS_H

#include "QelOpenGLEffect.h"
#include "QelOpenGLEffectParameters.h"

#include <stdint.h>

// The form for CreateEffectFromFile to tell from the file itself.
enum { QEL_SHADER_FORM_SNIFF = -1 };

extern "C++" {
extern const GUID IID_IOpenGLEffectEngineForms;
}

class IOpenGLEffectEngineForms : public IUnknown {
public:
    // As CreateEffect, for a file of that form (QEL_SHADER_FORM_*, or
    // QEL_SHADER_FORM_SNIFF). 0 with *out set; 1 with *out null and one log
    // line for a file that cannot be read, an unknown form, or a file that
    // declares what the library cannot do (ISF PASSES, PERSISTENT buffers,
    // audio inputs; Shadertoy buffers, cube maps, audio), which is named;
    // CreateEffect's own refusals otherwise.
    virtual int32_t CreateEffectFromFile(int width, int height, const char* path, int32_t form,
                                         IOpenGLEffect** out) = 0;
    // The form of the file at path as CreateEffectFromFile would tell it
    // (docs/host-api.md says how); -1 with a log line when it cannot be read.
    virtual int32_t SniffShaderForm(const char* path) = 0;
};

#endif
