// How qelfx takes a stream's Y'CbCr: the stream's header with the command
// line's overrides, and the library's description of such an input. A
// stream that does not say its matrix is Rec. 709 from 1280 wide or 720
// high, Rec. 601 below, as players assume.
#ifndef QELFX_TOOLS_CODING_H
#define QELFX_TOOLS_CODING_H

#include "QelOpenGLEffectYCbCr.h"
#include "cpu_ycbcr.h"
#include "y4m.h"

namespace qelfx {

struct Coding {
    Y4mMatrix matrix;
    bool full_range;
};

// matrix_option: 601, 709, 2020 or -1 for the stream's; range_option: 0
// limited, 1 full, -1 for the stream's.
Coding coding_for(int matrix_option, int range_option, int width, int height, Y4mRange stated_range);

// The described input (or output) of a stream of header h, read with
// coding: a Cmono stream is described as 4:2:0, its chroma neutral.
QelYCbCrDescription describe_stream(const Y4mHeader& h, const Coding& coding);

} // namespace qelfx

#endif
