// Output files of the qelfx tool, written so that a failed or interrupted
// run never leaves a damaged file or destroys what was there. A file is
// written under a hidden temporary name in the target's folder and renamed
// to the target by commit(); destroying it uncommitted, or SIGINT, SIGTERM
// or SIGHUP once remove_temporaries_on_signals() is in force, removes the
// temporary file.
//
// The target's ways:
// - a symbolic link, dangling ones too, keeps naming it: the file at its end
//   is written (created when missing);
// - an existing file keeps its permissions, and one that is write-protected
//   is refused unless force;
// - a file with other hard links keeps them: the complete output is copied
//   into it at commit, so every name sees the new content;
// - a target that exists and is no regular file (a FIFO, a device) is
//   written directly, as a plain open would: replacing it would take the name
//   from its reader;
// - where no temporary can be made beside it (a read-only folder holding a
//   writable file, a name too long for the temporary's), the target is
//   written in place, and removed again when the write fails.
// Main thread; not copyable.
#ifndef QELFX_TOOLS_ATOMIC_FILE_H
#define QELFX_TOOLS_ATOMIC_FILE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qelfx {

class AtomicFile {
public:
    AtomicFile() = default;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile() { discard(); }

    // False with a reason naming the path. force replaces a write-protected
    // target.
    bool open(const std::string& path, std::string* error, bool force = false);
    FILE* stream() const { return stream_; }
    // Flushes, closes and puts the output under its name; false with a
    // reason (the temporary file is then removed and the target left as it
    // was).
    bool commit(std::string* error);
    void discard();

private:
    enum Way { TEMPORARY, LINKED, DIRECT, IN_PLACE };
    bool open_temporary(std::string* error);
    bool copy_into_target(int* saved_errno);

    std::string path_;
    std::string target_; // what the temporary file becomes
    std::string temporary_;
    FILE* stream_ = nullptr;
    Way way_ = TEMPORARY;
    bool keep_mode_ = false;
    unsigned mode_ = 0;
    int slot_ = -1; // in the signal handler's list of files to remove
};

// bytes into path through an AtomicFile; false with a reason naming the path.
bool write_file_atomically(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error,
                           bool force = false);

// From now on SIGINT, SIGTERM and SIGHUP remove the temporary (or
// half-written) files of open AtomicFiles, then end the process as the
// signal would have.
void remove_temporaries_on_signals();

} // namespace qelfx

#endif
