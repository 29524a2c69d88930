// The effect's frames in flight: the host's calls, and the task bodies that
// upload, draw and read back the frames (FramesInFlight.h holds the slots and
// their rules). Each frame renders through the same chain, inputs and
// read-back as DoEffect, so its bytes are DoEffect's.
#include "OpenGLEffect.h"

#include "OpenGLEffectEngine.h"
#include "kelvo/effect_chain.h"
#include "kelvo/flat_input.h"
#include "kelvo/log.h"
#include "kelvo/ycbcr_input.h"

// A refused call leaves the depth as it was. Frames in flight are tested before SetDepth is
// called, so the depth cannot change under a frame still waiting to be collected.
int32_t COpenGLEffect::SetFramesInFlight(int count)
{
    if (count < 1 || count > FramesInFlight::kMaxDepth) {
        kelvo::kelvo_log("SetFramesInFlight refused: %d frames; 1 to %d may be in flight, the setting stays %d\n",
                         count, FramesInFlight::kMaxDepth, flight.Depth());
        return QEL_S_FALSE;
    }
    if (FlightCount() > 0 || !flight.SetDepth(count)) {
        kelvo::kelvo_log("SetFramesInFlight refused: %d frames are in flight; collect them first, the setting "
                         "stays %d\n",
                         FlightCount(), flight.Depth());
        return QEL_S_FALSE;
    }
    return QEL_S_OK;
}

// Both pointers are needed: when either is null, neither value is written.
int32_t COpenGLEffect::GetFramesInFlight(int* setting, int* in_flight)
{
    if (!setting || !in_flight) {
        return QEL_E_POINTER;
    }
    *setting = flight.Depth();
    *in_flight = FlightCount();
    return QEL_S_OK;
}

int32_t COpenGLEffect::SubmitFrame(unsigned char* output)
{
    if (!output) {
        kelvo::kelvo_log("SubmitFrame refused: null output buffer\n");
        return QEL_S_FALSE;
    }
    if (output_ycbcr) {
        kelvo::kelvo_log("SubmitFrame refused: the effect's output is Y'CbCr planes; DoEffectYCbCr renders it\n");
        return QEL_S_FALSE;
    }
    // A frame counts until it is collected: at a depth of 2, a third submit is refused until
    // CollectFrame has taken one of the two.
    if (FlightCount() >= flight.Depth()) {
        kelvo::kelvo_log("SubmitFrame refused: %d frames are already in flight; CollectFrame takes the oldest\n",
                         FlightCount());
        return QEL_S_FALSE;
    }
    return engine ? engine->SubmitFrame(this, output) : QEL_S_FALSE;
}

int32_t COpenGLEffect::SubmitFrameYCbCr(unsigned char* y, int y_stride, unsigned char* cb, int cb_stride,
                                        unsigned char* cr, int cr_stride)
{
    if (!output_ycbcr) {
        kelvo::kelvo_log("SubmitFrameYCbCr refused: the effect's output is RGBA; SubmitFrame renders it\n");
        return QEL_S_FALSE;
    }
    // Filled only when every plane of the layout passes, so a refused call queues nothing.
    OutputPlanes accepted;
    if (!AcceptOutputPlanes("SubmitFrameYCbCr", y, y_stride, cb, cb_stride, cr, cr_stride, &accepted)) {
        return QEL_S_FALSE;
    }
    if (FlightCount() >= flight.Depth()) {
        kelvo::kelvo_log("SubmitFrameYCbCr refused: %d frames are already in flight; CollectFrame takes the "
                         "oldest\n",
                         FlightCount());
        return QEL_S_FALSE;
    }
    FlightPlanes planes;
    // For a two-plane layout the third entry keeps the host's cr pointer as given, unchecked, with
    // stride 0. The struct lives on this call's stack, so its address is good only until the call
    // returns.
    for (int i = 0; i < 3; ++i) {
        planes.data[i] = accepted.data[i];
        planes.strides[i] = accepted.strides[i];
    }
    return engine ? engine->SubmitFrame(this, y, &planes) : QEL_S_FALSE;
}

// On success or failure of the collect itself, output names the buffer of the frame that was
// taken, so the host can tell which frame a 1 belongs to; it stays null only when no frame was in
// flight.
int32_t COpenGLEffect::CollectFrame(unsigned char** output)
{
    if (output) {
        *output = nullptr;
    }
    if (FlightCount() == 0) {
        kelvo::kelvo_log("CollectFrame refused: no frame is in flight\n");
        return QEL_S_FALSE;
    }
    // Looked up before the engine call, which takes the frame off the queue. The order gives the
    // graph that holds the oldest frame, and that graph's own queue gives the slot.
    if (output) {
        const FramesInFlight& oldest = FlightOf(flight_order.Oldest());
        *output = oldest.Slot(oldest.Oldest()).output;
    }
    return engine ? engine->CollectFrame(this) : QEL_S_FALSE;
}

// Body of the submit task, on the worker whose context holds the frame's graph. Slots from kSlots
// up belong to the second graph: slot kSlots + 1 runs as slot 1 of the twin, which then passes
// through the same steps with its own chain, inputs and slots.
bool COpenGLEffect::SubmitFrameInternal(int slot, int depth)
{
    if (slot >= FlightSlots::kSlots) {
        // A frame of the second graph, on its worker.
        if (!twin) {
            return false;
        }
        // Has to precede the twin's submit, which uploads from the twin's own inputs.
        TwinFollowsInputs();
        return twin->SubmitFrameInternal(slot - FlightSlots::kSlots, depth);
    }
    if (!initialized) {
        kelvo::kelvo_log("SubmitFrame refused: InitEffect has not succeeded\n");
        return false;
    }
    // False means the host's call has already given up: nothing is drawn and no earlier frame is
    // read back.
    if (!UploadInputs()) {
        return false;
    }
    // The frames before waited in the driver's queue while this upload ran.
    const HostBufferGate gate = { &COpenGLEffectEngine::BeginHostWrite, &COpenGLEffectEngine::EndHostWrite };
    // Earlier frames that are due are read before the new one is drawn, so a later CollectFrame
    // can answer them from their slots without a task. The submit's own answer comes from Draw
    // alone.
    flight.ReadDue(slot, depth, chain->get_resource_pool(), readback, encoder, gate);
    return flight.Draw(slot, chain, inputs, input_count, width, height, OutputTextureFormat(), readback);
}

// Body of the collect task, for a frame no submit has read yet. It uploads and draws nothing, and
// maps slots to the second graph as the submit does.
bool COpenGLEffect::CollectFrameInternal(int slot)
{
    if (slot >= FlightSlots::kSlots) {
        return twin && twin->CollectFrameInternal(slot - FlightSlots::kSlots);
    }
    if (!chain) {
        return false;
    }
    // The gate lets the read-back open the engine's write bracket around its writes, so a call
    // that has given up gets no bytes in its buffer.
    const HostBufferGate gate = { &COpenGLEffectEngine::BeginHostWrite, &COpenGLEffectEngine::EndHostWrite };
    return flight.Read(slot, chain->get_resource_pool(), readback, encoder, gate);
}
