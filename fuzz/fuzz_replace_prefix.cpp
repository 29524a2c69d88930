// replace_prefix on any text with any prefix: the host's snippet files reach
// it unchanged, so no text may make it crash or read past the text's end.
// Checked against a character-by-character rewrite of the same rules.
//
// Input: one byte giving the prefix length (modulo 17), the prefix, the text.
#include "kelvo/effect_chain.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The rewrite as a plain scan, one character at a time; false when an
// occurrence never closes (its result is then not compared).
bool reference_rewrite(const std::string& text, const std::string& prefix, std::string* out)
{
    static const std::string kMacro = "PREFIX(";
    out->clear();
    size_t i = 0;
    while (i < text.size()) {
        if (text.compare(i, kMacro.size(), kMacro) != 0) {
            out->push_back(text[i++]);
            continue;
        }
        size_t j = i + kMacro.size();
        int depth = 1;
        while (j < text.size() && depth > 0) {
            if (text[j] == '(') {
                ++depth;
            } else if (text[j] == ')') {
                --depth;
            }
            ++j;
        }
        if (depth > 0) {
            return false;
        }
        // j is one past the closing parenthesis.
        *out += prefix + "_" + text.substr(i + kMacro.size(), j - 1 - (i + kMacro.size()));
        i = j;
    }
    return true;
}

[[noreturn]] void fail(const char* what, const std::string& text, const std::string& prefix)
{
    fprintf(stderr, "replace_prefix: %s (text of %zu bytes, prefix \"%s\")\n", what, text.size(), prefix.c_str());
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    size_t prefix_length = data[0] % 17;
    if (prefix_length > size - 1) {
        prefix_length = size - 1;
    }
    const char* bytes = reinterpret_cast<const char*>(data);
    const std::string prefix(bytes + 1, prefix_length);
    const std::string text(bytes + 1 + prefix_length, size - 1 - prefix_length);

    std::string checked;
    const bool closed = kelvo::replace_prefix_checked(text, prefix, &checked);
    const std::string plain = kelvo::replace_prefix(text, prefix);

    std::string expected;
    const bool expected_closed = reference_rewrite(text, prefix, &expected);
    if (closed != expected_closed) {
        fail(closed ? "an unclosed PREFIX( was accepted" : "a closed text was refused", text, prefix);
    }
    if (text.find("PREFIX(") == std::string::npos && (!closed || plain != text)) {
        fail("a text without PREFIX( was changed", text, prefix);
    }
    if (closed && (checked != expected || plain != expected)) {
        fail("the rewrite differs from the reference", text, prefix);
    }
    return 0;
}
