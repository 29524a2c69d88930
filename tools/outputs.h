// The outputs of a qelfx run. Each kind is one writer behind FrameWriter
// (writers.h) and one row of the kind table, which is all that the choice
// of a kind (from the name's extension or -f), the usage messages and the
// frame loop read: a new kind is a new writer and a new row; the row also
// says which --depth and --chroma values the kind takes. Main thread.
#ifndef QELFX_TOOLS_OUTPUTS_H
#define QELFX_TOOLS_OUTPUTS_H

#include "output_name.h"
#include "writers.h"

#include <memory>
#include <string>

namespace qelfx {

struct OutputKind {
    const char* description;      // "a YUV4MPEG2 stream", for messages
    const char* extensions[3];    // lower case with the dot; none for standard output alone
    const char* stdout_formats[2]; // the -f values that write it to standard output; none for files alone
    bool stdout_default;          // what -o - writes without -f
    bool file_per_frame;          // an image per frame, the name numbered
    int depths[4];                // the --depth values it takes, 0 after the last
    bool takes_chroma;            // whether --chroma applies
    std::unique_ptr<FrameWriter> (*make)();
};

// The kind that -o NAME (parsed as name) and -f FORMAT (empty when not
// given) ask for; null after a usage message, with *exit_code set.
const OutputKind* choose_output_kind(const std::string& target, const OutputName& name, const std::string& format,
                                     int* exit_code);

// 0 when kind takes depth (0: unstated) and chroma (empty: unstated), else
// the exit code after the usage message.
int check_output_options(const OutputKind& kind, int depth, const std::string& chroma);

// True for a -f value some kind takes; *names lists them ("raw, rgba or
// y4m").
bool is_output_format(const std::string& format, std::string* names);

} // namespace qelfx

#endif
