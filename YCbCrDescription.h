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

// Copies the host's description into a whole struct: one of the 8-bit size
// gets the 8-bit three-plane layout. False with a log line (a refusal of
// call) for a null or short one.
bool ReadYCbCrDescription(const QelYCbCrDescription* given, QelYCbCrDescription* whole,
                          const char* call = "CreateDescribedYCbCrInput");
// The library's format and delivery of a description; false (logged as a
// refusal of call) for values outside their enumerations. Neither the
// sizes nor the context's formats are checked.
bool YCbCrFieldsFrom(const QelYCbCrDescription& d, kelvo::YCbCrFormat* format, kelvo::YCbCrDelivery* delivery,
                     const char* call);
// YCbCrFieldsFrom for CreateDescribedYCbCrInput, and false (logged) as well
// for a layout the context cannot sample; the sizes are checked with the
// other inputs'.
bool YCbCrFormatFrom(const QelYCbCrDescription& d, kelvo::YCbCrFormat* format, kelvo::YCbCrDelivery* delivery);
// The layout of a description YCbCrFieldsFrom accepts.
const kelvo::PlanarLayout& YCbCrLayoutOf(const QelYCbCrDescription& d);
// A new input for a description YCbCrFormatFrom accepts.
kelvo::YCbCrInput* MakeDescribedYCbCrInput(const QelYCbCrDescription& description);
// Whether SetInputYCbCrPlanes may hand these planes to input; false with a
// log line naming the first plane refused.
bool YCbCrPlanesAccepted(const kelvo::YCbCrInput& input, const unsigned char* const planes[3],
                         const int strides[3]);
// A new plain Y'CbCr input of that luma size.
kelvo::YCbCrInput* MakeHostYCbCrInput(unsigned width, unsigned height);

#endif
