// qelfx: a command-line host of the effect library, using only the public
// host interface through the factory, as a host would.
//
//   qelfx -s SHADER [options] INPUT...   runs the snippet file SHADER on up
//                  to six inputs (PNG images and sequences, YUV4MPEG2
//                  streams) and writes PNG or JPEG files, a YUV4MPEG2 stream
//                  or raw RGBA frames
//   qelfx --info   brings the engine up and prints its GL capability report
//                  to standard output
//
// Exit codes: 0 success, 1 a file cannot be read or written or the effect
// fails, 2 bad usage.
#include "QelOpenGLEffect.h"
#include "QelOpenGLEffectYCbCr.h"
#include "example_shaders.h"
#include "image_io.h"
#include "y4m.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

const int kExitOk = 0;
const int kExitFailure = 1;
const int kExitUsage = 2;
const int kMaxInputs = 6;

const char kUsage[] =
    "usage: qelfx -s SHADER [--size WxH] [--float NAME=V] [--int NAME=V]\n"
    "             [--vec2 NAME=A,B] [--vec3 NAME=A,B,C] [--vec4 NAME=A,B,C,D]\n"
    "             [--frame-param NAME] [--time-param NAME]\n"
    "             [--matrix 601|709|2020] [--range limited|full]\n"
    "             [-o OUTPUT] [-f raw|y4m] [--quality Q] [--progress] [--verbose]\n"
    "             INPUT...\n"
    "       qelfx --info | --version | --help\n"
    "\n"
    "Runs the GLSL snippet file SHADER on up to six inputs: PNG images, numbered\n"
    "PNG sequences (seq-%03d.png) and YUV4MPEG2 streams (.y4m, 8-bit 4:2:0,\n"
    "4:2:2, 4:4:4 or mono), '-' for a PNG or a stream on standard input. Streams\n"
    "and sequences are processed frame by frame until the shortest ends; a PNG\n"
    "beside them is held for every frame. The output size defaults to the first\n"
    "input's size.\n"
    "\n"
    "  -s, --shader SHADER  the snippet file (vec4 FUNCNAME(vec2 tc), INPUT...)\n"
    "  --size WxH           output size\n"
    "  --float NAME=V, --int NAME=V, --vec2 NAME=A,B, --vec3 NAME=A,B,C,\n"
    "  --vec4 NAME=A,B,C,D  a host parameter, read in the shader as PREFIX(NAME);\n"
    "                       V@N,V@M,... gives values at frames N, M (from 0),\n"
    "                       linear in between, held outside\n"
    "  --frame-param NAME   a float parameter holding the frame number (from 0)\n"
    "  --time-param NAME    a float parameter holding the time in seconds (from\n"
    "                       the first stream's frame rate, else 25 frames a second)\n"
    "  --matrix M, --range R  decode (and encode) Y'CbCr with Rec. 601, 709 or\n"
    "                       2020 and limited or full range, whatever the stream\n"
    "                       says; unstated, the matrix is Rec. 709 from 1280 wide\n"
    "                       or 720 high, Rec. 601 below\n"
    "  -o, --output OUTPUT  .png, .jpg/.jpeg or .y4m; image names with several\n"
    "                       frames need a number such as out-%04d.png (from 1, or\n"
    "                       from a sequence input's first number; %% is a percent\n"
    "                       sign); '-' writes raw RGBA frames to standard output.\n"
    "                       Default: out.png, or out-%04d.png for several frames\n"
    "  -f, --format F       with -o -: raw (the default) or y4m\n"
    "  --quality Q          JPEG quality, 1 to 100 (default 90)\n"
    "  --progress           show the progress line even when standard error is\n"
    "                       not a terminal\n"
    "  --verbose            also show the GL capability report\n"
    "  --info               print the GL capability report and exit\n"
    "  --version            print the versions of qelfx and the library\n";

// Where the library's log goes: standard error, except for --info, whose
// whole output is the log. While the engine comes up its messages (the
// capability report) are held back and shown only with --verbose or when
// the bring-up fails.
FILE* g_log_stream = stderr;
bool g_hold_log = false;
std::vector<std::string> g_held_log;
// A progress line without its line feed is on the terminal: a message must
// start on a fresh line.
bool g_progress_line_open = false;
bool g_verbose = false;

void append_utf8(std::string& out, unsigned c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c <= 0x10FFFF) {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += "\xEF\xBF\xBD";
    }
}

void end_progress_line()
{
    if (g_progress_line_open) {
        fputc('\n', stderr);
        g_progress_line_open = false;
    }
}

void write_log_text(const std::string& text)
{
    if (g_log_stream == stderr) {
        end_progress_line();
    }
    fwrite(text.data(), 1, text.size(), g_log_stream);
    fflush(g_log_stream);
}

void release_held_log(bool show)
{
    g_hold_log = false;
    if (show) {
        for (const std::string& text : g_held_log) {
            write_log_text(text);
        }
    }
    g_held_log.clear();
}

// Messages of qelfx itself; they carry their own line feed.
void error_message(const std::string& text)
{
    end_progress_line();
    fprintf(stderr, "qelfx: %s\n", text.c_str());
}

int usage_error(const std::string& text)
{
    error_message(text);
    fprintf(stderr, "Try 'qelfx --help'.\n");
    return kExitUsage;
}

