// The writers of qelfx's outputs, one a kind of output (outputs.h holds the
// table of kinds that chooses among them), each behind FrameWriter.
//
// A writer's life: begin once, frame (or frame16, for a kind of 16-bit
// frames) for every rendered frame, then commit (the output is complete and
// takes its name) or abort (nothing of this run is left under the output's
// name, beyond frames already committed as files of their own). Destroying
// an uncommitted writer aborts it. Main thread.
#ifndef QELFX_TOOLS_WRITERS_H
#define QELFX_TOOLS_WRITERS_H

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
    long first_number = 1;                   // of the first numbered file
    bool force = false;                      // replace write-protected files
    bool cicp_given = false;                 // PNGs then carry this cICP chunk
    Cicp cicp;
};

// Errors are whole messages for the user.
class FrameWriter {
public:
    virtual ~FrameWriter() = default;
    virtual bool begin(const OutputPlan& plan, std::string* error) = 0;
    // A frame of 8 bits a channel; index counts frames from 0. A kind of
    // deeper frames refuses it rather than widen it.
    virtual bool frame(const RgbaImage& image, long index, std::string* error) = 0;
    // A frame of 16 bits a channel, for the kinds that take them; the
    // others refuse it.
    virtual bool frame16(const Rgba64Image& image, long index, std::string* error);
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
