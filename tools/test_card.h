// A test card drawn in code, for trying effects without outside images.
// Four horizontal bands, top to bottom: eight full-intensity colour bars
// (white, yellow, cyan, green, magenta, red, blue, black), a grey ramp from
// black at the left to white at the right, a white grid of 16-pixel cells on
// black, and an orange strip whose alpha ramps from 0 at the left to 255 at
// the right. Every pixel but the alpha ramp is opaque. Any thread.
#ifndef QELFX_TOOLS_TEST_CARD_H
#define QELFX_TOOLS_TEST_CARD_H

#include "image_io.h"

namespace qelfx {

// Spacing of the grid lines, in pixels.
constexpr int kTestCardGridStep = 16;

// First row of each band; a band ends where the next one starts.
struct TestCardBands {
    int ramp_row;
    int grid_row;
    int alpha_row;
};
TestCardBands test_card_bands(int height);

// width and height from 1 to kMaxImageDimension; anything else gives an
// empty image.
RgbaImage draw_test_card(int width, int height);

} // namespace qelfx

#endif
