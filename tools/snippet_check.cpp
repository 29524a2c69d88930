/*
 * Scans a snippet's text for PREFIX(name) and works out the option that would declare the first
 * undeclared name. Comments are stripped first, and every later step uses positions in that one
 * stripped text. The word before a use tells a declaration from a read, and the swizzle after it
 * tells how many components the value needs.
 */
#include "snippet_check.h"

#include <algorithm>
#include <cctype>

namespace qelfx {
namespace {

bool identifier_char(char c)
{
    return isalnum(static_cast<unsigned char>(c)) || c == '_';
}

std::string without_comments(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "//") == 0) {
            // Stops one short of the line feed, so that ++i lands on it and it is copied. Without
            // a line feed the loop simply ends.
            i = std::min(text.find('\n', i), text.size()) - 1;
            out += ' ';
        } else if (text.compare(i, 2, "/*") == 0) {
            const size_t end = text.find("*/", i + 2);
            i = end == std::string::npos ? text.size() : end + 1;
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}

// The word just before position, skipping blanks; empty when the text there
// is no word (an operator, a bracket).
std::string word_before(const std::string& text, size_t position)
{
    size_t end = position;
    while (end > 0 && isspace(static_cast<unsigned char>(text[end - 1]))) {
        --end;
    }
    size_t start = end;
    while (start > 0 && identifier_char(text[start - 1])) {
        --start;
    }
    return text.substr(start, end - start);
}

// The components a swizzle right after position reads, 1 without one.
int components_after(const std::string& text, size_t position)
{
    if (position >= text.size() || text[position] != '.') {
        return 1;
    }
    static const std::string kSets[] = { "xyzw", "rgba", "stpq" };
    int most = 0;
    // The highest component read counts, not the number of letters: ".xy" gives 2, but ".z" alone
    // gives 3.
    for (size_t i = position + 1; i < text.size() && identifier_char(text[i]); ++i) {
        for (const std::string& set : kSets) {
            const size_t index = set.find(text[i]);
            most = index == std::string::npos ? most : std::max(most, int(index) + 1);
        }
    }
    return most < 2 ? 1 : most;
}

struct Use {
    std::string name;
    size_t start; // of "PREFIX"
    size_t end;   // after ")"
};

std::vector<Use> uses(const std::string& text)
{
    std::vector<Use> found;
    for (size_t at = text.find("PREFIX("); at != std::string::npos; at = text.find("PREFIX(", at + 1)) {
        // Skips a longer identifier that merely ends in PREFIX.
        if (at > 0 && identifier_char(text[at - 1])) {
            continue;
        }
        size_t end = text.find(')', at);
        if (end == std::string::npos) {
            break;
        }
        std::string name = text.substr(at + 7, end - at - 7);
        name.erase(std::remove_if(name.begin(), name.end(), [](char c) { return isspace(static_cast<unsigned char>(c)); }),
                   name.end());
        found.push_back(Use{ name, at, end + 1 });
    }
    return found;
}

} // namespace

std::string undeclared_parameter(const std::string& snippet, const std::vector<std::string>& declared,
                                 std::string* option)
{
    const std::string text = without_comments(snippet);
    const std::vector<Use> all = uses(text);
    std::vector<std::string> known = declared;
    known.push_back("offset"); // the neighbour offsets, the library's own
    // A full pass collects the declarations before any use is judged, so a declaration counts
    // wherever it stands. In "vec3 PREFIX(tint)" the word before is vec3, which makes tint known;
    // after return, else or case it is still a read.
    for (const Use& use : all) {
        const std::string word = word_before(text, use.start);
        if (!word.empty() && word != "return" && word != "else" && word != "case") {
            known.push_back(use.name);
        }
    }
    for (const Use& use : all) {
        if (std::find(known.begin(), known.end(), use.name) != known.end()) {
            continue;
        }
        // Indexed by component count. Entries 0 and 1 are fillers, since a count of 1 takes the
        // --float form; PREFIX(tint).rgb counts 3 and gives "--vec3 tint=A,B,C".
        static const char* const kVectors[] = { "", "", "--vec2 %=A,B", "--vec3 %=A,B,C", "--vec4 %=A,B,C,D" };
        const int count = components_after(text, use.end);
        std::string text_of_option = count == 1 ? "--float %=VALUE" : kVectors[count];
        text_of_option.replace(text_of_option.find('%'), 1, use.name);
        *option = text_of_option;
        return use.name;
    }
    return std::string();
}

} // namespace qelfx
