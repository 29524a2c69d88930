// The textbook Y'CbCr equations of qelfx on the CPU, over the frames of its
// YUV4MPEG2 unit: the encoder of the .y4m output, and the 4:4:4 decode of
// streams with alpha, which the library's Y'CbCr inputs do not carry. Both
// work on 8-bit frames. Pure functions; any thread.
#ifndef QELFX_TOOLS_CPU_YCBCR_H
#define QELFX_TOOLS_CPU_YCBCR_H

#include "y4m.h"

#include <cstdint>

namespace qelfx {

// Luma weights of the Y'CbCr encodings.
enum class Y4mMatrix { BT601, BT709, BT2020 };

// Encodes width x height 8-bit RGBA pixels into a frame of header's size,
// subsampling and siting (Cmono keeps Y' alone; alpha is kept only with an
// alpha plane) with the textbook equations of matrix, in full or limited
// range. Chroma is filtered with a tent of two luma samples each side
// of where the format sites it, clamped at the edges.
void encode_y4m_frame(const uint8_t* rgba, const Y4mHeader& header, Y4mMatrix matrix, bool full_range,
                      Y4mFrame* frame);

// Decodes a 4:4:4 frame (with its alpha plane, else opaque) into width x
// height RGBA pixels with the textbook equations of matrix and range.
void decode_y4m_444(const Y4mFrame& frame, const Y4mHeader& header, Y4mMatrix matrix, bool full_range,
                    uint8_t* rgba);

} // namespace qelfx

#endif
