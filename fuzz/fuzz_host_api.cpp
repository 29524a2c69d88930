// The host interface driven by a fuzzer-chosen sequence of calls on one
// effect object: inputs of any size (valid ones small, so that frames stay
// cheap), parameters with any names and kinds, pixel data for right and wrong
// indices, initialisation, frames and reference counting, in any order; and
// the extension interfaces: described Y'CbCr inputs with their planes,
// strides and plane sizes, the effect's output formats (RGBA of any
// component format, Y'CbCr planes with their strides), and the engine's
// task limit. Every
// call must answer one of the result codes its contract names, never crash,
// hang (libFuzzer's -timeout) or leak (LeakSanitizer); host buffers are
// allocated to exactly the size the contract names, so a read or write
// beyond them is an overrun AddressSanitizer reports. When the frame can be
// predicted (the pass-through snippet on one RGBA input of the effect's
// size) its pixels are checked too.
//
// Input: width, height, snippet choice (a choice of 7 takes a snippet text
// of the next byte's length from the input), then one call per opcode byte
// (taken modulo 21; 15 is the output extension, 20 the colour one; bytes
// from 240 are the frames-in-flight calls) with its operands, until the
// input ends or 48 calls are made. The task limit is set back to its default after every input.
//
// The support library's QXLog takes precedence over libQX_Log's: refusals
// are logged on every other call, and each message is read to its
// terminating zero and dropped instead of being printed.
#include "host/QelOpenGLEffect.h"
#include "host/QelOpenGLEffectColour.h"
#include "host/QelOpenGLEffectEngineControl.h"
#include "host/QelOpenGLEffectInFlight.h"
#include "host/QelOpenGLEffectOutput.h"
#include "host/QelOpenGLEffectRGBAFormats.h"
#include "host/QelOpenGLEffectYCbCr.h"
#include "host_log.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

IOpenGLEffectEngine* g_engine = nullptr;
std::string g_directory;
std::vector<std::string> g_shader_paths;

// Snippets the calls can meet: parameters the names table can register,
// one input or two, texts that do not compile or cannot be rewritten.
const char* const kSnippets[] = {
    // 0: pass-through, the predictable frame.
    "vec4 FUNCNAME(vec2 tc) { return INPUT(tc); }\n",
    // 1: reads one parameter of every kind.
    ("vec4 FUNCNAME(vec2 tc) {\n"
     "    vec4 c = INPUT(tc) * PREFIX(a) + vec4(PREFIX(v2), PREFIX(v3).x, float(PREFIX(n)));\n"
     "    return c + PREFIX(v4);\n"
     "}\n"),
    // 2: two inputs and the neighbour offsets.
    ("uniform vec2 PREFIX(offset)[9];\n"
     "vec4 FUNCNAME(vec2 tc) { return 0.5 * (INPUT1(tc + PREFIX(offset)[5]) + INPUT2(tc)); }\n"),
    // 3: does not compile.
    "vec4 FUNCNAME(vec2 tc) { return INPUT(tc) }\n",
    // 4: cannot be rewritten.
    ("uniform float PREFIX(a;\n"
     "vec4 FUNCNAME(vec2 tc) { return INPUT(tc); }\n"),
    // 5: reads no input at all.
    "vec4 FUNCNAME(vec2 tc) { return vec4(tc, 0.5, 1.0); }\n",
};
const int kSnippetCount = sizeof(kSnippets) / sizeof(kSnippets[0]);

const char* const kNames[] = {
    "a", "n", "v2", "v3", "v4", "strength", "mix", "offset", "", "1a", "a b", "gl_x", "main", "FUNCNAME",
    "PREFIX", "tex_in0", "a\xc3\xa9", "_",
};
const int kNameCount = sizeof(kNames) / sizeof(kNames[0]);

[[noreturn]] void fail(const char* call, int32_t result)
{
    fprintf(stderr, "fuzz_host_api: %s answered 0x%x, which its contract does not name\n", call,
            static_cast<unsigned>(result));
    abort();
}

