// The inputs of a qelfx run: PNG images (held for every frame), numbered PNG
// sequences and YUV4MPEG2 streams (a frame each time), told apart by their
// first bytes, so that each is opened and read once and pipes, FIFOs and
// process substitution work as files do. The set hands the library one
// input per entry, in command-line order, and feeds it frame by frame until
// the shortest source ends. Messages name the input's path.
#ifndef QELFX_TOOLS_INPUTS_H
#define QELFX_TOOLS_INPUTS_H

#include "image_io.h"
#include "options.h"
#include "output_name.h"
#include "picture.h"
#include "png_stream.h"
#include "y4m.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

class IOpenGLEffect;
class IOpenGLEffectRGBAFormats;
class IOpenGLEffectYCbCr;

namespace qelfx {

// The faces of the effect that inputs are handed through.
struct EffectFaces {
    IOpenGLEffect* effect = nullptr;
    IOpenGLEffectYCbCr* ycbcr = nullptr;     // Y'CbCr streams
    IOpenGLEffectRGBAFormats* rgba = nullptr; // 16-bit pictures
};

struct Input {
    // A PNG_STREAM holds PNG images one after another; a lone PNG is a STILL.
    enum Kind { STILL, STREAM, SEQUENCE, PNG_STREAM } kind = STILL;
    std::string path;
    Picture picture;      // a still, the current picture of a sequence, or a decoded frame with alpha
    FILE* file = nullptr; // a stream
    bool owns_file = false;
    Y4mReader reader;
    Y4mFrame frame;
    std::vector<uint8_t> grey_chroma;    // chroma planes of a Cmono stream of 8 bits
    std::vector<uint16_t> grey_chroma16; // of a deeper one
    PngStreamReader png_reader;       // a PNG stream, with the image read
    PngStreamReader::Result png_next = PngStreamReader::END; // after the one shown
    std::vector<uint8_t> png_bytes;
    std::string png_error;
    OutputName pattern;               // a sequence
    long first_number = 0;
    long next_number = 0;
    long frames_expected = -1; // -1 when unknown

    bool is_frame_source() const { return kind != STILL; }
    int width() const { return kind == STREAM ? reader.header().width : picture.width(); }
    int height() const { return kind == STREAM ? reader.header().height : picture.height(); }
    // Samples of more than 8 bits.
    bool deep() const { return kind == STREAM ? reader.header().bit_depth > 8 : picture.deep; }

    Input() = default;
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    ~Input();
};

// A path that names a numbered sequence rather than a file, known before
// anything is opened.
bool names_sequence(const std::string& path);

// One frame's pixels of every input that changes from frame to frame, read
// apart from handing them to the effect, so that the next frame can be read
// while one renders. Its buffers are kept from frame to frame.
struct FramePixels {
    struct Source {
        Y4mFrame frame;  // a stream's planes
        Picture picture; // a sequence's or PNG stream's picture, a stream's decode with alpha
    };
    std::vector<Source> sources; // one an input, in command-line order
};

class InputSet {
public:
    // CUT: the input ended inside a frame, or with bytes that are no frame,
    // after whole ones: those are kept, the run fails.
    enum Next { FRAME, END, CUT, FAILED };

    // Opens every path and reads the first frame of every stream; false
    // after the message.
    bool open(const std::vector<std::string>& paths);
    // Creates the library's inputs and hands it the stills; false after the
    // message.
    bool attach(const Options& options, const EffectFaces& faces);
    // The next frame of every stream and sequence into the effect: FRAME,
    // END at the end of the shortest, CUT or FAILED after the message.
    Next next(const EffectFaces& faces, long frame_index);
    // next() in two steps: the frame read into pixels, touching no effect
    // (any thread, one at a time, frames in order), then handed to the
    // effect (the effect's thread; false after the message), where the
    // effect reads it until it has rendered the frame.
    Next read(long frame_index, FramePixels* pixels);
    bool hand(const EffectFaces& faces, const FramePixels& pixels, long frame_index);

    bool any_frames() const;
    // Whether any input carries more than 8 bits a sample.
    bool any_deep() const;
    const Input& first() const { return *inputs_.front(); }
    // The first stream, which sets the output stream's rate, coding and
    // siting; null without one.
    const Input* first_stream() const;
    // The number of the first output frame: a sequence input's first
    // number, else 1.
    long first_number() const;
    // The first stream's frame rate, else 25.
    double fps() const;
    // The frames the shortest source holds, -1 when unknown.
    long frames_expected() const;

private:
    std::vector<std::unique_ptr<Input>> inputs_;
    Options options_; // the coding overrides, from attach
    FramePixels own_; // next()'s frame
};

} // namespace qelfx

#endif
