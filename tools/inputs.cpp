/*
 * Opens the inputs of a run (stills, numbered sequences, streams of PNG images, YUV4MPEG2
 * streams), telling them apart by path and first bytes, and brings their pixels to the effect
 * frame by frame. InputSet::open comes first and keeps the first picture or frame of each input;
 * attach then creates the effect's inputs in the same order and gives stills their pixels once.
 * After that a frame is read into a FramePixels and handed to the effect, by read and hand apart
 * or by next in one call. Reading runs forward only: frame index 0 delivers what opening kept, and
 * a later index takes whatever follows in the file, so indices have to rise one by one.
 */
#include "inputs.h"

#include "QelOpenGLEffect.h"
#include "QelOpenGLEffectRGBAFormats.h"
#include "QelOpenGLEffectYCbCr.h"
#include "coding.h"
#include "console.h"
#include "cpu_ycbcr.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

// The library takes 16-bit samples as little-endian words; qelfx holds them
// in host order.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "qelfx hands 16-bit samples over in host order: a big-endian host needs them swapped first"
#endif

namespace qelfx {
namespace {

// The depth later pictures of a sequence or PNG stream are decoded at.
PictureDepth depth_of(const Picture& first)
{
    // attach creates the effect's input once, from the first picture's depth, so later pictures
    // must come in that layout even when their own files are of another depth.
    return first.deep ? PictureDepth::SIXTEEN : PictureDepth::EIGHT;
}

int32_t set_picture(const EffectFaces& faces, int index, const Picture& picture)
{
    // The choice follows the same deep flag by which attach created the input; the two have to
    // agree. A result other than 0 means the effect refused the pixels.
    return picture.deep ? faces.rgba->SetInputRGBAPixels(index, picture.pixels(), 0)
                        : faces.effect->SetInputRGBData(index, picture.image.pixels.data());
}

bool is_regular_file(const std::string& path)
{
    // stat follows symbolic links, so a link to a regular file counts; folders, pipes and missing
    // paths do not.
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A printf-style numbered name: the first file numbered 0 to 4, then every
// one up to the first gap (as ffmpeg reads image sequences).
bool open_sequence(const std::string& path, const OutputName& pattern, Input* input, std::string* error)
{
    input->kind = Input::SEQUENCE;
    input->pattern = pattern;
    long first = -1;
    // The loop ends at the first hit, since first is then no longer negative. With files 3, 4 and
    // 5, first is 3, last becomes 5 and 3 frames are expected.
    for (long n = 0; n <= 4 && first < 0; ++n) {
        if (is_regular_file(pattern.for_frame(n))) {
            first = n;
        }
    }
    if (first < 0) {
        *error = path + ": no file of this sequence numbered 0 to 4 (such as " + pattern.for_frame(0) + ")";
        return false;
    }
    long last = first;
    // Only names are probed here, no file is decoded. With files 1, 2, 3 and 5, last stays 3;
    // next_picture reports the gap when it gets there.
    while (is_regular_file(pattern.for_frame(last + 1))) {
        ++last;
    }
    input->first_number = first;
    // Still the first number although that file is read below: next_picture delivers the kept
    // picture for frame 0 and only then steps on.
    input->next_number = first;
    input->frames_expected = last - first + 1;
    // AS_FILE lets the first file decide the depth that depth_of then imposes on the rest.
    return read_picture_file(pattern.for_frame(first), PictureDepth::AS_FILE, &input->picture, error);
}

// An input whose first bytes (sniffed) are a PNG signature: its first
// image, and whether another follows (then it is a stream of them). A file
// of one image with other bytes after it is that image, as PNG readers take
// it; on a pipe those bytes end the stream with a message.
bool open_png(Input* input, const std::string& sniffed, bool regular_file, std::string* error)
{
    // The sniffed bytes are already consumed and a pipe cannot be rewound, so the reader gets them
    // along with the file.
    input->png_reader.open(input->file, sniffed);
    std::vector<uint8_t> bytes;
    const PngStreamReader::Result first = input->png_reader.next(&bytes, error);
    if (first == PngStreamReader::FAILED && ferror(input->file)) {
        *error = "cannot read " + input->path + ": " + strerror(errno);
        return false;
    }
    if (first != PngStreamReader::IMAGE) {
        // The decoder says best what is wrong with the bytes there are.
        std::string reason;
        // Only a cut image is tried again here, in the hope of a more precise reason. If it
        // decodes after all, the reader's own message stands, and the input is refused either way.
        if (first == PngStreamReader::CUT &&
            !decode_picture(bytes.data(), bytes.size(), PictureDepth::AS_FILE, &input->picture, &reason)) {
            *error = reason;
        }
        *error = input->path + ": " + *error;
        return false;
    }
    if (!decode_picture(bytes.data(), bytes.size(), PictureDepth::AS_FILE, &input->picture, error)) {
        *error = input->path + ": " + *error;
        return false;
    }
    // One image is read ahead, and its result, bytes and message stay in the input. next_png acts
    // on them at frame 1, so nothing else may read from png_reader in between.
    input->png_next = input->png_reader.next(&input->png_bytes, &input->png_error);
    // An image followed by other bytes is a still in a regular file, but a PNG_STREAM on a pipe. A
    // second image that is cut or fails to read also makes it a stream, so the first image is
    // still delivered before next_png reports the trouble.
    const bool alone = input->png_next == PngStreamReader::END ||
                       (input->png_next == PngStreamReader::NOT_PNG && regular_file);
    input->kind = alone ? Input::STILL : Input::PNG_STREAM;
    return true;
}

// An input whose first bytes (sniffed) are a JPEG's: a still, read whole
// up to a bound no JPEG of the largest size read comes near.
bool read_jpeg(Input* input, const std::string& sniffed, std::string* error)
{
    constexpr size_t kMaxJpegBytes = size_t(1) << 30;
    // Begins with the bytes already taken from the file, as the decoder needs the JPEG from its
    // first byte.
    std::vector<uint8_t> bytes(sniffed.begin(), sniffed.end());
    uint8_t chunk[65536];
    size_t got = 0;
    // The size is tested before each read, so the buffer passes the bound by at most one chunk of
    // 65536 bytes, and being past it is what marks the file as too large below.
    while (bytes.size() <= kMaxJpegBytes && (got = fread(chunk, 1, sizeof(chunk), input->file)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    // fread gives 0 both at the end and on an error; only ferror tells them apart, and without
    // this test a partly read file would go to the decoder.
    if (ferror(input->file)) {
        *error = "cannot read " + input->path + ": " + strerror(errno);
        return false;
    }
    if (bytes.size() > kMaxJpegBytes) {
        *error = input->path + ": more than " + std::to_string(kMaxJpegBytes >> 20) + " MiB, too large for a JPEG image";
        return false;
    }
    if (!decode_jpeg(bytes.data(), bytes.size(), &input->picture.image, error)) {
        *error = input->path + ": " + *error;
        return false;
    }
    return true;
}

// An input whose first bytes (sniffed) are a YUV4MPEG2 signature.
bool open_stream(Input* input, const std::string& sniffed, const struct stat* st, std::string* error)
{
    input->kind = Input::STREAM;
    if (!input->reader.open(input->file, sniffed, error)) {
        *error = input->path + ": " + *error;
        return false;
    }
    const Y4mHeader& h = input->reader.header();
    // Frames of a file whose frame headers carry no parameters; only shown.
    long header_end = input->owns_file ? ftell(input->file) : -1;
    // ftell now stands just after the stream header, and the 6 bytes are "FRAME" and its newline.
    // For 8-bit 4:2:0 at 1920x1080 a frame takes 3110400 + 6 bytes, so a file of 31104120 bytes
    // with a 60-byte header gives 10. Standard input gets no estimate, even when redirected from a
    // file.
    if (header_end > 0 && st && S_ISREG(st->st_mode)) {
        const double frame = double(h.frame_bytes()) + 6;
        input->frames_expected = long((double(st->st_size) - double(header_end)) / frame);
    }
    return true;
}

// False with a reason; the reason names the path.
bool open_input(const std::string& path, Input* input, std::string* error)
{
    input->path = path;
    if (names_sequence(path)) {
        OutputName pattern;
        std::string pattern_error;
        // A path with a percent sign that is no numbered pattern falls through and is opened as a
        // plain file, so the user sees the system's reason instead of pattern_error.
        if (parse_output_name(path, &pattern, &pattern_error) && pattern.numbered) {
            return open_sequence(path, pattern, input, error);
        }
    }
    if (path == "-") {
        input->file = stdin;
    } else {
        input->file = fopen(path.c_str(), "rb");
        if (!input->file) {
            *error = "cannot read " + path + ": " + strerror(errno);
            return false;
        }
        // Set only for files opened here, which keeps the destructor from closing stdin.
        input->owns_file = true;
    }
    struct stat st;
    const bool have_stat = fstat(fileno(input->file), &st) == 0;
    // On Linux fopen succeeds on a directory and only the read fails, so it is caught here with a
    // clearer message.
    if (have_stat && S_ISDIR(st.st_mode)) {
        *error = path + " is a directory, not a PNG or JPEG image or a YUV4MPEG2 stream";
        return false;
    }
    // Nine bytes is the length of the longest signature, YUV4MPEG2. A shorter input is no error
    // yet: got is checked before each comparison. What was read is passed on as sniffed.
    char magic[9] = {};
    size_t got = fread(magic, 1, sizeof(magic), input->file);
    if (ferror(input->file)) {
        *error = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    const std::string sniffed(magic, got);
    static const char kPng[8] = { '\x89', 'P', 'N', 'G', '\r', '\n', '\x1A', '\n' };
    if (got >= 8 && memcmp(magic, kPng, 8) == 0) {
        return open_png(input, sniffed, have_stat && S_ISREG(st.st_mode), error);
    }
    if (got >= 3 && memcmp(magic, "\xFF\xD8\xFF", 3) == 0) {
        return read_jpeg(input, sniffed, error);
    }
    if (got < 9 || memcmp(magic, "YUV4MPEG2", 9) != 0) {
        std::string shown;
        for (char c : sniffed) {
            // The cast matters: isprint is undefined for negative values, which a byte above 127
            // has where char is signed.
            shown += isprint(static_cast<unsigned char>(c)) ? c : '?';
        }
        *error = path + ": neither a PNG or JPEG image nor a YUV4MPEG2 stream" +
                 (got == 0 ? std::string(" (empty)") : " (starts with \"" + shown + "\")");
        return false;
    }
    return open_stream(input, sniffed, have_stat ? &st : nullptr, error);
}

// The lowest number above missing that names a file of the sequence, -1
// when there is none: the sequence stopped at a gap rather than its end.
long first_after_gap(const OutputName& pattern, long missing)
{
    // A prefix of "shots/a_" splits into folder "shots/" and start "a_". Without a slash the
    // folder is "." for opendir, but path below stays the bare name, so that it can equal what
    // for_frame returns.
    const size_t slash = pattern.prefix.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : pattern.prefix.substr(0, slash + 1);
    const std::string start = slash == std::string::npos ? pattern.prefix : pattern.prefix.substr(slash + 1);
    DIR* dir = opendir(folder.c_str());
    long first = -1;
    // When the folder cannot be opened the loop does not run and the result is -1, as if there
    // were no gap.
    for (struct dirent* entry = dir ? readdir(dir) : nullptr; entry; entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // Requires at least one character between prefix and suffix, which also keeps the length
        // passed to substr from wrapping around.
        if (name.size() <= start.size() + pattern.suffix.size() || name.compare(0, start.size(), start) != 0) {
            continue;
        }
        const std::string digits = name.substr(start.size(), name.size() - start.size() - pattern.suffix.size());
        // Up to 18 digits fit a 64-bit long without overflow. Spaces are let through because a
        // pattern such as %3d pads with them, and atol skips them at the front.
        if (digits.size() > 18 || digits.find_first_not_of(" 0123456789") != std::string::npos) {
            continue;
        }
        const long number = atol(digits.c_str());
        const std::string path = slash == std::string::npos ? name : folder + name;
        // Building the name again from the number is the real match: it checks the suffix, which
        // was only cut off above, and the padding. For a_%03d.png, a_0007.png gives 7, whose name
        // is a_007.png, so it is passed over. readdir has no set order, hence the search for the
        // smallest; the file system is asked last.
        if (number > missing && (first < 0 || number < first) && pattern.for_frame(number) == path &&
            is_regular_file(path)) {
            first = number;
        }
    }
    if (dir) {
        closedir(dir);
    }
    return first;
}

// The next picture of a sequence into picture (the first is read at
// opening).
InputSet::Next next_picture(Input& input, long frame_index, Picture* picture)
{
    std::string error;
    if (frame_index == 0) {
        *picture = input.picture;
    } else {
        const std::string name = input.pattern.for_frame(input.next_number);
        if (!is_regular_file(name)) {
            // The folder is searched only once the sequence has stopped. With files 1, 2, 3 and 5,
            // name is number 4, the message says 3 files were read, and the sequence still ends
            // normally.
            const long after = first_after_gap(input.pattern, input.next_number);
            if (after >= 0) {
                error_message(input.path + ": " + std::to_string(input.next_number - input.first_number) +
                              " files read (" + input.pattern.for_frame(input.first_number) + " to " +
                              input.pattern.for_frame(input.next_number - 1) + "); " + name + " is missing, so " +
                              input.pattern.for_frame(after) + " and what follows it are not read");
            }
            return InputSet::END;
        }
        const int first_width = input.picture.width(), first_height = input.picture.height();
        if (!read_picture_file(name, depth_of(input.picture), picture, &error)) {
            error_message(error);
            return InputSet::FAILED;
        }
        // The effect's input was created at the first picture's size and the pixels are handed
        // over without a size, so a differing picture must not get through.
        if (picture->width() != first_width || picture->height() != first_height) {
            error_message(name + ": " + std::to_string(picture->width()) + "x" +
                          std::to_string(picture->height()) +
                          ", but the sequence started at " + std::to_string(first_width) + "x" +
                          std::to_string(first_height));
            return InputSet::FAILED;
        }
    }
    // Reached only after a success, for frame 0 too: it moves next_number from the first file to
    // the second.
    ++input.next_number;
    return InputSet::FRAME;
}

// The next image of a PNG stream into picture (the first is decoded at
// opening, the one after it read ahead to tell a stream from a still).
InputSet::Next next_png(Input& input, long frame_index, Picture* picture)
{
    // Leaves the read-ahead state alone: it already describes the second image, which is due at
    // frame 1.
    if (frame_index == 0) {
        *picture = input.picture;
        return InputSet::FRAME;
    }
    std::string error;
    // These are results of the previous read-ahead. At frame_index 3 the images 0 to 2 have been
    // delivered, so the message counts 3 whole ones.
    switch (input.png_next) {
    case PngStreamReader::IMAGE:
        break;
    case PngStreamReader::END:
        return InputSet::END;
    case PngStreamReader::CUT:
    case PngStreamReader::NOT_PNG:
        error_message(input.path + ": " + input.png_error + "; the " + std::to_string(frame_index) +
                      " whole images before it are used");
        return InputSet::CUT;
    case PngStreamReader::FAILED:
        error_message(input.path + ": " + input.png_error);
        return InputSet::FAILED;
    }
    const int first_width = input.picture.width(), first_height = input.picture.height();
    if (!decode_picture(input.png_bytes.data(), input.png_bytes.size(), depth_of(input.picture), picture, &error)) {
        error_message(input.path + ": image " + std::to_string(frame_index + 1) + ": " + error);
        return InputSet::FAILED;
    }
    if (picture->width() != first_width || picture->height() != first_height) {
        error_message(input.path + ": image " + std::to_string(frame_index + 1) + " is " +
                      std::to_string(picture->width()) + "x" + std::to_string(picture->height()) +
                      ", but the stream started at " + std::to_string(first_width) + "x" +
                      std::to_string(first_height));
        return InputSet::FAILED;
    }
    // Must come after the decode, since it refills png_bytes. A failure here is kept for the next
    // call, so the image just decoded is still used.
    input.png_next = input.png_reader.next(&input.png_bytes, &input.png_error);
    return InputSet::FRAME;
}

// Samples above the stream's depth hold the codes to it, as the library's
// words of that layout must.
void clamp_to_depth(std::vector<uint16_t>* samples, int bit_depth)
{
    // At 10 bits top is 1023, so a stray sample of 1500 becomes 1023 and 700 stays.
    const uint16_t top = uint16_t((1u << bit_depth) - 1);
    for (uint16_t& sample : *samples) {
        sample = sample > top ? top : sample;
    }
}

// The planes of a frame for the library: bytes, or words of the stream's
// depth.
int32_t set_planes(const Input& input, const Y4mFrame& f, IOpenGLEffectYCbCr* ycbcr, int index)
{
    const Y4mHeader& h = input.reader.header();
    if (h.bit_depth == 8) {
        // InputSet::open fills grey_chroma only for 8-bit streams without chroma. One neutral
        // plane then serves as both Cb and Cr.
        const bool mono = !input.grey_chroma.empty();
        const uint8_t* cb = mono ? input.grey_chroma.data() : f.cb.data();
        const uint8_t* cr = mono ? input.grey_chroma.data() : f.cr.data();
        return ycbcr->SetInputYCbCrPlanes(index, f.y.data(), 0, cb, 0, cr, 0);
    }
    const bool mono = !input.grey_chroma16.empty();
    // The interface takes byte pointers at every depth; the words can pass unswapped because the
    // build stops on a big-endian host.
    const auto bytes = [](const std::vector<uint16_t>& words) {
        return reinterpret_cast<const unsigned char*>(words.data());
    };
    const unsigned char* cb = bytes(mono ? input.grey_chroma16 : f.cb16);
    const unsigned char* cr = bytes(mono ? input.grey_chroma16 : f.cr16);
    return ycbcr->SetInputYCbCrPlanes(index, bytes(f.y16), 0, cb, 0, cr, 0);
}

// The next frame of a YUV4MPEG2 stream into source: its planes, and, with
// alpha, which the library's Y'CbCr inputs do not carry, its decode as RGBA.
InputSet::Next next_stream_frame(Input& input, FramePixels::Source& source, long frame_index,
                                 const Options& options)
{
    std::string error;
    // The first frame was read at opening.
    Y4mReader::Result read = Y4mReader::FRAME;
    if (frame_index == 0) {
        // The first frame is copied, not read: taking one from the reader here would drop a frame.
        source.frame = input.frame;
    } else {
        read = input.reader.read_frame(&source.frame, &error);
    }
    // A cut stream also counts as FAILED, so this test has to come first. It returns CUT, which
    // keeps the whole frames before it, where other failures return FAILED.
    if (read == Y4mReader::FAILED && input.reader.cut()) {
        error_message(input.path + ": the stream is cut in " + error + "; the " + std::to_string(frame_index) +
                      " whole frames before it are used");
        return InputSet::CUT;
    }
    if (read == Y4mReader::FAILED) {
        error_message(input.path + ": " + error);
        return InputSet::FAILED;
    }
    if (read == Y4mReader::END_OF_STREAM) {
        return InputSet::END;
    }
    const Y4mHeader& h = input.reader.header();
    if (h.alpha) {
        // Matrix and range come from the options that attach stored, so attach has to run before
        // the first read.
        const Coding coding = coding_for(options.matrix, options.range, h.width, h.height, h.range);
        RgbaImage& image = source.picture.image;
        image.width = h.width;
        image.height = h.height;
        image.pixels.resize(size_t(h.width) * size_t(h.height) * 4);
        decode_y4m_444(source.frame, h, coding.matrix, coding.full_range, image.pixels.data());
    } else if (h.bit_depth > 8 && h.bit_depth < 16) {
        for (std::vector<uint16_t>* plane : { &source.frame.y16, &source.frame.cb16, &source.frame.cr16 }) {
            clamp_to_depth(plane, h.bit_depth);
        }
    }
    return InputSet::FRAME;
}

// A stream's frame read by next_stream_frame to the effect's input index.
bool hand_stream_frame(const Input& input, const FramePixels::Source& source, const EffectFaces& faces, int index,
                       long frame_index)
{
    // The same test as in attach, which creates streams with alpha as RGBA inputs and the others
    // as described Y'CbCr ones.
    if (input.reader.header().alpha) {
        if (faces.effect->SetInputRGBData(index, source.picture.image.pixels.data()) != 0) {
            error_message(input.path + ": the effect refused the pixels of frame " + std::to_string(frame_index + 1));
            return false;
        }
        return true;
    }
    if (set_planes(input, source.frame, faces.ycbcr, index) != 0) {
        error_message(input.path + ": the effect refused the planes of frame " + std::to_string(frame_index + 1));
        return false;
    }
    return true;
}

} // namespace

Input::~Input()
{
    if (owns_file && file) {
        fclose(file);
    }
}

bool names_sequence(const std::string& path)
{
    // An existing file whose name contains a percent sign wins over the reading as a pattern.
    return path != "-" && path.find('%') != std::string::npos && !is_regular_file(path);
}

bool InputSet::open(const std::vector<std::string>& paths)
{
    std::string error;
    for (const std::string& path : paths) {
        // The entry joins the set before it is opened, so that after a failure the set still owns
        // it and its destructor closes the file.
        inputs_.emplace_back(new Input);
        if (!open_input(path, inputs_.back().get(), &error)) {
            error_message(error);
            return false;
        }
    }
    // Every stream's first frame, before anything of the frame size is
    // made: a header alone may promise any size, a frame has to bring it.
    for (const auto& input : inputs_) {
        if (input->kind != Input::STREAM) {
            continue;
        }
        // The frame is kept in the input, and next_stream_frame gives it out at frame index 0.
        const Y4mReader::Result read = input->reader.read_frame(&input->frame, &error);
        if (read == Y4mReader::FAILED) {
            error_message(input->path + ": " + error);
            return false;
        }
        if (read == Y4mReader::END_OF_STREAM) {
            error_message("no frames: a stream or sequence ended before its first frame");
            return false;
        }
        const Y4mHeader& h = input->reader.header();
        // Neutral chroma is half the code range at every depth and range.
        const size_t grey_samples = size_t((h.width + 1) / 2) * size_t((h.height + 1) / 2);
        // The planes are half the size each way, rounded up: a 5x3 picture gets 3 * 2 = 6 samples.
        // Neutral is 128 at 8 bits and 1 << 9 = 512 at 10 bits.
        if (h.subsampling == Y4mSubsampling::MONO && h.bit_depth == 8) {
            input->grey_chroma.assign(grey_samples, 128);
        } else if (h.subsampling == Y4mSubsampling::MONO) {
            input->grey_chroma16.assign(grey_samples, uint16_t(1u << (h.bit_depth - 1)));
        }
    }
    return true;
}

bool InputSet::attach(const Options& options, const EffectFaces& faces)
{
    // Kept for next_stream_frame, which needs the matrix and range again to decode frames with
    // alpha.
    options_ = options;
    for (size_t i = 0; i < inputs_.size(); ++i) {
        Input& input = *inputs_[i];
        int32_t index = -1;
        if (input.kind == Input::STREAM && !input.reader.header().alpha) {
            const Y4mHeader& h = input.reader.header();
            const QelYCbCrDescription d =
                describe_stream(h, coding_for(options.matrix, options.range, h.width, h.height, h.range));
            index = faces.ycbcr->CreateDescribedYCbCrInput(&d);
        } else if (input.picture.deep) {
            index = faces.rgba->CreateFormattedRGBAInput(input.width(), input.height(), QEL_RGBA_FORMAT_16BIT);
        } else {
            index = faces.effect->CreateRGBAInput(input.width(), input.height());
        }
        // hand uses an input's position in the set as the effect's index, so the two must be
        // equal. The effect must therefore have no inputs of its own before attach; any other
        // number counts as a refusal.
        if (index != static_cast<int32_t>(i)) {
            error_message(input.path + ": the effect refused an input of " + std::to_string(input.width()) + "x" +
                          std::to_string(input.height()));
            return false;
        }
        // Stills are given over once, here; read and hand pass over them on every frame.
        if (input.kind == Input::STILL && set_picture(faces, index, input.picture) != 0) {
            error_message(input.path + ": the effect refused its pixels");
            return false;
        }
    }
    return true;
}

InputSet::Next InputSet::next(const EffectFaces& faces, long frame_index)
{
    const Next next = read(frame_index, &own_);
    // Groups as (next != FRAME || hand(...)) ? next : FAILED, so hand runs only for a FRAME, and
    // its refusal turns the result into FAILED.
    return next != FRAME || hand(faces, own_, frame_index) ? next : FAILED;
}

InputSet::Next InputSet::read(long frame_index, FramePixels* pixels)
{
    // Sources that exist already are kept, so a FramePixels used again can reuse its buffers.
    pixels->sources.resize(inputs_.size());
    for (size_t i = 0; i < inputs_.size(); ++i) {
        Input& input = *inputs_[i];
        FramePixels::Source& source = pixels->sources[i];
        Next next = FRAME;
        if (input.kind == Input::STREAM) {
            next = next_stream_frame(input, source, frame_index, options_);
        } else if (input.kind == Input::SEQUENCE) {
            next = next_picture(input, frame_index, &source.picture);
        } else if (input.kind == Input::PNG_STREAM) {
            next = next_png(input, frame_index, &source.picture);
        }
        // The first input without a frame ends the round for all, so the shortest one sets the
        // length. Inputs before it have already moved on by a frame, which is why the round cannot
        // simply be repeated.
        if (next != FRAME) {
            return next;
        }
    }
    return FRAME;
}

// Reads no file and leaves pixels unchanged; frame_index serves only the messages. pixels must
// come from a read of this same set, as its sources are matched to the inputs by position.
bool InputSet::hand(const EffectFaces& faces, const FramePixels& pixels, long frame_index)
{
    for (size_t i = 0; i < inputs_.size(); ++i) {
        const Input& input = *inputs_[i];
        const int index = static_cast<int>(i);
        if (input.kind == Input::STREAM && !hand_stream_frame(input, pixels.sources[i], faces, index, frame_index)) {
            return false;
        }
        if (input.kind == Input::SEQUENCE || input.kind == Input::PNG_STREAM) {
            set_picture(faces, index, pixels.sources[i].picture);
        }
    }
    return true;
}

bool InputSet::any_deep() const
{
    return std::any_of(inputs_.begin(), inputs_.end(),
                       [](const std::unique_ptr<Input>& input) { return input->deep(); });
}

bool InputSet::any_frames() const
{
    // When this is false the set holds no source that can run out, and read returns FRAME however
    // often it is called; the caller has to set the length.
    return std::any_of(inputs_.begin(), inputs_.end(),
                       [](const std::unique_ptr<Input>& input) { return input->is_frame_source(); });
}

// The pointer belongs to the set and is null when no input is a YUV4MPEG2 stream.
const Input* InputSet::first_stream() const
{
    for (const auto& input : inputs_) {
        if (input->kind == Input::STREAM) {
            return input.get();
        }
    }
    return nullptr;
}

// The number of the first sequence in input order, which may be 0; without a sequence, counting
// starts at 1.
long InputSet::first_number() const
{
    for (const auto& input : inputs_) {
        if (input->kind == Input::SEQUENCE) {
            return input->first_number;
        }
    }
    return 1;
}

double InputSet::fps() const
{
    const Input* stream = first_stream();
    // A header may leave the rate at zero, and then the default below applies. A rate of
    // 30000/1001 gives about 29.97; the conversion to double comes before the division, which
    // would otherwise cut it to 29.
    if (stream && stream->reader.header().frame_rate_num > 0 && stream->reader.header().frame_rate_den > 0) {
        return double(stream->reader.header().frame_rate_num) / stream->reader.header().frame_rate_den;
    }
    return 25.0;
}

long InputSet::frames_expected() const
{
    long total = -1;
    for (const auto& input : inputs_) {
        // Takes the smallest known count, as the shortest input ends the run: 100, unknown and 40
        // give 40. An input of unknown length may still end sooner, and -1 means that no count is
        // known.
        if (input->is_frame_source() && input->frames_expected >= 0 &&
            (total < 0 || input->frames_expected < total)) {
            total = input->frames_expected;
        }
    }
    return total;
}

} // namespace qelfx
