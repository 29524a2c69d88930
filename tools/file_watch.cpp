/*
 * Turns inotify events and signals into a loop that renders again after a save. catch_interrupts()
 * installs a handler that sets a flag and writes to a pipe; wait() polls that pipe together with
 * the inotify descriptor and the caller's wake_fd. start() has to come before add(), which records
 * a name under its folder's watch descriptor, and read_events() compares incoming entries with
 * those records. settling_ and last_event_ live across calls of wait(), so a change noticed in one
 * call can be reported by a later one.
 */
#include "file_watch.h"

#include "atomic_file.h"
#include "console.h"
#include "inputs.h"
#include "output_name.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace qelfx {
namespace {

volatile sig_atomic_t g_interrupted = 0;
// Non-blocking pipe that wakes poll(). Its byte is never read out, so a signal landing between the
// interrupted() test and poll() still makes that poll return at once.
int g_interrupt_pipe[2] = { -1, -1 };
// What each signal did before: atomic_file's handler, which a second
// interrupt gets.
struct sigaction g_before[NSIG];

// Async-signal-safe: a flag, a byte into the pipe, the old handler back.
void note_interrupt(int signal_number)
{
    // The code the signal broke into may be about to read errno, which write() can change.
    const int saved_errno = errno;
    g_interrupted = 1;
    if (g_interrupt_pipe[1] >= 0) {
        const char byte = 1;
        ssize_t ignored = write(g_interrupt_pipe[1], &byte, 1);
        (void)ignored;
    }
    sigaction(signal_number, &g_before[signal_number], nullptr);
    errno = saved_errno;
}

// The folder of path ("." for a bare name) and its last component.
void split_path(const std::string& path, std::string* folder, std::string* name)
{
    const size_t slash = path.rfind('/');
    *folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

bool matches(const std::string& entry, const std::string& prefix, const std::string& suffix, bool numbered)
{
    if (!numbered) {
        return entry == prefix;
    }
    // The size test demands at least one character for the number and keeps prefix and suffix from
    // overlapping.
    if (entry.size() <= prefix.size() + suffix.size() || entry.compare(0, prefix.size(), prefix) != 0 ||
        entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    // With prefix "seq-" and suffix ".png", "seq-007.png" leaves "007" and matches, while
    // "seq-a.png" does not. Spaces are accepted too, for numbers padded with blanks.
    const std::string digits = entry.substr(prefix.size(), entry.size() - prefix.size() - suffix.size());
    return digits.find_first_not_of(" 0123456789") == std::string::npos;
}

} // namespace

void catch_interrupts()
{
    if (g_interrupt_pipe[0] < 0 && pipe2(g_interrupt_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_interrupt_pipe[0] = g_interrupt_pipe[1] = -1;
    }
    // Order matters: the pipe is made before the handler can write to it, and atomic_file's
    // handlers are in place before g_before records them.
    remove_temporaries_on_signals();
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = note_interrupt;
    // The library's and our own system calls go on after the handler.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal_number : { SIGINT, SIGTERM, SIGHUP }) {
        if (sigaction(signal_number, nullptr, &g_before[signal_number]) == 0 &&
            g_before[signal_number].sa_handler != SIG_IGN) {
            sigaction(signal_number, &action, nullptr);
        }
    }
}

bool interrupted()
{
    return g_interrupted != 0;
}

FileWatch::~FileWatch()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool FileWatch::start(std::string* error)
{
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
        *error = std::string("cannot watch files: ") + strerror(errno);
        return false;
    }
    return true;
}

bool FileWatch::add_name(const std::string& path, bool numbered, const std::string& suffix, std::string* error)
{
    std::string folder, name;
    split_path(path, &folder, &name);
    // Saving by rename replaces the file, so the folder is watched: its
    // entry of that name gets the new file.
    const uint32_t mask = IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                          IN_ATTRIB;
    // inotify gives the same descriptor for a folder already watched, so several names can share
    // one.
    const int folder_wd = inotify_add_watch(fd_, folder.c_str(), mask);
    if (folder_wd < 0) {
        *error = "cannot watch " + folder + " for changes of " + path + ": " + strerror(errno);
        return false;
    }
    names_.push_back(Name{ folder_wd, name, suffix, numbered });
    return true;
}

bool FileWatch::add(const std::string& path, std::string* error)
{
    OutputName pattern;
    std::string ignored;
    // add_name() splits the folder off the prefix here, and the rest is what an entry must begin
    // with.
    if (names_sequence(path) && parse_output_name(path, &pattern, &ignored) && pattern.numbered) {
        return add_name(pattern.prefix, true, pattern.suffix, error);
    }
    if (!add_name(path, false, "", error)) {
        return false;
    }
    // A symbolic link's own folder sees the link replaced; the folder of the
    // file it names sees that file saved.
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) && path != resolved) {
        return add_name(resolved, false, "", error);
    }
    return true;
}

