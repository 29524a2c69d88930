// An effect's frames in flight: the host submits frames and collects them
// later, oldest first, with up to three in flight. Each frame has a slot of
// its own: its render target and framebuffer from the pool (made at the
// slot's first frame and kept, so a steady stream creates nothing), the
// input textures its draw reads (taken from the inputs after the draw and
// handed back to the pool only once the frame is read, so that the next
// upload goes into a texture no draw still reads and never waits for one),
// and the host's output buffer.
//
// A frame's life: submitted (the host's pixels uploaded, the draw left in
// the driver's queue and flushed) -> read (its pixels copied into the
// host's buffer) -> collected (its answer given to the host). The read of a
// frame waits for its draw, so it is put off until the next frame's upload
// is done: the upload of frame N runs while frame N - 1 draws, and with
// three in flight the read of frame N - 2 too. A submit reads the oldest
// frames until at most (setting - 2) draws stay outstanding once its own is
// queued; a collect of a frame not yet read reads it then.
//
// How the read happens is one row of this unit's table, chosen per frame at
// its draw and kept with its slot:
//
// - deferred: the read is the effect's own read-back (OpenGLReadback.h)
//   from the slot's framebuffer. Where glReadPixels waits for the draw and
//   copies on the calling thread (a software renderer), putting it off is
//   all the overlap there is.
// - pack: the draw is followed at once by glReadPixels into a pixel-pack
//   buffer of the slot, and the read maps it (the mapping waits for the
//   transfer) and copies it out. Where the driver copies into the buffer
//   asynchronously, the transfer then runs while the worker answers.
//
// QEL_OPENGL_EFFECT_IN_FLIGHT ("deferred" or "pack") forces one; otherwise
// a context whose read-back probe chose its pixel-pack buffer takes pack,
// one that reads directly takes deferred.
//
// contexts: with two or more in flight, the frames go in turn to two graphs
// of the effect, each on a worker and context of its own (the second on the
// other display), each frame read as its graph's row says. A software
// renderer runs each display's draws on a queue of rasterizer threads of its
// own, and copies on the thread that reads: one graph's draw then runs
// while the other's worker reads its last frame and uploads its next. The
// second graph is the first one's recipe built again (FlightTwin.h); each
// graph keeps its slots and reads its own frames, and the effect keeps the
// order of its frames across the two (FlightOrder). QEL_OPENGL_EFFECT_IN_FLIGHT
// "contexts" forces it; otherwise a software renderer with two displays
// takes it (FlightContextsWin), and another driver never does.
//
// Threads. The host side (the queue of frames: its order and count, the
// setting) belongs to the host thread that makes the effect's calls. A
// slot's fields belong to the worker that holds the effect's graph while
// one of the effect's tasks runs there, and to the host thread between its
// tasks (the task hand-over orders the two); the host writes a slot only
// when it queues a frame into it or gives one up unread, and reads its
// answer only after a task that answered in time. A task that ran past the limit may still write its
// slots on its abandoned worker: the host then reads no slot again (every
// frame in flight answers 1) until InitEffect takes the slots away with the
// graph, which it does only once that task has ended. A task finds its slot
// and the setting in its arguments, never in the queue.
#ifndef QEL_FRAMES_IN_FLIGHT_H
#define QEL_FRAMES_IN_FLIGHT_H

#include "OpenGLReadback.h"

#include <epoxy/gl.h>

#include <cstddef>

namespace kelvo {
class EffectChain;
class Input;
class ResourcePool;
class YCbCrEncoder;
} // namespace kelvo

// The host's Y'CbCr planes of a frame, with their row lengths in bytes.
struct FlightPlanes {
    unsigned char* data[3];
    size_t strides[3];
};

// Six inputs of up to three plane textures each.
const int kFlightTexturesPerFrame = 18;

struct FlightSlot {
    // Host, when it queues the frame: the order of frames, and the buffer.
    unsigned long long sequence = 0;
    unsigned char* output = nullptr;
    // A frame of Y'CbCr planes (output is then its Y' plane).
    bool ycbcr = false;
    FlightPlanes planes = {};
    // Worker.
    GLuint target = 0;
    GLuint fbo = 0;
    // The pack row's buffer, made at the slot's first such frame; the frame
    // drawn last took that row.
    GLuint pbo = 0;
    bool packed = false;
    GLuint held[kFlightTexturesPerFrame] = {};
    int held_count = 0;
    bool drawn = false; // in the driver's queue, not read yet
    // Host: the frame was collected unread (its call gave up before the
    // read); the read then only frees the slot and writes no buffer.
    bool discarded = false;
    bool read = false;  // the read-back has run; result is its answer
    bool result = false;
};

// The slots' GL objects, as the effect's remains carry them to the worker
// whose context holds them. Plain data.
struct FlightSlots {
    static const int kSlots = 3;
    FlightSlot slot[kSlots];
};

