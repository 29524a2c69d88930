// qelfx's frame loop with frames in flight: a thread reads and decodes the
// next frames while the effect renders one and a second thread writes the
// ones before, so that a pipeline runs at the speed of its slowest stage.
// The effect is called from the main thread alone. What comes out (bytes,
// messages, exit code) is what the loop of one frame at a time gives: a
// failure is said for the first frame that did not come out, and nothing
// after it is written or said.
#ifndef QELFX_TOOLS_FLIGHT_LOOP_H
#define QELFX_TOOLS_FLIGHT_LOOP_H

#include "console.h"
#include "inputs.h"
#include "options.h"
#include "render_target.h"
#include "session.h"
#include "writers.h"

class IOpenGLEffectInFlight;

namespace qelfx {

// The output slots a run of depth frames in flight renders into: the
// frames in flight and two on their way to the writer.
inline int output_slots(int depth)
{
    return depth + 2;
}

// The animated parameters of frame index on the effect.
void set_frame_params(Options& options, EngineRef& ref, const InputSet& inputs, long index);

struct FlightJob {
    Options& options;
    InputSet& inputs;
    EngineRef& ref;
    RenderTarget& target; // of output_slots(depth) slots
    FrameWriter& writer;  // begun
    IOpenGLEffectInFlight* in_flight;
    int depth; // 2 or 3, set on in_flight
    Progress& progress;
};

// Every frame of the run into job.writer, committed at the end; the exit
// code.
int flight_loop(FlightJob& job);

} // namespace qelfx

#endif
