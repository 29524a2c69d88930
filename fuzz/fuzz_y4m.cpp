// The qelfx Y4M reader on any stream: the header and every frame must come
// out as a frame of exactly the header's plane sizes, a clean end or a
// failure with a reason; never a crash, an overrun or memory beyond what the
// stream delivers plus one read chunk (libFuzzer's -rss_limit_mb catches
// that). Also the header parser on the first line alone.
#include "image_io.h"
#include "y4m.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void fail(const std::string& what)
{
    fprintf(stderr, "y4m: %s\n", what.c_str());
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::string line = bytes.substr(0, bytes.find('\n'));
    qelfx::Y4mHeader parsed;
    std::string parse_error;
    if (qelfx::parse_y4m_header(line, &parsed, &parse_error)) {
        if (parsed.width < 1 || parsed.height < 1 || parsed.width > qelfx::kMaxImageDimension ||
            parsed.height > qelfx::kMaxImageDimension) {
            fail("a header with a size out of range was accepted");
        }
    } else if (parse_error.empty()) {
        fail("a refused header has no reason");
    }

    if (size == 0) {
        return 0; // fmemopen refuses an empty buffer
    }
    FILE* stream = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (stream == nullptr) {
        fail("fmemopen failed");
    }
    qelfx::Y4mReader reader;
    std::string error;
    if (reader.open(stream, &error)) {
        const qelfx::Y4mHeader& header = reader.header();
        const size_t luma = size_t(header.width) * size_t(header.height);
        const size_t chroma = size_t(header.chroma_width()) * size_t(header.chroma_height());
        qelfx::Y4mFrame frame;
        qelfx::Y4mReader::Result result;
        while ((result = reader.read_frame(&frame, &error)) == qelfx::Y4mReader::FRAME) {
            if (frame.y.size() != luma || frame.cb.size() != chroma || frame.cr.size() != chroma) {
                fail("a frame's planes do not have the header's sizes");
            }
        }
        if (result == qelfx::Y4mReader::FAILED) {
            if (error.empty()) {
                fail("a failed frame has no reason");
            }
            if (reader.read_frame(&frame, &error) != qelfx::Y4mReader::FAILED) {
                fail("a reader went on after a failure");
            }
        }
    } else if (error.empty()) {
        fail("a refused stream has no reason");
    }
    fclose(stream);
    return 0;
}
