/*
 * Receives each message passed to QXLog and stores, discards or prints it by the current mode.
 * Stored messages wait in g_messages under g_mutex until a take function empties the list. The
 * mode is a separate atomic, so changing it needs no lock and leaves stored messages in place.
 */
#include "host_log.h"

#include "QX_Log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

namespace testsupport {

namespace {

std::atomic<HostLogMode> g_mode{ HostLogMode::RECORD };
std::mutex g_mutex;
std::vector<std::u32string> g_messages;

std::string ascii(const std::u32string& units)
{
    std::string text;
    for (char32_t c : units) {
        text += (c > 0 && c < 0x80) ? static_cast<char>(c) : '?';
    }
    return text;
}

} // namespace

void set_host_log_mode(HostLogMode mode)
{
    g_mode = mode;
}

std::vector<std::u32string> take_message_units()
{
    std::lock_guard<std::mutex> hold(g_mutex);
    std::vector<std::u32string> messages;
    // The swap empties g_messages and keeps the lock short; take_messages converts to ASCII after
    // it is released.
    messages.swap(g_messages);
    return messages;
}

std::vector<std::string> take_messages()
{
    std::vector<std::string> messages;
    for (const std::u32string& units : take_message_units()) {
        messages.push_back(ascii(units));
    }
    return messages;
}

bool any_contains(const std::vector<std::string>& messages, const std::string& part)
{
    return std::any_of(messages.begin(), messages.end(),
                       [&](const std::string& m) { return m.find(part) != std::string::npos; });
}

std::string joined(const std::vector<std::string>& messages)
{
    std::string all;
    for (const std::string& m : messages) {
        all += m;
        // The empty test comes first because back() needs a character. "a\n" and "b" join to
        // "a\nb\n".
        if (all.empty() || all.back() != '\n') {
            all += '\n';
        }
    }
    return all;
}

} // namespace testsupport

extern "C" void QXLog(const wchar_t* message)
{
    std::u32string units;
    // Copied before the lock is taken, so other threads do not wait for it. message must not be
    // null.
    for (const wchar_t* p = message; *p; ++p) {
        units.push_back(static_cast<char32_t>(*p));
    }
    switch (testsupport::g_mode.load()) {
    case testsupport::HostLogMode::RECORD: {
        std::lock_guard<std::mutex> hold(testsupport::g_mutex);
        testsupport::g_messages.push_back(units);
        break;
    }
    case testsupport::HostLogMode::DROP:
        break;
    case testsupport::HostLogMode::PRINT:
        fprintf(stderr, "%s\n", testsupport::ascii(units).c_str());
        break;
    }
}
