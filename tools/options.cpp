/*
 * Turns the command line into an Options and works out the value of a host parameter at a given
 * frame. parse_options walks the arguments once: it deals with flags and --preview itself and
 * passes each option that takes a value to apply_option, which tries the colour options first and
 * leaves what it does not know to apply_param_option. The first error ends the walk, its exit code
 * handed back up through the returns. Checks that involve several options wait until the walk is
 * over, since options may come in any order. Param::evaluate relies on the keys parse_param has
 * checked: at least one, with frames strictly rising.
 */
#include "options.h"

#include "console.h"
#include "example_shaders.h"
#include "image_io.h"
#include "outputs.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace qelfx {

// The text holds percent signs, as in seq-%03d.png and %%, so it has to be printed as plain text
// and not as a printf format. It also states defaults and limits that the code keeps elsewhere,
// such as the quality range and the preview port, which must be changed together with it.
const char kUsage[] =
    "usage: qelfx -s SHADER [--size WxH] [--float NAME=V] [--int NAME=V]\n"
    "             [--vec2 NAME=A,B] [--vec3 NAME=A,B,C] [--vec4 NAME=A,B,C,D]\n"
    "             [--frame-param NAME] [--time-param NAME] [--frames N]\n"
    "             [--first-frame N] [--frames-in-flight 1|2|3]\n"
    "             [--matrix 601|709|2020] [--range limited|full]\n"
    "             [--transfer T] [--primaries P] [--out-transfer T]\n"
    "             [--out-primaries P] [--peak N]\n"
    "             [-o OUTPUT] [-f rgba|rgba64le|y4m] [--depth 8|10|12|16]\n"
    "             [--chroma 420|422|444|mono] [--quality Q] [--force] [--progress]\n"
    "             [--verbose] [--watch | --preview [PORT] [--listen ADDR]] INPUT...\n"
    "       qelfx --describe -s SHADER [--size WxH]\n"
    "       qelfx --info | --version | --help\n"
    "\n"
    "Runs the GLSL snippet file SHADER on up to six inputs: PNG and JPEG images,\n"
    "numbered image sequences (seq-%03d.png), PNG streams (PNG images one after\n"
    "another, as ffmpeg's image2pipe writes them) and YUV4MPEG2 streams (.y4m,\n"
    "4:2:0, 4:2:2, 4:4:4 or mono of 8, 10, 12 or 16 bits, and 8-bit 4:4:4 with\n"
    "alpha); '-' reads any of them from standard input. Streams and sequences\n"
    "are processed frame by frame until the shortest ends; an image beside them\n"
    "is held for every frame. The output size defaults to the first input's\n"
    "size.\n"
    "\n"
    "  -s, --shader SHADER  the snippet file (vec4 FUNCNAME(vec2 tc), INPUT...), or\n"
    "                       a gl-transitions, Shadertoy (one pass) or ISF (one\n"
    "                       pass) file: ISF when named .fs or .isf or opening\n"
    "                       with a JSON comment, Shadertoy when it defines\n"
    "                       mainImage, gl-transitions when it defines vec4\n"
    "                       transition(vec2) and no FUNCNAME; the parameters it\n"
    "                       declares take their defaults unless an option sets\n"
    "                       them\n"
    "  --describe           print the shader's form and declared parameters\n"
    "  --size WxH           output size\n"
    "  --float NAME=V, --int NAME=V, --vec2 NAME=A,B, --vec3 NAME=A,B,C,\n"
    "  --vec4 NAME=A,B,C,D  a host parameter, read in the shader as PREFIX(NAME);\n"
    "                       V@N,V@M,... gives values at frames N, M (from 0),\n"
    "                       linear in between, held outside\n"
    "  --frame-param NAME   a float parameter holding the frame number (from 0)\n"
    "  --time-param NAME    a float parameter holding the time in seconds (from\n"
    "                       the first stream's frame rate, else 25 frames a second)\n"
    "  --frames N           at most N frames\n"
    "  --first-frame N      the frame number that keyed values, --frame-param and\n"
    "                       --time-param see first (default 0), so that a clip cut\n"
    "                       upstream keeps its ramps where they were\n"
    "  --frames-in-flight N  frames on their way at once (default 2): the next\n"
    "                       is read and the last written while one renders; 1\n"
    "                       takes them one at a time\n"
    "  --matrix M, --range R  decode (and encode) Y'CbCr with Rec. 601, 709 or\n"
    "                       2020 and limited or full range, whatever the stream\n"
    "                       says; unstated, the matrix is Rec. 709 from 1280 wide\n"
    "                       or 720 high, Rec. 601 below\n"
    "  --transfer T, --primaries P  the inputs' curve (sdr, pq, hlg or linear)\n"
    "                       and primaries (709, 601, 601-525 or 2020); unstated,\n"
    "                       a PNG's cICP chunk, else sdr and 709. Y4M states\n"
    "                       neither\n"
    "  --out-transfer T, --out-primaries P  the output's, the same values\n"
    "                       (default sdr and 709); an HDR input into an SDR\n"
    "                       output is tone-mapped, and PNG outputs of another\n"
    "                       colour carry a cICP chunk\n"
    "  --peak N             the inputs' HDR peak in cd/m^2 (default 1000; for\n"
    "                       HLG the display peak, of the output too)\n"
    "  -o, --output OUTPUT  .png, .jpg/.jpeg or .y4m; image names with several\n"
    "                       frames need a number such as out-%04d.png (from 1, or\n"
    "                       from a sequence input's first number; %% is a percent\n"
    "                       sign); '-' writes raw RGBA frames to standard output.\n"
    "                       A single image name takes a stream of one frame.\n"
    "                       Default: out.png, or out-%04d.png for several frames\n"
    "  -f, --format F       rgba (or raw), rgba64le or y4m: the format of -o -\n"
    "                       (rgba by default) or of an output whose name says\n"
    "                       none (/dev/null, a FIFO); rgba64le is 16-bit RGBA\n"
    "  --depth D            bits a sample of the output: 8, 10, 12 or 16 for\n"
    "                       .y4m, 8 or 16 for .png; by default a .y4m keeps the\n"
    "                       first stream's depth and a .png is 16-bit when an\n"
    "                       input has more than 8 bits or the output is HDR\n"
    "  --chroma C           420, 422, 444 or mono: the chroma format of a .y4m\n"
    "                       output (default: the first stream's, else 420)\n"
    "  --quality Q          JPEG quality, 1 to 100 (default 90)\n"
    "  --force              replace write-protected output files\n"
    "  --progress           show the progress line even when standard error is\n"
    "                       not a terminal\n"
    "  --verbose            also show the GL capability report\n"
    "  --watch              render again whenever the shader or an input file\n"
    "                       changes, until Ctrl-C; a shader that fails keeps the\n"
    "                       last good output\n"
    "  --preview [PORT]     show the frame on a local web page (port 8470 unless\n"
    "                       given, 0 for any free one) with a control for each\n"
    "                       parameter, rendered again on every change; no -o\n"
    "  --listen ADDR        the address the preview page binds (default\n"
    "                       127.0.0.1, this machine only)\n"
    "  --info               print the GL capability report and exit\n"
    "  --version            print the versions of qelfx and the library\n";

