/*
 * Turns the library's log and the tool's own messages into lines on standard error or the chosen
 * log stream, and keeps them apart from a progress line rewritten in place. A library message
 * enters through QXLog and is either queued while the log is held or written at once;
 * release_held_log later sends the queue through the same writer. Writers to standard error first
 * close an open progress line, and shown messages are copied to the tap. Of the state shared here
 * only the tap pointer is atomic, and the message capture is separate for each thread.
 */
#include "console.h"

#include "QX_Log.h"
#include "QX_Utf8.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace qelfx {
namespace {

FILE* g_log_stream = stderr;
bool g_hold_log = false;
std::vector<std::string> g_held_log;
// True while a terminal progress line stands without its line feed; Progress::frame_done sets it,
// end_progress_line clears it.
bool g_progress_line_open = false;
bool g_verbose = false;
std::atomic<void (*)(const std::string&)> g_line_tap{ nullptr };

void end_progress_line()
{
    if (g_progress_line_open) {
        fputc('\n', stderr);
        g_progress_line_open = false;
    }
}

// What the engine says of itself when it comes up: its capability report
// (headings, indented figures, the extension list), the read-back it chose
// and the workers' news. Anything else it says then is a warning.
bool is_engine_news(const std::string& text)
{
    // Matched at the start of the text only, so a blank line or one indented by four spaces counts
    // as news whatever follows.
    static const char* const kNews[] = { "\n",
                                         "    ",
                                         "OpenGL Properties",
                                         "OpenGL Extensions:",
                                         "Framebuffer Object",
                                         "Vertex Shader",
                                         "Fragment Shader",
                                         "Read-back:",
                                         "OpenGlEffectEngine: the context has",
                                         "OpenGlEffectEngine: a fresh worker with a GL context of its own" };
    for (const char* news : kNews) {
        if (text.compare(0, strlen(news), news) == 0) {
            return true;
        }
    }
    return false;
}

void write_log_text(const std::string& text)
{
    // The library names every snippet file it reads: information, not a
    // warning.
    if (!g_verbose && text.compare(0, 6, "[GLSL]") == 0) {
        return;
    }
    if (g_log_stream == stderr) {
        end_progress_line();
    }
    fwrite(text.data(), 1, text.size(), g_log_stream);
    fflush(g_log_stream);
    if (auto tap = g_line_tap.load()) {
        tap(text);
    }
}

} // namespace

void set_log_stream(FILE* stream)
{
    g_log_stream = stream;
}

void set_line_tap(void (*tap)(const std::string& line))
{
    g_line_tap = tap;
}

void set_log_verbose(bool verbose)
{
    g_verbose = verbose;
}

void hold_log()
{
    g_hold_log = true;
}

void release_held_log(Held what)
{
    // Texts come out in arrival order, and those not chosen are lost with the clear below.
    g_hold_log = false;
    for (const std::string& text : g_held_log) {
        if (what == Held::SHOW || (what == Held::SHOW_WARNINGS && !is_engine_news(text))) {
            write_log_text(text);
        }
    }
    g_held_log.clear();
}

namespace {
thread_local std::vector<std::string>* t_message_capture = nullptr;
} // namespace

void capture_messages(std::vector<std::string>* sink)
{
    t_message_capture = sink;
}

void error_message(const std::string& text)
{
    // Captured text is stored bare, without prefix or line feed, and the early return leaves held
    // log, progress line and tap untouched.
    if (t_message_capture) {
        t_message_capture->push_back(text);
        return;
    }
    // What the library said before it comes first.
    if (g_hold_log) {
        release_held_log(Held::SHOW);
    }
    end_progress_line();
    fprintf(stderr, "qelfx: %s\n", text.c_str());
    if (auto tap = g_line_tap.load()) {
        tap("qelfx: " + text + "\n");
    }
}

int usage_error(const std::string& text)
{
    error_message(text);
    fprintf(stderr, "Try 'qelfx --help'.\n");
    return kExitUsage;
}

Progress::Progress(bool enabled, long total)
    : enabled(enabled), terminal(isatty(fileno(stderr)) != 0), total(total), start(clock::now()), last(start)
{
}

void Progress::frame_done(long n, bool final)
{
    if (!enabled) {
        return;
    }
    auto now = clock::now();
    // Time runs from construction, so on a terminal with frames 40 ms apart those at 40 and 80 ms
    // are skipped and the one at 120 ms is shown.
    const auto interval = terminal ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000);
    // A final call bypasses the interval; if its number is already on show, it only ends the line.
    if (n == shown || (!final && now - last < interval)) {
        if (final) {
            end_progress_line();
        }
        return;
    }
    last = now;
    shown = n;
    const double seconds = std::chrono::duration<double>(now - start).count();
    const double fps = seconds > 0 ? n / seconds : 0.0;
    char line[160];
    // After 50 of 200 frames in 10 s: 5 fps, and 150 / 5 = 30 s left. An unknown or exceeded total
    // gets no estimate.
    if (total > 0 && n <= total) {
        const double left = fps > 0 ? double(total - n) / fps : 0.0;
        snprintf(line, sizeof(line), "frame %ld of %ld, %.1f fps, %.0f s left", n, total, fps, left);
    } else {
        snprintf(line, sizeof(line), "frame %ld, %.1f fps", n, fps);
    }
    if (terminal) {
        // The carriage return goes back to the first column and the escape clears to the line's
        // end, so a shorter text leaves no remains of a longer one.
        fprintf(stderr, "\r%s\033[K", line);
        g_progress_line_open = true;
        if (final) {
            end_progress_line();
        }
    } else {
        fprintf(stderr, "%s\n", line);
    }
    fflush(stderr);
}

} // namespace qelfx

// The host's log entry point, taking precedence over the one of libQX_Log:
// one line per message on the stream the command chose.
extern "C" void QXLog(const wchar_t* message)
{
    if (!message) {
        return;
    }
    const std::string text = qxlog::message_line(message);
    if (qelfx::g_hold_log) {
        qelfx::g_held_log.push_back(text);
        return;
    }
    qelfx::write_log_text(text);
}
