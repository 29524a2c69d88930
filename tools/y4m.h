// YUV4MPEG2 (.y4m) input of the qelfx tool: 8-bit 4:2:0 streams (C420,
// C420jpeg, C420paldv, C420mpeg2, or no C tag), read frame by frame from a
// stdio stream (a file, a pipe, or fmemopen() over bytes). Every other
// colour format is refused with a message naming the tag found. No input
// makes the reader crash, read past its buffers or allocate more than the
// stream has delivered plus one read chunk. Any thread; one reader per stream.
#ifndef QELFX_TOOLS_Y4M_H
#define QELFX_TOOLS_Y4M_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qelfx {

// The stream header. Fields the header leaves out keep these defaults.
struct Y4mHeader {
    int width = 0;
    int height = 0;
    std::string chroma = "420jpeg"; // the C tag without its C
    int frame_rate_num = 0;         // 0:0 means unknown
    int frame_rate_den = 0;
    char interlacing = '?';
    int aspect_num = 0; // 0:0 means unknown
    int aspect_den = 0;

    int chroma_width() const { return (width + 1) / 2; }
    int chroma_height() const { return (height + 1) / 2; }
    // Bytes of one frame's three planes.
    size_t frame_bytes() const;
};

// One frame: Y' is width x height bytes, Cb and Cr are each
// chroma_width() x chroma_height() bytes, rows tightly packed, top row first.
struct Y4mFrame {
    std::vector<uint8_t> y;
    std::vector<uint8_t> cb;
    std::vector<uint8_t> cr;
};

// Parses a stream header line (without its line feed). False with a reason
// for a malformed line, a missing or out-of-range size, or a colour format
// other than 8-bit 4:2:0.
bool parse_y4m_header(const std::string& line, Y4mHeader* header, std::string* error);

class Y4mReader {
public:
    enum Result { FRAME, END_OF_STREAM, FAILED };

    // Reads and checks the stream header. The stream stays the caller's and
    // must outlive the reader. False with a reason; the reader is then
    // unusable.
    bool open(FILE* stream, std::string* error);

    const Y4mHeader& header() const { return header_; }

    // FRAME: *frame holds the next frame. END_OF_STREAM: the stream ended
    // cleanly after the last frame. FAILED: a malformed or truncated frame
    // (*error names the frame, counted from 0); every later call fails too.
    Result read_frame(Y4mFrame* frame, std::string* error);

    int frames_read() const { return frames_read_; }

private:
    FILE* stream_ = nullptr;
    Y4mHeader header_;
    int frames_read_ = 0;
    bool failed_ = true;
};

} // namespace qelfx

#endif
