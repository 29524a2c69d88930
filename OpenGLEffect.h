// The host's effect object: an effect of a fixed output size whose fragment
// shader is a host GLSL file, fed by up to six host images and controlled by
// named parameters. Configuration runs on the host's thread; the GL work runs
// as tasks of the engine's worker thread.
#ifndef QEL_OPENGL_EFFECT_OBJECT_H
#define QEL_OPENGL_EFFECT_OBJECT_H

#include "DampedEstimate.h"
#include "EffectRemains.h"
#include "FramesInFlight.h"
#include "OpenGLReadback.h"
#include "host/CBaseObject.h"
#include "host/QelOpenGLEffect.h"
#include "host/QelOpenGLEffectColour.h"
#include "host/QelOpenGLEffectInFlight.h"
#include "host/QelOpenGLEffectOutput.h"
#include "host/QelOpenGLEffectParameters.h"
#include "host/QelOpenGLEffectRGBAFormats.h"
#include "host/QelOpenGLEffectYCbCr.h"
#include "kelvo/image_format.h"

#include <epoxy/gl.h>

#include <memory>
#include <string>

namespace kelvo {
struct NamedPackedFormat;
class EffectChain;
class FlatInput;
class Input;
class ResourcePool;
class WebGLEsEffect;
class YCbCrEncoder;
class YCbCrInput;
struct TranslatedShader;
} // namespace kelvo

class COpenGLEffectEngine;
struct EngineWorker;

