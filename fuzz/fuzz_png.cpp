// The qelfx PNG reader on any bytes: a PNG of any colour type and depth must
// come out as 8-bit and as 16-bit RGBA of its own size, the 8-bit pixels the
// rounding of the 16-bit ones, anything else as a failure of both with a
// reason and an empty image; never a crash, an overrun or memory the file
// cannot account for (libFuzzer's -rss_limit_mb catches that). A decoded
// image of either depth must survive the writer and decode again to the
// same pixels.
#include "image_io.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what)
{
    fprintf(stderr, "png: %s\n", what.c_str());
    abort();
}

template <class Image>
void check_image(const Image& image)
{
    if (image.width < 1 || image.height < 1 || image.width > qelfx::kMaxImageDimension ||
        image.height > qelfx::kMaxImageDimension ||
        image.pixels.size() != size_t(image.width) * size_t(image.height) * 4) {
        fail("a decoded image of " + std::to_string(image.width) + "x" + std::to_string(image.height) + " has " +
             std::to_string(image.pixels.size()) + " samples");
    }
    std::vector<uint8_t> encoded;
    std::string error;
    if (!qelfx::encode_png(image, &encoded, &error)) {
        fail("a decoded image cannot be written: " + error);
    }
    Image again;
    if (!qelfx::decode_png(encoded.data(), encoded.size(), &again, &error)) {
        fail("a written image cannot be read: " + error);
    }
    if (again.width != image.width || again.height != image.height || again.pixels != image.pixels) {
        fail("a written image reads back differently");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Exactly the input's bytes, so a read past them is an overrun.
    std::vector<uint8_t> bytes(data, data + size);
    qelfx::RgbaImage image;
    qelfx::Rgba64Image deep;
    std::string error, deep_error;
    const bool decoded = qelfx::decode_png(bytes.data(), bytes.size(), &image, &error);
    const bool deep_decoded = qelfx::decode_png(bytes.data(), bytes.size(), &deep, &deep_error);
    if (decoded != deep_decoded) {
        fail("one depth decodes and the other does not: " + error + deep_error);
    }
    if (!decoded) {
        if (error.empty() || deep_error.empty()) {
            fail("a refused file has no reason");
        }
        if (image.width != 0 || image.height != 0 || !image.pixels.empty() || deep.width != 0 || deep.height != 0 ||
            !deep.pixels.empty()) {
            fail("a refused file left an image behind");
        }
        return 0;
    }
    check_image(image);
    check_image(deep);
    if (deep.width != image.width || deep.height != image.height) {
        fail("the depths decode to different sizes");
    }
    // libpng rounds 16 bits to 8 its own way: within a level of v / 257.
    for (size_t i = 0; i < image.pixels.size(); ++i) {
        const int rounded = (deep.pixels[i] + 128) / 257;
        if (image.pixels[i] + 1 < rounded || image.pixels[i] > rounded + 1) {
            fail("sample " + std::to_string(i) + " is " + std::to_string(image.pixels[i]) + " at 8 bits but " +
                 std::to_string(deep.pixels[i]) + " at 16");
        }
    }
    return 0;
}
