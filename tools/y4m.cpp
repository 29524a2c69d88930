#include "y4m.h"

#include "image_io.h"

#include <cctype>

namespace qelfx {

namespace {

// Header lines are short in practice; this only stops a stream without line
// feeds from growing a line without end.
constexpr size_t kMaxLineBytes = 65536;

// Plane data is read in steps of this size, so that memory follows what the
// stream delivers rather than what its header claims.
constexpr size_t kReadChunkBytes = 1 << 20;

enum LineResult { LINE_OK, LINE_NONE, LINE_TRUNCATED, LINE_TOO_LONG };

template <typename GetByte>
LineResult read_line(GetByte get_byte, std::string* line)
{
    line->clear();
    for (;;) {
        int c = get_byte();
        if (c == EOF) {
            return line->empty() ? LINE_NONE : LINE_TRUNCATED;
        }
        if (c == '\n') {
            return LINE_OK;
        }
        if (line->size() == kMaxLineBytes) {
            return LINE_TOO_LONG;
        }
        line->push_back(char(c));
    }
}

// A short, printable rendition of bytes from the stream for messages.
std::string printable(const std::string& text)
{
    constexpr size_t kMaxShown = 32;
    std::string shown;
    for (size_t i = 0; i < text.size() && i < kMaxShown; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        shown.push_back(isprint(c) ? char(c) : '?');
    }
    if (text.size() > kMaxShown) {
        shown += "...";
    }
    return shown;
}

// Decimal digits only, no sign, value at most max_value.
bool parse_bounded(const std::string& text, long max_value, long* value)
{
    if (text.empty()) {
        return false;
    }
    long result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        result = result * 10 + (c - '0');
        if (result > max_value) {
            return false;
        }
    }
    *value = result;
    return true;
}

bool parse_ratio(const std::string& text, int* num, int* den)
{
    size_t colon = text.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    long n = 0, d = 0;
    constexpr long kMaxTerm = 0x7fffffff;
    if (!parse_bounded(text.substr(0, colon), kMaxTerm, &n) ||
        !parse_bounded(text.substr(colon + 1), kMaxTerm, &d)) {
        return false;
    }
    *num = int(n);
    *den = int(d);
    return true;
}

struct ChromaTag {
    const char* tag;
    Y4mSubsampling subsampling;
    Y4mSiting siting;
    bool alpha;
};

// 4:2:2 is co-sited with the left luma sample, as in studio video.
const ChromaTag kChromaTags[] = {
    { "420jpeg", Y4mSubsampling::S420, Y4mSiting::CENTER, false },
    { "420", Y4mSubsampling::S420, Y4mSiting::CENTER, false },
    { "420mpeg2", Y4mSubsampling::S420, Y4mSiting::LEFT, false },
    { "420paldv", Y4mSubsampling::S420, Y4mSiting::TOP_LEFT, false },
    { "422", Y4mSubsampling::S422, Y4mSiting::LEFT, false },
    { "444", Y4mSubsampling::S444, Y4mSiting::CENTER, false },
    { "444alpha", Y4mSubsampling::S444, Y4mSiting::CENTER, true },
    { "mono", Y4mSubsampling::MONO, Y4mSiting::CENTER, false },
};

const ChromaTag* find_chroma(const std::string& chroma)
{
    for (const ChromaTag& tag : kChromaTags) {
        if (chroma == tag.tag) {
            return &tag;
        }
    }
    return nullptr;
}

} // namespace

int Y4mHeader::chroma_width() const
{
    switch (subsampling) {
    case Y4mSubsampling::S444:
        return width;
    case Y4mSubsampling::MONO:
        return 0;
    default:
        return (width + 1) / 2;
    }
}

int Y4mHeader::chroma_height() const
{
    switch (subsampling) {
    case Y4mSubsampling::S420:
        return (height + 1) / 2;
    case Y4mSubsampling::MONO:
        return 0;
    default:
        return height;
    }
}

size_t Y4mHeader::frame_bytes() const
{
    return size_t(width) * size_t(height) * (alpha ? 2 : 1) + 2 * size_t(chroma_width()) * size_t(chroma_height());
}

