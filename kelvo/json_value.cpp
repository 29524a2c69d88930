/*
 * Reads JSON by recursive descent over one range of a text. parse_json sets up a Reader whose
 * value() picks the method for the next character; object() and array() call value() again for
 * what they hold, one level deeper. The methods share one read position and return false on
 * failure. The first failure sets the error text, and the callers pass it on unchanged.
 */
#include "kelvo/json_value.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kelvo {

namespace {

const int kMaxDepth = 64;

class Reader {
public:
    Reader(const std::string& text, size_t begin, size_t end) : text(text), pos(begin), end(end) {}

    // Expects *out freshly constructed: the branches set just the fields they need, so false
    // leaves boolean at its default and the containers append to empty vectors.
    bool value(JsonValue* out, int depth)
    {
        blanks();
        // The outermost value has depth 0 and an enclosing array or object adds one, so a value at
        // depth 65 is refused before the recursion goes further.
        if (depth > kMaxDepth) {
            return fail("at most 64 nested arrays and objects");
        }
        if (pos >= end) {
            return fail("a value");
        }
        const char c = text[pos];
        if (c == '{') {
            return object(out, depth);
        }
        if (c == '[') {
            return array(out, depth);
        }
        if (c == '"') {
            out->type = JsonValue::STRING;
            return string(&out->string);
        }
        if (word("true")) {
            out->type = JsonValue::BOOLEAN;
            out->boolean = true;
            return true;
        }
        if (word("false")) {
            out->type = JsonValue::BOOLEAN;
            return true;
        }
        if (word("null")) {
            out->type = JsonValue::NUL;
            return true;
        }
        return number(out);
    }

    bool finish()
    {
        blanks();
        return pos == end || fail("the end of the header");
    }

    std::string error;

private:
    // Counts line breaks from the start of text, not from where parsing began, so the number fits
    // the whole text. The constant false lets callers write return fail(...).
    bool fail(const char* expected)
    {
        unsigned line = 1;
        for (size_t i = 0; i < pos && i < text.size(); ++i) {
            line += text[i] == '\n' ? 1u : 0u;
        }
        error = "line " + std::to_string(line) + ": expected " + expected;
        return false;
    }

    void blanks()
    {
        while (pos < end && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) {
            ++pos;
        }
    }

    // value() calls this with pos below end, so end - pos cannot wrap. What follows the word is
    // not looked at: after truex the x remains, and the caller refuses it where it wants a comma,
    // a bracket or the end.
    bool word(const char* w)
    {
        const size_t n = strlen(w);
        if (end - pos >= n && text.compare(pos, n, w) == 0) {
            pos += n;
            return true;
        }
        return false;
    }

    bool object(JsonValue* out, int depth)
    {
        out->type = JsonValue::OBJECT;
        ++pos;
        blanks();
        if (pos < end && text[pos] == '}') {
            ++pos;
            return true;
        }
        for (;;) {
            blanks();
            std::string key;
            if (pos >= end || text[pos] != '"' || !string(&key)) {
                // A failure inside string() has already set a more exact message, which must not
                // be overwritten.
                return error.empty() ? fail("a member name in double quotes") : false;
            }
            blanks();
            if (pos >= end || text[pos] != ':') {
                return fail(": after a member name");
            }
            ++pos;
            JsonValue member;
            if (!value(&member, depth + 1)) {
                return false;
            }
            // The value of a repeated key is still parsed, to check it and move past it, and then
            // dropped.
            if (!out->find(key)) {
                out->members.emplace_back(key, std::move(member));
            }
            blanks();
            if (pos < end && text[pos] == ',') {
                ++pos;
                // After a comma the loop insists on another member name, so {"a":1,} fails.
                continue;
            }
            if (pos < end && text[pos] == '}') {
                ++pos;
                return true;
            }
            return fail(", or } in an object");
        }
    }

