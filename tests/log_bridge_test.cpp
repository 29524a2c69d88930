// The bridge from the library log to the host's QXLog: the UTF-8 to UTF-32
// converter on its own, then qxlog_callback end to end. The support
// library's QXLog, ahead of libQX_Log's, records every message the bridge
// hands on.
#include "LogBridge.h"
#include "host/ConvertUTF.h"
#include "host_log.h"
#include "kelvo/log.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Unit for unit as the bridge handed them to QXLog.
std::vector<std::u32string> take_messages()
{
    return testsupport::take_message_units();
}

void bridge(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    qxlog_callback(format, arguments);
    va_end(arguments);
}

// The one message the bridge delivered for one call.
std::u32string bridged(const std::string& text)
{
    take_messages();
    bridge("%s", text.c_str());
    std::vector<std::u32string> messages = take_messages();
    EXPECT_EQ(messages.size(), 1u);
    return messages.empty() ? std::u32string() : messages[0];
}

std::string hex(const std::u32string& s)
{
    std::string out;
    char buffer[16];
    for (char32_t c : s) {
        snprintf(buffer, sizeof(buffer), "%s%X", out.empty() ? "" : " ", static_cast<unsigned>(c));
        out += buffer;
    }
    return out.empty() ? "(none)" : out;
}

struct ConversionCase {
    const char* name;
    std::string bytes;
    ConversionFlags flags;
    size_t capacity; // code units the target may hold
    ConversionResult result;
    std::u32string written;
};

const ConversionCase kConversionCases[] = {
    { "ascii", "Ab", strictConversion, 8, conversionOK, U"Ab" },
    { "empty", "", strictConversion, 8, conversionOK, U"" },
    { "two-byte", "\xC3\xA9", strictConversion, 8, conversionOK, U"\u00E9" },
    { "smallest two-byte", "\xC2\x80", strictConversion, 8, conversionOK, U"\u0080" },
    { "three-byte", "\xE2\x82\xAC", strictConversion, 8, conversionOK, U"\u20AC" },
    { "smallest three-byte", "\xE0\xA0\x80", strictConversion, 8, conversionOK, U"\u0800" },
    { "four-byte", "\xF0\x9F\x98\x80", strictConversion, 8, conversionOK, U"\U0001F600" },
    { "largest code point", "\xF4\x8F\xBF\xBF", strictConversion, 8, conversionOK, U"\U0010FFFF" },
    { "zero byte converted", std::string("a\0b", 3), strictConversion, 8, conversionOK, std::u32string(U"a\0b", 3) },
    { "last below surrogates", "\xED\x9F\xBF", strictConversion, 8, conversionOK, U"\uD7FF" },
    { "first above surrogates", "\xEE\x80\x80", strictConversion, 8, conversionOK, U"\uE000" },
    // Overlong forms: the shortest form is the only legal one.
    { "overlong C0", "x\xC0\x80y", lenientConversion, 8, sourceIllegal, U"x" },
    { "overlong C1", "\xC1\xBF", lenientConversion, 8, sourceIllegal, U"" },
    { "overlong three-byte", "\xE0\x9F\xBF", lenientConversion, 8, sourceIllegal, U"" },
    { "overlong four-byte", "\xF0\x8F\xBF\xBF", lenientConversion, 8, sourceIllegal, U"" },
    // Ill-formed sequences stop with what came before.
    { "lone continuation", "ab\x80" "cd", lenientConversion, 8, sourceIllegal, U"ab" },
    { "missing trailing byte", "\xC3" "A", lenientConversion, 8, sourceIllegal, U"" },
    { "bad second of three", "\xE2\x28\xA1", lenientConversion, 8, sourceIllegal, U"" },
    { "bad third of four", "z\xF0\x9F\x41\x80", lenientConversion, 8, sourceIllegal, U"z" },
    { "lead above F4", "\xF5\x80\x80\x80", lenientConversion, 8, sourceIllegal, U"" },
    { "five-byte lead", "\xF8\x88\x80\x80\x80", lenientConversion, 8, sourceIllegal, U"" },
    { "six-byte lead", "\xFC\x84\x80\x80\x80\x80", lenientConversion, 8, sourceIllegal, U"" },
    // Surrogates: refused in strict mode, replaced in lenient mode.
    { "high surrogate strict", "a\xED\xA0\x80" "b", strictConversion, 8, sourceIllegal, U"a" },
    { "high surrogate lenient", "a\xED\xA0\x80" "b", lenientConversion, 8, conversionOK, U"a\uFFFDb" },
    { "low surrogate strict", "\xED\xBF\xBF", strictConversion, 8, sourceIllegal, U"" },
    { "low surrogate lenient", "\xED\xBF\xBF", lenientConversion, 8, conversionOK, U"\uFFFD" },
    // Above U+10FFFF: replaced, reported, and the conversion goes on.
    { "above 10FFFF strict", "\xF4\x90\x80\x80" "z", strictConversion, 8, sourceIllegal, U"\uFFFDz" },
    { "above 10FFFF lenient", "\xF4\x90\x80\x80" "z", lenientConversion, 8, sourceIllegal, U"\uFFFDz" },
    // Truncated sequences.
    { "truncated three-byte", "\xE2\x82", strictConversion, 8, sourceExhausted, U"" },
    { "truncated four-byte", "A\xF0\x9F\x98", strictConversion, 8, sourceExhausted, U"A" },
    { "truncated six-byte lead", "\xFC\x84", strictConversion, 8, sourceExhausted, U"" },
    // A full target keeps what fits.
    { "full target", "ABC", strictConversion, 2, targetExhausted, U"AB" },
    { "full before multi-byte", "A\xE2\x82\xAC", strictConversion, 1, targetExhausted, U"A" },
    { "no room at all", "A", strictConversion, 0, targetExhausted, U"" },
    { "exactly full", "AB", strictConversion, 2, conversionOK, U"AB" },
};

} // namespace

