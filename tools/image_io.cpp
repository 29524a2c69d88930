#include "image_io.h"

#include <cstdio> // before jpeglib.h, which uses FILE

#include <jpeglib.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

namespace qelfx {

namespace {

// Deflate cannot expand data by more than about 1032:1, so an image whose
// filtered rows need more bytes than that times the file size cannot be in the
// file: refusing it up front keeps a forged header from costing memory.
constexpr uint64_t kMaxDeflateRatio = 1032;

// Ancillary chunks (iCCP, zTXt, ...) are skipped or unused; this bounds what
// libpng allocates for any one of them.
constexpr png_alloc_size_t kMaxChunkBytes = 8 * 1024 * 1024;

// libpng takes a chunk length beyond kMaxChunkBytes only as a warning and
// then allocates and zero-fills a buffer of the length the chunk claims, so a
// forged length in a file of a few bytes would cost up to 2 GiB. No single
// allocation of libpng may exceed this: an accepted chunk (plus its
// terminator), a row of 16384 pixels of 16-bit RGBA and zlib's state all
// stay far below it. A refused allocation is an ordinary libpng failure.
constexpr png_alloc_size_t kMaxAllocationBytes = kMaxChunkBytes + 64 * 1024;

struct DecodeState {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t position = 0;
    char message[256] = {0};
    char last_warning[256] = {0}; // often says why libpng gave up
    std::vector<png_bytep> rows;  // interlaced images only
    // The image decoded into: one of the two, and its size.
    std::vector<uint8_t>* bytes = nullptr;  // 8 bits a channel
    std::vector<uint16_t>* words = nullptr; // 16, big-endian until the end
    int* width = nullptr;
    int* height = nullptr;
};

// Storage for the first rows rows of row_bytes each; the start of it.
png_bytep decoded_rows(DecodeState* state, size_t rows, size_t row_bytes)
{
    if (state->words) {
        state->words->resize(rows * row_bytes / 2);
        return reinterpret_cast<png_bytep>(state->words->data());
    }
    state->bytes->resize(rows * row_bytes);
    return state->bytes->data();
}

struct EncodeState {
    std::vector<uint8_t>* out = nullptr;
    char message[256] = {0};
    // The image encoded: one of the two; rows of the deep one go out
    // through row, big-endian.
    const RgbaImage* image8 = nullptr;
    const Rgba64Image* image16 = nullptr;
    std::vector<uint8_t> row;
};

png_bytep encoded_row(EncodeState* state, int y)
{
    if (state->image8) {
        const size_t row_bytes = size_t(state->image8->width) * 4;
        return const_cast<png_bytep>(state->image8->pixels.data() + size_t(y) * row_bytes);
    }
    const size_t samples = size_t(state->image16->width) * 4;
    const uint16_t* words = state->image16->pixels.data() + size_t(y) * samples;
    state->row.resize(samples * 2);
    for (size_t i = 0; i < samples; ++i) {
        state->row[2 * i] = uint8_t(words[i] >> 8);
        state->row[2 * i + 1] = uint8_t(words[i]);
    }
    return state->row.data();
}

void decode_read(png_structp png, png_bytep out, png_size_t length)
{
    DecodeState* state = static_cast<DecodeState*>(png_get_io_ptr(png));
    if (length > state->size - state->position) {
        png_error(png, "file is truncated");
    }
    memcpy(out, state->data + state->position, length);
    state->position += length;
}

void decode_error(png_structp png, png_const_charp message)
{
    DecodeState* state = static_cast<DecodeState*>(png_get_error_ptr(png));
    snprintf(state->message, sizeof(state->message), "%s", message);
    png_longjmp(png, 1);
}

// Damaged ancillary chunks and unknown profiles do not stop decoding; the
// last warning is kept for the message should decoding fail after all.
void decode_warning(png_structp png, png_const_charp message)
{
    DecodeState* state = static_cast<DecodeState*>(png_get_error_ptr(png));
    snprintf(state->last_warning, sizeof(state->last_warning), "%s", message);
}

void ignore_warning(png_structp, png_const_charp) {}

png_voidp bounded_malloc(png_structp, png_alloc_size_t size)
{
    return size > kMaxAllocationBytes ? nullptr : malloc(size);
}

void bounded_free(png_structp, png_voidp pointer)
{
    free(pointer);
}

void encode_write(png_structp png, png_bytep data, png_size_t length)
{
    EncodeState* state = static_cast<EncodeState*>(png_get_io_ptr(png));
    state->out->insert(state->out->end(), data, data + length);
}

void encode_flush(png_structp) {}

void encode_error(png_structp png, png_const_charp message)
{
    EncodeState* state = static_cast<EncodeState*>(png_get_error_ptr(png));
    snprintf(state->message, sizeof(state->message), "%s", message);
    png_longjmp(png, 1);
}

// libpng reports errors by longjmp back into this function: every automatic
// object in it must stay trivially destructible, and every libpng call that
// can fail must be made from here directly.
bool decode_with_libpng(png_structp png, png_infop info, DecodeState* state)
{
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_set_user_limits(png, kMaxImageDimension, kMaxImageDimension);
    png_set_chunk_malloc_max(png, kMaxChunkBytes);
    png_set_read_fn(png, state, decode_read);
    png_read_info(png, info);

    png_uint_32 width = 0, height = 0;
    int bit_depth = 0, color_type = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &bit_depth, &color_type, &interlace, nullptr, nullptr);
    uint64_t channels = png_get_channels(png, info);
    uint64_t filtered_row = 1 + (uint64_t(width) * channels * uint64_t(bit_depth) + 7) / 8;
    if (uint64_t(height) * filtered_row > uint64_t(state->size) * kMaxDeflateRatio) {
        snprintf(state->message, sizeof(state->message),
                 "image data of %ux%u pixels cannot fit in a file of %zu bytes", unsigned(width),
                 unsigned(height), state->size);
        return false;
    }

