// The colour of a qelfx run: the transfer curve, primaries and HDR peak of
// the inputs and of the output (--transfer, --primaries, --out-transfer,
// --out-primaries, --peak), handed to the effect's colour extension, and
// PNG's cICP chunk (ITU-T H.273 code points), read from input PNGs and
// written into output PNGs of a colour other than SDR sRGB. Y4M carries
// neither, so a user states them. Pure functions apart from input_colours
// (which reads regular files) and apply_colour.
#ifndef QELFX_TOOLS_COLOUR_H
#define QELFX_TOOLS_COLOUR_H

#include "QelOpenGLEffect.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qelfx {

// -1 where the command line said nothing; values are QEL_TRANSFER_* and
// QEL_PRIMARIES_*.
struct ColourOptions {
    int transfer = -1;
    int primaries = -1;
    int out_transfer = -1;
    int out_primaries = -1;
    float peak = 0.0f; // cd/m^2 of the inputs' HDR peak, 0 for the default
};

// One of the five options with its value: 1 when taken, 0 when name is no
// colour option, -1 with *error for a value outside the option's list.
int parse_colour_option(const std::string& name, const std::string& value, ColourOptions* options,
                        std::string* error);

// The four bytes of a cICP chunk.
struct Cicp {
    uint8_t primaries = 1;  // 1 BT.709, 5 BT.601 625, 6 BT.601 525, 9 BT.2020
    uint8_t transfer = 13;  // 13 sRGB, 16 PQ, 18 HLG, 8 linear
    uint8_t matrix = 0;     // RGB
    uint8_t full_range = 1;
};

// QEL values <-> code points; false for what has no counterpart.
bool cicp_of(int transfer, int primaries, Cicp* cicp);
bool colour_of(const Cicp& cicp, int* transfer, int* primaries);

// The cICP chunk of a PNG held in memory (before its first IDAT); false
// when there is none or the bytes are no PNG.
bool find_png_cicp(const uint8_t* png, size_t size, Cicp* cicp);

// Puts a cICP chunk right after IHDR of an encoded PNG (replacing none:
// the encoder writes none); false when the bytes do not start as a PNG.
bool add_png_cicp(std::vector<uint8_t>* png, const Cicp& cicp);

// Gives input i the colour of input_colours[i] (a transfer and primaries
// pair, -1 for SDR sRGB) with the options' peak, and the output the
// options' output colour (SDR sRGB when unstated), through the effect's
// colour extension; nothing at all when every colour is SDR sRGB. False
// with a reason when the library refuses.
struct InputColour {
    int transfer = -1;
    int primaries = -1;
};
bool apply_colour(IOpenGLEffect* effect, const ColourOptions& options, const std::vector<InputColour>& inputs,
                  std::string* error);

// The colour of each input path: the command line's where it stated one,
// else a PNG file's cICP chunk (regular files only: a pipe is read once),
// else SDR sRGB.
std::vector<InputColour> input_colours(const ColourOptions& options, const std::vector<std::string>& paths);

// The cICP an output PNG carries: false (none) for SDR sRGB output.
bool output_cicp(const ColourOptions& options, Cicp* cicp);

} // namespace qelfx

#endif
