/*
 * Converts between interleaved RGBA bytes and planar Y'CbCr frames. The encoder computes luma and
 * full-resolution chroma in one pass over the pixels, then filters chroma along rows and
 * afterwards along columns, using tap lists built once per direction. Chroma stays in floating
 * point until the last step, so it is rounded once. The decoder works pixel by pixel without a
 * filter, which is why it needs chroma planes as large as the luma plane.
 */
#include "cpu_ycbcr.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace qelfx {

namespace {

struct Tap {
    size_t index;
    float weight; // normalised
};

// Filter taps of each of out_count chroma samples along a row or column of
// count luma samples, sited at block * 2 + position (luma units):
// tent-filtered two samples each side. At the edges a tap is used only with
// its mirror image about the site, so that ramps stay ramps; with no pair
// left, the nearest sample.
std::vector<std::vector<Tap>> chroma_taps(size_t count, double position, size_t out_count)
{
    // With position 0.5, sample 1 has its centre at 2.5 and takes luma samples 1 to 4 with weights
    // 0.25, 0.75, 0.75, 0.25, normalised to 0.125, 0.375, 0.375, 0.125. Position 0 gives 0.25,
    // 0.5, 0.25 around sample 2. count must be at least 1 when samples are asked for.
    std::vector<std::vector<Tap>> taps(out_count);
    for (size_t j = 0; j < out_count; ++j) {
        const double centre = 2.0 * double(j) + position;
        double weights = 0;
        for (long i = long(std::ceil(centre - 2)); i <= long(std::floor(centre + 2)); ++i) {
            const double w = 1.0 - std::fabs(double(i) - centre) / 2.0;
            const double mirror = 2 * centre - double(i);
            if (w <= 0 || i < 0 || i >= long(count) || mirror < 0 || mirror > double(count - 1)) {
                continue;
            }
            taps[j].push_back(Tap{ size_t(i), float(w) });
            weights += w;
        }
        // Reached with an odd count: for 5 samples and position 0.5 the last centre is 4.5, whose
        // mirror images lie past sample 4. Rounding gives 5, which the minimum brings back to 4.
        if (taps[j].empty()) {
            taps[j].push_back(Tap{ std::min(size_t(std::lround(centre)), count - 1), 1.0f });
            weights = 1;
        }
        for (Tap& tap : taps[j]) {
            tap.weight = float(tap.weight / weights);
        }
    }
    return taps;
}

// Clamps before converting, since a value outside 0 to 255 would not survive the narrowing to a
// byte.
uint8_t to_code(double value)
{
    return uint8_t(value <= 0 ? 0 : value >= 255 ? 255 : std::lround(value));
}

} // namespace

