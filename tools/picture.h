// An RGBA picture of a qelfx input at the depth its file holds: a PNG of 16
// bits a sample stays 16 bits a channel, every other PNG and every JPEG is
// 8-bit RGBA. The pictures of one sequence or PNG stream keep the depth of
// the first, so that the library's input keeps its format from frame to
// frame. Pure functions over bytes apart from the file wrapper; any thread.
#ifndef QELFX_TOOLS_PICTURE_H
#define QELFX_TOOLS_PICTURE_H

#include "image_io.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace qelfx {

struct Picture {
    RgbaImage image;     // the 8-bit picture, empty when deep
    Rgba64Image image16; // the 16-bit picture, empty unless deep
    bool deep = false;

    int width() const { return deep ? image16.width : image.width; }
    int height() const { return deep ? image16.height : image.height; }
    // The first pixel, for the library: bytes, or words in host order.
    const void* pixels() const;
};

// How decode_picture chooses the depth.
enum class PictureDepth { AS_FILE, EIGHT, SIXTEEN };

// True when data starts as a PNG whose header says 16 bits a sample.
bool is_16bit_png(const uint8_t* data, size_t size);

// Decodes a PNG or JPEG held in memory at the file's depth, or at the one
// given (16-bit samples rounded to 8 bits, 8-bit ones widened exactly to
// 16). False with a reason, *picture then empty.
bool decode_picture(const uint8_t* data, size_t size, PictureDepth depth, Picture* picture, std::string* error);

// decode_picture of a whole file; the reason names the path.
bool read_picture_file(const std::string& path, PictureDepth depth, Picture* picture, std::string* error);

} // namespace qelfx

#endif
