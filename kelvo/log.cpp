#include "kelvo/log.h"

#include <atomic>
#include <cstdio>

namespace kelvo {

namespace {
// Host threads log too (refused configuration calls), and the factory
// installs its bridge while they may: one atomic pointer.
std::atomic<kelvo_log_callback> callback{ default_callback };
}

void default_callback(const char* format, va_list arguments)
{
    vfprintf(stderr, format, arguments);
}

void kelvo_vlog(const char* format, va_list arguments)
{
    kelvo_log_callback current = callback.load(std::memory_order_acquire);
    if (current) {
        current(format, arguments);
    }
}

void kelvo_log(const char* format, ...)
{
    kelvo_log_callback current = callback.load(std::memory_order_acquire);
    if (!current) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    current(format, arguments);
    va_end(arguments);
}

void kelvo_log_set_callback(kelvo_log_callback new_callback)
{
    callback.store(new_callback, std::memory_order_release);
}

} // namespace kelvo
