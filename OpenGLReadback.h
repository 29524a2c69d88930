// How a finished frame gets from the effect's framebuffer into the host's
// buffer. Every strategy delivers the same bytes (GL's read-back order,
// RGBA of the frame's client sample type, rows tightly packed) and writes
// the host's buffer only inside the read:
//
// - direct: glReadPixels straight into the host's buffer. One copy; on a
//   software renderer, or a driver whose read-back is synchronous anyway,
//   the cheaper way.
// - pixel-pack buffer: glReadPixels into a buffer object, mapped and copied
//   into the host's buffer. Two copies, but where the driver reads back
//   asynchronously into memory it can map, the faster one.
//
// Each strategy is one row of this unit's table {name, prepare, read,
// release}, and every user walks the table: a new strategy is a new
// ReadbackPath and its row. A strategy's GL objects are made by its prepare
// and freed by its release, both here; the reader only holds them.
//
// Which strategy a context uses is decided once per context by a short
// measured probe over every row, unless QEL_OPENGL_EFFECT_READBACK names one
// ("pbo" or "direct"). All calls but ReadbackPathName: GL worker thread, GL
// context current.
#ifndef QEL_OPENGL_READBACK_H
#define QEL_OPENGL_READBACK_H

#include <epoxy/gl.h>

#include <cstddef>
#include <string>

enum class ReadbackPath { PIXEL_PACK_BUFFER, DIRECT };

// The strategy's name: "pbo" or "direct", the values of
// QEL_OPENGL_EFFECT_READBACK. Any thread.
const char* ReadbackPathName(ReadbackPath path);

// The path for the current context: forced by QEL_OPENGL_EFFECT_READBACK
// (read at every call, so that a host may set it before making an effect),
// else the probe's result, measured at the first call for the context and
// remembered. An unknown value of the variable is logged and ignored.
ReadbackPath ChooseReadbackPath();

// One line for the capability report: the choice for the current context
// and why (the probe's figures, or the variable that forced it).
std::string DescribeReadbackChoice();

// What one reader of frames holds: its strategy and the GL objects that the
// strategy's prepare made for frames of width x height. Plain data: it may
// be handed to another owner, which must release it on the context that
// prepared it.
struct FrameReadback {
    ReadbackPath path = ReadbackPath::PIXEL_PACK_BUFFER;
    int width = 0;
    int height = 0;
    // The client sample type of every component and the bytes of one pixel,
    // from the framebuffer texture's row of the format table.
    GLenum type = GL_UNSIGNED_BYTE;
    size_t pixel_bytes = 4;
    GLuint pbo = 0; // the pixel-pack strategy's buffer of width x height x pixel_bytes
};

// Makes what path needs for width x height frames (positive sizes) of a
// framebuffer texture of internal_format (an RGBA row of the library's
// format table: GL_RGBA8, GL_RGBA16, GL_RGBA16F or GL_RGBA32F, read back as
// bytes, 16-bit words, half floats or floats) and records it in readback,
// which must hold nothing prepared. GL_NO_ERROR, or the GL error that kept
// the objects from being made, for the caller to report (GL_INVALID_ENUM
// for a format outside the table); what was made is recorded either way,
// for ReleaseReadback.
GLenum PrepareReadback(FrameReadback* readback, ReadbackPath path, int width, int height,
                       GLenum internal_format = GL_RGBA8);

// Brackets every write into the host's buffer: open() answers whether the
// write may start and, when it answers true, holds off whoever could take
// the buffer back until close(). Nulls: always open.
struct HostBufferGate {
    bool (*open)();
    void (*close)();
};

// Reads the prepared size and type of RGBA pixels of the bound read framebuffer
// (complete) into destination. The frame is finished (glFinish, or the
// mapping) before the gate is opened, so a slow frame never keeps it open.
// Leaves no pixel-pack buffer bound. False (logged) when nothing reached
// destination; false without a log line when the gate stayed shut.
bool ReadBackFrame(const FrameReadback& readback, unsigned char* destination,
                   const HostBufferGate& gate = HostBufferGate{ nullptr, nullptr });

// Frees what PrepareReadback made and leaves readback holding nothing
// (its path stays). Nothing for a readback never prepared.
void ReleaseReadback(FrameReadback* readback);

#endif
