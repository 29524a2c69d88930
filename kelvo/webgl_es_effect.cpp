#include "kelvo/webgl_es_effect.h"

#include "kelvo/effect_util.h"
#include "kelvo/log.h"
#include "kelvo/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

namespace kelvo {

namespace {

// Every refusal is one line: a host author learns from it which file and why.
void log_refused(const std::string& path, const std::string& reason)
{
    kelvo_log("Snippet file %s refused: %s\n", path.c_str(), reason.c_str());
}

// The refusal reason for a file of this mode, or null for a regular file.
const char* refused_kind(mode_t mode)
{
    if (S_ISDIR(mode)) {
        return "it is a directory";
    }
    if (!S_ISREG(mode)) {
        return "it is not a regular file";
    }
    return nullptr;
}

// The worker thread reads the snippet while every other effect's task waits
// behind it, so no step may block: a FIFO or a device is refused before it is
// opened (stat), and the descriptor's own fstat decides in case the path was
// replaced in between; the non-blocking open keeps even that one from waiting
// for a writer. Regular files are then read to their end, whatever their
// size up to the bound.
bool read_snippet(const std::string& path, std::string* text)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        kelvo_log("%s %s", path.c_str(), strerror(errno));
        return false;
    }
    if (const char* reason = refused_kind(info.st_mode)) {
        log_refused(path, reason);
        return false;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        kelvo_log("%s %s", path.c_str(), strerror(errno));
        return false;
    }
    bool ok = true;
    if (fstat(fd, &info) != 0) {
        log_refused(path, std::string("it cannot be read (") + strerror(errno) + ")");
        ok = false;
    } else if (const char* reason = refused_kind(info.st_mode)) {
        log_refused(path, reason);
        ok = false;
    }
    text->clear();
    // Files of the proc kind report size 0 and still have content: the size
    // is a hint only, the end of the file is where read() says so.
    if (ok && info.st_size > 0 && info.st_size <= WebGLEsEffect::kMaxSnippetBytes) {
        text->reserve(static_cast<size_t>(info.st_size));
    }
    char chunk[65536];
    while (ok) {
        const ssize_t got = read(fd, chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            log_refused(path, std::string("it cannot be read (") + strerror(errno) + ")");
            ok = false;
        } else if (got == 0) {
            break;
        } else if (static_cast<long long>(text->size()) + got > WebGLEsEffect::kMaxSnippetBytes) {
            const long long seen = static_cast<long long>(text->size()) + got;
            const long long size = info.st_size > seen ? static_cast<long long>(info.st_size) : seen;
            log_refused(path, "it has " + std::string(info.st_size < seen ? "at least " : "") + std::to_string(size) +
                                  " bytes, more than the " + std::to_string(WebGLEsEffect::kMaxSnippetBytes) +
                                  " a snippet may have");
            ok = false;
        } else {
            text->append(chunk, static_cast<size_t>(got));
        }
    }
    close(fd);
    if (!ok) {
        return false;
    }

    // Editors on some systems start UTF-8 files with a byte-order mark, which
    // no GLSL compiler accepts.
    static const char kByteOrderMark[] = "\xEF\xBB\xBF";
    const bool has_mark = text->compare(0, 3, kByteOrderMark) == 0;
    if (has_mark) {
        text->erase(0, 3);
    }
    if (text->empty()) {
        log_refused(path, has_mark ? "it is empty apart from its byte-order mark" : "it is empty");
        return false;
    }
    // A compiler stops reading at a NUL byte and reports the rest missing,
    // far from the cause.
    const size_t nul = text->find('\0');
    if (nul != std::string::npos) {
        unsigned line = 1;
        for (size_t i = 0; i < nul; ++i) {
            line += (*text)[i] == '\n' ? 1u : 0u;
        }
        log_refused(path, "it holds a NUL byte at offset " + std::to_string(nul + (has_mark ? 3 : 0)) +
                              " (line " + std::to_string(line) + ")");
        return false;
    }
    return true;
}

