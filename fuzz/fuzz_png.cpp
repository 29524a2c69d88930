// The qelfx PNG reader on any bytes: a PNG of any colour type and depth must
// come out as 8-bit RGBA of its own size, anything else as a failure with a
// reason and an empty image; never a crash, an overrun or memory the file
// cannot account for (libFuzzer's -rss_limit_mb catches that). A decoded
// image must survive the writer and decode again to the same pixels.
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Exactly the input's bytes, so a read past them is an overrun.
    std::vector<uint8_t> bytes(data, data + size);
    qelfx::RgbaImage image;
    std::string error;
    if (!qelfx::decode_png(bytes.data(), bytes.size(), &image, &error)) {
        if (error.empty()) {
            fail("a refused file has no reason");
        }
        if (image.width != 0 || image.height != 0 || !image.pixels.empty()) {
            fail("a refused file left an image behind");
        }
        return 0;
    }
    if (image.width < 1 || image.height < 1 || image.width > qelfx::kMaxImageDimension ||
        image.height > qelfx::kMaxImageDimension ||
        image.pixels.size() != size_t(image.width) * size_t(image.height) * 4) {
        fail("a decoded image of " + std::to_string(image.width) + "x" + std::to_string(image.height) + " has " +
             std::to_string(image.pixels.size()) + " bytes");
    }
    std::vector<uint8_t> encoded;
    if (!qelfx::encode_png(image, &encoded, &error)) {
        fail("a decoded image cannot be written: " + error);
    }
    qelfx::RgbaImage again;
    if (!qelfx::decode_png(encoded.data(), encoded.size(), &again, &error)) {
        fail("a written image cannot be read: " + error);
    }
    if (again.width != image.width || again.height != image.height || again.pixels != image.pixels) {
        fail("a written image reads back differently");
    }
    return 0;
}