TEST(ConvertUTF8toUTF32, Table)
{
    const UTF32 kGuard = 0xDEADBEEF;
    for (const ConversionCase& c : kConversionCases) {
        SCOPED_TRACE(c.name);
        std::vector<UTF32> target(c.capacity + 4, kGuard);
        const UTF8* source = reinterpret_cast<const UTF8*>(c.bytes.data());
        ConversionResult result = ConvertUTF8toUTF32(source, source + c.bytes.size(), target.data(),
                                                     target.data() + c.capacity, c.flags);
        EXPECT_EQ(result, c.result);
        std::u32string written;
        size_t n = 0;
        while (n < target.size() && target[n] != kGuard) {
            written += static_cast<char32_t>(target[n]);
            ++n;
        }
        EXPECT_EQ(hex(written), hex(c.written));
        EXPECT_LE(written.size(), c.capacity) << "wrote at or beyond target_end";
    }
}

TEST(QxlogCallback, FormatsAndConverts)
{
    take_messages();
    bridge("%s=%d", "gain", 3);
    bridge("%s", "");
    EXPECT_EQ(take_messages(), (std::vector<std::u32string>{ U"gain=3", U"" }));

    EXPECT_EQ(hex(bridged("\xE2\x82\xAC")), hex(U"\u20AC"));
    EXPECT_EQ(hex(bridged("price \xE2\x82\xAC" "5")), hex(U"price \u20AC5"));
    // Lenient: a surrogate becomes U+FFFD and the rest is delivered.
    EXPECT_EQ(hex(bridged("a\xED\xA0\x80" "b")), hex(U"a\uFFFDb"));
    // A bad sequence cuts the message there.
    EXPECT_EQ(hex(bridged("ab\x80" "cd")), hex(U"ab"));
}

TEST(QxlogCallback, CutsLongMessagesAt2047Bytes)
{
    const std::u32string cut(2047, U'x');
    EXPECT_EQ(bridged(std::string(2047, 'x')), cut);
    EXPECT_EQ(bridged(std::string(3000, 'x')), cut);
    // Longer than the bridge's 8192-byte buffer: bounded, not overrun.
    EXPECT_EQ(bridged(std::string(20000, 'x')), cut);
    EXPECT_EQ(bridged(std::string(2046, 'x')), std::u32string(2046, U'x'));
    // The cut falls inside a two-byte character: the part before it arrives.
    EXPECT_EQ(bridged(std::string(2046, 'x') + "\xC3\xA9" "tail"), std::u32string(2046, U'x'));
    // Multi-byte text: 2047 bytes hold 682 three-byte characters and one byte
    // of the next.
    std::string euros;
    for (int i = 0; i < 1000; ++i) {
        euros += "\xE2\x82\xAC";
    }
    EXPECT_EQ(bridged(euros), std::u32string(682, U'\u20AC'));
}

TEST(QxlogCallback, ReceivesTheLibraryLogOnceInstalled)
{
    take_messages();
    kelvo::kelvo_log_set_callback(qxlog_callback);
    kelvo::kelvo_log("phase %u of %s", 2u, "eff1");
    kelvo::kelvo_log_set_callback(kelvo::default_callback);
    EXPECT_EQ(take_messages(), (std::vector<std::u32string>{ U"phase 2 of eff1" }));
}

// The bridge formats into one global buffer; host threads log too (refused
// CreateEffect calls), so two threads at once must each get their own text.
TEST(QxlogCallback, MessagesOfTwoThreadsStayWhole)
{
    take_messages();
    const std::string a(1500, 'a');
    const std::string b(1500, 'b');
    auto logger = [](const std::string* text) {
        for (int i = 0; i < 300; ++i) {
            bridge("%s", text->c_str());
        }
    };
    std::thread first(logger, &a);
    std::thread second(logger, &b);
    first.join();
    second.join();
    std::vector<std::u32string> messages = take_messages();
    ASSERT_EQ(messages.size(), 600u);
    const std::u32string wide_a(1500, U'a');
    const std::u32string wide_b(1500, U'b');
    for (const std::u32string& message : messages) {
        ASSERT_TRUE(message == wide_a || message == wide_b) << "mixed message of " << message.size() << " units";
    }
}
