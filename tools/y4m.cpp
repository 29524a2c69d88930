/*
 * Reads and writes YUV4MPEG2 streams: a header line of tags, then frames of raw planes, each after
 * a FRAME line. On the reading side, open must succeed before read_frame is called; both draw on
 * the bytes handed over as already read before they touch the stream. On the writing side,
 * format_y4m_header gives the line that must come before the first write_y4m_frame. One table of
 * chroma tags serves both directions, so the layout a tag stands for is the same when read and
 * when written. Plane sizes come from the header in both directions.
 */
#include "y4m.h"

#include "image_io.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace qelfx {

namespace {

// Header lines are short in practice; this only stops a stream without line
// feeds from growing a line without end.
constexpr size_t kMaxLineBytes = 65536;

// Plane data is read in steps of this size, so that memory follows what the
// stream delivers rather than what its header claims.
constexpr size_t kReadChunkBytes = 1 << 20;

// LINE_NONE means the stream ended before any byte of a line, which read_frame takes as a proper
// end. LINE_TRUNCATED means it ended inside a line, which is an error for open and read_frame
// alike.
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
        // The line feed is consumed but not stored, so an empty line is LINE_OK with an empty
        // string, not LINE_NONE.
        if (c == '\n') {
            return LINE_OK;
        }
        // Tested after the line feed, so a line of exactly kMaxLineBytes still passes; the byte
        // after that is refused.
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
        // Control bytes become question marks, so that a binary stream cannot disturb the terminal
        // the message is shown on.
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
        // Checked after each digit, so a long run of digits is refused as soon as it passes the
        // limit. Leading zeros are accepted: "0025" gives 25.
        if (result > max_value) {
            return false;
        }
    }
    *value = result;
    return true;
}

// Reads "30000:1001" as 30000 and 1001. Both terms are parsed before either is stored, so a
// refused ratio leaves *num and *den as they were. A term of 0 is accepted here; format_y4m_header
// leaves out a frame rate that has one.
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

// What a C tag tells about the planes. The reader copies the last four fields into the header, and
// chroma_for matches headers against them to choose the tag to write.
struct ChromaTag {
    const char* tag;
    Y4mSubsampling subsampling;
    Y4mSiting siting;
    bool alpha;
    int bit_depth;
};

// Every tag read; a header is written with the first row that fits it.
// 4:2:2 is co-sited with the left luma sample, as in studio video.
const ChromaTag kChromaTags[] = {
    { "420jpeg", Y4mSubsampling::S420, Y4mSiting::CENTER, false, 8 },
    { "420", Y4mSubsampling::S420, Y4mSiting::CENTER, false, 8 },
    { "420mpeg2", Y4mSubsampling::S420, Y4mSiting::LEFT, false, 8 },
    { "420paldv", Y4mSubsampling::S420, Y4mSiting::TOP_LEFT, false, 8 },
    { "422", Y4mSubsampling::S422, Y4mSiting::LEFT, false, 8 },
    { "444", Y4mSubsampling::S444, Y4mSiting::CENTER, false, 8 },
    { "444alpha", Y4mSubsampling::S444, Y4mSiting::CENTER, true, 8 },
    { "mono", Y4mSubsampling::MONO, Y4mSiting::CENTER, false, 8 },
    { "420p10", Y4mSubsampling::S420, Y4mSiting::CENTER, false, 10 },
    { "422p10", Y4mSubsampling::S422, Y4mSiting::LEFT, false, 10 },
    { "444p10", Y4mSubsampling::S444, Y4mSiting::CENTER, false, 10 },
    { "mono10", Y4mSubsampling::MONO, Y4mSiting::CENTER, false, 10 },
    { "420p12", Y4mSubsampling::S420, Y4mSiting::CENTER, false, 12 },
    { "422p12", Y4mSubsampling::S422, Y4mSiting::LEFT, false, 12 },
    { "444p12", Y4mSubsampling::S444, Y4mSiting::CENTER, false, 12 },
    { "mono12", Y4mSubsampling::MONO, Y4mSiting::CENTER, false, 12 },
    { "420p16", Y4mSubsampling::S420, Y4mSiting::CENTER, false, 16 },
    { "422p16", Y4mSubsampling::S422, Y4mSiting::LEFT, false, 16 },
    { "444p16", Y4mSubsampling::S444, Y4mSiting::CENTER, false, 16 },
    { "mono16", Y4mSubsampling::MONO, Y4mSiting::CENTER, false, 16 },
};

