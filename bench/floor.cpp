/*
 * Runs fixed OpenGL frame loops over caller-supplied picture planes: upload, draw, read back. A
 * Floor owns the textures, programs and framebuffers of one chain of draws and can do a frame in
 * one call or in separate upload, draw, submit and collect steps. FencedRing cycles several Floors
 * in one context so that later frames start before earlier ones are read, while ContextRing gives
 * each Floor its own thread and context. PlanarFloor runs five passes that turn three 16-bit
 * planes into a float picture and back into three planes. Objects are built in the constructors
 * with a current context, and failures gather in a flag instead of being thrown.
 */
#include "floor.h"

#include "kelvo/util.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "varnic.h"

namespace benchfloor {

namespace {


// The quad's corners run from 0 to 1 and double as texture coordinates: position 0 becomes clip
// coordinate -1 and position 1 becomes 1, so the quad fills the viewport.
const char kFloorVertex[] = R"GLSL(
#version 130
in vec2 position;
out vec2 tc;
void main()
{
    tc = position;
    gl_Position = vec4(2.0 * position - 1.0, 0.0, 1.0);
}
)GLSL";

// Serves a single RGBA input and also each draw after the first, which just copies the previous
// target.
const char kFloorPassThrough[] = R"GLSL(
#version 130
uniform sampler2D tex0;
in vec2 tc;
out vec4 color;
void main()
{
    color = texture(tex0, tc);
}
)GLSL";

const char kFloorWindowPassThrough[] = R"GLSL(
#version 130
uniform sampler2D tex0;
uniform vec2 iResolution;
out vec4 color;
void main()
{
    vec2 tc = gl_FragCoord.xy / iResolution.xy;
    color = texture(tex0, tc);
}
)GLSL";

// Rec. 601 limited range as the Y'CbCr input decodes it: mirrored
// vertically, red and blue exchanged.
const char kFloorYCbCr[] = R"GLSL(
#version 130
uniform sampler2D tex0;
uniform sampler2D tex1;
uniform sampler2D tex2;
in vec2 tc;
out vec4 color;
const mat3 decode = mat3(1.0, 1.0, 1.0,
                         0.0, -0.33645469, 1.73244656,
                         1.37070530, -0.69819569, 0.0);
const vec3 offset = vec3(0.06274510, 0.50196081, 0.50196081);
const vec3 scale = vec3(1.16438353, 1.13839281, 1.13839281);
void main()
{
    vec2 t = vec2(tc.x, 1.0 - tc.y);
    vec3 ycbcr = vec3(texture(tex0, t).x, texture(tex1, t).x, texture(tex2, t).x);
    vec3 rgb = decode * ((ycbcr - offset) * scale);
    color = vec4(rgb.b, rgb.g, rgb.r, 1.0);
}
)GLSL";

// p010le, Rec. 709 limited range, as the described Y'CbCr input decodes it
// into a deep output (upright, unclipped).
const char kFloorP010[] = R"GLSL(
#version 130
uniform sampler2D tex0;
uniform sampler2D tex1;
in vec2 tc;
out vec4 color;
const mat3 decode = mat3(1.0, 1.0, 1.0,
                         0.0, -0.18732427, 1.85560000,
                         1.57480000, -0.46812427, 0.0);
const vec3 offset = vec3(0.06250095, 0.50000763, 0.50000763);
const vec3 scale = vec3(1.16891124, 1.14283988, 1.14283988);
void main()
{
    vec3 ycbcr = vec3(texture(tex0, tc).x, texture(tex1, tc).xy);
    color = vec4(decode * ((ycbcr - offset) * scale), 1.0);
}
)GLSL";

// The planar floor's passes: the decode of yuv420p10le (codes in the low
// bits of R16 textures, BT.709 limited range) into a half-float picture,
// and its encode back into codes.
const char kPlanarDecode[] = R"GLSL(
#version 130
uniform sampler2D tex0;
uniform sampler2D tex1;
uniform sampler2D tex2;
in vec2 tc;
out vec4 color;
const float to_code = 65535.0;
void main()
{
    vec3 codes = vec3(texture(tex0, tc).x, texture(tex1, tc).x, texture(tex2, tc).x) * to_code;
    float y = (codes.x - 64.0) / 876.0;
    float pb = (codes.y - 512.0) / 896.0;
    float pr = (codes.z - 512.0) / 896.0;
    float r = y + 1.5748 * pr;
    float b = y + 1.8556 * pb;
    float g = (y - 0.2126 * r - 0.0722 * b) / 0.7152;
    color = vec4(r, g, b, 1.0);
}
)GLSL";

// Four luma codes to a texel of an RGBA16 target of a quarter of the width,
// as the encoder packs its luma plane: the same bytes as R16.
const char kPlanarLuma[] = R"GLSL(
#version 130
uniform sampler2D tex0;
out vec4 color;
float code(ivec2 at)
{
    vec3 rgb = texelFetch(tex0, at, 0).rgb;
    float y = dot(rgb, vec3(0.2126, 0.7152, 0.0722));
    return clamp(floor(64.0 + 876.0 * y + 0.5), 0.0, 1023.0) / 65535.0;
}
void main()
{
    ivec2 at = ivec2(gl_FragCoord.xy) * ivec2(4, 1);
    color = vec4(code(at), code(at + ivec2(1, 0)), code(at + ivec2(2, 0)), code(at + ivec2(3, 0)));
}
)GLSL";

