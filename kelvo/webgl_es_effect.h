// Runs the host's own GLSL: the snippet is the text of a file named by the
// host, the parameters are the ones the host layer registers for it, and it
// takes as many inputs as the host created. It works on gamma-encoded values
// in any colour space and passes alpha through, so inputs that already carry
// the output's format reach it without conversions.
//
// Besides the host's parameters it uploads one uniform of its own: a 3 x 3
// table of texture-coordinate offsets, PREFIX(offset), which a snippet
// declares itself as "uniform vec2 PREFIX(offset)[9];" to read the eight
// neighbours of a pixel. Index 4 is the pixel itself; the rows run from the
// lower neighbours (negative y) to the upper ones, each from left to right.
// The name stays the host's to use: a host parameter named offset is
// uploaded as any other, and the table only goes to a program whose
// PREFIX(offset) is an array of vec2 while no host parameter has the name.
#ifndef KELVO_WEBGL_ES_EFFECT_H
#define KELVO_WEBGL_ES_EFFECT_H

#include "kelvo/effect.h"

#include <string>
#include <vector>

namespace kelvo {

class WebGLEsEffect : public Effect {
public:
    // Copies the path; registers nothing. A negative count is taken as 0.
    // No GL work, no file access.
    WebGLEsEffect(const std::string& shader_path, int num_inputs);

    std::string effect_type_id() const override { return "WebGLEsEffect"; }
    // The host's snippet sees the inputs as they are delivered.
    bool needs_linear_light() const override { return false; }
    bool needs_srgb_primaries() const override { return false; }
    AlphaHandling alpha_handling() const override { return DONT_CARE_ALPHA_TYPE; }
    unsigned num_inputs() const override { return input_count; }

    // Sets the count num_inputs() answers. Only before the effect is added
    // to a chain (the chain links exactly that many inputs); host thread.
    void set_num_inputs(unsigned count) { input_count = count; }

    // The snippet file's path, as given at construction. Any thread.
    const std::string& get_shader_path() const { return shader_path; }

    // Keeps the size of the last input reported: the chain reports all
    // inputs in order before each draw, so the offsets follow the last one.
    // GL worker.
    void inform_input_size(unsigned input_num, unsigned width, unsigned height) override;

    // The whole file at the path plus a line feed, read anew at every call,
    // i.e. at every program assembly; a leading UTF-8 byte-order mark is left
    // out. Logs "[GLSL]<path>" first. The read never blocks the caller: what
    // is not a regular file is refused unopened or, if it changed in between,
    // right after a non-blocking open. A file that is refused (one log line
    // with the path and the reason: missing or not readable, a directory,
    // not a regular file, empty, holding a NUL byte, larger than
    // kMaxSnippetBytes) gives "\n" and makes snippet_read() false, so that
    // the assembly compiles nothing for it. GL worker, during finalisation.
    std::string output_fragment_shader() override;

    // Whether the last output_fragment_shader() read the file: false before
    // the first call and after a refusal. GL worker.
    bool snippet_read() const { return read_ok; }

    // Makes output_fragment_shader() answer text (plus a line feed) instead
    // of reading the file: a snippet translated from another form, read when
    // the effect was made. origin_lines holds, for each line of text, its
    // 1-based line in the file the user wrote, or 0 for a line the
    // translation added; compile errors are reported at those lines. Host
    // thread, configuration.
    void set_translated_text(const std::string& text, const std::vector<unsigned>& origin_lines);
    // Empty unless set_translated_text() was called. Any thread.
    const std::vector<unsigned>& get_origin_lines() const { return origin_lines; }
    // Parameters that log_unused_parameters() leaves unsaid: those a
    // translation offers whether the user's code reads them or not (a
    // resolution a shader may ignore). Host thread, configuration.
    void set_unlogged_parameters(const std::vector<std::string>& names) { unlogged = names; }

    // Reads the snippet file at path as output_fragment_shader() does, on
    // any thread, with the same refusals (each one log line). False when it
    // is refused.
    static bool read_snippet_file(const std::string& path, std::string* text);

    // The largest snippet file read: far beyond any hand-written shader, and
    // a bound on what a wrong path (a video file, say) costs the worker.
    static const long long kMaxSnippetBytes = 16 * 1024 * 1024;

    // The GLSL type under which name is registered ("int", "float", "vec2",
    // "vec3", "vec4"), or null when it is not. Host thread, configuration.
    const char* parameter_type(const std::string& name) const;

    // After the program holding this effect under prefix has linked: one log
    // line for each registered parameter whose uniform the program lacks
    // (the snippet never reads it, or the compiler removed it). GL worker.
    void log_unused_parameters(GLuint glsl_program_num, const std::string& prefix) const;

    // After the program holding this effect under prefix has linked (also
    // when the pool had it already): decides whether set_gl_state uploads
    // the offset table to it. GL worker.
    void inspect_linked_program(GLuint glsl_program_num, const std::string& prefix);

    // Program current, GL worker: uploads the host's parameters, then the
    // offset table as prefix_offset when inspect_linked_program() found it
    // wanted in this program. Binds no texture; *sampler_num is unchanged.
    void set_gl_state(GLuint glsl_program_num, const std::string& prefix, unsigned* sampler_num) override;

private:
    std::string shader_path;
    unsigned input_count;
    int input_width;  // of the last input reported; 1 until the first draw
    int input_height;
    bool read_ok = false;
    bool translated = false;
    std::string translated_text;
    std::vector<unsigned> origin_lines;
    std::vector<std::string> unlogged;
    // The program whose PREFIX(offset) is the table; 0 for none.
    GLuint offset_table_program = 0;
};

} // namespace kelvo

#endif
