// Colour of the effect's inputs and output beyond SDR sRGB: an extension of
// the effect object for hosts with HDR (PQ, HLG), linear-light or
// wide-gamut (BT.2020) pictures. Reached with
// QueryInterface(IID_IOpenGLEffectColour, ...) on an IOpenGLEffect. Without
// it every input and the output are SDR: the sRGB curve on BT.709 primaries.
//
// The effect converts each input for the shader and the shader's result
// for the output. An HDR input into an SDR output is tone-mapped into the
// output's curve and primaries before the shader sees it (highlights
// compressed to SDR white at 203 cd/m^2, colours outside the output's gamut
// brought in without turning their hue); an SDR picture into an HDR output
// keeps SDR white at 203 cd/m^2. Otherwise the shader sees each input as
// delivered, or linear light once it asks for that. Everything is set
// before InitEffect and kept when the effect is built anew after a lost
// worker.
#ifndef QEL_OPENGL_EFFECT_COLOUR_H
#define QEL_OPENGL_EFFECT_COLOUR_H

#include "QelOpenGLEffect.h"

#include <stdint.h>

// Transfer curves.
enum {
    QEL_TRANSFER_SDR = 0,             // the sRGB curve, as every input and output without this interface
    QEL_TRANSFER_PQ = 1,              // SMPTE ST 2084 (absolute, 1.0 is 10000 cd/m^2)
    QEL_TRANSFER_HLG = 2,             // ARIB STD-B67 / BT.2100, its OOTF at the peak given
    QEL_TRANSFER_LINEAR = 3,          // linear light, 1.0 is SDR white (203 cd/m^2)
    QEL_TRANSFER_LINEAR_ABSOLUTE = 4, // linear light, 1.0 is 10000 cd/m^2
};

// Colour primaries, all with the D65 white.
enum {
    QEL_PRIMARIES_709 = 0,     // BT.709 / sRGB, as without this interface
    QEL_PRIMARIES_601_525 = 1, // BT.601 525-line (SMPTE C)
    QEL_PRIMARIES_601_625 = 2, // BT.601 625-line (EBU)
    QEL_PRIMARIES_2020 = 3,    // BT.2020 / BT.2100
};

extern "C++" {
extern const GUID IID_IOpenGLEffectColour;
}

class IOpenGLEffectColour : public IUnknown {
public:
    // The colour of input index (of any kind): its transfer curve
    // (QEL_TRANSFER_*), its primaries (QEL_PRIMARIES_*) and, for PQ and HLG,
    // its peak luminance in cd/m^2 (0: 1000; for PQ the mastering peak tone
    // mapping starts from, for HLG the display peak of its OOTF; ignored
    // otherwise). 0 when stored; 1 with a log line, nothing changed, for a
    // bad index, a value outside the enumerations, a peak that is negative,
    // not a number or above 10000, or after InitEffect.
    virtual int32_t SetInputColour(int index, int32_t transfer, int32_t primaries, float peak) = 0;

    // The colour DoEffect's output is delivered in, with the same values and
    // refusals (an HLG output's peak is the display peak its OOTF is undone
    // at).
    virtual int32_t SetOutputColour(int32_t transfer, int32_t primaries, float peak) = 0;

    // Nonzero: the shader works on linear light (1.0 = SDR white), every
    // input decoded for it and its result encoded for the output; 0, the
    // default: it sees the inputs' values as described above. 0 when
    // stored; 1 with a log line after InitEffect.
    virtual int32_t SetLinearLightWorkingSpace(int32_t linear) = 0;
};

#endif