class COpenGLEffect : public CBaseObject,
                      public IOpenGLEffect,
                      public IOpenGLEffectYCbCr,
                      public IOpenGLEffectRGBAFormats,
                      public IOpenGLEffectColour,
                      public IOpenGLEffectOutput,
                      public IOpenGLEffectParameters,
                      public IOpenGLEffectInFlight {
public:
    static const int kMaxInputs = 6;
    static const int kMaxParams = 12; // per kind

    // Host thread, no GL work. Takes one reference on the engine; the
    // object starts with count 0 (the engine's CreateEffect adds the host's).
    COpenGLEffect(COpenGLEffectEngine* engine, int width, int height, const char* shader_path);
    // Has the worker whose context holds the graph free it (through the
    // engine, waiting for at most the task limit), then drops the engine
    // reference.
    ~COpenGLEffect() override;

    // IUnknown, any thread. IID_IUnknown and IID_IOpenGLEffect give the
    // IOpenGLEffect pointer, IID_IOpenGLEffectYCbCr the IOpenGLEffectYCbCr
    // pointer, IID_IOpenGLEffectRGBAFormats, IID_IOpenGLEffectColour,
    // IID_IOpenGLEffectOutput, IID_IOpenGLEffectParameters and
    // IID_IOpenGLEffectInFlight their interfaces, each with one more
    // reference on the object; a null out gives 0x80000005 and no
    // reference. AddRef and Release answer the new and the remaining count;
    // the last Release destroys the object on its caller's thread.
    int32_t QueryInterface(const GUID& iid, void** out) override;
    int32_t AddRef() override;
    int32_t Release() override;

    // IOpenGLEffect, host thread, no GL work. Configuration calls must not
    // overlap this object's InitEffect or DoEffect.

    // The new input's index (0 to 5), which SetInputRGBData takes. -1 (logged,
    // nothing changed) for a seventh input, a width or height outside 1 to
    // the GL maximum texture size, or after InitEffect built the graph.
    int32_t CreateRGBAInput(int width, int height) override;
    // As CreateRGBAInput, for SetInputYcbcrData; width and height are the
    // luma size, which must be at least 2 so that the 4:2:0 chroma planes
    // (width / 2 x height / 2) are not empty.
    int32_t CreateYCbCrInput(int width, int height) override;
    // Runs Initialize as a task: 0 when it answered true, 1 otherwise (also
    // past the engine's task limit). After the effect's GL objects were lost
    // with an abandoned worker, builds the effect anew first, with inputs of
    // the same kinds and sizes (their pixel pointers must be set again) and
    // the same parameters and values.
    int32_t InitEffect() override;

    // New*Param: the shader reads the parameter as the uniform PREFIX(name)
    // of type float, int, vec2, vec3 or vec4. 0x80000005 for a null name (or
    // null values); 1 (logged, nothing changed) once InitEffect has built the
    // graph (the program is made and declares no new uniform), for a name
    // that is not a GLSL identifier, a name the library declares itself in
    // the snippet's namespace (offset), a thirteenth parameter of the kind,
    // or a name already registered in any kind, whose first registration
    // stays. A parameter that the built program does not use is logged once,
    // at InitEffect.
    int32_t NewFloatParam(const char* name, float value) override;
    int32_t NewIntParam(const char* name, int value) override;
    // Set*Param: 0x80000005 for a null name (or null values); otherwise 0,
    // and the value reaches the shader at the next DoEffect. A name not
    // registered in that kind is ignored.
    int32_t SetFloatParam(const char* name, float value) override;
    int32_t SetIntParam(const char* name, int value) override;

    // Pixels of an RGBA input for the next DoEffect: width x height x 4 bytes
    // of the input, rows tightly packed, R, G, B, A, postmultiplied alpha;
    // only the pointer is kept. 1 for a bad index or a Y'CbCr input.
    int32_t SetInputRGBData(int index, const unsigned char* data) override;
    // Planes of a Y'CbCr input for the next DoEffect: Y' of width x height
    // bytes, Cb and Cr of (width / 2) x (height / 2) bytes each, rows tightly
    // packed; only the pointers are kept. The input arrives in the shader
    // mirrored vertically and with red and blue exchanged. 1 for a bad index
    // or an RGBA input.
    int32_t SetInputYcbcrData(int index, const unsigned char* y, const unsigned char* cb,
                              const unsigned char* cr) override;
    // 1 for a null output (no task); otherwise runs DoEffectInternal as a
    // task: 0 when it answered true, or when the limit passed after the whole
    // frame had reached output; 1 otherwise (also past the engine's task
    // limit, when nothing is written into output once the call has returned,
    // and after the effect's GL objects were lost until the next InitEffect).
    // The inputs' pixels are read only while the call waits.
    // On success output holds width x height x 4 bytes, framebuffer row 0
    // first: an RGBA input's first row comes out first.
    int32_t DoEffect(unsigned char* output) override;
    int32_t NewVec2Param(const char* name, float* values) override;
    int32_t NewVec3Param(const char* name, float* values) override;
    int32_t NewVec4Param(const char* name, float* values) override;
    int32_t SetVec2Param(const char* name, float* values) override;
    int32_t SetVec3Param(const char* name, float* values) override;
    int32_t SetVec4Param(const char* name, float* values) override;

    // IOpenGLEffectYCbCr, host thread, no GL work (see its header).
    int32_t CreateDescribedYCbCrInput(const QelYCbCrDescription* description) override;
    int32_t SetInputYCbCrPlanes(int index, const unsigned char* y, int y_stride, const unsigned char* cb,
                                int cb_stride, const unsigned char* cr, int cr_stride) override;
    int32_t GetInputYCbCrPlaneSize(int index, int plane, int* width, int* height) override;

    // IOpenGLEffectRGBAFormats, host thread, no GL work (see its header;
    // in the unit of the same name).
    int32_t CreateFormattedRGBAInput(int width, int height, int32_t format) override;
    int32_t CreateNamedRGBAInput(int width, int height, const char* name) override;
    int32_t SetInputRGBAPixels(int index, const void* pixels, int stride) override;

    // IOpenGLEffectColour, host thread, no GL work (see its header; in the
    // unit of the same name).
    int32_t SetInputColour(int index, int32_t transfer, int32_t primaries, float peak) override;
    int32_t SetOutputColour(int32_t transfer, int32_t primaries, float peak) override;
    int32_t SetLinearLightWorkingSpace(int32_t linear) override;

    // IOpenGLEffectInFlight, host thread (see its header; in the unit of
    // the same name). Submit and collect run as tasks through the engine.
    int32_t SetFramesInFlight(int count) override;
    int32_t GetFramesInFlight(int* setting, int* in_flight) override;
    int32_t SubmitFrame(unsigned char* output) override;
    int32_t SubmitFrameYCbCr(unsigned char* y, int y_stride, unsigned char* cb, int cb_stride, unsigned char* cr,
                             int cr_stride) override;
    int32_t CollectFrame(unsigned char** output) override;

    // IOpenGLEffectOutput, host thread, no GL work (see its header; in the
    // unit OpenGLEffectOutput).
    int32_t SetOutputRGBAFormat(int32_t format) override;
    int32_t SetOutputYCbCr(const QelYCbCrDescription* description) override;
    int32_t DoEffectYCbCr(unsigned char* y, int y_stride, unsigned char* cb, int cb_stride, unsigned char* cr,
                          int cr_stride) override;
    int32_t GetOutputYCbCrPlaneSize(int plane, int* width, int* height) override;

    // IOpenGLEffectParameters, host thread, no GL work (see its header; in
    // the unit of the same name).
    int32_t GetShaderForm() override;
    int32_t GetDeclaredInputCount() override;
    int32_t GetDeclaredParameterCount() override;
    int32_t GetDeclaredParameter(int index, QelDeclaredParameter* out) override;
    int32_t RegisterDeclaredParameters() override;

    // Engine, host thread, before any configuration call: the effect runs
    // the translated text instead of reading its file, declares the
    // translation's parameters and registers them with their defaults
    // (those following the output size for this effect's size).
    void UseTranslation(std::shared_ptr<kelvo::TranslatedShader> translation);

    // The task bodies: the engine calls them only on its worker thread with
    // the GL context current, one task at a time. Virtual so that a test
    // double can stand in for the graph work.
    // Builds and finalises the graph and the read-back objects. False
    // (logged) without inputs, on a second call (the first graph stays), or
    // when the read-back objects cannot be made. A shader that does not
    // compile still answers true (its errors are logged); DoEffect fails.
    virtual bool Initialize(kelvo::ResourcePool* pool);
    // Renders one frame into output_buffer; false (buffer unchanged) before
    // a successful Initialize, when the chain refuses to render, or when the
    // pixels cannot be read back.
    virtual bool DoEffectInternal();
    // A frame in flight (FramesInFlight.h): uploads the inputs into fresh
    // textures, reads the frames that are due, and draws the frame of slot
    // without waiting for it; false (logged) before a successful
    // Initialize or when the chain refuses to render. Then the read of the
    // frame of slot when no submit has read it yet: whether it reached the
    // host's buffer whole. A slot from FlightSlots::kSlots on is the second
    // graph's (slot - kSlots), on its worker.
    virtual bool SubmitFrameInternal(int slot, int depth);
    virtual bool CollectFrameInternal(int slot);
    // On the engine's second worker: Initialize of the effect's second
    // graph (frames in flight on two graphs, OpenGLEffectTwin.cpp).
    bool InitializeTwin(kelvo::ResourcePool* pool);
    // Hands every GL object back and deletes the graph, or the inputs and
    // shader effect when no graph was built; always true.
    virtual bool Destroy();

    // How DoEffect reads the frame back, as Initialize chose it.
    ReadbackPath GetReadbackPath() const { return readback.path; }

    // Host thread, while no task of the effect runs: moves the graph, the
    // inputs, the shader effect and the read-back objects out into remains
    // for the worker of their context. With rebuild, the effect gets fresh
    // inputs of the same kinds, sizes and descriptions and a fresh shader
    // effect with the same parameters, ready for Initialize.
    EffectRemains* TakeRemains(bool rebuild);

    const std::string& ShaderPath() const { return shader_path; }

    // How long this effect's frames have taken lately, from the post to the
    // worker's answer (0 before the first); the host waits for the next
    // answer around then. Any thread.
    long long RenderNanosecondsEstimate() const { return render_ns_estimate.Value(); }
    void NoteRenderNanoseconds(long long nanoseconds) { render_ns_estimate.Note(nanoseconds); }
    // Likewise for the submits and the collects of frames in flight.
    DampedEstimate& FlightNanosecondsEstimate(bool collect) { return flight_ns_estimate[collect ? 1 : 0]; }

protected:
    DampedEstimate render_ns_estimate;
    DampedEstimate flight_ns_estimate[2];
    int32_t width;
    int32_t height;
    GLuint fbo;
    // The read-back strategy Initialize chose for the worker's context, with
    // the objects (a pixel-pack buffer) that the read-back unit made for it.
    FrameReadback readback;
    GLuint texture;
    kelvo::EffectChain* chain;
    int32_t input_count;
    kelvo::Input* inputs[kMaxInputs];
    kelvo::WebGLEsEffect* shader_effect;
    std::string shader_path;
    COpenGLEffectEngine* engine;
    unsigned char* output_buffer;
    float float_values[kMaxParams];
    int32_t float_count;
    int32_t int_values[kMaxParams];
    int32_t int_count;
    float vec2_values[kMaxParams][2];
    int32_t vec2_count;
    float vec3_values[kMaxParams][3];
    int32_t vec3_count;
    float vec4_values[kMaxParams][4];
    int32_t vec4_count;
    // True once Initialize has made the graph and every read-back object.
    bool initialized;
    // The frames submitted and not yet collected, and their slots.
    FramesInFlight flight;
    // Written by Initialize on the graph's worker: whether its context
    // gains from frames in flight on two graphs (FlightContextsWin).
    bool contexts_win = false;

private:
    friend class COpenGLEffectEngine;
    // Engine, under its task lock: the worker whose context holds the graph,
    // from the first InitEffect task on; and whether DoEffect has said that
    // the graph was lost with it.
    std::shared_ptr<EngineWorker> graph_worker;
    bool loss_reported = false;
    bool flight_loss_reported = false;

    // Frames in flight on two graphs (the contexts row, FramesInFlight.h;
    // in the unit OpenGLEffectTwin). Engine, under its task lock: the second
    // graph, an effect object of this one's recipe whose own graph_worker is
    // the engine's second worker; made at the first submit that takes the
    // row, and held (one reference) until InitEffect or the release hands
    // its remains back. Its tasks are this effect's (their owner, their
    // reference): the slot of a frame on it counts from kSlots.
    COpenGLEffect* twin = nullptr;
    // The graph of each frame in flight, oldest first.
    FlightOrder flight_order;
    // The second graph could not be built: frames stay on one graph until
    // InitEffect.
    bool twin_refused = false;
    int next_graph = 0;
    // Host thread: the frames in flight on both graphs; the queue of a
    // graph (0, or 1 for the second while there is one).
    int FlightCount() const;
    FramesInFlight& FlightOf(int graph) { return graph == 1 && twin ? twin->flight : flight; }
    // Host thread: whether the next frame goes to two graphs in turn, and
    // then which graph.
    bool TakesTwoGraphs() const;
    int NextGraph();
    // Host thread, no GL work: the second graph's effect object, with
    // inputs of the same kinds, sizes, formats and colour, the same shader
    // (its parameters read this effect's values, so every Set*Param reaches
    // both) and the same output; its inputs follow this effect's pixels at
    // each of its frames.
    COpenGLEffect* MakeTwin();
    // The second graph's worker, inside a task: the pixels the host set on
    // this effect's inputs, for the second graph's next upload.
    void TwinFollowsInputs();

private:
    // Task bodies: hands back the textures an earlier frame left in the
    // inputs and uploads the host's pixels inside the engine's read bracket;
    // false when the call gave up before the read.
    bool UploadInputs();
    // Common checks of the input creators; false (logged) when refused.
    bool AcceptsNewInput(const char* call, int width, int height, int minimum_size);
    int32_t AddInput(kelvo::Input* input);
    // The input at index when it is of that kind; null for an index outside
    // the inputs made so far, or an input of the other kind.
    kelvo::FlatInput* FlatInputAt(int index) const;
    kelvo::YCbCrInput* YCbCrInputAt(int index) const;
    // One parameter kind each: its storage, registry entry points and
    // call names, for the two templates below.
    struct FloatKind;
    struct IntKind;
    struct Vec2Kind;
    struct Vec3Kind;
    struct Vec4Kind;
    // New*Param and Set*Param of one kind; values holds the kind's numbers.
    template <typename Kind>
    int32_t NewParam(const char* name, const typename Kind::Value* values);
    template <typename Kind>
    int32_t SetParam(const char* name, const typename Kind::Value* values);
    // Registers the kind's stored parameters on a fresh shader effect.
    template <typename Kind>
    void RegisterAgain();

    // What a rebuild after a lost context needs and the graph does not
    // keep: the host's parameter names by kind and slot, and the
    // description of each described Y'CbCr input.
    static const int kParamKinds = 5;
    std::string param_names[kParamKinds][kMaxParams];
    QelYCbCrDescription input_descriptions[kMaxInputs] = {};
    bool input_described[kMaxInputs] = {};
    // The component format of each RGBA input (QEL_RGBA_FORMAT_*; 8-bit for
    // CreateRGBAInput's).
    int32_t input_rgba_format[kMaxInputs] = {};
    // A new RGBA input of a known format, for the creators and the rebuild.
    static kelvo::FlatInput* MakeRGBAInput(unsigned width, unsigned height, int32_t format);
    int32_t CreateRGBAInputOf(const char* call, int width, int height, int32_t format);

    // The colour the host described (IOpenGLEffectColour), kept across a
    // rebuild and given to the inputs, the shader effect and the output as
    // Initialize builds the graph; SDR sRGB where nothing was described.
    kelvo::ImageFormat input_colour[kMaxInputs] = {};
    bool input_coloured[kMaxInputs] = {};
    kelvo::ImageFormat output_colour = {};
    bool output_coloured = false;
    bool linear_working_space = false;
    // Hands the described colour to the inputs and the shader effect;
    // answers the output's.
    kelvo::ImageFormat ApplyColour();

    // The packed-format row of a QEL_RGBA_FORMAT_* value; null for another.
    static const kelvo::NamedPackedFormat* RGBAFormatRow(int32_t format);

    // The output format (kept across a rebuild): an RGBA component format,
    // or Y'CbCr planes of output_description when output_ycbcr is set.
    int32_t output_rgba_format = QEL_RGBA_FORMAT_8BIT;
    bool output_ycbcr = false;
    QelYCbCrDescription output_description = {};
    // The encoder of a Y'CbCr output, made by Initialize on the worker.
    kelvo::YCbCrEncoder* encoder = nullptr;
    // The host's planes for the next Y'CbCr frame: set by DoEffectYCbCr
    // before its task is posted, read by the task only inside the engine's
    // write bracket (so never once the call has given up).
    struct OutputPlanes {
        unsigned char* data[3];
        size_t strides[3];
    };
    OutputPlanes output_planes = {};
    // The planes of a Y'CbCr output with their strides, checked against the
    // output's layout: false with call's refusal logged.
    bool AcceptOutputPlanes(const char* call, unsigned char* y, int y_stride, unsigned char* cb, int cb_stride,
                            unsigned char* cr, int cr_stride, OutputPlanes* accepted) const;
    // The internal format of the texture the chain renders into.
    GLenum OutputTextureFormat() const;
    // Initialize's part for the output: the chain's output texture format,
    // the render target, and the read-back objects or the encoder. False
    // (logged) when one cannot be made.
    bool PrepareOutput(kelvo::ResourcePool* pool);
    // DoEffectInternal's part once the chain has drawn: the frame into the
    // host's buffer or planes, inside the engine's write bracket.
    bool DeliverFrame();

    // What the shader declares: set by UseTranslation, or read from the
    // snippet file at the first question (DeclaredShader); null until then.
    std::shared_ptr<kelvo::TranslatedShader> declared;
    const kelvo::TranslatedShader& DeclaredShader();
    // Hands a translation's text to a fresh shader effect.
    void ApplyTranslation();
};

#endif
