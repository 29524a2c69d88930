// The files a run reads, watched for --watch and --preview: inotify on the
// folder of each file (and on the folder of the file a symbolic link
// names), so that an editor that saves by writing a new file and renaming
// it over the old one is seen as well as one that writes in place. A burst
// of events is one change, reported once the files have been quiet for a
// moment, so that a save is rendered once and never half-written.
//
// Interrupts are caught here too: the first SIGINT, SIGTERM or SIGHUP asks
// the run to end at the next frame boundary, a second one ends the process
// at once as remove_temporaries_on_signals() does. Main thread, apart from
// the signal handler.
#ifndef QELFX_TOOLS_FILE_WATCH_H
#define QELFX_TOOLS_FILE_WATCH_H

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qelfx {

// From now on an interrupt is only noted (see interrupted()), the first
// time; a signal ignored from the start stays ignored.
void catch_interrupts();
// True once an interrupt came after catch_interrupts().
bool interrupted();

class FileWatch {
public:
    FileWatch() = default;
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;
    ~FileWatch();

    // False with a reason.
    bool start(std::string* error);
    // A file, or a numbered sequence's name (seq-%03d.png: every file of
    // it); false with a reason when its folder cannot be watched.
    bool add(const std::string& path, std::string* error);

    enum Event { CHANGED, WOKEN, INTERRUPTED };
    // Waits for a change of a watched file, for wake_fd (-1 for none) to be
    // readable, or for an interrupt. A change is reported once no event
    // came for quiet; one still settling when wake_fd wakes the wait is
    // reported by a later wait.
    Event wait(int wake_fd, std::chrono::milliseconds quiet = std::chrono::milliseconds(150));

private:
    struct Name {
        int folder;         // the watch descriptor of its folder
        std::string prefix; // the whole name, or the part before the number
        std::string suffix;
        bool numbered;
    };
    bool add_name(const std::string& path, bool numbered, const std::string& suffix, std::string* error);
    // Reads what inotify has; true when a watched name is among it.
    bool read_events();

    int fd_ = -1;
    std::vector<Name> names_;
    bool settling_ = false;
    std::chrono::steady_clock::time_point last_event_;
};

// The --watch loop: pass() renders the whole run and answers whether it
// succeeded; it is run once, then again after every change of paths, until
// an interrupt. Says what it watches and, after every pass, what became of
// output. The exit code: 0 at the interrupt, 1 when the files cannot be
// watched.
int render_on_changes(const std::vector<std::string>& paths, const std::string& output,
                      const std::function<bool()>& pass);

} // namespace qelfx

#endif
