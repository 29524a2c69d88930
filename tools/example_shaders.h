// The example snippets installed with the library, found by name.
#ifndef QELFX_EXAMPLE_SHADERS_H
#define QELFX_EXAMPLE_SHADERS_H

#include <string>

namespace qelfx {

// The path to hand to the library for a -s argument. An argument that names
// a readable file, or that looks like a path (a '/' in it), is used as it
// stands. A bare name such as "vignette" or "vignette.frag" that is no file
// here is looked up among the installed examples: first in
// share/QelOpenGLEffectMgr/examples/shaders beside the running program's
// prefix (program_path's ../share), then in the data directory this program
// was configured to install into. Anything not found comes back unchanged,
// for the caller's own "cannot read" message.
std::string resolve_example_shader(const std::string& argument, const std::string& program_path);

// The running program's own path (from /proc/self/exe), empty if unknown.
std::string running_program_path();

} // namespace qelfx

#endif
