#include "FramesInFlight.h"

#include "kelvo/diagnostics.h"
#include "kelvo/effect_chain.h"
#include "kelvo/flat_input.h"
#include "kelvo/log.h"
#include "kelvo/resource_pool.h"
#include "kelvo/ycbcr_input.h"

namespace {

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
        pool->release_fbo(slot.fbo);
        pool->release_2d_texture(slot.target);
        slot = FlightSlot();
    }
    check_error();
}

bool FramesInFlight::SetDepth(int new_depth)
{
    if (new_depth < 1 || new_depth > kMaxDepth || count > 0) {
        return false;
    }
    depth = new_depth;
    return true;
}

int FramesInFlight::Push(unsigned char* output)
{
    const int slot = (head + count) % kMaxDepth;
    FlightSlot& s = slots.slot[slot];
    s.sequence = next_sequence++;
    s.output = output;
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

FlightSlots FramesInFlight::TakeSlots()
{
    const FlightSlots taken = slots;
    slots = FlightSlots();
    head = 0;
    count = 0;
    return taken;
}

void FramesInFlight::ReadDue(int slot, int frame_depth, kelvo::ResourcePool* pool, const FrameReadback& readback,
                             const HostBufferGate& gate)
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
        if (oldest < 0 || outstanding <= frame_depth - 2) {
            return;
        }
        Read(oldest, pool, readback, gate);
    }
}

bool FramesInFlight::Draw(int slot, kelvo::EffectChain* chain, kelvo::Input* const* inputs, int input_count,
                          int width, int height)
{
    FlightSlot& s = slots.slot[slot];
    kelvo::ResourcePool* pool = chain->get_resource_pool();
    if (s.target == 0) {
        s.target = pool->create_2d_texture(GL_RGBA8, width, height);
        s.fbo = s.target != 0 ? pool->create_fbo(s.target) : 0;
        if (s.fbo == 0) {
            pool->release_2d_texture(s.target);
            s.target = 0;
            kelvo::kelvo_log("SubmitFrame failed: no %d x %d render target for the frame\n", width, height);
            return false;
        }
    }
    if (!chain->render_to_fbo(s.fbo, static_cast<unsigned>(width), static_cast<unsigned>(height))) {
        return false;
    }
    TakeInputTextures(&s, inputs, input_count);
    // The draw starts now, while the worker answers and takes the next
    // frame's upload.
    glFlush();
    s.drawn = true;
    return true;
}

bool FramesInFlight::Read(int slot, kelvo::ResourcePool* pool, const FrameReadback& readback,
                          const HostBufferGate& gate)
{
    FlightSlot& s = slots.slot[slot];
    bool delivered = false;
    if (s.discarded) {
        ReleaseHeld(&s, pool);
        s.drawn = false;
        s.read = true;
        return false;
    }
    glBindFramebuffer(GL_FRAMEBUFFER, s.fbo);
    check_error();
    if (glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) {
        delivered = ReadBackFrame(readback, s.output, gate);
    } else {
        kelvo::kelvo_log("CollectFrame failed: the frame's framebuffer is not complete\n");
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    check_error();
    // The read waited for the draw: its textures are free for an upload.
    ReleaseHeld(&s, pool);
    s.drawn = false;
    s.read = true;
    s.result = delivered;
    return delivered;
}
