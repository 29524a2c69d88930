/*
 * Picks the row of one constant table that fits an output name and -f value, and checks depth and
 * chroma against a row. The format is matched first and the lower-cased extension second; when
 * both find a row, they must agree. Callers get a pointer into the table, which lives as long as
 * the program. The lists in the usage messages are gathered from the same rows, so a changed row
 * changes the choice and those lists together.
 */
#include "outputs.h"

#include "console.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace qelfx {
namespace {

// description, extensions, -f values, default of -o -, a file per frame,
// --depth values, --chroma.
const OutputKind kKinds[] = {
    { "a PNG image", { ".png" }, {}, false, true, { 8, 16 }, false, make_png_writer },
    { "a JPEG image", { ".jpg", ".jpeg" }, {}, false, true, { 8 }, false, make_jpeg_writer },
    { "a YUV4MPEG2 stream", { ".y4m" }, { "y4m" }, false, false, { 8, 10, 12, 16 }, true, make_y4m_writer },
    { "raw RGBA", {}, { "rgba", "raw" }, true, false, { 8 }, false, make_raw_writer },
    { "raw 16-bit RGBA", {}, { "rgba64le" }, false, false, { 16 }, false, make_rgba64le_writer },
};

bool takes_format(const OutputKind& kind, const std::string& format)
{
    // Unused places in a row's array are null pointers, so f is tested before the comparison.
    return std::any_of(std::begin(kind.stdout_formats), std::end(kind.stdout_formats),
                       [&](const char* f) { return f && format == f; });
}

// "A, B and C".
std::string listed(const std::vector<std::string>& items, const char* last_joint)
{
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        // The extensions joined with " and " read .png, .jpg, .jpeg and .y4m; a single item gets
        // no joint.
        text += i == 0 ? "" : i + 1 == items.size() ? last_joint : ", ";
        text += items[i];
    }
    return text;
}

int unknown_extension(const std::string& target, const std::string& extension)
{
    std::vector<std::string> extensions;
    std::string stdout_kinds;
    for (const OutputKind& kind : kKinds) {
        for (const char* e : kind.extensions) {
            if (e) {
                extensions.push_back(e);
            }
        }
    }
    std::vector<std::string> others;
    for (const OutputKind& kind : kKinds) {
        // The default of standard output leads and the other formats follow in brackets: raw RGBA
        // (-f y4m for a stream, -f rgba64le for raw 16-bit RGBA).
        if (kind.stdout_formats[0] && kind.stdout_default) {
            stdout_kinds = kind.description;
        } else if (kind.stdout_formats[0]) {
            const bool stream = kind.takes_chroma;
            others.push_back(std::string("-f ") + kind.stdout_formats[0] + " for " +
                             (stream ? std::string("a stream") : kind.description));
        }
    }
    stdout_kinds += others.empty() ? std::string() : " (" + listed(others, ", ") + ")";
    return usage_error("output " + target + ": " +
                       (extension.empty() ? std::string("no extension") : "unknown extension " + extension) +
                       "; supported are " + listed(extensions, " and ") + ", or - for " + stdout_kinds +
                       " on standard output");
}

std::string extension_of(const std::string& text)
{
    const size_t slash = text.rfind('/');
    const size_t dot = text.rfind('.');
    // A dot before the last slash belongs to a directory: out.d/frame has no extension, while
    // out.d/Frame.PNG gives .png.
    std::string extension = dot == std::string::npos || (slash != std::string::npos && dot < slash)
                                ? std::string()
                                : text.substr(dot);
    // tolower is undefined for negative values other than EOF, so the lambda takes each byte as
    // unsigned char.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(tolower(c)); });
    return extension;
}

const OutputKind* kind_for_extension(const std::string& extension)
{
    for (const OutputKind& kind : kKinds) {
        for (const char* e : kind.extensions) {
            if (e && extension == e) {
                return &kind;
            }
        }
    }
    return nullptr;
}

} // namespace

const OutputKind* choose_output_kind(const std::string& target, const OutputName& name, const std::string& format,
                                     int* exit_code)
{
    *exit_code = 0;
    const OutputKind* by_format = nullptr;
    for (const OutputKind& kind : kKinds) {
        // Without -f a row matches only for standard output and only if it is the default there,
        // so a file name leaves by_format null. The loop runs on after a match: a format listed in
        // two rows would go to the later one.
        if (kind.stdout_formats[0] &&
            (format.empty() ? name.raw_stdout && kind.stdout_default : takes_format(kind, format))) {
            by_format = &kind;
        }
    }
    if (name.raw_stdout) {
        return by_format;
    }
    // With -f the format is known, whatever the name (a device, a FIFO).
    const std::string extension = extension_of(target);
    const OutputKind* by_extension = kind_for_extension(extension);
    const OutputKind* kind = by_format ? by_format : by_extension;
    if (!kind) {
        *exit_code = unknown_extension(target, extension);
        return nullptr;
    }
    // -f rgba with out.png stops here, because each finds a different row; with out.dat only the
    // format finds one, and the choice stands.
    if (by_format && by_extension && by_format != by_extension) {
        *exit_code = usage_error("-f " + format + " does not match the output " + target + " (its extension says " +
                                 by_extension->description + ")");
        return nullptr;
    }
    // Only this direction is refused: an image kind with an unnumbered name passes.
    if (!kind->file_per_frame && name.numbered) {
        *exit_code = usage_error("output " + target + ": " + kind->description +
                                 " holds every frame, it takes no frame number");
        return nullptr;
    }
    return kind;
}

int check_output_options(const OutputKind& kind, int depth, const std::string& chroma)
{
    std::vector<std::string> depths;
    // Depth 0 is unstated and passes for every kind; as the filler after a row's last depth it is
    // skipped below.
    bool depth_taken = depth == 0;
    for (int d : kind.depths) {
        if (d) {
            depths.push_back(std::to_string(d));
            depth_taken = depth_taken || d == depth;
        }
    }
    // Depth 16 for a JPEG is answered with "it takes only 8", depth 9 for YUV4MPEG2 with "it takes
    // 8, 10, 12 or 16".
    if (!depth_taken) {
        return usage_error("--depth " + std::to_string(depth) + " does not apply to " + kind.description +
                           ": it takes " + (depths.size() == 1 ? "only " : "") + listed(depths, " or ") +
                           (depth == 16 && kind.stdout_default ? " (-f rgba64le writes 16-bit RGBA)" : ""));
    }
    if (!chroma.empty() && !kind.takes_chroma) {
        return usage_error("--chroma " + chroma + " does not apply to " + kind.description +
                           ": only a YUV4MPEG2 output has a chroma format");
    }
    return 0;
}

bool is_output_format(const std::string& format, std::string* names)
{
    std::vector<std::string> formats;
    bool known = false;
    for (const OutputKind& kind : kKinds) {
        for (const char* f : kind.stdout_formats) {
            if (f) {
                formats.push_back(f);
            }
        }
        known = known || takes_format(kind, format);
    }
    // Sorting frees the text from the order of the rows: raw, rgba, rgba64le or y4m. It is filled
    // in for a known format too.
    std::sort(formats.begin(), formats.end());
    *names = listed(formats, " or ");
    return known;
}

} // namespace qelfx
