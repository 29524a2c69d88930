/*
 * Turns the @param comments of a shader text into a list of parameters. parse_param_declarations
 * splits the text into lines and hands a marked one to parse_declaration, which reads kind and
 * name and then the optional clauses; values go through read_param_value and from there to
 * read_number. The readers advance a position past what they took. On failure they give back what
 * they expected and where, and parse_param_declarations makes one message of it and goes on with
 * the next line.
 */
#include "kelvo/param_declarations.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

namespace kelvo {

namespace {

// Both tables are indexed by the integer value of a ParamKind, and param_kind_from_name casts an
// index back, so their order has to follow the enumerators.
const char* const kKindNames[] = { "float", "int", "vec2", "vec3", "vec4" };
const unsigned kKindComponents[] = { 1, 1, 2, 3, 4 };

// Whole numbers an int parameter may hold: a float stores them exactly.
const double kLargestInt = 16777216.0;

// The ranges are spelled out so that the answer does not depend on the locale, and bytes outside
// ASCII never count as letters.
bool is_identifier_start(char c)
{
    return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_identifier_char(char c)
{
    return is_identifier_start(c) || (c >= '0' && c <= '9');
}

// A carriage return counts as blank, so lines ending in CR LF read like others; a line feed does
// not.
void skip_blanks(const std::string& text, size_t* pos)
{
    while (*pos < text.size() && (text[*pos] == ' ' || text[*pos] == '\t' || text[*pos] == '\r')) {
        ++*pos;
    }
}

// Gives the empty string when no identifier starts here, with *pos on the first character that is
// not blank. After a success the word started at *pos minus its length, which the error positions
// rely on.
std::string read_word(const std::string& text, size_t* pos)
{
    skip_blanks(text, pos);
    const size_t start = *pos;
    if (*pos < text.size() && is_identifier_start(text[*pos])) {
        while (*pos < text.size() && is_identifier_char(text[*pos])) {
            ++*pos;
        }
    }
    return text.substr(start, *pos - start);
}

// The rest of a line from pos, shortened for a message.
std::string found_at(const std::string& text, size_t pos)
{
    if (pos >= text.size()) {
        return "the end of the line";
    }
    std::string rest = text.substr(pos, 24);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\r')) {
        rest.pop_back();
    }
    return "\"" + rest + (text.size() - pos > 24 ? "...\"" : "\"");
}

// On failure *pos has moved past blanks only, so the message points at the start of the refused
// number. With whole set, a fraction is refused but 2.0 passes.
bool read_number(const std::string& text, size_t* pos, bool whole, double* value, std::string* expected)
{
    skip_blanks(text, pos);
    const char* start = text.c_str() + *pos;
    // Four matching characters mean that start[4] is at worst the terminator. The test on it keeps
    // a longer word such as trueish from being read as true.
    if (strncmp(start, "true", 4) == 0 && !is_identifier_char(start[4])) {
        *value = 1.0;
        *pos += 4;
        return true;
    }
    if (strncmp(start, "false", 5) == 0 && !is_identifier_char(start[5])) {
        *value = 0.0;
        *pos += 5;
        return true;
    }
    // strtod would take hexadecimal, infinities and NaN, which GLSL has not.
    const char* p = start;
    if (*p == '-' || *p == '+') {
        ++p;
    }
    // A digit has to come first, or a dot with a digit behind it: .5 and -3 pass, while a lone
    // dot, inf and 0x10 do not. The sign is stepped over for this test only; strtod reads again
    // from start.
    if (!((*p >= '0' && *p <= '9') || (*p == '.' && p[1] >= '0' && p[1] <= '9')) || (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))) {
        *expected = whole ? "a whole number" : "a number";
        return false;
    }
    char* end = nullptr;
    const double v = strtod(start, &end);
    // GLSL's float suffix.
    if (*end == 'f' || *end == 'F') {
        ++end;
    }
    // The limit lies below the largest float, about 3.4e38, so the later cast to float cannot
    // overflow. 1e999 comes back from strtod as infinity and stops here too.
    if (!std::isfinite(v) || std::fabs(v) > 3.0e38) {
        *expected = "a number within the range of a float";
        return false;
    }
    if (whole && v != std::floor(v)) {
        *expected = "a whole number";
        return false;
    }
    if (whole && std::fabs(v) > kLargestInt) {
        *expected = "a whole number of at most 16777216 in magnitude";
        return false;
    }
    *value = v;
    *pos += size_t(end - start);
    return true;
}

// Serves two purposes: these words may stand before a parenthesised value, and no parameter may be
// named after one. Which of them stands before a value is not compared with the parameter's kind;
// only the count of numbers matters.
bool is_constructor(const std::string& word)
{
    static const char* const names[] = { "float", "int", "bool", "vec2", "vec3", "vec4", "ivec2",
                                         "ivec3", "ivec4", "bvec2", "bvec3", "bvec4", "uint" };
    for (const char* name : names) {
        if (word == name) {
            return true;
        }
    }
    return false;
}

// One declaration in the comment text after "@param"; false with *expected
// and *at set when it does not parse.
bool parse_declaration(const std::string& text, size_t pos, DeclaredParameter* out, std::string* expected,
                       size_t* at)
{
    const std::string kind = read_word(text, &pos);
    if (!param_kind_from_name(kind, &out->kind)) {
        *expected = "a kind (float, int, vec2, vec3 or vec4)";
        *at = pos - kind.size();
        return false;
    }
    out->name = read_word(text, &pos);
    if (out->name.empty()) {
        *expected = "a name";
        *at = pos;
        return false;
    }
    // The name offset is refused here and not in is_param_identifier, which answers true for it.
    if (!is_param_identifier(out->name) || out->name == "offset") {
        *expected = "a name the snippet may use (not starting with gl_, no __, not offset)";
        *at = pos - out->name.size();
        return false;
    }
    out->label = out->name;
    // The clauses may come in any order, and a repeated one overwrites the earlier. In "float gain
    // = 1 min 0 max 2" the kind and name are already read; the loop then takes 1 as the default, 0
    // as the minimum and 2 as the maximum, and returns at the end of the line.
    for (;;) {
        skip_blanks(text, &pos);
        if (pos >= text.size()) {
            return true;
        }
        if (text[pos] == '=') {
            ++pos;
            if (!read_param_value(text, &pos, out->kind, out->default_value, expected)) {
                *expected += " after =";
                *at = pos;
                return false;
            }
            continue;
        }
        // When a character that starts no word stands here, word is empty, no clause matches, and
        // the error at the end of the loop points at that character.
        const size_t word_at = pos;
        const std::string word = read_word(text, &pos);
        float* target = word == "min" ? out->minimum : word == "max" ? out->maximum : word == "step" ? out->step : nullptr;
        if (target) {
            if (!read_param_value(text, &pos, out->kind, target, expected)) {
                *expected += " after " + word;
                *at = pos;
                return false;
            }
            (word == "min" ? out->has_minimum : word == "max" ? out->has_maximum : out->has_step) = true;
            continue;
        }
        if (word == "label") {
            skip_blanks(text, &pos);
            // The label has no escapes: the next quote ends it, and an empty label is accepted.
            const size_t close = pos < text.size() && text[pos] == '"' ? text.find('"', pos + 1) : std::string::npos;
            if (close == std::string::npos) {
                *expected = "a label in double quotes after label";
                *at = pos;
                return false;
            }
            out->label = text.substr(pos + 1, close - pos - 1);
            pos = close + 1;
            continue;
        }
        *expected = "=, min, max, step or label";
        *at = word_at;
        return false;
    }
}

// Where the text of a line comment starts in line, or npos when the line
// has no "//" outside a string (GLSL has no strings, so the first one).
size_t comment_start(const std::string& line)
{
    const size_t at = line.find("//");
    return at == std::string::npos ? at : at + 2;
}

} // namespace

