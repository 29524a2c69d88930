/*
 * Translates GLSL compiler log lines into messages about the snippet a program line came from. A
 * line is parsed in one of two error forms, its number is matched to a snippet's range, assembled
 * identifiers are respelt, and only then is a column sought, because the snippet's text holds the
 * respelt names. Plain mapping drops lines that match nothing, while the full report keeps them as
 * raw text and adds notes on snippets lacking their entry function. State is limited to the
 * arguments and local variables, so the caller's snippet list must describe the same program as
 * the log.
 */
#include "kelvo/glsl_error_map.h"

#include "kelvo/log.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace kelvo {

namespace {

// Reads a decimal number at text[*pos]; false (pos unchanged) when there is
// no digit or the value would not fit the program's line numbers.
bool read_number(const std::string& text, size_t* pos, unsigned* value)
{
    // Works on a copy of the position, so a failed read leaves both the caller's position and
    // value as they were.
    size_t p = *pos;
    unsigned long v = 0;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
        v = v * 10 + static_cast<unsigned long>(text[p] - '0');
        if (v > 0xFFFFFFFFul) {
            return false;
        }
        ++p;
    }
    if (p == *pos) {
        return false;
    }
    *pos = p;
    *value = static_cast<unsigned>(v);
    return true;
}

// Moves pos just past expected on a full match and leaves it alone otherwise, which lets the
// parsers chain calls with && and stop at the first mismatch.
bool skip(const std::string& text, size_t* pos, const char* expected)
{
    size_t p = *pos;
    for (const char* e = expected; *e; ++e, ++p) {
        if (p >= text.size() || text[p] != *e) {
            return false;
        }
    }
    *pos = p;
    return true;
}

// Takes pos by value, so this looks ahead without consuming anything.
bool starts_with(const std::string& text, size_t pos, const char* prefix)
{
    return skip(text, &pos, prefix);
}

// "0:LINE(COL): error: ..." or "0:LINE(COL): preprocessor error: ...".
bool parse_mesa(const std::string& line, unsigned* line_number, unsigned* column, std::string* message)
{
    size_t pos = 0;
    unsigned source = 0;
    if (!read_number(line, &pos, &source) || !skip(line, &pos, ":") || !read_number(line, &pos, line_number) ||
        !skip(line, &pos, "(") || !read_number(line, &pos, column) || !skip(line, &pos, "): ")) {
        return false;
    }
    // Warnings share the same position format and are turned away here. The position stays before
    // the word, so the message keeps its "error:" or "preprocessor error:".
    if (!starts_with(line, pos, "error:") && !starts_with(line, pos, "preprocessor error:")) {
        return false;
    }
    *message = line.substr(pos);
    return true;
}

// "ERROR: 0:LINE: ...".
bool parse_common(const std::string& line, unsigned* line_number, std::string* message)
{
    size_t pos = 0;
    unsigned source = 0;
    if (!skip(line, &pos, "ERROR: ") || !read_number(line, &pos, &source) || !skip(line, &pos, ":") ||
        !read_number(line, &pos, line_number) || !skip(line, &pos, ":")) {
        return false;
    }
    // The blanks after the colon vary in number; dropping them lets the added "error: " give the
    // same shape as the other form.
    while (pos < line.size() && line[pos] == ' ') {
        ++pos;
    }
    *message = "error: " + line.substr(pos);
    return true;
}

