// The outputs of a qelfx run. Each kind is one writer behind FrameWriter
// and one row of the kind table, which is all that the choice of a kind
// (from the name's extension or -f), the usage messages and the frame loop
// read: a new kind is a new writer and a new row.
//
// A writer's life: begin once, frame for every rendered frame, then commit
// (the output is complete and takes its name) or abort (nothing of this run
// is left under the output's name, beyond frames already committed as files
// of their own). Destroying an uncommitted writer aborts it. Main thread.
#ifndef QELFX_TOOLS_OUTPUTS_H
#define QELFX_TOOLS_OUTPUTS_H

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
};

// Errors are whole messages for the user.
class FrameWriter {
public:
    virtual ~FrameWriter() = default;
    virtual bool begin(const OutputPlan& plan, std::string* error) = 0;
    // index counts frames from 0.
    virtual bool frame(const RgbaImage& image, long index, std::string* error) = 0;
    virtual bool commit(std::string* error) = 0;
    virtual void abort() = 0;
};

struct OutputKind {
    const char* description;      // "a YUV4MPEG2 stream", for messages
    const char* extensions[3];    // lower case with the dot; none for standard output alone
    const char* stdout_format;    // the -f value that writes it to standard output, or null
    bool stdout_default;          // what -o - writes without -f
    bool file_per_frame;          // an image per frame, the name numbered
    std::unique_ptr<FrameWriter> (*make)();
};

// The kind that -o NAME (parsed as name) and -f FORMAT (empty when not
// given) ask for; null after a usage message, with *exit_code set.
const OutputKind* choose_output_kind(const std::string& target, const OutputName& name, const std::string& format,
                                     int* exit_code);

// True for a -f value some kind takes; *names lists them ("raw or y4m").
bool is_output_format(const std::string& format, std::string* names);

} // namespace qelfx

#endif