unsigned param_components(ParamKind kind)
{
    return kKindComponents[static_cast<int>(kind)];
}

const char* param_kind_name(ParamKind kind)
{
    return kKindNames[static_cast<int>(kind)];
}

bool param_kind_from_name(const std::string& name, ParamKind* kind)
{
    for (int i = 0; i < 5; ++i) {
        if (name == kKindNames[i]) {
            *kind = static_cast<ParamKind>(i);
            return true;
        }
    }
    return false;
}

bool is_param_identifier(const std::string& name)
{
    // GLSL reserves names that start with gl_ or contain two underscores in a row.
    if (name.empty() || !is_identifier_start(name[0]) || name.compare(0, 3, "gl_") == 0 ||
        name.find("__") != std::string::npos) {
        return false;
    }
    for (char c : name) {
        if (!is_identifier_char(c)) {
            return false;
        }
    }
    ParamKind unused;
    return !param_kind_from_name(name, &unused) && !is_constructor(name);
}

// Accepts a bare number, a list in parentheses, or such a list after a constructor name. On
// success *pos is behind the value. On failure *pos is where the expected text was missing, and
// out is untouched because it is written only at the end.
bool read_param_value(const std::string& text, size_t* pos, ParamKind kind, float out[4], std::string* expected)
{
    const unsigned components = param_components(kind);
    const bool whole = kind == ParamKind::INT;
    size_t p = *pos;
    skip_blanks(text, &p);
    const size_t word_start = p;
    const std::string word = read_word(text, &p);
    if (!word.empty() && word != "true" && word != "false") {
        if (!is_constructor(word)) {
            *expected = "a value";
            *pos = word_start;
            return false;
        }
        skip_blanks(text, &p);
        if (p >= text.size() || text[p] != '(') {
            *expected = "( after " + word;
            *pos = p;
            return false;
        }
    } else {
        // true and false are values rather than constructors, so the position goes back for
        // read_number to read them.
        p = word_start;
    }
    double values[4] = {};
    unsigned count = 0;
    if (p < text.size() && text[p] == '(') {
        ++p;
        for (;;) {
            // The count is tested first, so values[4] is never addressed: after four numbers and a
            // comma the answer is that a closing parenthesis was expected.
            if (count == 4 || !read_number(text, &p, whole, &values[count], expected)) {
                if (count == 4) {
                    *expected = ")";
                }
                *pos = p;
                return false;
            }
            ++count;
            skip_blanks(text, &p);
            if (p < text.size() && text[p] == ',') {
                ++p;
                continue;
            }
            if (p < text.size() && text[p] == ')') {
                ++p;
                break;
            }
            *expected = ", or )";
            *pos = p;
            return false;
        }
    } else if (read_number(text, &p, whole, &values[0], expected)) {
        count = 1;
    } else {
        *expected = components > 1 ? "a number or a list of " + std::to_string(components) + " in parentheses"
                                   : *expected;
        *pos = p;
        return false;
    }
    // One number stands for all components; otherwise the count has to match. A vec3 takes 0.5 or
    // (1, 2, 3), but not (1, 2).
    if (count != 1 && count != components) {
        *expected = "1 or " + std::to_string(components) + " numbers for a " + param_kind_name(kind) +
                    ", not " + std::to_string(count);
        *pos = p;
        return false;
    }
    // Components beyond the kind's own are set to 0: 0.5 for a vec3 gives 0.5, 0.5, 0.5, 0.
    for (unsigned i = 0; i < 4; ++i) {
        out[i] = i < components ? static_cast<float>(values[count == 1 ? 0 : i]) : 0.0f;
    }
    *pos = p;
    return true;
}

