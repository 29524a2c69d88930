// Image input and output of the qelfx tool. The PNG reader accepts every PNG
// colour type and bit depth and delivers 8-bit RGBA or 16-bit RGBA; the PNG
// writer stores 8-bit or 16-bit RGBA quickly (a low zlib level, one cheap
// filter), the JPEG writer 8-bit RGB through libjpeg, and the JPEG reader
// gives opaque RGBA. Files are written through an AtomicFile, so a
// failed write never leaves a damaged file or destroys what was there.
// Code values are taken as they are: gAMA, cHRM, sRGB and iCCP chunks are not
// applied, because the effect engine treats all host images as sRGB.
// Pure functions over bytes apart from the two file wrappers; any thread.
#ifndef QELFX_TOOLS_IMAGE_IO_H
#define QELFX_TOOLS_IMAGE_IO_H

#include "atomic_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qelfx {

// Largest width or height the readers accept.
constexpr int kMaxImageDimension = 16384;

// width x height pixels, rows tightly packed top row first, R, G, B, A per
// pixel, postmultiplied (straight) alpha.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
};

// As RgbaImage, 16 bits a channel: R, G, B, A words per pixel in host
// order (ffmpeg's rgba64 in memory).
struct Rgba64Image {
    int width = 0;
    int height = 0;
    std::vector<uint16_t> pixels;
};

// Decodes a whole PNG file held in memory. On failure returns false, leaves
// *image empty and puts the reason into *error; no input makes it crash or
// allocate more than the data can account for. Into 8 bits a channel,
// 16-bit samples are rounded; into 16, they are kept as they are and
// fewer bits are widened exactly (255 becomes 65535).
bool decode_png(const uint8_t* data, size_t size, RgbaImage* image, std::string* error);
bool decode_png(const uint8_t* data, size_t size, Rgba64Image* image, std::string* error);

// Encodes width x height RGBA pixels (width * height * 4 samples) as a PNG
// of 8 or 16 bits a channel. False with a reason for a bad size or a libpng
// failure.
bool encode_png(const RgbaImage& image, std::vector<uint8_t>* png, std::string* error);
bool encode_png(const Rgba64Image& image, std::vector<uint8_t>* png, std::string* error);

// Encodes the image's colour as a baseline JPEG of quality 1 to 100; alpha
// is dropped. False with a reason for a bad size or a libjpeg failure.
bool encode_jpeg(const RgbaImage& image, int quality, std::vector<uint8_t>* jpeg, std::string* error);

// Decodes a whole JPEG file held in memory (grey or colour) to opaque RGBA;
// false with a reason.
bool decode_jpeg(const uint8_t* data, size_t size, RgbaImage* image, std::string* error);
// decode_jpeg for bytes that start as a JPEG does, else decode_png.
bool decode_image(const uint8_t* data, size_t size, RgbaImage* image, std::string* error);

// File wrappers around decode_png, decode_image and encode_png; the reason
// names the path.
bool read_png_file(const std::string& path, RgbaImage* image, std::string* error);
bool read_png_file(const std::string& path, Rgba64Image* image, std::string* error);
bool read_image_file(const std::string& path, RgbaImage* image, std::string* error);
bool write_png_file(const std::string& path, const RgbaImage& image, std::string* error, bool force = false);
bool write_png_file(const std::string& path, const Rgba64Image& image, std::string* error, bool force = false);

// Appends what is left to read of file to bytes; false, with errno set,
// on a read error.
bool append_rest_of_stream(FILE* file, std::vector<uint8_t>* bytes);

// Whole content of a file; false with the system's reason when it cannot be
// read.
bool read_whole_file(const std::string& path, std::vector<uint8_t>* bytes, std::string* error);

} // namespace qelfx

#endif