template <typename T>
void log_unused(const std::map<std::string, T*>& params, const char* type, GLuint program, const std::string& prefix,
                const std::string& path, const std::vector<std::string>& unlogged)
{
    for (const auto& entry : params) {
        if (std::find(unlogged.begin(), unlogged.end(), entry.first) != unlogged.end()) {
            continue;
        }
        if (get_uniform_location(program, prefix, entry.first) == -1) {
            kelvo_log("%s: the snippet does not use the %s parameter \"%s\"; its value changes nothing\n",
                      path.c_str(), type, entry.first.c_str());
        }
    }
}

} // namespace

WebGLEsEffect::WebGLEsEffect(const std::string& shader_path, int num_inputs)
    : shader_path(shader_path), input_count(num_inputs > 0 ? unsigned(num_inputs) : 0), input_width(1),
      input_height(1)
{
}

void WebGLEsEffect::inform_input_size(unsigned, unsigned width, unsigned height)
{
    input_width = int(width);
    input_height = int(height);
}

void WebGLEsEffect::set_translated_text(const std::string& text, const std::vector<unsigned>& lines)
{
    translated = true;
    translated_text = text;
    origin_lines = lines;
}

bool WebGLEsEffect::read_snippet_file(const std::string& path, std::string* text)
{
    return read_snippet(path, text);
}

std::string WebGLEsEffect::output_fragment_shader()
{
    kelvo_log("[GLSL]%s", shader_path.c_str());
    if (translated) {
        read_ok = true;
        return translated_text + "\n";
    }
    std::string text;
    read_ok = read_snippet(shader_path, &text);
    if (!read_ok) {
        text.clear();
    }
    return text + "\n";
}

const char* WebGLEsEffect::parameter_type(const std::string& name) const
{
    if (params_int.count(name) != 0) {
        return "int";
    }
    if (params_float.count(name) != 0) {
        return "float";
    }
    if (params_vec2.count(name) != 0) {
        return "vec2";
    }
    if (params_vec3.count(name) != 0) {
        return "vec3";
    }
    if (params_vec4.count(name) != 0) {
        return "vec4";
    }
    return nullptr;
}

void WebGLEsEffect::log_unused_parameters(GLuint glsl_program_num, const std::string& prefix) const
{
    log_unused(params_int, "int", glsl_program_num, prefix, shader_path, unlogged);
    log_unused(params_float, "float", glsl_program_num, prefix, shader_path, unlogged);
    log_unused(params_vec2, "vec2", glsl_program_num, prefix, shader_path, unlogged);
    log_unused(params_vec3, "vec3", glsl_program_num, prefix, shader_path, unlogged);
    log_unused(params_vec4, "vec4", glsl_program_num, prefix, shader_path, unlogged);
}

void WebGLEsEffect::inspect_linked_program(GLuint glsl_program_num, const std::string& prefix)
{
    offset_table_program = 0;
    if (parameter_type("offset") != nullptr) {
        // The host's own parameter of that name; the base uploads it.
        return;
    }
    // GL names an active array uniform by its first element.
    const std::string wanted = prefix + "_offset[0]";
    GLint count = 0;
    glGetProgramiv(glsl_program_num, GL_ACTIVE_UNIFORMS, &count);
    for (GLint i = 0; i < count; ++i) {
        char name[256];
        GLsizei length = 0;
        GLint size = 0;
        GLenum type = 0;
        glGetActiveUniform(glsl_program_num, GLuint(i), sizeof(name), &length, &size, &type, name);
        if (length > 0 && wanted.compare(0, std::string::npos, name, size_t(length)) == 0) {
            if (type == GL_FLOAT_VEC2) {
                offset_table_program = glsl_program_num;
            }
            break;
        }
    }
    check_error();
}

void WebGLEsEffect::set_gl_state(GLuint glsl_program_num, const std::string& prefix, unsigned* sampler_num)
{
    Effect::set_gl_state(glsl_program_num, prefix, sampler_num);
    if (glsl_program_num == 0 || glsl_program_num != offset_table_program) {
        return;
    }

    float dx = 1.0f / float(input_width);
    float dy = 1.0f / float(input_height);
    const float offsets[9 * 2] = {
        -dx, -dy, 0.0f, -dy, dx, -dy,
        -dx, 0.0f, 0.0f, 0.0f, dx, 0.0f,
        -dx, dy, 0.0f, dy, dx, dy,
    };
    set_uniform_vec2_array(glsl_program_num, prefix, "offset", offsets, 9);
}

} // namespace kelvo