int print_info()
{
    g_log_stream = stdout;
    IOpenGLEffectEngine* engine = nullptr;
    int32_t result = QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(&engine);
    fflush(stdout);
    if (result != 0 || !engine) {
        fprintf(stderr, "qelfx: no OpenGL effect engine (0x%x)\n", static_cast<unsigned>(result));
        return kExitFailure;
    }
    engine->Release();
    return kExitOk;
}

// ---------------------------------------------------------------------------
// Command line.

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
    void evaluate(long n, double fps)
    {
        double v[4] = { 0, 0, 0, 0 };
        if (source == FRAME_NUMBER) {
            v[0] = double(n);
        } else if (source == TIME) {
            v[0] = double(n) / fps;
        } else if (keys.size() == 1 || n <= keys.front().frame) {
            std::copy(keys.front().values, keys.front().values + 4, v);
        } else if (n >= keys.back().frame) {
            std::copy(keys.back().values, keys.back().values + 4, v);
        } else {
            size_t k = 1;
            while (keys[k].frame < n) {
                ++k;
            }
            const Key& a = keys[k - 1];
            const Key& b = keys[k];
            const double t = double(n - a.frame) / double(b.frame - a.frame);
            for (int i = 0; i < 4; ++i) {
                v[i] = a.values[i] + (b.values[i] - a.values[i]) * t;
            }
        }
        for (int i = 0; i < 4; ++i) {
            values[i] = float(v[i]);
        }
        int_value = int(std::lround(std::min(std::max(v[0], -2147483648.0), 2147483647.0)));
    }
};

// An output name. With a conversion it is prefix + frame number (padded to
// width, with zeros when zero_pad) + suffix; without one, prefix alone.
struct OutputName {
    bool raw_stdout = false;
    bool numbered = false;
    std::string prefix;
    std::string suffix;
    int width = 0;
    bool zero_pad = false;

    std::string for_frame(long frame) const
    {
        if (!numbered) {
            return prefix;
        }
        std::string digits = std::to_string(frame);
        if (static_cast<int>(digits.size()) < width) {
            digits.insert(0, size_t(width) - digits.size(), zero_pad ? '0' : ' ');
        }
        return prefix + digits + suffix;
    }
};

// A name without '%' is taken as it is. A name with '%' must hold exactly
// one conversion %d with an optional 0 flag and a width of at most two
// digits (%04d), and may hold %% for a percent sign; nothing else. The name
// is never handed to a printf-style function.
bool parse_output_name(const std::string& text, OutputName* out, std::string* error)
{
    *out = OutputName();
    if (text == "-") {
        out->raw_stdout = true;
        return true;
    }
    if (text.empty()) {
        *error = "empty output name";
        return false;
    }
    std::string* part = &out->prefix;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            *part += text[i];
            continue;
        }
        size_t j = i + 1;
        if (j < text.size() && text[j] == '%') {
            *part += '%';
            i = j;
            continue;
        }
        bool zero = false;
        if (j < text.size() && text[j] == '0') {
            zero = true;
            ++j;
        }
        int width = 0, width_digits = 0;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9' && width_digits < 3) {
            width = width * 10 + (text[j] - '0');
            ++width_digits;
            ++j;
        }
        if (j >= text.size() || text[j] != 'd' || width_digits > 2) {
            *error = "output name \"" + text +
                     "\": only one frame-number conversion such as %d or %04d (and %% for a percent sign) "
                     "is allowed";
            return false;
        }
        if (out->numbered) {
            *error = "output name \"" + text + "\" has more than one frame-number conversion";
            return false;
        }
        out->numbered = true;
        out->zero_pad = zero;
        out->width = width;
        part = &out->suffix;
        i = j;
    }
    return true;
}

