// The qelfx tool's file readers and writers: PNG of every colour type and bit
// depth (written with libpng here, so the reader is checked against an
// independent encoder) into 8 and 16 bits a channel, the PNG round trips at
// both depths, YUV4MPEG2 streams of several frames at 8, 10, 12 and 16 bits
// written back byte for byte, the rgba64le writer, and damaged, truncated or
// forged files of both kinds, which must end in a clean error without
// reading or allocating beyond what the bytes justify; against ffmpeg where
// it is installed. The test card is checked band by band. Colour management
// of PNG (gAMA, iCCP) is deliberately not applied and not tested.
#include "cpu_ycbcr.h"
#include "image_fixtures.h"
#include "image_io.h"
#include "test_card.h"
#include "writers.h"
#include "y4m.h"

#include <gtest/gtest.h>

#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <memory>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// An independent PNG encoder for the reader's inputs.

struct PngCase {
    // Serves twice: it labels failure messages, and the last argument of INSTANTIATE_TEST_SUITE_P
    // turns it into the test's suffix, as in All/PngColourTypes.DecodesToRgba8/Gray1. GoogleTest
    // wants such suffixes unique and made of letters, digits and underscores.
    const char* name;
    // One of libpng's PNG_COLOR_TYPE_ constants. They are bit sets, which expected_pixel uses by
    // testing PNG_COLOR_MASK_COLOR and PNG_COLOR_MASK_ALPHA instead of listing the types.
    int color_type;
    int bit_depth;
    // Has an effect only for grey, RGB and palette cases. PNG does not allow tRNS beside a full
    // alpha channel, so the alpha types in the list below leave it false.
    bool transparency; // a tRNS chunk
    bool interlaced;
};

// At one channel a row takes 7 bits at depth 1, 14 at depth 2 and 28 at depth 4, none of them a
// whole number of bytes. An even width of 8 would no longer reach the padding at the end of the
// row.
constexpr int kWidth = 7; // odd, so sub-byte rows end in a partial byte
constexpr int kHeight = 5;

// Samples stored per pixel in the file, not channels delivered by the reader, which are four
// throughout. A palette pixel stores just its index, hence 1. The default branch stands for RGB
// with alpha, the remaining type in use here.
int channels_of(int color_type)
{
    switch (color_type) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_PALETTE:
        return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        return 2;
    case PNG_COLOR_TYPE_RGB:
        return 3;
    default:
        return 4;
    }
}

// The sample stored for channel c of pixel (x, y). 16-bit samples sit within
// 100 of a multiple of 257, so that their 8-bit value is unambiguous.
unsigned sample(const PngCase& png_case, int x, int y, int c)
{
    // A palette sample is the index, counted along the rows and wrapped to the depth. The 35
    // pixels run through all 16 entries at 4 bits, while at 8 bits they reach indices 0 to 34, far
    // enough to cover both the entries with their own alpha and the opaque ones after them.
    if (png_case.color_type == PNG_COLOR_TYPE_PALETTE) {
        return unsigned(x + y * kWidth) % (1u << png_case.bit_depth);
    }
    // k is the 8-bit value meant and r the small offset from its exact 16-bit form. Channel 0 of
    // pixel (1, 0) has k = 37 and r = -99, so v = 9509 - 99 = 9410, and to_8bit gives (9410 + 128)
    // / 257 = 37 again. At pixel (0, 0) v would be -100, so the clamp makes it 0, which still
    // rounds to k = 0.
    if (png_case.bit_depth == 16) {
        int k = (x * 37 + y * 11 + c * 53) % 256;
        int r = (x + y + c) % 201 - 100;
        int v = 257 * k + r;
        return unsigned(v < 0 ? 0 : v > 65535 ? 65535 : v);
    }
    // The different factors for x, y and c make a swapped channel or a transposed picture show up.
    // The largest sum is 18 + 20 + 21 = 59, so 8-bit samples do not wrap, while the shallower
    // depths wrap into their own range.
    return unsigned(x * 3 + y * 5 + c * 7) % (1u << png_case.bit_depth);
}

// The 8-bit value expected from a stored sample. Depths of 1, 2, 4 and 8 bits scale by 255, 85, 17
// and 1, so the division leaves no remainder: 3 at 4 bits becomes 51. Sixteen bits round to the
// nearest multiple of 257 instead of dropping the low byte, and the reader is held to that
// rounding.
uint8_t to_8bit(const PngCase& png_case, unsigned v)
{
    if (png_case.bit_depth == 16) {
        return uint8_t((v + 128) / 257);
    }
    return uint8_t(v * 255 / ((1u << png_case.bit_depth) - 1));
}

// 16-bit samples stay as they are; fewer bits widen exactly, as
// png_set_expand_16 does (the full scale of the depth becomes 65535).
uint16_t to_16bit(const PngCase& png_case, unsigned v)
{
    // The factors are whole numbers here too: 65535, 21845, 4369 and 257 for 1, 2, 4 and 8 bits. A
    // 4-bit 3 becomes 13107, and a byte v becomes v * 257, which repeats it in both halves of the
    // word.
    return png_case.bit_depth == 16 ? uint16_t(v) : uint16_t(v * 65535u / ((1u << png_case.bit_depth) - 1));
}

// Green falls by one with each entry, so no two of the 256 entries are equal and a wrong index
// gives a wrong colour. Entry 7 is red 280 % 256 = 24, green 248 and blue 49.
png_color palette_entry(int i)
{
    return png_color{png_byte(i * 40 % 256), png_byte(255 - i), png_byte(i * 7 % 256)};
}

// Kept below the size of the larger palettes so that tRNS is shorter than PLTE. PNG makes the
// entries past its end opaque, and palette_alpha expects exactly that: 0, 50, 100, 150 and 200 for
// the first five, then 255.
constexpr int kTransparentEntries = 5;
png_byte palette_alpha(int i) { return i < kTransparentEntries ? png_byte(i * 50) : 255; }

// A sample of the case at the reader's 8- or 16-bit output depth.
uint8_t to_output(const PngCase& png_case, unsigned v, uint8_t) { return to_8bit(png_case, v); }
// The unnamed last argument carries no value; its type alone picks the overload. This lets the
// expected_pixel template ask for either depth by passing Word().
uint16_t to_output(const PngCase& png_case, unsigned v, uint16_t) { return to_16bit(png_case, v); }

// The RGBA the reader must deliver for pixel (x, y), 8- or 16-bit words.
template <typename Word>
void expected_pixel(const PngCase& png_case, int x, int y, Word rgba[4])
{
    // The complement is computed as an int and gives -1; the cast back to Word turns that into 255
    // or 65535.
    const Word opaque = Word(~Word(0));
    const unsigned palette_scale = opaque / 255u; // 1 or 257: a byte's full range in the word
    if (png_case.color_type == PNG_COLOR_TYPE_PALETTE) {
        int i = int(sample(png_case, x, y, 0));
        png_color c = palette_entry(i);
        rgba[0] = Word(c.red * palette_scale);
        rgba[1] = Word(c.green * palette_scale);
        rgba[2] = Word(c.blue * palette_scale);
        // Without a tRNS chunk the file carries no alpha at all, so palette_alpha must not be
        // asked and the pixel is opaque whatever its index.
        rgba[3] = png_case.transparency ? Word(palette_alpha(i) * palette_scale) : opaque;
        return;
    }
    // Tells where the samples lie. A colour pixel stores red, green and blue as channels 0 to 2
    // and any alpha as channel 3. A grey pixel stores one value, which the reader has to repeat in
    // all three colour channels, and any alpha as channel 1.
    bool colour = png_case.color_type & PNG_COLOR_MASK_COLOR;
    for (int c = 0; c < 3; ++c) {
        rgba[c] = to_output(png_case, sample(png_case, x, y, colour ? c : 0), Word());
    }
    rgba[3] = opaque;
    if (png_case.color_type & PNG_COLOR_MASK_ALPHA) {
        rgba[3] = to_output(png_case, sample(png_case, x, y, colour ? 3 : 1), Word());
    } else if (png_case.transparency) {
        // The colour of pixel (0, 0) is the transparent one.
        bool same = true;
        // The comparison uses the stored samples, before any widening or rounding, because tRNS
        // names a colour at the file's own depth. More than one pixel may match: in the 4-bit grey
        // case pixel (2, 2) holds (6 + 10) % 16 = 0, the same as pixel (0, 0), so both are
        // transparent. For RGB all three samples must agree.
        for (int c = 0; c < (colour ? 3 : 1); ++c) {
            same = same && sample(png_case, x, y, c) == sample(png_case, 0, 0, c);
        }
        rgba[3] = same ? 0 : opaque;
    }
}