// The encoder's passes after luma, as it runs them: the gather of the
// picture across and down at once into chroma samples (per chroma sample a
// window of ACROSS x DOWN luma samples whose weights and start come from
// two table textures, R'G'B' summed and turned into Cb and Cr once; two
// chroma columns to an RGBA32F texel), the solve down (TAPS chroma
// samples, the weights constants, two columns a fetch), and the solve
// across from one run of fetches for four chroma samples, rounded into two
// targets of four codes to a texel. The weights here are plain means; the
// work is the fit's.
const char kPlanarGather[] = R"GLSL(
uniform sampler2D tex0;
uniform sampler2D tex1;
uniform sampler2D tex2;
uniform int last_column;
uniform int last_row;
out vec4 color;
vec2 chroma(ivec2 at)
{
    vec4 wx[(ACROSS + 3) / 4];
    for (int q = 0; q < (ACROSS + 3) / 4; ++q) {
        wx[q] = texelFetch(tex1, ivec2(q + 1, at.x), 0);
    }
    int x = int(texelFetch(tex1, ivec2(0, at.x), 0).r);
    int y = int(texelFetch(tex2, ivec2(0, at.y), 0).r);
    vec3 sum = vec3(0.0);
    for (int q = 0; q < (DOWN + 3) / 4; ++q) {
        vec4 wy = texelFetch(tex2, ivec2(q + 1, at.y), 0);
        for (int c = 0; c < 4; ++c) {
            if (4 * q + c < DOWN) {
                vec3 row = vec3(0.0);
                for (int t = 0; t < ACROSS; ++t) {
                    row += wx[t / 4][t - t / 4 * 4] *
                           texelFetch(tex0, ivec2(min(max(x + t, 0), last_column), min(max(y, 0), last_row)), 0).rgb;
                }
                sum += wy[c] * row;
            }
            y += 1;
        }
    }
    return sum * mat2x3(vec3(-0.1146, -0.3854, 0.5), vec3(0.5, -0.4542, -0.0458));
}
void main()
{
    ivec2 at = ivec2(gl_FragCoord.xy);
    color = vec4(chroma(ivec2(2 * at.x, at.y)), chroma(ivec2(2 * at.x + 1, at.y)));
}
)GLSL";

// The window starts TAPS / 2 rows above the output row: with 5 taps, row 10 sums rows 8 to 12.
// Rows past the edges repeat the first or last row. Each texel carries two columns of Cb and Cr,
// so one sum filters all four values.
const char kPlanarSolveDown[] = R"GLSL(
uniform sampler2D tex0;
uniform int last_row;
out vec4 color;
void main()
{
    ivec2 at = ivec2(gl_FragCoord.xy);
    vec4 sum = vec4(0.0);
    for (int t = 0; t < TAPS; ++t) {
        sum += (1.0 / float(TAPS)) * texelFetch(tex0, ivec2(at.x, min(max(at.y - TAPS / 2 + t, 0), last_row)), 0);
    }
    color = sum;
}
)GLSL";

// One output texel holds chroma columns 4 at.x to 4 at.x + 3, with Cb in the first target and Cr
// in the second. The highest index read is s + t + 1 = TAPS + 3, which sets the size of run: with
// 9 taps it is 12, and 7 fetches give 14 columns. The clamp works on texels, so past an edge the
// outermost pair of columns repeats.
const char kPlanarSolveAcross[] = R"GLSL(
uniform sampler2D tex0;
uniform int last_column;
out vec4 color;
out vec4 color1;
float code(float c)
{
    return clamp(floor(512.0 + 896.0 * c + 0.5), 0.0, 1023.0) / 65535.0;
}
void main()
{
    ivec2 at = ivec2(gl_FragCoord.xy);
    // Columns from 4 at.x - 2 (TAPS / 4) on, from the texels of column
    // pairs they span.
    int first = at.x * 2 - TAPS / 4;
    vec2 run[2 * ((TAPS + 5) / 2)];
    for (int t = 0; t < (TAPS + 5) / 2; ++t) {
        vec4 pair = texelFetch(tex0, ivec2(min(max(first + t, 0), last_column / 2), at.y), 0);
        run[2 * t] = pair.rg;
        run[2 * t + 1] = pair.ba;
    }
    vec4 cb, cr;
    for (int s = 0; s < 4; ++s) {
        vec2 sum = vec2(0.0);
        for (int t = 0; t < TAPS; ++t) {
            sum += (1.0 / float(TAPS)) * run[s + t + 1];
        }
        cb[s] = code(sum.x);
        cr[s] = code(sum.y);
    }
    color = cb;
    color1 = cr;
}
)GLSL";

// The average of n RGBA inputs, as the host snippet of the input rows.
std::string floor_average(int n)
{
    // For n = 2 the last statement reads color = (texture(tex0, tc) + texture(tex1, tc)) * (1.0 /
    // 2.0). The sampler names must stay tex0, tex1 and so on, because make_program() looks them up
    // by that pattern.
    std::string text = "#version 130\n";
    for (int i = 0; i < n; ++i) {
        text += "uniform sampler2D tex" + std::to_string(i) + ";\n";
    }
    text += "in vec2 tc;\nout vec4 color;\nvoid main()\n{\n    color = (";
    for (int i = 0; i < n; ++i) {
        // The std::string in the middle is needed because two character pointers cannot be added.
        text += (i ? " + " : "") + std::string("texture(tex") + std::to_string(i) + ", tc)";
    }
    text += ") * (1.0 / " + std::to_string(n) + ".0);\n}\n";
    return text;
}

} // namespace