bool is_identifier_char(char c)
{
    return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The snippet's spelling of one identifier of the assembled program, or the
// identifier itself when the assembly did not make it.
std::string snippet_spelling(const std::string& word, const SnippetSource& snippet)
{
    // With an empty prefix the test below would look for a bare "_" and rewrite names that merely
    // begin with an underscore.
    if (snippet.prefix.empty()) {
        return word;
    }
    if (word == snippet.prefix) {
        return "FUNCNAME";
    }
    const std::string prefix_ = snippet.prefix + "_";
    // The underscore is part of the comparison, so prefix eff1 does not claim eff10_gain. The size
    // test keeps a bare "eff1_" from becoming an empty PREFIX().
    if (word.size() > prefix_.size() && word.compare(0, prefix_.size(), prefix_) == 0) {
        // A translated file names its parameters without PREFIX().
        return snippet.origin_lines.empty() ? "PREFIX(" + word.substr(prefix_.size()) + ")"
                                            : word.substr(prefix_.size());
    }
    // Input names are numbered from 1 only when there are several: the second of two becomes
    // INPUT2, a sole one INPUT.
    for (size_t j = 0; j < snippet.input_ids.size(); ++j) {
        if (word == snippet.input_ids[j]) {
            return snippet.input_ids.size() == 1 ? std::string("INPUT") : "INPUT" + std::to_string(j + 1);
        }
    }
    return word;
}


// Line number (1-based) of text, without its line feed; empty past the end.
std::string line_of(const std::string& text, unsigned number)
{
    // Skips number - 1 line feeds, so start ends on the first character of the wanted line.
    size_t start = 0;
    for (unsigned i = 1; i < number; ++i) {
        start = text.find('\n', start);
        if (start == std::string::npos) {
            return "";
        }
        ++start;
    }
    size_t end = text.find('\n', start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Where word stands in line as a whole identifier, 1-based; 0 when not.
unsigned column_of_word(const std::string& line, const std::string& word)
{
    // An occurrence inside a longer identifier is passed over and the search resumes one character
    // later. The word must not be empty, since its last character is read below.
    for (size_t at = line.find(word); at != std::string::npos; at = line.find(word, at + 1)) {
        const bool starts = at == 0 || !is_identifier_char(line[at - 1]);
        const size_t end = at + word.size();
        // A respelt name such as PREFIX(gain) ends in a parenthesis, which already closes it, so
        // the character after it does not matter.
        const bool ends = end >= line.size() || !is_identifier_char(line[end]) || word.back() == ')';
        if (starts && ends) {
            return static_cast<unsigned>(at + 1);
        }
    }
    return 0;
}

// The column of a message in the snippet's own line. Compilers count
// columns in the preprocessed line (macros expanded, indentation collapsed
// to one blank), which the snippet's author never sees: the name the
// message quotes is looked up in the line as written, and without one the
// compiler's column is moved by the line's indentation.
unsigned snippet_column(const SnippetSource& snippet, unsigned snippet_line, unsigned column,
                        const std::string& message)
{
    const std::string line = line_of(snippet.text, snippet_line);
    if (line.empty()) {
        return column;
    }
    // Tries the quoted names in order and takes the first one found in the line. For a quoted
    // PREFIX(gain) and the line "  float a = PREFIX(gain);" the result is 13. A repeated name
    // gives its first place.
    for (size_t open = message.find_first_of("`'\""); open != std::string::npos;) {
        const size_t close = message.find_first_of("'\"", open + 1);
        if (close == std::string::npos) {
            break;
        }
        const std::string quoted = message.substr(open + 1, close - open - 1);
        if (!quoted.empty()) {
            if (unsigned found = column_of_word(line, quoted)) {
                return found;
            }
        }
        open = message.find_first_of("`'\"", close + 1);
    }
    // The collapsed indentation still counts as one blank, hence the - 1: with four leading
    // blanks, compiler column 10 becomes 13. A tab counts as one character.
    const size_t indentation = line.find_first_not_of(" \t");
    if (indentation != std::string::npos && indentation > 0 && column >= 1) {
        return column + static_cast<unsigned>(indentation) - 1;
    }
    return column;
}

// at may equal the text's size, where the comparison simply fails, but must not exceed it.
bool word_follows(const std::string& text, size_t at, const char* word)
{
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
        ++at;
    }
    return text.compare(at, strlen(word), word) == 0;
}

// Whether text has name as a whole identifier followed by "(" (after
// blanks) and, when before is given, preceded by that word.
bool has_call_shape(const std::string& text, const char* name, const char* before)
{
    const size_t length = strlen(name);
    // Looks at later occurrences too, because the name may first appear in a form that does not
    // fit, such as a call ahead of the definition.
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        if ((at > 0 && is_identifier_char(text[at - 1])) ||
            (at + length < text.size() && is_identifier_char(text[at + length])) || !word_follows(text, at + length, "(")) {
            continue;
        }
        if (!before) {
            return true;
        }
        size_t end = at;
        while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' || text[end - 1] == '\r')) {
            --end;
        }
        const size_t before_length = strlen(before);
        // The preceding word must also be whole, so "myvec4 FUNCNAME(" does not count as "vec4
        // FUNCNAME(".
        if (end >= before_length && text.compare(end - before_length, before_length, before) == 0 &&
            (end == before_length || !is_identifier_char(text[end - before_length - 1]))) {
            return true;
        }
    }
    return false;
}

} // namespace

