// Image input and output of the qelfx tool. The PNG reader accepts every PNG
// colour type and bit depth and delivers 8-bit RGBA; the PNG writer stores
// 8-bit RGBA quickly (a low zlib level, one cheap filter), the JPEG writer
// 8-bit RGB through libjpeg. Files are written to a temporary file beside
// the target and renamed over it only when complete, so a failed write never
// leaves a damaged file or destroys what was there.
// Code values are taken as they are: gAMA, cHRM, sRGB and iCCP chunks are not
// applied, because the effect engine treats all host images as sRGB.
// Pure functions over bytes apart from the two file wrappers; any thread.
#ifndef QELFX_TOOLS_IMAGE_IO_H
#define QELFX_TOOLS_IMAGE_IO_H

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

// Decodes a whole PNG file held in memory. On failure returns false, leaves
// *image empty and puts the reason into *error; no input makes it crash or
// allocate more than the data can account for.
bool decode_png(const uint8_t* data, size_t size, RgbaImage* image, std::string* error);

// Encodes width x height RGBA8 pixels (width * height * 4 bytes) as PNG.
// False with a reason for a bad size or a libpng failure.
bool encode_png(const RgbaImage& image, std::vector<uint8_t>* png, std::string* error);

// Encodes the image's colour as a baseline JPEG of quality 1 to 100; alpha
// is dropped. False with a reason for a bad size or a libjpeg failure.
bool encode_jpeg(const RgbaImage& image, int quality, std::vector<uint8_t>* jpeg, std::string* error);

// File wrappers around decode_png and encode_png; the reason names the path.
bool read_png_file(const std::string& path, RgbaImage* image, std::string* error);
bool write_png_file(const std::string& path, const RgbaImage& image, std::string* error);

// A file written under a temporary name in the target's folder and renamed
// to the target by commit(); destroying it uncommitted removes the temporary
// file. An existing target keeps its permissions, and a symbolic link keeps
// naming it (the file it points to is replaced). A target that exists and is
// no regular file (a FIFO, a device) is written to directly, as a plain open
// would: replacing it would take the name from its reader. Not copyable.
class AtomicFile {
public:
    AtomicFile() = default;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile() { discard(); }

    // False with a reason naming the path.
    bool open(const std::string& path, std::string* error);
    FILE* stream() const { return stream_; }
    // Flushes, closes and renames; false with a reason (the temporary file is
    // then removed and the target left as it was).
    bool commit(std::string* error);
    void discard();

private:
    std::string path_;
    std::string target_; // what the temporary file is renamed to
    std::string temporary_;
    FILE* stream_ = nullptr;
    bool direct_ = false;
    bool keep_mode_ = false;
    unsigned mode_ = 0;
};

// bytes into path through an AtomicFile; false with a reason naming the path.
bool write_file_atomically(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error);

// Appends what is left to read of file to bytes; false, with errno set,
// on a read error.
bool append_rest_of_stream(FILE* file, std::vector<uint8_t>* bytes);

// Whole content of a file; false with the system's reason when it cannot be
// read.
bool read_whole_file(const std::string& path, std::vector<uint8_t>* bytes, std::string* error);

} // namespace qelfx

#endif
