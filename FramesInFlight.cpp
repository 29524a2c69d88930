/*
 * Carries a frame from the host's queue to its output buffer. Push picks a slot for it, ReadDue
 * reads out older frames, Draw renders the new one and moves its input textures into the slot, and
 * Read later fills the host's memory and gives those textures back to the pool. The slot's drawn
 * flag links the steps: Draw sets it last, Read clears it, and ReadDue and FreeFlightSlots look
 * for it to find work the driver may not have finished.
 */
#include "FramesInFlight.h"

#include "kelvo/diagnostics.h"
#include "kelvo/effect_chain.h"
#include "kelvo/flat_input.h"
#include "kelvo/log.h"
#include "kelvo/resource_pool.h"
#include "kelvo/ycbcr_encoder.h"
#include "kelvo/ycbcr_input.h"
#include "varnic.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

const char kEnvironmentVariable[] = "QEL_OPENGL_EFFECT_IN_FLIGHT";
const char kContexts[] = "contexts";

// Bytes of a whole frame as readback reads it.
size_t FrameBytes(const FrameReadback& readback)
{
    // Each side is widened before the product, so a large frame does not overflow int: 1920 x 1080
    // at 4 bytes is 8294400.
    return size_t(readback.width) * size_t(readback.height) * readback.pixel_bytes;
}

// The pack row: the transfer starts right after the draw.
bool StartPack(FlightSlot* slot, const FrameReadback& readback)
{
    // The store is sized once and then reused, so the frame's size and pixel type must stay the
    // same while the slot keeps its buffer.
    if (slot->pbo == 0) {
        glGenBuffers(1, &slot->pbo);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, slot->pbo);
        glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(FrameBytes(readback)), nullptr, GL_STREAM_READ);
    } else {
        glBindBuffer(GL_PIXEL_PACK_BUFFER, slot->pbo);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, slot->fbo);
    // With a pack buffer bound, the last argument is an offset into it: nullptr means byte 0, not
    // a null destination.
    glReadPixels(0, 0, readback.width, readback.height, GL_RGBA, readback.type, nullptr);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // Left bound, the buffer would turn the client pointer of a later glReadPixels into an offset.
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    const GLenum error = kelvo::take_gl_error();
    if (error != GL_NO_ERROR) {
        kelvo::kelvo_log("SubmitFrame failed: GL error 0x%x starting the frame's read-back\n", error);
        return false;
    }
    return true;
}

// Second half of StartPack. The answer is true only when the bytes were copied into the host's
// buffer.
bool FinishPack(const FlightSlot& slot, const FrameReadback& readback, const HostBufferGate& gate)
{
    glBindBuffer(GL_PIXEL_PACK_BUFFER, slot.pbo);
    const void* mapped = glMapBuffer(GL_PIXEL_PACK_BUFFER, GL_READ_ONLY);
    bool delivered = false;
    // Mapping comes first because it may wait for the transfer; the gate is then open only for the
    // copy. A gate without an open function counts as open, and one that refuses is not closed.
    if (mapped && (!gate.open || gate.open())) {
        memcpy(slot.output, mapped, FrameBytes(readback));
        if (gate.close) {
            gate.close();
        }
        delivered = true;
    }
    const GLenum error = kelvo::take_gl_error();
    if (error != GL_NO_ERROR) {
        kelvo::kelvo_log("glMapBuffer failed:%d\n", static_cast<int>(error));
    }
    // Also needed when the gate refused: the slot's next glReadPixels cannot write into a buffer
    // that is still mapped.
    if (mapped) {
        glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
    }
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    check_error();
    return delivered;
}

struct ReadRow {
    const char* name;
    // Whether the transfer starts at the draw.
    bool packs;
};

// ChosenRow picks rows by position as well as by name, so deferred must stay at 0 and pack at 1.
const ReadRow kRows[] = { { "deferred", false }, { "pack", true } };

// A row named by the variable wins over the probe's path. Unset, empty, "contexts" and unknown
// values all fall through to that path.
const ReadRow& ChosenRow(const FrameReadback& readback)
{
    const char* value = getenv(kEnvironmentVariable);
    // Each of the two graphs reads its frames as its context says.
    if (value && *value && strcmp(value, kContexts) != 0) {
        for (const ReadRow& row : kRows) {
            if (!strcmp(value, row.name)) {
                return row;
            }
        }
        // Both graphs' workers may get here.
        static std::atomic<bool> logged(false);
        // exchange returns the previous value, so one caller alone sees false and logs, even when
        // two workers arrive together.
        if (!logged.exchange(true)) {
            kelvo::kelvo_log("%s=%.40s ignored: the values are deferred, pack and contexts\n", kEnvironmentVariable,
                             value);
        }
    }
    return readback.path == ReadbackPath::PIXEL_PACK_BUFFER ? kRows[1] : kRows[0];
}

