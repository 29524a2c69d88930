// What qelfx reads in a snippet itself, to say in one line what the
// compiler would say in several: the host parameters it uses, PREFIX(name),
// that neither an option nor the snippet declares. Text only; nothing is
// compiled, so this is asked only once the library has refused the snippet.
#ifndef QELFX_TOOLS_SNIPPET_CHECK_H
#define QELFX_TOOLS_SNIPPET_CHECK_H

#include <string>
#include <vector>

namespace qelfx {

// The first PREFIX(name) of text (comments left out) whose name is not in
// declared, is not one the library declares itself, and is not declared in
// the snippet (a type or qualifier before it); empty when there is none.
// *option is the option that would declare it, of the kind its use
// suggests: "--vec3 tint=A,B,C" after a three-letter swizzle, else
// "--float name=VALUE".
std::string undeclared_parameter(const std::string& text, const std::vector<std::string>& declared,
                                 std::string* option);

} // namespace qelfx

#endif
