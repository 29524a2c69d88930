// The bridge from the library log to the host's QXLog with any bytes as the
// "%s" argument of a message, of any length: qxlog_callback called directly
// and through kelvo_log. Each call must hand QXLog exactly one zero-terminated
// message (AddressSanitizer reports a read past the bridge's buffer if the
// zero is missing) of at most 2047 units, all of them Unicode scalar values,
// equal to the conversion of the message's first 2047 bytes up to the first
// sequence the converter stops at.
//
// The support library's QXLog, ahead of libQX_Log's, records every message
// the bridge hands on.
#include "LogBridge.h"
#include "host/ConvertUTF.h"
#include "host_log.h"
#include "kelvo/log.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {


void bridge(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    qxlog_callback(format, arguments);
    va_end(arguments);
}

[[noreturn]] void fail(const char* what, size_t length)
{
    fprintf(stderr, "log bridge: %s (message of %zu bytes)\n", what, length);
    abort();
}

// What the host must receive for text: its first 2047 bytes, converted up to
// the first stop.
std::u32string expected_message(const std::string& text)
{
    std::string cut = text.substr(0, 2047);
    UTF32 units[2048] = {};
    const UTF8* source = reinterpret_cast<const UTF8*>(cut.c_str());
    ConvertUTF8toUTF32(source, source + cut.size() + 1, units, units + 2047, lenientConversion);
    std::u32string message;
    for (size_t i = 0; i < 2047 && units[i] != 0; ++i) {
        message.push_back(char32_t(units[i]));
    }
    return message;
}

// Takes what QXLog received since the last call.
void check_delivery(const std::string& text, const std::u32string& expected)
{
    const std::vector<std::u32string> messages = testsupport::take_message_units();
    if (messages.size() != 1) {
        fail(messages.empty() ? "QXLog was not called" : "QXLog was called more than once", text.size());
    }
    const std::u32string& delivered = messages[0];
    if (delivered.size() > 2047) {
        fail("the message is longer than 2047 units", text.size());
    }
    for (char32_t unit : delivered) {
        if (unit > 0x10FFFF || (unit >= 0xD800 && unit <= 0xDFFF)) {
            fail("the message holds a unit that is no Unicode scalar value", text.size());
        }
    }
    if (delivered != expected) {
        fail("the message differs from the conversion of the text", text.size());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The "%s" argument ends at the first zero byte, as in any message.
    const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    const std::u32string expected = expected_message(text);

    bridge("%s", text.c_str());
    check_delivery(text, expected);

    kelvo::kelvo_log_set_callback(qxlog_callback);
    kelvo::kelvo_log("%s", text.c_str());
    kelvo::kelvo_log_set_callback(kelvo::default_callback);
    check_delivery(text, expected);
    return 0;
}
