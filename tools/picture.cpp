/*
 * Turns file bytes into 8-bit or 16-bit RGBA pixels, held in one of Picture's two images with deep
 * telling which. read_picture_file loads the bytes and hands them to decode_picture, which settles
 * the depth before it decodes. pixels() later follows the same flag.
 */
#include "picture.h"

#include <cstring>
#include <vector>

namespace qelfx {

const void* Picture::pixels() const
{
    return deep ? static_cast<const void*>(image16.pixels.data()) : static_cast<const void*>(image.pixels.data());
}

bool is_16bit_png(const uint8_t* data, size_t size)
{
    // The signature, then the IHDR chunk: length, type, width, height and
    // the bit depth at byte 24.
    static const uint8_t kSignature[8] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n' };
    // The size test comes first so that the reads up to byte 24 stay in range.
    return size > 24 && memcmp(data, kSignature, 8) == 0 && memcmp(data + 12, "IHDR", 4) == 0 && data[24] == 16;
}

bool decode_picture(const uint8_t* data, size_t size, PictureDepth depth, Picture* picture, std::string* error)
{
    const bool deep = depth == PictureDepth::SIXTEEN || (depth == PictureDepth::AS_FILE && is_16bit_png(data, size));
    const bool jpeg = size >= 3 && memcmp(data, "\xFF\xD8\xFF", 3) == 0;
    *picture = Picture();
    picture->deep = deep;
    // Only a JPEG with depth SIXTEEN goes past this; under AS_FILE a JPEG is not deep.
    if (!deep || !jpeg) {
        return deep ? decode_png(data, size, &picture->image16, error)
                    : decode_image(data, size, &picture->image, error);
    }
    // A JPEG among 16-bit pictures: its 8 bits widened exactly.
    RgbaImage narrow;
    if (!decode_image(data, size, &narrow, error)) {
        picture->deep = false;
        return false;
    }
    picture->image16.width = narrow.width;
    picture->image16.height = narrow.height;
    // assign copies each byte into a word unscaled; the loop then multiplies by 257, so 255
    // becomes 65535 and 128 becomes 32896.
    picture->image16.pixels.assign(narrow.pixels.begin(), narrow.pixels.end());
    for (uint16_t& sample : picture->image16.pixels) {
        sample = uint16_t(sample * 257);
    }
    return true;
}

bool read_picture_file(const std::string& path, PictureDepth depth, Picture* picture, std::string* error)
{
    std::vector<uint8_t> bytes;
    if (!read_whole_file(path, &bytes, error)) {
        *picture = Picture();
        return false;
    }
    if (!decode_picture(bytes.data(), bytes.size(), depth, picture, error)) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}

} // namespace qelfx