// Worker thread, the effect's graph context current. Waits for every draw
// still outstanding (at most the task's limit: the task gives up at it),
// then hands every texture and framebuffer of the slots back to pool and
// leaves the slots empty. No host buffer is written.
void FreeFlightSlots(FlightSlots* slots, kelvo::ResourcePool* pool);

// The row a frame drawn now takes on the current context, for frames read
// back along readback's path: "deferred" or "pack", as the header says. An
// unknown value of QEL_OPENGL_EFFECT_IN_FLIGHT is logged and ignored.
const char* FlightReadName(const FrameReadback& readback);

// Worker thread, a graph's context current: whether frames in flight gain
// from a second graph here, unless the variable says otherwise (a software
// renderer, and two displays for the two graphs).
bool FlightContextsWin();
// Host thread: whether frames now go to two graphs, given what the context
// answered (wins): QEL_OPENGL_EFFECT_IN_FLIGHT "contexts" forces it, the
// other values keep one graph.
bool FlightContextsChosen(bool wins);

// The graph (0: the effect's, 1: its second) of each frame in flight,
// oldest first. Host thread.
class FlightOrder {
public:
    static const int kMax = FlightSlots::kSlots;
    int Count() const { return count; }
    void Push(int graph)
    {
        graphs[(head + count) % kMax] = graph;
        ++count;
    }
    void DropNewest()
    {
        if (count > 0) {
            --count;
        }
    }
    int Oldest() const { return count > 0 ? graphs[head] : 0; }
    int Newest() const { return count > 0 ? graphs[(head + count - 1) % kMax] : 0; }
    void PopOldest()
    {
        if (count > 0) {
            head = (head + 1) % kMax;
            --count;
        }
    }
    void Clear() { head = count = 0; }

private:
    int graphs[kMax] = {};
    int head = 0;
    int count = 0;
};

class FramesInFlight {
public:
    static const int kMaxDepth = FlightSlots::kSlots;
    static const int kDefaultDepth = 2;

    // Host thread.
    int Depth() const { return depth; }
    // False (nothing changed) for a count outside 1 to kMaxDepth or while
    // frames are in flight.
    bool SetDepth(int count);
    int Count() const { return count; }
    bool Full() const { return count >= depth; }
    // Queues a frame with its output buffer, or its planes when planes is
    // not null: the slot its task works on (the lowest free one, preferring
    // one whose last frame is not still drawing).
    int Push(unsigned char* output, const FlightPlanes* planes = nullptr);
    // Takes back the frame just queued (its submit failed).
    void DropNewest();
    // The oldest frame's slot; PopOldest takes it out of the queue.
    int Oldest() const { return order[head]; }
    void PopOldest();
    // Between tasks that answered in time: the slot's fields.
    const FlightSlot& Slot(int slot) const { return slots.slot[slot]; }
    // Likewise: the oldest frame is given up unread, its buffer never
    // written.
    void DiscardOldest() { slots.slot[order[head]].discarded = true; }
    // Host thread, while no task of the effect runs: moves the slots out
    // (for the remains of the graph) and empties the queue.
    FlightSlots TakeSlots();

    // Worker thread, inside a task of the effect, graph context current.
    // After the frame's upload into the inputs: reads the oldest drawn
    // frames while more than depth - 2 would stay outstanding beside the
    // frame of slot, into their buffers through readback and the host's
    // write gate.
    // A frame of planes is encoded by encoder at its read (the encoder's
    // planes hold one frame).
    void ReadDue(int slot, int depth, kelvo::ResourcePool* pool, const FrameReadback& readback,
                 kelvo::YCbCrEncoder* encoder, const HostBufferGate& gate);
    // Draws the frame of slot: makes its target (of target_format, the
    // effect's render target's) at the first frame, renders the chain into
    // it, takes the inputs' textures, flushes. False (logged) when there is
    // no target or the chain does not render.
    bool Draw(int slot, kelvo::EffectChain* chain, kelvo::Input* const* inputs, int input_count, int width,
              int height, GLenum target_format, const FrameReadback& readback);
    // Reads the frame of slot (drawn, not read) into its buffer and hands
    // its input textures back to pool; its answer.
    bool Read(int slot, kelvo::ResourcePool* pool, const FrameReadback& readback, kelvo::YCbCrEncoder* encoder,
              const HostBufferGate& gate);

private:
    FlightSlots slots;
    int depth = kDefaultDepth;
    // The slots of the frames in flight, oldest first from head. A frame
    // takes the lowest slot that holds no frame, so that a stream of fewer
    // frames than slots (a graph of two that takes every other frame) makes
    // targets for no more slots than it fills.
    int order[kMaxDepth] = {};
    int head = 0;
    int count = 0;
    unsigned long long next_sequence = 1;
};

#endif