const ChromaTag* find_chroma(const std::string& chroma)
{
    // The whole value must match, case included; "420" does not match the longer tags that start
    // with it.
    for (const ChromaTag& tag : kChromaTags) {
        if (chroma == tag.tag) {
            return &tag;
        }
    }
    return nullptr;
}

// The row for header: its subsampling and depth, then alpha and siting as
// far as a row has them.
const ChromaTag& chroma_for(const Y4mHeader& header)
{
    // Falls back to the first row when no row has this subsampling and depth, so the result always
    // refers to a row, though then not a fitting one.
    const ChromaTag* best = &kChromaTags[0];
    int best_score = -1;
    for (const ChromaTag& tag : kChromaTags) {
        if (tag.subsampling != header.subsampling || tag.bit_depth != header.bit_depth) {
            continue;
        }
        // Alpha weighs more than siting because it changes how many planes follow. An 8-bit 4:2:0
        // header sited LEFT without alpha scores 2 on 420jpeg and 3 on 420mpeg2, so 420mpeg2 is
        // chosen.
        const int score = (tag.alpha == header.alpha ? 2 : 0) + (tag.siting == header.siting ? 1 : 0);
        // Strictly greater, so that the earlier row wins a tie. Centred 8-bit 4:2:0 is therefore
        // written as 420jpeg and not as 420; reordering the table would change the headers
        // written.
        if (score > best_score) {
            best = &tag;
            best_score = score;
        }
    }
    return *best;
}

// "C420jpeg, C420, ... and Cmono16".
std::string chroma_tags_read()
{
    std::string tags;
    const size_t count = sizeof(kChromaTags) / sizeof(kChromaTags[0]);
    for (size_t i = 0; i < count; ++i) {
        tags += std::string(i == 0 ? "" : i + 1 == count ? " and " : ", ") + "C" + kChromaTags[i].tag;
    }
    return tags;
}

} // namespace

// Samples in one row of Cb or Cr. 4:2:0 and 4:2:2 halve the width and round up, so that an odd
// last column keeps its chroma: width 5 gives 3. Mono has no chroma, and its 0 makes every size
// computed from it 0 as well.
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

// Rows of Cb or Cr. Only 4:2:0 halves the height, rounding up; 4:2:2 keeps every row.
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

// Bytes of a frame's planes, without its FRAME line. At 5 by 3 in 4:2:0 without alpha there are 15
// luma samples and twice 3 * 2 chroma samples, 27 in all: 27 bytes at one byte a sample, 54 at
// two.
size_t Y4mHeader::frame_bytes() const
{
    const size_t samples =
        size_t(width) * size_t(height) * (alpha ? 2 : 1) + 2 * size_t(chroma_width()) * size_t(chroma_height());
    return samples * size_t(sample_bytes());
}

