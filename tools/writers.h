// The writers of qelfx's outputs, one a kind of output (outputs.h holds the
// table of kinds that chooses among them), each behind FrameWriter.
//
// A writer's life: prepare once, before the effect is set up (it says what
// the effect is to render), begin once, then for every rendered frame the
// call of what was rendered (frame for 8-bit RGBA, frame16 for 16-bit RGBA,
// planes for Y'CbCr), then commit (the output is complete and takes its
// name) or abort (nothing of this run is left under the output's name,
// beyond frames already committed as files of their own). Destroying an
// uncommitted writer aborts it. Main thread.
#ifndef QELFX_TOOLS_WRITERS_H
#define QELFX_TOOLS_WRITERS_H

#include "QelOpenGLEffectYCbCr.h"
#include "colour.h"
#include "image_io.h"
#include "output_name.h"
#include "y4m.h"

#include <memory>
#include <string>

namespace qelfx {

// What a writer learns before the first frame.
struct OutputPlan {
    std::string target; // the -o argument
    OutputName name;
    int width = 0;
    int height = 0;
    int quality = 90;
    int matrix = -1; // the --matrix and --range options, -1 from the stream
    int range = -1;
    const Y4mHeader* first_stream = nullptr; // the first stream's header, if any
    int depth = 0;           // --depth, 0 unstated
    std::string chroma;      // --chroma, empty unstated
    bool deep_input = false; // an input carries more than 8 bits
    long first_number = 1;                   // of the first numbered file
    bool force = false;                      // replace write-protected files
    bool cicp_given = false;                 // PNGs then carry this cICP chunk
    Cicp cicp;
};

// What the effect renders for a writer.
struct Rendering {
    enum Kind { RGBA8, RGBA16, YCBCR } kind = RGBA8;
    QelYCbCrDescription ycbcr = {}; // YCBCR: the planes (a Cmono output is described as 4:2:0)
    bool mono = false;              // YCBCR: the Y' plane alone is kept
    // YCBCR: where the effect cannot render the planes, it renders 8-bit
    // RGBA instead, which the writer encodes itself.
    bool rgba_fallback = false;
};

// Errors are whole messages for the user.
class FrameWriter {
public:
    virtual ~FrameWriter() = default;
    // What the effect is to render for this output (8-bit RGBA unless the
    // writer says otherwise); false with a message.
    virtual bool prepare(const OutputPlan& plan, Rendering* rendering, std::string* error);
    virtual bool begin(const OutputPlan& plan, std::string* error) = 0;
    // A frame of 8 bits a channel; index counts frames from 0. A kind of
    // deeper frames refuses it rather than widen it.
    virtual bool frame(const RgbaImage& image, long index, std::string* error) = 0;
    // A frame of 16 bits a channel, for the kinds that take them; the
    // others refuse it.
    virtual bool frame16(const Rgba64Image& image, long index, std::string* error);
    // Y'CbCr planes of the prepared description (Y' alone for Cmono), for
    // the kinds that take them; the others refuse them.
    virtual bool planes(const Y4mFrame& frame, long index, std::string* error);
    virtual bool commit(std::string* error) = 0;
    virtual void abort() = 0;
};

// One writer a kind.
std::unique_ptr<FrameWriter> make_png_writer();
std::unique_ptr<FrameWriter> make_jpeg_writer();
std::unique_ptr<FrameWriter> make_y4m_writer();
// 8-bit RGBA frames one after another, as ffmpeg's rawvideo rgba.
std::unique_ptr<FrameWriter> make_raw_writer();
// 16-bit RGBA frames one after another, little-endian words, as ffmpeg's
// rawvideo rgba64le.
std::unique_ptr<FrameWriter> make_rgba64le_writer();

} // namespace qelfx

#endif
