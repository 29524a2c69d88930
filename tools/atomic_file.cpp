#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

namespace qelfx {
namespace {

// The files a signal removes. Slots are claimed and released on the main
// thread; the handler, on whichever thread the signal lands, reads a path
// only after seeing its slot in use, which the store publishes.
constexpr int kSlots = 8;
struct Slot {
    std::atomic<bool> used{ false };
    char path[PATH_MAX];
};
Slot g_slots[kSlots];

int claim_slot(const std::string& path)
{
    if (path.size() >= PATH_MAX) {
        return -1;
    }
    for (int i = 0; i < kSlots; ++i) {
        if (!g_slots[i].used.load(std::memory_order_acquire)) {
            memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
            g_slots[i].used.store(true, std::memory_order_release);
            return i;
        }
    }
    return -1;
}

void release_slot(int* slot)
{
    if (*slot >= 0) {
        g_slots[*slot].used.store(false, std::memory_order_release);
        *slot = -1;
    }
}

// Async-signal-safe: unlink and raise only.
void remove_and_end(int signal_number)
{
    for (Slot& slot : g_slots) {
        if (slot.used.load(std::memory_order_acquire)) {
            unlink(slot.path);
        }
    }
    // SA_RESETHAND has put back the default action: this ends the process
    // with the signal's own status.
    raise(signal_number);
}

// The file a chain of symbolic links ends at, named even when it does not
// exist (a dangling link is written through); path itself when it is no
// link.
std::string follow_links(const std::string& path)
{
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            break;
        }
        std::vector<char> buffer(PATH_MAX + 1);
        const ssize_t length = readlink(current.c_str(), buffer.data(), buffer.size() - 1);
        if (length <= 0) {
            break;
        }
        std::string link(buffer.data(), size_t(length));
        const size_t slash = current.rfind('/');
        if (link[0] != '/' && slash != std::string::npos) {
            link = current.substr(0, slash + 1) + link;
        }
        current = link;
    }
    return current;
}

} // namespace

bool AtomicFile::open(const std::string& path, std::string* error, bool force)
{
    discard();
    path_ = path;
    target_ = follow_links(path);
    way_ = TEMPORARY;
    keep_mode_ = false;
    struct stat st;
    if (stat(target_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            *error = path + ": is a directory";
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            stream_ = fopen(path.c_str(), "wb");
            if (stream_ == nullptr) {
                *error = path + ": " + strerror(errno);
                return false;
            }
            way_ = DIRECT;
            return true;
        }
        // As cp would refuse it, and root too: a protection is a request.
        if (!force && ((st.st_mode & 0222) == 0 || access(target_.c_str(), W_OK) != 0)) {
            *error = path + ": the file is write-protected (--force replaces it)";
            return false;
        }
        keep_mode_ = true;
        mode_ = unsigned(st.st_mode & 0777);
        way_ = st.st_nlink > 1 ? LINKED : TEMPORARY;
    }
    return open_temporary(error);
}

bool AtomicFile::open_temporary(std::string* error)
{
    // Beside the target, so that the rename stays within one file system.
    const size_t slash = target_.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : target_.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    std::string pattern = folder + "." + name + ".XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    int fd = mkstemp(buffer.data());
    if (fd < 0 && (errno == ENAMETOOLONG || errno == EACCES || errno == EPERM)) {
        stream_ = fopen(target_.c_str(), "wb");
        if (stream_ == nullptr) {
            *error = path_ + ": " + strerror(errno);
            return false;
        }
        way_ = IN_PLACE;
        slot_ = claim_slot(target_);
        return true;
    }
    if (fd < 0) {
        *error = path_ + ": " + strerror(errno);
        return false;
    }
    temporary_ = buffer.data();
    slot_ = claim_slot(temporary_);
    stream_ = fdopen(fd, "wb");
    if (stream_ == nullptr) {
        *error = path_ + ": " + strerror(errno);
        close(fd);
        discard();
        return false;
    }
    return true;
}

// The temporary's bytes into the hard-linked target, which keeps its inode,
// links and permissions.
bool AtomicFile::copy_into_target(int* saved_errno)
{
    const int from = ::open(temporary_.c_str(), O_RDONLY);
    const int to = from < 0 ? -1 : ::open(target_.c_str(), O_WRONLY | O_TRUNC);
    bool ok = from >= 0 && to >= 0;
    char chunk[65536];
    ssize_t got = 0;
    while (ok && (got = read(from, chunk, sizeof(chunk))) > 0) {
        for (ssize_t done = 0; ok && done < got;) {
            const ssize_t put = write(to, chunk + done, size_t(got - done));
            ok = put > 0;
            done += put > 0 ? put : 0;
        }
    }
    ok = ok && got == 0;
    if (!ok) {
        *saved_errno = errno;
    }
    if (to >= 0 && close(to) != 0 && ok) {
        ok = false;
        *saved_errno = errno;
    }
    if (from >= 0) {
        close(from);
    }
    unlink(temporary_.c_str());
    return ok;
}

bool AtomicFile::commit(std::string* error)
{
    if (stream_ == nullptr) {
        *error = path_ + ": not open";
        return false;
    }
    bool ok = fflush(stream_) == 0 && ferror(stream_) == 0;
    int saved_errno = errno;
    if (way_ == TEMPORARY) {
        // An existing file's permissions, else those a plain fopen() would
        // have given (mkstemp makes 0600).
        mode_t mask = umask(0);
        umask(mask);
        fchmod(fileno(stream_), keep_mode_ ? mode_t(mode_) : 0666 & ~mask);
    }
    if (fclose(stream_) != 0 && ok) {
        ok = false;
        saved_errno = errno;
    }
    stream_ = nullptr;
    if (ok && way_ == TEMPORARY && rename(temporary_.c_str(), target_.c_str()) != 0) {
        ok = false;
        saved_errno = errno;
    }
    if (ok && way_ == LINKED) {
        ok = copy_into_target(&saved_errno);
    }
    if (!ok) {
        *error = path_ + ": " + strerror(saved_errno);
        if (!temporary_.empty()) {
            unlink(temporary_.c_str());
        }
        if (way_ == IN_PLACE) {
            unlink(target_.c_str());
        }
    }
    temporary_.clear();
    release_slot(&slot_);
    return ok;
}

void AtomicFile::discard()
{
    if (stream_ != nullptr) {
        fclose(stream_);
        stream_ = nullptr;
        if (way_ == IN_PLACE) {
            unlink(target_.c_str());
        }
    }
    if (!temporary_.empty()) {
        unlink(temporary_.c_str());
        temporary_.clear();
    }
    release_slot(&slot_);
}

bool write_file_atomically(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error,
                           bool force)
{
    AtomicFile file;
    if (!file.open(path, error, force)) {
        return false;
    }
    if (fwrite(bytes.data(), 1, bytes.size(), file.stream()) != bytes.size()) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    return file.commit(error);
}

void remove_temporaries_on_signals()
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = remove_and_end;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal_number : { SIGINT, SIGTERM, SIGHUP }) {
        // A signal ignored from the start (nohup, a background job) stays so.
        struct sigaction before;
        if (sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) {
            sigaction(signal_number, &action, nullptr);
        }
    }
}

} // namespace qelfx
