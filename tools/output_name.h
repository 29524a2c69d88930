// Output names with one frame-number conversion, which also name the
// numbered input sequences: prefix, number, suffix. The name is never
// handed to a printf-style function.
#ifndef QELFX_TOOLS_OUTPUT_NAME_H
#define QELFX_TOOLS_OUTPUT_NAME_H

#include <string>

namespace qelfx {

// An output name. With a conversion it is prefix + frame number (padded to
// width, with zeros when zero_pad) + suffix; without one, prefix alone.
struct OutputName {
    bool raw_stdout = false;
    bool numbered = false;
    std::string prefix;
    std::string suffix;
    int width = 0;
    bool zero_pad = false;

    std::string for_frame(long frame) const;
};

// A name without '%' is taken as it is. A name with '%' must hold exactly
// one conversion %d with an optional 0 flag and a width of at most two
// digits (%04d), and may hold %% for a percent sign; nothing else. The name
// is never handed to a printf-style function.
bool parse_output_name(const std::string& text, OutputName* out, std::string* error);

} // namespace qelfx

#endif