namespace {

// One tag of the stream header into *header; false with a reason.
bool apply_header_tag(const std::string& token, Y4mHeader* header, bool* have_width, bool* have_height,
                      std::string* error)
{
    char tag = token[0];
    std::string value = token.substr(1);
    long number = 0;
    switch (tag) {
    case 'W':
    case 'H':
        if (!parse_bounded(value, kMaxImageDimension, &number) || number == 0) {
            *error = std::string("bad frame ") + (tag == 'W' ? "width" : "height") + " " +
                     printable(token) + " (1 to " + std::to_string(kMaxImageDimension) + ")";
            return false;
        }
        if (tag == 'W') {
            header->width = int(number);
            *have_width = true;
        } else {
            header->height = int(number);
            *have_height = true;
        }
        break;
    case 'F':
        if (!parse_ratio(value, &header->frame_rate_num, &header->frame_rate_den)) {
            *error = "bad frame rate " + printable(token);
            return false;
        }
        break;
    case 'A':
        if (!parse_ratio(value, &header->aspect_num, &header->aspect_den)) {
            *error = "bad pixel aspect ratio " + printable(token);
            return false;
        }
        break;
    case 'I':
        if (value.size() != 1 || std::string("ptbm?").find(value[0]) == std::string::npos) {
            *error = "bad interlacing " + printable(token);
            return false;
        }
        header->interlacing = value[0];
        break;
    case 'C': {
        const ChromaTag* chroma = find_chroma(value);
        if (chroma == nullptr) {
            *error = "unsupported colour format " + printable(token) +
                     ": only 8-bit streams are read (C420jpeg, C420mpeg2, C420paldv, C420, C422, C444, C444alpha, "
                     "Cmono); ffmpeg's -pix_fmt yuv420p gives 8-bit 4:2:0";
            return false;
        }
        header->chroma = value;
        header->subsampling = chroma->subsampling;
        header->siting = chroma->siting;
        header->alpha = chroma->alpha;
        break;
    }
    case 'X':
        if (token.compare(0, 12, "XCOLORRANGE=") == 0) {
            const std::string range = token.substr(12);
            if (range == "FULL") {
                header->range = Y4mRange::FULL;
            } else if (range == "LIMITED") {
                header->range = Y4mRange::LIMITED;
            } else {
                *error = "bad colour range " + printable(token) + " (FULL or LIMITED)";
                return false;
            }
        }
        break;
    default:
        // X carries application data; unknown tags are ignored likewise.
        break;
    }
    return true;
}

} // namespace

bool parse_y4m_header(const std::string& line, Y4mHeader* header, std::string* error)
{
    static const char kMagic[] = "YUV4MPEG2";
    constexpr size_t kMagicLength = sizeof(kMagic) - 1;
    *header = Y4mHeader();
    if (line.compare(0, kMagicLength, kMagic) != 0 ||
        (line.size() > kMagicLength && line[kMagicLength] != ' ')) {
        *error = "not a YUV4MPEG2 stream";
        return false;
    }
    bool have_width = false, have_height = false;
    size_t position = kMagicLength;
    while (position < line.size()) {
        size_t end = line.find(' ', position);
        if (end == std::string::npos) {
            end = line.size();
        }
        std::string token = line.substr(position, end - position);
        position = end + 1;
        if (token.empty()) {
            continue;
        }
        if (!apply_header_tag(token, header, &have_width, &have_height, error)) {
            return false;
        }
    }
    if (!have_width || !have_height) {
        *error = std::string("stream header has no ") + (have_width ? "H" : "W") + " tag";
        return false;
    }
    return true;
}

std::string format_y4m_header(const Y4mHeader& header)
{
    std::string line = "YUV4MPEG2 W" + std::to_string(header.width) + " H" + std::to_string(header.height);
    if (header.frame_rate_num > 0 && header.frame_rate_den > 0) {
        line += " F" + std::to_string(header.frame_rate_num) + ":" + std::to_string(header.frame_rate_den);
    }
    line += std::string(" I") + (header.interlacing == 'm' ? '?' : header.interlacing);
    line += " A" + std::to_string(header.aspect_num) + ":" + std::to_string(header.aspect_den);
    const char* tag = "420jpeg";
    switch (header.subsampling) {
    case Y4mSubsampling::S420:
        tag = header.siting == Y4mSiting::LEFT       ? "420mpeg2"
              : header.siting == Y4mSiting::TOP_LEFT ? "420paldv"
                                                     : "420jpeg";
        break;
    case Y4mSubsampling::S422:
        tag = "422";
        break;
    case Y4mSubsampling::S444:
        tag = header.alpha ? "444alpha" : "444";
        break;
    case Y4mSubsampling::MONO:
        tag = "mono";
        break;
    }
    line += std::string(" C") + tag;
    if (header.range != Y4mRange::UNSTATED) {
        line += header.range == Y4mRange::FULL ? " XCOLORRANGE=FULL" : " XCOLORRANGE=LIMITED";
    }
    return line + "\n";
}