void ReleaseHeld(FlightSlot* slot, kelvo::ResourcePool* pool)
{
    for (int i = 0; i < slot->held_count; ++i) {
        pool->release_2d_texture(slot->held[i]);
        slot->held[i] = 0;
    }
    slot->held_count = 0;
}

// The textures the draw just read, out of the inputs: the next upload takes
// others from the pool.
void TakeInputTextures(FlightSlot* slot, kelvo::Input* const* inputs, int input_count)
{
    // Entries are appended after held_count. The array has room for one frame's textures, which is
    // why Read empties it before the slot is drawn again.
    for (int i = 0; i < input_count; ++i) {
        kelvo::Input* input = inputs[i];
        if (input->effect_type_id() == "FlatInput") {
            const GLuint texture = static_cast<kelvo::FlatInput*>(input)->take_texture();
            if (texture != 0) {
                slot->held[slot->held_count++] = texture;
            }
        } else if (input->effect_type_id() == "YCbCrInput") {
            slot->held_count +=
                static_cast<int>(static_cast<kelvo::YCbCrInput*>(input)->take_textures(slot->held + slot->held_count));
        }
    }
}

} // namespace

void FreeFlightSlots(FlightSlots* slots, kelvo::ResourcePool* pool)
{
    bool outstanding = false;
    for (const FlightSlot& slot : slots->slot) {
        outstanding = outstanding || slot.drawn;
    }
    if (outstanding) {
        // Frames the host never collected: their draws end here, and their
        // buffers are never written.
        glFinish();
    }
    for (FlightSlot& slot : slots->slot) {
        ReleaseHeld(&slot, pool);
        if (slot.pbo != 0) {
            glDeleteBuffers(1, &slot.pbo);
        }
        pool->release_fbo(slot.fbo);
        pool->release_2d_texture(slot.target);
        // Forgets the released names and the drawn flag, so that a second pass does not free them
        // again.
        slot = FlightSlot();
    }
    check_error();
}

bool FlightContextsWin()
{
    const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    check_error();
    // Matched as substrings because the renderer string carries more than the bare name. A null
    // string counts as not software.
    const bool software = renderer && (strstr(renderer, "llvmpipe") || strstr(renderer, "softpipe") ||
                                       strstr(renderer, "SwiftShader"));
    return software && varnic_display_count() >= 2;
}

// The variable outranks wins: "deferred" and "pack" give false even where two graphs would gain.
// An unknown value leaves wins to decide and is logged by ChosenRow, not here.
bool FlightContextsChosen(bool wins)
{
    const char* value = getenv(kEnvironmentVariable);
    if (value && *value) {
        if (!strcmp(value, kContexts)) {
            return true;
        }
        for (const ReadRow& row : kRows) {
            if (!strcmp(value, row.name)) {
                return false;
            }
        }
    }
    return wins;
}

const char* FlightReadName(const FrameReadback& readback)
{
    return ChosenRow(readback).name;
}

bool FramesInFlight::SetDepth(int new_depth)
{
    if (new_depth < 1 || new_depth > kMaxDepth || count > 0) {
        return false;
    }
    // Only the limit changes: the ring keeps kMaxDepth as its modulus, so no entry has to move.
    depth = new_depth;
    return true;
}

// The queue must have room, so the caller checks Full first. Planes are copied into the slot, but
// the memory they point to must last until the frame is read.
int FramesInFlight::Push(unsigned char* output, const FlightPlanes* planes)
{
    bool queued[kMaxDepth] = {};
    for (int i = 0; i < count; ++i) {
        queued[order[(head + i) % kMaxDepth]] = true;
    }
    int slot = -1;
    for (int i = 0; i < kMaxDepth && slot < 0; ++i) {
        if (!queued[i] && !slots.slot[i].drawn) {
            slot = i;
        }
    }
    // Reached when each unqueued slot still has a draw outstanding, as a frame given up unread
    // leaves behind.
    for (int i = 0; i < kMaxDepth && slot < 0; ++i) {
        if (!queued[i]) {
            slot = i;
        }
    }
    // The tail wraps around: with head 2 and count 1 the new frame goes to entry 0.
    order[(head + count) % kMaxDepth] = slot;
    FlightSlot& s = slots.slot[slot];
    // Slot numbers do not follow age, and a discarded frame may have left the queue while still
    // drawn, so ReadDue finds the oldest by this number.
    s.sequence = next_sequence++;
    s.output = output;
    s.ycbcr = planes != nullptr;
    s.planes = planes ? *planes : FlightPlanes();
    s.read = false;
    s.result = false;
    s.discarded = false;
    ++count;
    return slot;
}

void FramesInFlight::DropNewest()
{
    if (count > 0) {
        --count;
    }
}

