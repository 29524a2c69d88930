// qelfx: a command-line host of the effect library, using only the public
// host interface through the factory, as a host would.
//
//   qelfx -s SHADER [options] INPUT...   runs the snippet file SHADER (or a
//                  gl-transitions, Shadertoy or ISF file) on up to six
//                  inputs (PNG images and sequences, YUV4MPEG2 streams) and
//                  writes PNG or JPEG files, a YUV4MPEG2 stream or raw RGBA
//                  frames
//   qelfx --describe -s SHADER   prints the shader's form and the
//                  parameters it declares
//   qelfx --info   brings the engine up and prints its GL capability report
//                  to standard output
//
// Exit codes: 0 success, 1 a file cannot be read or written or the effect
// fails, 2 bad usage.
#include "QelOpenGLEffect.h"
#include "QelOpenGLEffectOutput.h"
#include "QelOpenGLEffectRGBAFormats.h"
#include "QelOpenGLEffectEngineForms.h"
#include "QelOpenGLEffectYCbCr.h"
#include "console.h"
#include "declared.h"
#include "inputs.h"
#include "options.h"
#include "outputs.h"
#include "render_target.h"
#include "snippet_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

using namespace qelfx;

namespace {

int print_info()
{
    set_log_stream(stdout);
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

struct EngineRef {
    IOpenGLEffectEngine* engine = nullptr;
    IOpenGLEffect* effect = nullptr;
    IOpenGLEffectYCbCr* ycbcr = nullptr;
    IOpenGLEffectRGBAFormats* rgba = nullptr;
    IOpenGLEffectOutput* output = nullptr; // null when the library has no output extension
    EffectFaces faces() const { return EffectFaces{ effect, ycbcr, rgba }; }
    Declared declared;
    ~EngineRef()
    {
        // The effect holds a reference on the engine: release it first.
        for (IUnknown* face : { static_cast<IUnknown*>(ycbcr), static_cast<IUnknown*>(rgba),
                                static_cast<IUnknown*>(output) }) {
            if (face) {
                face->Release();
            }
        }
        if (effect) {
            effect->Release();
        }
        if (engine) {
            engine->Release();
        }
    }
};

// The output is checked before any input is read: a bad name must not cost
// a read of standard input. 0 or the usage error's exit code.
int plan_output(Options& options, OutputName* name, const OutputKind** kind)
{
    bool several_frames_possible = false;
    for (const std::string& path : options.inputs) {
        several_frames_possible = several_frames_possible || names_sequence(path) || path == "-" ||
                                  (path.size() > 4 && path.compare(path.size() - 4, 4, ".y4m") == 0);
    }
    if (!options.output_given) {
        options.output = several_frames_possible ? "out-%04d.png" : "out.png";
    }
    std::string error;
    if (!parse_output_name(options.output, name, &error)) {
        return usage_error(error);
    }
    int exit_code = 0;
    *kind = choose_output_kind(options.output, *name, options.format, &exit_code);
    return *kind ? check_output_options(**kind, options.depth, options.chroma) : exit_code;
}

// The shader is read by the library at InitEffect; a missing file would
// only show as a failed first frame. Opened without blocking, so that a
// FIFO does not wait here for a writer; the library takes regular files
// alone.
bool shader_readable(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const std::string reason = fd < 0 ? strerror(errno) : "not a regular file";
        if (fd >= 0) {
            close(fd);
        }
        error_message("cannot read shader " + path + ": " + reason);
        return false;
    }
    close(fd);
    return true;
}

// After the library refused the snippet: a parameter it uses that no option
// declares is said in one line, in place of the compiler's; anything else
// is left to the library's own lines.
void explain_refused_snippet(const Options& options, const Declared& shader)
{
    std::vector<uint8_t> bytes;
    std::string error, option;
    std::vector<std::string> declared;
    for (const Param& param : options.params) {
        declared.push_back(param.name);
    }
    for (const Declared::Parameter& param : shader.parameters) {
        declared.push_back(param.name);
    }
    const std::string name = read_whole_file(options.shader, &bytes, &error)
                                 ? undeclared_parameter(std::string(bytes.begin(), bytes.end()), declared, &option)
                                 : std::string();
    release_held_log(name.empty() ? Held::SHOW : Held::DROP);
    if (!name.empty()) {
        error_message(options.shader + " uses PREFIX(" + name + "), which no option declares: add " + option);
    }
}

// The engine and the effect with its faces; false after the message
// (*exit_code set).
bool create_effect(const Options& options, EngineRef& ref, int* exit_code)
{
    *exit_code = kExitFailure;
    const int width = options.width, height = options.height;
    hold_log();
    int32_t result = QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(&ref.engine);
    release_held_log(options.verbose || result != 0 ? Held::SHOW : Held::SHOW_WARNINGS);
    if (result != 0 || !ref.engine) {
        ref.engine = nullptr;
        char code[16];
        snprintf(code, sizeof(code), "0x%x", static_cast<unsigned>(result));
        error_message(std::string("no OpenGL effect engine (") + code + ")");
        return false;
    }
    IOpenGLEffectEngineForms* forms = nullptr;
    if (ref.engine->QueryInterface(IID_IOpenGLEffectEngineForms, reinterpret_cast<void**>(&forms)) != 0) {
        error_message("the library makes no effects from shader files of other forms");
        return false;
    }
    result = forms->CreateEffectFromFile(width, height, options.shader.c_str(), QEL_SHADER_FORM_SNIFF, &ref.effect);
    forms->Release();
    if (result != 0 || !ref.effect || !read_declared(ref.effect, &ref.declared)) {
        error_message("the effect cannot be created at " + std::to_string(width) + "x" + std::to_string(height) +
                      " (see the message above)");
        return false;
    }
    if (int(options.inputs.size()) < ref.declared.inputs) {
        *exit_code = usage_error(options.shader + " (" + form_name(ref.declared.form) + " form) reads " +
                                 std::to_string(ref.declared.inputs) + " inputs; " +
                                 std::to_string(options.inputs.size()) + " given");
        return false;
    }
    if (ref.effect->QueryInterface(IID_IOpenGLEffectYCbCr, reinterpret_cast<void**>(&ref.ycbcr)) != 0 ||
        ref.effect->QueryInterface(IID_IOpenGLEffectRGBAFormats, reinterpret_cast<void**>(&ref.rgba)) != 0) {
        error_message("the library has no described Y'CbCr inputs or 16-bit RGBA inputs");
        return false;
    }
    if (ref.effect->QueryInterface(IID_IOpenGLEffectOutput, reinterpret_cast<void**>(&ref.output)) != 0) {
        ref.output = nullptr;
    }
    return true;
}

// The effect's inputs and parameters, and the effect initialised; false
// after the message (*exit_code set).
bool bring_up(Options& options, InputSet& inputs, EngineRef& ref, int* exit_code)
{
    *exit_code = kExitFailure;
    if (!inputs.attach(options, ref.faces())) {
        return false;
    }
    std::string colour_error;
    if (!apply_colour(ref.effect, options.colour, input_colours(options.colour, options.inputs), &colour_error)) {
        error_message(colour_error);
        return false;
    }
    if (int code = register_parameters(ref.effect, ref.declared, options.params, options.first_frame, inputs.fps())) {
        *exit_code = code;
        return false;
    }
    // The snippet is compiled here and first run on the first frame: what
    // the library says of it is held until then (see frame_loop).
    hold_log();
    if (ref.effect->InitEffect() != 0) {
        explain_refused_snippet(options, ref.declared);
        error_message("the effect cannot be initialised");
        return false;
    }
    return true;
}

// Renders every frame into writer; the exit code.
int frame_loop(Options& options, InputSet& inputs, EngineRef& ref, RenderTarget& target, FrameWriter& writer)
{
    const bool any_frames = inputs.any_frames();
    long total = inputs.frames_expected();
    if (options.max_frames > 0 && (total < 0 || total > options.max_frames)) {
        total = options.max_frames;
    }
    Progress progress(any_frames && (options.progress || isatty(fileno(stderr)) != 0), total);
    std::string error;
    long frames = 0;
    InputSet::Next next = InputSet::FRAME;
    for (; (any_frames || frames == 0) && frames != options.max_frames; ++frames) {
        next = any_frames ? inputs.next(ref.faces(), frames) : InputSet::FRAME;
        if (next == InputSet::FAILED || (next == InputSet::CUT && frames == 0)) {
            return kExitFailure;
        }
        if (next != InputSet::FRAME) {
            break;
        }
        for (Param& param : options.params) {
            if (param.animated()) {
                param.evaluate(options.first_frame + frames, inputs.fps());
                set_param(ref.effect, param);
            }
        }
        const bool rendered = target.render(ref.effect, ref.output);
        if (frames == 0 && !rendered) {
            explain_refused_snippet(options, ref.declared);
        } else if (frames == 0) {
            release_held_log(Held::SHOW);
        }
        if (!rendered) {
            error_message("the effect failed on frame " + std::to_string(frames + 1) + " (see the messages above)");
            return kExitFailure;
        }
        if (!target.deliver(writer, frames, &error)) {
            error_message(error);
            return kExitFailure;
        }
        progress.frame_done(frames + 1, false);
    }
    progress.frame_done(frames, true);
    if (frames == 0) {
        error_message("no frames: a stream or sequence ended before its first frame");
        return kExitFailure;
    }
    if (!writer.commit(&error)) {
        error_message(error);
        return kExitFailure;
    }
    // The whole frames of a cut input are kept, but the run did not do all
    // it was asked.
    return next == InputSet::CUT ? kExitFailure : kExitOk;
}

OutputPlan make_plan(const Options& options, const OutputName& name, const InputSet& inputs)
{
    OutputPlan plan;
    plan.target = options.output;
    plan.name = name;
    plan.width = options.width;
    plan.height = options.height;
    plan.quality = options.quality;
    plan.matrix = options.matrix;
    plan.range = options.range;
    plan.first_stream = inputs.first_stream() ? &inputs.first_stream()->reader.header() : nullptr;
    plan.first_number = inputs.first_number();
    plan.force = options.force;
    plan.depth = options.depth;
    plan.chroma = options.chroma;
    plan.deep_input = inputs.any_deep();
    plan.cicp_given = output_cicp(options.colour, &plan.cicp);
    return plan;
}

int run(Options options)
{
    set_log_verbose(options.verbose);
    if (std::count(options.inputs.begin(), options.inputs.end(), "-") > 1) {
        return usage_error("standard input can be read only once");
    }
    OutputName name;
    const OutputKind* kind = nullptr;
    if (int usage = plan_output(options, &name, &kind)) {
        return usage;
    }
    InputSet inputs;
    if (!inputs.open(options.inputs)) {
        return kExitFailure;
    }
    std::string error;
    if (!options.output_given && inputs.any_frames() && !name.numbered && kind->file_per_frame) {
        parse_output_name("out-%04d.png", &name, &error);
    }
    // A single image name takes one frame; a second one that comes is
    // refused then, but frames known to come are refused now.
    if (inputs.frames_expected() > 1 && options.max_frames != 1 && kind->file_per_frame && !name.numbered) {
        return usage_error("a stream or sequence gives several frames: use a numbered output name such as "
                           "out-%04d.png, a .y4m output, or -o - for raw frames");
    }
    if (!shader_readable(options.shader)) {
        return kExitFailure;
    }
    options.width = options.width > 0 ? options.width : inputs.first().width();
    options.height = options.height > 0 ? options.height : inputs.first().height();

    const OutputPlan plan = make_plan(options, name, inputs);
    std::unique_ptr<FrameWriter> writer = kind->make();
    Rendering rendering;
    if (!writer->prepare(plan, &rendering, &error)) {
        error_message(error);
        return kExitFailure;
    }
    EngineRef ref;
    RenderTarget target;
    int exit_code = kExitFailure;
    if (!create_effect(options, ref, &exit_code) ||
        !target.set_up(rendering, ref.effect, ref.output, options.width, options.height) ||
        !bring_up(options, inputs, ref, &exit_code)) {
        return exit_code;
    }
    // A reader that goes away, or a file size limit, must give a write
    // error, not end us before the temporary file is cleaned up.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    remove_temporaries_on_signals();
    if (!writer->begin(plan, &error)) {
        error_message(error);
        return kExitFailure;
    }
    const int result = frame_loop(options, inputs, ref, target, *writer);
    if (result != kExitOk) {
        writer->abort();
    }
    return result;
}

} // namespace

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
    if (options.describe) {
        set_log_verbose(options.verbose);
        return shader_readable(options.shader) ? describe_shader(options) : kExitFailure;
    }
    return run(options);
}