// Copies other characters through and replaces whole words in a single pass, so text produced by a
// replacement is never respelt again.
std::string in_snippet_spelling(const std::string& message, const SnippetSource& snippet)
{
    std::string out;
    size_t pos = 0;
    while (pos < message.size()) {
        if (!is_identifier_char(message[pos])) {
            out += message[pos++];
            continue;
        }
        size_t end = pos;
        while (end < message.size() && is_identifier_char(message[end])) {
            ++end;
        }
        out += snippet_spelling(message.substr(pos, end - pos), snippet);
        pos = end;
    }
    return out;
}

namespace {

// The mapped form of one line of a compiler's log, or false when it is no
// error inside a snippet.
bool map_line(const std::string& raw, const std::vector<SnippetSource>& snippets, std::string* mapped,
              const SnippetSource** owner)
{
    // A trailing carriage return or blank would otherwise end up inside the reported message.
    std::string line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
        line.pop_back();
    }
    unsigned line_number = 0;
    unsigned column = 0;
    std::string message;
    if (!parse_mesa(line, &line_number, &column, &message)) {
        // The first parser may have stored a column before refusing the line, and the second form
        // has none; 0 means no column from here on.
        column = 0;
        if (!parse_common(line, &line_number, &message)) {
            return false;
        }
    }
    for (const SnippetSource& snippet : snippets) {
        // Subtraction first: first_line + line_count may not fit.
        if (line_number >= snippet.first_line && line_number - snippet.first_line < snippet.line_count) {
            const unsigned snippet_line = line_number - snippet.first_line + 1;
            const std::string spelt = in_snippet_spelling(message, snippet);
            unsigned user_line = snippet_line;
            if (!snippet.origin_lines.empty()) {
                // A line beyond the end of origin_lines is treated like an added one, so no user
                // line is invented for it.
                user_line = snippet_line <= snippet.origin_lines.size() ? snippet.origin_lines[snippet_line - 1] : 0;
                if (user_line == 0) {
                    *mapped = snippet.path + ": in the text added for its form: " + spelt;
                    *owner = &snippet;
                    return true;
                }
            }
            std::string where = snippet.path + ":" + std::to_string(user_line);
            if (column != 0) {
                where += ":" + std::to_string(snippet_column(snippet, snippet_line, column, spelt));
            }
            *mapped = where + ": " + spelt;
            *owner = &snippet;
            return true;
        }
    }
    return false;
}

// Visits lines without their line feed, including empty ones in the middle. A final line feed adds
// no extra line: "a\n\nb\n" gives "a", "" and "b".
template <typename Visit>
void for_each_line(const std::string& text, Visit visit)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        visit(text.substr(start, end - start));
        start = end + 1;
    }
}

} // namespace

