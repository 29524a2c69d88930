#include "QX_Log.h"
#include "QX_Utf8.h"

#include <cstdio>
#include <string>

extern "C" void QXLog(const wchar_t* message)
{
    if (!message) {
        return;
    }
    const std::string text = qxlog::message_line(message);
    // One write per entry, so entries from several threads do not interleave.
    fwrite(text.data(), 1, text.size(), stderr);
    fflush(stderr);
}
