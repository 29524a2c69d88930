/*
 * Cuts a byte stream into whole PNG images by walking the chunk lengths. next() reads through
 * append() and read_bytes(), which uses up the caller's already-read bytes before it touches the
 * stream. open() must come first, since it sets that stream. After a complete image the reader
 * stands just past the IEND chunk, where the following call begins.
 */
#include "png_stream.h"

#include "image_io.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace qelfx {
namespace {

const uint8_t kSignature[8] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n' };
constexpr size_t kReadChunkBytes = 65536;

uint32_t big_endian(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// The most bytes a PNG of this size can need: its rows unfiltered and
// stored without compression at 16 bits and four channels, with deflate's
// stored-block overhead, plus room for the ancillary chunks; a size beyond
// what is read counts as the largest read (the decoder refuses it).
uint64_t byte_bound(uint32_t width, uint32_t height)
{
    const uint64_t w = width < uint32_t(kMaxImageDimension) ? width : uint32_t(kMaxImageDimension);
    const uint64_t h = height < uint32_t(kMaxImageDimension) ? height : uint32_t(kMaxImageDimension);
    const uint64_t raw = h * (1 + w * 8);
    // For 1920 by 1080, raw is 1080 * 15361 = 16589880 bytes and the bound is 83957960.
    return raw + raw / 64 + 64 * 1024 * 1024;
}

std::string shown(const uint8_t* bytes, size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += isprint(bytes[i]) ? char(bytes[i]) : '?';
    }
    return text;
}

} // namespace

void PngStreamReader::open(FILE* stream, const std::string& already_read)
{
    stream_ = stream;
    pending_ = already_read;
    pending_position_ = 0;
    images_read_ = 0;
}

size_t PngStreamReader::read_bytes(uint8_t* out, size_t count)
{
    size_t got = 0;
    while (got < count && pending_position_ < pending_.size()) {
        out[got++] = static_cast<uint8_t>(pending_[pending_position_++]);
    }
    return got + fread(out + got, 1, count - got, stream_);
}

bool PngStreamReader::append(std::vector<uint8_t>* png, size_t count)
{
    while (count > 0) {
        // Growing by at most 64 KiB at a time lets a large declared length take memory only as
        // bytes arrive.
        const size_t step = count < kReadChunkBytes ? count : kReadChunkBytes;
        const size_t start = png->size();
        png->resize(start + step);
        const size_t got = read_bytes(png->data() + start, step);
        // Cut to the bytes received: next() reads this size to tell an ended stream from a cut
        // image and to report where it stopped.
        png->resize(start + got);
        if (got < step) {
            return false;
        }
        count -= step;
    }
    return true;
}

PngStreamReader::Result PngStreamReader::next(std::vector<uint8_t>* png, std::string* error)
{
    const std::string image = "image " + std::to_string(images_read_ + 1);
    png->clear();
    const bool signature_read = append(png, sizeof(kSignature));
    if (png->empty() && !ferror(stream_)) {
        return END;
    }
    if (ferror(stream_)) {
        *error = image + ": " + strerror(errno);
        return FAILED;
    }
    // Comparing only the bytes received lets a stream that stops inside a valid signature skip the
    // loop and end as CUT.
    if (memcmp(png->data(), kSignature, png->size()) != 0) {
        *error = "what follows image " + std::to_string(images_read_) + " is not a PNG image (it starts with \"" +
                 shown(png->data(), png->size()) + "\")";
        return NOT_PNG;
    }
    // An IHDR chunk takes 4 + 4 + 13 + 4 = 25 bytes, so a longer first chunk is refused before its
    // data is read.
    uint64_t bound = 8 + 25; // up to the IHDR chunk, whose size sets it
    for (bool header = true; signature_read;) {
        const size_t start = png->size();
        if (!append(png, 8)) {
            break;
        }
        const uint32_t length = big_endian(png->data() + start);
        const bool end = memcmp(png->data() + start + 4, "IEND", 4) == 0;
        if (length > 0x7FFFFFFFu || png->size() + uint64_t(length) + 4 > bound) {
            *error = image + ": a chunk of " + std::to_string(length) + " bytes at byte " + std::to_string(start) +
                     " is more than the image can hold";
            return FAILED;
        }
        // The 4 extra bytes are the chunk's CRC, which is read but not checked.
        if (!append(png, size_t(length) + 4)) {
            break;
        }
        // Only the first chunk may set the bound, and it needs 8 data bytes for width and height
        // to lie inside the buffer.
        if (header && length >= 8 && memcmp(png->data() + start + 4, "IHDR", 4) == 0) {
            bound = byte_bound(big_endian(png->data() + start + 8), big_endian(png->data() + start + 12));
        }
        header = false;
        if (end) {
            ++images_read_;
            return IMAGE;
        }
    }
    if (ferror(stream_)) {
        *error = image + ": " + strerror(errno);
        return FAILED;
    }
    *error = image + " is cut after " + std::to_string(png->size()) + " bytes";
    return CUT;
}

} // namespace qelfx
