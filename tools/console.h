// What qelfx tells its user: the library's log (the host's QXLog sink),
// qelfx's own messages, and the progress line. Every one of them starts on a
// fresh line, even while a progress line without its line feed stands on the
// terminal. Main thread, apart from the log sink, which the library may call
// from its workers while the main thread waits on them.
#ifndef QELFX_TOOLS_CONSOLE_H
#define QELFX_TOOLS_CONSOLE_H

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace qelfx {

const int kExitOk = 0;
const int kExitFailure = 1;
const int kExitUsage = 2;

// Where the library's log goes: standard error by default, standard output
// for --info, whose whole output is the log.
void set_log_stream(FILE* stream);
// With verbose, the snippet files the library names are shown too.
void set_log_verbose(bool verbose);
// From hold_log() to release_held_log() the library's messages are kept
// back. Used while the engine comes up, whose capability report and other
// news of itself are chatter unless asked for, and while the effect is
// initialised, whose compiler lines a shorter message may replace.
void hold_log();
enum class Held {
    SHOW,          // every message, as if it had not been held
    SHOW_WARNINGS, // all but the engine's news of itself
    DROP,
};
void release_held_log(Held what);

// From now on every line shown (the library's and qelfx's own, each ending
// in a line feed) also goes to tap, on the thread that shows it; null
// stops it. The preview page shows them.
void set_line_tap(void (*tap)(const std::string& line));

// "qelfx: TEXT" on standard error, after any held messages; or, while
// this thread's messages are captured, TEXT appended to the capture.
void error_message(const std::string& text);
// From now on this thread's error_message texts go to sink instead (null:
// shown again). A thread that reads ahead of the frame being rendered says
// its messages through the main thread, when that frame's turn comes.
void capture_messages(std::vector<std::string>* sink);
// error_message and the hint to --help; returns kExitUsage.
int usage_error(const std::string& text);

// "frame n of N, F fps, S s left" on standard error: rewritten in place on
// a terminal, otherwise one line a second and one at the end.
class Progress {
public:
    // total <= 0 when unknown.
    Progress(bool enabled, long total);
    void frame_done(long n, bool final);

private:
    typedef std::chrono::steady_clock clock;
    bool enabled;
    bool terminal;
    long total;
    long shown = -1;
    clock::time_point start;
    clock::time_point last;
};

} // namespace qelfx

#endif
