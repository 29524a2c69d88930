/*
 * Starts a program beside a test, follows it to its end and gathers what it wrote. The methods
 * share pid_: start sets it, and whichever of running, wait_for_exit and kill_group reaps the
 * child puts it back to -1, after which none of them signals that number again. The free functions
 * poll a condition, read a file, find a neighbouring program and capture a shell command's output.
 */
#include "child_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <thread>

namespace testsupport {
namespace {

int open_for_output(const std::string& path)
{
    return open(path.empty() ? "/dev/null" : path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

} // namespace

ChildProcess::~ChildProcess()
{
    kill_group();
}

bool ChildProcess::start(const std::vector<std::string>& args, const std::string& dir, const std::string& out_path,
                         const std::string& err_path)
{
    // Built before fork, since allocating memory is not async-signal-safe. The pointers borrow the
    // strings of args, and execv needs the closing null.
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = open_for_output(out_path);
    const int err = open_for_output(err_path);
    if (in < 0 || out < 0 || err < 0) {
        return false;
    }
    pid_ = fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec: the test's
        // own threads (the GL driver's) did not come along.
        setpgid(0, 0);
        // The copies dup2 makes lack the close-on-exec flag, so 0, 1 and 2 outlive execv while the
        // descriptors opened above do not.
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // Signals ignored or blocked by whoever ran the test must not be
        // so for the child: its interrupt is part of what is tested.
        struct sigaction action = {};
        action.sa_handler = SIG_DFL;
        for (int s : { SIGINT, SIGTERM, SIGHUP, SIGPIPE }) {
            sigaction(s, &action, nullptr);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (chdir(dir.c_str()) == 0) {
            execv(argv[0], argv.data());
        }
        // Reached when chdir or execv fails. The parent's start still returns true, so the failure
        // shows only in the status: 127 * 256 = 32512 from wait_for_exit.
        _exit(127);
    }
    close(in);
    close(out);
    close(err);
    if (pid_ > 0) {
        // Set from both sides, so that the group exists before any kill.
        setpgid(pid_, pid_);
    }
    return pid_ > 0;
}

void ChildProcess::signal(int signal_number)
{
    if (pid_ > 0) {
        kill(pid_, signal_number);
    }
}

bool ChildProcess::running()
{
    if (pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
    }
    return pid_ > 0;
}

int ChildProcess::wait_for_exit(std::chrono::milliseconds limit)
{
    // running has already reaped the child, so its kept status is handed out once; a second call
    // gives -1.
    if (pid_ <= 0) {
        const int status = status_;
        status_ = -1;
        return status;
    }
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return status;
        }
        if (std::chrono::steady_clock::now() > end) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void ChildProcess::kill_group()
{
    if (pid_ > 0) {
        // A negative pid addresses the whole group. The kill comes before waitpid because an
        // unreaped child keeps its number from being reused.
        kill(-pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() > end) {
            // Asked once more, as the condition may have come true during the last sleep.
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

std::string read_file(const std::string& path)
{
    std::string text;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        return text;
    }
    char buffer[4096];
    for (size_t got; (got = fread(buffer, 1, sizeof(buffer), f)) > 0;) {
        text.append(buffer, got);
    }
    fclose(f);
    return text;
}

std::string sibling_program(const std::string& name)
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        return name;
    }
    self[n] = '\0';
    const std::string path(self);
    // "/build/tests/a" keeps its first 13 characters, the last slash included. With no slash, npos
    // + 1 wraps to 0 and name stands alone.
    return path.substr(0, path.rfind('/') + 1) + name;
}

std::string run_command(const std::string& command, int* status)
{
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        *status = -1;
        return "";
    }
    std::string output;
    char buffer[4096];
    size_t n;
    // Draining the pipe before pclose keeps a talkative command from blocking on a full one.
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, n);
    }
    *status = pclose(pipe);
    return output;
}

} // namespace testsupport
