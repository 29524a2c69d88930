// The raw-GL floor every benchmark row is measured against: the same
// uploads, draws and read-back as the library's frame, with every GL object
// made once up front and nothing else. On the thread whose context is current.
#ifndef QELFX_BENCH_FLOOR_H
#define QELFX_BENCH_FLOOR_H

#include <epoxy/gl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace benchfloor {

// Through a pixel-pack buffer mapped into client memory (as the effect
// object reads back), or glReadPixels straight into client memory.
enum class Readback { PACK_BUFFER, CLIENT };

struct FloorSetup {
    int width;
    int height;
    int rgba_inputs; // 0 for one 4:2:0 Y'CbCr input (three planes)
    int draws;       // 1, or 3: two half-float intermediates, as three phases
    // The first draw's texture coordinate from the window position, as the
    // library's programs take it (gl_FragCoord.xy / iResolution.xy), instead
    // of an interpolated one: the floor of the library's own shading.
    bool window_coordinate = false;
    // With rgba_inputs 0: one p010le input (a plane of 16-bit luma words and
    // one of CbCr word pairs) instead of the three 8-bit planes, drawn into
    // a 16-bit target read back as 8 bytes per pixel.
    bool deep = false;
    // With one RGBA input: drawn into a half-float target read back as
    // GL_HALF_FLOAT, 8 bytes per pixel.
    bool half_float_out = false;
};

class Floor {
public:
    // planes: one RGBA image per input, or the Y', Cb and Cr planes; read at
    // every frame.
    Floor(const FloorSetup& setup, const std::vector<const uint8_t*>& planes, Readback readback);
    ~Floor();

    Floor(const Floor&) = delete;
    Floor& operator=(const Floor&) = delete;

    bool ok() const { return complete; }
    const uint8_t* pixels() const { return output.data(); }

    // One frame: upload every plane, the draws, the read-back, into
    // destination (width x height x 4 bytes, 8 when deep or half float)
    // when given, else into pixels().
    void frame(uint8_t* destination = nullptr);

    // The same frame in two halves, for a host that keeps frames in flight:
    // submit uploads, draws, starts the read-back into the pixel-pack
    // buffer behind a fence and flushes; collect waits for the fence and
    // copies the mapped buffer into destination (or pixels()). A floor
    // holds one frame at a time: several floors make a ring.
    void submit();
    void collect(uint8_t* destination = nullptr);
    // The frame's parts one by one: the uploads, the draws (left in the
    // driver's queue), and a read of the last draw straight into
    // destination (or pixels()).
    void upload();
    void draw();
    void read(uint8_t* destination = nullptr);
    // An empty texture of that format, linear minification, edges clamped.
    static GLuint make_texture(GLenum internal_format, int w, int h);

private:
    struct Plane {
        GLuint texture;
        int width;
        int height;
        GLenum format;
        GLenum type;
    };

    GLuint make_program(const std::string& fragment, int num_samplers);

    FloorSetup setup;
    std::vector<const uint8_t*> planes;
    Readback readback;
    std::vector<uint8_t> output;
    std::vector<Plane> inputs;
    std::vector<GLuint> programs, targets, fbos;
    GLuint vbo = 0, pbo = 0;
    GLsync fence = nullptr;
    bool complete = true;

    void upload_and_draw();
};

// Frames of one floor setup kept in flight on one context: a ring of depth
// floors, each with its own textures, framebuffers and pixel-pack buffer,
// so that the upload of a frame never waits for the draw of the one before
// and its read-back is copied out while the next frame draws.
class FencedRing {
public:
    // deferred: no pixel-pack buffer; the frame in flight is read straight
    // into client memory after the next frame's upload, before its draw.
    FencedRing(const FloorSetup& setup, const std::vector<const uint8_t*>& planes, int depth, bool deferred = false);
    ~FencedRing();
    bool ok() const;
    // Collects the oldest frame when the ring is full, then submits one.
    void step();
    // Collects every frame still in flight.
    void drain();
    const uint8_t* pixels() const { return last; }

private:
    std::vector<Floor*> floors;
    bool deferred;
    int next = 0;
    int in_flight = 0;
    const uint8_t* last = nullptr;
};

