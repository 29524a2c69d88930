// The qelfx Y4M reader on any stream: the header and every frame must come
// out as a frame of exactly the header's plane sizes (bytes up to 8 bits,
// words past them), a clean end or a failure with a reason; never a crash,
// an overrun or memory beyond what the stream delivers plus one read chunk
// (libFuzzer's -rss_limit_mb catches that). Every frame read is written
// back and must give the stream's own plane bytes, and a header written
// must read back as itself. Also the header parser on the first line alone.
#include "image_io.h"
#include "y4m.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void fail(const std::string& what)
{
    fprintf(stderr, "y4m: %s\n", what.c_str());
    abort();
}

// What the writer makes of header must parse to the same header.
void check_header_round_trip(const qelfx::Y4mHeader& header)
{
    const std::string line = qelfx::format_y4m_header(header);
    qelfx::Y4mHeader again;
    std::string error;
    if (line.empty() || line.back() != '\n' || !qelfx::parse_y4m_header(line.substr(0, line.size() - 1), &again, &error)) {
        fail("a written header cannot be read: " + line + " " + error);
    }
    if (qelfx::format_y4m_header(again) != line || again.bit_depth != header.bit_depth ||
        again.subsampling != header.subsampling || again.alpha != header.alpha ||
        again.frame_bytes() != header.frame_bytes()) {
        fail("a written header reads back differently: " + line);
    }
}

// The frame just read, written back, must be the planes the stream held
// right before where the reader stands.
void check_frame_round_trip(const qelfx::Y4mHeader& header, const qelfx::Y4mFrame& frame, const uint8_t* data,
                            long end)
{
    char* written = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&written, &size);
    if (out == nullptr) {
        fail("open_memstream failed");
    }
    if (!qelfx::write_y4m_frame(out, header, frame)) {
        fail("a frame read cannot be written");
    }
    fclose(out);
    const size_t planes = header.frame_bytes();
    if (size != planes + 6 || memcmp(written, "FRAME\n", 6) != 0 || end < long(planes) ||
        memcmp(written + 6, data + end - long(planes), planes) != 0) {
        fail("a frame written back differs from the stream's bytes");
    }
    free(written);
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
        const bool deep = header.sample_bytes() == 2;
        check_header_round_trip(header);
        qelfx::Y4mFrame frame;
        qelfx::Y4mReader::Result result;
        while ((result = reader.read_frame(&frame, &error)) == qelfx::Y4mReader::FRAME) {
            const size_t bytes_luma = deep ? 0 : luma, bytes_chroma = deep ? 0 : chroma;
            if (frame.y.size() != bytes_luma || frame.cb.size() != bytes_chroma || frame.cr.size() != bytes_chroma ||
                frame.y16.size() != luma - bytes_luma || frame.cb16.size() != chroma - bytes_chroma ||
                frame.cr16.size() != chroma - bytes_chroma || frame.a.size() != (header.alpha ? luma : 0)) {
                fail("a frame's planes do not have the header's sizes");
            }
            check_frame_round_trip(header, frame, data, ftell(stream));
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
