// qelfx: a command-line host of the effect library, using only the public
// host interface through the factory, as a host would.
//
//   qelfx -s SHADER [options] INPUT...   runs the snippet file SHADER (or a
//                  gl-transitions, Shadertoy or ISF file) on up to six
//                  inputs (PNG images and sequences, YUV4MPEG2 streams) and
//                  writes PNG or JPEG files, a YUV4MPEG2 stream or raw RGBA
//                  frames
//   qelfx --watch ...    the same run, again on every change of the files
//   qelfx --preview ...  the frame on a local web page with a control per
//                  parameter, rendered again on every change
//   qelfx --describe -s SHADER   prints the shader's form and the
//                  parameters it declares
//   qelfx --info   brings the engine up and prints its GL capability report
//                  to standard output
//
// Exit codes: 0 success, 1 a file cannot be read or written or the effect
// fails, 2 bad usage.
#include "QelOpenGLEffect.h"
#include "QelOpenGLEffectEngineForms.h"
#include "QelOpenGLEffectInFlight.h"
#include "QelOpenGLEffectYCbCr.h"
#include "console.h"
#include "declared.h"
#include "file_watch.h"
#include "flight_loop.h"
#include "inputs.h"
#include "options.h"
#include "outputs.h"
#include "preview.h"
#include "render_target.h"
#include "session.h"

#include <unistd.h>

#include <algorithm>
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

// Renders every frame into writer, one at a time; the exit code.
int frame_loop(Options& options, InputSet& inputs, EngineRef& ref, RenderTarget& target, FrameWriter& writer,
               Progress& progress)
{
    const bool any_frames = inputs.any_frames();
    std::string error;
    long frames = 0;
    InputSet::Next next = InputSet::FRAME;
    for (; (any_frames || frames == 0) && frames != options.max_frames; ++frames) {
        // Under --watch an interrupt ends the pass between frames, leaving
        // the last complete output.
        if (interrupted()) {
            return kExitFailure;
        }
        next = any_frames ? inputs.next(ref.faces(), frames) : InputSet::FRAME;
        if (next == InputSet::FAILED || (next == InputSet::CUT && frames == 0)) {
            return kExitFailure;
        }
        if (next != InputSet::FRAME) {
            break;
        }
        set_frame_params(options, ref, inputs, frames);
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

// Every frame into writer, with depth frames in flight where the effect
// takes them; the exit code.
int render_frames(Options& options, InputSet& inputs, EngineRef& ref, RenderTarget& target, FrameWriter& writer,
                  int depth)
{
    long total = inputs.frames_expected();
    if (options.max_frames > 0 && (total < 0 || total > options.max_frames)) {
        total = options.max_frames;
    }
    Progress progress(inputs.any_frames() && (options.progress || isatty(fileno(stderr)) != 0), total);
    IOpenGLEffectInFlight* in_flight = nullptr;
    if (depth > 1 &&
        ref.effect->QueryInterface(IID_IOpenGLEffectInFlight, reinterpret_cast<void**>(&in_flight)) == 0 &&
        in_flight->SetFramesInFlight(depth) == 0) {
        FlightJob job{ options, inputs, ref, target, writer, in_flight, depth, progress };
        const int result = flight_loop(job);
        in_flight->Release();
        return result;
    }
    if (in_flight) {
        in_flight->Release();
    }
    return frame_loop(options, inputs, ref, target, writer, progress);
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

// One pass over the inputs: reads them, renders every frame and writes the
// output; the exit code.
int render_pass(Options options, OutputName name, const OutputKind* kind)
{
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
    // --watch keeps one frame at a time, as does a run of stills alone.
    const int depth = options.watch || !inputs.any_frames() ? 1 : options.frames_in_flight;
    EngineRef ref;
    RenderTarget target(depth > 1 ? output_slots(depth) : 1);
    int exit_code = kExitOk;
    if (!bring_up(options, inputs, ref, &exit_code, nullptr, &target, rendering)) {
        return exit_code;
    }
    // A reader that goes away, or a file size limit, must give a write
    // error, not end us before the temporary file is cleaned up.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    if (!options.watch) {
        remove_temporaries_on_signals();
    }
    if (!writer->begin(plan, &error)) {
        error_message(error);
        return kExitFailure;
    }
    const int result = render_frames(options, inputs, ref, target, *writer, depth);
    if (result != kExitOk) {
        writer->abort();
    }
    return result;
}

int run(Options options)
{
    set_log_verbose(options.verbose);
    if (std::count(options.inputs.begin(), options.inputs.end(), "-") > 1) {
        return usage_error("standard input can be read only once");
    }
    if (options.preview_port >= 0) {
        return run_preview(options);
    }
    OutputName name;
    const OutputKind* kind = nullptr;
    if (int usage = plan_output(options, &name, &kind)) {
        return usage;
    }
    if (!options.watch) {
        return render_pass(options, name, kind);
    }
    // Before the engine starts its threads, so that none of them takes an
    // interrupt the old way; and one engine for every pass.
    catch_interrupts();
    EngineRef kept;
    if (!create_engine(options, &kept.engine)) {
        return kExitFailure;
    }
    std::vector<std::string> watched = { options.shader };
    watched.insert(watched.end(), options.inputs.begin(), options.inputs.end());
    return render_on_changes(watched, options.output, [&] { return render_pass(options, name, kind) == kExitOk; });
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