// Needs a current GL context, and setup.draws of at least 1, since read() takes the last
// framebuffer. The output holds one tightly packed RGBA picture: 4 bytes a pixel, or 8 for 16-bit
// and half-float results. At 1920 x 1080 that is 8294400 or 16588800 bytes.
Floor::Floor(const FloorSetup& setup, const std::vector<const uint8_t*>& planes, Readback readback)
    : setup(setup), planes(planes), readback(readback),
      output(size_t(setup.width) * size_t(setup.height) * (setup.deep || setup.half_float_out ? 8 : 4))
{
    const int w = setup.width, h = setup.height;
    // RGBA inputs take precedence over deep here; deep still decides the target formats and the
    // readback type. The order of inputs is the order of planes and also the texture unit numbers,
    // so all three must change together.
    if (setup.rgba_inputs > 0) {
        for (int i = 0; i < setup.rgba_inputs; ++i) {
            inputs.push_back({ make_texture(GL_RGBA8, w, h), w, h, GL_RGBA, GL_UNSIGNED_BYTE });
        }
    } else if (setup.deep) {
        // A full-size luma plane and a half-size plane with two interleaved chroma samples a
        // texel.
        inputs.push_back({ make_texture(GL_R16, w, h), w, h, GL_RED, GL_UNSIGNED_SHORT });
        inputs.push_back({ make_texture(GL_RG16, w / 2, h / 2), w / 2, h / 2, GL_RG, GL_UNSIGNED_SHORT });
    } else {
        // Three 8-bit planes, chroma halved both ways. An odd width or height rounds down, so the
        // caller's chroma planes must have that rounded size.
        inputs.push_back({ make_texture(GL_R8, w, h), w, h, GL_RED, GL_UNSIGNED_BYTE });
        inputs.push_back({ make_texture(GL_R8, w / 2, h / 2), w / 2, h / 2, GL_RED, GL_UNSIGNED_BYTE });
        inputs.push_back({ make_texture(GL_R8, w / 2, h / 2), w / 2, h / 2, GL_RED, GL_UNSIGNED_BYTE });
    }
    // Picks the shader of the first draw, the one that reads the inputs. window_coordinate matters
    // for exactly one RGBA input; with two or more the average is used whatever it says.
    const std::string first = setup.rgba_inputs > 1 ? floor_average(setup.rgba_inputs)
                              : setup.rgba_inputs == 1 ? std::string(setup.window_coordinate ? kFloorWindowPassThrough
                                                                                             : kFloorPassThrough)
                              : setup.deep            ? std::string(kFloorP010)
                                                      : std::string(kFloorYCbCr);
    // Builds one program, target and framebuffer per draw, all indexed by d. The first program
    // samples all inputs, the later ones just the previous target.
    for (int d = 0; d < setup.draws; ++d) {
        const bool last = d == setup.draws - 1;
        programs.push_back(make_program(d == 0 ? first : std::string(kFloorPassThrough),
                                        d == 0 ? int(inputs.size()) : 1));
        // Intermediate targets are float so that values outside 0 to 1 survive until the last
        // draw. With draws = 3 and neither deep nor half-float output, the formats are RGBA16F,
        // RGBA16F, RGBA8.
        const GLuint target =
            make_texture(last ? (setup.deep ? GL_RGBA16 : setup.half_float_out ? GL_RGBA16F : GL_RGBA8)
                              : (setup.deep ? GL_RGBA32F : GL_RGBA16F),
                         w, h);
        targets.push_back(target);
        GLuint fbo = 0;
        glGenFramebuffers(1, &fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
        // The status is that of the framebuffer bound at the moment, so the check has to come
        // before the unbind. Once complete is false it stays false.
        complete = complete && glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        fbos.push_back(fbo);
    }
    // Corners in triangle strip order: the first three make one triangle, the last three the
    // other.
    const float quad[] = { 0, 1, 0, 0, 1, 1, 1, 0 };
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof(quad), quad, GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glGenBuffers(1, &pbo);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, pbo);
    // Allocates room for one whole picture without filling it. The size must equal output.size(),
    // which is what frame() and collect() copy out of the mapping.
    glBufferData(GL_PIXEL_PACK_BUFFER, GLsizeiptr(output.size()), nullptr, GL_STREAM_READ);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    // The error flag stays set until it is read, so this one call covers the object setup above,
    // and also an error left pending from before the constructor.
    complete = complete && glGetError() == GL_NO_ERROR;
}

// The context that made these objects must be current. A fence is still here if a submit() was not
// followed by collect().
Floor::~Floor()
{
    if (fence) {
        glDeleteSync(fence);
    }
    glDeleteBuffers(1, &pbo);
    glDeleteBuffers(1, &vbo);
    for (GLuint fbo : fbos) {
        glDeleteFramebuffers(1, &fbo);
    }
    for (GLuint t : targets) {
        glDeleteTextures(1, &t);
    }
    for (const Plane& p : inputs) {
        glDeleteTextures(1, &p.texture);
    }
    for (GLuint p : programs) {
        glDeleteProgram(p);
    }
}

void Floor::upload_and_draw()
{
    upload();
    draw();
}

void Floor::upload()
{
    // Rows are tightly packed. With the default alignment of 4, a chroma row of 959 bytes would be
    // stepped over as 960 and the picture would shear.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // Leaves input i bound to texture unit i, which the first pass of draw() relies on. planes
    // must hold one pointer for each input.
    for (size_t i = 0; i < inputs.size(); ++i) {
        glActiveTexture(GLenum(GL_TEXTURE0 + i));
        glBindTexture(GL_TEXTURE_2D, inputs[i].texture);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, inputs[i].width, inputs[i].height, inputs[i].format,
                        inputs[i].type, planes[i]);
    }
}

