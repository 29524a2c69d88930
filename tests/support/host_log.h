// The host's log as a test, fuzzer or benchmark sees it. Linking this unit
// defines QXLog in the program itself, ahead of libQX_Log's, so that every
// message the engine's bridge hands the host lands here instead of on
// standard error. A program that wants libQX_Log's own output simply uses
// nothing of this header.
#ifndef QELFX_TEST_SUPPORT_HOST_LOG_H
#define QELFX_TEST_SUPPORT_HOST_LOG_H

#include <string>
#include <vector>

namespace testsupport {

enum class HostLogMode {
    RECORD, // kept until taken (the default)
    DROP,   // read to the terminating zero and dropped: a missing one is an overrun
    PRINT,  // written to standard error, one line each, as libQX_Log would
};

// Any thread.
void set_host_log_mode(HostLogMode mode);

// The messages recorded since the last call, oldest first, with every
// character outside ASCII shown as '?'.
std::vector<std::string> take_messages();

// The same, unit for unit as the host received them.
std::vector<std::u32string> take_message_units();

bool any_contains(const std::vector<std::string>& messages, const std::string& part);

// The messages one per line (a line end added where a message has none).
std::string joined(const std::vector<std::string>& messages);

} // namespace testsupport

#endif