// Writes values as floats and int_value as the rounded first component, whatever the parameter's
// kind. A keyed parameter needs at least one key, since the ends of the list are read without a
// test for an empty one.
void Param::evaluate(long n, double fps)
{
    double v[4] = { 0, 0, 0, 0 };
    if (source == FRAME_NUMBER) {
        v[0] = double(n);
    } else if (source == TIME) {
        // Frame 50 at 25 frames a second gives 2.0. The other three components stay 0, as they do
        // for a frame number.
        v[0] = double(n) / fps;
    } else if (keys.size() == 1 || n <= keys.front().frame) {
        // A lone key is a constant, so it is used for frames after its own as well as before.
        std::copy(keys.front().values, keys.front().values + 4, v);
    } else if (n >= keys.back().frame) {
        std::copy(keys.back().values, keys.back().values + 4, v);
    } else {
        // The branches above leave n strictly between the first and last key's frames, so the
        // search can start at the second key and must stop by the last one without a bounds test.
        size_t k = 1;
        while (keys[k].frame < n) {
            ++k;
        }
        const Key& a = keys[k - 1];
        const Key& b = keys[k];
        // Rising frames make the divisor at least 1. With keys 0@0,1@120, frame 30 gives t =
        // 30/120 = 0.25 and so the value 0.25; on a later key's own frame t is 1 and that key's
        // value comes out.
        const double t = double(n - a.frame) / double(b.frame - a.frame);
        for (int i = 0; i < 4; ++i) {
            v[i] = a.values[i] + (b.values[i] - a.values[i]) * t;
        }
    }
    for (int i = 0; i < 4; ++i) {
        values[i] = float(v[i]);
    }
    // Clamped first, so that the rounded number fits an int. Halves round away from zero: an
    // integer ramp 0@0,5@2 is 2.5 at frame 1 and becomes 3. It starts from the double, before the
    // narrowing to float above.
    int_value = int(std::lround(std::min(std::max(v[0], -2147483648.0), 2147483647.0)));
}

