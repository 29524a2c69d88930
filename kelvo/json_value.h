// A small JSON reader for the headers of shader files (ISF's): objects,
// arrays, strings, numbers, true, false and null, as RFC 8259 writes them.
// Object members keep their order; a repeated key keeps its first value.
// Nesting is bounded so that no header can exhaust the stack. Pure, any
// thread.
#ifndef KELVO_JSON_VALUE_H
#define KELVO_JSON_VALUE_H

#include <string>
#include <utility>
#include <vector>

namespace kelvo {

struct JsonValue {
    enum Type { NUL, BOOLEAN, NUMBER, STRING, ARRAY, OBJECT };
    Type type = NUL;
    bool boolean = false;
    double number = 0.0;
    std::string string;
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;

    // The member named key, or null (also when this is no object).
    const JsonValue* find(const std::string& key) const;
    bool is_number() const { return type == NUMBER; }
    bool is_string() const { return type == STRING; }
};

// Parses text[begin, end) as one JSON value with blanks around it. False
// with *error saying what was expected and at which 1-based line of text.
bool parse_json(const std::string& text, size_t begin, size_t end, JsonValue* out, std::string* error);

} // namespace kelvo

#endif