    const bool deep = state->words != nullptr;
    png_set_expand(png); // palette to RGB, gray below 8 bits to 8, tRNS to alpha
    if (deep) {
        png_set_expand_16(png);
    } else {
        png_set_scale_16(png);
    }
    if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA) {
        png_set_gray_to_rgb(png);
    }
    png_set_add_alpha(png, deep ? 0xffff : 0xff, PNG_FILLER_AFTER);
    int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);

    size_t row_bytes = png_get_rowbytes(png, info);
    if (row_bytes != size_t(width) * (deep ? 8 : 4)) {
        snprintf(state->message, sizeof(state->message), "unexpected row size %zu after conversion",
                 row_bytes);
        return false;
    }
    *state->width = int(width);
    *state->height = int(height);
    if (passes == 1) {
        // Row by row, so that a truncated file costs only what it holds.
        for (png_uint_32 y = 0; y < height; ++y) {
            png_read_row(png, decoded_rows(state, y + 1, row_bytes) + size_t(y) * row_bytes, nullptr);
        }
    } else {
        png_bytep pixels = decoded_rows(state, height, row_bytes);
        state->rows.resize(height);
        for (png_uint_32 y = 0; y < height; ++y) {
            state->rows[y] = pixels + size_t(y) * row_bytes;
        }
        png_read_image(png, state->rows.data());
    }
    return true;
}

bool encode_with_libpng(png_structp png, png_infop info, EncodeState* state, int width, int height)
{
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_set_write_fn(png, state, encode_write, encode_flush);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), state->image16 ? 16 : 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    // Frames are written as fast as they are rendered: zlib's fastest level
    // and the Sub filter cost a small part of the default (level 6 with
    // adaptive filtering) for files about a quarter larger.
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        png_write_row(png, encoded_row(state, y));
    }
    png_write_end(png, nullptr);
    return true;
}

} // namespace

