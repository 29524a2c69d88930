// make_test_card: writes the built-in test card as a PNG.
#include "image_io.h"
#include "test_card.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool parse_dimension(const char* text, int* value)
{
    // A text without a number leaves end at its start, and "640x" leaves it on the x, so both
    // fail; a number too large for long comes back as LONG_MAX and falls to the range test.
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < 1 || v > qelfx::kMaxImageDimension) {
        return false;
    }
    *value = int(v);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    int width = 640, height = 360;
    if (argc != 2 && argc != 4) {
        fprintf(stderr, "usage: make_test_card OUTPUT.png [WIDTH HEIGHT]\n");
        return 2;
    }
    // The count was checked above, so argv[3] exists here. Bad arguments exit with 2, a failed
    // write with 1.
    if (argc == 4 && (!parse_dimension(argv[2], &width) || !parse_dimension(argv[3], &height))) {
        fprintf(stderr, "make_test_card: width and height must be 1 to %d\n", qelfx::kMaxImageDimension);
        return 2;
    }
    std::string error;
    if (!qelfx::write_png_file(argv[1], qelfx::draw_test_card(width, height), &error)) {
        fprintf(stderr, "make_test_card: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
