/*
 * Translates gl-transitions, Shadertoy and ISF shaders into the snippet form, a function
 * FUNCNAME(vec2 tc), or refuses them with a reason. sniff_shader_form picks the form,
 * translate_shader resets the result and runs the matching translator, and with_output_size then
 * fills in the defaults that depend on the output size. The three translators search a
 * comment-free copy of the text for the names it uses, record parameters and the input count, and
 * let a Builder put macros before the user's lines and a wrapper function after them. Text and
 * origin_lines are stored last, so a refused shader gets neither.
 */
#include "kelvo/shader_forms.h"

#include "kelvo/json_value.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kelvo {

namespace {

bool is_identifier_start(char c)
{
    return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_identifier_char(char c)
{
    return is_identifier_start(c) || (c >= '0' && c <= '9');
}

// text with every comment turned into blanks, line feeds kept, so that
// positions and lines stay those of text.
std::string code_only(const std::string& text)
{
    // GLSL has no string literals, so a comment opener needs no check for quotes around it.
    std::string code = text;
    for (size_t i = 0; i < code.size(); ++i) {
        if (code.compare(i, 2, "//") == 0) {
            while (i < code.size() && code[i] != '\n') {
                code[i++] = ' ';
            }
        } else if (code.compare(i, 2, "/*") == 0) {
            const size_t close = code.find("*/", i + 2);
            // An unclosed comment blanks everything up to the end of the text.
            const size_t stop = close == std::string::npos ? code.size() : close + 2;
            for (; i < stop; ++i) {
                if (code[i] != '\n') {
                    code[i] = ' ';
                }
            }
            --i;
        }
    }
    return code;
}

// Where word stands in code as a whole identifier from pos on, or npos.
size_t find_word(const std::string& code, const std::string& word, size_t pos = 0)
{
    // A hit inside a longer identifier is passed over and the search resumes one character later:
    // looking for iTime in "iTimeDelta + iTime" gives 13, not 0.
    for (size_t at = code.find(word, pos); at != std::string::npos; at = code.find(word, at + 1)) {
        const bool starts = at == 0 || !is_identifier_char(code[at - 1]);
        const size_t end = at + word.size();
        if (starts && (end >= code.size() || !is_identifier_char(code[end]))) {
            return at;
        }
    }
    return std::string::npos;
}

bool has_word(const std::string& code, const std::string& word)
{
    return find_word(code, word) != std::string::npos;
}

// The number of definitions "TYPE name (" in code.
unsigned count_definitions(const std::string& code, const char* type, const char* name)
{
    unsigned count = 0;
    // From each whole-word hit the scan goes forward over blanks to the parenthesis and backward
    // over blanks to the type. "vec4  transition (vec2 uv)" counts; a call such as "c =
    // transition(uv)" does not, because "=" stands where the type would have to end. Line feeds
    // count as blanks, so type and name may be on separate lines.
    for (size_t at = find_word(code, name); at != std::string::npos; at = find_word(code, name, at + 1)) {
        size_t after = at + strlen(name);
        while (after < code.size() && isspace(static_cast<unsigned char>(code[after]))) {
            ++after;
        }
        size_t before = at;
        while (before > 0 && isspace(static_cast<unsigned char>(code[before - 1]))) {
            --before;
        }
        const size_t type_length = strlen(type);
        // before >= type_length must be tested ahead of compare: the subtraction is unsigned and
        // would wrap around for a name near the start of the text.
        if (after < code.size() && code[after] == '(' && before >= type_length &&
            code.compare(before - type_length, type_length, type) == 0) {
            ++count;
        }
    }
    return count;
}

std::vector<std::string> split_lines(const std::string& text)
{
    // A final line feed opens no further line: "a\n\nb\n" gives "a", "" and "b", and empty text
    // gives no lines. Index i is line i + 1 of the file, which the translators rely on in messages
    // and origins.
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

std::string trimmed(const std::string& s)
{
    // Strips blanks and tabs at both ends; a string of nothing else gives "". The early return is
    // needed because the substr below expects a first character to exist.
    const size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) {
        return "";
    }
    return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

// The snippet-form text of a translation: lines of its own (origin 0) and
// the user's lines with their numbers; every macro defined is undefined
// again by close(), so that nothing reaches the code after the snippet.
class Builder {
public:
    void own(const std::string& line)
    {
        // text and origins grow together, one entry per line, so line must not contain a line
        // feed; otherwise the origins of all later lines would be off.
        text += line + "\n";
        origins.push_back(0);
    }
    void user(const std::string& line, unsigned number)
    {
        text += line + "\n";
        origins.push_back(number);
    }
    void define(const std::string& name, const std::string& value)
    {
        own("#define " + name + " " + value);
        // Recorded so that close() can undefine it. A #define written through own() alone has to
        // be added to the list by hand, as input() does.
        defined.push_back(name);
    }
    // A function-like macro: name(args) stands for value.
    void define_call(const std::string& name, const std::string& args, const std::string& value)
    {
        own("#define " + name + "(" + args + ") " + value);
        // #undef takes the bare name, so the argument list is not recorded.
        defined.push_back(name);
    }
    // Input number k (1-based) read as PREFIX(read_k)(uv), uv counted from
    // the bottom row up as the foreign forms count it; the library's tc runs
    // from the host's first row.
    void input(unsigned k)
    {
        const std::string raw = "PREFIX(in_" + std::to_string(k) + ")";
        if (k == 1) {
            // One input is INPUT, several are INPUT1 to INPUTn.
            own("#ifdef INPUT");
            own("#define " + raw + " INPUT");
            own("#else");
            own("#define " + raw + " INPUT1");
            own("#endif");
            // The two #define lines above are alternatives for one name, so it is recorded once
            // here instead of by two calls of define().
            defined.push_back(raw);
        } else {
            define(raw, "INPUT" + std::to_string(k));
        }
        // The flip here cancels the one in the wrapper function: at tc.y = 0.25 the wrapper passes
        // uv.y = 0.75, and a read at that uv goes back to 1.0 - 0.75 = 0.25, the same row of the
        // input.
        own("vec4 " + read(k) + "(vec2 uv) { return " + raw + "(vec2(uv.x, 1.0 - uv.y)); }");
    }
    static std::string read(unsigned k) { return "PREFIX(read_" + std::to_string(k) + ")"; }
    void close()
    {
        // Undefines in the reverse order of definition. It must come after the wrapper function,
        // which still uses the macros.
        for (auto it = defined.rbegin(); it != defined.rend(); ++it) {
            own("#undef " + *it);
        }
    }
    // The user's lines, each kept unless blank_line says to empty it; a
    // #version line is always emptied (the program has its own).
    template <typename Blank>
    void user_text(const std::vector<std::string>& lines, Blank blank_line)
    {
        for (size_t i = 0; i < lines.size(); ++i) {
            const bool version = trimmed(lines[i]).compare(0, 8, "#version") == 0;
            // A dropped line is emptied but still written, with its own number, so the user's
            // lines keep their count and order in the output. The comparison above looks at the
            // trimmed line, so an indented #version is caught too.
            user(version || blank_line(i) ? "" : lines[i], unsigned(i + 1));
        }
    }

    std::string text;
    std::vector<unsigned> origins;
    std::vector<std::string> defined;
};

// A parameter the host supplies instead of the shader's author: the label is the plain name, and
// line, default and range stay as DeclaredParameter sets them.
DeclaredParameter host_set(const char* name, ParamKind kind, unsigned flags)
{
    DeclaredParameter p;
    p.name = name;
    p.label = name;
    p.kind = kind;
    p.flags = flags;
    return p;
}

void define_parameter(Builder* b, const std::string& name)
{
    // The shader goes on using the plain name while the preprocessor turns it into the prefixed
    // one.
    b->define(name, "PREFIX(" + name + ")");
}

// ---------------------------------------------------------------------------
// gl-transitions: vec4 transition(vec2 uv), getFromColor, getToColor,
// progress and ratio; "uniform TYPE name; // = default" for the rest.

struct UniformLine {
    std::string type;
    std::vector<std::string> names;
    std::string default_text; // after "=" in the line's comment; empty for none
};

// Reads one declaration that starts and ends on this line. "uniform highp float a, b; // = 0.5"
// gives type float, names a and b and the default text " 0.5", which then holds for both names.
// False means the line is no such declaration and stays in the shader.
bool parse_uniform_line(const std::string& line, UniformLine* out)
{
    std::string t = trimmed(line);
    if (t.compare(0, 8, "uniform ") != 0) {
        return false;
    }
    const size_t semicolon = t.find(';');
    if (semicolon == std::string::npos) {
        return false;
    }
    const std::string code = code_only(t.substr(8, semicolon - 8));
    size_t pos = 0;
    // Returns the next identifier, skipping blanks and commas before it. At the end, or at some
    // other character, it returns "", which ends the loop over the names.
    auto word = [&]() {
        while (pos < code.size() && (code[pos] == ' ' || code[pos] == '\t' || code[pos] == ',')) {
            ++pos;
        }
        const size_t start = pos;
        while (pos < code.size() && is_identifier_char(code[pos])) {
            ++pos;
        }
        return code.substr(start, pos - start);
    };
    out->type = word();
    // A precision qualifier is dropped, so the type compared later is the bare one.
    if (out->type == "highp" || out->type == "mediump" || out->type == "lowp") {
        out->type = word();
    }
    for (std::string name = word(); !name.empty(); name = word()) {
        out->names.push_back(name);
    }
    // The default sits in a comment, "// = 1.0" or "/* = vec3(...) */",
    // inside or after the declaration.
    const size_t comment = t.find("//") != std::string::npos ? t.find("//") : t.find("/*");
    if (comment != std::string::npos) {
        size_t eq = t.find('=', comment);
        if (eq != std::string::npos) {
            out->default_text = t.substr(eq + 1);
        }
    }
    return !out->names.empty();
}

bool translate_transition(const std::string& path, const std::string& text, TranslatedShader* out,
                          std::string* refusal, std::vector<std::string>* messages)
{
    const std::vector<std::string> lines = split_lines(text);
    const std::string code = code_only(text);
    // Marks the uniform lines that user_text must empty.
    std::vector<bool> blank(lines.size(), false);
    std::vector<std::string> samplers;
    Builder b;

    DeclaredParameter progress = host_set("progress", ParamKind::FLOAT, DeclaredParameter::kHostAnimated);
    // minimum keeps its initial value and the maximum becomes 1. progress is declared whether or
    // not the shader reads it, unlike ratio.
    progress.has_minimum = progress.has_maximum = true;
    progress.maximum[0] = 1.0f;
    out->parameters.push_back(progress);
    if (has_word(code, "ratio")) {
        out->parameters.push_back(host_set("ratio", ParamKind::FLOAT, DeclaredParameter::kFromOutputSize));
    }
    std::vector<std::pair<std::string, std::string>> macros; // name, value
    for (size_t i = 0; i < lines.size(); ++i) {
        UniformLine u;
        if (!parse_uniform_line(lines[i], &u)) {
            continue;
        }
        // The line has to go because its names become macros: left in, it would expand to a
        // declaration of PREFIX(name), or, for a sampler, declare a variable under the name of a
        // read function.
        blank[i] = true;
        for (const std::string& name : u.names) {
            // These two are supplied by the host and were added above if used, so a declaration of
            // them adds no second parameter. Their line is still emptied.
            if (name == "progress" || name == "ratio") {
                continue;
            }
            if (!is_param_identifier(name)) {
                *refusal = path + ":" + std::to_string(i + 1) + ": the uniform " + name +
                           " cannot be a parameter (a GLSL identifier without __, not starting with gl_)";
                return false;
            }
            if (u.type == "sampler2D") {
                samplers.push_back(name);
                continue;
            }
            ParamKind kind;
            std::string value = "PREFIX(" + name + ")";
            const bool is_bool = u.type == "bool";
            // There is no integer vector kind, so ivec3 is stored as the kind of "vec3", the type
            // without its first letter, and the macro converts it back: ivec3(PREFIX(name)).
            const bool is_ivec = u.type.size() == 5 && u.type.compare(0, 4, "ivec") == 0;
            if (is_bool) {
                kind = ParamKind::INT;
                // The parameter is an integer, but the shader expects a bool. The outer
                // parentheses keep the comparison whole inside a larger expression such as !name.
                value = "(" + value + " != 0)";
            } else if (is_ivec && param_kind_from_name(u.type.substr(1), &kind)) {
                value = u.type + "(" + value + ")";
            } else if (!param_kind_from_name(u.type, &kind)) {
                *refusal = path + ":" + std::to_string(i + 1) + ": a uniform of type " + u.type +
                           " is not supported (float, int, bool, vec2 to vec4, ivec2 to ivec4, sampler2D are)";
                return false;
            }
            DeclaredParameter p;
            p.name = name;
            p.label = name;
            p.kind = kind;
            p.line = unsigned(i + 1);
            if (is_bool) {
                // The range 0 to 1 in steps of 1 leaves just the two values a bool can have.
                p.has_minimum = p.has_maximum = p.has_step = true;
                p.maximum[0] = p.step[0] = 1.0f;
            }
            if (!u.default_text.empty()) {
                size_t pos = 0;
                std::string expected;
                // An unreadable default does not refuse the shader; the parameter is kept and a
                // message is added if the caller passed a list.
                if (!read_param_value(u.default_text, &pos, kind, p.default_value, &expected) && messages) {
                    messages->push_back(path + ":" + std::to_string(i + 1) + ": default of " + name +
                                        " skipped: expected " + expected + "; it is 0");
                }
            }
            out->parameters.push_back(p);
            // Held back until the input functions are written, so that a uniform named uv, say,
            // cannot alter the text of those functions.
            macros.emplace_back(name, value);
        }
    }
    // Inputs 1 and 2 are the two pictures of the transition; the shader's own samplers follow in
    // the order of declaration.
    out->inputs = 2 + unsigned(samplers.size());
    for (unsigned k = 1; k <= out->inputs; ++k) {
        b.input(k);
    }
    b.define("getFromColor", Builder::read(1));
    b.define("getToColor", Builder::read(2));
    for (size_t s = 0; s < samplers.size(); ++s) {
        // The sampler's name becomes the name of a read function: the first sampler, s = 0, reads
        // input 3.
        b.define(samplers[s], Builder::read(unsigned(s + 3)));
    }
    if (!samplers.empty()) {
        // With a sampler luma, texture2D(luma, uv) becomes luma(uv) and then PREFIX(read_3)(uv), a
        // plain function call with no sampler left.
        b.define_call("texture2D", "s, c", "s(c)");
    }
    define_parameter(&b, "progress");
    if (has_word(code, "ratio")) {
        define_parameter(&b, "ratio");
    }
    for (const auto& m : macros) {
        b.define(m.first, m.second);
    }
    // Defined before the user's lines, so that their definition of transition is renamed, and
    // still in force for the call in the wrapper below.
    b.define("transition", "PREFIX(transition)");
    b.user_text(lines, [&](size_t i) { return blank[i]; });
    b.own("vec4 FUNCNAME(vec2 tc) { return transition(vec2(tc.x, 1.0 - tc.y)); }");
    b.close();
    out->text = b.text;
    out->origin_lines = b.origins;
    return true;
}

// ---------------------------------------------------------------------------
// Shadertoy, one pass: mainImage(out vec4, in vec2), iChannel0 to 3, iTime,
// iTimeDelta, iFrame, iResolution, iMouse, iDate.

// The first thing in code that needs what one pass of the library cannot
// give, or empty.
std::string shadertoy_refusal(const std::string& code)
{
    // code must already be free of comments, or a commented-out pass or a word in a remark would
    // cause a refusal.
    if (count_definitions(code, "void", "mainImage") > 1) {
        return "buffers (more than one mainImage pass)";
    }
    struct Word {
        const char* word;
        const char* what;
    };
    static const Word refused[] = {
        { "mainCubemap", "a cube map pass (mainCubemap)" },
        { "mainSound", "a sound pass (mainSound)" },
        { "samplerCube", "cube map channels (samplerCube)" },
        { "textureCube", "cube map channels (textureCube)" },
        { "iChannelTime", "audio or video channel times (iChannelTime)" },
        { "iSampleRate", "audio (iSampleRate)" },
    };
    // Whole words are compared and the first match in table order gives the reason, whatever its
    // place in the shader.
    for (const Word& w : refused) {
        if (has_word(code, w.word)) {
            return w.what;
        }
    }
    return "";
}

bool translate_shadertoy(const std::string& path, const std::string& text, TranslatedShader* out,
                         std::string* refusal)
{
    // The comment-free copy serves for finding names; the lines written out further down come from
    // text, comments included.
    const std::string code = code_only(text);
    const std::string refused = shadertoy_refusal(code);
    if (!refused.empty()) {
        *refusal = path + ": the Shadertoy shader uses " + refused + ", which the library cannot render";
        return false;
    }
    struct HostSet {
        const char* name;
        ParamKind kind;
        unsigned flags;
    };
    // iMouse carries no flag: it neither changes with the frame nor follows the output size.
    // with_output_size fills iResolution, the entry marked kFromOutputSize.
    static const HostSet host[] = {
        { "iResolution", ParamKind::VEC3, DeclaredParameter::kFromOutputSize },
        { "iTime", ParamKind::FLOAT, DeclaredParameter::kHostAnimated },
        { "iTimeDelta", ParamKind::FLOAT, DeclaredParameter::kHostAnimated },
        { "iFrame", ParamKind::INT, DeclaredParameter::kHostAnimated },
        { "iMouse", ParamKind::VEC4, 0 },
        { "iDate", ParamKind::VEC4, DeclaredParameter::kHostAnimated },
    };
    Builder b;
    for (const HostSet& h : host) {
        // fragCoord needs iResolution whether the shader reads it or not.
        if (h.kind == ParamKind::VEC3 || has_word(code, h.name)) {
            out->parameters.push_back(host_set(h.name, h.kind, h.flags));
            define_parameter(&b, h.name);
        }
    }
    for (unsigned k = 0; k < 4; ++k) {
        if (has_word(code, "iChannel" + std::to_string(k))) {
            // The highest channel used decides the count, so that channel k stays input k + 1. A
            // shader reading just iChannel2 gets 3 inputs, the first two of them unread. With no
            // channel used, inputs keeps the value translate_shader's reset gave it.
            out->inputs = k + 1;
        }
    }
    for (unsigned k = 1; k <= out->inputs; ++k) {
        b.input(k);
        b.define("iChannel" + std::to_string(k - 1), Builder::read(k));
    }
    if (out->inputs > 0) {
        // Level and bias change nothing on the library's unmipmapped inputs.
        b.define_call("texture", "s, c", "s(c)");
        b.define_call("texture2D", "s, c", "s(c)");
        // The level argument l is dropped: textureLod(iChannel0, uv, 2.0) becomes iChannel0(uv)
        // and then PREFIX(read_1)(uv).
        b.define_call("textureLod", "s, c, l", "s(c)");
    }
    b.define("mainImage", "PREFIX(mainImage)");
    b.user_text(split_lines(text), [](size_t) { return false; });
    // Shadertoy shows colour only: the alpha a shader leaves is not seen
    // there, so it is not passed on here.
    b.own("vec4 FUNCNAME(vec2 tc)");
    b.own("{");
    b.own("    vec4 PREFIX(colour) = vec4(0.0, 0.0, 0.0, 1.0);");
    // Turns tc into pixels counted from the bottom: for an iResolution of 1920 x 1080, tc = (0.5,
    // 0.25) gives fragCoord = (960, 810).
    b.own("    mainImage(PREFIX(colour), vec2(tc.x, 1.0 - tc.y) * iResolution.xy);");
    b.own("    return vec4(PREFIX(colour).rgb, 1.0);");
    b.own("}");
    b.close();
    out->text = b.text;
    out->origin_lines = b.origins;
    return true;
}

// ---------------------------------------------------------------------------
// ISF, one pass: a JSON header in the opening comment, main() writing
// gl_FragColor, INPUTS, IMG_NORM_PIXEL, IMG_THIS_PIXEL, isf_FragNormCoord,
// TIME, TIMEDELTA, FRAMEINDEX, RENDERSIZE, DATE.

// Where the header's JSON lies: after the opening "/*" and before "*/".
bool isf_header(const std::string& text, size_t* begin, size_t* end)
{
    // Just white space may come before the comment, and just white space between its opener and
    // the "{". A licence comment placed first therefore means there is no header.
    const size_t open = text.find_first_not_of(" \t\r\n");
    if (open == std::string::npos || text.compare(open, 2, "/*") != 0) {
        return false;
    }
    const size_t brace = text.find_first_not_of(" \t\r\n", open + 2);
    const size_t close = text.find("*/", open + 2);
    if (brace == std::string::npos || text[brace] != '{' || close == std::string::npos) {
        return false;
    }
    *begin = open + 2;
    *end = close;
    return true;
}

// Up to n numbers of an array (or one number) into values.
bool isf_numbers(const JsonValue* v, unsigned n, float* values)
{
    if (!v) {
        return false;
    }
    // A single number or boolean fills all n values: with n = 2, a DEFAULT of 0.5 gives (0.5,
    // 0.5), and true counts as 1.
    if (v->is_number() || v->type == JsonValue::BOOLEAN) {
        for (unsigned i = 0; i < n; ++i) {
            values[i] = v->is_number() ? float(v->number) : (v->boolean ? 1.0f : 0.0f);
        }
        return true;
    }
    // An array needs at least n items; further ones are ignored.
    if (v->type != JsonValue::ARRAY || v->items.size() < n) {
        return false;
    }
    for (unsigned i = 0; i < n; ++i) {
        if (!v->items[i].is_number()) {
            return false;
        }
        values[i] = float(v->items[i].number);
    }
    return true;
}

// What of the header one pass of the library cannot give, or empty.
std::string isf_refusal(const JsonValue& header)
{
    if (const JsonValue* passes = header.find("PASSES")) {
        // A single pass is accepted as long as it is neither persistent nor drawn into a named
        // target, since it then amounts to an ordinary draw.
        if (passes->type == JsonValue::ARRAY && passes->items.size() > 1) {
            return "PASSES (" + std::to_string(passes->items.size()) + " render passes)";
        }
        for (const JsonValue& pass : passes->items) {
            // The flag may be written as a boolean or as a number; false and 0 do not refuse the
            // file.
            const JsonValue* persistent = pass.find("PERSISTENT");
            if (persistent && ((persistent->type == JsonValue::BOOLEAN && persistent->boolean) ||
                               (persistent->is_number() && persistent->number != 0))) {
                return "PERSISTENT buffers";
            }
            if (pass.find("TARGET")) {
                return "PASSES with a TARGET buffer";
            }
        }
    }
    if (const JsonValue* imported = header.find("IMPORTED")) {
        // Looks at both members and items, so the images may be listed as an object or as an
        // array. An empty list is no obstacle.
        if (!imported->members.empty() || !imported->items.empty()) {
            return "IMPORTED images";
        }
    }
    return "";
}

// Turns one entry of INPUTS into a parameter p and the text its name stands for. For an image,
// image is set and only name, label and line of p are filled; the caller then makes it an input.
// On false, problem completes the caller's sentence "the ISF file declares ...".
bool isf_input(const JsonValue& input, unsigned line, DeclaredParameter* p, std::string* macro, bool* image,
               std::string* problem)
{
    const JsonValue* name = input.find("NAME");
    const JsonValue* type = input.find("TYPE");
    if (!name || !name->is_string() || !is_param_identifier(name->string) || !type || !type->is_string()) {
        *problem = "an input without a NAME that is a GLSL identifier or without a TYPE";
        return false;
    }
    p->name = name->string;
    const JsonValue* label = input.find("LABEL");
    p->label = label && label->is_string() ? label->string : name->string;
    p->line = line;
    *macro = "PREFIX(" + p->name + ")";
    *image = false;
    const std::string& t = type->string;
    if (t == "image") {
        *image = true;
        return true;
    }
    if (t == "audio" || t == "audioFFT") {
        *problem = "the audio input " + p->name;
        return false;
    }
    unsigned n = 1;
    if (t == "float") {
        p->kind = ParamKind::FLOAT;
    } else if (t == "bool" || t == "event") {
        // An event is treated as a bool: an integer 0 or 1 that the macro compares with 0, because
        // the shader uses the name as a truth value.
        p->kind = ParamKind::INT;
        *macro = "(" + *macro + " != 0)";
        p->has_minimum = p->has_maximum = p->has_step = true;
        p->maximum[0] = p->step[0] = 1.0f;
    } else if (t == "long") {
        p->kind = ParamKind::INT;
        p->has_step = true;
        p->step[0] = 1.0f;
        if (const JsonValue* values = input.find("VALUES")) {
            // The range spans the listed values: VALUES of 3, 1, 2 give minimum 1 and maximum 3.
            // The first item sets both ends, so that the initial values of p do not count. An
            // empty list sets no range.
            for (size_t i = 0; i < values->items.size(); ++i) {
                const float v = float(values->items[i].number);
                p->minimum[0] = i == 0 ? v : std::min(p->minimum[0], v);
                p->maximum[0] = i == 0 ? v : std::max(p->maximum[0], v);
                p->has_minimum = p->has_maximum = true;
            }
        }
    } else if (t == "point2D") {
        p->kind = ParamKind::VEC2;
        n = 2;
    } else if (t == "color") {
        p->kind = ParamKind::VEC4;
        n = 4;
    } else {
        *problem = "the input " + p->name + " of TYPE " + t;
        return false;
    }
    isf_numbers(input.find("DEFAULT"), n, p->default_value);
    // isf_numbers must stand to the left of ||; the other way round, a range already set from
    // VALUES or for a bool would keep MIN from being read. Without a usable MIN the earlier flag
    // survives.
    p->has_minimum = isf_numbers(input.find("MIN"), n, p->minimum) || p->has_minimum;
    p->has_maximum = isf_numbers(input.find("MAX"), n, p->maximum) || p->has_maximum;
    if (p->kind == ParamKind::INT) {
        // JSON numbers may have a fraction where the parameter is an integer: a DEFAULT of 0.6
        // becomes 1. An INT has one component, so v[0] is enough.
        for (float* v : { p->default_value, p->minimum, p->maximum }) {
            v[0] = std::round(v[0]);
        }
    }
    return true;
}

bool translate_isf(const std::string& path, const std::string& text, TranslatedShader* out, std::string* refusal)
{
    size_t begin = 0;
    size_t end = 0;
    JsonValue header;
    std::string error;
    if (!isf_header(text, &begin, &end)) {
        *refusal = path + ": the ISF file does not open with its JSON header in a /* */ comment";
        return false;
    }
    // error is empty when the JSON is well formed but not an object, hence the substitute text.
    if (!parse_json(text, begin, end, &header, &error) || header.type != JsonValue::OBJECT) {
        *refusal = path + ": the ISF header is no JSON object: " + (error.empty() ? "expected {" : error);
        return false;
    }
    const std::string refused = isf_refusal(header);
    if (!refused.empty()) {
        *refusal = path + ": the ISF file declares " + refused + ", which the library cannot render";
        return false;
    }
    // This blanks the JSON header as well, so a name such as TIME or DATE that occurs only there
    // is not taken for a use in the shader.
    const std::string code = code_only(text);
    Builder b;
    struct HostSet {
        const char* name;
        ParamKind kind;
        unsigned flags;
    };
    static const HostSet host[] = {
        { "TIME", ParamKind::FLOAT, DeclaredParameter::kHostAnimated },
        { "TIMEDELTA", ParamKind::FLOAT, DeclaredParameter::kHostAnimated },
        { "FRAMEINDEX", ParamKind::INT, DeclaredParameter::kHostAnimated },
        { "RENDERSIZE", ParamKind::VEC2, DeclaredParameter::kFromOutputSize },
        { "DATE", ParamKind::VEC4, DeclaredParameter::kHostAnimated },
    };
    for (const HostSet& h : host) {
        if (has_word(code, h.name)) {
            out->parameters.push_back(host_set(h.name, h.kind, h.flags));
            define_parameter(&b, h.name);
        }
    }
    std::vector<std::string> images;
    const JsonValue* inputs = header.find("INPUTS");
    for (size_t i = 0; inputs && i < inputs->items.size(); ++i) {
        DeclaredParameter p;
        std::string macro;
        bool image = false;
        std::string problem;
        const std::string key = inputs->items[i].find("NAME") ? inputs->items[i].find("NAME")->string : "";
        // The line is that of the first quoted occurrence of the name from the header on, counted
        // from the start of the file. It stays 0 when the name is not spelled that way in the
        // text, for example because the JSON uses escapes.
        const size_t at = key.empty() ? std::string::npos : text.find("\"" + key + "\"", begin);
        const unsigned line = at == std::string::npos ? 0u : unsigned(std::count(text.begin(), text.begin() + long(at), '\n') + 1);
        if (!isf_input(inputs->items[i], line, &p, &macro, &image, &problem)) {
            *refusal = path + ": the ISF file declares " + problem + ", which the library cannot render";
            return false;
        }
        // An image becomes an input of the effect instead of a parameter, so its macro is left
        // unused.
        if (image) {
            images.push_back(p.name);
            continue;
        }
        out->parameters.push_back(p);
        b.define(p.name, macro);
    }
    // Images are numbered in the order of INPUTS. A file with none, or without INPUTS, has 0
    // inputs and makes its picture from parameters alone.
    out->inputs = unsigned(images.size());
    for (unsigned k = 1; k <= out->inputs; ++k) {
        b.input(k);
        b.define(images[k - 1], Builder::read(k));
    }
    // main() takes no arguments and returns nothing, so the coordinate and the colour pass through
    // these two globals: the wrapper sets the first before calling main() and reads the second
    // afterwards.
    b.own("vec2 PREFIX(isf_coord);");
    b.own("vec4 PREFIX(isf_colour);");
    b.define("isf_FragNormCoord", "PREFIX(isf_coord)");
    b.define("gl_FragColor", "PREFIX(isf_colour)");
    // Counted from the bottom row up, as isf_FragNormCoord.
    b.define("gl_FragCoord", "vec4(gl_FragCoord.x, iResolution.y - gl_FragCoord.y, gl_FragCoord.zw)");
    // The image name is itself a macro for a read function: IMG_NORM_PIXEL(img, c) becomes img(c),
    // and for the first image PREFIX(read_1)(c).
    b.define_call("IMG_NORM_PIXEL", "i, c", "i(c)");
    b.define_call("IMG_THIS_PIXEL", "i", "i(isf_FragNormCoord)");
    b.define_call("IMG_THIS_NORM_PIXEL", "i", "i(isf_FragNormCoord)");
    // The finished fragment shader needs a main() of its own, so the user's becomes an ordinary
    // function that FUNCNAME calls.
    b.define("main", "PREFIX(isf_main)");
    b.user_text(split_lines(text), [](size_t) { return false; });
    b.own("vec4 FUNCNAME(vec2 tc)");
    b.own("{");
    b.own("    isf_FragNormCoord = vec2(tc.x, 1.0 - tc.y);");
    // Gives a defined result, transparent black, when main() returns without writing a colour.
    b.own("    gl_FragColor = vec4(0.0);");
    b.own("    main();");
    b.own("    return gl_FragColor;");
    b.own("}");
    b.close();
    out->text = b.text;
    out->origin_lines = b.origins;
    return true;
}

bool ends_with(const std::string& s, const char* suffix)
{
    const size_t n = strlen(suffix);
    if (s.size() < n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        // Only the characters of s are lowered, so suffix must be given in lower case; ".fs" then
        // matches "A.FS" as well.
        if (tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

const char* shader_form_name(ShaderForm form)
{
    switch (form) {
    case ShaderForm::GL_TRANSITION:
        return "gl-transitions";
    case ShaderForm::SHADERTOY:
        return "Shadertoy";
    case ShaderForm::ISF:
        return "ISF";
    case ShaderForm::SNIPPET:
        break;
    }
    // Reached for SNIPPET and for a value that is none of the enumerators.
    return "snippet";
}

// The order of the tests decides when a text fits several forms. A .glsl file with both transition
// and mainImage is a gl-transitions shader, while under another extension such as .txt the same
// text is taken for Shadertoy.
ShaderForm sniff_shader_form(const std::string& path, const std::string& text)
{
    const std::string code = code_only(text);
    size_t begin = 0;
    size_t end = 0;
    // The extension alone is enough. A .fs file without a JSON header is still classed as ISF, and
    // translate_isf then refuses it with a message about the header.
    if (ends_with(path, ".fs") || ends_with(path, ".isf") || isf_header(text, &begin, &end)) {
        return ShaderForm::ISF;
    }
    const bool transition = count_definitions(code, "vec4", "transition") > 0;
    if (ends_with(path, ".glsl") && transition) {
        return ShaderForm::GL_TRANSITION;
    }
    if (count_definitions(code, "void", "mainImage") > 0) {
        return ShaderForm::SHADERTOY;
    }
    // Without the .glsl extension, a text that also defines FUNCNAME is already a snippet, with
    // transition as one of its helper functions.
    if (transition && count_definitions(code, "vec4", "FUNCNAME") == 0) {
        return ShaderForm::GL_TRANSITION;
    }
    return ShaderForm::SNIPPET;
}

// Overwrites just the default values, so it can be called again when the size changes. height must
// not be 0, as ratio divides by it.
void with_output_size(TranslatedShader* shader, int width, int height)
{
    for (DeclaredParameter& p : shader->parameters) {
        if ((p.flags & DeclaredParameter::kFromOutputSize) == 0) {
            continue;
        }
        if (p.kind == ParamKind::FLOAT) {
            // A FLOAT here is the aspect ratio: 1920 x 1080 gives about 1.778. The vector kinds
            // receive the size itself.
            p.default_value[0] = float(width) / float(height);
        } else {
            p.default_value[0] = float(width);
            p.default_value[1] = float(height);
            // The third component of Shadertoy's iResolution is the pixel aspect ratio, set to 1
            // for square pixels.
            if (p.kind == ParamKind::VEC3) {
                p.default_value[2] = 1.0f;
            }
        }
    }
}

// Returns false with the reason in refusal. out may by then hold parameters found before the
// refusal, so it should be used only after true. Only the snippet and gl-transitions forms add to
// messages.
bool translate_shader(ShaderForm form, const std::string& path, const std::string& text, TranslatedShader* out,
                      std::string* refusal, std::vector<std::string>* messages)
{
    *out = TranslatedShader();
    out->form = form;
    refusal->clear();
    switch (form) {
    // A snippet needs no rewriting, so just its parameters are read; text and origin_lines are not
    // filled, and the caller has to go on with the text it passed in.
    case ShaderForm::SNIPPET:
        out->parameters = parse_param_declarations(text, path, messages);
        return true;
    case ShaderForm::GL_TRANSITION:
        return translate_transition(path, text, out, refusal, messages);
    case ShaderForm::SHADERTOY:
        return translate_shadertoy(path, text, out, refusal);
    case ShaderForm::ISF:
        return translate_isf(path, text, out, refusal);
    }
    // Reached only for a value outside the enumerators; refusal is empty then.
    return false;
}

} // namespace kelvo
