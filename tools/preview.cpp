#include "preview.h"

#include "QelOpenGLEffect.h"
#include "console.h"
#include "file_watch.h"
#include "image_io.h"
#include "inputs.h"
#include "preview_controls.h"
#include "preview_server.h"
#include "session.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qelfx {
namespace {

// The lines shown while a build or render runs; the library may log from
// its worker while the main thread waits on it.
std::mutex g_lines_lock;
std::vector<std::string> g_lines;

void keep_line(const std::string& line)
{
    std::lock_guard<std::mutex> hold(g_lines_lock);
    g_lines.push_back(line);
}

std::vector<std::string> take_lines()
{
    std::lock_guard<std::mutex> hold(g_lines_lock);
    std::vector<std::string> lines;
    lines.swap(g_lines);
    return lines;
}

// The effect as last built: its inputs advanced to frame, its controls.
struct Build {
    InputSet inputs;
    EngineRef ref;
    bool ready = false;    // initialised; may render
    bool rendered = false; // the held log of its initialisation released
    long frame = 0;
};

class Preview {
public:
    Preview(const Options& options, PreviewServer& server) : options_(options), server_(server) {}

    // The effect anew from the files, at the page's frame.
    void build();
    // The page's changes: frames, control values.
    void apply(const std::vector<std::pair<std::string, std::string>>& changes);

private:
    bool bring_up_at(long frame);
    bool advance_to(long frame);
    void render();
    void publish(bool ok, std::vector<uint8_t> png = {});
    // The effect's parameters: the controls', then the frame number's and
    // time's.
    std::vector<Param> params() const;