int Y4mReader::get_byte()
{
    if (pending_position_ < pending_.size()) {
        return static_cast<unsigned char>(pending_[pending_position_++]);
    }
    return getc(stream_);
}

size_t Y4mReader::read_bytes(uint8_t* out, size_t count)
{
    size_t got = 0;
    while (got < count && pending_position_ < pending_.size()) {
        out[got++] = static_cast<uint8_t>(pending_[pending_position_++]);
    }
    return got + fread(out + got, 1, count - got, stream_);
}

bool Y4mReader::open(FILE* stream, const std::string& already_read, std::string* error)
{
    stream_ = stream;
    pending_ = already_read;
    pending_position_ = 0;
    frames_read_ = 0;
    failed_ = true;
    if (stream == nullptr) {
        *error = "no stream";
        return false;
    }
    std::string line;
    switch (read_line([this] { return get_byte(); }, &line)) {
    case LINE_OK:
        break;
    case LINE_NONE:
        *error = "empty stream";
        return false;
    case LINE_TRUNCATED:
        *error = "stream header is not terminated";
        return false;
    case LINE_TOO_LONG:
        *error = "stream header is longer than " + std::to_string(kMaxLineBytes) + " bytes";
        return false;
    }
    if (!line.empty() && line.back() == '\r') {
        *error = "stream header ends in CR LF (\"" + printable(line.substr(0, line.size() - 1)) +
                 "\\r\"); YUV4MPEG2 lines end in a line feed alone";
        return false;
    }
    if (!parse_y4m_header(line, &header_, error)) {
        return false;
    }
    failed_ = false;
    return true;
}

Y4mReader::Result Y4mReader::read_frame(Y4mFrame* frame, std::string* error)
{
    if (failed_) {
        *error = "stream is not readable";
        return FAILED;
    }
    std::string prefix = "frame " + std::to_string(frames_read_) + ": ";
    std::string line;
    LineResult result = read_line([this] { return get_byte(); }, &line);
    if (result == LINE_NONE) {
        return END_OF_STREAM;
    }
    failed_ = true;
    cut_ = result == LINE_TRUNCATED;
    if (result == LINE_TRUNCATED) {
        *error = prefix + "frame header is truncated";
        return FAILED;
    }
    if (result == LINE_TOO_LONG) {
        *error = prefix + "frame header is longer than " + std::to_string(kMaxLineBytes) + " bytes";
        return FAILED;
    }
    if (line.compare(0, 5, "FRAME") != 0 || (line.size() > 5 && line[5] != ' ')) {
        *error = prefix + "expected FRAME, found \"" + printable(line) + "\"";
        return FAILED;
    }
    struct Plane {
        const char* name;
        size_t bytes;
        std::vector<uint8_t>* data;
    };
    size_t luma = size_t(header_.width) * size_t(header_.height);
    size_t chroma = size_t(header_.chroma_width()) * size_t(header_.chroma_height());
    const Plane planes[4] = { { "Y'", luma, &frame->y },
                              { "Cb", chroma, &frame->cb },
                              { "Cr", chroma, &frame->cr },
                              { "alpha", header_.alpha ? luma : 0, &frame->a } };
    for (const Plane& plane : planes) {
        size_t got = 0;
        if (!read_plane(plane.bytes, plane.data, &got)) {
            cut_ = !ferror(stream_);
            *error = prefix + "truncated in the " + plane.name + " plane (" + std::to_string(got) + " of " +
                     std::to_string(plane.bytes) + " bytes)";
            return FAILED;
        }
    }
    failed_ = false;
    ++frames_read_;
    return FRAME;
}

bool Y4mReader::read_plane(size_t count, std::vector<uint8_t>* bytes, size_t* got)
{
    // In steps, so that memory follows what the stream delivers.
    bytes->clear();
    *got = 0;
    while (*got < count) {
        size_t step = count - *got < kReadChunkBytes ? count - *got : kReadChunkBytes;
        bytes->resize(*got + step);
        size_t read = read_bytes(bytes->data() + *got, step);
        *got += read;
        if (read < step) {
            bytes->resize(*got);
            return false;
        }
    }
    return true;
}

} // namespace qelfx
