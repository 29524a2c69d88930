#include "QX_Log.h"

#include <cstdio>
#include <string>

namespace {

void append_utf8(std::string& out, char32_t c)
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

} // namespace

extern "C" void QXLog(const wchar_t* message)
{
    if (!message) {
        return;
    }
    std::string text;
    for (const wchar_t* p = message; *p; ++p) {
        append_utf8(text, static_cast<char32_t>(*p));
    }
    // Most library messages carry no line end; the entry gets one here so
    // that each message stays one line of the stream.
    if (text.empty() || text.back() != '\n') {
        text += '\n';
    }
    // One write per entry, so entries from several threads do not interleave.
    fwrite(text.data(), 1, text.size(), stderr);
    fflush(stderr);
}
