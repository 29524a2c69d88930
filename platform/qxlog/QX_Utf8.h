// UTF-8 encoding of the library's 32-bit messages, for every log sink that
// turns them into bytes. Header-only and free of the log
// library, so that a host with a sink of its own shares it without linking
// anything.
#ifndef QX_UTF8_H
#define QX_UTF8_H

#include <string>
#include <wchar.h>

namespace qxlog {

// Appends c to out; a value past U+10FFFF becomes U+FFFD.
inline void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c <= 0x10FFFF) {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += "\xEF\xBF\xBD";
    }
}

// A message of the library as one line of UTF-8: most messages carry no
// line end, and each gets one, so that a message stays one line of a
// stream.
inline std::string message_line(const wchar_t* message)
{
    std::string text;
    for (const wchar_t* p = message; *p; ++p) {
        append_utf8(text, static_cast<char32_t>(*p));
    }
    if (text.empty() || text.back() != '\n') {
        text += '\n';
    }
    return text;
}

} // namespace qxlog

#endif
