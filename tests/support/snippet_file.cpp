/*
 * Makes a uniquely named file under /tmp, fills it through write() and unlinks it on destruction;
 * path_ stays empty when creation fails, so nothing is unlinked then.
 */
#include "snippet_file.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace testsupport {

SnippetFile::SnippetFile(const std::string& text, const char* stem)
{
    std::string name_template = std::string("/tmp/") + stem + "_XXXXXX.frag";
    std::vector<char> name(name_template.begin(), name_template.end());
    name.push_back('\0');
    // 5 is the length of ".frag", the suffix mkstemps keeps behind the X's.
    int fd = mkstemps(name.data(), 5);
    if (fd < 0) {
        return;
    }
    close(fd);
    path_ = name.data();
    ok_ = write(text);
}

SnippetFile::~SnippetFile()
{
    if (!path_.empty()) {
        unlink(path_.c_str());
    }
}

bool SnippetFile::write(const std::string& text)
{
    FILE* f = fopen(path_.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    bool written = fwrite(text.data(), 1, text.size(), f) == text.size();
    // Closing flushes buffered bytes, so a write error may show only here.
    return fclose(f) == 0 && written;
}

} // namespace testsupport
