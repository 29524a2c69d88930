// A program a test runs beside itself (qelfx --watch, qelfx --preview, a
// browser's driver): started in a process group of its own, with standard
// output and error into files, and never left behind: the object's end
// kills the whole group, a failed assertion's too.
#ifndef QELFX_TEST_SUPPORT_CHILD_PROCESS_H
#define QELFX_TEST_SUPPORT_CHILD_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Kills the group (SIGKILL) and reaps the child, if still running.
    ~ChildProcess();

    // Runs args[0] (a path) with args in dir; standard input from
    // /dev/null, standard output and error into out_path and err_path
    // (/dev/null when empty). False when it cannot be started.
    bool start(const std::vector<std::string>& args, const std::string& dir, const std::string& out_path,
               const std::string& err_path);
    pid_t pid() const { return pid_; }

    // False once the child has ended (its status kept for wait_for_exit).
    bool running();
    // Sends signal_number to the child alone.
    void signal(int signal_number);
    // Waits up to limit for the child's end; its exit status as waitpid
    // gives it, or -1 when it is still running then.
    int wait_for_exit(std::chrono::milliseconds limit);
    // The group killed and reaped; any process still in it is gone too.
    void kill_group();

private:
    pid_t pid_ = -1;
    int status_ = -1; // of a child that ended, until wait_for_exit takes it
};

// Polls until condition() holds or limit passes; the last answer.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// The path of a program built beside this test's own, by its file name.
std::string sibling_program(const std::string& name);

// Runs a shell command to its end: its standard output (and whatever the
// command line sends there), with the status pclose gives in *status (-1
// when it could not be started).
std::string run_command(const std::string& command, int* status);

// The whole of a file, empty when it cannot be read.
std::string read_file(const std::string& path);

} // namespace testsupport

#endif