// Frames of one floor setup spread over depth threads, each with a context
// of its own (on the displays the platform knows, in turn) and its own
// floor reading straight into client memory: whole synchronous frames side
// by side, the other way to keep frames in flight.
class ContextRing {
public:
    // How a frame is handed to its thread, from the most overlap to the
    // least: WHOLE, the thread runs the frame on its own (the caller never
    // waits for it); UPLOADED, step waits until the thread has uploaded the
    // frame (a host may refill its inputs then) and the thread draws and
    // reads on its own; TASKS, one step at a time on the caller's turn, as
    // an engine posting one task at a time does: the read of the thread's
    // previous frame, then the upload and draw of the next, left in the
    // driver's queue, while the caller waits.
    enum class Handover { WHOLE, UPLOADED, TASKS };
    ContextRing(const FloorSetup& setup, const std::vector<const uint8_t*>& planes, int depth,
                Handover handover = Handover::WHOLE);
    ~ContextRing();
    bool ok() const { return ready; }
    // Waits for the thread whose turn it is to finish its last frame, then
    // hands it the next one.
    void step();
    void drain();
    const uint8_t* pixels() const { return last; }

private:
    struct Lane;
    std::vector<Lane*> lanes;
    Handover handover;
    int next = 0;
    bool ready = false;
    const uint8_t* last = nullptr;
};

// 10-bit 4:2:0 three-plane Y'CbCr in and out (yuv420p10le, BT.709, limited
// range, centred chroma): the three planes of 16-bit words uploaded into
// R16 textures, one draw of the decode into a float picture, then the
// encode in as many passes into targets of the same formats and sizes as
// the library's encoder takes: Y' codes four to a texel of RGBA16; the
// gather of the picture across and down into an RGBA32F texture of two
// chroma columns to a texel, each chroma sample a window of as many luma
// samples per axis as the encoder's gather has, its weights read from table
// textures as the encoder reads its own; the solve down over as many chroma
// samples as the encoder's into a second such texture; the solve across, four
// chroma samples from one run of fetches, rounded into the Cb and Cr planes
// as two RGBA16 targets of one draw (the solves' weights constants, as the
// encoder's inside the edges; all weights plain means: the arithmetic is
// the fit's, not its numbers); and the three planes read back into client
// memory (glReadPixels straight in, or one pixel-pack buffer mapped and
// copied).
class PlanarFloor {
public:
    // planes: Y' of width x height, Cb and Cr of (width / 2) x (height / 2)
    // words (width a multiple of 8, height even); read at every frame.
    PlanarFloor(int width, int height, const std::vector<const uint16_t*>& planes, Readback readback,
                int gather_across, int gather_down, int solve_across, int solve_down);
    ~PlanarFloor();

    PlanarFloor(const PlanarFloor&) = delete;
    PlanarFloor& operator=(const PlanarFloor&) = delete;

    bool ok() const { return complete; }
    void frame();
    // The last frame's plane 0 (Y'), 1 (Cb) or 2 (Cr), tightly packed.
    const uint16_t* plane(int index) const { return output[index].data(); }

private:
    struct Pass {
        GLuint program;
        GLuint target;
        GLuint fbo;
        int width;
        int height;
        // A second render target and the framebuffer that reads it; 0 for
        // none.
        GLuint second_target;
        GLuint second_fbo;
    };
    GLuint make_program(const char* fragment);
    void add_pass(const char* fragment, GLenum internal_format, int w, int h, bool two_targets = false);

    int width, height;
    std::vector<const uint16_t*> planes;
    Readback readback;
    std::vector<uint16_t> output[3];
    GLuint inputs[3] = {};
    GLuint tables[2] = {}; // the gather's windows of taps across and down
    std::vector<Pass> passes;
    GLuint vbo = 0, pbo = 0;
    bool complete = true;
};

} // namespace benchfloor

#endif