// Expects upload() to have bound the inputs. It leaves the last draw's framebuffer bound, and
// frame() and submit() read from that binding without setting it again.
void Floor::draw()
{
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    glViewport(0, 0, setup.width, setup.height);
    for (int d = 0; d < setup.draws; ++d) {
        // Replaces input 0 on unit 0 with the previous target. With more than one draw, another
        // upload() is therefore needed before the next draw().
        if (d > 0) {
            glActiveTexture(GL_TEXTURE0);
            glBindTexture(GL_TEXTURE_2D, targets[d - 1]);
        }
        glBindFramebuffer(GL_FRAMEBUFFER, fbos[d]);
        glUseProgram(programs[d]);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    }
    glDisableVertexAttribArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glUseProgram(0);
}

// Into destination (output's size) when given, else into pixels().
void Floor::frame(uint8_t* destination)
{
    // A given destination must have room for output.size() bytes.
    uint8_t* client = destination ? destination : output.data();
    upload_and_draw();
    const GLenum read_type = setup.deep ? GL_UNSIGNED_SHORT : setup.half_float_out ? GL_HALF_FLOAT : GL_UNSIGNED_BYTE;
    if (readback == Readback::PACK_BUFFER) {
        glBindBuffer(GL_PIXEL_PACK_BUFFER, pbo);
        glReadPixels(0, 0, setup.width, setup.height, GL_RGBA, read_type, nullptr);
        // Mapping straight after the read makes this call wait until the GPU has written the
        // pixels. If it fails, the client memory keeps its earlier contents.
        const void* mapped = glMapBuffer(GL_PIXEL_PACK_BUFFER, GL_READ_ONLY);
        if (mapped) {
            memcpy(client, mapped, output.size());
            glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
        }
        glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    } else {
        // Pixels are 4 or 8 bytes, so the default pack alignment of 4 adds no padding between
        // rows.
        glReadPixels(0, 0, setup.width, setup.height, GL_RGBA, read_type, client);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Starts a frame and returns without waiting for its pixels; collect() fetches them later. One
// frame can be pending per Floor, since the next submit() reuses the same buffer and overwrites
// the fence.
void Floor::submit()
{
    upload_and_draw();
    glBindBuffer(GL_PIXEL_PACK_BUFFER, pbo);
    // With a pack buffer bound, the null pointer is an offset of 0 into that buffer and the read
    // is queued instead of stalling the caller.
    glReadPixels(0, 0, setup.width, setup.height, GL_RGBA,
                 setup.deep ? GL_UNSIGNED_SHORT : setup.half_float_out ? GL_HALF_FLOAT : GL_UNSIGNED_BYTE,
                 nullptr);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // Placed after the read, so that it signals when the pixels have reached the buffer, not just
    // when the drawing is done.
    fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    // Sends the queued commands off, so the GPU can work while the caller does something else.
    glFlush();
}

// Reads the last target straight into client memory and so waits for its draw. It binds the
// framebuffer itself because in a ring another Floor may have been used since draw().
void Floor::read(uint8_t* destination)
{
    glBindFramebuffer(GL_FRAMEBUFFER, fbos.back());
    glReadPixels(0, 0, setup.width, setup.height, GL_RGBA,
                 setup.deep ? GL_UNSIGNED_SHORT : setup.half_float_out ? GL_HALF_FLOAT : GL_UNSIGNED_BYTE,
                 destination ? destination : output.data());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Second half of submit(). The fence is waited on before the mapping, and dropped so that the next
// submit() can store its own. Without a fence the buffer is mapped as it stands.
void Floor::collect(uint8_t* destination)
{
    uint8_t* client = destination ? destination : output.data();
    if (fence) {
        glClientWaitSync(fence, GL_SYNC_FLUSH_COMMANDS_BIT, GL_TIMEOUT_IGNORED);
        glDeleteSync(fence);
        fence = nullptr;
    }
    glBindBuffer(GL_PIXEL_PACK_BUFFER, pbo);
    const void* mapped = glMapBuffer(GL_PIXEL_PACK_BUFFER, GL_READ_ONLY);
    if (mapped) {
        memcpy(client, mapped, output.size());
        glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
    }
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
}

// Each slot is a complete Floor with its own textures, targets and pack buffer, so a frame in
// flight is not overwritten by the next. All slots live in the context current here.
FencedRing::FencedRing(const FloorSetup& setup, const std::vector<const uint8_t*>& planes, int depth,
                       bool deferred)
    : deferred(deferred)
{
    for (int i = 0; i < depth; ++i) {
        floors.push_back(new Floor(setup, planes, Readback::PACK_BUFFER));
    }
}

FencedRing::~FencedRing()
{
    // Frames in flight are read before their Floors go away.
    drain();
    for (Floor* f : floors) {
        delete f;
    }
}

// An empty ring counts as failed. step() needs at least one slot, as it takes remainders by the
// depth.
bool FencedRing::ok() const
{
    for (const Floor* f : floors) {
        if (!f->ok()) {
            return false;
        }
    }
    return !floors.empty();
}

// next is the slot to fill and in_flight the number of frames not read yet, so the oldest one sits
// in_flight slots behind next. last points into a slot's own pixels and holds until that slot is
// read again.
void FencedRing::step()
{
    const int depth = int(floors.size());
    if (deferred) {
        // The next frame's upload runs while the last one draws; the oldest
        // frame is read once its slot comes round again, and only then is
        // the new frame drawn into it.
        Floor* slot = floors[next];
        slot->upload();
        // At most depth - 1 frames wait when depth is above 1. With depth 3, the third step has
        // next = 2 and in_flight = 2, so oldest is (2 - 2 + 3) % 3 = 0. That is the slot after the
        // one just uploaded, and the one the next step will fill.
        if (in_flight == depth - 1 && depth > 1) {
            const int oldest = (next - in_flight + depth) % depth;
            floors[oldest]->read();
            last = floors[oldest]->pixels();
            --in_flight;
        }
        // The texture bindings made by upload() still stand here, because the read in between
        // changes just the framebuffer binding. Using another slot's upload or draw between the
        // two would break that.
        slot->draw();
        glFlush();
        ++in_flight;
        next = (next + 1) % depth;
        return;
    }
    // With depth 3, the first three steps just submit; the fourth collects frame one from slot 0
    // and reuses that slot.
    if (in_flight == depth) {
        // The slot about to be reused holds the oldest frame.
        floors[next]->collect();
        last = floors[next]->pixels();
        --in_flight;
    }
    floors[next]->submit();
    ++in_flight;
    next = (next + 1) % depth;
}

// Reads from oldest to newest, so last ends on the newest frame. With depth 3, next = 1 and
// in_flight = 2, the slots read are 2 and then 0. next is left alone, so stepping can go on
// afterwards.
void FencedRing::drain()
{
    const int depth = int(floors.size());
    while (in_flight > 0) {
        const int oldest = (next - in_flight + depth) % depth;
        if (deferred) {
            floors[oldest]->read();
        } else {
            floors[oldest]->collect();
        }
        last = floors[oldest]->pixels();
        --in_flight;
    }
}

// One thread, its context and its floor; frames handed over one at a time.
struct ContextRing::Lane {
    // The mutex guards started, ready, quit, job and uploaded. One condition variable serves both
    // directions, the owner waking the lane and the lane waking the owner, and each wait tests its
    // own condition.
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake;
    bool started = false, ready = false, quit = false;
    // The job handed over, 0 when idle; uploaded once its upload is done.
    int job = 0;
    bool uploaded = false;
    // TASKS: a frame drawn and not read yet.
    bool drawn = false;
    // Set once before started is announced and not changed later, so the owner can read it without
    // the lock. The memory belongs to the lane's Floor.
    const uint8_t* pixels = nullptr;

    // Values start at 1 because 0 means idle in job.
    enum { FRAME = 1, UPLOAD_THEN_FINISH = 2, READ_THEN_DRAW = 3, READ = 4 };

    // The body of the lane's thread. Context, Floor and all GL calls stay on this thread, since a
    // GL context is current per thread. The plane pointers are copied, not the pixels, so those
    // must outlive the uploads.
    void run(FloorSetup setup, std::vector<const uint8_t*> planes, int display)
    {
        // Falls back to the default display when the requested one gives no context.
        const bool context = initgl_on_display(display) == 0 || initgl() == 0;
        Floor* floor = context ? new Floor(setup, planes, Readback::CLIENT) : nullptr;
        {
            // started is set on failure too, otherwise the constructor would wait for ever; ready
            // tells the two cases apart. Frame jobs use the Floor without a check, so they may be
            // handed over only when ready is true.
            std::lock_guard<std::mutex> hold(mutex);
            started = true;
            ready = floor && floor->ok();
            pixels = floor ? floor->pixels() : nullptr;
        }
        wake.notify_all();
        for (;;) {
            std::unique_lock<std::mutex> hold(mutex);
            wake.wait(hold, [this] { return job != 0 || quit; });
            if (quit) {
                break;
            }
            // The lock is not held while the job runs. job keeps its value until the end, which
            // stops hand() from putting a new one in its place.
            const int current = job;
            hold.unlock();
            if (current == FRAME) {
                floor->frame();
            } else if (current == UPLOAD_THEN_FINISH) {
                floor->upload();
                // Gets the transfer going before the owner is told that the upload is done.
                glFlush();
                hold.lock();
                // Lets an owner waiting for the upload move on while this lane still draws and
                // reads.
                uploaded = true;
                hold.unlock();
                wake.notify_all();
                floor->draw();
                floor->read();
            } else {
                // Reads the frame left by an earlier READ_THEN_DRAW. The first such job finds
                // nothing drawn and skips this, as does a READ on an idle lane.
                if (drawn) {
                    floor->read();
                    drawn = false;
                }
                if (current == READ_THEN_DRAW) {
                    floor->upload();
                    floor->draw();
                    glFlush();
                    drawn = true;
                }
            }
            hold.lock();
            // Clearing job is the signal that the work is done. uploaded is set as well, so a wait
            // for the upload ends for jobs that do not set it themselves.
            job = 0;
            uploaded = true;
            hold.unlock();
            wake.notify_all();
        }
        // The Floor deletes its GL objects and so has to go while the context still exists.
        delete floor;
        if (context) {
            uninitgl();
        }
    }

    // Hands over a job once the last one is done; with wait_upload, returns
    // once its upload is done, with wait_done once the whole job is.
    void hand(int next_job, bool wait_upload, bool wait_done)
    {
        // Blocks while the lane is busy, which limits a ring to one unfinished job per lane.
        std::unique_lock<std::mutex> hold(mutex);
        wake.wait(hold, [this] { return job == 0; });
        // Handing over 0 leaves the lane asleep. Such a call with wait_done just waits for the job
        // before it.
        job = next_job;
        uploaded = false;
        hold.unlock();
        wake.notify_all();
        if (wait_upload || wait_done) {
            hold.lock();
            // The condition is tested before sleeping, so a lane that finished between the unlock
            // and this line is not missed.
            wake.wait(hold, [&] { return wait_done ? job == 0 : uploaded; });
        }
    }
};

ContextRing::ContextRing(const FloorSetup& setup, const std::vector<const uint8_t*>& planes, int depth,
                         Handover mode)
    : handover(mode)
{
    ready = true;
    // Lanes are dealt out over the displays in turn: with 2 displays and depth 3 they get 0, 1, 0.
    // A count of 0 or less is treated as one display, which keeps the remainder below defined.
    const int displays = varnic_display_count() > 0 ? varnic_display_count() : 1;
    for (int i = 0; i < depth; ++i) {
        Lane* lane = new Lane;
        lane->thread = std::thread(&Lane::run, lane, setup, planes, i % displays);
        std::unique_lock<std::mutex> hold(lane->mutex);
        // Each lane finishes its setup before the next one starts, so contexts are created one at
        // a time. After this wait, ready and pixels have their final values.
        lane->wake.wait(hold, [lane] { return lane->started; });
        ready = ready && lane->ready;
        lanes.push_back(lane);
    }
}

// Work in progress is finished before quit is set, because a lane that sees quit leaves without
// looking at its job.
ContextRing::~ContextRing()
{
    drain();
    for (Lane* lane : lanes) {
        {
            // quit changes under the lock, so the lane cannot miss it between testing its
            // condition and going to sleep.
            std::lock_guard<std::mutex> hold(lane->mutex);
            lane->quit = true;
        }
        lane->wake.notify_all();
        lane->thread.join();
        delete lane;
    }
}

// TASKS waits for the whole job, so lanes take turns and each first reads the frame it drew one
// round earlier. WHOLE returns as soon as the lane has the job, and UPLOADED once the lane has
// uploaded.
void ContextRing::step()
{
    Lane* lane = lanes[next];
    if (handover == Handover::TASKS) {
        lane->hand(Lane::READ_THEN_DRAW, false, true);
    } else {
        lane->hand(handover == Handover::WHOLE ? Lane::FRAME : Lane::UPLOAD_THEN_FINISH,
                   handover == Handover::UPLOADED, false);
    }
    // Outside TASKS the lane may still be filling these pixels when step() returns; drain() waits
    // until they are finished.
    last = lane->pixels;
    next = (next + 1) % int(lanes.size());
}

// Under TASKS each lane still has a drawn frame to read. In the other modes the lanes read their
// own frames, so waiting is enough.
void ContextRing::drain()
{
    for (Lane* lane : lanes) {
        lane->hand(handover == Handover::TASKS ? Lane::READ : 0, false, true);
    }
}

namespace {

// A table of windows of taps luma samples for each of count chroma
// samples, two luma samples apart: the start in texel 0, then the weights
// four to a texel (a plain mean), padded with zero weights.
GLuint make_tap_table(int taps, int count)
{
    // With 6 taps there are 2 weight texels, so a row is 3 texels or 12 floats. Chroma sample 0
    // starts at 0 + 1 - 3 = -2 and covers luma -2 to 3, centred between luma 0 and 1. Negative
    // starts are stored as they are; the gather clamps each fetch.
    const int quads = (taps + 3) / 4;
    std::vector<float> table(size_t(quads + 1) * 4 * count, 0.0f);
    for (int j = 0; j < count; ++j) {
        float* row = &table[size_t(j) * (quads + 1) * 4];
        row[0] = float(2 * j + 1 - taps / 2);
        for (int k = 0; k < taps; ++k) {
            row[4 + k] = 1.0f / float(taps);
        }
    }
    GLuint texture = Floor::make_texture(GL_RGBA32F, quads + 1, count);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, quads + 1, count, GL_RGBA, GL_FLOAT, table.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    return texture;
}

// The version directive has to come before the defines, which is why the fragments passed here do
// not carry one.
std::string with_defines(const char* fragment, const std::string& defines)
{
    return "#version 130\n" + defines + fragment;
}

std::string define(const char* name, int value)
{
    return "#define " + std::string(name) + " " + std::to_string(value) + "\n";
}

} // namespace

// Width should be a multiple of 8 and height even, or the packed targets miss the last columns or
// rows. At 1920 the luma target is 480 texels wide and the chroma targets 240, each texel holding
// four samples.
PlanarFloor::PlanarFloor(int width, int height, const std::vector<const uint16_t*>& planes, Readback readback,
                         int gather_across, int gather_down, int solve_across, int solve_down)
    : width(width), height(height), planes(planes), readback(readback)
{
    const int cw = width / 2, ch = height / 2;
    output[0].resize(size_t(width) * height);
    output[1].resize(size_t(cw) * ch);
    output[2].resize(size_t(cw) * ch);
    const int sizes[3][2] = { { width, height }, { cw, ch }, { cw, ch } };
    for (int i = 0; i < 3; ++i) {
        glGenTextures(1, &inputs[i]);
        glBindTexture(GL_TEXTURE_2D, inputs[i]);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_R16, sizes[i][0], sizes[i][1], 0, GL_RED, GL_UNSIGNED_SHORT, nullptr);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    tables[0] = make_tap_table(gather_across, cw);
    tables[1] = make_tap_table(gather_down, ch);
    // The order of these passes is fixed: the table of last columns and rows below, and the source
    // and plane tables in frame(), all refer to them by index.
    add_pass(kPlanarDecode, GL_RGBA32F, width, height);
    add_pass(kPlanarLuma, GL_RGBA16, width / 4, height);
    add_pass(with_defines(kPlanarGather, define("ACROSS", gather_across) + define("DOWN", gather_down)).c_str(),
             GL_RGBA32F, cw / 2, ch);
    add_pass(with_defines(kPlanarSolveDown, define("TAPS", solve_down)).c_str(), GL_RGBA32F, cw / 2, ch);
    add_pass(with_defines(kPlanarSolveAcross, define("TAPS", solve_across)).c_str(), GL_RGBA16, cw / 4, ch, true);
    // Clamping limits by pass, taken from the picture each one reads: luma size for the gather,
    // chroma size for the two solves. The first two entries are placeholders for passes without
    // these uniforms.
    const int last[][2] = { { 0, 0 }, { 0, 0 }, { width - 1, height - 1 }, { cw - 1, ch - 1 }, { cw - 1, ch - 1 } };
    for (size_t p = 2; p < passes.size(); ++p) {
        glUseProgram(passes[p].program);
        // Uniform values stay with their program, so setting them once is enough. A solve that
        // lacks one of the two gets location -1, which GL ignores.
        glUniform1i(glGetUniformLocation(passes[p].program, "last_column"), last[p][0]);
        glUniform1i(glGetUniformLocation(passes[p].program, "last_row"), last[p][1]);
    }
    glUseProgram(0);
    const float quad[] = { 0, 1, 0, 0, 1, 1, 1, 0 };
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof(quad), quad, GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glGenBuffers(1, &pbo);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, pbo);
    // All three planes back to back, 2 bytes a sample. At 1920 x 1080 that is (2073600 + 2 *
    // 518400) * 2 = 6220800 bytes.
    glBufferData(GL_PIXEL_PACK_BUFFER, GLsizeiptr((output[0].size() + 2 * output[1].size()) * 2), nullptr,
                 GL_STREAM_READ);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    complete = complete && glGetError() == GL_NO_ERROR;
}

PlanarFloor::~PlanarFloor()
{
    glDeleteBuffers(1, &pbo);
    glDeleteBuffers(1, &vbo);
    for (const Pass& pass : passes) {
        glDeleteFramebuffers(1, &pass.fbo);
        glDeleteTextures(1, &pass.target);
        // second_fbo is 0 for passes with one target.
        if (pass.second_fbo) {
            glDeleteFramebuffers(1, &pass.second_fbo);
            glDeleteTextures(1, &pass.second_target);
        }
        glDeleteProgram(pass.program);
    }
    glDeleteTextures(3, inputs);
    glDeleteTextures(2, tables);
}

// Appends a pass whose index is its position in passes. The fragment text is compiled before this
// returns, so a temporary string may be passed in.
void PlanarFloor::add_pass(const char* fragment, GLenum internal_format, int w, int h, bool two_targets)
{
    Pass pass = { make_program(fragment), Floor::make_texture(internal_format, w, h), 0, w, h, 0, 0 };
    glBindTexture(GL_TEXTURE_2D, pass.target);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenFramebuffers(1, &pass.fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, pass.fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, pass.target, 0);
    if (two_targets) {
        // The second target drawn into, and read through a framebuffer of
        // its own.
        pass.second_target = Floor::make_texture(internal_format, w, h);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D, pass.second_target, 0);
        const GLenum draw_buffers[2] = { GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1 };
        // The draw buffer list is part of the framebuffer's state, so frame() need not set it
        // again.
        glDrawBuffers(2, draw_buffers);
        // Checks the two-target framebuffer while it is bound; the check after this block then
        // covers the second one.
        complete = complete && glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
        glGenFramebuffers(1, &pass.second_fbo);
        // glReadPixels takes colour attachment 0 by default, so with its own framebuffer the
        // second target is read just like the first.
        glBindFramebuffer(GL_FRAMEBUFFER, pass.second_fbo);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, pass.second_target, 0);
    }
    complete = complete && glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    passes.push_back(pass);
}