void encode_y4m_frame(const uint8_t* rgba, const Y4mHeader& header, Y4mMatrix matrix, bool full_range,
                      Y4mFrame* frame)
{
    // Indexed by Y4mMatrix, so the order must follow the enum. The green weight is the remainder
    // to 1, which gives greys zero chroma.
    static const float kKr[] = { 0.299f, 0.2126f, 0.2627f }, kKb[] = { 0.114f, 0.0722f, 0.0593f };
    const float kr = kKr[int(matrix)], kb = kKb[int(matrix)], kg = 1 - kr - kb;
    const size_t w = size_t(header.width), h = size_t(header.height);
    const size_t cw = size_t(header.chroma_width()), ch = size_t(header.chroma_height());
    const float luma_scale = full_range ? 255.0f : 219.0f, luma_offset = full_range ? 0.0f : 16.0f;
    const float chroma_scale = full_range ? 255.0f : 224.0f;
    // Chroma in code units around 128, at full resolution.
    std::vector<float> pb(cw ? w * h : 0), pr(cw ? w * h : 0);
    frame->y.resize(w * h);
    frame->a.resize(header.alpha ? w * h : 0);
    // Scales the largest colour difference to half the chroma range. Pure blue in limited range
    // has b - luma = 255 * (1 - kb), which becomes 224 / 2 = 112 and so code 240.
    const float cb_gain = chroma_scale / (2 * (1 - kb)) / 255.0f, cr_gain = chroma_scale / (2 * (1 - kr)) / 255.0f;
    for (size_t i = 0; i < w * h; ++i) {
        const float r = rgba[i * 4], g = rgba[i * 4 + 1], b = rgba[i * 4 + 2];
        const float luma = kr * r + kg * g + kb * b; // 0 to 255
        // In limited range black gives 16 and white 16 + 219 = 235.
        frame->y[i] = to_code(luma_offset + luma * (luma_scale / 255.0f));
        if (header.alpha) {
            frame->a[i] = rgba[i * 4 + 3];
        }
        if (cw) {
            pb[i] = (b - luma) * cb_gain;
            pr[i] = (r - luma) * cr_gain;
        }
    }
    // Positions inside the block of two luma samples, Cb and Cr.
    const double x_position = header.siting == Y4mSiting::CENTER ? 0.5 : 0.0;
    // Sitings other than CENTER and TOP_LEFT get 0 across and 0.5 down: level with the left luma
    // column, halfway between two rows.
    const double y_position = header.siting == Y4mSiting::TOP_LEFT ? 0.0 : 0.5;
    const double y_positions[2] = { y_position, y_position };
    const std::vector<float>* planes[2] = { &pb, &pr };
    std::vector<uint8_t>* outs[2] = { &frame->cb, &frame->cr };
    const auto x_taps = chroma_taps(w, x_position, cw);
    // Result of the horizontal pass: chroma width already reduced, luma height still full.
    std::vector<float> columns(cw * h);
    for (int c = 0; c < 2; ++c) {
        const std::vector<float>& full = *planes[c];
        for (size_t y = 0; y < h; ++y) {
            const float* row = &full[y * w];
            for (size_t j = 0; j < cw; ++j) {
                float sum = 0;
                for (const Tap& tap : x_taps[j]) {
                    sum += tap.weight * row[tap.index];
                }
                // The taps step by two luma samples, so chroma of full width takes the sample
                // itself instead.
                columns[y * cw + j] = cw == w ? row[j] : sum;
            }
        }
        const auto y_taps = chroma_taps(h, y_positions[c], ch);
        outs[c]->resize(cw * ch);
        for (size_t k = 0; k < ch; ++k) {
            for (size_t j = 0; j < cw; ++j) {
                float sum = 0;
                // Chroma of full height, as in 4:2:2, needs no vertical filter.
                if (ch == h) {
                    sum = columns[k * cw + j];
                } else {
                    for (const Tap& tap : y_taps[k]) {
                        sum += tap.weight * columns[tap.index * cw + j];
                    }
                }
                (*outs[c])[k * cw + j] = to_code(128.0 + sum);
            }
        }
    }
}

// The caller provides rgba with four bytes per pixel; the planes are read without a size check, so
// each must hold width * height samples.
void decode_y4m_444(const Y4mFrame& frame, const Y4mHeader& header, Y4mMatrix matrix, bool full_range,
                    uint8_t* rgba)
{
    static const double kKr[] = { 0.299, 0.2126, 0.2627 }, kKb[] = { 0.114, 0.0722, 0.0593 };
    const double kr = kKr[int(matrix)], kb = kKb[int(matrix)], kg = 1 - kr - kb;
    const double luma_scale = full_range ? 255.0 : 219.0, luma_offset = full_range ? 0.0 : 16.0;
    const double chroma_scale = full_range ? 255.0 : 224.0;
    const size_t count = size_t(header.width) * size_t(header.height);
    for (size_t i = 0; i < count; ++i) {
        const double luma = (frame.y[i] - luma_offset) / luma_scale;
        const double pb = (frame.cb[i] - 128.0) / chroma_scale, pr = (frame.cr[i] - 128.0) / chroma_scale;
        const double r = luma + 2 * (1 - kr) * pr, b = luma + 2 * (1 - kb) * pb;
        // Solves the luma equation for green once red and blue are known. Limited-range Y' 126
        // with both chroma codes 128 gives 110 / 219 = 0.502 in all three channels, hence 128.
        // Codes beyond the nominal range leave 0 to 1 and are clamped by to_code.
        const double g = (luma - kr * r - kb * b) / kg;
        rgba[i * 4] = to_code(r * 255);
        rgba[i * 4 + 1] = to_code(g * 255);
        rgba[i * 4 + 2] = to_code(b * 255);
        rgba[i * 4 + 3] = frame.a.empty() ? 255 : frame.a[i];
    }
}

} // namespace qelfx