namespace {

// decode_png into state's image; *error when it fails.
bool decode_png_into(const uint8_t* data, size_t size, DecodeState* state, std::string* error)
{
    if (data == nullptr || size < 8 || png_sig_cmp(data, 0, 8) != 0) {
        *error = "not a PNG file";
        return false;
    }
    state->data = data;
    state->size = size;
    png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, state, decode_error, decode_warning,
                                               nullptr, bounded_malloc, bounded_free);
    if (png == nullptr) {
        *error = "libpng could not be initialised";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    bool ok = info != nullptr && decode_with_libpng(png, info, state);
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    if (!ok) {
        *error = std::string("bad PNG: ") + (state->message[0] ? state->message : "out of memory");
        if (state->last_warning[0]) {
            *error += std::string(" (") + state->last_warning + ")";
        }
    }
    return ok;
}

// encode_png of state's image, of width x height pixels in samples samples.
bool encode_png_from(EncodeState* state, int width, int height, size_t samples, std::vector<uint8_t>* png_bytes,
                     std::string* error)
{
    png_bytes->clear();
    if (width <= 0 || height <= 0 || width > kMaxImageDimension || height > kMaxImageDimension ||
        samples != size_t(width) * size_t(height) * 4) {
        const size_t bytes = samples * (state->image16 ? 2 : 1);
        *error = "image of " + std::to_string(width) + "x" + std::to_string(height) + " with " +
                 std::to_string(bytes) + " bytes cannot be written";
        return false;
    }
    state->out = png_bytes;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, state, encode_error, ignore_warning);
    if (png == nullptr) {
        *error = "libpng could not be initialised";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    bool ok = info != nullptr && encode_with_libpng(png, info, state, width, height);
    png_destroy_write_struct(&png, info ? &info : nullptr);
    if (!ok) {
        png_bytes->clear();
        *error = std::string("PNG encoding failed: ") + (state->message[0] ? state->message : "out of memory");
    }
    return ok;
}

} // namespace

bool decode_png(const uint8_t* data, size_t size, RgbaImage* image, std::string* error)
{
    *image = RgbaImage();
    DecodeState state;
    state.bytes = &image->pixels;
    state.width = &image->width;
    state.height = &image->height;
    if (!decode_png_into(data, size, &state, error)) {
        *image = RgbaImage();
        return false;
    }
    return true;
}

bool decode_png(const uint8_t* data, size_t size, Rgba64Image* image, std::string* error)
{
    *image = Rgba64Image();
    DecodeState state;
    state.words = &image->pixels;
    state.width = &image->width;
    state.height = &image->height;
    if (!decode_png_into(data, size, &state, error)) {
        *image = Rgba64Image();
        return false;
    }
    // PNG's big-endian samples into the host's order, in place.
    const uint8_t* stored = reinterpret_cast<const uint8_t*>(image->pixels.data());
    for (size_t i = 0; i < image->pixels.size(); ++i) {
        image->pixels[i] = uint16_t(stored[2 * i] << 8 | stored[2 * i + 1]);
    }
    return true;
}

bool encode_png(const RgbaImage& image, std::vector<uint8_t>* png_bytes, std::string* error)
{
    EncodeState state;
    state.image8 = &image;
    return encode_png_from(&state, image.width, image.height, image.pixels.size(), png_bytes, error);
}

bool encode_png(const Rgba64Image& image, std::vector<uint8_t>* png_bytes, std::string* error)
{
    EncodeState state;
    state.image16 = &image;
    return encode_png_from(&state, image.width, image.height, image.pixels.size(), png_bytes, error);
}