    bool array(JsonValue* out, int depth)
    {
        out->type = JsonValue::ARRAY;
        ++pos;
        blanks();
        if (pos < end && text[pos] == ']') {
            ++pos;
            return true;
        }
        for (;;) {
            JsonValue item;
            if (!value(&item, depth + 1)) {
                return false;
            }
            out->items.push_back(std::move(item));
            blanks();
            if (pos < end && text[pos] == ',') {
                ++pos;
                continue;
            }
            if (pos < end && text[pos] == ']') {
                ++pos;
                return true;
            }
            return fail(", or ] in an array");
        }
    }

    // Escapes other than \uXXXX keep their character; \u gives UTF-8.
    bool string(std::string* out)
    {
        ++pos;
        while (pos < end && text[pos] != '"') {
            char c = text[pos++];
            if (c != '\\') {
                *out += c;
                continue;
            }
            if (pos >= end) {
                break;
            }
            c = text[pos++];
            switch (c) {
            case 'n': *out += '\n'; break;
            case 't': *out += '\t'; break;
            case 'r': *out += '\r'; break;
            case 'b': *out += '\b'; break;
            case 'f': *out += '\f'; break;
            case 'u': {
                if (end - pos < 4) {
                    return fail("four hexadecimal digits after \\u");
                }
                char* stop = nullptr;
                const std::string hex = text.substr(pos, 4);
                const unsigned long code = strtoul(hex.c_str(), &stop, 16);
                if (*stop != '\0') {
                    return fail("four hexadecimal digits after \\u");
                }
                pos += 4;
                // The size of the code decides between one, two and three bytes: 00E9 is below
                // 0x800 but not below 0x80, so it gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
                if (code < 0x80) {
                    *out += char(code);
                } else if (code < 0x800) {
                    *out += char(0xC0 | (code >> 6));
                    *out += char(0x80 | (code & 0x3F));
                } else {
                    *out += char(0xE0 | (code >> 12));
                    *out += char(0x80 | ((code >> 6) & 0x3F));
                    *out += char(0x80 | (code & 0x3F));
                }
                break;
            }
            default: *out += c; break;
            }
        }
        if (pos >= end) {
            return fail("the closing \" of a string");
        }
        ++pos;
        return true;
    }

    bool number(JsonValue* out)
    {
        const size_t start = pos;
        if (pos < end && text[pos] == '-') {
            ++pos;
        }
        if (pos >= end || !(text[pos] >= '0' && text[pos] <= '9')) {
            pos = start;
            return fail("a value");
        }
        // Gathers the characters a number can contain and leaves the grammar to strtod: 1-2 is
        // taken whole, strtod stops at the minus, and the text is refused. 1e999 is refused too,
        // because it becomes infinite.
        while (pos < end && strchr("0123456789.eE+-", text[pos]) != nullptr) {
            ++pos;
        }
        const std::string digits = text.substr(start, pos - start);
        char* stop = nullptr;
        out->number = strtod(digits.c_str(), &stop);
        if (*stop != '\0' || !std::isfinite(out->number)) {
            pos = start;
            return fail("a number");
        }
        out->type = JsonValue::NUMBER;
        return true;
    }

    const std::string& text;
    size_t pos;
    size_t end;
};

} // namespace

// The pointer leads into members, so it is good only until that vector changes or is destroyed.
const JsonValue* JsonValue::find(const std::string& key) const
{
    for (const auto& member : members) {
        if (member.first == key) {
            return &member.second;
        }
    }
    return nullptr;
}

// On failure *out may hold the part read so far; *error is written only then.
bool parse_json(const std::string& text, size_t begin, size_t end, JsonValue* out, std::string* error)
{
    // An end past the text is cut to its size, so npos means the rest of the text.
    Reader reader(text, begin, end < text.size() ? end : text.size());
    *out = JsonValue();
    if (reader.value(out, 0) && reader.finish()) {
        return true;
    }
    *error = reader.error;
    return false;
}

} // namespace kelvo