namespace {

// One tag of the stream header into *header; false with a reason.
bool apply_header_tag(const std::string& token, Y4mHeader* header, bool* have_width, bool* have_height,
                      std::string* error)
{
    // The token must not be empty; parse_y4m_header skips the empty ones. A tag that comes twice
    // overwrites the earlier value.
    char tag = token[0];
    std::string value = token.substr(1);
    long number = 0;
    switch (tag) {
    case 'W':
    case 'H':
        // The limit is enforced here, before read_frame multiplies width by height for its plane
        // sizes. Zero is refused as well.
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
            *error = "unsupported colour format " + printable(token) + ": the formats read are " +
                     chroma_tags_read() + "; ffmpeg's -pix_fmt yuv420p gives 8-bit 4:2:0";
            return false;
        }
        // Kept as it was read. Writing goes by the fields below instead, so a caller can change
        // subsampling or depth without touching this string.
        header->chroma = value;
        header->subsampling = chroma->subsampling;
        header->siting = chroma->siting;
        header->alpha = chroma->alpha;
        header->bit_depth = chroma->bit_depth;
        break;
    }
    case 'X':
        // Of the X tags only this one is read; others pass without an error. The value is compared
        // with its case, so "full" is refused.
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
    // The magic must be followed by a space or the end of the line, so a longer first word is not
    // mistaken for it.
    if (line.compare(0, kMagicLength, kMagic) != 0 ||
        (line.size() > kMagicLength && line[kMagicLength] != ' ')) {
        *error = "not a YUV4MPEG2 stream";
        return false;
    }
    bool have_width = false, have_height = false;
    // Starts on the space after the magic, which yields an empty first token. Empty tokens are
    // skipped, so doubled or trailing spaces do no harm.
    size_t position = kMagicLength;
    while (position < line.size()) {
        size_t end = line.find(' ', position);
        if (end == std::string::npos) {
            end = line.size();
        }
        std::string token = line.substr(position, end - position);
        // After the last token this lies past the end of the line, which ends the loop.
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
    // A rate with a zero term is unknown, so the tag is left out rather than written without
    // meaning.
    if (header.frame_rate_num > 0 && header.frame_rate_den > 0) {
        line += " F" + std::to_string(header.frame_rate_num) + ":" + std::to_string(header.frame_rate_den);
    }
    // Mixed interlacing promises details in each frame's header, but write_y4m_frame writes a bare
    // FRAME line, so the stream says unknown instead.
    line += std::string(" I") + (header.interlacing == 'm' ? '?' : header.interlacing);
    line += " A" + std::to_string(header.aspect_num) + ":" + std::to_string(header.aspect_den);
    // Taken from the fields and not from header.chroma, which may still hold the tag of the input
    // the header was copied from.
    line += std::string(" C") + chroma_for(header).tag;
    if (header.range != Y4mRange::UNSTATED) {
        line += header.range == Y4mRange::FULL ? " XCOLORRANGE=FULL" : " XCOLORRANGE=LIMITED";
    }
    return line + "\n";
}

// The siting a reader will assume from the written tag, which can differ from header.siting.
// 10-bit 4:2:0 has only a CENTER row, so a header sited LEFT gets CENTER back. Y4mWriter::prepare
// stores the result in its header before it describes the planes to be rendered.
Y4mSiting written_y4m_siting(const Y4mHeader& header)
{
    return chroma_for(header).siting;
}

int Y4mReader::get_byte()
{
    if (pending_position_ < pending_.size()) {
        // The cast keeps a 0xFF byte at 255; as a negative char it could pass for EOF.
        return static_cast<unsigned char>(pending_[pending_position_++]);
    }
    return getc(stream_);
}

// Drains what is left of the pending bytes, then reads the rest from the stream. Bytes handed to
// open may thus reach past the header into the first frame. A result below count means that the
// stream ended or failed.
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
    // Set until the header has been accepted, so that read_frame refuses to run after a failed
    // open.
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
    // Caught before parsing, because the carriage return would otherwise stick to the last tag and
    // give a misleading message about that tag.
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
    // The stream ended between frames, so failed_ stays clear and this is no error.
    if (result == LINE_NONE) {
        return END_OF_STREAM;
    }
    // Set for as long as a frame is incomplete and cleared only after its last plane. After an
    // error the position in the stream is unknown, so later calls fail at once instead of taking
    // plane data for a frame header.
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
    // Parameters after "FRAME " are accepted and ignored.
    if (line.compare(0, 5, "FRAME") != 0 || (line.size() > 5 && line[5] != ' ')) {
        *error = prefix + "expected FRAME, found \"" + printable(line) + "\"";
        return FAILED;
    }
    struct Plane {
        const char* name;
        size_t samples;
        std::vector<uint8_t>* bytes;
        std::vector<uint16_t>* words; // null where no stream has them
    };
    const size_t luma = size_t(header_.width) * size_t(header_.height);
    const size_t chroma = size_t(header_.chroma_width()) * size_t(header_.chroma_height());
    // In stream order. A plane the format lacks has 0 samples: its read succeeds at once and
    // leaves it empty, so mono and streams without alpha need no case of their own.
    const Plane planes[4] = { { "Y'", luma, &frame->y, &frame->y16 },
                              { "Cb", chroma, &frame->cb, &frame->cb16 },
                              { "Cr", chroma, &frame->cr, &frame->cr16 },
                              { "alpha", header_.alpha ? luma : 0, &frame->a, nullptr } };
    const bool deep = header_.sample_bytes() == 2;
    for (const Plane& plane : planes) {
        size_t got = 0;
        // Both depths' vectors are emptied, so that a frame object used before for another stream
        // keeps no old samples at the other depth.
        if (plane.words) {
            plane.words->clear();
        }
        plane.bytes->clear();
        // No tag has alpha past 8 bits: a deep stream's alpha plane is empty.
        const bool words = deep && plane.words;
        if (words ? !read_plane(plane.samples, plane.words, &got) : !read_plane(plane.samples, plane.bytes, &got)) {
            // A short read without a stream error means that the data ended inside the frame; a
            // read error does not count as a cut.
            cut_ = !ferror(stream_);
            *error = prefix + "truncated in the " + plane.name + " plane (" + std::to_string(got) + " of " +
                     std::to_string(plane.samples * size_t(header_.sample_bytes())) + " bytes)";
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
        // A plane of 2500000 bytes is read in two steps of 1048576 and one of 402848. A header
        // that claims a huge frame over a short stream thus costs at most one step more than what
        // arrived.
        size_t step = count - *got < kReadChunkBytes ? count - *got : kReadChunkBytes;
        bytes->resize(*got + step);
        size_t read = read_bytes(bytes->data() + *got, step);
        *got += read;
        if (read < step) {
            // Drops the part of the step that was not filled, so the vector holds only bytes from
            // the stream.
            bytes->resize(*got);
            return false;
        }
    }
    return true;
}

bool Y4mReader::read_plane(size_t count, std::vector<uint16_t>* words, size_t* got)
{
    // Bytes straight into the words' storage, in steps as above (each of an
    // even size, so that a step ends on a word), then each word turned from
    // its little-endian bytes into the host's order in place.
    const size_t bytes = count * 2;
    words->clear();
    *got = 0;
    while (*got < bytes) {
        size_t step = bytes - *got < kReadChunkBytes ? bytes - *got : kReadChunkBytes;
        words->resize((*got + step) / 2);
        size_t read = read_bytes(reinterpret_cast<uint8_t*>(words->data()) + *got, step);
        *got += read;
        if (read < step) {
            // An odd byte at the cut is dropped here, while *got still counts it for the message.
            // The words kept are still in stream order, as the conversion below runs only for a
            // complete plane.
            words->resize(*got / 2);
            return false;
        }
    }
    // Taken after the last resize, which may have moved the storage.
    const uint8_t* stored = reinterpret_cast<const uint8_t*>(words->data());
    // In place is sound because word i is built from bytes 2i and 2i + 1 alone, which are read
    // before that word is stored. Bytes 0x34 0x12 become 0x1234 on any host.
    for (size_t i = 0; i < count; ++i) {
        (*words)[i] = uint16_t(stored[2 * i] | stored[2 * i + 1] << 8);
    }
    return true;
}

namespace {

// Samples of a deeper plane as the stream stores them: little-endian words.
bool write_words(FILE* stream, const std::vector<uint16_t>& words)
{
    uint8_t bytes[65536];
    constexpr size_t kWordsPerStep = sizeof(bytes) / 2;
    // Converts up to 32768 words at a time through the fixed buffer, so no second copy of the
    // plane is allocated. An empty plane skips the loop and succeeds.
    for (size_t start = 0; start < words.size(); start += kWordsPerStep) {
        const size_t count = std::min(kWordsPerStep, words.size() - start);
        for (size_t i = 0; i < count; ++i) {
            bytes[2 * i] = uint8_t(words[start + i]);
            bytes[2 * i + 1] = uint8_t(words[start + i] >> 8);
        }
        if (fwrite(bytes, 1, count * 2, stream) != count * 2) {
            return false;
        }
    }
    return true;
}

bool write_bytes(FILE* stream, const std::vector<uint8_t>& bytes)
{
    // An empty plane (no alpha, Cmono's chroma) may have no storage at all.
    return bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
}

} // namespace

bool write_y4m_frame(FILE* stream, const Y4mHeader& header, const Y4mFrame& frame)
{
    const size_t luma = size_t(header.width) * size_t(header.height);
    const size_t chroma = size_t(header.chroma_width()) * size_t(header.chroma_height());
    const size_t alpha = header.alpha ? luma : 0;
    const bool deep = header.sample_bytes() == 2;
    // Checked before anything is written, so a frame that does not match the header adds nothing
    // to the stream. Only the vectors of the header's depth are looked at, and a deep header with
    // alpha is refused, since the deep branch writes no alpha plane.
    const bool sizes_fit =
        deep ? frame.y16.size() == luma && frame.cb16.size() == chroma && frame.cr16.size() == chroma && alpha == 0
             : frame.y.size() == luma && frame.cb.size() == chroma && frame.cr.size() == chroma &&
                   frame.a.size() == alpha;
    if (!sizes_fit) {
        // Callers build their message from errno, as StreamWriter::flushed does, and no library
        // call has set it here.
        errno = EINVAL;
        return false;
    }
    if (fwrite("FRAME\n", 1, 6, stream) != 6) {
        return false;
    }
    if (deep) {
        return write_words(stream, frame.y16) && write_words(stream, frame.cb16) && write_words(stream, frame.cr16);
    }
    // Stops at the first plane that fails, which leaves a partial frame in the stream. Nothing is
    // flushed here, so success means only that the stream took the bytes.
    return write_bytes(stream, frame.y) && write_bytes(stream, frame.cb) && write_bytes(stream, frame.cr) &&
           write_bytes(stream, frame.a);
}

} // namespace qelfx
