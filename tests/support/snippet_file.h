// A snippet file of a test's own under /tmp, removed again with the object.
#ifndef QELFX_TEST_SUPPORT_SNIPPET_FILE_H
#define QELFX_TEST_SUPPORT_SNIPPET_FILE_H

#include <string>

namespace testsupport {

class SnippetFile {
public:
    // Writes text to a new file "/tmp/<stem>_XXXXXX.frag".
    explicit SnippetFile(const std::string& text, const char* stem = "qelfx_snippet");
    ~SnippetFile();

    SnippetFile(const SnippetFile&) = delete;
    SnippetFile& operator=(const SnippetFile&) = delete;

    // Replaces the whole content; false when that fails.
    bool write(const std::string& text);

    // False when the file could not be made or written.
    bool ok() const { return ok_; }
    const char* path() const { return path_.c_str(); }

private:
    std::string path_;
    bool ok_ = false;
};

} // namespace testsupport

#endif
