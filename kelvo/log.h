// The library log: one printf-style entry point and a replaceable callback.
// Messages carry their own line ends; each call is one entry.
#ifndef KELVO_LOG_H
#define KELVO_LOG_H

#include <cstdarg>

namespace kelvo {

typedef void (*kelvo_log_callback)(const char* format, va_list arguments);

// Hands format and arguments to the current callback; does nothing when the
// callback is null. Any thread, as far as the callback allows (the host
// bridge serialises its callers).
void kelvo_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void kelvo_vlog(const char* format, va_list arguments);

// Replaces the callback; null silences the log. Any thread: a log call
// already under way finishes with the callback it started with.
void kelvo_log_set_callback(kelvo_log_callback callback);

// The initial callback: vfprintf to standard error.
void default_callback(const char* format, va_list arguments);

} // namespace kelvo

#endif
