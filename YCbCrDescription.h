// How the host's Y'CbCr images become the library's: the fixed format of the
// plain Y'CbCr input, and the mapping of a described stream's fields
// (matrix, range, subsampling, siting, flags) to the library's format and
// delivery. Every host image, Y'CbCr or RGBA, is sRGB.
#ifndef QEL_YCBCR_DESCRIPTION_H
#define QEL_YCBCR_DESCRIPTION_H

#include "host/QelOpenGLEffectYCbCr.h"
#include "kelvo/image_format.h"
#include "kelvo/ycbcr_input.h"

extern const kelvo::ImageFormat kHostColourSpace;
// The plain Y'CbCr input: Rec. 601, limited range, 4:2:0 with centred chroma.
extern const kelvo::YCbCrFormat kHostYCbCr;

// False (logged as a refusal of CreateDescribedYCbCrInput) for a description
// whose values lie outside their enumerations; the sizes are checked with
// the other inputs'.
bool YCbCrFormatFrom(const QelYCbCrDescription& d, kelvo::YCbCrFormat* format, kelvo::YCbCrDelivery* delivery);
// A new input for a description YCbCrFormatFrom accepts.
kelvo::YCbCrInput* MakeDescribedYCbCrInput(const QelYCbCrDescription& description);
// A new plain Y'CbCr input of that luma size.
kelvo::YCbCrInput* MakeHostYCbCrInput(unsigned width, unsigned height);

#endif
