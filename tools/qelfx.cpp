// qelfx: a command-line host of the effect library, using only the public
// host interface through the factory.
//
//   qelfx --info   brings the engine up and prints its GL capability report
//                  to standard output
#include "QelOpenGLEffect.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Where the library's log goes: standard error, except for --info, whose
// whole output is the log.
FILE* g_log_stream = stderr;

void append_utf8(std::string& out, unsigned c)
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

int print_info()
{
    g_log_stream = stdout;
    IOpenGLEffectEngine* engine = nullptr;
    int32_t result = QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(&engine);
    fflush(stdout);
    if (result != 0 || !engine) {
        fprintf(stderr, "qelfx: no OpenGL effect engine (0x%x)\n", static_cast<unsigned>(result));
        return 1;
    }
    engine->Release();
    return 0;
}

} // namespace

// The host's log entry point, taking precedence over the one of libQX_Log:
// one line per message on the stream the command chose.
extern "C" void QXLog(const wchar_t* message)
{
    if (!message) {
        return;
    }
    std::string text;
    for (const wchar_t* p = message; *p; ++p) {
        append_utf8(text, static_cast<unsigned>(*p));
    }
    if (text.empty() || text.back() != '\n') {
        text += '\n';
    }
    fwrite(text.data(), 1, text.size(), g_log_stream);
}

int main(int argc, char** argv)
{
    if (argc == 2 && strcmp(argv[1], "--info") == 0) {
        return print_info();
    }
    fprintf(stderr, "usage: qelfx --info\n");
    return 2;
}
