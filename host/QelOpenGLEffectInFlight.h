// Frames in flight: an extension of the effect object for hosts that always
// have the next frame ready (an export, a render queue, a pipeline). Reached
// with QueryInterface(IID_IOpenGLEffectInFlight, ...) on an IOpenGLEffect.
// Instead of DoEffect's round trip the host submits a frame and collects it
// later; while a frame draws, the library uploads the next one and reads
// back the one before, so a stream runs faster than its frames one after
// the other. Every frame is the frame DoEffect gives for the same inputs and
// parameters, in the same layout.
//
// Buffers: a frame's input pixels belong to the library from SubmitFrame
// until SubmitFrame returns (the host may refill them for the next frame
// then); its output buffer from SubmitFrame until the CollectFrame that
// answers that frame, and the library never writes it afterwards.
//
// Threads: the calls of one effect must not overlap each other, its
// configuration calls, InitEffect or DoEffect; each call waits for at most
// the engine's task limit, as DoEffect does.
#ifndef QEL_OPENGL_EFFECT_IN_FLIGHT_H
#define QEL_OPENGL_EFFECT_IN_FLIGHT_H

#include "QelOpenGLEffect.h"

#include <stdint.h>

extern "C++" {
extern const GUID IID_IOpenGLEffectInFlight;
}

class IOpenGLEffectInFlight : public IUnknown {
public:
    // How many frames may be in flight at once, 1 to 3; 2 until set. 1 with
    // a log line, nothing changed, for another count or while frames are in
    // flight.
    virtual int32_t SetFramesInFlight(int count) = 0;

    // The setting and the number of frames submitted and not yet collected;
    // 0x80000005 for a null pointer.
    virtual int32_t GetFramesInFlight(int* setting, int* in_flight) = 0;

    // Hands in a frame: the inputs' pixels as set now, rendered into output
    // (width x height pixels of the effect's RGBA output format, as DoEffect
    // writes them). 0 once the library no longer reads the input buffers:
    // the frame is in flight. 1 with a log line, and no frame in flight for
    // this call, for a null output, an effect whose output is Y'CbCr planes
    // (DoEffectYCbCr renders those), when
    // the setting's count of frames is already in flight, before a
    // successful InitEffect, after the effect's GL objects were lost with an
    // abandoned worker (until InitEffect), or past the task limit.
    virtual int32_t SubmitFrame(unsigned char* output) = 0;

    // As SubmitFrame, for an effect whose output is Y'CbCr planes
    // (IOpenGLEffectOutput): the frame is rendered into the planes, with the
    // row length of each in bytes (0: tightly packed), as DoEffectYCbCr
    // writes them; the planes belong to the library as an output buffer
    // does. 1 with a log line, and no frame in flight for this call, for an
    // effect whose output is RGBA, a null plane or a stride DoEffectYCbCr
    // refuses, and in every case SubmitFrame answers 1 for.
    virtual int32_t SubmitFrameYCbCr(unsigned char* y, int y_stride, unsigned char* cb, int cb_stride,
                                     unsigned char* cr, int cr_stride) = 0;

    // Waits for the oldest frame in flight and answers it: 0 when the whole
    // frame reached its output buffer, 1 otherwise (a frame past the task
    // limit, one lost with an abandoned worker, with a log line). Either way
    // the frame is no longer in flight and, when output is not null,
    // *output is the buffer it was submitted with (its Y' plane for a frame
    // of SubmitFrameYCbCr). 1 with a log line, and
    // *output null, when no frame is in flight.
    virtual int32_t CollectFrame(unsigned char** output) = 0;
};

#endif