namespace {

struct JpegError {
    jpeg_error_mgr manager;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void jpeg_error_exit(j_common_ptr cinfo)
{
    JpegError* error = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, error->message);
    longjmp(error->jump, 1);
}

// As with libpng: libjpeg's errors longjmp back here, so the automatic
// objects of this function stay trivially destructible.
bool encode_with_libjpeg(jpeg_compress_struct* cinfo, JpegError* error, const RgbaImage* image, int quality,
                         const std::vector<uint8_t>* rgb, unsigned char** buffer, unsigned long* size)
{
    if (setjmp(error->jump)) {
        return false;
    }
    jpeg_create_compress(cinfo);
    jpeg_mem_dest(cinfo, buffer, size);
    cinfo->image_width = JDIMENSION(image->width);
    cinfo->image_height = JDIMENSION(image->height);
    cinfo->input_components = 3;
    cinfo->in_color_space = JCS_RGB;
    jpeg_set_defaults(cinfo);
    jpeg_set_quality(cinfo, quality, TRUE);
    jpeg_start_compress(cinfo, TRUE);
    const size_t row_bytes = size_t(image->width) * 3;
    while (cinfo->next_scanline < cinfo->image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(rgb->data() + size_t(cinfo->next_scanline) * row_bytes);
        jpeg_write_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_compress(cinfo);
    return true;
}

} // namespace

bool encode_jpeg(const RgbaImage& image, int quality, std::vector<uint8_t>* jpeg, std::string* error)
{
    jpeg->clear();
    if (image.width <= 0 || image.height <= 0 || image.width > kMaxImageDimension ||
        image.height > kMaxImageDimension ||
        image.pixels.size() != size_t(image.width) * size_t(image.height) * 4 || quality < 1 || quality > 100) {
        *error = "image of " + std::to_string(image.width) + "x" + std::to_string(image.height) + " with " +
                 std::to_string(image.pixels.size()) + " bytes at quality " + std::to_string(quality) +
                 " cannot be written";
        return false;
    }
    std::vector<uint8_t> rgb(size_t(image.width) * size_t(image.height) * 3);
    for (size_t i = 0, o = 0; i < image.pixels.size(); i += 4, o += 3) {
        rgb[o] = image.pixels[i];
        rgb[o + 1] = image.pixels[i + 1];
        rgb[o + 2] = image.pixels[i + 2];
    }
    jpeg_compress_struct cinfo;
    JpegError jerr;
    jerr.message[0] = 0;
    cinfo.err = jpeg_std_error(&jerr.manager);
    jerr.manager.error_exit = jpeg_error_exit;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    bool ok = encode_with_libjpeg(&cinfo, &jerr, &image, quality, &rgb, &buffer, &size);
    jpeg_destroy_compress(&cinfo);
    if (ok) {
        jpeg->assign(buffer, buffer + size);
    } else {
        *error = std::string("JPEG encoding failed: ") + (jerr.message[0] ? jerr.message : "out of memory");
    }
    free(buffer);
    return ok;
}

namespace {

// Warnings (a corrupt but decodable stream) are not worth a line each.
void jpeg_quiet(j_common_ptr, int) {}

bool decode_with_libjpeg(jpeg_decompress_struct* cinfo, JpegError* error, const uint8_t* data, size_t size,
                         RgbaImage* image, std::vector<uint8_t>* rgb)
{
    if (setjmp(error->jump)) {
        return false;
    }
    jpeg_create_decompress(cinfo);
    jpeg_mem_src(cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(cinfo, TRUE);
    if (cinfo->image_width > JDIMENSION(kMaxImageDimension) || cinfo->image_height > JDIMENSION(kMaxImageDimension)) {
        snprintf(error->message, sizeof(error->message), "%ux%u is larger than %d on a side",
                 unsigned(cinfo->image_width), unsigned(cinfo->image_height), kMaxImageDimension);
        return false;
    }
    cinfo->out_color_space = JCS_RGB;
    jpeg_start_decompress(cinfo);
    image->width = int(cinfo->output_width);
    image->height = int(cinfo->output_height);
    rgb->resize(size_t(image->width) * size_t(image->height) * 3);
    while (cinfo->output_scanline < cinfo->output_height) {
        JSAMPROW row = rgb->data() + size_t(cinfo->output_scanline) * size_t(image->width) * 3;
        jpeg_read_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_decompress(cinfo);
    return true;
}

} // namespace

bool decode_jpeg(const uint8_t* data, size_t size, RgbaImage* image, std::string* error)
{
    jpeg_decompress_struct cinfo;
    JpegError jerr;
    jerr.message[0] = 0;
    cinfo.err = jpeg_std_error(&jerr.manager);
    jerr.manager.error_exit = jpeg_error_exit;
    jerr.manager.emit_message = jpeg_quiet;
    std::vector<uint8_t> rgb;
    *image = RgbaImage();
    const bool ok = decode_with_libjpeg(&cinfo, &jerr, data, size, image, &rgb);
    jpeg_destroy_decompress(&cinfo);
    if (!ok) {
        *image = RgbaImage();
        *error = std::string("not a readable JPEG image: ") + (jerr.message[0] ? jerr.message : "out of memory");
        return false;
    }
    image->pixels.resize(rgb.size() / 3 * 4);
    for (size_t i = 0, o = 0; i < rgb.size(); i += 3, o += 4) {
        image->pixels[o] = rgb[i];
        image->pixels[o + 1] = rgb[i + 1];
        image->pixels[o + 2] = rgb[i + 2];
        image->pixels[o + 3] = 255;
    }
    return true;
}

bool decode_image(const uint8_t* data, size_t size, RgbaImage* image, std::string* error)
{
    if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) {
        return decode_jpeg(data, size, image, error);
    }
    return decode_png(data, size, image, error);
}

bool append_rest_of_stream(FILE* file, std::vector<uint8_t>* bytes)
{
    uint8_t chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof(chunk), file)) > 0) {
        bytes->insert(bytes->end(), chunk, chunk + got);
    }
    return ferror(file) == 0;
}