GLuint PlanarFloor::make_program(const char* fragment)
{
    GLuint vs = kelvo::compile_shader(kFloorVertex, GL_VERTEX_SHADER);
    GLuint fs = kelvo::compile_shader(fragment, GL_FRAGMENT_SHADER);
    GLuint program = glCreateProgram();
    glAttachShader(program, vs);
    glAttachShader(program, fs);
    // Attribute and output locations take effect at link time, so they must be set before
    // glLinkProgram. Fragments without color1 are not affected by its binding.
    glBindAttribLocation(program, 0, "position");
    glBindFragDataLocation(program, 0, "color");
    glBindFragDataLocation(program, 1, "color1");
    glLinkProgram(program);
    // The shaders stay attached, so GL frees them together with the program.
    glDeleteShader(vs);
    glDeleteShader(fs);
    GLint linked = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    complete = complete && vs != 0 && fs != 0 && linked;
    glUseProgram(program);
    // Points tex0 to tex2 at units 0 to 2; names a fragment does not use are ignored.
    for (int i = 0; i < 3; ++i) {
        glUniform1i(glGetUniformLocation(program, ("tex" + std::to_string(i)).c_str()), i);
    }
    glUseProgram(0);
    return program;
}

// Uploads three planes, runs the passes in order and reads the packed planes into output. Both
// readback paths give the same layout.
void PlanarFloor::frame()
{
    const int cw = width / 2, ch = height / 2;
    const int sizes[3][2] = { { width, height }, { cw, ch }, { cw, ch } };
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (int i = 0; i < 3; ++i) {
        glActiveTexture(GLenum(GL_TEXTURE0 + i));
        glBindTexture(GL_TEXTURE_2D, inputs[i]);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, sizes[i][0], sizes[i][1], GL_RED, GL_UNSIGNED_SHORT, planes[i]);
    }
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    // Every pass after the decode reads the one it follows from: the
    // picture for luma and the gather, then each its predecessor's.
    const int source[] = { -1, 0, 0, 2, 3 };
    for (size_t p = 0; p < passes.size(); ++p) {
        // The decode has -1 and reads the planes bound to units 0 to 2 above. Later passes get
        // their source on unit 0.
        if (source[p] >= 0) {
            glActiveTexture(GL_TEXTURE0);
            glBindTexture(GL_TEXTURE_2D, passes[size_t(source[p])].target);
        }
        // The weight tables replace the chroma planes on units 1 and 2, which the decode no longer
        // needs; the next frame's upload binds the planes again.
        if (p == 2) {
            glActiveTexture(GL_TEXTURE1);
            glBindTexture(GL_TEXTURE_2D, tables[0]);
            glActiveTexture(GL_TEXTURE2);
            glBindTexture(GL_TEXTURE_2D, tables[1]);
        }
        glBindFramebuffer(GL_FRAMEBUFFER, passes[p].fbo);
        glViewport(0, 0, passes[p].width, passes[p].height);
        glUseProgram(passes[p].program);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    }
    glDisableVertexAttribArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glUseProgram(0);

    // Four samples to a texel in every plane.
    const GLuint plane_fbos[3] = { passes[1].fbo, passes[4].fbo, passes[4].second_fbo };
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    if (readback == Readback::PACK_BUFFER) {
        glBindBuffer(GL_PIXEL_PACK_BUFFER, pbo);
        size_t offset = 0;
        for (int i = 0; i < 3; ++i) {
            glBindFramebuffer(GL_FRAMEBUFFER, plane_fbos[i]);
            // Reading a quarter of the width as RGBA gives the full row: 480 texels of four 16-bit
            // values are 1920 samples. The pointer is a byte offset into the pack buffer here.
            glReadPixels(0, 0, sizes[i][0] / 4, sizes[i][1], GL_RGBA, GL_UNSIGNED_SHORT,
                         reinterpret_cast<void*>(offset));
            offset += output[i].size() * 2;
        }
        // One mapping after all three reads, so the wait for the GPU happens once per frame.
        const uint8_t* mapped = static_cast<const uint8_t*>(glMapBuffer(GL_PIXEL_PACK_BUFFER, GL_READ_ONLY));
        if (mapped) {
            offset = 0;
            for (int i = 0; i < 3; ++i) {
                memcpy(output[i].data(), mapped + offset, output[i].size() * 2);
                offset += output[i].size() * 2;
            }
            glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
        }
        glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    } else {
        for (int i = 0; i < 3; ++i) {
            glBindFramebuffer(GL_FRAMEBUFFER, plane_fbos[i]);
            glReadPixels(0, 0, sizes[i][0] / 4, sizes[i][1], GL_RGBA, GL_UNSIGNED_SHORT, output[i].data());
        }
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

GLuint Floor::make_texture(GLenum internal_format, int w, int h)
{
    GLuint t = 0;
    glGenTextures(1, &t);
    glBindTexture(GL_TEXTURE_2D, t);
    // No pixels are passed, but GL still requires a format and type that fit the internal format.
    // A new internal format has to be added to both choices, or it falls through to RGBA and
    // unsigned bytes.
    const GLenum format = internal_format == GL_R8 || internal_format == GL_R16 ? GL_RED
                          : internal_format == GL_RG16 || internal_format == GL_RG32F ? GL_RG
                                                                                : GL_RGBA;
    const GLenum type =
        internal_format == GL_RGBA16F || internal_format == GL_RGBA32F || internal_format == GL_RG32F ? GL_FLOAT
                        : internal_format == GL_R16 || internal_format == GL_RG16 || internal_format == GL_RGBA16
                            ? GL_UNSIGNED_SHORT
                            : GL_UNSIGNED_BYTE;
    glTexImage2D(GL_TEXTURE_2D, 0, GLint(internal_format), w, h, 0, format, type, nullptr);
    // The default minification filter expects mipmaps. With just level 0 present the texture would
    // be incomplete and could not be sampled properly.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glBindTexture(GL_TEXTURE_2D, 0);
    return t;
}

// Samplers are set once here: the floor pays no per-frame lookups.
GLuint Floor::make_program(const std::string& fragment, int num_samplers)
{
    // A failed compile or link clears complete, and the program name is returned all the same so
    // that the destructor can delete it.
    GLuint vs = kelvo::compile_shader(kFloorVertex, GL_VERTEX_SHADER);
    GLuint fs = kelvo::compile_shader(fragment, GL_FRAGMENT_SHADER);
    GLuint program = glCreateProgram();
    glAttachShader(program, vs);
    glAttachShader(program, fs);
    glBindAttribLocation(program, 0, "position");
    glBindFragDataLocation(program, 0, "color");
    glBindFragDataLocation(program, 1, "color1");
    glLinkProgram(program);
    glDeleteShader(vs);
    glDeleteShader(fs);
    GLint linked = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    complete = complete && vs != 0 && fs != 0 && linked;
    glUseProgram(program);
    // Sampler texN reads unit N, matching the order in which upload() binds the inputs.
    for (int i = 0; i < num_samplers; ++i) {
        glUniform1i(glGetUniformLocation(program, ("tex" + std::to_string(i)).c_str()), i);
    }
    // Only the window-coordinate program has it; the others ignore the call.
    glUniform2f(glGetUniformLocation(program, "iResolution"), float(setup.width), float(setup.height));
    glUseProgram(0);
    return program;
}

} // namespace benchfloor