// The write callback encode_with_libpng hands to libpng. The io pointer is the vector given to
// png_set_write_fn, and each call appends, so the vector ends up holding the file in order.
void collect(png_structp png, png_bytep data, png_size_t length)
{
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// Has to exist although it does nothing. With a null flush callback libpng falls back on its own,
// which treats the io pointer as a FILE, and here that pointer is a vector.
void no_flush(png_structp) {}

// Packs the samples of one row at the case's bit depth, big-endian.
std::vector<uint8_t> packed_row(const PngCase& png_case, int y)
{
    int channels = channels_of(png_case.color_type);
    // Rounded up to whole bytes: 7 samples of 4 bits are 28 bits and take 4 bytes. The zero fill
    // matters, because samples below 8 bits are combined into their byte with OR, and it also sets
    // the padding bits.
    std::vector<uint8_t> row((kWidth * channels * png_case.bit_depth + 7) / 8, 0);
    int bit = 0;
    for (int x = 0; x < kWidth; ++x) {
        for (int c = 0; c < channels; ++c) {
            unsigned v = sample(png_case, x, y, c);
            // bit counts from the start of the row, so bit / 8 is the byte a sample begins in. PNG
            // stores 16-bit samples with the high byte first, independent of the machine the test
            // runs on.
            if (png_case.bit_depth == 16) {
                row[bit / 8] = uint8_t(v >> 8);
                row[bit / 8 + 1] = uint8_t(v);
            } else if (png_case.bit_depth == 8) {
                row[bit / 8] = uint8_t(v);
            } else {
                // The leftmost pixel goes into the highest bits. At depth 4 the first sample of a
                // byte is shifted by 8 - 4 - 0 = 4 and the second by 8 - 4 - 4 = 0; at depth 2 the
                // shifts run 6, 4, 2, 0.
                row[bit / 8] |= uint8_t(v << (8 - png_case.bit_depth - bit % 8));
            }
            bit += png_case.bit_depth;
        }
    }
    return row;
}

// Builds the whole PNG in memory from the same sample() that expected_pixel consults, so the
// picture has one definition and the file and its expected decoding cannot drift apart. An empty
// result means libpng failed, which has then been reported as a test failure already.
std::vector<uint8_t> encode_with_libpng(const PngCase& png_case)
{
    std::vector<uint8_t> out;
    std::vector<std::vector<uint8_t>> rows;
    for (int y = 0; y < kHeight; ++y) {
        rows.push_back(packed_row(png_case, y));
    }
    std::vector<png_bytep> row_pointers;
    // The pointers lead into the row buffers, so rows must be complete before this loop and must
    // not change until the image is written.
    for (auto& row : rows) {
        row_pointers.push_back(row.data());
    }
    std::vector<png_color> palette;
    std::vector<png_byte> alphas;
    // Filled for every case but handed to libpng for palette images alone. The second bound keeps
    // a 16-bit case from building 65536 entries. At most five alphas are collected, and no more
    // than there are entries: two at depth 1, four at depth 2.
    for (int i = 0; i < (1 << png_case.bit_depth) && i < 256; ++i) {
        palette.push_back(palette_entry(i));
        if (i < kTransparentEntries) {
            alphas.push_back(palette_alpha(i));
        }
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // With no error handler given, libpng reports a failure by jumping back to this point, which
    // then returns nonzero. The vectors are all declared above it, so the jump does not skip the
    // destructor of an object created after it. A new vector belongs above this line as well.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        ADD_FAILURE() << "libpng could not write the " << png_case.name << " sample";
        return {};
    }
    png_set_write_fn(png, &out, collect, no_flush);
    // IHDR comes first because libpng interprets the palette and transparency set below by the
    // colour type and depth recorded here.
    png_set_IHDR(png, info, kWidth, kHeight, png_case.bit_depth, png_case.color_type,
                 png_case.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_color_16 trans_colour = {};
    if (png_case.color_type == PNG_COLOR_TYPE_PALETTE) {
        png_set_PLTE(png, info, palette.data(), int(palette.size()));
        if (png_case.transparency) {
            png_set_tRNS(png, info, alphas.data(), int(alphas.size()), nullptr);
        }
    } else if (png_case.transparency) {
        // A grey image uses the gray field and an RGB image the other three, so filling both sets
        // avoids another branch. The values are raw samples at the file's depth, taken from pixel
        // (0, 0), the same pixel expected_pixel compares against.
        trans_colour.gray = png_uint_16(sample(png_case, 0, 0, 0));
        trans_colour.red = png_uint_16(sample(png_case, 0, 0, 0));
        trans_colour.green = png_uint_16(sample(png_case, 0, 0, 1));
        trans_colour.blue = png_uint_16(sample(png_case, 0, 0, 2));
        png_set_tRNS(png, info, nullptr, 0, &trans_colour);
    }
    png_write_info(png, info);
    // Takes the complete rows even for interlaced output: libpng makes the seven Adam7 passes over
    // them itself, so packed_row needs no knowledge of interlacing.
    png_write_image(png, row_pointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// An empty fixture that gives the two TEST_P bodies below their PngCase through GetParam(). Each
// body runs once for every case in the list further down.
class PngColourTypes : public ::testing::TestWithParam<PngCase> {};

// Encodes the case with libpng, decodes it with the tool's reader and compares each channel of
// each pixel with expected_pixel. The size checks are ASSERTs because the loops index the pixel
// buffer by those sizes.
TEST_P(PngColourTypes, DecodesToRgba8)
{
    const PngCase& png_case = GetParam();
    std::vector<uint8_t> file = encode_with_libpng(png_case);
    ASSERT_FALSE(file.empty());
    qelfx::RgbaImage image;
    std::string error;
    ASSERT_TRUE(qelfx::decode_png(file.data(), file.size(), &image, &error)) << error;
    ASSERT_EQ(image.width, kWidth);
    ASSERT_EQ(image.height, kHeight);
    ASSERT_EQ(image.pixels.size(), size_t(kWidth * kHeight * 4));
    // Every conversion here is exact: sub-byte greys scale by whole factors and
    // the 16-bit samples are chosen away from rounding boundaries.
    int mismatches = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            uint8_t want[4];
            expected_pixel(png_case, x, y, want);
            for (int c = 0; c < 4; ++c) {
                int got = image.pixels[(y * kWidth + x) * 4 + c];
                // The increment sits behind the &&, so it runs only for a channel that differs.
                // Every mismatch is counted but only the first is described, which keeps a wholly
                // wrong decode from printing 140 messages.
                if (got != want[c] && mismatches++ == 0) {
                    ADD_FAILURE() << "first mismatch at x=" << x << " y=" << y << " channel " << c
                                  << ": expected " << int(want[c]) << ", got " << got;
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// Into 16 bits: every sample exact, and the 8-bit decode of the same file
// its rounding.
TEST_P(PngColourTypes, DecodesToRgba16)
{
    const PngCase& png_case = GetParam();
    std::vector<uint8_t> file = encode_with_libpng(png_case);
    ASSERT_FALSE(file.empty());
    qelfx::Rgba64Image image;
    qelfx::RgbaImage image8;
    std::string error;
    // The image argument's type selects the output depth of decode_png. Both depths are decoded
    // from the same bytes so that they can be compared with each other below.
    ASSERT_TRUE(qelfx::decode_png(file.data(), file.size(), &image, &error)) << error;
    ASSERT_TRUE(qelfx::decode_png(file.data(), file.size(), &image8, &error)) << error;
    ASSERT_EQ(image.width, kWidth);
    ASSERT_EQ(image.height, kHeight);
    ASSERT_EQ(image.pixels.size(), size_t(kWidth * kHeight * 4));
    int mismatches = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            uint16_t want[4];
            expected_pixel(png_case, x, y, want);
            for (int c = 0; c < 4; ++c) {
                const size_t i = size_t((y * kWidth + x) * 4 + c);
                const int got = image.pixels[i];
                // Ties the two decoders together: the 8-bit result must be the rounded 16-bit one.
                // A 4-bit sample of 3 is 13107 in 16 bits, and (13107 + 128) / 257 = 51, which
                // equals 3 * 17 from the direct path.
                if ((got != want[c] || image8.pixels[i] != (got + 128) / 257) && mismatches++ == 0) {
                    ADD_FAILURE() << "first mismatch at x=" << x << " y=" << y << " channel " << c << ": expected "
                                  << want[c] << ", got " << got << " (8 bits: " << int(image8.pixels[i]) << ")";
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// The list covers each depth PNG permits for grey, then the alpha, RGB and palette types, with
// tRNS and interlacing on some of them. A new entry must be a combination PNG permits, otherwise
// libpng refuses to write it and the case fails inside encode_with_libpng.
INSTANTIATE_TEST_SUITE_P(
    All, PngColourTypes,
    ::testing::Values(PngCase{"Gray1", PNG_COLOR_TYPE_GRAY, 1, false, false},
                      PngCase{"Gray2", PNG_COLOR_TYPE_GRAY, 2, false, false},
                      PngCase{"Gray4", PNG_COLOR_TYPE_GRAY, 4, false, false},
                      PngCase{"Gray8", PNG_COLOR_TYPE_GRAY, 8, false, false},
                      PngCase{"Gray16", PNG_COLOR_TYPE_GRAY, 16, false, false},
                      PngCase{"Gray4Trns", PNG_COLOR_TYPE_GRAY, 4, true, false},
                      PngCase{"Gray16Trns", PNG_COLOR_TYPE_GRAY, 16, true, false},
                      PngCase{"GrayAlpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false},
                      PngCase{"GrayAlpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, false, false},
                      PngCase{"Rgb8", PNG_COLOR_TYPE_RGB, 8, false, false},
                      PngCase{"Rgb16", PNG_COLOR_TYPE_RGB, 16, false, false},
                      PngCase{"Rgb8Trns", PNG_COLOR_TYPE_RGB, 8, true, false},
                      PngCase{"Rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false},
                      PngCase{"Rgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16, false, false},
                      PngCase{"Palette1", PNG_COLOR_TYPE_PALETTE, 1, false, false},
                      PngCase{"Palette2Trns", PNG_COLOR_TYPE_PALETTE, 2, true, false},
                      PngCase{"Palette4", PNG_COLOR_TYPE_PALETTE, 4, false, false},
                      PngCase{"Palette8Trns", PNG_COLOR_TYPE_PALETTE, 8, true, false},
                      PngCase{"Gray1Interlaced", PNG_COLOR_TYPE_GRAY, 1, false, true},
                      PngCase{"Palette4TrnsInterlaced", PNG_COLOR_TYPE_PALETTE, 4, true, true},
                      PngCase{"Rgba16Interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 16, false, true}),
    [](const ::testing::TestParamInfo<PngCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// PNG round trip and damaged files.

qelfx::RgbaImage pattern_image(int width, int height)
{
    qelfx::RgbaImage image;
    image.width = width;
    image.height = height;
    for (int i = 0; i < width * height * 4; ++i) {
        // The added i / 7 breaks the plain cycle of 256 that the product alone would have; byte 7
        // is 203 + 1 = 204. Alpha follows the same pattern as the colours, so a codec that dropped
        // alpha or multiplied colours by it would not reproduce the image.
        image.pixels.push_back(uint8_t(i * 29 + i / 7));
    }
    return image;
}

// The tool's writer and reader are tested against each other here, so an error they shared would
// pass. The libpng cases above and stored_rows below supply the independent view. Sizes go from a
// single pixel through an odd width to 64 x 40.
TEST(PngRoundTrip, EncodeThenDecodeIsExact)
{
    for (auto size : {std::make_pair(1, 1), std::make_pair(13, 3), std::make_pair(64, 40)}) {
        qelfx::RgbaImage image = pattern_image(size.first, size.second);
        std::vector<uint8_t> file;
        std::string error;
        ASSERT_TRUE(qelfx::encode_png(image, &file, &error)) << error;
        qelfx::RgbaImage back;
        ASSERT_TRUE(qelfx::decode_png(file.data(), file.size(), &back, &error)) << error;
        EXPECT_EQ(back.width, image.width);
        EXPECT_EQ(back.height, image.height);
        EXPECT_TRUE(back.pixels == image.pixels) << size.first << "x" << size.second;
    }
}

qelfx::Rgba64Image pattern_image16(int width, int height)
{
    qelfx::Rgba64Image image;
    image.width = width;
    image.height = height;
    for (int i = 0; i < width * height * 4; ++i) {
        // The product runs past 65535 quickly and the cast keeps the low 16 bits: sample 9 is
        // 71271 + 1 = 71272, stored as 5736. High and low bytes differ for most samples, sample 1
        // being 0x1EEF, so swapped bytes are noticed. The largest index used, 10239, keeps the
        // product within int.
        image.pixels.push_back(uint16_t(i * 7919 + i / 5));
    }
    return image;
}

// The rows of a non-interlaced PNG as stored, read by libpng without any
// transformation: an independent check of what the writer put there.
std::vector<uint8_t> stored_rows(const std::vector<uint8_t>& file, int* bit_depth, int* color_type)
{
    // The source libpng pulls its bytes from. position never passes the end of the file, because
    // the callback checks before it advances, and so the subtraction in that check cannot wrap
    // around.
    struct Reader {
        const std::vector<uint8_t>* file;
        size_t position;
    } reader = {&file, 0};
    std::vector<uint8_t> rows;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Errors land here, including those raised by the read callback. rows is declared above so
    // that its lifetime does not begin between this point and a jump back to it.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        ADD_FAILURE() << "libpng could not read the file written";
        return {};
    }
    // The lambda captures nothing, which is what lets it convert to the plain function pointer
    // libpng expects; its state travels through the io pointer instead. png_error does not return,
    // so memcpy runs only when enough bytes are left.
    png_set_read_fn(png, &reader, [](png_structp p, png_bytep out, png_size_t length) {
        Reader* r = static_cast<Reader*>(png_get_io_ptr(p));
        if (length > r->file->size() - r->position) {
            png_error(p, "short");
        }
        memcpy(out, r->file->data() + r->position, length);
        r->position += length;
    });
    png_read_info(png, info);
    *bit_depth = png_get_bit_depth(png, info);
    *color_type = png_get_color_type(png, info);
    // No transformation has been requested, so this is the row size of the file itself. For 16-bit
    // RGBA that is 8 bytes a pixel, or 104 for a width of 13. One png_read_row per line is enough
    // only because the file is not interlaced.
    const size_t row_bytes = png_get_rowbytes(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    rows.resize(row_bytes * height);
    for (png_uint_32 y = 0; y < height; ++y) {
        png_read_row(png, rows.data() + y * row_bytes, nullptr);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return rows;
}

// 16 bits a channel: written as 16-bit RGBA with big-endian samples, and
// read back to the same words.
TEST(PngRoundTrip, SixteenBitsEncodeThenDecodeIsExact)
{
    for (auto size : {std::make_pair(1, 1), std::make_pair(13, 3), std::make_pair(64, 40)}) {
        const qelfx::Rgba64Image image = pattern_image16(size.first, size.second);
        std::vector<uint8_t> file;
        std::string error;
        ASSERT_TRUE(qelfx::encode_png(image, &file, &error)) << error;
        int bit_depth = 0, color_type = 0;
        // Asks libpng what the file holds before the tool's own reader is used, so a writer and
        // reader that both swapped bytes could not cancel each other out.
        const std::vector<uint8_t> rows = stored_rows(file, &bit_depth, &color_type);
        EXPECT_EQ(bit_depth, 16);
        EXPECT_EQ(color_type, PNG_COLOR_TYPE_RGB_ALPHA);
        // Two stored bytes for each sample. This has to stop the test when it fails, since the
        // loop below reads rows at twice the index of the pixels.
        ASSERT_EQ(rows.size(), image.pixels.size() * 2);
        for (size_t i = 0; i < image.pixels.size(); ++i) {
            // The shift binds tighter than the OR, so this joins the high byte and the low byte.
            // Sample 1 is stored as 0x1E, 0xEF and must give 7919.
            ASSERT_EQ(rows[2 * i] << 8 | rows[2 * i + 1], image.pixels[i]) << "sample " << i;
        }
        qelfx::Rgba64Image back;
        ASSERT_TRUE(qelfx::decode_png(file.data(), file.size(), &back, &error)) << error;
        EXPECT_EQ(back.width, image.width);
        EXPECT_EQ(back.height, image.height);
        EXPECT_TRUE(back.pixels == image.pixels) << size.first << "x" << size.second;
    }
    // A 16-bit file of any colour type reads and writes back to itself.
    for (const PngCase& png_case : {PngCase{"Rgb16", PNG_COLOR_TYPE_RGB, 16, false, false},
                                    PngCase{"GrayAlpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, false, false},
                                    PngCase{"Rgba16Interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 16, false, true}}) {
        // File to image, image to a new file, and back to an image. The pixels are compared and
        // not the files, because the writer produces RGBA without interlacing while these sources
        // are RGB, grey with alpha, or interlaced.
        const std::vector<uint8_t> file = encode_with_libpng(png_case);
        qelfx::Rgba64Image first, again;
        std::vector<uint8_t> written;
        std::string error;
        ASSERT_TRUE(qelfx::decode_png(file.data(), file.size(), &first, &error)) << png_case.name << ": " << error;
        ASSERT_TRUE(qelfx::encode_png(first, &written, &error)) << png_case.name << ": " << error;
        ASSERT_TRUE(qelfx::decode_png(written.data(), written.size(), &again, &error)) << png_case.name;
        EXPECT_TRUE(again.pixels == first.pixels) << png_case.name;
    }
}

TEST(PngRoundTrip, ThroughFiles)
{
    // An array and not a pointer to a literal, because mkstemp writes the chosen name over the X
    // characters. The descriptor is closed at once: only the unique name is wanted, and the writer
    // opens the file by that name itself.
    char name[] = "/tmp/qelfx_io_test_XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    qelfx::RgbaImage image = pattern_image(5, 9);
    std::string error;
    ASSERT_TRUE(qelfx::write_png_file(name, image, &error)) << error;
    qelfx::RgbaImage back;
    ASSERT_TRUE(qelfx::read_png_file(name, &back, &error)) << error;
    EXPECT_TRUE(back.pixels == image.pixels);
    unlink(name);

    // A path that cannot be opened must come back as false with the path in the message, for
    // reading and for writing, so that a user of the tool can tell which file was meant.
    EXPECT_FALSE(qelfx::read_png_file("/nonexistent/in.png", &back, &error));
    EXPECT_NE(error.find("/nonexistent/in.png"), std::string::npos) << error;
    EXPECT_FALSE(qelfx::write_png_file("/nonexistent/out.png", image, &error));
    EXPECT_NE(error.find("/nonexistent/out.png"), std::string::npos) << error;
}

TEST(PngRoundTrip, SixteenBitsThroughFiles)
{
    char name[] = "/tmp/qelfx_io_test_XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    const qelfx::Rgba64Image image = pattern_image16(5, 9);
    std::string error;
    ASSERT_TRUE(qelfx::write_png_file(name, image, &error)) << error;
    qelfx::Rgba64Image back;
    ASSERT_TRUE(qelfx::read_png_file(name, &back, &error)) << error;
    EXPECT_TRUE(back.pixels == image.pixels);
    qelfx::RgbaImage back8;
    ASSERT_TRUE(qelfx::read_png_file(name, &back8, &error)) << error;
    // Sample 1 is 7919, which separates rounding from truncation: (7919 + 128) / 257 = 31, while
    // its high byte alone is 0x1E = 30.
    EXPECT_EQ(back8.pixels[1], (image.pixels[1] + 128) / 257) << "the 8-bit reader rounds";
    unlink(name);

    EXPECT_FALSE(qelfx::read_png_file("/nonexistent/in.png", &back, &error));
    EXPECT_NE(error.find("/nonexistent/in.png"), std::string::npos) << error;
    // back still held the image from the successful read above, so this shows that a failed read
    // empties its output and does not leave an old picture behind.
    EXPECT_TRUE(back.pixels.empty());
    EXPECT_FALSE(qelfx::write_png_file("/nonexistent/out.png", image, &error));
    EXPECT_NE(error.find("/nonexistent/out.png"), std::string::npos) << error;
}

TEST(PngRoundTrip, WriterRefusesInconsistentImages)
{
    std::vector<uint8_t> file;
    std::string error;
    qelfx::RgbaImage image = pattern_image(4, 4);
    // A 4 x 4 image needs 64 bytes and now has 63.
    image.pixels.pop_back();
    EXPECT_FALSE(qelfx::encode_png(image, &file, &error));
    // With width 0 the pattern loop adds nothing, so size and pixel count agree. The writer has to
    // refuse the zero itself and cannot rely on the length check for it.
    image = pattern_image(0, 4);
    EXPECT_FALSE(qelfx::encode_png(image, &file, &error));
    image.width = -2;
    image.height = -2;
    // -2 * -2 * 4 = 16, so the buffer length matches the product. Only a check of each dimension's
    // sign catches this.
    image.pixels.resize(16);
    EXPECT_FALSE(qelfx::encode_png(image, &file, &error)) << "negative sizes whose product looks right";
    EXPECT_TRUE(file.empty());

    qelfx::Rgba64Image deep = pattern_image16(4, 4);
    deep.pixels.pop_back();
    EXPECT_FALSE(qelfx::encode_png(deep, &file, &error));
    // The 63 remaining samples take two bytes each, hence 126. The message counts bytes for the
    // deep image too, not samples.
    EXPECT_NE(error.find("4x4 with 126 bytes"), std::string::npos) << error;
    deep = pattern_image16(3, 2);
    // One more than the 16384 limit the header tests below use as well. The buffer still has the
    // 24 samples of a 3 x 2 image, so a writer that trusted the width would read far past it.
    deep.width = 16385;
    EXPECT_FALSE(qelfx::encode_png(deep, &file, &error));
    EXPECT_TRUE(file.empty());
}

// Builds one PNG chunk: length, type, payload and checksum. The length counts the payload alone,
// without the type or the checksum, and goes out with its highest byte first, so the 13 bytes of
// an IHDR are written as 0, 0, 0, 13.
std::vector<uint8_t> chunk(const char type[4], const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> out;
    uint32_t length = uint32_t(data.size());
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(uint8_t(length >> shift));
    }
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
    crc = crc32(crc, data.data(), uInt(data.size()));
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(uint8_t(crc >> shift));
    }
    return out;
}

// A file with a valid signature and IHDR, then the given IDAT payload.
std::vector<uint8_t> forged_png(uint32_t width, uint32_t height, int bit_depth, int color_type,
                                const std::vector<uint8_t>& idat, bool interlaced = false)
{
    // The fixed eight bytes every PNG begins with. Without them the reader would stop at the
    // signature and the forged header would not be looked at.
    std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> ihdr;
    for (uint32_t v : {width, height}) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            ihdr.push_back(uint8_t(v >> shift));
        }
    }
    // Bit depth, colour type, compression, filter and interlace bring the payload to PNG's 13
    // bytes after the two 4-byte sizes. Nothing is validated, which is the purpose: libpng's
    // writer would refuse to produce a depth of 3 or a colour type of 5.
    ihdr.insert(ihdr.end(), {uint8_t(bit_depth), uint8_t(color_type), 0, 0, uint8_t(interlaced ? 1 : 0)});
    for (auto part : {chunk("IHDR", ihdr), chunk("IDAT", idat), chunk("IEND", {})}) {
        file.insert(file.end(), part.begin(), part.end());
    }
    return file;
}

TEST(PngDamage, ForgedAndOversizedHeadersAreRefusedBeforeAllocating)
{
    // Each entry pairs header values with a part of the message that names the reason. 16384 x
    // 16384 is itself within the size limit, so those entries must fail on the comparison of
    // promised and present data; 16385 in either direction must fail on the limit.
    struct Case {
        const char* what;
        uint32_t width, height;
        int bit_depth, color_type;
        bool interlaced;
        const char* message_part;
    } cases[] = {
        // Interlaced images are decoded into one buffer of the full size, so
        // these must be refused from the header alone.
        {"claims 1 GiB of RGBA in a tiny file", 16384, 16384, 8, PNG_COLOR_TYPE_RGB_ALPHA, true, "cannot fit"},
        {"claims 1 GiB from 1-bit grey", 16384, 16384, 1, PNG_COLOR_TYPE_GRAY, true, "cannot fit"},
        {"claims 1 GiB, not interlaced", 16384, 16384, 8, PNG_COLOR_TYPE_RGB_ALPHA, false, "cannot fit"},
        {"wider than the limit", 16385, 1, 8, PNG_COLOR_TYPE_GRAY, false, "width"},
        {"taller than the limit", 1, 16385, 8, PNG_COLOR_TYPE_GRAY, false, "height"},
        {"zero width", 0, 1, 8, PNG_COLOR_TYPE_GRAY, false, ""},
        {"width beyond 2^31", 0x80000000u, 1, 8, PNG_COLOR_TYPE_GRAY, false, ""},
        {"bad bit depth", 4, 4, 3, PNG_COLOR_TYPE_GRAY, false, ""},
        {"bad colour type", 4, 4, 8, 5, false, ""},
        {"16-bit palette", 4, 4, 16, PNG_COLOR_TYPE_PALETTE, false, ""},
    };
    // Each file carries four bytes of image data. Deflate expands by roughly 1032 to 1 at best, so
    // even the 1-bit picture, 32 MiB when packed, cannot come out of them.
    for (const Case& c : cases) {
        std::vector<uint8_t> file =
            forged_png(c.width, c.height, c.bit_depth, c.color_type, {0x78, 0x9c, 0x03, 0x00}, c.interlaced);
        qelfx::RgbaImage image;
        std::string error;
        EXPECT_FALSE(qelfx::decode_png(file.data(), file.size(), &image, &error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        EXPECT_NE(error.find(c.message_part), std::string::npos) << c.what << ": " << error;
        // The image is new in each round, so this checks that a refusal leaves neither pixels nor
        // a size behind; a caller cannot mistake the forged dimensions for a result.
        EXPECT_TRUE(image.pixels.empty() && image.width == 0 && image.height == 0) << c.what;
        // Into 16 bits: refused alike, with twice the bytes at stake.
        qelfx::Rgba64Image deep;
        // The same file asks for 8 bytes a pixel here, 2 GiB for the largest entries. error still
        // holds the first decode's text, so it is the FALSE result that proves this refusal.
        EXPECT_FALSE(qelfx::decode_png(file.data(), file.size(), &deep, &error)) << c.what;
        EXPECT_NE(error.find(c.message_part), std::string::npos) << c.what << ": " << error;
        EXPECT_TRUE(deep.pixels.empty() && deep.width == 0 && deep.height == 0) << c.what;
    }
}

// The counterpart of the forged sizes: this picture is small enough to pass a plausibility check
// and fails only while decoding. Four rows of 4 RGB pixels need 4 * (1 + 12) = 52 bytes with their
// filter bytes, and the stream yields none.
TEST(PngDamage, MissingImageDataIsAnError)
{
    // Valid header, an empty zlib stream instead of 4 rows of data.
    std::vector<uint8_t> file = forged_png(4, 4, 8, PNG_COLOR_TYPE_RGB, {0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
    qelfx::RgbaImage image;
    std::string error;
    EXPECT_FALSE(qelfx::decode_png(file.data(), file.size(), &image, &error));
    EXPECT_TRUE(image.pixels.empty());
}

TEST(PngDamage, SixteenBitsEveryTruncationAndByteFlipEndsCleanly)
{
    // Interlaced RGBA, grey with a transparent colour and an interlaced palette come from libpng,
    // and the tool's own output is added below, so damage falls on several chunk types and
    // decoding paths.
    std::vector<std::vector<uint8_t>> files = {
        encode_with_libpng({"Rgba16Interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 16, false, true}),
        encode_with_libpng({"Gray16Trns", PNG_COLOR_TYPE_GRAY, 16, true, false}),
        encode_with_libpng({"Palette4TrnsInterlaced", PNG_COLOR_TYPE_PALETTE, 4, true, true})};
    std::vector<uint8_t> encoded;
    std::string error;
    ASSERT_TRUE(qelfx::encode_png(pattern_image16(9, 6), &encoded, &error));
    files.push_back(encoded);
    qelfx::Rgba64Image image;
    for (const std::vector<uint8_t>& file : files) {
        // cut stops at size - 13, so even the longest part lacks the final 12-byte IEND and at
        // least one byte of the chunk before it. Every part is therefore incomplete and has to be
        // refused, which a cut inside IEND would not guarantee.
        for (size_t cut = 0; cut + 12 < file.size(); ++cut) {
            std::vector<uint8_t> part(file.begin(), file.begin() + cut);
            EXPECT_FALSE(qelfx::decode_png(part.data(), part.size(), &image, &error)) << "cut at " << cut;
            EXPECT_FALSE(error.empty());
            // One image object serves all files and both loops, so it can hold pixels from an
            // earlier success. Finding it empty means this failure cleared it.
            EXPECT_TRUE(image.pixels.empty()) << "cut at " << cut;
        }
        // Starts after the 8-byte signature, since damage there is merely recognised as no PNG.
        // The flipped byte has four bits inverted and so differs from the original without
        // exception.
        for (size_t i = 8; i < file.size(); ++i) {
            std::vector<uint8_t> bad = file;
            bad[i] ^= 0x5a;
            // Either outcome is accepted, because some bytes may change without making the picture
            // undecodable. What must hold is consistency: a success has exactly the pixels its
            // size calls for, and a failure has none.
            if (qelfx::decode_png(bad.data(), bad.size(), &image, &error)) {
                EXPECT_EQ(image.pixels.size(), size_t(image.width) * image.height * 4) << "flip at " << i;
            } else {
                EXPECT_TRUE(image.pixels.empty()) << "flip at " << i;
            }
        }
    }
}

TEST(PngDamage, EveryTruncationAndByteFlipEndsCleanly)
{
    // The 8-bit counterpart of the test above, with an interlaced palette file from libpng and one
    // file from the tool's writer.
    PngCase png_case = {"Palette4TrnsInterlaced", PNG_COLOR_TYPE_PALETTE, 4, true, true};
    std::vector<std::vector<uint8_t>> files = {encode_with_libpng(png_case)};
    qelfx::RgbaImage plain = pattern_image(9, 6);
    std::vector<uint8_t> encoded;
    std::string error;
    ASSERT_TRUE(qelfx::encode_png(plain, &encoded, &error));
    files.push_back(encoded);

    qelfx::RgbaImage image;
    // A null pointer with length 0 is a permitted call and must fail without being read. The 7
    // bytes that follow are a correct beginning but one short of the signature, so they get the
    // same verdict as a file of another kind.
    EXPECT_FALSE(qelfx::decode_png(nullptr, 0, &image, &error));
    EXPECT_FALSE(qelfx::decode_png(encoded.data(), 7, &image, &error));
    EXPECT_EQ(error, "not a PNG file");

    for (const std::vector<uint8_t>& file : files) {
        // The last 12 bytes are IEND, which the reader does not need.
        for (size_t cut = 0; cut + 12 < file.size(); ++cut) {
            // A heap copy of exactly cut bytes, so ASan sees any over-read.
            std::vector<uint8_t> part(file.begin(), file.begin() + cut);
            EXPECT_FALSE(qelfx::decode_png(part.data(), part.size(), &image, &error)) << "cut at " << cut;
            EXPECT_FALSE(error.empty());
        }
        for (size_t i = 8; i < file.size(); ++i) {
            std::vector<uint8_t> bad = file;
            bad[i] ^= 0x5a;
            if (qelfx::decode_png(bad.data(), bad.size(), &image, &error)) {
                EXPECT_EQ(image.pixels.size(), size_t(image.width) * image.height * 4) << "flip at " << i;
            } else {
                EXPECT_TRUE(image.pixels.empty()) << "flip at " << i;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// YUV4MPEG2.

// A stdio stream over a copy of the bytes.
class MemoryStream {
public:
    // Takes a copy, so a temporary string may be passed. The stream reads straight from bytes_,
    // which therefore has to stay unchanged and alive as long as the stream is open.
    explicit MemoryStream(const std::string& bytes) : bytes_(bytes)
    {
        // fmemopen may reject a length of zero, depending on the C library. /dev/null gives the
        // same behaviour as an empty file: end of file at the first read.
        stream_ = bytes_.empty() ? fopen("/dev/null", "rb") : fmemopen(&bytes_[0], bytes_.size(), "rb");
    }
    // Closes the stream in the body, before the members are destroyed, so the buffer it reads from
    // still exists at that moment.
    ~MemoryStream()
    {
        if (stream_) {
            fclose(stream_);
        }
    }
    FILE* get() const { return stream_; }

private:
    std::string bytes_;
    FILE* stream_;
};

// Plane bytes of frame f: distinct per plane, position and frame.
std::string frame_bytes(int width, int height, int f)
{
    // Chroma of 4:2:0 is halved and rounded up in both directions. A 5 x 3 frame has 15 luma bytes
    // and two planes of 3 x 2, 27 bytes in all; rounding down would give 2 x 1 and shift
    // everything that follows.
    int cw = (width + 1) / 2, ch = (height + 1) / 2;
    std::string data;
    for (int i = 0; i < width * height; ++i) {
        // Values wrap at 256 by the cast, which does no harm because the tests compare bytes.
        // Frame 1 starts its luma at 50, its Cb at 107 and its Cr at 207, so exchanged planes or a
        // repeated frame are noticed.
        data.push_back(char(i * 3 + f * 50));
    }
    for (int plane = 1; plane <= 2; ++plane) {
        for (int i = 0; i < cw * ch; ++i) {
            data.push_back(char(100 * plane + i + f * 7));
        }
    }
    return data;
}

// Each stream holds three complete frames and nothing after them. Going through all three shows
// that a frame's planes are consumed exactly: one byte too many or too few and the next FRAME line
// would not be found.
TEST(Y4m, ReadsEveryFrameThenEndOfStream)
{
    struct Case {
        const char* header;
        int width, height;
    } cases[] = {
        {"YUV4MPEG2 W6 H4 F25:1 Ip A1:1 C420jpeg", 6, 4},
        {"YUV4MPEG2 W5 H3 F30000:1001 It A0:0 C420mpeg2 XYSCSS=420MPEG2", 5, 3}, // odd: chroma 3x2
        {"YUV4MPEG2 C420paldv H2 W2", 2, 2},
        {"YUV4MPEG2  W8  H2 ", 8, 2}, // repeated blanks between tags
    };
    for (const Case& c : cases) {
        std::string stream = std::string(c.header) + "\n";
        for (int f = 0; f < 3; ++f) {
            // The middle frame carries a parameter, so the reader has to skip to the line feed and
            // not assume that the marker is followed by it directly.
            stream += f == 1 ? "FRAME Ixyz\n" : "FRAME\n"; // frame parameters are skipped
            stream += frame_bytes(c.width, c.height, f);
        }
        MemoryStream memory(stream);
        qelfx::Y4mReader reader;
        std::string error;
        ASSERT_TRUE(reader.open(memory.get(), &error)) << c.header << ": " << error;
        ASSERT_EQ(reader.header().width, c.width);
        ASSERT_EQ(reader.header().height, c.height);
        for (int f = 0; f < 3; ++f) {
            qelfx::Y4mFrame frame;
            ASSERT_EQ(reader.read_frame(&frame, &error), qelfx::Y4mReader::FRAME) << c.header << " " << error;
            std::string expected = frame_bytes(c.width, c.height, f);
            // The planes are joined in stream order before the comparison, so a wrong plane size,
            // a wrong order and wrong bytes all make the one string differ.
            std::string got(frame.y.begin(), frame.y.end());
            got.append(frame.cb.begin(), frame.cb.end());
            got.append(frame.cr.begin(), frame.cr.end());
            EXPECT_EQ(frame.y.size(), size_t(c.width * c.height));
            EXPECT_EQ(frame.cb.size(), size_t(reader.header().chroma_width() * reader.header().chroma_height()));
            EXPECT_EQ(got, expected) << c.header << " frame " << f;
        }
        qelfx::Y4mFrame frame;
        // Ending exactly between two frames is the normal end and must not be reported as FAILED.
        // The attempt does not count either: frames_read() stays at 3.
        EXPECT_EQ(reader.read_frame(&frame, &error), qelfx::Y4mReader::END_OF_STREAM) << c.header;
        EXPECT_EQ(reader.frames_read(), 3);
    }
}

TEST(Y4m, HeaderFields)
{
    qelfx::Y4mHeader header;
    std::string error;
    // The last tag is one the reader does not know. It has to be passed over, not refused, and the
    // fields before it must still be filled in.
    ASSERT_TRUE(qelfx::parse_y4m_header("YUV4MPEG2 W1920 H1080 F30000:1001 Ib A10:11 C420 Zunknown", &header, &error));
    EXPECT_EQ(header.width, 1920);
    EXPECT_EQ(header.height, 1080);
    EXPECT_EQ(header.frame_rate_num, 30000);
    EXPECT_EQ(header.frame_rate_den, 1001);
    EXPECT_EQ(header.interlacing, 'b');
    EXPECT_EQ(header.aspect_num, 10);
    EXPECT_EQ(header.aspect_den, 11);
    EXPECT_EQ(header.chroma, "420");
    EXPECT_EQ(header.frame_bytes(), size_t(1920 * 1080 * 3 / 2));

    // The same header object is used again, so the default has to replace the "420" left by the
    // first parse. The frame size is 9 luma bytes and two chroma planes of 2 x 2, 17 together.
    ASSERT_TRUE(qelfx::parse_y4m_header("YUV4MPEG2 W3 H3", &header, &error));
    EXPECT_EQ(header.chroma, "420jpeg") << "no C tag means 4:2:0";
    EXPECT_EQ(header.frame_bytes(), size_t(9 + 2 * 4));

    // The largest size allowed, included in the range; 16385 is among the malformed headers
    // further down.
    ASSERT_TRUE(qelfx::parse_y4m_header("YUV4MPEG2 W16384 H16384", &header, &error));
}

TEST(Y4m, ColourFormatsTagsAndRanges)
{
    // One row per colour tag with what the parser should derive from it and what the formatter
    // should write. Plain C420 is normalised to C420jpeg, both being centred, and XYSCSS is read
    // but not written again. Cmono has no chroma at all, so both of its chroma sizes are 0.
    struct Case {
        const char* tags;
        qelfx::Y4mSubsampling subsampling;
        qelfx::Y4mSiting siting;
        qelfx::Y4mRange range;
        int chroma_width, chroma_height; // of a 5 x 3 frame
        const char* written;             // the C and X tags format_y4m_header gives back
    } cases[] = {
        {"C420jpeg", qelfx::Y4mSubsampling::S420, qelfx::Y4mSiting::CENTER, qelfx::Y4mRange::UNSTATED, 3, 2, " C420jpeg\n"},
        {"C420", qelfx::Y4mSubsampling::S420, qelfx::Y4mSiting::CENTER, qelfx::Y4mRange::UNSTATED, 3, 2, " C420jpeg\n"},
        {"C420mpeg2 XCOLORRANGE=FULL", qelfx::Y4mSubsampling::S420, qelfx::Y4mSiting::LEFT, qelfx::Y4mRange::FULL, 3, 2,
         " C420mpeg2 XCOLORRANGE=FULL\n"},
        {"C420paldv XCOLORRANGE=LIMITED", qelfx::Y4mSubsampling::S420, qelfx::Y4mSiting::TOP_LEFT,
         qelfx::Y4mRange::LIMITED, 3, 2, " C420paldv XCOLORRANGE=LIMITED\n"},
        {"C422", qelfx::Y4mSubsampling::S422, qelfx::Y4mSiting::LEFT, qelfx::Y4mRange::UNSTATED, 3, 3, " C422\n"},
        {"C444 XYSCSS=444", qelfx::Y4mSubsampling::S444, qelfx::Y4mSiting::CENTER, qelfx::Y4mRange::UNSTATED, 5, 3, " C444\n"},
        {"Cmono", qelfx::Y4mSubsampling::MONO, qelfx::Y4mSiting::CENTER, qelfx::Y4mRange::UNSTATED, 0, 0, " Cmono\n"},
    };
    for (const Case& c : cases) {
        qelfx::Y4mHeader header;
        std::string error;
        ASSERT_TRUE(qelfx::parse_y4m_header(std::string("YUV4MPEG2 W5 H3 F30:1 ") + c.tags, &header, &error))
            << c.tags << ": " << error;
        EXPECT_EQ(header.subsampling, c.subsampling) << c.tags;
        EXPECT_EQ(header.siting, c.siting) << c.tags;
        EXPECT_EQ(header.range, c.range) << c.tags;
        EXPECT_EQ(header.chroma_width(), c.chroma_width) << c.tags;
        EXPECT_EQ(header.chroma_height(), c.chroma_height) << c.tags;
        const std::string line = qelfx::format_y4m_header(header);
        EXPECT_EQ(line.substr(0, 27), "YUV4MPEG2 W5 H3 F30:1 I? A0") << line;
        // Compares only the end of the line, where the colour tags and the line feed stand. With
        // an unstated range the line must end right after the C tag, so a range invented by the
        // formatter would fail.
        EXPECT_EQ(line.substr(line.size() - strlen(c.written)), c.written) << line;
        qelfx::Y4mHeader again;
        // format_y4m_header ends its line with a line feed and parse_y4m_header expects the line
        // without one, so the last character is removed between the two.
        ASSERT_TRUE(qelfx::parse_y4m_header(line.substr(0, line.size() - 1), &again, &error)) << line;
        EXPECT_EQ(again.frame_bytes(), header.frame_bytes()) << line;
    }
}

TEST(Y4m, OtherColourFormatsAreRefusedByNameWithTheFfmpegOption)
{
    // ffmpeg also writes 4:1:1 and 9 and 14 bits; this reader takes neither.
    for (const char* tag : {"C411", "C420p9", "C444p14", "Cmono9", "C420p10le", "C444alpha10", "C420JPEG", "C",
                            "XCOLORRANGE=TV"}) {
        qelfx::Y4mHeader header;
        std::string error;
        std::string line = std::string("YUV4MPEG2 W4 H4 ") + tag;
        // The list mixes unsupported formats with near misses of supported ones: a byte-order
        // suffix after C420p10, capitals in C420JPEG, and a C with nothing behind it. Tags are
        // thus matched exactly and not by their beginning.
        EXPECT_FALSE(qelfx::parse_y4m_header(line, &header, &error)) << tag;
        EXPECT_NE(error.find(tag), std::string::npos) << tag << ": " << error;
        // Only a colour format can be changed with -pix_fmt, so the advice is expected for C tags
        // and not for the bad range value, where naming the tag is enough.
        if (tag[0] == 'C') {
            EXPECT_NE(error.find("-pix_fmt yuv420p"), std::string::npos) << tag << ": " << error;
        }
    }
}

// ffmpeg's yuva444p: a fourth plane of alpha after Cr, read, written back
// and kept through the encoder; 4:4:4 decodes to RGBA with that alpha.
TEST(Y4m, AlphaPlaneIsReadWrittenAndDecoded)
{
    qelfx::Y4mHeader header;
    std::string error;
    ASSERT_TRUE(qelfx::parse_y4m_header("YUV4MPEG2 W3 H2 F25:1 Ip A1:1 C444alpha", &header, &error)) << error;
    EXPECT_TRUE(header.alpha);
    // Four planes of 3 x 2 samples: 4:4:4 chroma has the full size, and alpha has the size of
    // luma.
    EXPECT_EQ(header.frame_bytes(), 4u * 6);
    EXPECT_EQ(qelfx::format_y4m_header(header), "YUV4MPEG2 W3 H2 F25:1 Ip A1:1 C444alpha\n");
    // Grey, red and blue, each half and fully transparent, full range 601.
    const std::string planes = std::string("\x80\x4c\x1d\x80\x4c\x1d", 6) + std::string("\x80\x55\xff\x80\x55\xff", 6) +
                               std::string("\x80\xff\x6b\x80\xff\x6b", 6) + std::string("\x80\x80\x80\xff\xff\x00", 6);
    // Set after the header line was checked above, so that the stream built next states full range
    // and the reader's header carries it on.
    header.range = qelfx::Y4mRange::FULL;
    MemoryStream memory(qelfx::format_y4m_header(header) + "FRAME\n" + planes);
    qelfx::Y4mReader reader;
    ASSERT_TRUE(reader.open(memory.get(), &error)) << error;
    qelfx::Y4mFrame frame;
    ASSERT_EQ(reader.read_frame(&frame, &error), qelfx::Y4mReader::FRAME) << error;
    // Alpha is the last of four planes of 6 bytes and so begins at byte 18.
    EXPECT_EQ(std::string(frame.a.begin(), frame.a.end()), planes.substr(18));
    std::vector<uint8_t> rgba(6 * 4);
    qelfx::decode_y4m_444(frame, reader.header(), qelfx::Y4mMatrix::BT601, true, rgba.data());
    // Upper row: alpha 128 throughout. Lower row: 255, 255 and 0. The last pixel stays pure blue
    // although its alpha is 0, so colours are not multiplied by alpha. Red is stored as 76, 85,
    // 255 and gives 76 + 1.402 * 127 = 254, which the tolerance of 2 accepts for 255.
    const int expected[6][4] = { { 128, 128, 128, 128 }, { 255, 0, 0, 128 }, { 0, 0, 255, 128 },
                                 { 128, 128, 128, 255 }, { 255, 0, 0, 255 }, { 0, 0, 255, 0 } };
    for (int i = 0; i < 6; ++i) {
        for (int c = 0; c < 4; ++c) {
            EXPECT_NEAR(rgba[size_t(i * 4 + c)], expected[i][c], 2) << "pixel " << i << " channel " << c;
        }
    }
    qelfx::Y4mFrame encoded;
    qelfx::encode_y4m_frame(rgba.data(), reader.header(), qelfx::Y4mMatrix::BT601, true, &encoded);
    // Alpha is carried over and not calculated, so it must return exactly. Luma goes through two
    // roundings, to RGB and back, and may be off by one.
    EXPECT_EQ(encoded.a, frame.a);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_NEAR(encoded.y[i], frame.y[i], 1) << i;
    }
}

TEST(Y4m, BytesAlreadyReadAreReadFirstAndCrLfIsNamed)
{
    // A 2 x 2 frame in 4:4:4 has three planes of 4 bytes: abcd, efgh and ijkl. Getting ijkl as Cr
    // shows that the joint between the two sources lost and repeated nothing.
    const std::string stream = "YUV4MPEG2 W2 H2 C444\nFRAME\n" + std::string("abcdefghijkl");
    MemoryStream rest(stream.substr(5));
    qelfx::Y4mReader reader;
    std::string error;
    // The first 5 bytes come as a string and the stream holds the remainder, as when a caller has
    // already consumed the start of a pipe to find out its format. The split falls inside the
    // magic word on purpose.
    ASSERT_TRUE(reader.open(rest.get(), stream.substr(0, 5), &error)) << error;
    qelfx::Y4mFrame frame;
    ASSERT_EQ(reader.read_frame(&frame, &error), qelfx::Y4mReader::FRAME) << error;
    EXPECT_EQ(std::string(frame.cr.begin(), frame.cr.end()), "ijkl");

    MemoryStream crlf("YUV4MPEG2 W2 H2\r\nFRAME\r\n");
    // The same reader is opened a second time, on another stream. The CR would otherwise become
    // part of the height value, so the message has to name the line ending as the cause.
    EXPECT_FALSE(reader.open(crlf.get(), &error));
    EXPECT_NE(error.find("CR LF"), std::string::npos) << error;
}

// The encoder against the textbook equations: flat colours come back as the
// codes of the equations, and chroma is sited where the tag says.
TEST(Y4m, EncoderCodesAndSiting)
{
    // The header is filled by hand, not parsed. Everything beyond the size keeps its default,
    // which the two Cb samples asserted for a 4 x 2 frame show to be subsampled chroma.
    qelfx::Y4mHeader header;
    header.width = 4;
    header.height = 2;
    // Pure red, Rec. 709 limited: Y' = 16 + 219 x 0.2126, Cr = 240, Cb = 128 - 112 x 0.2126 / 0.9278.
    std::vector<uint8_t> red(4 * 2 * 4, 0);
    for (size_t i = 0; i < red.size(); i += 4) {
        red[i] = 255;
        red[i + 3] = 255;
    }
    qelfx::Y4mFrame frame;
    qelfx::encode_y4m_frame(red.data(), header, qelfx::Y4mMatrix::BT709, false, &frame);
    ASSERT_EQ(frame.cb.size(), 2u);
    // 16 + 219 * 0.2126 = 62.56 rounds to 63, and 128 - 112 * 0.2126 / 0.9278 = 102.3 rounds to
    // 102. A flat picture makes chroma filtering irrelevant, so only the matrix, the range and the
    // rounding are under test.
    EXPECT_EQ(frame.y[0], 63);
    EXPECT_EQ(frame.cr[0], 240);
    EXPECT_EQ(frame.cb[0], 102);
    qelfx::encode_y4m_frame(red.data(), header, qelfx::Y4mMatrix::BT601, true, &frame);
    // Rec. 601 in full range: 255 * 0.299 = 76.2 gives 76. Cr would be 128 + 127.5 = 255.5, past
    // the top of a byte, so it has to be limited to 255; a plain conversion could wrap to 0.
    EXPECT_EQ(frame.y[0], 76);
    EXPECT_EQ(frame.cr[0], 255);

    // A red column at x = 4: left-sited chroma of block 2 sits on it,
    // centred chroma halfway between x = 4 and 5.
    header.width = 8;
    std::vector<uint8_t> picture(8 * 2 * 4, 0);
    for (int y = 0; y < 2; ++y) {
        // Sets the red byte alone, so alpha stays 0 in the whole picture. The chroma must still
        // show the red below, which means that colour is not weighted by alpha.
        picture[(y * 8 + 4) * 4] = 255;
    }
    header.siting = qelfx::Y4mSiting::LEFT;
    qelfx::encode_y4m_frame(picture.data(), header, qelfx::Y4mMatrix::BT601, true, &frame);
    // Index 2 is the chroma sample for the columns x = 4 and 5. Subtracting 128, the neutral code,
    // leaves the strength of the red.
    const int left = frame.cr[2] - 128;
    header.siting = qelfx::Y4mSiting::CENTER;
    qelfx::encode_y4m_frame(picture.data(), header, qelfx::Y4mMatrix::BT601, true, &frame);
    const int centre = frame.cr[2] - 128;
    EXPECT_GT(left, centre) << "left-sited chroma weighs x = 4 more";
    EXPECT_GT(centre, 0);
}

TEST(Y4m, MalformedHeadersAreRefused)
{
    // Used below for a header line that goes on for 70000 characters, which the reader has to give
    // up on instead of collecting it without bound.
    std::string long_line(70000, 'W');
    const char* lines[] = {
        "",
        "YUV4MPEG2",
        "YUV4MPEG W4 H4",
        "YUV4MPEG2W4 H4",
        "YUV4MPEG2 W4",
        "YUV4MPEG2 H4",
        "YUV4MPEG2 W0 H4",
        "YUV4MPEG2 W-4 H4",
        "YUV4MPEG2 W+4 H4",
        "YUV4MPEG2 W4 H16385",
        "YUV4MPEG2 W99999999999999999999999 H4",
        "YUV4MPEG2 W4x H4",
        "YUV4MPEG2 W H4",
        "YUV4MPEG2 W4 H4 F25",
        "YUV4MPEG2 W4 H4 F25:x",
        "YUV4MPEG2 W4 H4 F99999999999:1",
        "YUV4MPEG2 W4 H4 A1",
        "YUV4MPEG2 W4 H4 Ix",
        "YUV4MPEG2 W4 H4 Ipp",
    };
    for (const char* line : lines) {
        qelfx::Y4mHeader header;
        std::string error;
        EXPECT_FALSE(qelfx::parse_y4m_header(line, &header, &error)) << "'" << line << "'";
        EXPECT_FALSE(error.empty()) << line;
    }
    // Stream-level: no line feed, an overlong line, nothing at all.
    for (const std::string& stream : {std::string("YUV4MPEG2 W4 H4"), "YUV4MPEG2 " + long_line, std::string()}) {
        MemoryStream memory(stream);
        qelfx::Y4mReader reader;
        std::string error;
        EXPECT_FALSE(reader.open(memory.get(), &error)) << stream.substr(0, 20);
        EXPECT_FALSE(error.empty());
        qelfx::Y4mFrame frame;
        // A failed open must leave the reader in a state that can be called: read_frame reports
        // FAILED and does not touch a stream it never accepted.
        EXPECT_EQ(reader.read_frame(&frame, &error), qelfx::Y4mReader::FAILED) << "a reader that did not open";
    }
}

TEST(Y4m, DamagedFramesFailAndStayFailed)
{
    const std::string header = "YUV4MPEG2 W4 H2 C420\n"; // Y' 8 bytes, Cb 2, Cr 2
    // A complete frame of 6 + 12 bytes. It comes first in every case so that the damage is met in
    // the middle of a stream and not at its opening.
    const std::string good = "FRAME\n" + frame_bytes(4, 2, 0);
    struct Case {
        const char* what;
        std::string after_first_frame;
        // With good data after the damage, a reader that searched for the next FRAME would recover
        // and return a frame. The last check of the loop forbids that.
        bool stream_goes_on; // a good frame follows the damaged one
        const char* message_part;
    } cases[] = {
        {"truncated in Y'", "FRAME\n" + std::string(5, 'y'), false, "Y' plane (5 of 8"},
        {"truncated in Cb", "FRAME\n" + std::string(9, 'y'), false, "Cb plane (1 of 2"},
        {"truncated in Cr", "FRAME\n" + std::string(11, 'y'), false, "Cr plane (1 of 2"},
        {"frame header without line feed", "FRAME", false, "truncated"},
        {"wrong frame marker", "FRAMES\n" + frame_bytes(4, 2, 1), true, "expected FRAME"},
        {"garbage", std::string("\x01\x02\x03\n", 4), true, "expected FRAME"},
        {"overlong frame header", "FRAME " + std::string(70000, 'x') + "\n", true, "longer than"},
    };
    for (const Case& c : cases) {
        // The counts in the messages follow from the plane sizes 8, 2 and 2: 9 bytes fill Y' and
        // leave 1 of 2 for Cb, and 11 fill Y' and Cb and leave 1 of 2 for Cr.
        MemoryStream memory(header + good + c.after_first_frame + (c.stream_goes_on ? good : ""));
        qelfx::Y4mReader reader;
        std::string error;
        ASSERT_TRUE(reader.open(memory.get(), &error)) << error;
        qelfx::Y4mFrame frame;
        ASSERT_EQ(reader.read_frame(&frame, &error), qelfx::Y4mReader::FRAME) << c.what;
        EXPECT_EQ(reader.read_frame(&frame, &error), qelfx::Y4mReader::FAILED) << c.what;
        // Frames are numbered from 0 in messages, so the second one, which is damaged, is frame 1.
        EXPECT_NE(error.find("frame 1: "), std::string::npos) << c.what << ": " << error;
        EXPECT_NE(error.find(c.message_part), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(reader.read_frame(&frame, &error), qelfx::Y4mReader::FAILED) << c.what << ": no resync";
    }
    // A stream with no frames at all ends cleanly.
    MemoryStream empty(header);
    // A header followed by nothing is a valid stream of zero frames, so the first read gives
    // END_OF_STREAM, unlike a stream that stops inside a frame.
    qelfx::Y4mReader reader;
    std::string error;
    ASSERT_TRUE(reader.open(empty.get(), &error));
    qelfx::Y4mFrame frame;
    EXPECT_EQ(reader.read_frame(&frame, &error), qelfx::Y4mReader::END_OF_STREAM);
}

TEST(Y4m, LargeHeaderWithLittleDataAllocatesLittle)
{
    // 16384 x 16384 promises 384 MiB per frame; the stream holds 100 bytes.
    MemoryStream memory("YUV4MPEG2 W16384 H16384\nFRAME\n" + std::string(100, 'a'));
    qelfx::Y4mReader reader;
    std::string error;
    ASSERT_TRUE(reader.open(memory.get(), &error)) << error;
    qelfx::Y4mFrame frame;
    // The header alone is acceptable, so open succeeds and the shortage shows only here. The
    // message counts against the first plane, 16384 * 16384 = 268435456 bytes of luma.
    EXPECT_EQ(reader.read_frame(&frame, &error), qelfx::Y4mReader::FAILED);
    EXPECT_NE(error.find("100 of 268435456"), std::string::npos) << error;
    // Looks at the capacity and not the size, since a vector that was enlarged and then cut back
    // would still hold the memory. Two MiB leaves room for reading in pieces but not for reserving
    // the plane in advance.
    EXPECT_LE(frame.y.capacity(), size_t(2) << 20);
}

// ---------------------------------------------------------------------------
// YUV4MPEG2 of more than 8 bits: 16-bit little-endian words, the sample in
// the low bits, as ffmpeg's yuv420p10le and its kin store them.

// A stdio stream into memory; bytes() after the writes.
class MemoryOutput {
public:
    // open_memstream keeps the addresses of buffer_ and size_ and updates both as the stream
    // grows, so the object has to stay where it was made while the stream is open.
    MemoryOutput() { stream_ = open_memstream(&buffer_, &size_); }
    ~MemoryOutput()
    {
        if (stream_) {
            fclose(stream_);
        }
        // The buffer belongs to the caller of open_memstream and is released with free. That has
        // to follow fclose, which flushes and may still move the buffer.
        free(buffer_);
    }
    FILE* get() const { return stream_; }
    std::string bytes()
    {
        // buffer_ and size_ are only up to date after a flush or a close. The length is passed
        // explicitly because the planes contain zero bytes, at which a C string would end.
        fflush(stream_);
        return std::string(buffer_, size_);
    }

private:
    char* buffer_ = nullptr;
    size_t size_ = 0;
    FILE* stream_;
};

// What one tag beyond 8 bits should mean. The table of these is shared: TagsDepthsAndSizes checks
// the parsed fields, and the round trip further down takes just the tags from it.
struct DeepTag {
    const char* tags; // as ffmpeg writes them
    qelfx::Y4mSubsampling subsampling;
    int bit_depth;
    int chroma_width, chroma_height; // of a 5 x 3 frame
    const char* written;             // the C tag format_y4m_header gives back
};

// Three depths with four chroma layouts each. For 5 x 3 the chroma is 3 x 2 when halved both ways,
// 3 x 3 when halved in width alone, 5 x 3 in full and 0 x 0 for grey.
const DeepTag kDeepTags[] = {
    {"C420p10 XYSCSS=420P10", qelfx::Y4mSubsampling::S420, 10, 3, 2, " C420p10"},
    {"C422p10 XYSCSS=422P10", qelfx::Y4mSubsampling::S422, 10, 3, 3, " C422p10"},
    {"C444p10 XYSCSS=444P10", qelfx::Y4mSubsampling::S444, 10, 5, 3, " C444p10"},
    {"Cmono10", qelfx::Y4mSubsampling::MONO, 10, 0, 0, " Cmono10"},
    {"C420p12 XYSCSS=420P12", qelfx::Y4mSubsampling::S420, 12, 3, 2, " C420p12"},
    {"C422p12 XYSCSS=422P12", qelfx::Y4mSubsampling::S422, 12, 3, 3, " C422p12"},
    {"C444p12 XYSCSS=444P12", qelfx::Y4mSubsampling::S444, 12, 5, 3, " C444p12"},
    {"Cmono12", qelfx::Y4mSubsampling::MONO, 12, 0, 0, " Cmono12"},
    {"C420p16 XYSCSS=420P16", qelfx::Y4mSubsampling::S420, 16, 3, 2, " C420p16"},
    {"C422p16 XYSCSS=422P16", qelfx::Y4mSubsampling::S422, 16, 3, 3, " C422p16"},
    {"C444p16 XYSCSS=444P16", qelfx::Y4mSubsampling::S444, 16, 5, 3, " C444p16"},
    {"Cmono16", qelfx::Y4mSubsampling::MONO, 16, 0, 0, " Cmono16"},
};

TEST(Y4mDeep, TagsDepthsAndSizes)
{
    for (const DeepTag& c : kDeepTags) {
        for (const char* range : {" XCOLORRANGE=LIMITED", " XCOLORRANGE=FULL"}) {
            qelfx::Y4mHeader header;
            std::string error;
            const std::string line = std::string("YUV4MPEG2 W5 H3 F25:1 Ip A1:1 ") + c.tags + range;
            ASSERT_TRUE(qelfx::parse_y4m_header(line, &header, &error)) << line << ": " << error;
            EXPECT_EQ(header.bit_depth, c.bit_depth) << line;
            EXPECT_EQ(header.sample_bytes(), 2) << line;
            EXPECT_EQ(header.subsampling, c.subsampling) << line;
            EXPECT_FALSE(header.alpha) << line;
            EXPECT_EQ(header.chroma_width(), c.chroma_width) << line;
            EXPECT_EQ(header.chroma_height(), c.chroma_height) << line;
            // Two bytes for every sample: 4:2:0 gives 2 * (15 + 2 * 6) = 54, and grey gives 30.
            EXPECT_EQ(header.frame_bytes(), size_t(2 * (15 + 2 * c.chroma_width * c.chroma_height))) << line;
            const std::string written = qelfx::format_y4m_header(header);
            // Compares the whole line. The XYSCSS tag of the input is gone, the range is kept, and
            // the order of the tags is fixed.
            EXPECT_EQ(written, std::string("YUV4MPEG2 W5 H3 F25:1 Ip A1:1") + c.written + range + "\n");
            qelfx::Y4mHeader again;
            ASSERT_TRUE(qelfx::parse_y4m_header(written.substr(0, written.size() - 1), &again, &error)) << written;
            // Formatting, parsing and formatting again changes nothing, so the written form is
            // stable however often a stream passes through.
            EXPECT_EQ(qelfx::format_y4m_header(again), written);
        }
    }
    // 4:2:0 past 8 bits has one tag: any siting goes out under it, and
    // comes back centred.
    qelfx::Y4mHeader header;
    // Built by hand with no frame rate, and the formatter then leaves the F tag out instead of
    // writing an invented rate. Only the bit depth changes between the two lines expected below:
    // 10 bits lose the siting, 8 bits keep it as C420mpeg2.
    header.width = 4;
    header.height = 2;
    header.bit_depth = 10;
    header.siting = qelfx::Y4mSiting::LEFT;
    EXPECT_EQ(qelfx::format_y4m_header(header), "YUV4MPEG2 W4 H2 I? A0:0 C420p10\n");
    header.bit_depth = 8;
    EXPECT_EQ(qelfx::format_y4m_header(header), "YUV4MPEG2 W4 H2 I? A0:0 C420mpeg2\n");
}

// A stream of header (formatted by format_y4m_header) and frames of random
// bytes, every bit of every word in use.
std::string random_stream(const qelfx::Y4mHeader& header, int frames, uint32_t seed)
{
    std::string stream = qelfx::format_y4m_header(header);
    for (int f = 0; f < frames; ++f) {
        // Each frame gets its own seed, so a reader that returned the previous frame again would
        // be caught. Callers using several streams keep their seeds further apart than the number
        // of frames.
        const std::vector<uint8_t> planes = testsupport::random_bytes(header.frame_bytes(), seed + uint32_t(f));
        stream += "FRAME\n" + std::string(planes.begin(), planes.end());
    }
    return stream;
}

// Every plane of frame in stream order, as bytes of the stream.
std::string plane_bytes(const qelfx::Y4mFrame& frame)
{
    std::string bytes;
    // Handles both kinds of frame without asking which it has: the planes not in use are empty and
    // add nothing. Words are split by arithmetic, low byte first, so the result matches the stream
    // on a machine of either byte order.
    for (const std::vector<uint16_t>* plane : {&frame.y16, &frame.cb16, &frame.cr16}) {
        for (uint16_t word : *plane) {
            bytes.push_back(char(word & 0xff));
            bytes.push_back(char(word >> 8));
        }
    }
    for (const std::vector<uint8_t>* plane : {&frame.y, &frame.cb, &frame.cr, &frame.a}) {
        bytes.append(plane->begin(), plane->end());
    }
    return bytes;
}

// Read, then written back with the format's own writer: the same bytes, at
// every depth and chroma format, odd sizes and 1 x 1 included; a deep
// stream fills the word planes alone, an 8-bit one the byte planes alone.
TEST(Y4mDeep, FramesReadAsWordsAndWrittenBackByteForByte)
{
    std::vector<std::string> tags;
    for (const DeepTag& c : kDeepTags) {
        tags.push_back(c.tags);
    }
    // The 8-bit tags join the deep ones so that the same loop shows both storage forms, including
    // the one format with an alpha plane.
    for (const char* tag : {"C420jpeg", "C420mpeg2", "C420paldv", "C422", "C444", "C444alpha", "Cmono"}) {
        tags.push_back(tag);
    }
    uint32_t seed = 1;
    for (const std::string& tag : tags) {
        for (auto size : {std::make_pair(5, 3), std::make_pair(1, 1), std::make_pair(6, 4)}) {
            qelfx::Y4mHeader header;
            std::string error;
            const std::string line = "YUV4MPEG2 W" + std::to_string(size.first) + " H" +
                                     std::to_string(size.second) + " F30000:1001 Ip A1:1 " + tag;
            ASSERT_TRUE(qelfx::parse_y4m_header(line, &header, &error)) << error;
            // The stream opens with the formatter's line, not with the text parsed above.
            // Otherwise the final comparison would fail on a dropped XYSCSS tag although every
            // frame was right. The seed moves on by 10 for 3 frames, so no two streams share one.
            const std::string stream = random_stream(header, 3, seed += 10);
            MemoryStream memory(stream);
            qelfx::Y4mReader reader;
            ASSERT_TRUE(reader.open(memory.get(), &error)) << line << ": " << error;
            MemoryOutput out;
            const std::string written = qelfx::format_y4m_header(reader.header());
            fwrite(written.data(), 1, written.size(), out.get());
            // Anything above 8 bits is stored as words, whatever the exact depth, and decides
            // which group of planes must be filled and which must be empty.
            const bool deep = header.bit_depth > 8;
            const size_t luma = size_t(size.first * size.second);
            const size_t chroma = size_t(header.chroma_width() * header.chroma_height());
            // One frame object is used for all three reads, so the size checks also show that
            // planes are replaced and not appended to.
            qelfx::Y4mFrame frame;
            // Follows the source stream alongside the reader: past the header here, then 6 bytes
            // for each FRAME line and frame_bytes() for the planes after it.
            size_t position = written.size();
            for (int f = 0; f < 3; ++f) {
                ASSERT_EQ(reader.read_frame(&frame, &error), qelfx::Y4mReader::FRAME) << line << ": " << error;
                EXPECT_EQ(frame.y16.size(), deep ? luma : 0) << line;
                EXPECT_EQ(frame.cb16.size(), deep ? chroma : 0) << line;
                EXPECT_EQ(frame.cr16.size(), deep ? chroma : 0) << line;
                EXPECT_EQ(frame.y.size(), deep ? 0 : luma) << line;
                EXPECT_EQ(frame.cb.size(), deep ? 0 : chroma) << line;
                EXPECT_EQ(frame.a.size(), header.alpha ? luma : 0) << line;
                // The words hold the stream's little-endian pairs in host order.
                position += 6;
                EXPECT_EQ(plane_bytes(frame), stream.substr(position, header.frame_bytes())) << line << " frame " << f;
                position += header.frame_bytes();
                ASSERT_TRUE(qelfx::write_y4m_frame(out.get(), reader.header(), frame)) << line;
            }
            EXPECT_EQ(reader.read_frame(&frame, &error), qelfx::Y4mReader::END_OF_STREAM) << line;
            // The whole output against the whole input, header and FRAME lines included. The
            // comparison is wrapped in EXPECT_TRUE so that a failure does not print the binary
            // streams.
            EXPECT_TRUE(out.bytes() == stream) << line;
        }
    }
}

TEST(Y4mDeep, CutFramesNameThePlaneAndBytes)
{
    // 3 x 1 C422p12: Y' 6 bytes, Cb 4, Cr 4.
    const std::string header = "YUV4MPEG2 W3 H1 C422p12\n";
    // The counts are split over planes of 6, 4 and 4 bytes: 7 is a full Y' and 1 byte of Cb, and
    // 13 is Y', Cb and 3 bytes of Cr. Odd counts end inside a word and must be reported in bytes.
    struct Case {
        size_t bytes; // of the frame's planes that are there
        const char* message_part;
    } cases[] = {
        {0, "Y' plane (0 of 6 bytes)"},
        {5, "Y' plane (5 of 6 bytes)"}, // inside a word
        {7, "Cb plane (1 of 4 bytes)"},
        {13, "Cr plane (3 of 4 bytes)"},
    };
    for (const Case& c : cases) {
        // The first frame is complete, 14 bytes of 'a', so the cut one is frame 1 and the reader
        // has shown that it can read this format.
        MemoryStream memory(header + "FRAME\n" + std::string(14, 'a') + "FRAME\n" + std::string(c.bytes, 'b'));
        qelfx::Y4mReader reader;
        std::string error;
        ASSERT_TRUE(reader.open(memory.get(), &error)) << error;
        qelfx::Y4mFrame frame;
        ASSERT_EQ(reader.read_frame(&frame, &error), qelfx::Y4mReader::FRAME) << error;
        // Two bytes of 'a', each 0x61, make the word 0x6161. It is well above the 12-bit maximum
        // of 4095 and must come through unmasked.
        EXPECT_EQ(frame.y16[0], 0x6161);
        EXPECT_EQ(reader.read_frame(&frame, &error), qelfx::Y4mReader::FAILED) << c.bytes;
        // cut() lets a caller tell a stream that ended inside a frame from other failures without
        // examining the message.
        EXPECT_TRUE(reader.cut()) << c.bytes;
        EXPECT_NE(error.find("frame 1: truncated in the"), std::string::npos) << error;
        EXPECT_NE(error.find(c.message_part), std::string::npos) << c.bytes << ": " << error;
        EXPECT_EQ(reader.read_frame(&frame, &error), qelfx::Y4mReader::FAILED);
    }
    // 16384 x 16384 at 16 bits promises 1.5 GiB a frame; the stream holds 100 bytes.
    MemoryStream memory("YUV4MPEG2 W16384 H16384 C444p16\nFRAME\n" + std::string(100, 'a'));
    qelfx::Y4mReader reader;
    std::string error;
    ASSERT_TRUE(reader.open(memory.get(), &error)) << error;
    qelfx::Y4mFrame frame;
    EXPECT_EQ(reader.read_frame(&frame, &error), qelfx::Y4mReader::FAILED);
    EXPECT_NE(error.find("100 of 536870912 bytes"), std::string::npos) << error;
    // The capacity counts words, so it is doubled to compare bytes with the same 2 MiB bound as in
    // the 8-bit test. The plane promised would take 512 MiB.
    EXPECT_LE(frame.y16.capacity() * 2, size_t(2) << 20);
}

// A frame that does not fit its header is not written at all.
TEST(Y4mDeep, WriterRefusesPlanesThatDoNotFitTheHeader)
{
    qelfx::Y4mHeader header;
    std::string error;
    ASSERT_TRUE(qelfx::parse_y4m_header("YUV4MPEG2 W3 H3 C420p10", &header, &error));
    // Both frames are right for 3 x 3 in 4:2:0, with 9 luma and two times 4 chroma samples, and
    // differ only in the planes they use. Each refused case below thus has a single reason.
    qelfx::Y4mFrame deep;
    deep.y16.assign(9, 1023);
    deep.cb16.assign(4, 512);
    deep.cr16.assign(4, 512);
    qelfx::Y4mFrame eight;
    eight.y.assign(9, 16);
    eight.cb.assign(4, 128);
    eight.cr.assign(4, 128);
    struct Case {
        const char* what;
        const char* header;
        qelfx::Y4mFrame frame;
        bool fits;
    } cases[] = {
        {"10-bit planes", "YUV4MPEG2 W3 H3 C420p10", deep, true},
        {"8-bit planes for 10 bits", "YUV4MPEG2 W3 H3 C420p10", eight, false},
        {"10-bit planes for 8 bits", "YUV4MPEG2 W3 H3 C420jpeg", deep, false},
        {"4:2:0 planes for 4:4:4", "YUV4MPEG2 W3 H3 C444p10", deep, false},
        {"no alpha plane", "YUV4MPEG2 W3 H3 C444alpha", eight, false},
        {"8-bit planes", "YUV4MPEG2 W3 H3 C420jpeg", eight, true},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(qelfx::parse_y4m_header(c.header, &header, &error)) << c.header;
        MemoryOutput out;
        // Cleared so that the EINVAL expected below comes from this call and is not left over from
        // the case before.
        errno = 0;
        EXPECT_EQ(qelfx::write_y4m_frame(out.get(), header, c.frame), c.fits) << c.what;
        // A frame that fits takes its 6-byte FRAME line and its planes: 40 bytes at 10 bits and 23
        // at 8. A refused one must add nothing at all, not even the FRAME line, so that the stream
        // still ends at a frame boundary.
        EXPECT_EQ(out.bytes().size(), c.fits ? 6 + header.frame_bytes() : 0) << c.what;
        if (!c.fits) {
            EXPECT_EQ(errno, EINVAL) << c.what;
        }
    }
}

// The formats against ffmpeg, the real part at the other end of qelfx's
// pipes: its y4m clips (its writer cuts odd sizes past 8 bits, so they are
// even) read back in ffmpeg as the same pictures after this reader and
// writer, and odd-sized clips, rgba64le frames and 16-bit PNG written here
// read in ffmpeg as written.
class WithFfmpeg : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (system("command -v ffmpeg >/dev/null 2>&1") != 0) {
            // Skipping in SetUp keeps the test body from running, but GoogleTest still calls
            // TearDown. directory_ is then empty, which is why TearDown asks before it removes
            // anything.
            GTEST_SKIP() << "ffmpeg is not installed";
        }
        char name[] = "/tmp/qelfx_io_test_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        directory_ = name;
    }
    void TearDown() override
    {
        if (!directory_.empty()) {
            EXPECT_EQ(system(("rm -rf '" + directory_ + "'").c_str()), 0);
        }
    }
    std::string path(const std::string& name) const { return directory_ + "/" + name; }
    // Standard output of a shell command, run in the directory.
    static std::string output_of(const std::string& command)
    {
        // Runs the command through the shell and gathers what it prints, reading blocks with their
        // lengths so that raw pictures with zero bytes survive. The commands keep the current
        // directory, so callers name files in full through path().
        std::string out;
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) {
            return out;
        }
        char chunk[65536];
        size_t got;
        while ((got = fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
            out.append(chunk, got);
        }
        // Waits for the command and checks its exit status. A failing ffmpeg is reported here with
        // its command line, and whatever it had printed is still returned for the caller to
        // compare.
        EXPECT_EQ(pclose(pipe), 0) << command;
        return out;
    }
    // The pictures as ffmpeg decodes them, in the stream's own pixel format,
    // and that format with its range.
    std::string decoded(const std::string& file) const
    {
        // No pixel format is requested, so ffmpeg writes the samples in the layout it detected.
        // That makes the bytes comparable with plane_bytes, and an error in the tags would change
        // them.
        return output_of("ffmpeg -nostdin -loglevel error -i '" + path(file) + "' -f rawvideo -");
    }
    std::string described(const std::string& file) const
    {
        // ffprobe prints the fields in its own order and not in the order asked for, so the text
        // expected by the callers starts with width and height.
        return output_of("ffprobe -loglevel error -show_entries stream=pix_fmt,color_range,width,height -of compact '" +
                         path(file) + "'");
    }

    std::string directory_;
};

// Reads every frame of file and writes them into copy with this unit's
// writer; the frames' planes, in stream order.
std::string copy_stream(const std::string& file, const std::string& copy, int* max_sample)
{
    // Besides copying, it returns the planes of all frames as one string and raises *max_sample to
    // the largest word met. The caller initialises max_sample, and with 8-bit clips it stays
    // unchanged because the word planes are empty.
    std::string planes, error;
    FILE* in = fopen(file.c_str(), "rb");
    FILE* out = fopen(copy.c_str(), "wb");
    qelfx::Y4mReader reader;
    if (!in || !out || !reader.open(in, &error)) {
        ADD_FAILURE() << file << ": " << error;
    } else {
        const std::string header = qelfx::format_y4m_header(reader.header());
        fwrite(header.data(), 1, header.size(), out);
        qelfx::Y4mFrame frame;
        // The loop stops at the end of the stream and at a failure alike. The count of 2 below,
        // the number of frames each clip is made with, tells them apart and shows the message.
        while (reader.read_frame(&frame, &error) == qelfx::Y4mReader::FRAME) {
            EXPECT_TRUE(qelfx::write_y4m_frame(out, reader.header(), frame));
            planes += plane_bytes(frame);
            for (const std::vector<uint16_t>* plane : {&frame.y16, &frame.cb16, &frame.cr16}) {
                for (uint16_t word : *plane) {
                    *max_sample = std::max(*max_sample, int(word));
                }
            }
        }
        EXPECT_EQ(reader.frames_read(), 2) << file << ": " << error;
    }
    // Closes whichever of the two was opened, also after a failure. The copy must be closed before
    // returning, since the caller has ffmpeg read it next and buffered bytes would be absent from
    // the file.
    for (FILE* f : {in, out}) {
        if (f) {
            fclose(f);
        }
    }
    return planes;
}

TEST_F(WithFfmpeg, Y4mClipsReadBackInFfmpegAsTheSamePictures)
{
    struct Case {
        const char* pix_fmt;
        int bit_depth;
    } cases[] = {
        {"yuv420p10le", 10}, {"yuv422p10le", 10}, {"yuv444p10le", 10}, {"gray10le", 10},
        {"yuv420p12le", 12}, {"yuv422p12le", 12}, {"yuv444p12le", 12}, {"gray12le", 12},
        {"yuv420p16le", 16}, {"yuv422p16le", 16}, {"yuv444p16le", 16}, {"gray16le", 16},
        {"yuv420p", 8},      {"yuv444p", 8},      {"gray", 8},
    };
    // Every clip from one run of ffmpeg.
    std::string make = "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=66x38:rate=25";
    for (const Case& c : cases) {
        for (const char* range : {"tv", "pc"}) {
            // Each turn adds one more output to the same command, so the source is generated once
            // for all 30 clips. ffmpeg writes y4m beyond 8 bits only when -strict is lowered to
            // -1; for the 8-bit formats the option has no effect.
            make += std::string(" -frames:v 2 -vf scale=out_range=") + range + ",format=" + c.pix_fmt +
                    " -strict -1 -f yuv4mpegpipe '" + path(std::string(c.pix_fmt) + "-" + range + ".y4m") + "'";
        }
    }
    ASSERT_EQ(system(make.c_str()), 0) << make;
    for (const Case& c : cases) {
        for (const char* range : {"tv", "pc"}) {
            const std::string source = std::string(c.pix_fmt) + "-" + range + ".y4m";
            // Starts anew for each clip, since the depths differ. At 10 bits the largest word must
            // be below 1024; samples stored in the high bits instead would be 64 times as large
            // and exceed that at once.
            int max_sample = 0;
            const std::string planes = copy_stream(path(source), path("copy.y4m"), &max_sample);
            const std::string pictures = decoded(source);
            ASSERT_FALSE(pictures.empty()) << source;
            // Two separate statements: the planes this reader returned equal ffmpeg's decoding of
            // the source, and ffmpeg's decoding of the copy equals it too. The first tests the
            // reader alone, the second the header and the writer as well.
            EXPECT_TRUE(planes == pictures) << source << ": the planes read are not ffmpeg's pictures";
            EXPECT_TRUE(decoded("copy.y4m") == pictures) << source << ": the copy decodes differently";
            EXPECT_EQ(described("copy.y4m"), std::string("stream|width=66|height=38|pix_fmt=") + c.pix_fmt +
                                                 "|color_range=" + range + "\n")
                << source;
            // Low-bit aligned: no sample of ffmpeg's above the depth.
            EXPECT_LT(max_sample, 1 << c.bit_depth) << source;
        }
    }
}

// What the rgba64le writer writes is what ffmpeg's rgba64le means, and the
// 16-bit PNG written here is the same picture to ffmpeg: two readings of
// one image at an odd size.
TEST_F(WithFfmpeg, Rgba64leFramesAndSixteenBitPngReadInFfmpegAsWritten)
{
    qelfx::Rgba64Image image = pattern_image16(7, 5);
    std::string error;
    ASSERT_TRUE(qelfx::write_png_file(path("deep.png"), image, &error)) << error;
    qelfx::OutputPlan plan;
    plan.target = path("frame.rgba64le");
    ASSERT_TRUE(qelfx::parse_output_name(plan.target, &plan.name, &error)) << error;
    std::unique_ptr<qelfx::FrameWriter> writer = qelfx::make_rgba64le_writer();
    // The calls depend on each other in this order, and && stops at the first that fails, so error
    // holds its message. ffmpeg may look for the file only after commit, which is when it receives
    // its name.
    ASSERT_TRUE(writer->begin(plan, &error) && writer->frame16(image, 0, &error) && writer->commit(&error)) << error;
    // The raw file has no header, so format and size are given by hand. The output is requested in
    // big-endian order, the order expected is built in, and a writer that mixed up the byte order
    // would therefore differ.
    const std::string raw = output_of("ffmpeg -nostdin -loglevel error -f rawvideo -pix_fmt rgba64le -s 7x5 -i '" +
                                      plan.target + "' -f rawvideo -pix_fmt rgba64be -");
    const std::string png = output_of("ffmpeg -nostdin -loglevel error -i '" + path("deep.png") +
                                      "' -f rawvideo -pix_fmt rgba64be -");
    std::string expected;
    for (uint16_t word : image.pixels) {
        expected += char(word >> 8);
        expected += char(word & 0xFF);
    }
    EXPECT_TRUE(raw == expected) << "ffmpeg reads the rgba64le frame differently";
    EXPECT_TRUE(png == expected) << "ffmpeg reads the 16-bit PNG differently";
}

TEST_F(WithFfmpeg, OddSizedY4mClipsWrittenHereReadInFfmpegAsWritten)
{
    struct Case {
        const char* tag;
        const char* pix_fmt;
    } cases[] = {
        {"C420p10", "yuv420p10le"}, {"C422p12", "yuv422p12le"}, {"C444p16", "yuv444p16le"},
        {"Cmono10", "gray10le"},    {"C420p16", "yuv420p16le"}, {"Cmono16", "gray16le"},
    };
    for (const Case& c : cases) {
        for (auto size : {std::make_pair(321, 181), std::make_pair(1, 1)}) {
            qelfx::Y4mHeader header;
            std::string error;
            ASSERT_TRUE(qelfx::parse_y4m_header("YUV4MPEG2 W" + std::to_string(size.first) + " H" +
                                                    std::to_string(size.second) + " F25:1 Ip A1:1 " + c.tag +
                                                    " XCOLORRANGE=FULL",
                                                &header, &error));
            // Samples within the depth, as a decoder takes them.
            qelfx::Y4mFrame frame;
            const size_t luma = size_t(header.width) * size_t(header.height);
            const size_t chroma = size_t(header.chroma_width()) * size_t(header.chroma_height());
            // Two random bytes for each sample of the three planes. With grey formats chroma is 0
            // and only luma is made.
            const std::vector<uint8_t> noise = testsupport::random_bytes(2 * (luma + 2 * chroma), 77);
            for (size_t i = 0; i < luma + 2 * chroma; ++i) {
                // Joins two bytes to a word and keeps the top bits, as many as the depth has: at
                // 10 bits the shift is 6 and the largest value 65535 >> 6 = 1023. The running
                // index then places the first luma words in Y', the next chroma words in Cb and
                // the rest in Cr.
                const uint16_t word = uint16_t((noise[2 * i] | noise[2 * i + 1] << 8) >> (16 - header.bit_depth));
                (i < luma ? frame.y16 : i < luma + chroma ? frame.cb16 : frame.cr16).push_back(word);
            }
            const std::string name = std::string(c.tag) + ".y4m";
            FILE* out = fopen(path(name).c_str(), "wb");
            ASSERT_NE(out, nullptr);
            const std::string line = qelfx::format_y4m_header(header);
            fwrite(line.data(), 1, line.size(), out);
            EXPECT_TRUE(qelfx::write_y4m_frame(out, header, frame));
            // Closing writes out the buffered bytes, so it must happen before ffmpeg is started on
            // the file.
            fclose(out);
            EXPECT_TRUE(decoded(name) == plane_bytes(frame)) << c.tag << " " << size.first << "x" << size.second;
            // The same samples could pass under a wrong tag of equal layout, for instance another
            // depth in 16-bit words, so the format ffmpeg recognised is checked separately.
            EXPECT_NE(described(name).find(std::string("pix_fmt=") + c.pix_fmt), std::string::npos)
                << described(name);
        }
    }
}

// ---------------------------------------------------------------------------
// The rgba64le writer: 16-bit frames as little-endian words, and nothing
// else.

std::string file_text(const std::string& path)
{
    std::vector<uint8_t> bytes;
    std::string error;
    // A file that cannot be read gives an empty string, which never equals the frames expected, so
    // the caller needs no separate check for a missing file.
    return qelfx::read_whole_file(path, &bytes, &error) ? std::string(bytes.begin(), bytes.end()) : "";
}

// Gives each test a directory of its own and a plan for 3 x 1 frames, 12 samples each. The
// directory is new, so the presence of the target can only come from the writer under test.
class Rgba64leWriter : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/qelfx_io_test_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        directory_ = name;
        plan_.target = directory_ + "/frames.raw";
        std::string error;
        ASSERT_TRUE(qelfx::parse_output_name(plan_.target, &plan_.name, &error)) << error;
        plan_.width = 3;
        plan_.height = 1;
    }
    void TearDown() override { EXPECT_EQ(system(("rm -rf '" + directory_ + "'").c_str()), 0); }

    std::string directory_;
    qelfx::OutputPlan plan_;
};

TEST_F(Rgba64leWriter, WritesLittleEndianWordsAndNamesTheFileAtCommit)
{
    qelfx::Rgba64Image image;
    image.width = 3;
    image.height = 1;
    // The values are mostly words whose two bytes differ, with the extremes 0x0000 and 0xFFFF
    // among them, so a swapped order or a reduction to 8 bits changes the file.
    image.pixels = {0x0102, 0xA0B0, 0xFFFF, 0x0000, 0x1234, 0x00FF, 0xFF00, 0x8000, 0x0001, 0x7FFE, 0xCDEF, 0x4321};
    std::string expected;
    for (int frame = 0; frame < 2; ++frame) {
        for (uint16_t word : image.pixels) {
            expected += char(word & 0xFF);
            expected += char(word >> 8);
        }
    }
    std::unique_ptr<qelfx::FrameWriter> writer = qelfx::make_rgba64le_writer();
    std::string error;
    ASSERT_TRUE(writer->begin(plan_, &error)) << error;
    ASSERT_TRUE(writer->frame16(image, 0, &error)) << error;
    ASSERT_TRUE(writer->frame16(image, 1, &error)) << error;
    // Both frames have been accepted by now, yet nothing may exist under the target name. Anyone
    // waiting for that name thus does not find a half-written file.
    EXPECT_NE(access(plan_.target.c_str(), F_OK), 0) << "named before commit";
    ASSERT_TRUE(writer->commit(&error)) << error;
    EXPECT_TRUE(file_text(plan_.target) == expected);
    // Fixes the expectation itself by hand: 0x0102 must appear as 02 01 and 0xA0B0 as B0 A0. The
    // loop above and the writer could otherwise share the same mistake.
    EXPECT_EQ(expected.substr(0, 4), std::string("\x02\x01\xB0\xA0", 4));
}

TEST_F(Rgba64leWriter, EightBitFramesAreRefusedNotWidened)
{
    qelfx::RgbaImage image;
    image.width = 3;
    image.height = 1;
    image.pixels.assign(12, 200);
    std::unique_ptr<qelfx::FrameWriter> writer = qelfx::make_rgba64le_writer();
    std::string error;
    ASSERT_TRUE(writer->begin(plan_, &error)) << error;
    // begin accepts the plan, since it does not yet know which kind of frame will follow; the
    // refusal comes with the frame and leaves the writer to be aborted.
    EXPECT_FALSE(writer->frame(image, 0, &error));
    EXPECT_NE(error.find("8-bit frames are not widened"), std::string::npos) << error;
    writer->abort();
    // After abort the target must not exist, not even as an empty file.
    EXPECT_NE(access(plan_.target.c_str(), F_OK), 0) << "an aborted output left behind";

    // And the kinds of 8-bit frames refuse 16-bit ones (a PNG takes both).
    qelfx::Rgba64Image deep;
    deep.width = 3;
    deep.height = 1;
    deep.pixels.assign(12, 1000);
    // The same plan can be begun again for each writer, as the one before was aborted and left no
    // file under the target name.
    for (auto make : {qelfx::make_raw_writer, qelfx::make_y4m_writer}) {
        std::unique_ptr<qelfx::FrameWriter> eight = make();
        ASSERT_TRUE(eight->begin(plan_, &error)) << error;
        // Emptied so that the text looked for can only come from the frame16 call that follows.
        error.clear();
        EXPECT_FALSE(eight->frame16(deep, 0, &error));
        EXPECT_NE(error.find("8 bits a channel"), std::string::npos) << error;
        eight->abort();
    }
}

// ---------------------------------------------------------------------------
// Test card.

TEST(TestCard, BandsHoldBarsRampGridAndAlpha)
{
    const int width = 128, height = 96;
    qelfx::RgbaImage card = qelfx::draw_test_card(width, height);
    ASSERT_EQ(card.width, width);
    ASSERT_EQ(card.height, height);
    ASSERT_EQ(card.pixels.size(), size_t(width * height * 4));
    // Points at the four bytes of pixel (x, y), so the index behind it picks a channel: 0 to 2 for
    // the colours and 3 for alpha.
    auto at = [&](int x, int y) { return &card.pixels[(size_t(y) * width + x) * 4]; };
    qelfx::TestCardBands bands = qelfx::test_card_bands(height);
    // Strictly rising rows mean that none of the four bands is empty. The samples below are taken
    // inside each band and would otherwise fall into a neighbour.
    ASSERT_TRUE(0 < bands.ramp_row && bands.ramp_row < bands.grid_row && bands.grid_row < bands.alpha_row &&
                bands.alpha_row < height);

    const uint8_t bars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    for (int b = 0; b < 8; ++b) {
        // Each bar is 128 / 8 = 16 pixels wide and is read in its middle, at x = 8, 24, 40 and so
        // on, halfway down the band, so an edge that is off by a pixel is not what this checks.
        const uint8_t* p = at(b * width / 8 + width / 16, bands.ramp_row / 2);
        EXPECT_TRUE(p[0] == bars[b][0] && p[1] == bars[b][1] && p[2] == bars[b][2] && p[3] == 255) << "bar " << b;
    }
    int ramp_y = (bands.ramp_row + bands.grid_row) / 2;
    EXPECT_EQ(at(0, ramp_y)[0], 0);
    EXPECT_EQ(at(width - 1, ramp_y)[0], 255);
    // The ramp has to reach both ends exactly and must not fall on the way; equal neighbours are
    // allowed. Red and green agree at each step.
    for (int x = 1; x < width; ++x) {
        EXPECT_LE(at(x - 1, ramp_y)[0], at(x, ramp_y)[0]) << x;
        EXPECT_EQ(at(x, ramp_y)[1], at(x, ramp_y)[0]);
    }
    // Sampled 16 pixels from the left and 16 rows below the band's start. Each probe is offset by
    // 5 in the other direction, so it meets one line alone and not a crossing.
    EXPECT_EQ(at(16, bands.grid_row + 5)[0], 255) << "vertical grid line";
    EXPECT_EQ(at(5, bands.grid_row + 16)[0], 255) << "horizontal grid line";
    EXPECT_EQ(at(5, bands.grid_row + 5)[0], 0) << "inside a cell";
    int alpha_y = (bands.alpha_row + height) / 2;
    // Alpha runs from 0 at the left edge to 255 at the right, while the colour is read in the
    // middle and has to keep its full value there, not one reduced by alpha.
    EXPECT_EQ(at(0, alpha_y)[3], 0);
    EXPECT_EQ(at(width - 1, alpha_y)[3], 255);
    EXPECT_EQ(at(width / 2, alpha_y)[0], 255);
    EXPECT_EQ(at(width / 2, alpha_y)[1], 128);

    // A size of zero or beyond 16384 gives an empty image and no error text, so callers test the
    // pixels. A single pixel is still a valid card, although four bands cannot fit into one row.
    EXPECT_TRUE(qelfx::draw_test_card(0, 10).pixels.empty());
    EXPECT_TRUE(qelfx::draw_test_card(16385, 1).pixels.empty());
    EXPECT_EQ(qelfx::draw_test_card(1, 1).pixels.size(), 4u);
}

} // namespace
