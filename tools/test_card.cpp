/*
 * Fills an RGBA image pixel by pixel, choosing the pattern by comparing the row with the limits
 * from test_card_bands. The limits are rounded down, so a very low card loses bands: at height 1
 * all three are 0 and only the alpha strip is drawn.
 */
#include "test_card.h"

namespace qelfx {

namespace {

const uint8_t kBars[8][3] = {
    {255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
    {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0},
};

// 0 at the first column, 255 at the last, rounded to nearest.
uint8_t ramp(int x, int width)
{
    if (width < 2) {
        return 0;
    }
    // Adding half the divisor rounds to nearest: at width 3, column 1 gives (510 + 2) / 4 = 128.
    return uint8_t((x * 255 * 2 + (width - 1)) / (2 * (width - 1)));
}

} // namespace

TestCardBands test_card_bands(int height)
{
    return {height / 3, height / 2, height * 5 / 6};
}

RgbaImage draw_test_card(int width, int height)
{
    RgbaImage card;
    if (width <= 0 || height <= 0 || width > kMaxImageDimension || height > kMaxImageDimension) {
        return card;
    }
    card.width = width;
    card.height = height;
    card.pixels.resize(size_t(width) * size_t(height) * 4);
    TestCardBands bands = test_card_bands(height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &card.pixels[(size_t(y) * width + x) * 4];
            p[3] = 255;
            if (y < bands.ramp_row) {
                // x is below width, so the index never passes 7.
                const uint8_t* bar = kBars[int64_t(x) * 8 / width];
                p[0] = bar[0];
                p[1] = bar[1];
                p[2] = bar[2];
            } else if (y < bands.grid_row) {
                p[0] = p[1] = p[2] = ramp(x, width);
            } else if (y < bands.alpha_row) {
                // Counted from the band's own top, so that its first row is a grid line at any
                // height.
                int row = y - bands.grid_row;
                bool line = x % kTestCardGridStep == 0 || row % kTestCardGridStep == 0 || x == width - 1 ||
                            y == bands.alpha_row - 1;
                p[0] = p[1] = p[2] = line ? 255 : 0;
            } else {
                p[0] = 255;
                p[1] = 128;
                p[2] = 0;
                p[3] = ramp(x, width);
            }
        }
    }
    return card;
}

} // namespace qelfx