bool read_whole_file(const std::string& path, std::vector<uint8_t>* bytes, std::string* error)
{
    bytes->clear();
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    bool failed = !append_rest_of_stream(file, bytes);
    int saved_errno = errno;
    fclose(file);
    if (failed) {
        *error = path + ": " + strerror(saved_errno);
        bytes->clear();
        return false;
    }
    return true;
}

namespace {

template <class Image>
bool read_and_decode(const std::string& path, bool (*decode)(const uint8_t*, size_t, Image*, std::string*),
                     Image* image, std::string* error)
{
    std::vector<uint8_t> bytes;
    if (!read_whole_file(path, &bytes, error)) {
        *image = Image();
        return false;
    }
    if (!decode(bytes.data(), bytes.size(), image, error)) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}

template <class Image>
bool encode_and_write(const std::string& path, const Image& image, std::string* error, bool force)
{
    std::vector<uint8_t> bytes;
    if (!encode_png(image, &bytes, error)) {
        *error = path + ": " + *error;
        return false;
    }
    return write_file_atomically(path, bytes, error, force);
}

} // namespace

bool read_png_file(const std::string& path, RgbaImage* image, std::string* error)
{
    return read_and_decode<RgbaImage>(path, decode_png, image, error);
}

bool read_png_file(const std::string& path, Rgba64Image* image, std::string* error)
{
    return read_and_decode<Rgba64Image>(path, decode_png, image, error);
}

bool read_image_file(const std::string& path, RgbaImage* image, std::string* error)
{
    return read_and_decode<RgbaImage>(path, decode_image, image, error);
}

bool write_png_file(const std::string& path, const RgbaImage& image, std::string* error, bool force)
{
    return encode_and_write(path, image, error, force);
}

bool write_png_file(const std::string& path, const Rgba64Image& image, std::string* error, bool force)
{
    return encode_and_write(path, image, error, force);
}

} // namespace qelfx
