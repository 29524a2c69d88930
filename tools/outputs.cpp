#include "outputs.h"

#include "console.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace qelfx {
namespace {

// The effect hands over 8-bit RGBA frames alone.
constexpr int kRenderedChannelBits = 8;

// description, extensions, -f value, default of -o -, a file per frame,
// bits a channel of its frames.
const OutputKind kKinds[] = {
    { "a PNG image", { ".png" }, nullptr, false, true, 8, make_png_writer },
    { "a JPEG image", { ".jpg", ".jpeg" }, nullptr, false, true, 8, make_jpeg_writer },
    { "a YUV4MPEG2 stream", { ".y4m" }, "y4m", false, false, 8, make_y4m_writer },
    { "raw RGBA", {}, "raw", true, false, 8, make_raw_writer },
    { "raw 16-bit RGBA", {}, "rgba64le", false, false, 16, make_rgba64le_writer },
};

bool offered(const OutputKind& kind)
{
    return kind.channel_bits <= kRenderedChannelBits;
}

// "A, B and C".
std::string listed(const std::vector<std::string>& items, const char* last_joint)
{
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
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
            if (e && offered(kind)) {
                extensions.push_back(e);
            }
        }
    }
    for (const OutputKind& kind : kKinds) {
        if (!offered(kind)) {
            continue;
        }
        if (kind.stdout_format && kind.stdout_default) {
            stdout_kinds = kind.description + stdout_kinds;
        } else if (kind.stdout_format) {
            stdout_kinds += std::string(" (-f ") + kind.stdout_format + " for a stream)";
        }
    }
    return usage_error("output " + target + ": " +
                       (extension.empty() ? std::string("no extension") : "unknown extension " + extension) +
                       "; supported are " + listed(extensions, " and ") + ", or - for " + stdout_kinds +
                       " on standard output");
}

std::string extension_of(const std::string& text)
{
    const size_t slash = text.rfind('/');
    const size_t dot = text.rfind('.');
    std::string extension = dot == std::string::npos || (slash != std::string::npos && dot < slash)
                                ? std::string()
                                : text.substr(dot);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(tolower(c)); });
    return extension;
}

const OutputKind* kind_for_extension(const std::string& extension)
{
    for (const OutputKind& kind : kKinds) {
        for (const char* e : kind.extensions) {
            if (e && extension == e && offered(kind)) {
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
        if (offered(kind) && kind.stdout_format &&
            (format.empty() ? name.raw_stdout && kind.stdout_default : format == kind.stdout_format)) {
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
    if (by_format && by_extension && by_format != by_extension) {
        *exit_code = usage_error("-f " + format + " does not match the output " + target + " (its extension says " +
                                 by_extension->description + ")");
        return nullptr;
    }
    if (!kind->file_per_frame && name.numbered) {
        *exit_code = usage_error("output " + target + ": " + kind->description +
                                 " holds every frame, it takes no frame number");
        return nullptr;
    }
    return kind;
}

bool is_output_format(const std::string& format, std::string* names)
{
    std::vector<std::string> formats;
    bool known = false;
    std::string why_not;
    for (const OutputKind& kind : kKinds) {
        if (kind.stdout_format && offered(kind)) {
            formats.push_back(kind.stdout_format);
            known = known || format == kind.stdout_format;
        } else if (kind.stdout_format && format == kind.stdout_format) {
            why_not = " (-f " + format + " is not supported yet: the effect renders " +
                      std::to_string(kRenderedChannelBits) + "-bit RGBA, not " + kind.description + ")";
        }
    }
    *names = listed(formats, " or ") + why_not;
    return known;
}

} // namespace qelfx
