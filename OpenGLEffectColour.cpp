// The colour of the effect's inputs and output (IOpenGLEffectColour). The
// host's values are checked here and kept in the effect; the graph gets them
// only when Initialize builds it, so a rebuild after a lost worker builds the
// same conversions again.
#include "OpenGLEffect.h"

#include "YCbCrDescription.h"
#include "kelvo/flat_input.h"
#include "kelvo/log.h"
#include "kelvo/webgl_es_effect.h"
#include "kelvo/ycbcr_input.h"

#include <cmath>

namespace {

// By QEL_TRANSFER_* and QEL_PRIMARIES_* value.
const kelvo::GammaCurve kCurves[] = { kelvo::GAMMA_sRGB, kelvo::GAMMA_PQ, kelvo::GAMMA_HLG, kelvo::GAMMA_LINEAR,
                                      kelvo::GAMMA_LINEAR_ABSOLUTE };
const kelvo::Colorspace kSpaces[] = { kelvo::COLORSPACE_sRGB, kelvo::COLORSPACE_REC_601_525,
                                      kelvo::COLORSPACE_REC_601_625, kelvo::COLORSPACE_REC_2020 };
// These counts are kept by hand and must match the tables above: the range checks in ColourFrom
// rest on them, so a count too large would let an index read past a table's end, and one too small
// would refuse a valid value.
const int32_t kCurveCount = 5;
const int32_t kSpaceCount = 4;

// The host's three values as a format; false (logged under call) when one
// is outside its range.
bool ColourFrom(const char* call, int32_t transfer, int32_t primaries, float peak, kelvo::ImageFormat* format)
{
    // The values index the tables directly, so both ends are checked first. Transfer 1 with
    // primaries 3 and peak 1000 gives GAMMA_PQ, COLORSPACE_REC_2020 and 1000; transfer 5 is
    // refused.
    if (transfer < 0 || transfer >= kCurveCount) {
        kelvo::kelvo_log("%s refused: unknown transfer %d (0 to %d)\n", call, static_cast<int>(transfer),
                         static_cast<int>(kCurveCount - 1));
        return false;
    }
    if (primaries < 0 || primaries >= kSpaceCount) {
        kelvo::kelvo_log("%s refused: unknown primaries %d (0 to %d)\n", call, static_cast<int>(primaries),
                         static_cast<int>(kSpaceCount - 1));
        return false;
    }
    // Written as a negated range so that a NaN, which fails every comparison, is refused too; 0
    // and 10000 themselves pass.
    if (!(peak >= 0.0f && peak <= 10000.0f)) {
        kelvo::kelvo_log("%s refused: peak %g cd/m^2 outside 0 to 10000\n", call, static_cast<double>(peak));
        return false;
    }
    *format = { kSpaces[primaries], kCurves[transfer], peak };
    return true;
}

} // namespace

int32_t COpenGLEffect::SetInputColour(int index, int32_t transfer, int32_t primaries, float peak)
{
    // ApplyColour hands the formats to the graph's inputs, so a value stored once the graph stands
    // would not reach it.
    if (chain) {
        kelvo::kelvo_log("SetInputColour refused: the effect's graph is already built\n");
        return QEL_S_FALSE;
    }
    if (index < 0 || index >= input_count) {
        kelvo::kelvo_log("SetInputColour refused: %d is not the index of an input\n", index);
        return QEL_S_FALSE;
    }
    // Filled apart from the stored format, so a refused call leaves the input's earlier setting in
    // force.
    kelvo::ImageFormat format;
    if (!ColourFrom("SetInputColour", transfer, primaries, peak, &format)) {
        return QEL_S_FALSE;
    }
    input_colour[index] = format;
    input_coloured[index] = true;
    return QEL_S_OK;
}

int32_t COpenGLEffect::SetOutputColour(int32_t transfer, int32_t primaries, float peak)
{
    if (chain) {
        kelvo::kelvo_log("SetOutputColour refused: the effect's graph is already built\n");
        return QEL_S_FALSE;
    }
    kelvo::ImageFormat format;
    if (!ColourFrom("SetOutputColour", transfer, primaries, peak, &format)) {
        return QEL_S_FALSE;
    }
    output_colour = format;
    // The flag, not the format's content, tells ApplyColour that the host chose a colour; until it
    // is set, kHostColourSpace applies.
    output_coloured = true;
    return QEL_S_OK;
}

int32_t COpenGLEffect::SetLinearLightWorkingSpace(int32_t linear)
{
    if (chain) {
        kelvo::kelvo_log("SetLinearLightWorkingSpace refused: the effect's graph is already built\n");
        return QEL_S_FALSE;
    }
    // Any nonzero value turns it on, negative ones included.
    linear_working_space = linear != 0;
    return QEL_S_OK;
}

// Sets the inputs' formats in place but only returns the output's, which the caller must apply.
// The shader effect must exist by now, as it is used without a null test.
kelvo::ImageFormat COpenGLEffect::ApplyColour()
{
    for (int i = 0; i < input_count; ++i) {
        const kelvo::ImageFormat& format = input_coloured[i] ? input_colour[i] : kHostColourSpace;
        // An input is tried as flat first, then as YCbCr; one that is neither is passed over
        // without a log line.
        if (kelvo::FlatInput* flat = FlatInputAt(i)) {
            flat->set_image_format(format);
        } else if (kelvo::YCbCrInput* ycbcr = YCbCrInputAt(i)) {
            ycbcr->set_image_format(format);
        }
    }
    shader_effect->set_needs_linear_light(linear_working_space);
    return output_coloured ? output_colour : kHostColourSpace;
}
