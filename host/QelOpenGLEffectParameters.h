// The parameters an effect's shader declares in its own text: an extension
// of the effect object for hosts that build controls for a shader without
// parsing GLSL. Reached with QueryInterface(IID_IOpenGLEffectParameters,
// ...) on an IOpenGLEffect.
//
// A snippet declares its parameters in line comments,
//   // @param float strength = 0.5 min 0 max 1 step 0.01 label "Strength"
// (docs/host-api.md gives the whole syntax). An effect created from a
// gl-transitions, Shadertoy or ISF file (IOpenGLEffectEngineForms) declares
// what its form declares, plus the parameters the form's host sets (a
// transition's progress, a time, a frame number, a resolution).
//
// All calls run on the host's thread and do no GL work. The snippet file of
// an effect made by CreateEffect is read and its declarations parsed at the
// first call that needs them, once; a declaration that does not parse is
// one log line naming the file, its line and what was expected.
#ifndef QEL_OPENGL_EFFECT_PARAMETERS_H
#define QEL_OPENGL_EFFECT_PARAMETERS_H

#include "QelOpenGLEffect.h"

#include <stdint.h>

// The kind of a parameter, and the New*Param call that registers it.
enum {
    QEL_PARAM_FLOAT = 0, // NewFloatParam
    QEL_PARAM_INT = 1,   // NewIntParam
    QEL_PARAM_VEC2 = 2,  // NewVec2Param
    QEL_PARAM_VEC3 = 3,  // NewVec3Param
    QEL_PARAM_VEC4 = 4,  // NewVec4Param
};

// Flags of a declared parameter.
enum {
    // Its default follows the effect's output size (a width-over-height
    // ratio, a resolution); the default reported is what the size gives.
    QEL_PARAM_FROM_OUTPUT_SIZE = 1,
    // The form expects the host to move it from frame to frame (a time, a
    // frame number, a transition's progress).
    QEL_PARAM_HOST_ANIMATED = 2,
};

// The form of the shader file an effect was made from.
enum {
    QEL_SHADER_FORM_SNIPPET = 0,       // vec4 FUNCNAME(vec2 tc), CreateEffect's form
    QEL_SHADER_FORM_GL_TRANSITION = 1, // vec4 transition(vec2 uv)
    QEL_SHADER_FORM_SHADERTOY = 2,     // void mainImage(out vec4, in vec2), one pass
    QEL_SHADER_FORM_ISF = 3,           // a JSON header and main(), one pass
};

// One declared parameter. size is set by the caller to
// sizeof(QelDeclaredParameter); the library writes the rest.
struct QelDeclaredParameter {
    uint32_t size;
    int32_t kind;  // QEL_PARAM_*
    int32_t flags; // QEL_PARAM_FROM_OUTPUT_SIZE | QEL_PARAM_HOST_ANIMATED
    // Components past the kind's count are 0. An int parameter's values are
    // whole numbers of at most 2^24 in magnitude.
    float default_value[4];
    float minimum[4];
    float maximum[4];
    float step[4];
    // Whether minimum, maximum and step were declared (1) or not (0).
    int32_t has_minimum;
    int32_t has_maximum;
    int32_t has_step;
    // 1-based line of the declaration in the file the user wrote; 0 for a
    // parameter the form's host sets.
    int32_t line;
    // Zero-terminated UTF-8, owned by the effect and valid until its last
    // Release. The name is the one New*Param and Set*Param take.
    const char* name;
    const char* label;
};

extern "C++" {
extern const GUID IID_IOpenGLEffectParameters;
}

class IOpenGLEffectParameters : public IUnknown {
public:
    // QEL_SHADER_FORM_* of the file the effect was made from.
    virtual int32_t GetShaderForm() = 0;

    // How many inputs the shader reads: a transition's two plus its further
    // images, a Shadertoy shader's highest iChannel plus one, an ISF file's
    // image inputs; 0 for a snippet (it reads what the host creates). The
    // host creates the inputs in that order.
    virtual int32_t GetDeclaredInputCount() = 0;

    // The number of declared parameters (0 for a file that cannot be read).
    virtual int32_t GetDeclaredParameterCount() = 0;

    // Declared parameter index (0 to count - 1) in declaration order, the
    // form's host-set ones first. 0x80000005 for a null out; 1 for an index
    // outside the range or a size below sizeof(QelDeclaredParameter),
    // nothing written.
    virtual int32_t GetDeclaredParameter(int index, QelDeclaredParameter* out) = 0;

    // Registers every declared parameter with its default through the
    // New*Param call of its kind; a name the host registered already keeps
    // its value. 0 when every declared parameter is registered now; 1 (each
    // failure logged by New*Param) when one could not be, or after
    // InitEffect built the graph. A second call changes nothing.
    virtual int32_t RegisterDeclaredParameters() = 0;
};

#endif
