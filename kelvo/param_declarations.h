// Parameters a snippet declares in its own text, in line comments, so that
// the snippet stays valid GLSL and a host can list its parameters (with
// their defaults, ranges and labels) without parsing the shader:
//
//   // @param float strength = 0.5 min 0 max 1 step 0.01 label "Strength"
//   // @param vec3 tint = (1.0, 0.9, 0.8) label "Tint"
//   // @param int taps = 3 min 1 max 8
//
// A declaration is a line whose comment text starts with "@param": a kind
// (float, int, vec2, vec3, vec4), a name, then optionally "= value" and the
// attributes min, max and step (each a value) and label (a text in double
// quotes), in any order. A value is a number, or a list in parentheses with
// one number per component, optionally after the kind's constructor name
// ("vec3(1, 0.9, 0.8)"); a single number stands for every component. int
// values are whole numbers. Without "=" the default is 0; without label the
// label is the name.
//
// A declaration that does not parse is skipped with one message naming the
// file, the line and what was expected; the others still count. Pure
// functions, no GL, any thread.
#ifndef KELVO_PARAM_DECLARATIONS_H
#define KELVO_PARAM_DECLARATIONS_H

#include <string>
#include <vector>

namespace kelvo {

enum class ParamKind { FLOAT, INT, VEC2, VEC3, VEC4 };

// The number of floats (or ints) a value of kind holds: 1 to 4.
unsigned param_components(ParamKind kind);
// "float", "int", "vec2", "vec3", "vec4".
const char* param_kind_name(ParamKind kind);
// False when name is none of the five kinds.
bool param_kind_from_name(const std::string& name, ParamKind* kind);

struct DeclaredParameter {
    // The value follows the output's size (a ratio, a resolution) when the
    // host does not set it: default_value then holds what the size gives.
    static const unsigned kFromOutputSize = 1;
    // The host moves it from frame to frame (a time, a frame number).
    static const unsigned kHostAnimated = 2;

    std::string name;
    ParamKind kind = ParamKind::FLOAT;
    // Components past param_components(kind) are 0. int values are whole
    // numbers of at most 2^24 in magnitude, which a float holds exactly.
    float default_value[4] = {};
    float minimum[4] = {};
    float maximum[4] = {};
    float step[4] = {};
    bool has_minimum = false;
    bool has_maximum = false;
    bool has_step = false;
    std::string label;
    // 1-based line of the declaration in the file the user wrote; 0 for a
    // parameter the library adds.
    unsigned line = 0;
    unsigned flags = 0;
};

// The most parameters of one kind an effect holds.
const unsigned kMaxDeclaredPerKind = 12;

// The declarations of text in line order. Every declaration that is
// skipped adds one message "<path>:<line>: parameter declaration skipped:
// expected ..." to errors (when given). Skipped too: a name declared
// before, one that is no GLSL identifier, one starting with "gl_", the
// name offset (the library's own), a minimum above the maximum, and a
// thirteenth declaration of one kind.
std::vector<DeclaredParameter> parse_param_declarations(const std::string& text, const std::string& path,
                                                        std::vector<std::string>* errors);

// Reads a value of kind from text at *pos: a number, true or false (as 1
// and 0), or a parenthesised list after an optional GLSL constructor name
// (vec3, ivec2, bvec4, float, int, bool); a single number fills every
// component. Blanks before it are skipped. On success *pos is past the value. On failure, *expected says
// what was expected and *pos is where.
bool read_param_value(const std::string& text, size_t* pos, ParamKind kind, float out[4], std::string* expected);

// Whether name may be a parameter: a GLSL identifier not starting with
// "gl_", without "__", not a GLSL keyword of a type.
bool is_param_identifier(const std::string& name);

} // namespace kelvo

#endif