std::vector<std::string> map_snippet_errors(const std::string& compiler_log,
                                            const std::vector<SnippetSource>& snippets)
{
    std::vector<std::string> mapped;
    for_each_line(compiler_log, [&](const std::string& line) {
        std::string one;
        const SnippetSource* owner = nullptr;
        if (map_line(line, snippets, &one, &owner)) {
            mapped.push_back(one);
        }
    });
    return mapped;
}

// The foreign forms are tried in a fixed order and only the first match is named, so a text with
// both mainImage and main is described as Shadertoy-style.
std::string missing_entry_point(const SnippetSource& snippet)
{
    if (has_call_shape(snippet.text, "FUNCNAME", "vec4")) {
        return "";
    }
    std::string line = snippet.path + ": the snippet defines no vec4 FUNCNAME(vec2 tc), the function the library "
                                      "calls for every pixel";
    if (has_call_shape(snippet.text, "mainImage", "void")) {
        line += "; it looks like a Shadertoy-style mainImage(out vec4, in vec2)";
    } else if (has_call_shape(snippet.text, "transition", "vec4")) {
        line += "; it looks like a gl-transitions-style vec4 transition(vec2)";
    } else if (has_call_shape(snippet.text, "main", "void")) {
        line += "; it looks like a whole fragment shader with its own main()";
    }
    return line;
}

std::vector<std::string> report_compiler_log(const std::string& compiler_log,
                                             const std::vector<SnippetSource>& snippets, bool failed)
{
    std::vector<std::string> missing;
    // Holds pointers into the caller's vector, valid because that vector stays unchanged during
    // this call. It is filled before the log is read, since the filtering below depends on it.
    std::vector<const SnippetSource*> without_entry;
    if (failed) {
        for (const SnippetSource& snippet : snippets) {
            std::string line = missing_entry_point(snippet);
            if (!line.empty()) {
                missing.push_back(line);
                without_entry.push_back(&snippet);
            }
        }
    }
    std::string raw;
    std::vector<std::string> mapped;
    for_each_line(compiler_log, [&](const std::string& line) {
        std::string one;
        const SnippetSource* owner = nullptr;
        // Mapping comes first, so an error inside a snippet is kept even when it mentions a
        // function that is missing.
        if (map_line(line, snippets, &one, &owner)) {
            mapped.push_back(one);
            return;
        }
        // The compiler's complaint about the function a snippet lacks is
        // said in the snippet's terms below.
        for (const SnippetSource* snippet : without_entry) {
            // The prefix must stand as a whole identifier: for eff1, a line about eff10 or
            // eff1_gain stays in the raw text.
            if (!snippet->prefix.empty() && column_of_word(line, snippet->prefix) != 0) {
                return;
            }
        }
        // Unmapped lines are joined into one entry, so its heading appears once; empty lines are
        // dropped.
        if (!line.empty()) {
            raw += (raw.empty() ? "" : "\n") + line;
        }
    });
    std::vector<std::string> report;
    if (!raw.empty()) {
        report.push_back("Shader compile log: " + raw);
    }
    report.insert(report.end(), mapped.begin(), mapped.end());
    report.insert(report.end(), missing.begin(), missing.end());
    return report;
}

// Both "a\nb" and "a\nb\n" count as 2 lines, and an empty text as 0.
unsigned count_snippet_lines(const std::string& text)
{
    unsigned lines = 0;
    for (char c : text) {
        if (c == '\n') {
            ++lines;
        }
    }
    if (!text.empty() && text.back() != '\n') {
        ++lines;
    }
    return lines;
}

void log_snippet_errors(const std::string& compiler_log, const std::vector<SnippetSource>& snippets)
{
    // The text goes through "%s" because compiler messages may contain percent signs, which must
    // not be read as format directives.
    for (const std::string& line : map_snippet_errors(compiler_log, snippets)) {
        kelvo_log("%s\n", line.c_str());
    }
}

} // namespace kelvo
