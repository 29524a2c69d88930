#include "kelvo/glsl_error_map.h"

#include "kelvo/log.h"

#include <cstddef>
#include <cstdio>

namespace kelvo {

namespace {

// Reads a decimal number at text[*pos]; false (pos unchanged) when there is
// no digit or the value would not fit the program's line numbers.
bool read_number(const std::string& text, size_t* pos, unsigned* value)
{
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

bool starts_with(const std::string& text, size_t pos, const char* prefix)
{
    return skip(text, &pos, prefix);
}

// "0:LINE(COL): error: ..." or "0:LINE(COL): preprocessor error: ...".
bool parse_mesa(const std::string& line, unsigned* line_number, std::string* message)
{
    size_t pos = 0;
    unsigned source = 0, column = 0;
    if (!read_number(line, &pos, &source) || !skip(line, &pos, ":") || !read_number(line, &pos, line_number) ||
        !skip(line, &pos, "(") || !read_number(line, &pos, &column) || !skip(line, &pos, "): ")) {
        return false;
    }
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
    if (snippet.prefix.empty()) {
        return word;
    }
    if (word == snippet.prefix) {
        return "FUNCNAME";
    }
    const std::string prefix_ = snippet.prefix + "_";
    if (word.size() > prefix_.size() && word.compare(0, prefix_.size(), prefix_) == 0) {
        return "PREFIX(" + word.substr(prefix_.size()) + ")";
    }
    for (size_t j = 0; j < snippet.input_ids.size(); ++j) {
        if (word == snippet.input_ids[j]) {
            return snippet.input_ids.size() == 1 ? std::string("INPUT") : "INPUT" + std::to_string(j + 1);
        }
    }
    return word;
}

} // namespace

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

std::vector<std::string> map_snippet_errors(const std::string& compiler_log,
                                            const std::vector<SnippetSource>& snippets)
{
    std::vector<std::string> mapped;
    size_t start = 0;
    while (start < compiler_log.size()) {
        size_t end = compiler_log.find('\n', start);
        if (end == std::string::npos) {
            end = compiler_log.size();
        }
        std::string line = compiler_log.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
            line.pop_back();
        }

        unsigned line_number = 0;
        std::string message;
        if (!parse_mesa(line, &line_number, &message) && !parse_common(line, &line_number, &message)) {
            continue;
        }
        for (const SnippetSource& snippet : snippets) {
            // Subtraction first: first_line + line_count may not fit.
            if (line_number >= snippet.first_line && line_number - snippet.first_line < snippet.line_count) {
                char number[16];
                snprintf(number, sizeof(number), "%u", line_number - snippet.first_line + 1);
                mapped.push_back(snippet.path + ":" + number + ": " + in_snippet_spelling(message, snippet));
                break;
            }
        }
    }
    return mapped;
}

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
    for (const std::string& line : map_snippet_errors(compiler_log, snippets)) {
        kelvo_log("%s\n", line.c_str());
    }
}

} // namespace kelvo
