// The report's GL error checks name the engine, whose start-up writes it.
#define KELVO_SOURCE_UNIT "OpenGLEffectEngine"

#include "CapabilityReport.h"

#include "LogBridge.h"
#include "kelvo/diagnostics.h"
#include "kelvo/log.h"

#include <epoxy/gl.h>

#include <cstring>

namespace {

struct CapabilityRow {
    const char* label;
    GLenum pname;
};

// Labels as the report has always printed them, including the first one,
// which does not describe its query (GL_MAX_SAMPLES), and "Vectex".
const CapabilityRow kPropertyRows[] = {
    { "Multitexture Texture Units", GL_MAX_SAMPLES },
    { "Sub-Pixel Precision", GL_SUBPIXEL_BITS },
    { "Max Viewport Size", GL_MAX_VIEWPORT_DIMS },
    { "Max Texture Size", GL_MAX_TEXTURE_SIZE },
    { "Max Texture Image Units", GL_MAX_TEXTURE_IMAGE_UNITS },
    { "Max Draw Buffers", GL_MAX_DRAW_BUFFERS },
    { "Max Texture Array Layers", GL_MAX_ARRAY_TEXTURE_LAYERS },
};
const CapabilityRow kFramebufferRows[] = {
    { "Max Color Attachments", GL_MAX_COLOR_ATTACHMENTS },
    { "Max Render Buffer Size", GL_MAX_RENDERBUFFER_SIZE },
};
const CapabilityRow kVertexShaderRows[] = {
    { "Max Uniform Vertex Components", GL_MAX_VERTEX_UNIFORM_COMPONENTS },
    { "Max Combined Texture Image Units", GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS },
    { "Max Vectex Attribs", GL_MAX_VERTEX_ATTRIBS },
    { "Max Vertex Texture Image Units", GL_MAX_VERTEX_TEXTURE_IMAGE_UNITS },
};
const CapabilityRow kFragmentShaderRows[] = {
    { "Max Uniform Fragment Components", GL_MAX_FRAGMENT_UNIFORM_COMPONENTS },
};

const char* gl_string(GLenum name)
{
    const GLubyte* text = glGetString(name);
    return text ? reinterpret_cast<const char*>(text) : "";
}

// One entry holding nothing: the report separates its groups this way.
void log_empty_line()
{
    kelvo::kelvo_log("%s", "");
}

template <size_t N>
void report_group(const CapabilityRow (&rows)[N])
{
    for (const CapabilityRow& row : rows) {
        ReportCapabilityInteger(row.label, row.pname);
    }
}

// The extension list runs to several kilobytes: it goes out as several
// "OpenGL Extensions:" lines, broken between names, each short enough to
// pass the bridge's cut whole. A name longer than a line gets one of its own.
void log_extension_list(const char* extensions)
{
    static const char kHeading[] = "OpenGL Extensions:";
    const size_t room = kLogMessageCut - (sizeof(kHeading) - 1);
    std::string line;
    bool logged = false;
    const char* p = extensions;
    while (*p) {
        while (*p == ' ') {
            ++p;
        }
        const char* end = p;
        while (*end && *end != ' ') {
            ++end;
        }
        if (end == p) {
            break;
        }
        const size_t length = static_cast<size_t>(end - p);
        if (!line.empty() && line.size() + 1 + length > room) {
            kelvo::kelvo_log("%s%s", kHeading, line.c_str());
            logged = true;
            line.clear();
        }
        if (!line.empty()) {
            line += ' ';
        }
        line.append(p, length);
        p = end;
    }
    if (!line.empty() || !logged) {
        kelvo::kelvo_log("%s%s", kHeading, line.c_str());
    }
}

} // namespace

int WriteCapabilityReport()
{
    int max_texture_size = 0;
    log_empty_line();
    kelvo::kelvo_log("OpenGL Properties");
    kelvo::kelvo_log("    Renderer: %s", gl_string(GL_RENDERER));
    kelvo::kelvo_log("    Version: %s", gl_string(GL_VERSION));
    kelvo::kelvo_log("    Shading Language Version: %s", gl_string(GL_SHADING_LANGUAGE_VERSION));
    for (const CapabilityRow& row : kPropertyRows) {
        const int value = ReportCapabilityInteger(row.label, row.pname);
        if (row.pname == GL_MAX_TEXTURE_SIZE) {
            max_texture_size = value;
        }
    }
    log_empty_line();
    kelvo::kelvo_log("Framebuffer Object");
    report_group(kFramebufferRows);
    log_empty_line();
    kelvo::kelvo_log("Vertex Shader");
    report_group(kVertexShaderRows);
    log_empty_line();
    kelvo::kelvo_log("Fragment Shader");
    report_group(kFragmentShaderRows);
    log_empty_line();
    log_extension_list(gl_string(GL_EXTENSIONS));
    log_empty_line();
    return max_texture_size;
}

int ReportCapabilityInteger(const char* label, unsigned pname)
{
    // GL_MAX_VIEWPORT_DIMS writes two values; only the first is reported.
    GLint values[4] = { -1, -1, -1, -1 };
    glGetIntegerv(pname, values);
    check_error();
    kelvo::kelvo_log("    %s: %d", label, values[0]);
    return values[0];
}

bool extensionEnabled(const std::string& name)
{
    return strstr(gl_string(GL_EXTENSIONS), name.c_str()) != nullptr;
}
