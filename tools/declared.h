// What qelfx does with the parameters a shader declares: --describe prints
// them, and a run registers the options' values over the declared defaults.
// The shader's form (snippet, gl-transitions, Shadertoy, ISF) is told by the
// library from the file (IOpenGLEffectEngineForms); what it declares is read
// through the effect's IOpenGLEffectParameters.
#ifndef QELFX_TOOLS_DECLARED_H
#define QELFX_TOOLS_DECLARED_H

#include "QelOpenGLEffect.h"
#include "options.h"

#include <string>
#include <vector>

namespace qelfx {

struct Declared {
    int form = 0;   // QEL_SHADER_FORM_*
    int inputs = 0; // the inputs the shader reads; 0 for a snippet
    struct Parameter {
        std::string name;
        Param::Kind kind;
    };
    std::vector<Parameter> parameters;
};

// The form's name as --describe prints it: "snippet", "gl-transitions", ...
const char* form_name(int form);

// Reads what the effect declares; false (nothing read) when the library
// offers no IOpenGLEffectParameters.
bool read_declared(IOpenGLEffect* effect, Declared* out);

// --describe: brings the engine up, makes the effect from options.shader at
// options' size (1 x 1 when none is given) and prints its form and every
// declared parameter, one a line, in the declaration syntax. The exit code.
int describe_shader(const Options& options);

// Registers every option's parameter (evaluated at first_frame) and then
// every declared one the options left, with its default. An option of a
// declared name sets that parameter and must be of its kind; a frame
// number given to an int parameter counts as an int. 0, or the exit code
// after the message.
int register_parameters(IOpenGLEffect* effect, const Declared& declared, std::vector<Param>& params,
                        long first_frame, double fps);

// The option's value through Set*Param of its kind.
void set_param(IOpenGLEffect* effect, Param& p);

} // namespace qelfx

#endif