    Options options_;
    PreviewServer& server_;
    std::unique_ptr<Build> build_;
    std::vector<Control> controls_;
    long frame_ = 0;   // the page's frame, from 0
    long frames_ = -1; // the shortest source's frames, -1 while unknown
    std::string source_;
    std::vector<std::string> lines_;
};

std::vector<Param> Preview::params() const
{
    std::vector<Param> params;
    for (const Control& c : controls_) {
        params.push_back(c.param);
    }
    for (const Param& p : options_.params) {
        if (p.source != Param::VALUES) {
            params.push_back(p);
        }
    }
    return params;
}

void Preview::build()
{
    build_.reset(new Build);
    take_lines();
    if (!bring_up_at(frame_)) {
        publish(false);
        return;
    }
    render();
}

bool Preview::bring_up_at(long frame)
{
    Build& b = *build_;
    std::vector<uint8_t> bytes;
    std::string error;
    source_ = read_whole_file(options_.shader, &bytes, &error) ? std::string(bytes.begin(), bytes.end()) : "";
    if (!shader_readable(options_.shader) || !b.inputs.open(options_.inputs)) {
        return false;
    }
    Options options = options_;
    options.width = options.width > 0 ? options.width : b.inputs.first().width();
    options.height = options.height > 0 ? options.height : b.inputs.first().height();
    // A PNG stream does not say how many images it holds: what the last
    // walk to its end found stays.
    if (b.inputs.frames_expected() >= 0 || frames_ < 0) {
        frames_ = b.inputs.frames_expected();
    }
    int exit_code = 0;
    // The declarations may have changed with the file: the controls follow
    // them, keeping what the page set.
    const auto choose_params = [this](IOpenGLEffect* effect, Options& chosen) {
        controls_ = make_controls(effect, options_, controls_);
        chosen.params = params();
    };
    if (!bring_up(options, b.inputs, b.ref, &exit_code, choose_params)) {
        return false;
    }
    options_.width = options.width;
    options_.height = options.height;
    b.ready = true;
    b.frame = -1;
    return advance_to(frame);
}

// Streams and sequences only go forwards: an earlier frame is a new build.
bool Preview::advance_to(long frame)
{
    Build& b = *build_;
    if (!b.inputs.any_frames()) {
        frame_ = b.frame = 0;
        return true;
    }
    while (b.frame < frame) {
        const InputSet::Next next = b.inputs.next(b.ref.faces(), b.frame + 1);
        if (next == InputSet::END && b.frame >= 0) {
            frames_ = b.frame + 1;
            break;
        }
        if (next != InputSet::FRAME) {
            b.ready = false;
            return false;
        }
        ++b.frame;
    }
    frame_ = b.frame;
    return true;
}

void Preview::render()
{
    Build& b = *build_;
    // Keyed values and the frame number and time follow the frame shown
    // (until the page sets a keyed one).
    for (Param& param : options_.params) {
        if (param.source != Param::VALUES) {
            param.evaluate(options_.first_frame + b.frame, b.inputs.fps());
            set_param(b.ref.effect, param);
        }
    }
    for (Control& c : controls_) {
        if (c.param.animated()) {
            c.param.evaluate(options_.first_frame + b.frame, b.inputs.fps());
        }
        set_param(b.ref.effect, c.param);
    }
    RgbaImage image;
    image.width = options_.width;
    image.height = options_.height;
    image.pixels.resize(size_t(image.width) * size_t(image.height) * 4);
    const bool rendered = b.ref.effect->DoEffect(image.pixels.data()) == 0;
    if (!b.rendered) {
        // What the library said of the snippet was held for this frame.
        if (rendered) {
            release_held_log(Held::SHOW);
        } else {
            Options options = options_;
            options.params = params();
            explain_refused_snippet(options, b.ref.declared);
        }
        b.rendered = true;
    }
    std::vector<uint8_t> png;
    std::string error;
    if (!rendered) {
        error_message("the effect failed on frame " + std::to_string(b.frame + 1) + " (see the messages above)");
        b.ready = false;
    } else if (!encode_png(image, &png, &error)) {
        error_message(error);
    }
    const bool ok = rendered && !png.empty();
    publish(ok, std::move(png));
}

void Preview::apply(const std::vector<std::pair<std::string, std::string>>& changes)
{
    long frame = frame_;
    bool changed = false;
    for (const auto& change : changes) {
        if (change.first == "frame") {
            frame = std::max(0L, atol(change.second.c_str()));
            continue;
        }
        for (Control& c : controls_) {
            if (change.first == "p." + c.param.name) {
                changed = set_control(&c, change.second) || changed;
            }
        }
    }
    take_lines();
    if (frames_ > 0 && frame >= frames_) {
        frame = frames_ - 1;
    }
    if (frame != frame_ || !build_ || !build_->ready) {
        if (build_ && build_->ready && frame > build_->frame && advance_to(frame)) {
            render();
        } else {
            frame_ = frame;
            build();
        }
    } else if (changed) {
        render();
    }
}

// The state as the page reads it; lines of the snippet's file that name a
// line of it are its errors there.
void Preview::publish(bool ok, std::vector<uint8_t> png)
{
    std::vector<std::string> lines = take_lines();
    const std::string prefix = options_.shader + ":";
    std::string errors, log;
    for (std::string& line : lines) {
        while (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        log += (log.empty() ? "" : ",") + json_string(line);
        if (line.compare(0, prefix.size(), prefix) == 0) {
            const long number = atol(line.c_str() + prefix.size());
            if (number > 0) {
                errors += (errors.empty() ? "" : ",") + std::string("{\"line\":") + std::to_string(number) +
                          ",\"text\":" + json_string(line) + "}";
            }
        }
    }
    const bool scrub = build_ && build_->inputs.any_frames();
    std::string members = "\"title\":" + json_string(options_.shader) + ",\"ok\":" + (ok ? "true" : "false");
    members += ",\"size\":[" + std::to_string(options_.width) + "," + std::to_string(options_.height) + "]";
    members += ",\"scrub\":" + std::string(scrub ? "true" : "false") + ",\"frame\":" + std::to_string(frame_) +
               ",\"frames\":" + std::to_string(frames_);
    members += ",\"controls\":" + controls_json(controls_) + ",\"source\":" + json_string(source_);
    members += ",\"errors\":[" + errors + "],\"log\":[" + log + "]";
    server_.publish(members, std::move(png));
}

} // namespace

int run_preview(Options options)
{
    // Before any thread starts, so that none takes an interrupt the old way.
    catch_interrupts();
    set_line_tap(keep_line);
    EngineRef kept;
    if (!create_engine(options, &kept.engine)) {
        return kExitFailure;
    }
    PreviewServer server;
    FileWatch watch;
    std::string error;
    bool watching = server.start(options.listen, options.preview_port, &error) && watch.start(&error) &&
                    watch.add(options.shader, &error);
    for (size_t i = 0; watching && i < options.inputs.size(); ++i) {
        watching = watch.add(options.inputs[i], &error);
    }
    if (!watching) {
        error_message(error);
        return kExitFailure;
    }
    const std::string host = options.listen.find(':') != std::string::npos ? "[" + options.listen + "]"
                                                                            : options.listen;
    error_message("preview of " + options.shader + " at http://" + host + ":" + std::to_string(server.port()) +
                  "/ (Ctrl-C ends)");
    Preview preview(options, server);
    preview.build();
    for (;;) {
        const FileWatch::Event event = watch.wait(server.wake_fd());
        if (event == FileWatch::INTERRUPTED) {
            break;
        }
        if (event == FileWatch::CHANGED) {
            preview.build();
        } else {
            preview.apply(server.take_changes());
        }
    }
    server.stop();
    set_line_tap(nullptr);
    return kExitOk;
}

} // namespace qelfx
