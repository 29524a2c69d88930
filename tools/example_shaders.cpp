/*
 * Turns a shader argument into a path by trying it first as given, then as a bare name in up to
 * two data directories. The tests in the anonymous namespace gate that lookup, and a lookup that
 * finds no readable file hands the argument back. running_program_path() supplies a program path
 * from which the first directory can be derived.
 */
#include "example_shaders.h"

#include <unistd.h>

#include <climits>

#ifndef QELFX_INSTALL_DATADIR
#define QELFX_INSTALL_DATADIR ""
#endif
#ifndef QELFX_DATADIR_FROM_PREFIX
#define QELFX_DATADIR_FROM_PREFIX "share"
#endif

namespace qelfx {
namespace {

const char kExamplesSubdir[] = "/QelOpenGLEffectMgr/examples/shaders/";

bool readable(const std::string& path)
{
    return access(path.c_str(), R_OK) == 0;
}

// Only plain names are looked up, so an argument can never reach outside
// the examples directory.
bool plain_name(const std::string& name)
{
    if (name.empty() || name[0] == '.') {
        return false;
    }
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::string parent_directory(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

} // namespace

std::string resolve_example_shader(const std::string& argument, const std::string& program_path)
{
    if (readable(argument) || argument.find('/') != std::string::npos || !plain_name(argument)) {
        return argument;
    }
    // The size test comes first because compare() throws when its start is past the end, as size()
    // - 5 would be for "ab". So "ab" becomes "ab.frag", and "ab.frag" stays.
    const std::string file = argument.size() > 5 && argument.compare(argument.size() - 5, 5, ".frag") == 0
                                 ? argument
                                 : argument + ".frag";
    std::string directories[2];
    const std::string bin = parent_directory(program_path);
    // For /opt/q/bin/qelfx the directory is /opt/q/share with the default suffix; an unknown
    // program path leaves the entry empty and the loop skips it.
    if (!bin.empty()) {
        directories[0] = parent_directory(bin) + "/" + QELFX_DATADIR_FROM_PREFIX;
    }
    directories[1] = QELFX_INSTALL_DATADIR;
    for (const std::string& directory : directories) {
        if (directory.empty()) {
            continue;
        }
        const std::string candidate = directory + kExamplesSubdir + file;
        if (readable(candidate)) {
            return candidate;
        }
    }
    return argument;
}

std::string running_program_path()
{
    char buffer[PATH_MAX];
    // readlink() writes no terminating zero, so the string is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (length <= 0) {
        return std::string();
    }
    return std::string(buffer, static_cast<size_t>(length));
}

} // namespace qelfx
