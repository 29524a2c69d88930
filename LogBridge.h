// The bridge from the library's log to the host's: every library line goes
// to QXLog as one wide message. One buffer, serialised by one lock, so host
// threads may log as well as workers.
#ifndef QEL_LOG_BRIDGE_H
#define QEL_LOG_BRIDGE_H

#include <cstdarg>
#include <cstddef>

// The longest message the bridge passes on, in bytes of UTF-8: a longer one
// is cut there.
const size_t kLogMessageCut = 2047;

// The log callback the factory installs: formats the message, cuts it at
// kLogMessageCut bytes, converts it from UTF-8 to UTF-32 (leniently; whatever
// converts before a bad sequence is passed on) and hands it to QXLog.
void qxlog_callback(const char* format, va_list arguments);

// Around a fork(): the forking thread holds the bridge's lock, so that no
// other thread holds it in the child for ever.
void lock_log_bridge();
void unlock_log_bridge();

#endif