void FramesInFlight::PopOldest()
{
    if (count > 0) {
        head = (head + 1) % kMaxDepth;
        --count;
    }
}

// The returned copy becomes the sole holder of the GL names and has to reach FreeFlightSlots. The
// depth and the sequence counter stay.
FlightSlots FramesInFlight::TakeSlots()
{
    const FlightSlots taken = slots;
    slots = FlightSlots();
    head = 0;
    count = 0;
    return taken;
}

void FramesInFlight::ReadDue(int slot, int frame_depth, kelvo::ResourcePool* pool, const FrameReadback& readback,
                             kelvo::YCbCrEncoder* encoder, const HostBufferGate& gate)
{
    for (;;) {
        int outstanding = 0;
        int oldest = -1;
        for (int i = 0; i < kMaxDepth; ++i) {
            const FlightSlot& s = slots.slot[i];
            if (i == slot || !s.drawn) {
                continue;
            }
            ++outstanding;
            if (oldest < 0 || s.sequence < slots.slot[oldest].sequence) {
                oldest = i;
            }
        }
        // At depth 3 one other draw may stay, so of two the older is read. At depth 2 none may
        // stay. At depth 1 the limit is -1, and the test on oldest ends the loop.
        if (oldest < 0 || outstanding <= frame_depth - 2) {
            return;
        }
        // Read clears drawn whatever its answer, so each pass lowers the count. The answer is kept
        // in the slot's result.
        Read(oldest, pool, readback, encoder, gate);
    }
}

bool FramesInFlight::Draw(int slot, kelvo::EffectChain* chain, kelvo::Input* const* inputs, int input_count,
                          int width, int height, GLenum target_format, const FrameReadback& readback)
{
    FlightSlot& s = slots.slot[slot];
    kelvo::ResourcePool* pool = chain->get_resource_pool();
    if (s.target == 0) {
        s.target = pool->create_2d_texture(GLint(target_format), width, height);
        s.fbo = s.target != 0 ? pool->create_fbo(s.target) : 0;
        if (s.fbo == 0) {
            pool->release_2d_texture(s.target);
            // Cleared so that the slot's next frame tries to make its target again.
            s.target = 0;
            kelvo::kelvo_log("SubmitFrame failed: no %d x %d render target for the frame\n", width, height);
            return false;
        }
    }
    if (!chain->render_to_fbo(s.fbo, static_cast<unsigned>(width), static_cast<unsigned>(height))) {
        return false;
    }
    TakeInputTextures(&s, inputs, input_count);
    // Planes are encoded at the read: the pack row is for RGBA.
    s.packed = !s.ycbcr && ChosenRow(readback).packs;
    if (s.packed && !StartPack(&s, readback)) {
        return false;
    }
    // The draw starts now, while the worker answers and takes the next
    // frame's upload.
    glFlush();
    // Set last, so that ReadDue does not count a frame that failed above as outstanding.
    s.drawn = true;
    return true;
}

bool FramesInFlight::Read(int slot, kelvo::ResourcePool* pool, const FrameReadback& readback,
                          kelvo::YCbCrEncoder* encoder, const HostBufferGate& gate)
{
    FlightSlot& s = slots.slot[slot];
    bool delivered = false;
    // The host no longer expects this frame: its buffer is left alone and result keeps the false
    // that Push stored.
    if (s.discarded) {
        ReleaseHeld(&s, pool);
        s.drawn = false;
        s.read = true;
        return false;
    }
    glBindFramebuffer(GL_FRAMEBUFFER, s.fbo);
    check_error();
    if (s.ycbcr) {
        // As DoEffectYCbCr delivers: the encode ends before the bracket
        // opens, so that a slow frame never holds it open.
        if (encoder && encoder->render(s.target)) {
            glFinish();
            check_error();
            if (!gate.open || gate.open()) {
                const FlightPlanes& p = s.planes;
                delivered = encoder->read_planes(p.data[0], p.strides[0], p.data[1], p.strides[1], p.data[2],
                                                 p.strides[2]);
                if (gate.close) {
                    gate.close();
                }
            }
        }
    } else if (s.packed) {
        // Follows the row Draw recorded, not a new choice, because these pixels already went to
        // the slot's buffer.
        delivered = FinishPack(s, readback, gate);
    } else if (glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) {
        delivered = ReadBackFrame(readback, s.output, gate);
    } else {
        kelvo::kelvo_log("CollectFrame failed: the frame's framebuffer is not complete\n");
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    check_error();
    // The read waited for the draw: its textures are free for an upload.
    ReleaseHeld(&s, pool);
    // Done for a failed read too: the slot becomes free and the frame is not read a second time.
    s.drawn = false;
    s.read = true;
    s.result = delivered;
    return delivered;
}