void expect_one_of(const char* call, int32_t result, std::initializer_list<int32_t> allowed)
{
    if (std::find(allowed.begin(), allowed.end(), result) == allowed.end()) {
        fail(call, result);
    }
}

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return position_ >= size_; }
    uint8_t byte() { return position_ < size_ ? data_[position_++] : 0; }
    std::string bytes(size_t count)
    {
        count = std::min(count, size_ - std::min(position_, size_));
        std::string s(reinterpret_cast<const char*>(data_ + position_), count);
        position_ += count;
        return s;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

// Sizes: mostly small valid ones, and the refusals around them. Never one
// above 64 that the GL could accept.
int size_value(uint8_t b)
{
    switch (b % 72) {
    case 66:
        return 0;
    case 67:
        return -1;
    case 68:
        return INT32_MIN;
    case 69:
        return 1 << 20; // beyond any GL maximum texture size
    case 70:
        return INT32_MAX;
    case 71:
        return 2;
    default:
        return 1 + b % 66 % 64;
    }
}

struct Name {
    std::string text;
    bool null;
    const char* c_str() const { return null ? nullptr : text.c_str(); }
};

// A name from the table, no name, or raw bytes of the input (any byte but
// zero ends up in the name; zero ends it).
Name name_value(Reader* in)
{
    uint8_t b = in->byte();
    if (b == 0xBF) {
        return {"", true};
    }
    if (b < 0xC0) {
        return {kNames[b % kNameCount], false};
    }
    std::string raw = in->bytes(b - 0xC0);
    return {raw.substr(0, raw.find('\0')), false};
}

float float_value(Reader* in)
{
    static const float kValues[] = {0.0f, 1.0f, -1.0f, 0.5f, 1e30f, -1e-30f, 255.0f, 3.0e38f};
    return kValues[in->byte() % 8];
}

struct InputRecord {
    bool ycbcr;
    int width;
    int height;
    // Described inputs round chroma up; CreateYCbCrInput's 4:2:0 rounds down.
    bool described = false;
    int subsampling = QEL_YCBCR_SUBSAMPLING_420;
    int layout = QEL_YCBCR_LAYOUT_PLANAR_8BIT;
    int rgba_format = QEL_RGBA_FORMAT_8BIT;
};

// Bytes of one pixel of an RGBA input.
int pixel_bytes(const InputRecord& input)
{
    static const int kBytes[] = { 4, 8, 8, 16 };
    return kBytes[input.rgba_format];
}

bool two_planes(const InputRecord& input) { return input.layout >= QEL_YCBCR_LAYOUT_SEMIPLANAR_8BIT; }

// Bytes of one texel of a plane: words past 8 bits, Cb and Cr pairs in the
// second plane of a two-plane layout.
int texel_bytes(const InputRecord& input, int plane)
{
    const bool words = input.layout % 4 != 0;
    return (words ? 2 : 1) * (two_planes(input) && plane == 1 ? 2 : 1);
}

// Plane sizes of a Y'CbCr input as the contract names them.
void plane_size(const InputRecord& input, int plane, int* width, int* height)
{
    *width = input.width;
    *height = input.height;
    if (plane == 0) {
        return;
    }
    if (plane == 2 && two_planes(input)) {
        *width = *height = 0;
        return;
    }
    const int up = input.described ? 1 : 0;
    if (input.subsampling != QEL_YCBCR_SUBSAMPLING_444) {
        *width = (input.width + up) / 2;
    }
    if (input.subsampling == QEL_YCBCR_SUBSAMPLING_420) {
        *height = (input.height + up) / 2;
    }
}

// The limits a host may set: none of them short enough to give up on the
// small frames here (an abandoned worker per input would swamp the run),
// the refused 0 among them.
const unsigned kTaskLimits[] = { 0u, 10000u, 20000u, 60000u, 4294967295u };

// Peaks of a colour description: the default, valid ones and the refusals
// around them.
const float kPeaks[] = { 0.0f, 1000.0f, 4000.0f, 203.0f, 10000.0f, -1.0f, 10000.5f, NAN, INFINITY };

const unsigned kDefaultTaskLimit = 20000u;

// Host pixel buffers of exactly the contract's sizes, alive until the
// effect is gone (only their pointers are kept).
struct Buffers {
    std::vector<std::unique_ptr<uint8_t[]>> owned;
    const uint8_t* make(size_t bytes, uint8_t seed)
    {
        owned.emplace_back(new uint8_t[std::max<size_t>(bytes, 1)]);
        uint8_t* p = owned.back().get();
        for (size_t i = 0; i < bytes; ++i) {
            p[i] = static_cast<uint8_t>(i * 37 + seed * 101 + (i % 4 == 3 ? 255 : 0));
        }
        return p;
    }
};

bool write_file(const std::string& path, const std::string& text)
{
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    bool ok = fwrite(text.data(), 1, text.size(), file) == text.size();
    return fclose(file) == 0 && ok;
}

// A description from the input: mostly valid values, and each field's
// neighbours outside its enumeration. Sizes: short, the size before the
// layout field (its layout must not be read), whole less a byte, whole, and
// longer than this build knows. *valid: whether the fields (not the size
// against an effect's) are within the contract.
QelYCbCrDescription description_value(Reader* in, bool* valid, bool* null_description, int* layout_read)
{
    QelYCbCrDescription d;
    const uint8_t shape = in->byte();
    static const uint32_t kSizes[] = { QEL_YCBCR_DESCRIPTION_SIZE_8BIT - 1, QEL_YCBCR_DESCRIPTION_SIZE_8BIT,
                                       uint32_t(sizeof(d) - 1), uint32_t(sizeof(d)), uint32_t(sizeof(d)),
                                       uint32_t(sizeof(d) + 8) };
    d.size = kSizes[shape % 6];
    d.width = size_value(in->byte());
    d.height = size_value(in->byte());
    d.matrix = static_cast<int8_t>(in->byte()) % 4;
    d.range = in->byte() % 3;
    d.subsampling = in->byte() % 4;
    d.siting = in->byte() % 8;
    d.flags = in->byte() % 5;
    d.layout = static_cast<int>(in->byte() % 10) - 1; // -1 to 8
    *null_description = shape == 0xFF;
    const bool has_layout = d.size >= sizeof(d);
    *layout_read = has_layout ? d.layout : QEL_YCBCR_LAYOUT_PLANAR_8BIT;
    *valid = !*null_description && d.size >= QEL_YCBCR_DESCRIPTION_SIZE_8BIT && d.matrix >= 0 && d.matrix <= 2 &&
             d.range <= 1 && d.subsampling <= 2 && d.siting <= 6 && d.flags <= 3 && *layout_read >= 0 &&
             *layout_read <= QEL_YCBCR_LAYOUT_SEMIPLANAR_16BIT;
    return d;
}

void remove_files()
{
    for (const std::string& path : g_shader_paths) {
        unlink(path.c_str());
    }
    unlink((g_directory + "/own.frag").c_str());
    rmdir(g_directory.c_str());
}

// The pass-through frame against its input: 8-bit sRGB in and out with
// nothing between, one code value of rounding at most. Alpha 0 leaves the
// colour free, so only alpha is compared there.
void check_passthrough(const char* call, const uint8_t* output, const uint8_t* input, size_t bytes, int width,
                       int height)
{
    for (size_t i = 0; i < bytes; ++i) {
        const size_t pixel = i / 4 * 4;
        if (input[pixel + 3] == 0 && i % 4 != 3) {
            continue;
        }
        if (std::abs(int(output[i]) - int(input[i])) > 1) {
            fprintf(stderr, "fuzz_host_api: %s: pass-through frame %dx%d: byte %zu is %d, input %d\n", call, width,
                    height, i, int(output[i]), int(input[i]));
            abort();
        }
    }
}

// What the frames-in-flight calls may answer: the setting and the frames
// submitted and not collected, oldest first. Their buffers stay until the
// effect is released, which may find them still in flight.
struct InFlightModel {
    struct Frame {
        const unsigned char* first; // what CollectFrame answers
        const uint8_t* expected;    // the pass-through frame's input, or null
        size_t bytes;
    };
    int setting = 2;
    std::deque<Frame> frames;
    std::vector<std::unique_ptr<uint8_t[]>> owned;

    unsigned char* buffer(size_t bytes)
    {
        owned.emplace_back(new uint8_t[std::max<size_t>(bytes, 1)]);
        memset(owned.back().get(), 0xA5, std::max<size_t>(bytes, 1));
        return owned.back().get();
    }
};

// What a frame call may rely on of the effect.
struct FrameState {
    int width, height;
    int output_format;
    bool output_ycbcr;
    const InputRecord* output_planes;
    bool initialised;
    const uint8_t* predictable; // the pass-through input, when the frame is predictable
};

// A submit of either kind: planes (or the RGBA buffer) of exactly the
// contract's size, strides as for DoEffectYCbCr.
void submit_call(bool ycbcr, uint8_t how, IOpenGLEffectInFlight* face, InFlightModel* model, const FrameState& s)
{
    static const size_t kPixelBytes[] = { 4, 8, 8, 16 };
    const bool room = int(model->frames.size()) < model->setting;
    bool refused = !room || !s.initialised || s.output_ycbcr != ycbcr;
    int32_t r;
    unsigned char* first = nullptr;
    size_t bytes = 0;
    if (!ycbcr) {
        bytes = size_t(s.width) * size_t(s.height) * kPixelBytes[s.output_format];
        first = how == 0xFF ? nullptr : model->buffer(bytes);
        refused = refused || !first;
        r = face->SubmitFrame(first);
    } else {
        unsigned char* planes[3];
        int strides[3];
        for (int plane = 0; plane < 3; ++plane) {
            int w = 1, h = 1, texel = 1;
            if (s.output_ycbcr) {
                plane_size(*s.output_planes, plane, &w, &h);
                texel = texel_bytes(*s.output_planes, plane);
            }
            const int row_bytes = w * texel;
            const int choice = (how >> (2 * plane)) & 3;
            strides[plane] = choice == 0   ? 0
                             : choice == 1 ? row_bytes
                             : choice == 2 ? row_bytes + 12 * texel
                                           : row_bytes - 1;
            const bool ignored = s.output_ycbcr && plane == 2 && two_planes(*s.output_planes);
            refused = refused || (choice == 3 && s.output_ycbcr && row_bytes > 1 && !ignored);
            const int row = strides[plane] > 0 ? strides[plane] : row_bytes;
            planes[plane] = model->buffer(size_t(row) * size_t(h));
        }
        if (how == 0xFF) {
            planes[0] = nullptr;
            refused = true;
        }
        first = planes[0];
        r = face->SubmitFrameYCbCr(planes[0], strides[0], planes[1], strides[1], planes[2], strides[2]);
    }
    const char* call = ycbcr ? "SubmitFrameYCbCr" : "SubmitFrame";
    // 1 past the task limit too.
    expect_one_of(call, r, { QEL_S_FALSE, refused ? QEL_S_FALSE : QEL_S_OK });
    if (r == QEL_S_OK) {
        const bool predictable = !ycbcr && s.output_format == QEL_RGBA_FORMAT_8BIT && s.predictable;
        model->frames.push_back({ first, predictable ? s.predictable : nullptr, bytes });
    }
}

// One frames-in-flight call, chosen by op (240 and up), against the model.
void in_flight_call(uint8_t op, Reader* in, IOpenGLEffectInFlight* face, InFlightModel* model, const FrameState& s)
{
    const uint8_t operand = in->byte();
    switch ((op - 240) % 5) {
    case 0: {
        const int count = static_cast<int>(operand % 6) - 1; // -1 to 4
        const bool takes = count >= 1 && count <= 3 && model->frames.empty();
        expect_one_of("SetFramesInFlight", face->SetFramesInFlight(count), { takes ? QEL_S_OK : QEL_S_FALSE });
        model->setting = takes ? count : model->setting;
        break;
    }
    case 1: {
        int setting = -7, in_flight = -7;
        const bool null_out = operand & 1;
        const int32_t r = face->GetFramesInFlight(null_out ? nullptr : &setting, &in_flight);
        expect_one_of("GetFramesInFlight", r, { null_out ? QEL_E_POINTER : QEL_S_OK });
        if (!null_out && (setting != model->setting || in_flight != int(model->frames.size()))) {
            fprintf(stderr, "fuzz_host_api: GetFramesInFlight answered %d of %d, the calls made %zu of %d\n",
                    in_flight, setting, model->frames.size(), model->setting);
            abort();
        }
        break;
    }
    case 2:
    case 3:
        submit_call((op - 240) % 5 == 3, operand, face, model, s);
        break;
    default: {
        unsigned char* output = reinterpret_cast<unsigned char*>(&output); // neither null nor a frame's
        const bool null_out = operand == 0xFF;
        const int32_t r = face->CollectFrame(null_out ? nullptr : &output);
        if (model->frames.empty()) {
            expect_one_of("CollectFrame (none in flight)", r, { QEL_S_FALSE });
            if (!null_out && output != nullptr) {
                fail("CollectFrame (a buffer answered with none in flight)", r);
            }
            break;
        }
        const InFlightModel::Frame frame = model->frames.front();
        model->frames.pop_front();
        expect_one_of("CollectFrame", r, { QEL_S_OK, QEL_S_FALSE });
        if (!null_out && output != frame.first) {
            fail("CollectFrame (not the oldest frame's buffer)", r);
        }
        if (r == QEL_S_OK && frame.expected) {
            check_passthrough("CollectFrame", frame.first, frame.expected, frame.bytes, s.width, s.height);
        }
        break;
    }
    }
}

void run(Reader* in)
{
    const int width = size_value(in->byte());
    const int height = size_value(in->byte());
    const int choice = in->byte() % 9;
    std::string path;
    const char* shader_path = nullptr;
    if (choice < kSnippetCount) {
        path = g_shader_paths[choice];
    } else if (choice == kSnippetCount) {
        path = g_directory + "/missing.frag";
    } else if (choice == kSnippetCount + 1) {
        path = g_directory + "/own.frag";
        if (!write_file(path, in->bytes(in->byte()))) {
            fprintf(stderr, "fuzz_host_api: cannot write %s\n", path.c_str());
            abort();
        }
    }
    // choice 8: no path at all.
    if (choice != 8) {
        shader_path = path.c_str();
    }

    IOpenGLEffect* effect = nullptr;
    int32_t created = g_engine->CreateEffect(width, height, shader_path, &effect);
    expect_one_of("CreateEffect", created, {QEL_S_OK, QEL_S_FALSE, QEL_E_POINTER});
    if (created != QEL_S_OK) {
        if (effect != nullptr) {
            fail("CreateEffect (refused, but gave an effect)", created);
        }
        return;
    }
    if (effect == nullptr) {
        fail("CreateEffect (succeeded without an effect)", created);
    }

    Buffers buffers;
    std::vector<InputRecord> inputs;
    int extra_references = 0;
    bool initialised = false;
    // The pass-through frame is predictable while its one RGBA input of the
    // effect's size has known pixels.
    const uint8_t* passthrough_pixels = nullptr;

    IOpenGLEffectYCbCr* described = nullptr;
    {
        void* out = nullptr;
        int32_t r = effect->QueryInterface(IID_IOpenGLEffectYCbCr, &out);
        expect_one_of("QueryInterface(IID_IOpenGLEffectYCbCr)", r, {QEL_S_OK});
        described = static_cast<IOpenGLEffectYCbCr*>(out);
    }
    IOpenGLEffectRGBAFormats* formats = nullptr;
    {
        void* out = nullptr;
        int32_t r = effect->QueryInterface(IID_IOpenGLEffectRGBAFormats, &out);
        expect_one_of("QueryInterface(IID_IOpenGLEffectRGBAFormats)", r, {QEL_S_OK});
        formats = static_cast<IOpenGLEffectRGBAFormats*>(out);
    }
    IOpenGLEffectColour* colour = nullptr;
    {
        void* out = nullptr;
        int32_t r = effect->QueryInterface(IID_IOpenGLEffectColour, &out);
        expect_one_of("QueryInterface(IID_IOpenGLEffectColour)", r, {QEL_S_OK});
        colour = static_cast<IOpenGLEffectColour*>(out);
    }
    // Whether a colour other than SDR sRGB was accepted (the pass-through
    // frame is then no longer the input).
    bool coloured = false;
    IOpenGLEffectOutput* output_extension = nullptr;
    {
        void* out = nullptr;
        int32_t r = effect->QueryInterface(IID_IOpenGLEffectOutput, &out);
        expect_one_of("QueryInterface(IID_IOpenGLEffectOutput)", r, {QEL_S_OK});
        output_extension = static_cast<IOpenGLEffectOutput*>(out);
    }
    // The output as the contract has it: an RGBA format, or Y'CbCr planes
    // sized as a described input of the same description.
    int output_format = QEL_RGBA_FORMAT_8BIT;
    bool output_ycbcr = false;
    InputRecord output_planes{true, width, height};
    output_planes.described = true;
    // Once InitEffect has run its task the graph may be built even when it
    // answered 1 (a shader that fails later, the task limit).
    bool init_tried = false;
    IOpenGLEffectEngineControl* control = nullptr;
    {
        void* out = nullptr;
        int32_t r = g_engine->QueryInterface(IID_IOpenGLEffectEngineControl, &out);
        expect_one_of("QueryInterface(IID_IOpenGLEffectEngineControl)", r, {QEL_S_OK});
        control = static_cast<IOpenGLEffectEngineControl*>(out);
    }
    unsigned task_limit = control->GetTaskTimeout();
    IOpenGLEffectInFlight* in_flight = nullptr;
    {
        void* out = nullptr;
        int32_t r = effect->QueryInterface(IID_IOpenGLEffectInFlight, &out);
        expect_one_of("QueryInterface(IID_IOpenGLEffectInFlight)", r, {QEL_S_OK});
        in_flight = static_cast<IOpenGLEffectInFlight*>(out);
    }
    InFlightModel flight;

    for (int call = 0; call < 48 && !in->empty(); ++call) {
        const uint8_t op = in->byte();
        if (op >= 240) {
            const bool predictable = choice == 0 && inputs.size() == 1 && !inputs[0].ycbcr &&
                                     inputs[0].width == width && inputs[0].height == height && !coloured;
            const FrameState state{ width, height, output_format, output_ycbcr, &output_planes, initialised,
                                    predictable ? passthrough_pixels : nullptr };
            in_flight_call(op, in, in_flight, &flight, state);
            continue;
        }
        switch (op % 21) {
        case 0:
        case 1: {
            const bool ycbcr = op % 21 == 1;
            int w = size_value(in->byte()), h = size_value(in->byte());
            // The top of the byte asks for a formatted RGBA input, by value
            // or by name: the four, their neighbours, a name of none.
            const bool formatted = !ycbcr && op >= 200;
            const int format = formatted ? static_cast<int>(in->byte() % 7) - 1 : QEL_RGBA_FORMAT_8BIT; // -1 to 5
            static const char* const kNames[] = { "rgba", "rgba64le", "rgbaf16le", "rgbaf32le", "rgb48le", "" };
            int32_t index;
            if (!formatted) {
                index = ycbcr ? effect->CreateYCbCrInput(w, h) : effect->CreateRGBAInput(w, h);
            } else if (op == 220) {
                index = formats->CreateNamedRGBAInput(w, h, format < 0 ? nullptr : kNames[format]);
            } else {
                index = formats->CreateFormattedRGBAInput(w, h, format);
            }
            if (index >= 0) {
                if (index != static_cast<int32_t>(inputs.size()) || index > 5 || format < 0 || format > 3) {
                    fail("Create*Input (index out of sequence, or a format of none)", index);
                }
                inputs.push_back({ycbcr, w, h});
                inputs.back().rgba_format = format;
            } else if (index != -1) {
                fail("Create*Input", index);
            }
            break;
        }
        case 2: {
            const Name name = name_value(in);
            int32_t r = effect->NewFloatParam(name.c_str(), float_value(in));
            expect_one_of("NewFloatParam", r, {name.null ? QEL_E_POINTER : QEL_S_OK, name.null ? QEL_E_POINTER : QEL_S_FALSE});
            break;
        }
        case 3: {
            const Name name = name_value(in);
            int32_t r = effect->NewIntParam(name.c_str(), static_cast<int8_t>(in->byte()));
            expect_one_of("NewIntParam", r, {name.null ? QEL_E_POINTER : QEL_S_OK, name.null ? QEL_E_POINTER : QEL_S_FALSE});
            break;
        }
        case 4: {
            const uint8_t kind = in->byte();
            const Name name = name_value(in);
            float values[4] = {float_value(in), float_value(in), float_value(in), float_value(in)};
            float* v = kind & 0x80 ? nullptr : values;
            const bool refused = name.null || v == nullptr;
            int32_t r = kind % 3 == 0   ? effect->NewVec2Param(name.c_str(), v)
                        : kind % 3 == 1 ? effect->NewVec3Param(name.c_str(), v)
                                        : effect->NewVec4Param(name.c_str(), v);
            expect_one_of("NewVec*Param", r, {refused ? QEL_E_POINTER : QEL_S_OK, refused ? QEL_E_POINTER : QEL_S_FALSE});
            break;
        }
        case 5: {
            const uint8_t kind = in->byte();
            const Name name = name_value(in);
            float values[4] = {float_value(in), float_value(in), float_value(in), float_value(in)};
            float* v = kind & 0x80 ? nullptr : values;
            const int32_t no_name = name.null ? QEL_E_POINTER : QEL_S_OK;
            const int32_t no_values = name.null || v == nullptr ? QEL_E_POINTER : QEL_S_OK;
            int32_t r;
            switch (kind % 5) {
            case 0:
                r = effect->SetFloatParam(name.c_str(), values[0]);
                expect_one_of("SetFloatParam", r, {no_name});
                break;
            case 1:
                r = effect->SetIntParam(name.c_str(), static_cast<int8_t>(kind));
                expect_one_of("SetIntParam", r, {no_name});
                break;
            case 2:
                r = effect->SetVec2Param(name.c_str(), v);
                expect_one_of("SetVec2Param", r, {no_values});
                break;
            case 3:
                r = effect->SetVec3Param(name.c_str(), v);
                expect_one_of("SetVec3Param", r, {no_values});
                break;
            default:
                r = effect->SetVec4Param(name.c_str(), v);
                expect_one_of("SetVec4Param", r, {no_values});
                break;
            }
            break;
        }
        case 6:
        case 7: {
            const bool ycbcr_call = op % 21 == 7;
            const int index = static_cast<int>(in->byte() % 9) - 1; // -1 to 7
            const uint8_t seed = in->byte();
            const bool known = index >= 0 && index < static_cast<int>(inputs.size());
            const bool right_kind = known && inputs[index].ycbcr == ycbcr_call;
            // A right index gets buffers of its input's size; the others
            // get one pixel, which the call must not touch.
            const int w = right_kind ? inputs[index].width : 1;
            const int h = right_kind ? inputs[index].height : 1;
            int32_t r;
            const bool strided = !ycbcr_call && op >= 200;
            if (strided) {
                // Strides 0 (packed), a row, wider, one byte short.
                const int row = right_kind ? w * pixel_bytes(inputs[index]) : 4;
                const int choice = seed >> 6;
                const int stride = choice == 0 ? 0 : choice == 1 ? row : choice == 2 ? row + 16 : row - 1;
                const uint8_t* pixels =
                    seed & 1 ? nullptr : buffers.make(size_t(stride > 0 ? stride : row) * size_t(h), seed);
                r = formats->SetInputRGBAPixels(index, pixels, stride);
                const bool takes = right_kind && pixels && choice != 3;
                expect_one_of("SetInputRGBAPixels", r, {takes ? QEL_S_OK : QEL_S_FALSE});
                if (r == QEL_S_OK && index == 0) {
                    // Strided pixels of another format: not the byte frame
                    // the pass-through check compares.
                    passthrough_pixels = nullptr;
                }
                break;
            }
            if (ycbcr_call) {
                // A described input's chroma planes are its own size.
                int cw = w / 2, ch = h / 2;
                if (right_kind) {
                    plane_size(inputs[index], 1, &cw, &ch);
                }
                const size_t chroma = size_t(cw) * size_t(ch);
                const uint8_t* y = seed & 1 ? nullptr : buffers.make(size_t(w) * h, seed);
                r = effect->SetInputYcbcrData(index, y, buffers.make(chroma, seed + 1),
                                              buffers.make(chroma, seed + 2));
            } else {
                const uint8_t* pixels = seed & 1 ? nullptr : buffers.make(size_t(w) * h * 4, seed);
                r = effect->SetInputRGBData(index, pixels);
                if (r == QEL_S_OK && index == 0) {
                    passthrough_pixels = pixels;
                }
            }
            // The byte setters take only inputs of bytes (three planes of
            // them for Y'CbCr).
            const bool takes = right_kind && (ycbcr_call ? inputs[index].layout == QEL_YCBCR_LAYOUT_PLANAR_8BIT
                                                          : inputs[index].rgba_format == QEL_RGBA_FORMAT_8BIT);
            expect_one_of("SetInput*Data", r, {takes ? QEL_S_OK : QEL_S_FALSE});
            break;
        }
        case 8:
        case 9: {
            init_tried = true;
            int32_t r = effect->InitEffect();
            expect_one_of("InitEffect", r, {QEL_S_OK, QEL_S_FALSE});
            if (r == QEL_S_OK) {
                if (initialised) {
                    fail("InitEffect (a second graph was accepted)", r);
                }
                initialised = true;
            }
            break;
        }
        case 10:
        case 11:
        case 12: {
            const bool null_output = in->byte() == 0xFF;
            static const size_t kPixelBytes[] = { 4, 8, 8, 16 };
            const size_t bytes = size_t(width) * size_t(height) * kPixelBytes[output_format];
            std::unique_ptr<uint8_t[]> output(new uint8_t[bytes]);
            memset(output.get(), 0xA5, bytes);
            int32_t r = effect->DoEffect(null_output ? nullptr : output.get());
            expect_one_of("DoEffect", r, {QEL_S_OK, QEL_S_FALSE});
            if ((null_output || output_ycbcr) && r != QEL_S_FALSE) {
                fail("DoEffect (a null output, or one of Y'CbCr planes, was accepted)", r);
            }
            if (r == QEL_S_OK && !initialised) {
                fail("DoEffect (a frame before InitEffect succeeded)", r);
            }
            const bool predictable = r == QEL_S_OK && choice == 0 && output_format == QEL_RGBA_FORMAT_8BIT &&
                                     inputs.size() == 1 && !inputs[0].ycbcr &&
                                     inputs[0].width == width && inputs[0].height == height &&
                                     passthrough_pixels != nullptr && !coloured;
            if (predictable) {
                check_passthrough("DoEffect", output.get(), passthrough_pixels, bytes, width, height);
            }
            break;
        }
        case 13: {
            if (extra_references < 4) {
                if (effect->AddRef() < 2) {
                    fail("AddRef (count below two)", 0);
                }
                ++extra_references;
            } else {
                --extra_references;
                if (effect->Release() < 1) {
                    fail("Release (the host's own reference went)", 0);
                }
            }
            break;
        }
        case 14: {
            static const GUID* const kIids[] = {&IID_IOpenGLEffectEngine, &IID_IOpenGLEffect, &IID_IOpenGLEffectYCbCr,
                                                &IID_IOpenGLEffectEngineControl, &IID_IUnknown};
            const uint8_t which = in->byte() % 5;
            GUID iid = *kIids[which];
            void* out = nullptr;
            int32_t r = effect->QueryInterface(iid, &out);
            const bool offered = which == 1 || which == 2 || which == 4;
            if ((r == QEL_S_OK) != offered) {
                fail("QueryInterface (an identifier answered against the contract)", r);
            }
            if (r == QEL_S_OK) {
                if (out == nullptr) {
                    fail("QueryInterface (no interface)", r);
                }
                static_cast<IUnknown*>(out)->Release();
            } else {
                expect_one_of("QueryInterface", r, {QEL_E_NOINTERFACE});
            }
            break;
        }
        case 15: {
            const uint8_t what = in->byte();
            switch (what % 4) {
            case 0: {
                const int format = static_cast<int>(in->byte() % 6) - 1; // -1 to 4
                int32_t r = output_extension->SetOutputRGBAFormat(format);
                const bool known = format >= 0 && format <= QEL_RGBA_FORMAT_FLOAT;
                if (!known || initialised) {
                    expect_one_of("SetOutputRGBAFormat", r, {QEL_S_FALSE});
                } else {
                    expect_one_of("SetOutputRGBAFormat", r, {init_tried ? QEL_S_FALSE : QEL_S_OK, QEL_S_OK});
                }
                if (r == QEL_S_OK) {
                    output_format = format;
                    output_ycbcr = false;
                }
                break;
            }
            case 1: {
                bool valid = false, null_description = false;
                int layout = 0;
                QelYCbCrDescription d = description_value(in, &valid, &null_description, &layout);
                // Mostly the effect's own size, which the output must have.
                if (what & 0x80) {
                    d.width = width;
                    d.height = height;
                }
                valid = valid && d.flags == 0 && d.width == width && d.height == height;
                int32_t r = output_extension->SetOutputYCbCr(null_description ? nullptr : &d);
                if (!valid || initialised) {
                    expect_one_of("SetOutputYCbCr", r, {QEL_S_FALSE});
                } else {
                    expect_one_of("SetOutputYCbCr", r, {init_tried ? QEL_S_FALSE : QEL_S_OK, QEL_S_OK});
                }
                if (r == QEL_S_OK) {
                    output_ycbcr = true;
                    output_format = QEL_RGBA_FORMAT_8BIT;
                    output_planes.subsampling = d.subsampling;
                    output_planes.layout = layout;
                }
                break;
            }
            case 2: {
                // Strides as for SetInputYCbCrPlanes; planes of exactly the
                // rows the strides name, guard bytes checked afterwards.
                const uint8_t how = in->byte();
                unsigned char* planes[3];
                int strides[3];
                std::unique_ptr<uint8_t[]> owned[3];
                size_t sizes[3];
                bool refused = !output_ycbcr;
                for (int plane = 0; plane < 3; ++plane) {
                    int w = 1, h = 1, texel = 1;
                    if (output_ycbcr) {
                        plane_size(output_planes, plane, &w, &h);
                        texel = texel_bytes(output_planes, plane);
                    }
                    const int row_bytes = w * texel;
                    const int choice = (how >> (2 * plane)) & 3;
                    strides[plane] = choice == 0   ? 0
                                     : choice == 1 ? row_bytes
                                     : choice == 2 ? row_bytes + 12 * texel
                                                   : row_bytes - 1;
                    const bool ignored = output_ycbcr && plane == 2 && two_planes(output_planes);
                    refused = refused || (choice == 3 && output_ycbcr && row_bytes > 1 && !ignored);
                    const int row = strides[plane] > 0 ? strides[plane] : row_bytes;
                    sizes[plane] = std::max<size_t>(size_t(row) * size_t(h), 1);
                    owned[plane].reset(new uint8_t[sizes[plane]]);
                    memset(owned[plane].get(), 0xA5, sizes[plane]);
                    planes[plane] = owned[plane].get();
                }
                if (how == 0xFF) {
                    planes[0] = nullptr;
                    refused = true;
                }
                int32_t r = output_extension->DoEffectYCbCr(planes[0], strides[0], planes[1], strides[1], planes[2],
                                                            strides[2]);
                expect_one_of("DoEffectYCbCr", r, {QEL_S_FALSE, refused || !initialised ? QEL_S_FALSE : QEL_S_OK});
                if (r != QEL_S_OK) {
                    // Nothing written into a refused or failed frame's planes.
                    for (int plane = 0; plane < 3; ++plane) {
                        if (planes[plane] && std::any_of(planes[plane], planes[plane] + sizes[plane],
                                                         [](uint8_t b) { return b != 0xA5; })) {
                            fail("DoEffectYCbCr (wrote into the planes of a frame it refused)", r);
                        }
                    }
                }
                break;
            }
            default: {
                const int plane = static_cast<int>(in->byte() % 5) - 1; // -1 to 3
                const bool null_out = in->byte() == 0xFF;
                int w = -7, h = -7;
                int32_t r = output_extension->GetOutputYCbCrPlaneSize(plane, null_out ? nullptr : &w, &h);
                const bool answers = output_ycbcr && plane >= 0 && plane <= 2 && !null_out;
                expect_one_of("GetOutputYCbCrPlaneSize", r, {answers ? QEL_S_OK : QEL_S_FALSE});
                int ew = -7, eh = -7;
                if (answers) {
                    plane_size(output_planes, plane, &ew, &eh);
                }
                if (w != ew || h != eh) {
                    fprintf(stderr, "fuzz_host_api: output plane %d is %d x %d, the contract says %d x %d\n", plane,
                            w, h, ew, eh);
                    abort();
                }
                break;
            }
            }
            break;
        }
        case 16: {
            bool valid = false, null_description = false;
            int layout = 0;
            QelYCbCrDescription d = description_value(in, &valid, &null_description, &layout);
            int32_t index = described->CreateDescribedYCbCrInput(null_description ? nullptr : &d);
            if (index >= 0) {
                if (!valid || index != static_cast<int32_t>(inputs.size()) || index > 5) {
                    fail("CreateDescribedYCbCrInput (an input against the contract)", index);
                }
                InputRecord record{true, d.width, d.height};
                record.described = true;
                record.subsampling = d.subsampling;
                record.layout = layout;
                inputs.push_back(record);
            } else if (index != -1) {
                fail("CreateDescribedYCbCrInput", index);
            }
            break;
        }
        case 17: {
            const int index = static_cast<int>(in->byte() % 9) - 1; // -1 to 7
            const uint8_t how = in->byte();
            const bool known = index >= 0 && index < static_cast<int>(inputs.size()) && inputs[index].ycbcr;
            // Strides in bytes: 0 (packed), the plane's row, wider, one
            // byte short (also half a word of a deep layout).
            const unsigned char* planes[3];
            int strides[3];
            bool refused = !known;
            for (int plane = 0; plane < 3; ++plane) {
                int w = 1, h = 1, texel = 1;
                if (known) {
                    plane_size(inputs[index], plane, &w, &h);
                    texel = texel_bytes(inputs[index], plane);
                }
                const int row_bytes = w * texel;
                const int choice = (how >> (2 * plane)) & 3;
                strides[plane] = choice == 0   ? 0
                                 : choice == 1 ? row_bytes
                                 : choice == 2 ? row_bytes + 12 * texel
                                               : row_bytes - 1;
                // One short of a one-byte row is 0: packed. The Cr stride of
                // a two-plane input is ignored.
                const bool ignored = known && plane == 2 && two_planes(inputs[index]);
                refused = refused || (choice == 3 && known && row_bytes > 1 && !ignored);
                const int row = strides[plane] > 0 ? strides[plane] : row_bytes;
                planes[plane] = buffers.make(size_t(row) * size_t(h), how);
            }
            if (how == 0xFF) {
                planes[1] = nullptr;
                refused = true;
            }
            int32_t r = described->SetInputYCbCrPlanes(index, planes[0], strides[0], planes[1], strides[1], planes[2],
                                                       strides[2]);
            expect_one_of("SetInputYCbCrPlanes", r, {refused ? QEL_S_FALSE : QEL_S_OK});
            break;
        }
        case 18: {
            const int index = static_cast<int>(in->byte() % 9) - 1;
            const int plane = static_cast<int>(in->byte() % 5) - 1; // -1 to 3
            const bool null_out = in->byte() == 0xFF;
            const bool known = index >= 0 && index < static_cast<int>(inputs.size()) && inputs[index].ycbcr;
            int w = -7, h = -7;
            int32_t r = described->GetInputYCbCrPlaneSize(index, plane, null_out ? nullptr : &w, &h);
            const bool answers = known && plane >= 0 && plane <= 2 && !null_out;
            expect_one_of("GetInputYCbCrPlaneSize", r, {answers ? QEL_S_OK : QEL_S_FALSE});
            if (answers) {
                int ew = 0, eh = 0;
                plane_size(inputs[index], plane, &ew, &eh);
                if (w != ew || h != eh) {
                    fprintf(stderr, "fuzz_host_api: plane %d of input %d is %d x %d, the contract says %d x %d\n",
                            plane, index, w, h, ew, eh);
                    abort();
                }
            } else if (w != -7 || h != -7) {
                fail("GetInputYCbCrPlaneSize (wrote a refused answer)", r);
            }
            break;
        }
        case 19: {
            const unsigned limit = kTaskLimits[in->byte() % 5];
            int32_t r = control->SetTaskTimeout(limit);
            expect_one_of("SetTaskTimeout", r, {limit == 0 ? QEL_S_FALSE : QEL_S_OK});
            if (limit != 0) {
                task_limit = limit;
            }
            if (control->GetTaskTimeout() != task_limit) {
                fail("GetTaskTimeout (not the limit last set)", static_cast<int32_t>(control->GetTaskTimeout()));
            }
            break;
        }
        case 20: {
            // The colour of an input or the output, or the working space:
            // mostly valid values, and each one's neighbours outside it.
            const uint8_t which = in->byte() % 3;
            const int index = static_cast<int>(in->byte() % 9) - 1; // -1 to 7
            const int32_t transfer = static_cast<int32_t>(in->byte() % 7) - 1; // -1 to 5
            const int32_t primaries = static_cast<int32_t>(in->byte() % 6) - 1; // -1 to 4
            const float peak = kPeaks[in->byte() % 9];
            bool valid = transfer >= 0 && transfer <= 4 && primaries >= 0 && primaries <= 3 && peak >= 0.0f &&
                         peak <= 10000.0f;
            int32_t r;
            const char* call;
            if (which == 0) {
                call = "SetInputColour";
                valid = valid && index >= 0 && index < static_cast<int>(inputs.size());
                r = colour->SetInputColour(index, transfer, primaries, peak);
            } else if (which == 1) {
                call = "SetOutputColour";
                r = colour->SetOutputColour(transfer, primaries, peak);
            } else {
                call = "SetLinearLightWorkingSpace";
                valid = true;
                r = colour->SetLinearLightWorkingSpace(index & 1);
            }
            if (initialised || !valid) {
                expect_one_of(call, r, {QEL_S_FALSE});
            } else if (!init_tried) {
                expect_one_of(call, r, {QEL_S_OK});
            } else {
                expect_one_of(call, r, {QEL_S_OK, QEL_S_FALSE});
            }
            coloured = coloured || (r == QEL_S_OK && (which == 2 || transfer != 0 || primaries != 0));
            break;
        }
        default:
            // Lets the fuzzer pad between calls.
            break;
        }
    }
    if (control->SetTaskTimeout(kDefaultTaskLimit) != QEL_S_OK) {
        fail("SetTaskTimeout (the default)", 1);
    }
    // Frames still in flight are the release's to wait for.
    in_flight->Release();
    control->Release();
    colour->Release();
    output_extension->Release();
    formats->Release();
    described->Release();
    while (extra_references-- > 0) {
        effect->Release();
    }
    const int32_t left = effect->Release();
    if (left != 0) {
        fail("the last Release (references left)", left);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    testsupport::set_host_log_mode(testsupport::HostLogMode::DROP);
    char directory[] = "/tmp/fuzz_host_api_XXXXXX";
    if (mkdtemp(directory) == nullptr) {
        perror("fuzz_host_api: mkdtemp");
        exit(1);
    }
    g_directory = directory;
    for (int i = 0; i < kSnippetCount; ++i) {
        g_shader_paths.push_back(g_directory + "/snippet" + std::to_string(i) + ".frag");
        if (!write_file(g_shader_paths.back(), kSnippets[i])) {
            fprintf(stderr, "fuzz_host_api: cannot write %s\n", g_shader_paths.back().c_str());
            exit(1);
        }
    }
    atexit(remove_files);
    if (QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(&g_engine) != QEL_S_OK) {
        fprintf(stderr, "fuzz_host_api: the engine did not start (no headless GL context?)\n");
        exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader in(data, size);
    run(&in);
    return 0;
}
