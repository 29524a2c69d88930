// PNG images one after another on one stream, as ffmpeg's image2pipe
// writes them: each image is taken from its signature to its IEND chunk by
// the chunk lengths, without decoding, so that the stream can be read as
// far as one image and no further. Memory stays bounded: an image may take
// no more bytes than its header's size can account for, and bytes after an
// image that do not start another are not read beyond the first few.
// Any thread; one reader per stream.
#ifndef QELFX_TOOLS_PNG_STREAM_H
#define QELFX_TOOLS_PNG_STREAM_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qelfx {

class PngStreamReader {
public:
    enum Result {
        IMAGE,   // *png holds the next image's bytes
        END,     // the stream ended after the last image
        CUT,     // the stream ended inside an image
        NOT_PNG, // what follows the last image is not a PNG image
        FAILED,  // a read error, or an image too large for its header
    };

    // The stream stays the caller's; already_read are its first bytes,
    // taken by the caller to tell formats apart.
    void open(FILE* stream, const std::string& already_read);
    // *error names the image, counted from 1, and where it stops.
    Result next(std::vector<uint8_t>* png, std::string* error);
    long images_read() const { return images_read_; }

private:
    size_t read_bytes(uint8_t* out, size_t count);
    // count more bytes onto *png; false when the stream ends first.
    bool append(std::vector<uint8_t>* png, size_t count);

    FILE* stream_ = nullptr;
    std::string pending_;
    size_t pending_position_ = 0;
    long images_read_ = 0;
};

} // namespace qelfx

#endif
