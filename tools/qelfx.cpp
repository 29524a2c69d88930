// qelfx: a command-line host of the effect library, using only the public
// host interface through the factory, as a host would.
//
//   qelfx -s SHADER [options] INPUT...   runs the snippet file SHADER on up
//                  to six inputs (PNG images, YUV4MPEG2 streams) and writes
//                  PNG files or raw RGBA frames
//   qelfx --info   brings the engine up and prints its GL capability report
//                  to standard output
//
// Exit codes: 0 success, 1 a file cannot be read or written or the effect
// fails, 2 bad usage.
#include "QelOpenGLEffect.h"
#include "example_shaders.h"
#include "image_io.h"
#include "y4m.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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
    "             [-o OUTPUT] [--progress] [--verbose] INPUT...\n"
    "       qelfx --info\n"
    "\n"
    "Runs the GLSL snippet file SHADER on up to six inputs: PNG images and\n"
    "YUV4MPEG2 (.y4m, 8-bit 4:2:0) streams, '-' for a stream on standard input.\n"
    "Streams are processed frame by frame; a PNG beside a stream is held for\n"
    "every frame. The output size defaults to the first input's size.\n"
    "\n"
    "  -s, --shader SHADER  the snippet file (vec4 FUNCNAME(vec2 tc), INPUT...)\n"
    "  --size WxH           output size\n"
    "  --float NAME=V, --int NAME=V, --vec2 NAME=A,B, --vec3 NAME=A,B,C,\n"
    "  --vec4 NAME=A,B,C,D  a host parameter, read in the shader as PREFIX(NAME)\n"
    "  -o, --output OUTPUT  a PNG file; with several frames a numbered name such\n"
    "                       as out-%04d.png (frames count from 1); '-' writes raw\n"
    "                       RGBA frames to standard output. Default: out.png, or\n"
    "                       out-%04d.png when an input is a stream\n"
    "  --progress           show the progress line even when standard error is\n"
    "                       not a terminal\n"
    "  --verbose            also show the GL capability report\n"
    "  --info               print the GL capability report and exit\n";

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
    std::string name;
    float values[4];
    int int_value;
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
    if (text.find('%') != std::string::npos && !out->numbered) {
        *error = "output name \"" + text + "\" has '%' but no frame-number conversion such as %04d";
        return false;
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
    if (*end != '\0' || errno == ERANGE || v != v) {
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

// NAME=V or NAME=A,B,... with count numbers.
bool parse_param(Param::Kind kind, const std::string& text, Param* param, std::string* error)
{
    static const char* const kKindNames[] = { "--float", "--int", "--vec2", "--vec3", "--vec4" };
    static const int kCounts[] = { 1, 1, 2, 3, 4 };
    const int count = kCounts[kind];
    size_t equals = text.find('=');
    *error = std::string(kKindNames[kind]) + " \"" + text + "\": expected NAME=";
    *error += kind == Param::INT ? "an integer" : count == 1 ? "a number" : std::to_string(count) + " numbers";
    *error += count > 1 ? " separated by commas" : "";
    if (equals == std::string::npos || equals == 0) {
        return false;
    }
    param->kind = kind;
    param->name = text.substr(0, equals);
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
    if (static_cast<int>(fields.size()) != count) {
        return false;
    }
    if (kind == Param::INT) {
        return parse_int(fields[0], &param->int_value);
    }
    for (int i = 0; i < count; ++i) {
        if (!parse_float(fields[i], &param->values[i])) {
            return false;
        }
    }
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

struct Options {
    std::string shader;
    int width = 0;
    int height = 0;
    std::vector<Param> params;
    std::string output;
    bool output_given = false;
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
        if (arg == "--info" || arg == "--help" || arg == "-h") {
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
        static const char* const kWithValue[] = { "-s",      "--shader", "--size", "--float", "--int",
                                                  "--vec2",  "--vec3",   "--vec4", "-o",      "--output" };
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
        } else {
            const Param::Kind kind = name == "--float" ? Param::FLOAT
                                     : name == "--int" ? Param::INT
                                     : name == "--vec2" ? Param::VEC2
                                     : name == "--vec3" ? Param::VEC3
                                                        : Param::VEC4;
            Param param = {};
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

// ---------------------------------------------------------------------------
// Inputs.

struct Input {
    std::string path;
    bool is_stream = false;
    qelfx::RgbaImage image; // a still
    FILE* file = nullptr;   // a stream
    bool owns_file = false;
    qelfx::Y4mReader reader;
    qelfx::Y4mFrame frame;
    // The frame's planes as the library takes them: bottom row first, chroma
    // planes of (width / 2) x (height / 2).
    std::vector<uint8_t> planes[3];
    long frames_expected = -1; // from the file size; -1 when unknown

    int width() const { return is_stream ? reader.header().width : image.width; }
    int height() const { return is_stream ? reader.header().height : image.height; }

    ~Input()
    {
        if (owns_file && file) {
            fclose(file);
        }
    }
};

// False with a reason; the reason names the path.
bool open_input(const std::string& path, Input* input, std::string* error)
{
    input->path = path;
    if (path == "-") {
        input->is_stream = true;
        input->file = stdin;
    } else {
        input->file = fopen(path.c_str(), "rb");
        if (!input->file) {
            *error = "cannot read " + path + ": " + strerror(errno);
            return false;
        }
        input->owns_file = true;
        unsigned char magic[9] = {};
        size_t got = fread(magic, 1, sizeof(magic), input->file);
        static const unsigned char kPng[8] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n' };
        if (got >= 8 && memcmp(magic, kPng, 8) == 0) {
            fclose(input->file);
            input->file = nullptr;
            input->owns_file = false;
            return qelfx::read_png_file(path, &input->image, error);
        }
        if (got < 9 || memcmp(magic, "YUV4MPEG2", 9) != 0) {
            *error = path + ": neither a PNG image nor a YUV4MPEG2 stream";
            return false;
        }
        rewind(input->file);
        input->is_stream = true;
    }
    if (!input->reader.open(input->file, error)) {
        *error = path + ": " + *error;
        return false;
    }
    // Frames of a file whose frame headers carry no parameters; only shown.
    struct stat st;
    long header_end = ftell(input->file);
    if (input->owns_file && header_end > 0 && fstat(fileno(input->file), &st) == 0 && S_ISREG(st.st_mode)) {
        const double frame = double(input->reader.header().frame_bytes()) + 6;
        input->frames_expected = long((double(st.st_size) - double(header_end)) / frame);
    }
    return true;
}

// Y4M rounds chroma sizes up, the library's Y'CbCr input takes them rounded
// down; and the library mirrors Y'CbCr vertically, so the planes go bottom
// row first, which leaves the input upright in the shader.
void repack_planes(Input* input)
{
    const qelfx::Y4mHeader& h = input->reader.header();
    const int w = h.width, ht = h.height;
    const int cw = w / 2, ch = ht / 2, src_cw = h.chroma_width(), src_ch = h.chroma_height();
    input->planes[0].resize(size_t(w) * size_t(ht));
    for (int r = 0; r < ht; ++r) {
        memcpy(&input->planes[0][size_t(r) * w], &input->frame.y[size_t(ht - 1 - r) * w], size_t(w));
    }
    const std::vector<uint8_t>* sources[2] = { &input->frame.cb, &input->frame.cr };
    for (int p = 0; p < 2; ++p) {
        std::vector<uint8_t>& plane = input->planes[1 + p];
        plane.resize(size_t(cw) * size_t(ch));
        for (int r = 0; r < ch; ++r) {
            // Row r goes with library luma rows 2r and 2r + 1, which are
            // stream rows ht - 1 - 2r and ht - 2 - 2r.
            memcpy(&plane[size_t(r) * cw], &(*sources[p])[size_t(src_ch - 1 - r) * src_cw], size_t(cw));
        }
    }
}

// ---------------------------------------------------------------------------
// The run.

struct EngineRef {
    IOpenGLEffectEngine* engine = nullptr;
    IOpenGLEffect* effect = nullptr;
    ~EngineRef()
    {
        // The effect holds a reference on the engine: release it first.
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

bool write_all(FILE* stream, const uint8_t* data, size_t size)
{
    return fwrite(data, 1, size, stream) == size && fflush(stream) == 0;
}

// "frame n of N, F fps" on standard error: rewritten in place on a
// terminal, otherwise one line a second and one at the end.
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
        char line[128];
        if (total > 0 && n <= total) {
            snprintf(line, sizeof(line), "frame %ld of %ld, %.1f fps", n, total, fps);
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

int run(const Options& options_in)
{
    Options options = options_in;
    g_verbose = options.verbose;

    std::vector<std::unique_ptr<Input>> inputs;
    bool any_stream = false, all_ycbcr = true;
    if (std::count(options.inputs.begin(), options.inputs.end(), "-") > 1) {
        return usage_error("standard input can be read only once");
    }
    for (const std::string& path : options.inputs) {
        inputs.emplace_back(new Input);
        std::string error;
        if (!open_input(path, inputs.back().get(), &error)) {
            error_message(error);
            return kExitFailure;
        }
        any_stream = any_stream || inputs.back()->is_stream;
        all_ycbcr = all_ycbcr && inputs.back()->is_stream;
    }

    OutputName output;
    std::string error;
    if (!options.output_given) {
        options.output = any_stream ? "out-%04d.png" : "out.png";
    }
    if (!parse_output_name(options.output, &output, &error)) {
        return usage_error(error);
    }
    if (any_stream && !output.raw_stdout && !output.numbered) {
        return usage_error("a stream gives several frames: use a numbered output name such as out-%04d.png, "
                           "or -o - for raw frames");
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
    for (size_t i = 0; i < inputs.size(); ++i) {
        Input& input = *inputs[i];
        int32_t index = input.is_stream ? effect->CreateYCbCrInput(input.width(), input.height())
                                        : effect->CreateRGBAInput(input.width(), input.height());
        if (index != static_cast<int32_t>(i)) {
            error_message(input.path + ": the effect refused an input of " + std::to_string(input.width()) + "x" +
                          std::to_string(input.height()));
            return kExitFailure;
        }
        if (!input.is_stream && effect->SetInputRGBData(index, input.image.pixels.data()) != 0) {
            error_message(input.path + ": the effect refused its pixels");
            return kExitFailure;
        }
    }
    for (Param& param : options.params) {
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
        if (input->is_stream && input->frames_expected >= 0 && (total < 0 || input->frames_expected < total)) {
            total = input->frames_expected;
        }
    }
    Progress progress(any_stream && (options.progress || isatty(fileno(stderr)) != 0), total);

    if (output.raw_stdout) {
        // A reader that goes away must give a write error, not end us.
        signal(SIGPIPE, SIG_IGN);
    }
    qelfx::RgbaImage result_image;
    result_image.width = width;
    result_image.height = height;
    result_image.pixels.resize(size_t(width) * size_t(height) * 4);
    long frames = 0;
    for (;;) {
        bool ended = false;
        for (size_t i = 0; i < inputs.size(); ++i) {
            Input& input = *inputs[i];
            if (!input.is_stream) {
                continue;
            }
            qelfx::Y4mReader::Result read = input.reader.read_frame(&input.frame, &error);
            if (read == qelfx::Y4mReader::FAILED) {
                error_message(input.path + ": " + error);
                return kExitFailure;
            }
            if (read == qelfx::Y4mReader::END_OF_STREAM) {
                ended = true;
                break;
            }
            repack_planes(&input);
            effect->SetInputYcbcrData(static_cast<int>(i), input.planes[0].data(), input.planes[1].data(),
                                      input.planes[2].data());
        }
        if (ended) {
            break;
        }
        if (effect->DoEffect(result_image.pixels.data()) != 0) {
            error_message("the effect failed on frame " + std::to_string(frames + 1) +
                          " (see the messages above)");
            return kExitFailure;
        }
        if (all_ycbcr) {
            // The library exchanges red and blue of Y'CbCr input; with no
            // RGBA input in the picture, exchanging them back is unambiguous.
            for (size_t p = 0; p < result_image.pixels.size(); p += 4) {
                std::swap(result_image.pixels[p], result_image.pixels[p + 2]);
            }
        }
        ++frames;
        if (output.raw_stdout) {
            if (!write_all(stdout, result_image.pixels.data(), result_image.pixels.size())) {
                error_message(std::string("cannot write to standard output: ") + strerror(errno));
                return kExitFailure;
            }
        } else {
            const std::string path = output.for_frame(frames);
            if (!qelfx::write_png_file(path, result_image, &error)) {
                error_message(error);
                return kExitFailure;
            }
        }
        progress.frame_done(frames, false);
        if (!any_stream) {
            break;
        }
    }
    progress.frame_done(frames, true);
    if (frames == 0) {
        error_message("no frames: a stream ended before its first frame");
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
