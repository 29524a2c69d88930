// YUV4MPEG2 (.y4m) input and output of the qelfx tool: streams in 4:2:0
// (C420, C420jpeg, C420paldv, C420mpeg2, or no C tag), 4:2:2 (C422), 4:4:4
// (C444, and C444alpha with a fourth plane of alpha) and grey (Cmono) of 8
// bits, and the tags ffmpeg writes and reads for 10, 12 and 16 bits
// (C420p10, C422p10, C444p10, Cmono10, and so on), whose samples are 16-bit
// little-endian words with the sample in the low bits; limited or full range
// (XCOLORRANGE). Streams are read frame by frame from a stdio stream (a
// file, a pipe, or fmemopen() over bytes), possibly after bytes the caller
// has already taken from it, and written frame by frame onto one; what is
// read is written back byte for byte. Every other colour format is refused
// with a message naming the tag found and the ffmpeg option that gives a
// readable stream. No input makes the reader crash, read past its buffers or
// allocate more than the stream has delivered plus one read chunk. Any
// thread; one reader or writer per stream.
#ifndef QELFX_TOOLS_Y4M_H
#define QELFX_TOOLS_Y4M_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qelfx {

enum class Y4mSubsampling { S420, S422, S444, MONO };
// Where chroma samples sit in their block of luma samples.
// C420paldv is top-left, as ffmpeg reads and writes it (its top-left 4:2:0
// goes out under that tag). The 4:2:0 tags past 8 bits state no siting:
// they are read as centred, as C420 is, and any siting goes out as them.
enum class Y4mSiting { CENTER, LEFT, TOP_LEFT };
enum class Y4mRange { UNSTATED, LIMITED, FULL };

// The stream header. Fields the header leaves out keep these defaults.
struct Y4mHeader {
    int width = 0;
    int height = 0;
    std::string chroma = "420jpeg"; // the C tag without its C
    Y4mSubsampling subsampling = Y4mSubsampling::S420;
    Y4mSiting siting = Y4mSiting::CENTER;
    Y4mRange range = Y4mRange::UNSTATED;
    bool alpha = false;             // C444alpha: an alpha plane after Cr
    int bit_depth = 8;              // 8, 10, 12 or 16
    int frame_rate_num = 0;         // 0:0 means unknown
    int frame_rate_den = 0;
    char interlacing = '?';
    int aspect_num = 0; // 0:0 means unknown
    int aspect_den = 0;

    // Size of each chroma plane in the stream: rounded up; 0 for Cmono.
    int chroma_width() const;
    int chroma_height() const;
    // 1 up to 8 bits, else 2 (a word a sample).
    int sample_bytes() const { return bit_depth > 8 ? 2 : 1; }
    // Bytes of one frame's planes.
    size_t frame_bytes() const;
};

// One frame: Y' is width x height samples, Cb and Cr are each
// chroma_width() x chroma_height() samples (empty for Cmono), alpha width x
// height samples with an alpha plane (else empty), rows tightly packed, top
// row first. A stream of 8 bits fills the byte planes, a deeper one the
// word planes, each word in host order holding the sample in its low bits;
// the other set stays empty. Bits above the depth are kept as the stream
// had them, so that a frame is written back as it was read: whoever takes
// the samples clamps them.
struct Y4mFrame {
    std::vector<uint8_t> y;
    std::vector<uint8_t> cb;
    std::vector<uint8_t> cr;
    std::vector<uint8_t> a;
    std::vector<uint16_t> y16;
    std::vector<uint16_t> cb16;
    std::vector<uint16_t> cr16;
};

// Parses a stream header line (without its line feed). False with a reason
// for a malformed line, a missing or out-of-range size, or a colour format
// that is not read.
bool parse_y4m_header(const std::string& line, Y4mHeader* header, std::string* error);

// The header line (with its line feed) that describes header: W, H, F, I, A,
// the C tag of subsampling, siting, alpha and depth, and XCOLORRANGE when
// stated.
// Mixed interlacing (Im) goes out as unknown (I?): the frames carry no
// per-frame tags of their own, and ffmpeg reads no Im stream without them.
std::string format_y4m_header(const Y4mHeader& header);

// The siting a reader takes from the C tag that format_y4m_header writes
// for header: the header's own where a tag of its subsampling and depth
// says it, else the tag's (4:2:2 is left-sited, 4:2:0 past 8 bits centred).
Y4mSiting written_y4m_siting(const Y4mHeader& header);

// Writes one frame of a stream of header: the FRAME line and the planes of
// header's depth (the byte or the word planes). False, with errno set, when
// a plane does not have the header's size (EINVAL) or the stream refuses a
// write; the stream is not flushed.
bool write_y4m_frame(FILE* stream, const Y4mHeader& header, const Y4mFrame& frame);

class Y4mReader {
public:
    enum Result { FRAME, END_OF_STREAM, FAILED };

    // Reads and checks the stream header. The stream stays the caller's and
    // must outlive the reader. False with a reason; the reader is then
    // unusable.
    bool open(FILE* stream, std::string* error) { return open(stream, std::string(), error); }
    // As above, for a stream whose first bytes the caller has already read
    // (to tell formats apart): they are read first.
    bool open(FILE* stream, const std::string& already_read, std::string* error);

    const Y4mHeader& header() const { return header_; }

    // FRAME: *frame holds the next frame. END_OF_STREAM: the stream ended
    // cleanly after the last frame. FAILED: a malformed or truncated frame
    // (*error names the frame, counted from 0); every later call fails too.
    Result read_frame(Y4mFrame* frame, std::string* error);

    int frames_read() const { return frames_read_; }
    // After FAILED: the stream ended inside a frame (every frame before it
    // was whole), rather than holding bytes that are no frame.
    bool cut() const { return cut_; }

private:
    // getc and fread through the bytes already read.
    int get_byte();
    size_t read_bytes(uint8_t* out, size_t count);
    // Exactly count samples into *bytes or *words (a word from two bytes,
    // little-endian); false when the stream ends first. *got counts bytes.
    bool read_plane(size_t count, std::vector<uint8_t>* bytes, size_t* got);
    bool read_plane(size_t count, std::vector<uint16_t>* words, size_t* got);

    FILE* stream_ = nullptr;
    std::string pending_;
    size_t pending_position_ = 0;
    Y4mHeader header_;
    int frames_read_ = 0;
    bool failed_ = true;
    bool cut_ = false;
};

} // namespace qelfx

#endif