bool FileWatch::read_events()
{
    alignas(inotify_event) char buffer[16384];
    bool relevant = false;
    for (;;) {
        // The descriptor is non-blocking: the loop empties the queue and ends when read() has
        // nothing more to give, even after a match was found.
        const ssize_t got = read(fd_, buffer, sizeof(buffer));
        if (got <= 0) {
            return relevant;
        }
        for (ssize_t at = 0; at < got;) {
            const inotify_event* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += ssize_t(sizeof(inotify_event) + event->len);
            // Events about the folder itself carry no name.
            if (event->len == 0) {
                continue;
            }
            const std::string entry = event->name;
            for (const Name& name : names_) {
                relevant = relevant ||
                           (name.folder == event->wd && matches(entry, name.prefix, name.suffix, name.numbered));
            }
        }
    }
}

FileWatch::Event FileWatch::wait(int wake_fd, std::chrono::milliseconds quiet)
{
    typedef std::chrono::steady_clock clock;
    for (;;) {
        if (interrupted()) {
            return INTERRUPTED;
        }
        int timeout = -1;
        if (settling_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(last_event_ + quiet - clock::now());
            if (left.count() <= 0) {
                settling_ = false;
                return CHANGED;
            }
            // The cast drops part of a millisecond, so 149.6 ms left becomes 149 and the wait 150;
            // without the added one, poll() could return before the quiet time is over.
            timeout = int(left.count()) + 1;
        }
        // poll() skips negative descriptors, so a missing wake_fd or pipe needs no case of its
        // own.
        struct pollfd fds[3] = { { fd_, POLLIN, 0 }, { g_interrupt_pipe[0], POLLIN, 0 }, { wake_fd, POLLIN, 0 } };
        const int ready = poll(fds, 3, timeout);
        if (ready < 0 && errno != EINTR) {
            return INTERRUPTED;
        }
        // Each relevant batch restarts the quiet time: with 150 ms, saves at 0 and 100 ms are
        // reported together at about 250 ms.
        if (ready > 0 && (fds[0].revents & POLLIN) && read_events()) {
            settling_ = true;
            last_event_ = clock::now();
        }
        if (ready > 0 && (fds[2].revents & (POLLIN | POLLHUP))) {
            return WOKEN;
        }
    }
}

int render_on_changes(const std::vector<std::string>& paths, const std::string& output,
                      const std::function<bool()>& pass)
{
    FileWatch watch;
    std::string error;
    // The watches are set before the first pass, so a file saved while pass() runs leaves its
    // event queued for the next wait().
    bool watching = watch.start(&error);
    std::string listed;
    for (size_t i = 0; watching && i < paths.size(); ++i) {
        watching = watch.add(paths[i], &error);
        listed += (i == 0 ? "" : i + 1 == paths.size() ? " and " : ", ") + paths[i];
    }
    if (!watching) {
        error_message(error);
        return kExitFailure;
    }
    error_message("watching " + listed + " for changes (Ctrl-C ends)");
    for (;;) {
        const bool rendered = pass();
        if (interrupted()) {
            break;
        }
        error_message(rendered ? "wrote " + output + "; watching for changes"
                               : output + " kept as it was; watching for changes");
        if (watch.wait(-1) == FileWatch::INTERRUPTED) {
            break;
        }
    }
    return kExitOk;
}

} // namespace qelfx