namespace {

bool parse_float(const std::string& text, float* value)
{
    // Without this an empty text would pass as 0, because strtof would leave end on the terminator
    // and the test for leftover characters would find none.
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    // strtof also reads "inf" and "nan" as numbers; the infinity test and v != v, true only of
    // NaN, refuse them. "1.5x" fails because end stops at the x. The result is stored only on
    // success.
    float v = strtof(text.c_str(), &end);
    // Underflow (1e-40 is a denormal, 1e-50 becomes 0) is a fine value;
    // overflow to infinity is not.
    if (*end != '\0' || std::isinf(v) || v != v) {
        return false;
    }
    *value = v;
    return true;
}

bool parse_int(const std::string& text, int* value)
{
    if (text.empty()) {
        return false;
    }
    // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would make
    // a good number fail.
    errno = 0;
    char* end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    // Both overflow tests are needed: 3000000000 fits a 64-bit long and is caught by the
    // comparison, while a 32-bit long reports it through ERANGE. The lowest int is written as a
    // subtraction because 2147483648 itself does not fit a 32-bit long.
    if (*end != '\0' || errno == ERANGE || v < -2147483647L - 1 || v > 2147483647L) {
        return false;
    }
    *value = static_cast<int>(v);
    return true;
}

// NAME=V or NAME=A,B,... with count numbers; or keys V@N,V@M,... (each
// key count numbers, the last followed by @ and a frame number), frames
// rising.
bool parse_param(Param::Kind kind, const std::string& text, Param* param, std::string* error)
{
    // Both tables are indexed by Param::Kind, so their order has to follow the enum's.
    static const char* const kKindNames[] = { "--float", "--int", "--vec2", "--vec3", "--vec4" };
    static const int kCounts[] = { 1, 1, 2, 3, 4 };
    const int count = kCounts[kind];
    // The message is put together before anything is checked, so that each failure below can
    // simply return false. It is therefore set on success too, and the caller must go by the
    // return value.
    size_t equals = text.find('=');
    *error = std::string(kKindNames[kind]) + " \"" + text + "\": expected NAME=";
    *error += kind == Param::INT ? "an integer" : count == 1 ? "a number" : std::to_string(count) + " numbers";
    *error += count > 1 ? " separated by commas" : "";
    *error += ", or values at frames such as ";
    *error += count == 1 ? "0@0,1@120" : count == 2 ? "0,0@0,1,1@120" : "...@0,...@120";
    // Refuses a text without "=" and one with an empty name, such as "=1".
    if (equals == std::string::npos || equals == 0) {
        return false;
    }
    param->kind = kind;
    param->name = text.substr(0, equals);
    param->keys.clear();
    // Empty pieces are kept, so "a=1,,2" yields "1", "" and "2", and the number parsers then
    // refuse the empty one instead of the numbers closing up. Even "a=" yields one empty field,
    // which is why fields.back() can be read below.
    std::vector<std::string> fields;
    size_t start = equals + 1;
    for (;;) {
        size_t comma = text.find(',', start);
        fields.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    // Whole keys only: for --vec2, "0,0@0,1,1@120" splits at its commas into four fields, two keys
    // of two numbers, while three fields fail.
    if (fields.size() % size_t(count) != 0) {
        return false;
    }
    // The last field decides for the whole list whether it is keyed; the loop then holds the other
    // fields to that.
    const bool keyed = fields.back().find('@') != std::string::npos;
    for (size_t k = 0; k < fields.size(); k += size_t(count)) {
        Param::Key key = { 0, { 0, 0, 0, 0 } };
        for (int i = 0; i < count; ++i) {
            std::string field = fields[k + size_t(i)];
            const size_t at = field.find('@');
            // In a keyed list the "@" must stand on the last number of each key and nowhere else;
            // in a plain one it may not appear. So "0,0@0,1,1" fails for --vec2: its last field
            // has no "@", but its second has.
            if ((at != std::string::npos) != (keyed && i == count - 1)) {
                return false;
            }
            if (at != std::string::npos) {
                int frame = 0;
                // Frames must rise strictly, so "0@5,1@5" is refused: evaluate divides by the
                // distance between neighbouring keys and searches them in order. As the field is
                // cut at its first "@", "1@2@3" leaves "2@3" here, which is no integer.
                if (!parse_int(field.substr(at + 1), &frame) || frame < 0 ||
                    (!param->keys.empty() && frame <= param->keys.back().frame)) {
                    return false;
                }
                key.frame = frame;
                field = field.substr(0, at);
            }
            // Keys of an --int must be whole numbers, so "1.5" fails; fractions arise only between
            // keys, where evaluate rounds them.
            if (kind == Param::INT) {
                int v = 0;
                if (!parse_int(field, &v)) {
                    return false;
                }
                key.values[i] = v;
            } else {
                float v = 0;
                if (!parse_float(field, &v)) {
                    return false;
                }
                key.values[i] = v;
            }
        }
        param->keys.push_back(key);
    }
    // Without frames there can be one value only. This catches --float a=1,2, whose two fields
    // pass the multiple-of-count test and become two keys.
    if (!keyed && param->keys.size() != 1) {
        return false;
    }
    // Fills in the values of frame 0, so that the parameter holds usable numbers as soon as it is
    // parsed. The rate matters only to time parameters, which do not come this way.
    param->evaluate(0, 25.0);
    return true;
}

bool parse_size(const std::string& text, int* width, int* height)
{
    // Splits at the first x; in "640x360x2" the second part becomes "360x2" and fails the digit
    // test.
    size_t x = text.find('x');
    if (x == std::string::npos) {
        return false;
    }
    const std::string w = text.substr(0, x), h = text.substr(x + 1);
    for (const std::string& part : { w, h }) {
        // Digits alone rule out signs and spaces, and at most five of them keep atoi within an
        // int, where its behaviour is defined.
        if (part.empty() || part.size() > 5 || part.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
    }
    *width = atoi(w.c_str());
    *height = atoi(h.c_str());
    // The numbers are already stored when their range is tested, so after a false return they may
    // be out of range and must not be used.
    return *width >= 1 && *height >= 1 && *width <= kMaxImageDimension &&
           *height <= kMaxImageDimension;
}

// Empty for the default port.
bool parse_port(const std::string& text, int* port)
{
    // Both a bare --preview and "--preview=" arrive here with an empty text.
    if (text.empty()) {
        *port = kDefaultPreviewPort;
        return true;
    }
    // The digit test keeps the port from being negative, which matters because check_watch_options
    // takes a negative port to mean no preview. 0 passes and 65536 does not.
    int value = -1;
    if (text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos || !parse_int(text, &value) ||
        value > 65535) {
        return false;
    }
    *port = value;
    return true;
}

// --watch and --preview read their files again on every change: standard
// input cannot be read twice.
int check_watch_options(const Options& options)
{
    // Port 0 is a valid request for any free port, so the test has to be >= 0 and not > 0.
    const bool preview = options.preview_port >= 0;
    const std::string option = preview ? "--preview" : "--watch";
    if (preview && options.watch) {
        return usage_error("--watch and --preview: the preview renders again on every change itself");
    }
    if (preview && options.output_given) {
        return usage_error("--preview shows its frames on the page and writes no output: leave out -o");
    }
    // Inputs are compared as whole names: "-" is standard input, while a file such as "./-"
    // passes.
    if ((preview || options.watch) && std::count(options.inputs.begin(), options.inputs.end(), "-")) {
        return usage_error(option + " reads its inputs again on every change: '-' cannot be read twice");
    }
    // The default address stands for an option that was not given; if the default changes, this
    // text must change with it.
    if (!preview && options.listen != "127.0.0.1") {
        return usage_error("--listen is the address of --preview's page");
    }
    return 0;
}

// Must list each option that apply_option or its helpers handle: parse_options reports a name
// missing here as unknown before trying it. The reverse matters as well, since a listed name that
// nobody handles ends up in apply_param_option and is parsed there as a --vec4.
bool takes_value(const std::string& name)
{
    static const char* const kWithValue[] = { "-s",        "--shader",      "--size",       "--float",
                                              "--int",     "--vec2",        "--vec3",       "--vec4",
                                              "-o",        "--output",      "-f",           "--format",
                                              "--quality", "--frame-param", "--time-param", "--matrix",
                                              "--range",   "--frames",      "--first-frame", "--transfer",
                                              "--primaries", "--out-transfer", "--out-primaries", "--peak",
                                              "--listen",  "--depth",       "--chroma", "--frames-in-flight" };
    for (const char* option : kWithValue) {
        if (name == option) {
            return true;
        }
    }
    return false;
}

// A host parameter option: --float and its kin, --frame-param, --time-param.
int apply_param_option(const std::string& name, const std::string& value, Options* options)
{
    Param param;
    if (name == "--frame-param" || name == "--time-param") {
        param.kind = Param::FLOAT;
        param.source = name == "--frame-param" ? Param::FRAME_NUMBER : Param::TIME;
        param.name = value;
        // evaluate takes these values from the frame number and never looks at the key; the single
        // zero key keeps the list from being empty, as for the other parameters.
        param.keys.push_back(Param::Key{ 0, { 0, 0, 0, 0 } });
    } else {
        // VEC4 is what remains after the other names and is not tested for, so a new option has to
        // be handled before this point.
        const Param::Kind kind = name == "--float" ? Param::FLOAT
                                 : name == "--int" ? Param::INT
                                 : name == "--vec2" ? Param::VEC2
                                 : name == "--vec3" ? Param::VEC3
                                                    : Param::VEC4;
        std::string error;
        if (!parse_param(kind, value, &param, &error)) {
            return usage_error(error);
        }
    }
    // Parameters are added in command-line order, and a repeated name is not merged here: it gives
    // two entries.
    options->params.push_back(param);
    return 0;
}

// One option with its value; 0 or the exit code of a usage error.
int apply_option(const std::string& name, const std::string& value, Options* options)
{
    std::string colour_error;
    // 0 means the name is no colour option and the tests below go on; a negative result is a bad
    // value, with its message, and a positive one means the option has been dealt with.
    const int colour = parse_colour_option(name, value, &options->colour, &colour_error);
    if (colour != 0) {
        return colour < 0 ? usage_error(colour_error) : 0;
    }
    if (name == "--listen") {
        options->listen = value;
    } else if (name == "-s" || name == "--shader") {
        options->shader = resolve_example_shader(value, running_program_path());
    } else if (name == "--size") {
        if (!parse_size(value, &options->width, &options->height)) {
            return usage_error("--size \"" + value + "\": expected WxH, each 1 to " +
                               std::to_string(kMaxImageDimension));
        }
    } else if (name == "-o" || name == "--output") {
        options->output = value;
        // Records that the option was given, whatever its value, for check_watch_options to refuse
        // it beside --preview.
        options->output_given = true;
    } else if (name == "-f" || name == "--format") {
        std::string formats;
        if (!is_output_format(value, &formats)) {
            return usage_error(name + " \"" + value + "\": expected " + formats);
        }
        options->format = value;
    } else if (name == "--quality") {
        // The number goes straight into the options and its range is tested afterwards, so a
        // refused value such as 101 stays there; the error returned ends the parse.
        if (!parse_int(value, &options->quality) || options->quality < 1 || options->quality > 100) {
            return usage_error("--quality \"" + value + "\": expected 1 to 100");
        }
    } else if (name == "--frames" || name == "--first-frame") {
        int number = 0;
        // --frames is a count and needs at least 1; --first-frame is a frame number, and those
        // start at 0. Both share the parsing, and the assignment below picks the field by name.
        const int least = name == "--frames" ? 1 : 0;
        if (!parse_int(value, &number) || number < least) {
            return usage_error(name + " \"" + value + "\": expected a whole number from " + std::to_string(least));
        }
        (name == "--frames" ? options->max_frames : options->first_frame) = number;
    } else if (name == "--frames-in-flight") {
        // Compared as text, so "02" and "+2" are refused, and atoi can only meet one of the
        // accepted spellings. --matrix and --depth work the same way.
        if (value != "1" && value != "2" && value != "3") {
            return usage_error("--frames-in-flight \"" + value + "\": expected 1, 2 or 3");
        }
        options->frames_in_flight = atoi(value.c_str());
    } else if (name == "--matrix") {
        if (value != "601" && value != "709" && value != "2020") {
            return usage_error("--matrix \"" + value + "\": expected 601, 709 or 2020");
        }
        options->matrix = atoi(value.c_str());
    } else if (name == "--depth") {
        if (value != "8" && value != "10" && value != "12" && value != "16") {
            return usage_error("--depth \"" + value + "\": expected 8, 10, 12 or 16");
        }
        options->depth = atoi(value.c_str());
    } else if (name == "--chroma") {
        if (value != "420" && value != "422" && value != "444" && value != "mono") {
            return usage_error("--chroma \"" + value + "\": expected 420, 422, 444 or mono");
        }
        options->chroma = value;
    } else if (name == "--range") {
        if (value != "limited" && value != "full") {
            return usage_error("--range \"" + value + "\": expected limited or full");
        }
        options->range = value == "full" ? 1 : 0;
    } else {
        return apply_param_option(name, value, options);
    }
    return 0;
}

} // namespace

// Returns 0, or the exit code of the first usage error, with the options before it already
// applied. Nothing is reset here, so *options should come in holding its defaults.
int parse_options(int argc, char** argv, Options* options)
{
    bool only_inputs = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A lone "-" is standard input and not an option. Empty arguments also count as inputs,
        // which keeps arg[0] and the option tests below to real text.
        if (only_inputs || arg == "-" || arg.empty() || arg[0] != '-') {
            options->inputs.push_back(arg);
            continue;
        }
        if (arg == "--") {
            // After "--" whatever follows is an input, which lets a file name begin with a dash.
            only_inputs = true;
            continue;
        }
        if (arg == "--progress") {
            options->progress = true;
            continue;
        }
        if (arg == "--verbose") {
            options->verbose = true;
            continue;
        }
        if (arg == "--force" || arg == "--describe") {
            (arg == "--force" ? options->force : options->describe) = true;
            continue;
        }
        if (arg == "--watch") {
            options->watch = true;
            continue;
        }
        if (arg == "--preview" || arg.compare(0, 10, "--preview=") == 0) {
            // The port is optional: a number right after the option is it.
            std::string port = arg.size() > 10 ? arg.substr(10) : "";
            // The next argument is taken as the port when it consists of digits alone; the test
            // for an empty one is needed because its span and length are both 0. An input named
            // "123" right after --preview would thus be the port; "--preview=" or "--" between
            // them keeps it an input.
            if (arg == "--preview" && i + 1 < argc && argv[i + 1][0] != '\0' &&
                strspn(argv[i + 1], "0123456789") == strlen(argv[i + 1])) {
                port = argv[++i];
            }
            if (!parse_port(port, &options->preview_port)) {
                return usage_error("--preview " + port + ": expected a port number from 0 to 65535");
            }
            continue;
        }
        // Always an error at this point, even as the sole argument, so a caller that supports
        // these options has to deal with them before calling.
        if (arg == "--info" || arg == "--help" || arg == "-h" || arg == "--version") {
            return usage_error(arg + " stands alone");
        }
        // Options with a value: "--opt VALUE" or "--opt=VALUE".
        std::string name = arg, value;
        bool has_value = false;
        // The first "=" splits, so "--float=a=1" becomes --float with the value "a=1". Short
        // options are not split: "-s=x" stays whole and is unknown.
        size_t equals = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
            has_value = true;
        }
        // Flags are not in the list, so "--force=1" is reported as unknown rather than taken as
        // --force.
        if (!takes_value(name)) {
            return usage_error("unknown option " + arg);
        }
        // A flag of its own, because a value may be empty: "--output=" passes an empty text and
        // does not swallow the next argument.
        if (!has_value) {
            if (i + 1 >= argc) {
                return usage_error(name + " needs a value");
            }
            // Taken whatever it looks like, so that "-o -" works and its dash does not become an
            // input.
            value = argv[++i];
        }
        if (int code = apply_option(name, value, options)) {
            return code;
        }
    }
    // These wait for the end of the loop because the shader, inputs and --describe may come in any
    // order. Describing a shader needs no input, but it does need the shader.
    if (options->shader.empty()) {
        return usage_error("no shader given (-s SHADER)");
    }
    if (options->inputs.empty() && !options->describe) {
        return usage_error("no input given");
    }
    if (static_cast<int>(options->inputs.size()) > kMaxInputs) {
        return usage_error("at most " + std::to_string(kMaxInputs) + " inputs");
    }
    return check_watch_options(*options);
}

} // namespace qelfx