// Returns the accepted declarations in the order of the text. A refused one is left out and adds
// one entry to errors; with errors null it is dropped silently.
std::vector<DeclaredParameter> parse_param_declarations(const std::string& text, const std::string& path,
                                                        std::vector<std::string>* errors)
{
    std::vector<DeclaredParameter> declared;
    std::set<std::string> names;
    unsigned per_kind[5] = {};
    unsigned line_number = 0;
    size_t start = 0;
    // For "a\nb" start goes 0, 2, 4: the last line needs no line feed, because end is then the
    // text size and start moves past it.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        ++line_number;
        size_t pos = comment_start(line);
        if (pos == std::string::npos) {
            continue;
        }
        skip_blanks(line, &pos);
        // The marker must open the comment and end as a word: @params and "/// @param" are passed
        // over without an error. Code before the comment does no harm.
        if (line.compare(pos, 6, "@param") != 0 || (pos + 6 < line.size() && is_identifier_char(line[pos + 6]))) {
            continue;
        }
        DeclaredParameter parameter;
        parameter.line = line_number;
        std::string expected;
        size_t at = pos;
        bool ok = parse_declaration(line, pos + 6, &parameter, &expected, &at);
        // The first accepted declaration keeps the name. Refused lines never reach names or
        // per_kind, so they neither block a name nor use up a place.
        if (ok && names.count(parameter.name) != 0) {
            ok = false;
            expected = "a name not declared before";
            at = line.find(parameter.name, pos + 6);
        }
        const unsigned c = param_components(parameter.kind);
        // Compared component by component, and only when both limits were given. Equal limits
        // pass; a minimum of (0, 0) with a maximum of (1, -1) fails at the second component.
        for (unsigned i = 0; ok && parameter.has_minimum && parameter.has_maximum && i < c; ++i) {
            if (parameter.minimum[i] > parameter.maximum[i]) {
                ok = false;
                expected = "a maximum not below the minimum";
                at = line.find("max", pos + 6);
            }
        }
        if (ok && per_kind[static_cast<int>(parameter.kind)] >= kMaxDeclaredPerKind) {
            ok = false;
            expected = "at most " + std::to_string(kMaxDeclaredPerKind) + " parameters of kind " +
                       param_kind_name(parameter.kind);
            at = pos;
        }
        if (!ok) {
            if (errors) {
                errors->push_back(path + ":" + std::to_string(line_number) +
                                  ": parameter declaration skipped: expected " + expected + ", found " +
                                  found_at(line, at));
            }
            continue;
        }
        names.insert(parameter.name);
        ++per_kind[static_cast<int>(parameter.kind)];
        declared.push_back(parameter);
        if (end == text.size()) {
            break;
        }
    }
    return declared;
}

} // namespace kelvo
