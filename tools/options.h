// The qelfx command line: the options a run takes, the host parameters
// (constant, keyed over frames, or the frame number and time), and the
// output name with its one frame-number conversion. Parsing reports its own
// usage errors; nothing here opens a file.
#ifndef QELFX_TOOLS_OPTIONS_H
#define QELFX_TOOLS_OPTIONS_H

#include "colour.h"

#include <string>
#include <vector>

namespace qelfx {

const int kMaxInputs = 6;

// The --help text.
extern const char kUsage[];

struct Param {
    enum Kind { FLOAT, INT, VEC2, VEC3, VEC4 } kind;
    enum Source { VALUES, FRAME_NUMBER, TIME } source = VALUES;
    std::string name;
    struct Key {
        long frame;
        double values[4];
    };
    // In frame order; one key without a frame for a constant.
    std::vector<Key> keys;
    float values[4] = {};
    int int_value = 0;

    bool animated() const { return source != VALUES || keys.size() > 1; }

    // values / int_value at frame n (from 0), fps for the time.
    void evaluate(long n, double fps);
};

struct Options {
    std::string shader;
    int width = 0;
    int height = 0;
    std::vector<Param> params;
    std::string output;
    bool output_given = false;
    std::string format; // -f
    int quality = 90;
    int matrix = -1; // 601, 709, 2020 or -1 from the stream
    int range = -1;  // 0 limited, 1 full, -1 from the stream
    int depth = 0;   // --depth: bits a sample of the output, 0 from the inputs
    std::string chroma; // --chroma: 420, 422, 444 or mono; empty from the stream
    bool progress = false;
    bool verbose = false;
    bool force = false; // replace write-protected outputs
    bool describe = false; // --describe: print what the shader declares
    long max_frames = -1; // --frames, -1 for all
    long first_frame = 0; // --first-frame: the number parameters see first
    int frames_in_flight = 2; // --frames-in-flight: 1 renders one frame at a time
    std::vector<std::string> inputs;
    ColourOptions colour; // --transfer, --primaries, --out-*, --peak
    bool watch = false;     // render again on every change of the files
    int preview_port = -1;  // --preview: the page's port (0 any free one), -1 without
    std::string listen = "127.0.0.1"; // --listen: the preview's address
};

// --preview's port when none is given.
const int kDefaultPreviewPort = 8470;

// 0 when the options are complete, otherwise the exit code (usage errors
// are reported here).
int parse_options(int argc, char** argv, Options* options);

} // namespace qelfx

#endif
