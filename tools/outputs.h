// The outputs of a qelfx run. Each kind is one writer behind FrameWriter
// (writers.h) and one row of the kind table, which is all that the choice
// of a kind (from the name's extension or -f), the usage messages and the
// frame loop read: a new kind is a new writer and a new row. A kind whose
// frames are deeper than the effect renders is not offered: the command
// line refuses it by name. Main thread.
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
    const char* stdout_format;    // the -f value that writes it to standard output, or null
    bool stdout_default;          // what -o - writes without -f
    bool file_per_frame;          // an image per frame, the name numbered
    int channel_bits;             // of the frames it takes: 8 (frame) or 16 (frame16)
    std::unique_ptr<FrameWriter> (*make)();
};

// The kind that -o NAME (parsed as name) and -f FORMAT (empty when not
// given) ask for; null after a usage message, with *exit_code set.
const OutputKind* choose_output_kind(const std::string& target, const OutputName& name, const std::string& format,
                                     int* exit_code);

// True for a -f value some offered kind takes; *names lists them ("raw or
// y4m"), and says why when format names a kind not offered.
bool is_output_format(const std::string& format, std::string* names);

} // namespace qelfx

#endif
