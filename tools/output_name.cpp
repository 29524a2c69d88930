/*
 * Parses a name once into prefix, width, padding and suffix, so that for_frame only has to join
 * those parts around the frame's digits.
 */
#include "output_name.h"

namespace qelfx {

std::string OutputName::for_frame(long frame) const
{
    if (!numbered) {
        return prefix;
    }
    std::string digits = std::to_string(frame);
    // The width is a minimum: with %04d frame 7 gives 0007, and 12345 stays whole. The test also
    // keeps the unsigned subtraction below from wrapping.
    if (static_cast<int>(digits.size()) < width) {
        digits.insert(0, size_t(width) - digits.size(), zero_pad ? '0' : ' ');
    }
    return prefix + digits + suffix;
}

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
    // Literal text goes to the prefix until a conversion is found, then to the suffix.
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
        // Stopping at the third digit keeps width from overflowing however long the run is; three
        // digits are then refused below.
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
        // i now rests on the d, and the loop's increment steps past it.
        i = j;
    }
    return true;
}

} // namespace qelfx
