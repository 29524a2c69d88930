#include "LogBridge.h"

#include "QX_Log.h"
#include "host/ConvertUTF.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// One message buffer, so the bridge holds g_log_lock while it uses it.
const size_t kLogBufferBytes = 8192;
const size_t kWideBufferUnits = 2048;
char g_log_buff[kLogBufferBytes];
std::mutex g_log_lock;

} // namespace

void qxlog_callback(const char* format, va_list arguments)
{
    std::lock_guard<std::mutex> hold(g_log_lock);
    if (vsnprintf(g_log_buff, sizeof(g_log_buff), format, arguments) < 0) {
        g_log_buff[0] = '\0';
    }
    UTF32 converted[kWideBufferUnits] = {};
    g_log_buff[kLogMessageCut] = '\0';
    const UTF8* source = reinterpret_cast<const UTF8*>(g_log_buff);
    // The terminating zero is converted too; the last code unit is never
    // written, so the zero fill terminates whatever came before a stop.
    ConvertUTF8toUTF32(source, source + strlen(g_log_buff) + 1, converted, converted + kWideBufferUnits - 1,
                       lenientConversion);
    wchar_t message[kWideBufferUnits];
    for (size_t i = 0; i < kWideBufferUnits; ++i) {
        message[i] = static_cast<wchar_t>(converted[i]);
    }
    QXLog(message);
}

void lock_log_bridge()
{
    g_log_lock.lock();
}

void unlock_log_bridge()
{
    g_log_lock.unlock();
}