bool parse_float(const std::string& text, float* value)
{
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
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
    errno = 0;
    char* end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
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
    static const char* const kKindNames[] = { "--float", "--int", "--vec2", "--vec3", "--vec4" };
    static const int kCounts[] = { 1, 1, 2, 3, 4 };
    const int count = kCounts[kind];
    size_t equals = text.find('=');
    *error = std::string(kKindNames[kind]) + " \"" + text + "\": expected NAME=";
    *error += kind == Param::INT ? "an integer" : count == 1 ? "a number" : std::to_string(count) + " numbers";
    *error += count > 1 ? " separated by commas" : "";
    *error += ", or values at frames such as ";
    *error += count == 1 ? "0@0,1@120" : count == 2 ? "0,0@0,1,1@120" : "...@0,...@120";
    if (equals == std::string::npos || equals == 0) {
        return false;
    }
    param->kind = kind;
    param->name = text.substr(0, equals);
    param->keys.clear();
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
    if (fields.size() % size_t(count) != 0) {
        return false;
    }
    const bool keyed = fields.back().find('@') != std::string::npos;
    for (size_t k = 0; k < fields.size(); k += size_t(count)) {
        Param::Key key = { 0, { 0, 0, 0, 0 } };
        for (int i = 0; i < count; ++i) {
            std::string field = fields[k + size_t(i)];
            const size_t at = field.find('@');
            if ((at != std::string::npos) != (keyed && i == count - 1)) {
                return false;
            }
            if (at != std::string::npos) {
                int frame = 0;
                if (!parse_int(field.substr(at + 1), &frame) || frame < 0 ||
                    (!param->keys.empty() && frame <= param->keys.back().frame)) {
                    return false;
                }
                key.frame = frame;
                field = field.substr(0, at);
            }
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
    if (!keyed && param->keys.size() != 1) {
        return false;
    }
    param->evaluate(0, 25.0);
    return true;
}

bool parse_size(const std::string& text, int* width, int* height)
{
    size_t x = text.find('x');
    if (x == std::string::npos) {
        return false;
    }
    const std::string w = text.substr(0, x), h = text.substr(x + 1);
    for (const std::string& part : { w, h }) {
        if (part.empty() || part.size() > 5 || part.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
    }
    *width = atoi(w.c_str());
    *height = atoi(h.c_str());
    return *width >= 1 && *height >= 1 && *width <= qelfx::kMaxImageDimension &&
           *height <= qelfx::kMaxImageDimension;
}

enum class OutputKind { PNG, JPEG, Y4M, RAW };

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
    bool progress = false;
    bool verbose = false;
    std::vector<std::string> inputs;
};

// 0 when the options are complete, otherwise the exit code (usage errors
// are reported here).
int parse_options(int argc, char** argv, Options* options)
{
    bool only_inputs = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (only_inputs || arg == "-" || arg.empty() || arg[0] != '-') {
            options->inputs.push_back(arg);
            continue;
        }
        if (arg == "--") {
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
        if (arg == "--info" || arg == "--help" || arg == "-h" || arg == "--version") {
            return usage_error(arg + " stands alone");
        }
        // Options with a value: "--opt VALUE" or "--opt=VALUE".
        std::string name = arg, value;
        bool has_value = false;
        size_t equals = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
            has_value = true;
        }
        static const char* const kWithValue[] = { "-s",        "--shader",      "--size",       "--float",
                                                  "--int",     "--vec2",        "--vec3",       "--vec4",
                                                  "-o",        "--output",      "-f",           "--format",
                                                  "--quality", "--frame-param", "--time-param", "--matrix",
                                                  "--range" };
        bool known = false;
        for (const char* option : kWithValue) {
            known = known || name == option;
        }
        if (!known) {
            return usage_error("unknown option " + arg);
        }
        if (!has_value) {
            if (i + 1 >= argc) {
                return usage_error(name + " needs a value");
            }
            value = argv[++i];
        }
        std::string error;
        if (name == "-s" || name == "--shader") {
            options->shader = qelfx::resolve_example_shader(value, qelfx::running_program_path());
        } else if (name == "--size") {
            if (!parse_size(value, &options->width, &options->height)) {
                return usage_error("--size \"" + value + "\": expected WxH, each 1 to " +
                                   std::to_string(qelfx::kMaxImageDimension));
            }
        } else if (name == "-o" || name == "--output") {
            options->output = value;
            options->output_given = true;
        } else if (name == "-f" || name == "--format") {
            if (value != "raw" && value != "y4m") {
                return usage_error(name + " \"" + value + "\": expected raw or y4m");
            }
            options->format = value;
        } else if (name == "--quality") {
            if (!parse_int(value, &options->quality) || options->quality < 1 || options->quality > 100) {
                return usage_error("--quality \"" + value + "\": expected 1 to 100");
            }
        } else if (name == "--matrix") {
            if (value != "601" && value != "709" && value != "2020") {
                return usage_error("--matrix \"" + value + "\": expected 601, 709 or 2020");
            }
            options->matrix = atoi(value.c_str());
        } else if (name == "--range") {
            if (value != "limited" && value != "full") {
                return usage_error("--range \"" + value + "\": expected limited or full");
            }
            options->range = value == "full" ? 1 : 0;
        } else if (name == "--frame-param" || name == "--time-param") {
            Param param;
            param.kind = Param::FLOAT;
            param.source = name == "--frame-param" ? Param::FRAME_NUMBER : Param::TIME;
            param.name = value;
            param.keys.push_back(Param::Key{ 0, { 0, 0, 0, 0 } });
            options->params.push_back(param);
        } else {
            const Param::Kind kind = name == "--float" ? Param::FLOAT
                                     : name == "--int" ? Param::INT
                                     : name == "--vec2" ? Param::VEC2
                                     : name == "--vec3" ? Param::VEC3
                                                        : Param::VEC4;
            Param param;
            if (!parse_param(kind, value, &param, &error)) {
                return usage_error(error);
            }
            options->params.push_back(param);
        }
    }
    if (options->shader.empty()) {
        return usage_error("no shader given (-s SHADER)");
    }
    if (options->inputs.empty()) {
        return usage_error("no input given");
    }
    if (static_cast<int>(options->inputs.size()) > kMaxInputs) {
        return usage_error("at most " + std::to_string(kMaxInputs) + " inputs");
    }
    return 0;
}

// The output's format from -f and the name's extension; 0 or a usage error.
int output_kind(const Options& options, const OutputName& name, OutputKind* kind)
{
    if (name.raw_stdout) {
        *kind = options.format == "y4m" ? OutputKind::Y4M : OutputKind::RAW;
        return 0;
    }
    const std::string& text = options.output;
    const size_t slash = text.rfind('/');
    const size_t dot = text.rfind('.');
    std::string extension = dot == std::string::npos || (slash != std::string::npos && dot < slash)
                                ? std::string()
                                : text.substr(dot);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(tolower(c)); });
    if (extension == ".png") {
        *kind = OutputKind::PNG;
    } else if (extension == ".jpg" || extension == ".jpeg") {
        *kind = OutputKind::JPEG;
    } else if (extension == ".y4m") {
        *kind = OutputKind::Y4M;
    } else {
        return usage_error("output " + text + ": " +
                           (extension.empty() ? std::string("no extension") : "unknown extension " + extension) +
                           "; supported are .png, .jpg, .jpeg and .y4m, or - for raw RGBA (-f y4m for a "
                           "stream) on standard output");
    }
    if (!options.format.empty() && (options.format == "raw" || *kind != OutputKind::Y4M)) {
        return usage_error("-f " + options.format + " does not match the output " + text +
                           " (-f applies to -o -)");
    }
    if (*kind == OutputKind::Y4M && name.numbered) {
        return usage_error("output " + text + ": a YUV4MPEG2 stream holds every frame, it takes no frame number");
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Inputs.

struct Input {
    enum Kind { STILL, STREAM, SEQUENCE } kind = STILL;
    std::string path;
    qelfx::RgbaImage image; // a still, or the current picture of a sequence
    FILE* file = nullptr;   // a stream
    bool owns_file = false;
    qelfx::Y4mReader reader;
    qelfx::Y4mFrame frame;
    std::vector<uint8_t> grey_chroma; // chroma planes of a Cmono stream
    OutputName pattern;               // a sequence
    long first_number = 0;
    long next_number = 0;
    long frames_expected = -1; // -1 when unknown

    bool is_frame_source() const { return kind != STILL; }
    int width() const { return kind == STREAM ? reader.header().width : image.width; }
    int height() const { return kind == STREAM ? reader.header().height : image.height; }

    ~Input()
    {
        if (owns_file && file) {
            fclose(file);
        }
    }
};

bool is_regular_file(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A printf-style numbered name: the first file numbered 0 to 4, then every
// one up to the first gap (as ffmpeg reads image sequences).
bool open_sequence(const std::string& path, const OutputName& pattern, Input* input, std::string* error)
{
    input->kind = Input::SEQUENCE;
    input->pattern = pattern;
    long first = -1;
    for (long n = 0; n <= 4 && first < 0; ++n) {
        if (is_regular_file(pattern.for_frame(n))) {
            first = n;
        }
    }
    if (first < 0) {
        *error = path + ": no file of this sequence numbered 0 to 4 (such as " + pattern.for_frame(0) + ")";
        return false;
    }
    long last = first;
    while (is_regular_file(pattern.for_frame(last + 1))) {
        ++last;
    }
    input->first_number = first;
    input->next_number = first;
    input->frames_expected = last - first + 1;
    if (!qelfx::read_png_file(pattern.for_frame(first), &input->image, error)) {
        return false;
    }
    return true;
}

// False with a reason; the reason names the path. Each input is opened once,
// so pipes, /dev/stdin, FIFOs and process substitution work: the first bytes
// tell the format and are handed to the reader.
bool open_input(const std::string& path, Input* input, std::string* error)
{
    input->path = path;
    if (path != "-" && path.find('%') != std::string::npos && !is_regular_file(path)) {
        OutputName pattern;
        std::string pattern_error;
        if (parse_output_name(path, &pattern, &pattern_error) && pattern.numbered) {
            return open_sequence(path, pattern, input, error);
        }
    }
    if (path == "-") {
        input->file = stdin;
    } else {
        input->file = fopen(path.c_str(), "rb");
        if (!input->file) {
            *error = "cannot read " + path + ": " + strerror(errno);
            return false;
        }
        input->owns_file = true;
    }
    struct stat st;
    const bool have_stat = fstat(fileno(input->file), &st) == 0;
    if (have_stat && S_ISDIR(st.st_mode)) {
        *error = path + " is a directory, not a PNG image or a YUV4MPEG2 stream";
        return false;
    }
    char magic[9] = {};
    size_t got = fread(magic, 1, sizeof(magic), input->file);
    if (ferror(input->file)) {
        *error = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    const std::string sniffed(magic, got);
    static const char kPng[8] = { '\x89', 'P', 'N', 'G', '\r', '\n', '\x1A', '\n' };
    if (got >= 8 && memcmp(magic, kPng, 8) == 0) {
        std::vector<uint8_t> bytes(sniffed.begin(), sniffed.end());
        if (!qelfx::append_rest_of_stream(input->file, &bytes)) {
            *error = "cannot read " + path + ": " + strerror(errno);
            return false;
        }
        if (!qelfx::decode_png(bytes.data(), bytes.size(), &input->image, error)) {
            *error = path + ": " + *error;
            return false;
        }
        return true;
    }
    if (got < 9 || memcmp(magic, "YUV4MPEG2", 9) != 0) {
        std::string shown;
        for (char c : sniffed) {
            shown += isprint(static_cast<unsigned char>(c)) ? c : '?';
        }
        *error = path + ": neither a PNG image nor a YUV4MPEG2 stream" +
                 (got == 0 ? std::string(" (empty)") : " (starts with \"" + shown + "\")");
        return false;
    }
    input->kind = Input::STREAM;
    if (!input->reader.open(input->file, sniffed, error)) {
        *error = path + ": " + *error;
        return false;
    }
    const qelfx::Y4mHeader& h = input->reader.header();
    if (h.subsampling == qelfx::Y4mSubsampling::MONO) {
        input->grey_chroma.assign(size_t((h.width + 1) / 2) * size_t((h.height + 1) / 2), 128);
    }
    // Frames of a file whose frame headers carry no parameters; only shown.
    long header_end = input->owns_file ? ftell(input->file) : -1;
    if (header_end > 0 && have_stat && S_ISREG(st.st_mode)) {
        const double frame = double(h.frame_bytes()) + 6;
        input->frames_expected = long((double(st.st_size) - double(header_end)) / frame);
    }
    return true;
}

// What a stream's header says, with the command line's overrides: a stream
// that does not say its matrix is Rec. 709 from 1280 wide or 720 high, Rec.
// 601 below, as players assume.
struct Coding {
    qelfx::Y4mMatrix matrix;
    bool full_range;
};

Coding coding_for(const Options& options, int width, int height, qelfx::Y4mRange stated_range)
{
    Coding coding;
    if (options.matrix == 601 || options.matrix == 709 || options.matrix == 2020) {
        coding.matrix = options.matrix == 601 ? qelfx::Y4mMatrix::BT601
                        : options.matrix == 709 ? qelfx::Y4mMatrix::BT709
                                                : qelfx::Y4mMatrix::BT2020;
    } else {
        coding.matrix = width >= 1280 || height >= 720 ? qelfx::Y4mMatrix::BT709 : qelfx::Y4mMatrix::BT601;
    }
    coding.full_range = options.range >= 0 ? options.range == 1 : stated_range == qelfx::Y4mRange::FULL;
    return coding;
}

QelYCbCrDescription describe_stream(const qelfx::Y4mHeader& h, const Coding& coding)
{
    QelYCbCrDescription d = {};
    d.size = sizeof(d);
    d.width = h.width;
    d.height = h.height;
    d.matrix = coding.matrix == qelfx::Y4mMatrix::BT601   ? QEL_YCBCR_MATRIX_BT601
               : coding.matrix == qelfx::Y4mMatrix::BT709 ? QEL_YCBCR_MATRIX_BT709
                                                          : QEL_YCBCR_MATRIX_BT2020_NCL;
    d.range = coding.full_range ? QEL_YCBCR_RANGE_FULL : QEL_YCBCR_RANGE_LIMITED;
    switch (h.subsampling) {
    case qelfx::Y4mSubsampling::S444:
        d.subsampling = QEL_YCBCR_SUBSAMPLING_444;
        break;
    case qelfx::Y4mSubsampling::S422:
        d.subsampling = QEL_YCBCR_SUBSAMPLING_422;
        break;
    default:
        d.subsampling = QEL_YCBCR_SUBSAMPLING_420; // mono gets neutral 4:2:0 chroma
        break;
    }
    d.siting = h.siting == qelfx::Y4mSiting::LEFT     ? QEL_YCBCR_SITING_LEFT
               : h.siting == qelfx::Y4mSiting::PAL_DV ? QEL_YCBCR_SITING_PAL_DV
                                                      : QEL_YCBCR_SITING_CENTER;
    d.flags = 0; // upright, red in red, like the PNG inputs
    return d;
}

// ---------------------------------------------------------------------------
// The run.

struct EngineRef {
    IOpenGLEffectEngine* engine = nullptr;
    IOpenGLEffect* effect = nullptr;
    IOpenGLEffectYCbCr* ycbcr = nullptr;
    ~EngineRef()
    {
        // The effect holds a reference on the engine: release it first.
        if (ycbcr) {
            ycbcr->Release();
        }
        if (effect) {
            effect->Release();
        }
        if (engine) {
            engine->Release();
        }
    }
};

int32_t add_param(IOpenGLEffect* effect, Param& p)
{
    switch (p.kind) {
    case Param::FLOAT:
        return effect->NewFloatParam(p.name.c_str(), p.values[0]);
    case Param::INT:
        return effect->NewIntParam(p.name.c_str(), p.int_value);
    case Param::VEC2:
        return effect->NewVec2Param(p.name.c_str(), p.values);
    case Param::VEC3:
        return effect->NewVec3Param(p.name.c_str(), p.values);
    case Param::VEC4:
        return effect->NewVec4Param(p.name.c_str(), p.values);
    }
    return 1;
}

void set_param(IOpenGLEffect* effect, Param& p)
{
    switch (p.kind) {
    case Param::FLOAT:
        effect->SetFloatParam(p.name.c_str(), p.values[0]);
        break;
    case Param::INT:
        effect->SetIntParam(p.name.c_str(), p.int_value);
        break;
    case Param::VEC2:
        effect->SetVec2Param(p.name.c_str(), p.values);
        break;
    case Param::VEC3:
        effect->SetVec3Param(p.name.c_str(), p.values);
        break;
    case Param::VEC4:
        effect->SetVec4Param(p.name.c_str(), p.values);
        break;
    }
}

bool write_all(FILE* stream, const void* data, size_t size)
{
    return fwrite(data, 1, size, stream) == size;
}

// "frame n of N, F fps, S s left" on standard error: rewritten in place on
// a terminal, otherwise one line a second and one at the end.
class Progress {
public:
    Progress(bool enabled, long total)
        : enabled(enabled), terminal(isatty(fileno(stderr)) != 0), total(total), start(clock::now()), last(start)
    {
    }

    void frame_done(long n, bool final)
    {
        if (!enabled) {
            return;
        }
        auto now = clock::now();
        const auto interval = terminal ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000);
        if (n == shown || (!final && now - last < interval)) {
            if (final) {
                end_progress_line();
            }
            return;
        }
        last = now;
        shown = n;
        const double seconds = std::chrono::duration<double>(now - start).count();
        const double fps = seconds > 0 ? n / seconds : 0.0;
        char line[160];
        if (total > 0 && n <= total) {
            const double left = fps > 0 ? double(total - n) / fps : 0.0;
            snprintf(line, sizeof(line), "frame %ld of %ld, %.1f fps, %.0f s left", n, total, fps, left);
        } else {
            snprintf(line, sizeof(line), "frame %ld, %.1f fps", n, fps);
        }
        if (terminal) {
            fprintf(stderr, "\r%s\033[K", line);
            g_progress_line_open = true;
            if (final) {
                end_progress_line();
            }
        } else {
            fprintf(stderr, "%s\n", line);
        }
        fflush(stderr);
    }

private:
    typedef std::chrono::steady_clock clock;
    bool enabled;
    bool terminal;
    long total;
    long shown = -1;
    clock::time_point start;
    clock::time_point last;
};

// Reads the next frame of every stream and sequence into the effect; false
// at the end of the shortest (*failed when that end is an error).
bool next_frame(std::vector<std::unique_ptr<Input>>& inputs, IOpenGLEffect* effect, IOpenGLEffectYCbCr* ycbcr,
                long frame_index, bool* failed)
{
    *failed = false;
    std::string error;
    for (size_t i = 0; i < inputs.size(); ++i) {
        Input& input = *inputs[i];
        if (input.kind == Input::SEQUENCE) {
            if (frame_index > 0) {
                const std::string name = input.pattern.for_frame(input.next_number);
                if (!is_regular_file(name)) {
                    return false;
                }
                const int first_width = input.image.width, first_height = input.image.height;
                if (!qelfx::read_png_file(name, &input.image, &error)) {
                    error_message(error);
                    *failed = true;
                    return false;
                }
                if (input.image.width != first_width || input.image.height != first_height) {
                    error_message(name + ": " + std::to_string(input.image.width) + "x" +
                                  std::to_string(input.image.height) + ", but the sequence started at " +
                                  std::to_string(first_width) + "x" + std::to_string(first_height));
                    *failed = true;
                    return false;
                }
            }
            ++input.next_number;
            effect->SetInputRGBData(static_cast<int>(i), input.image.pixels.data());
        } else if (input.kind == Input::STREAM) {
            qelfx::Y4mReader::Result read = input.reader.read_frame(&input.frame, &error);
            if (read == qelfx::Y4mReader::FAILED) {
                error_message(input.path + ": " + error);
                *failed = true;
                return false;
            }
            if (read == qelfx::Y4mReader::END_OF_STREAM) {
                return false;
            }
            const bool mono = !input.grey_chroma.empty();
            const uint8_t* cb = mono ? input.grey_chroma.data() : input.frame.cb.data();
            const uint8_t* cr = mono ? input.grey_chroma.data() : input.frame.cr.data();
            if (ycbcr->SetInputYCbCrPlanes(static_cast<int>(i), input.frame.y.data(), 0, cb, 0, cr, 0) != 0) {
                error_message(input.path + ": the effect refused the planes of frame " +
                              std::to_string(frame_index + 1));
                *failed = true;
                return false;
            }
        }
    }
    return true;
}

int run(const Options& options_in)
{
    Options options = options_in;
    g_verbose = options.verbose;

    std::vector<std::unique_ptr<Input>> inputs;
    bool any_frames = false;
    if (std::count(options.inputs.begin(), options.inputs.end(), "-") > 1) {
        return usage_error("standard input can be read only once");
    }

    OutputName output;
    std::string error;
    for (const std::string& path : options.inputs) {
        if (path != "-" && path.find('%') != std::string::npos && !is_regular_file(path)) {
            any_frames = true; // a sequence, known before opening
        }
    }
    // The output is checked before any input is read: a bad name must not
    // cost a read of standard input.
    bool several_frames_possible = any_frames;
    for (const std::string& path : options.inputs) {
        several_frames_possible = several_frames_possible || path == "-" ||
                                  (path.size() > 4 && path.compare(path.size() - 4, 4, ".y4m") == 0);
    }
    if (!options.output_given) {
        options.output = several_frames_possible ? "out-%04d.png" : "out.png";
    }
    if (!parse_output_name(options.output, &output, &error)) {
        return usage_error(error);
    }
    OutputKind kind = OutputKind::PNG;
    if (int usage = output_kind(options, output, &kind)) {
        return usage;
    }

    for (const std::string& path : options.inputs) {
        inputs.emplace_back(new Input);
        if (!open_input(path, inputs.back().get(), &error)) {
            error_message(error);
            return kExitFailure;
        }
        any_frames = any_frames || inputs.back()->is_frame_source();
    }
    if (!options.output_given && any_frames && !output.numbered && kind != OutputKind::Y4M) {
        parse_output_name("out-%04d.png", &output, &error);
    }
    if (any_frames && (kind == OutputKind::PNG || kind == OutputKind::JPEG) && !output.numbered) {
        return usage_error("a stream or sequence gives several frames: use a numbered output name such as "
                           "out-%04d.png, a .y4m output, or -o - for raw frames");
    }

    // The shader is read by the library at InitEffect; a missing file would
    // only show as a failed first frame.
    FILE* shader = fopen(options.shader.c_str(), "rb");
    if (!shader) {
        error_message("cannot read shader " + options.shader + ": " + strerror(errno));
        return kExitFailure;
    }
    fclose(shader);

    const int width = options.width > 0 ? options.width : inputs[0]->width();
    const int height = options.height > 0 ? options.height : inputs[0]->height();

    EngineRef ref;
    g_hold_log = true;
    int32_t result = QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(&ref.engine);
    release_held_log(options.verbose || result != 0);
    if (result != 0 || !ref.engine) {
        ref.engine = nullptr;
        char code[16];
        snprintf(code, sizeof(code), "0x%x", static_cast<unsigned>(result));
        error_message(std::string("no OpenGL effect engine (") + code + ")");
        return kExitFailure;
    }
    if (ref.engine->CreateEffect(width, height, options.shader.c_str(), &ref.effect) != 0 || !ref.effect) {
        ref.effect = nullptr;
        error_message("the effect cannot be created at " + std::to_string(width) + "x" + std::to_string(height));
        return kExitFailure;
    }
    IOpenGLEffect* effect = ref.effect;
    if (effect->QueryInterface(IID_IOpenGLEffectYCbCr, reinterpret_cast<void**>(&ref.ycbcr)) != 0) {
        ref.ycbcr = nullptr;
        error_message("the library has no described Y'CbCr inputs");
        return kExitFailure;
    }

    // The first stream sets the output stream's rate, coding and siting.
    const Input* first_stream = nullptr;
    long first_number = 1;
    bool numbering_from_sequence = false;
    for (size_t i = 0; i < inputs.size(); ++i) {
        Input& input = *inputs[i];
        int32_t index = -1;
        if (input.kind == Input::STREAM) {
            const qelfx::Y4mHeader& h = input.reader.header();
            const QelYCbCrDescription d = describe_stream(h, coding_for(options, h.width, h.height, h.range));
            index = ref.ycbcr->CreateDescribedYCbCrInput(&d);
            first_stream = first_stream ? first_stream : &input;
        } else {
            index = effect->CreateRGBAInput(input.width(), input.height());
        }
        if (input.kind == Input::SEQUENCE && !numbering_from_sequence) {
            first_number = input.first_number;
            numbering_from_sequence = true;
        }
        if (index != static_cast<int32_t>(i)) {
            error_message(input.path + ": the effect refused an input of " + std::to_string(input.width()) + "x" +
                          std::to_string(input.height()));
            return kExitFailure;
        }
        if (input.kind == Input::STILL && effect->SetInputRGBData(index, input.image.pixels.data()) != 0) {
            error_message(input.path + ": the effect refused its pixels");
            return kExitFailure;
        }
    }
    double fps = 25.0;
    if (first_stream && first_stream->reader.header().frame_rate_num > 0 &&
        first_stream->reader.header().frame_rate_den > 0) {
        fps = double(first_stream->reader.header().frame_rate_num) / first_stream->reader.header().frame_rate_den;
    }
    for (Param& param : options.params) {
        param.evaluate(0, fps);
        if (add_param(effect, param) != 0) {
            return usage_error("parameter " + param.name + " refused (see the message above)");
        }
    }
    if (effect->InitEffect() != 0) {
        error_message("the effect cannot be initialised");
        return kExitFailure;
    }

    long total = -1;
    for (const auto& input : inputs) {
        if (input->is_frame_source() && input->frames_expected >= 0 &&
            (total < 0 || input->frames_expected < total)) {
            total = input->frames_expected;
        }
    }
    Progress progress(any_frames && (options.progress || isatty(fileno(stderr)) != 0), total);

    // A reader that goes away, or a file size limit, must give a write
    // error, not end us before the temporary file is cleaned up.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);

    // The stream output: the header of the first stream (or of the output
    // size), 4:2:0 unless the stream was 4:4:4 or 4:2:2.
    qelfx::Y4mHeader out_header;
    Coding out_coding = coding_for(options, width, height, qelfx::Y4mRange::UNSTATED);
    qelfx::AtomicFile out_file;
    FILE* y4m_out = nullptr;
    if (kind == OutputKind::Y4M) {
        out_header.frame_rate_num = 25;
        out_header.frame_rate_den = 1;
        out_header.interlacing = 'p';
        out_header.aspect_num = 1;
        out_header.aspect_den = 1;
        if (first_stream) {
            const qelfx::Y4mHeader& h = first_stream->reader.header();
            out_header = h;
            if (h.subsampling == qelfx::Y4mSubsampling::MONO) {
                out_header.subsampling = qelfx::Y4mSubsampling::S420;
                out_header.siting = qelfx::Y4mSiting::CENTER;
            }
            out_coding = coding_for(options, h.width, h.height, h.range);
        }
        out_header.width = width;
        out_header.height = height;
        out_header.range = out_coding.full_range ? qelfx::Y4mRange::FULL : qelfx::Y4mRange::LIMITED;
        if (output.raw_stdout) {
            y4m_out = stdout;
        } else {
            if (!out_file.open(options.output, &error)) {
                error_message(error);
                return kExitFailure;
            }
            y4m_out = out_file.stream();
        }
        const std::string line = qelfx::format_y4m_header(out_header);
        if (!write_all(y4m_out, line.data(), line.size())) {
            error_message("cannot write " + (output.raw_stdout ? std::string("to standard output") : options.output) +
                          ": " + strerror(errno));
            return kExitFailure;
        }
    }

    qelfx::RgbaImage result_image;
    result_image.width = width;
    result_image.height = height;
    result_image.pixels.resize(size_t(width) * size_t(height) * 4);
    qelfx::Y4mFrame out_frame;
    std::vector<uint8_t> encoded;
    const std::string stream_target = output.raw_stdout ? std::string("standard output") : options.output;
    long frames = 0;
    for (;;) {
        bool failed = false;
        if (any_frames && !next_frame(inputs, effect, ref.ycbcr, frames, &failed)) {
            if (failed) {
                return kExitFailure;
            }
            break;
        }
        if (!any_frames && frames > 0) {
            break;
        }
        for (Param& param : options.params) {
            if (param.animated()) {
                param.evaluate(frames, fps);
                set_param(effect, param);
            }
        }
        if (effect->DoEffect(result_image.pixels.data()) != 0) {
            error_message("the effect failed on frame " + std::to_string(frames + 1) +
                          " (see the messages above)");
            return kExitFailure;
        }
        bool written = true;
        switch (kind) {
        case OutputKind::RAW:
            written = write_all(stdout, result_image.pixels.data(), result_image.pixels.size()) && fflush(stdout) == 0;
            if (!written) {
                error = stream_target + ": " + strerror(errno);
            }
            break;
        case OutputKind::Y4M: {
            qelfx::encode_y4m_frame(result_image.pixels.data(), out_header, out_coding.matrix, out_coding.full_range,
                                    &out_frame);
            written = write_all(y4m_out, "FRAME\n", 6) && write_all(y4m_out, out_frame.y.data(), out_frame.y.size()) &&
                      write_all(y4m_out, out_frame.cb.data(), out_frame.cb.size()) &&
                      write_all(y4m_out, out_frame.cr.data(), out_frame.cr.size()) &&
                      (!output.raw_stdout || fflush(stdout) == 0);
            if (!written) {
                error = stream_target + ": " + strerror(errno);
            }
            break;
        }
        case OutputKind::PNG:
        case OutputKind::JPEG: {
            const std::string path = output.for_frame(first_number + frames);
            if (kind == OutputKind::PNG) {
                written = qelfx::write_png_file(path, result_image, &error);
            } else {
                written = qelfx::encode_jpeg(result_image, options.quality, &encoded, &error) &&
                          qelfx::write_file_atomically(path, encoded, &error);
                if (!written && error.compare(0, path.size(), path) != 0) {
                    error = path + ": " + error;
                }
            }
            break;
        }
        }
        if (!written) {
            error_message("cannot write " + error);
            return kExitFailure;
        }
        ++frames;
        progress.frame_done(frames, false);
    }
    progress.frame_done(frames, true);
    if (frames == 0) {
        error_message("no frames: a stream or sequence ended before its first frame");
        return kExitFailure;
    }
    if (kind == OutputKind::Y4M && !output.raw_stdout && !out_file.commit(&error)) {
        error_message("cannot write " + error);
        return kExitFailure;
    }
    return kExitOk;
}

} // namespace

// The host's log entry point, taking precedence over the one of libQX_Log:
// one line per message on the stream the command chose.
extern "C" void QXLog(const wchar_t* message)
{
    if (!message) {
        return;
    }
    std::string text;
    for (const wchar_t* p = message; *p; ++p) {
        append_utf8(text, static_cast<unsigned>(*p));
    }
    if (text.empty() || text.back() != '\n') {
        text += '\n';
    }
    if (g_hold_log) {
        g_held_log.push_back(text);
        return;
    }
    // The library names every snippet file it reads: information, not a
    // warning.
    if (!g_verbose && text.compare(0, 6, "[GLSL]") == 0) {
        return;
    }
    write_log_text(text);
}

int main(int argc, char** argv)
{
    if (argc == 2 && strcmp(argv[1], "--info") == 0) {
        return print_info();
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        // The library is built with qelfx, from the same project version.
        printf("qelfx %s\nlibQelOpenGLEffectMgr %s\n", QELFX_VERSION, QELFX_VERSION);
        return kExitOk;
    }
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(kUsage, stdout);
        return kExitOk;
    }
    if (argc < 2) {
        fputs(kUsage, stderr);
        return kExitUsage;
    }
    Options options;
    int parsed = parse_options(argc, argv, &options);
    if (parsed != 0) {
        return parsed;
    }
    return run(options);
}
