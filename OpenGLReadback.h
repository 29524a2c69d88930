// How a finished frame gets from the effect's framebuffer into the host's
// buffer. Both ways deliver the same bytes (GL's read-back order, RGBA8,
// rows tightly packed) and write the host's buffer only inside the call:
//
// - direct: glReadPixels straight into the host's buffer. One copy; on a
//   software renderer, or a driver whose read-back is synchronous anyway,
//   the cheaper way.
// - pixel-pack buffer: glReadPixels into a buffer object, mapped and copied
//   into the host's buffer. Two copies, but where the driver reads back
//   asynchronously into memory it can map, the faster one.
//
// Which one a context uses is decided once per context by a short measured
// probe, unless QEL_OPENGL_EFFECT_READBACK is "pbo" or "direct". All calls:
// GL worker thread, GL context current.
#ifndef QEL_OPENGL_READBACK_H
#define QEL_OPENGL_READBACK_H

#include <epoxy/gl.h>

#include <string>

enum class ReadbackPath { PIXEL_PACK_BUFFER, DIRECT };

// "pbo" or "direct", the values of QEL_OPENGL_EFFECT_READBACK.
const char* ReadbackPathName(ReadbackPath path);

// The path for the current context: forced by QEL_OPENGL_EFFECT_READBACK
// (read at every call, so that a host may set it before making an effect),
// else the probe's result, measured at the first call for the context and
// remembered. An unknown value of the variable is logged and ignored.
ReadbackPath ChooseReadbackPath();

// One line for the capability report: the choice for the current context
// and why (the probe's figures, or the variable that forced it).
std::string DescribeReadbackChoice();

// Brackets every write into the host's buffer: open() answers whether the
// write may start and, when it answers true, holds off whoever could take
// the buffer back until close(). Nulls: always open.
struct HostBufferGate {
    bool (*open)();
    void (*close)();
};

// Reads width x height RGBA8 pixels of the bound read framebuffer (complete)
// into destination. The pixel-pack path needs pbo: a buffer object of at
// least width x height x 4 bytes; the direct path ignores it. The frame is
// finished (glFinish, or the mapping) before the gate is opened, so a slow
// frame never keeps it open. Leaves no pixel-pack buffer bound. False
// (logged) when nothing reached destination; false without a log line when
// the gate stayed shut.
bool ReadBackFrame(ReadbackPath path, GLuint pbo, int width, int height, unsigned char* destination,
                   const HostBufferGate& gate = HostBufferGate{ nullptr, nullptr });

#endif
