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

LineResult read_line(FILE* stream, std::string* line)
{
    line->clear();
    for (;;) {
        int c = getc(stream);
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

bool is_supported_chroma(const std::string& chroma)
{
    return chroma == "420" || chroma == "420jpeg" || chroma == "420paldv" || chroma == "420mpeg2";
}

// Reads exactly count bytes into *bytes, growing it step by step.
bool read_plane(FILE* stream, size_t count, std::vector<uint8_t>* bytes, size_t* got)
{
    bytes->clear();
    *got = 0;
    while (*got < count) {
        size_t step = count - *got < kReadChunkBytes ? count - *got : kReadChunkBytes;
        bytes->resize(*got + step);
        size_t read = fread(bytes->data() + *got, 1, step, stream);
        *got += read;
        if (read < step) {
            bytes->resize(*got);
            return false;
        }
    }
    return true;
}

} // namespace

size_t Y4mHeader::frame_bytes() const
{
    return size_t(width) * size_t(height) + 2 * size_t(chroma_width()) * size_t(chroma_height());
}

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
                have_width = true;
            } else {
                header->height = int(number);
                have_height = true;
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
        case 'C':
            if (!is_supported_chroma(value)) {
                *error = "unsupported colour format " + printable(token) +
                         ": only 8-bit 4:2:0 (C420, C420jpeg, C420paldv, C420mpeg2) is read";
                return false;
            }
            header->chroma = value;
            break;
        default:
            // X carries application data; unknown tags are ignored likewise.
            break;
        }
    }
    if (!have_width || !have_height) {
        *error = std::string("stream header has no ") + (have_width ? "H" : "W") + " tag";
        return false;
    }
    return true;
}

bool Y4mReader::open(FILE* stream, std::string* error)
{
    stream_ = stream;
    frames_read_ = 0;
    failed_ = true;
    if (stream == nullptr) {
        *error = "no stream";
        return false;
    }
    std::string line;
    switch (read_line(stream, &line)) {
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
    LineResult result = read_line(stream_, &line);
    if (result == LINE_NONE) {
        return END_OF_STREAM;
    }
    failed_ = true;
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
    const Plane planes[3] = {{"Y'", luma, &frame->y}, {"Cb", chroma, &frame->cb}, {"Cr", chroma, &frame->cr}};
    for (const Plane& plane : planes) {
        size_t got = 0;
        if (!read_plane(stream_, plane.bytes, plane.data, &got)) {
            *error = prefix + "truncated in the " + plane.name + " plane (" + std::to_string(got) + " of " +
                     std::to_string(plane.bytes) + " bytes)";
            return FAILED;
        }
    }
    failed_ = false;
    ++frames_read_;
    return FRAME;
}

} // namespace qelfx
