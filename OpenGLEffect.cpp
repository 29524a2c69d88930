/*
 * Implements the effect object the host configures and runs. Inputs and parameters are gathered
 * first, Initialize then hands the inputs and the shader effect to a chain, and from there
 * DoEffectInternal uploads, renders and delivers each frame. A non-null chain marks the end of
 * configuration: new inputs and parameters are refused, while values and pixel data can still be
 * set. TakeRemains reverses this by moving the graph out for freeing and, when asked, building the
 * same configuration again from the names, formats and descriptions kept here.
 */
#include "OpenGLEffect.h"

#include "OpenGLEffectEngine.h"
#include "YCbCrDescription.h"
#include "kelvo/diagnostics.h"
#include "kelvo/effect_chain.h"
#include "kelvo/flat_input.h"
#include "kelvo/log.h"
#include "kelvo/resource_pool.h"
#include "kelvo/webgl_es_effect.h"
#include "kelvo/ycbcr_input.h"

#include <epoxy/gl.h>

#include <cstring>
#include <vector>

namespace {

kelvo::FlatInput* make_rgba_input(unsigned width, unsigned height)
{
    return new kelvo::FlatInput(kHostColourSpace, kelvo::FORMAT_RGBA_POSTMULTIPLIED_ALPHA, GL_UNSIGNED_BYTE, width,
                                height);
}

// Host parameter names become part of GLSL identifiers (PREFIX(name)), and a
// name that is not one would only surface as a compile error far away.
bool is_glsl_identifier(const char* name)
{
    // An empty name fails here too, since its terminating zero matches no range. "_x2" passes and
    // "2x" does not. Plain ASCII ranges keep the answer independent of the locale.
    if (!(*name == '_' || (*name >= 'A' && *name <= 'Z') || (*name >= 'a' && *name <= 'z'))) {
        return false;
    }
    for (const char* p = name; *p; ++p) {
        const char c = *p;
        if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return true;
}

} // namespace

// The shader effect exists from the start, so parameters can be registered before there is an
// input or a graph. The reference taken on the engine is held until the destructor.
COpenGLEffect::COpenGLEffect(COpenGLEffectEngine* engine, int width, int height, const char* shader_path)
    : width(width),
      height(height),
      fbo(0),
      readback(),
      texture(0),
      chain(nullptr),
      input_count(0),
      inputs(),
      shader_effect(nullptr),
      shader_path(shader_path ? shader_path : ""),
      engine(engine),
      output_buffer(nullptr),
      float_values(),
      float_count(0),
      int_values(),
      int_count(0),
      vec2_values(),
      vec2_count(0),
      vec3_values(),
      vec3_count(0),
      vec4_values(),
      vec4_count(0),
      initialized(false)
{
    // The member is meant here, not the parameter of the same name, which may be null.
    shader_effect = new kelvo::WebGLEsEffect(this->shader_path, 0);
    if (engine) {
        engine->AddRef();
    }
}

COpenGLEffect::~COpenGLEffect()
{
    if (engine) {
        // Comes before Release, which may drop the last reference to the engine that has to free
        // the effect's GL objects.
        engine->ReleaseEffectResource(this);
        engine->Release();
    } else {
        // Without an engine no task ever ran: only host memory to free.
        FreeEffectRemains(TakeRemains(false));
    }
}

// Each branch casts to the interface asked for, because every base has its own address within the
// object and a plain this could carry the wrong method table. The reference added belongs to the
// caller, who must release it.
int32_t COpenGLEffect::QueryInterface(const GUID& iid, void** out)
{
    if (!out) {
        return QEL_E_POINTER;
    }
    // IUnknown and IOpenGLEffect give the same pointer, so callers can compare IUnknown pointers
    // to tell whether two interfaces belong to one object.
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IOpenGLEffect)) {
        AddRef();
        *out = static_cast<IOpenGLEffect*>(this);
        return QEL_S_OK;
    }
    if (IsEqualGUID(iid, IID_IOpenGLEffectYCbCr)) {
        AddRef();
        *out = static_cast<IOpenGLEffectYCbCr*>(this);
        return QEL_S_OK;
    }
    if (IsEqualGUID(iid, IID_IOpenGLEffectRGBAFormats)) {
        AddRef();
        *out = static_cast<IOpenGLEffectRGBAFormats*>(this);
        return QEL_S_OK;
    }
    if (IsEqualGUID(iid, IID_IOpenGLEffectColour)) {
        AddRef();
        *out = static_cast<IOpenGLEffectColour*>(this);
        return QEL_S_OK;
    }
    if (IsEqualGUID(iid, IID_IOpenGLEffectInFlight)) {
        AddRef();
        *out = static_cast<IOpenGLEffectInFlight*>(this);
        return QEL_S_OK;
    }
    if (IsEqualGUID(iid, IID_IOpenGLEffectOutput)) {
        AddRef();
        *out = static_cast<IOpenGLEffectOutput*>(this);
        return QEL_S_OK;
    }
    if (IsEqualGUID(iid, IID_IOpenGLEffectParameters)) {
        AddRef();
        *out = static_cast<IOpenGLEffectParameters*>(this);
        return QEL_S_OK;
    }
    return QEL_E_NOINTERFACE;
}

int32_t COpenGLEffect::AddRef()
{
    return _AddRef();
}

int32_t COpenGLEffect::Release()
{
    return _Release();
}

// The gate for the calls that create inputs; call only names the entry point in the log. It must
// pass before AddInput, which does no checking of its own.
bool COpenGLEffect::AcceptsNewInput(const char* call, int width, int height, int minimum_size)
{
    if (chain) {
        kelvo::kelvo_log("%s refused: the effect's graph is already built\n", call);
        return false;
    }
    if (input_count >= kMaxInputs) {
        kelvo::kelvo_log("%s refused: the effect already has %d inputs\n", call, kMaxInputs);
        return false;
    }
    // Without an engine the limit is 0, so every size is refused: even 1 x 1 is above it.
    const int max_size = engine ? engine->MaxTextureSize() : 0;
    // Both ends are allowed: with a minimum of 2 and a maximum of 4096, sizes 2 and 4096 pass
    // while 1 and 4097 do not.
    if (width < minimum_size || height < minimum_size || width > max_size || height > max_size) {
        kelvo::kelvo_log("%s refused: size %d x %d outside %d to %d (GL maximum texture size)\n", call, width,
                         height, minimum_size, max_size);
        return false;
    }
    return true;
}

// Stores the input at the next free index and returns that index: the first gets 0. Needs a free
// entry and a live shader effect. The effect holds the bare pointer until Initialize gives it to
// the chain.
int32_t COpenGLEffect::AddInput(kelvo::Input* input)
{
    inputs[input_count] = input;
    ++input_count;
    // Keeps the shader effect's count equal to the number of inputs Initialize will connect to it.
    shader_effect->set_num_inputs(static_cast<unsigned>(input_count));
    return input_count - 1;
}

// Turns a host index into an input. The type id is compared before the cast, so an index of the
// other input type gives null rather than a wrongly typed pointer. Once TakeRemains has set the
// count to 0 without a rebuild, each index gives null.
kelvo::FlatInput* COpenGLEffect::FlatInputAt(int index) const
{
    if (index < 0 || index >= input_count || inputs[index]->effect_type_id() != "FlatInput") {
        return nullptr;
    }
    return static_cast<kelvo::FlatInput*>(inputs[index]);
}

// Counterpart of FlatInputAt for the Y'CbCr setters and the plane size query, with the same null
// answer for a bad index or another type.
kelvo::YCbCrInput* COpenGLEffect::YCbCrInputAt(int index) const
{
    if (index < 0 || index >= input_count || inputs[index]->effect_type_id() != "YCbCrInput") {
        return nullptr;
    }
    return static_cast<kelvo::YCbCrInput*>(inputs[index]);
}

int32_t COpenGLEffect::CreateRGBAInput(int width, int height)
{
    if (!AcceptsNewInput("CreateRGBAInput", width, height, 1)) {
        return -1;
    }
    // The casts rely on the check above: a negative size would become a huge unsigned one.
    const int32_t index = AddInput(make_rgba_input(static_cast<unsigned>(width), static_cast<unsigned>(height)));
    // SetInputRGBData compares this before it accepts bytes, and TakeRemains uses it to make the
    // same kind of input again.
    input_rgba_format[index] = QEL_RGBA_FORMAT_8BIT;
    return index;
}

int32_t COpenGLEffect::CreateYCbCrInput(int width, int height)
{
    // Below 2 the subsampled chroma planes would have no samples at all.
    if (!AcceptsNewInput("CreateYCbCrInput", width, height, 2)) {
        return -1;
    }
    // No description is kept for this kind: a rebuild makes it from its width and height alone.
    return AddInput(MakeHostYCbCrInput(static_cast<unsigned>(width), static_cast<unsigned>(height)));
}

int32_t COpenGLEffect::InitEffect()
{
    return engine ? engine->InitEffect(this) : QEL_S_FALSE;
}

// The five parameter kinds differ only in where their numbers live, how
// many there are, and which registry calls take them.
struct COpenGLEffect::FloatKind {
    // The row of param_names that belongs to this kind. Each kind needs a number of its own, or
    // two kinds would overwrite each other's names.
    static const int kIndex = 0;
    using Value = float;
    static const int kNumbers = 1;
    static constexpr const char* kNew = "NewFloatParam";
    static constexpr const char* kType = "float";
    static int32_t& count(COpenGLEffect* e) { return e->float_count; }
    // Gives the address handed to the registry. NewParam stores the value there only after
    // registering it, so the address has to stay valid as long as the shader effect uses it.
    static Value* slot(COpenGLEffect* e, int i) { return &e->float_values[i]; }
    static bool add(kelvo::WebGLEsEffect* s, const char* name, Value* v) { return s->register_float(name, v); }
    static void set(kelvo::WebGLEsEffect* s, const char* name, const Value* v) { s->set_float(name, *v); }
};

// Works on int32_t, the type of the stored values, which is why the int entry points copy their
// argument first.
struct COpenGLEffect::IntKind {
    static const int kIndex = 1;
    using Value = int32_t;
    static const int kNumbers = 1;
    static constexpr const char* kNew = "NewIntParam";
    static constexpr const char* kType = "int";
    static int32_t& count(COpenGLEffect* e) { return e->int_count; }
    static Value* slot(COpenGLEffect* e, int i) { return &e->int_values[i]; }
    static bool add(kelvo::WebGLEsEffect* s, const char* name, Value* v) { return s->register_int(name, v); }
    static void set(kelvo::WebGLEsEffect* s, const char* name, const Value* v) { s->set_int(name, *v); }
};

struct COpenGLEffect::Vec2Kind {
    // The vector kinds store one row of floats per parameter, so slot returns the row itself where
    // the scalar kinds take an element's address.
    static const int kIndex = 2;
    using Value = float;
    static const int kNumbers = 2;
    static constexpr const char* kNew = "NewVec2Param";
    static constexpr const char* kType = "vec2";
    static int32_t& count(COpenGLEffect* e) { return e->vec2_count; }
    static Value* slot(COpenGLEffect* e, int i) { return e->vec2_values[i]; }
    static bool add(kelvo::WebGLEsEffect* s, const char* name, Value* v) { return s->register_vec2(name, v); }
    static void set(kelvo::WebGLEsEffect* s, const char* name, const Value* v) { s->set_vec2(name, v); }
};

struct COpenGLEffect::Vec3Kind {
    static const int kIndex = 3;
    using Value = float;
    // Sets how much NewParam copies: three floats, 12 bytes. It has to match the row length of
    // vec3_values.
    static const int kNumbers = 3;
    static constexpr const char* kNew = "NewVec3Param";
    static constexpr const char* kType = "vec3";
    static int32_t& count(COpenGLEffect* e) { return e->vec3_count; }
    static Value* slot(COpenGLEffect* e, int i) { return e->vec3_values[i]; }
    static bool add(kelvo::WebGLEsEffect* s, const char* name, Value* v) { return s->register_vec3(name, v); }
    static void set(kelvo::WebGLEsEffect* s, const char* name, const Value* v) { s->set_vec3(name, v); }
};

struct COpenGLEffect::Vec4Kind {
    static const int kIndex = 4;
    using Value = float;
    // Four floats, so 16 bytes are copied into the parameter's row.
    static const int kNumbers = 4;
    static constexpr const char* kNew = "NewVec4Param";
    static constexpr const char* kType = "vec4";
    static int32_t& count(COpenGLEffect* e) { return e->vec4_count; }
    static Value* slot(COpenGLEffect* e, int i) { return e->vec4_values[i]; }
    static bool add(kelvo::WebGLEsEffect* s, const char* name, Value* v) { return s->register_vec4(name, v); }
    static void set(kelvo::WebGLEsEffect* s, const char* name, const Value* v) { s->set_vec4(name, v); }
};

// Every name the host gives becomes the uniform PREFIX(name) of one program,
// so a name that cannot be one is refused here, where the host learns why,
// rather than as a compiler error about an identifier the host never wrote.
template <typename Kind>
int32_t COpenGLEffect::NewParam(const char* name, const typename Kind::Value* values)
{
    if (!shader_effect || !name || !values) {
        return QEL_E_POINTER;
    }
    if (chain) {
        kelvo::kelvo_log("%s refused for \"%s\": the effect's graph is already built, its program declares no new "
                         "parameter\n",
                         Kind::kNew, name);
        return QEL_S_FALSE;
    }
    if (!is_glsl_identifier(name)) {
        kelvo::kelvo_log("%s refused: \"%s\" is not a GLSL identifier\n", Kind::kNew, name);
        return QEL_S_FALSE;
    }
    // A reference to the effect's own counter, so the increment at the end lasts beyond the call.
    int32_t& count = Kind::count(this);
    if (count >= kMaxParams) {
        kelvo::kelvo_log("%s refused for \"%s\": the effect already has %d parameters of this kind\n", Kind::kNew,
                         name, kMaxParams);
        return QEL_S_FALSE;
    }
    // Catches a clash between kinds, which share the names of one program: "gain" registered as
    // float is refused as vec2. A repeat within the same kind is left to add below.
    const char* registered = shader_effect->parameter_type(name);
    if (registered && strcmp(registered, Kind::kType) != 0) {
        kelvo::kelvo_log("%s refused: \"%s\" is already registered as %s; the first registration stays\n",
                         Kind::kNew, name, registered);
        return QEL_S_FALSE;
    }
    // Registers the slot first: the registry refuses a duplicate of its kind
    // (and logs it) without touching the slot, so a refused call changes
    // nothing.
    typename Kind::Value* slot = Kind::slot(this, count);
    if (!Kind::add(shader_effect, name, slot)) {
        return QEL_S_FALSE;
    }
    memcpy(slot, values, sizeof(*slot) * Kind::kNumbers);
    // Name and value share an index, which RegisterAgain relies on. The count rises last, so every
    // entry below it is fully registered.
    param_names[Kind::kIndex][count] = name;
    ++count;
    return QEL_S_OK;
}

// Binds the kept names to the same slots on a newly made shader effect. Counts and stored values
// are not changed, so the host need not declare its parameters again.
template <typename Kind>
void COpenGLEffect::RegisterAgain()
{
    for (int i = 0; i < Kind::count(this); ++i) {
        Kind::add(shader_effect, param_names[Kind::kIndex][i].c_str(), Kind::slot(this, i));
    }
}

// A name not registered in the kind is ignored: the answer stays 0.
template <typename Kind>
int32_t COpenGLEffect::SetParam(const char* name, const typename Kind::Value* values)
{
    if (!shader_effect || !name || !values) {
        return QEL_E_POINTER;
    }
    // The chain is not checked, so values can change after the graph is built, unlike the set of
    // names.
    Kind::set(shader_effect, name, values);
    return QEL_S_OK;
}

int32_t COpenGLEffect::NewFloatParam(const char* name, float value)
{
    // The address of a by-value argument is enough, because NewParam copies the number before it
    // returns.
    return NewParam<FloatKind>(name, &value);
}

int32_t COpenGLEffect::NewIntParam(const char* name, int value)
{
    const int32_t stored = value;
    return NewParam<IntKind>(name, &stored);
}

// values must point to two floats. They are copied, so the host's array need not outlive the call.
int32_t COpenGLEffect::NewVec2Param(const char* name, float* values)
{
    return NewParam<Vec2Kind>(name, values);
}

// Reads three floats from values; a null pointer gives QEL_E_POINTER.
int32_t COpenGLEffect::NewVec3Param(const char* name, float* values)
{
    return NewParam<Vec3Kind>(name, values);
}

// Reads four floats from values, under the same rules as the shorter vectors.
int32_t COpenGLEffect::NewVec4Param(const char* name, float* values)
{
    return NewParam<Vec4Kind>(name, values);
}

int32_t COpenGLEffect::SetFloatParam(const char* name, float value)
{
    return SetParam<FloatKind>(name, &value);
}

int32_t COpenGLEffect::SetIntParam(const char* name, int value)
{
    const int32_t stored = value;
    return SetParam<IntKind>(name, &stored);
}

// Hands the host's array on without a length: the kind alone says that two floats are expected.
int32_t COpenGLEffect::SetVec2Param(const char* name, float* values)
{
    return SetParam<Vec2Kind>(name, values);
}

int32_t COpenGLEffect::SetVec3Param(const char* name, float* values)
{
    return SetParam<Vec3Kind>(name, values);
}

int32_t COpenGLEffect::SetVec4Param(const char* name, float* values)
{
    return SetParam<Vec4Kind>(name, values);
}

int32_t COpenGLEffect::SetInputRGBData(int index, const unsigned char* data)
{
    kelvo::FlatInput* input = FlatInputAt(index);
    if (!input) {
        return QEL_S_FALSE;
    }
    // The pointer promises one byte per channel, and an input of another format would not read its
    // data that way.
    if (input_rgba_format[index] != QEL_RGBA_FORMAT_8BIT) {
        kelvo::kelvo_log("SetInputRGBData refused: input %d is not of bytes; SetInputRGBAPixels takes it\n", index);
        return QEL_S_FALSE;
    }
    input->set_pixel_data(data);
    return QEL_S_OK;
}

int32_t COpenGLEffect::SetInputYcbcrData(int index, const unsigned char* y, const unsigned char* cb,
                                         const unsigned char* cr)
{
    kelvo::YCbCrInput* input = YCbCrInputAt(index);
    if (!input) {
        return QEL_S_FALSE;
    }
    // Its planes are bytes of three planes; a deeper or two-plane input
    // would read past them.
    if (input->get_layout().id != kelvo::PLANAR_8BIT) {
        kelvo::kelvo_log("SetInputYcbcrData refused: input %d has the %s layout; SetInputYCbCrPlanes takes it\n",
                         index, input->get_layout().name);
        return QEL_S_FALSE;
    }
    input->set_pixel_data(y, cb, cr);
    return QEL_S_OK;
}

// Checks what can be judged without the graph, then passes the frame to the engine and returns its
// answer. A null buffer is turned away here, before any work starts.
int32_t COpenGLEffect::DoEffect(unsigned char* output)
{
    if (!output || !engine) {
        return QEL_S_FALSE;
    }
    if (output_ycbcr) {
        kelvo::kelvo_log("DoEffect refused: the effect's output is Y'CbCr planes; DoEffectYCbCr renders it\n");
        return QEL_S_FALSE;
    }
    return engine->DoEffect(this, output);
}

// Builds the graph once, on a thread where the GL context is current. When the output cannot be
// prepared, chain is already set but initialized stays false, so no frame is rendered from the
// half-built graph.
bool COpenGLEffect::Initialize(kelvo::ResourcePool* pool)
{
    if (chain) {
        kelvo::kelvo_log("InitEffect refused: the effect's graph is already built; it stays\n");
        return false;
    }
    if (input_count < 1 || input_count > kMaxInputs) {
        kelvo::kelvo_log("InitEffect refused: the effect has no input\n");
        return false;
    }

    // The graph first: from here on the chain owns the inputs and the shader
    // effect, whatever fails later.
    const kelvo::ImageFormat output_format = ApplyColour();
    chain = new kelvo::EffectChain(static_cast<float>(width), static_cast<float>(height), pool);
    for (int i = 0; i < input_count; ++i) {
        chain->add_input(inputs[i]);
    }
    // The inputs go in by index, so the number the host got from a create call is also the input's
    // position at the shader effect.
    chain->add_effect(shader_effect, std::vector<kelvo::Effect*>(inputs, inputs + input_count));
    chain->add_output(output_format, kelvo::OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED);
    if (!PrepareOutput(pool)) {
        return false;
    }
    // Asked here because it needs the current context. The stored answer can later serve
    // FlightContextsChosen on the host thread.
    contexts_win = FlightContextsWin();

    // A chain left unfinalised (its program did not compile; the chain has
    // logged the compiler's log and the snippet-file lines) still initialises:
    // every DoEffect then fails.
    chain->finalize();
    initialized = true;
    return true;
}

// Renders one frame directly: upload, draw into the effect's own framebuffer, deliver. The order
// matters because the draw reads the uploaded textures and the delivery reads the drawn frame. The
// first step that fails ends the call with false.
bool COpenGLEffect::DoEffectInternal()
{
    // Tests initialized rather than chain, because a failed PrepareOutput leaves a chain without a
    // usable output.
    if (!initialized) {
        kelvo::kelvo_log("DoEffect refused: InitEffect has not succeeded\n");
        return false;
    }
    if (!UploadInputs()) {
        return false;
    }
    if (!chain->render_to_fbo(fbo, static_cast<unsigned>(width), static_cast<unsigned>(height))) {
        return false;
    }
    // A frame that never reached the host's buffer is not a success.
    return DeliverFrame();
}

// Frees the graph without a rebuild. The effect then has no shader effect, so parameter calls
// answer QEL_E_POINTER.
bool COpenGLEffect::Destroy()
{
    FreeEffectRemains(TakeRemains(false));
    return true;
}

// Moves everything the graph owns into a new object that the caller must hand to
// FreeEffectRemains. Each member is cleared as it moves, so the effect and its remains never both
// own an object. With rebuild set, fresh inputs and a fresh shader effect take their place, ready
// for another Initialize.
EffectRemains* COpenGLEffect::TakeRemains(bool rebuild)
{
    EffectRemains* remains = new EffectRemains;
    remains->shader_path = shader_path;
    remains->chain = chain;
    remains->fbo = fbo;
    remains->readback = readback;
    remains->texture = texture;
    // Emptied together with flight_order below: an order that outlived its slots would name frames
    // that no longer exist.
    remains->flight = flight.TakeSlots();
    flight_order.Clear();
    remains->input_count = input_count;
    // Runs over the whole array rather than input_count, so that no old pointer stays behind in
    // the effect.
    for (int i = 0; i < kMaxInputs; ++i) {
        remains->inputs[i] = inputs[i];
        inputs[i] = nullptr;
    }
    remains->shader_effect = shader_effect;
    remains->encoder = encoder;
    encoder = nullptr;
    chain = nullptr;
    fbo = 0;
    readback = FrameReadback();
    texture = 0;
    shader_effect = nullptr;
    initialized = false;
    // Restarts numbering for the AddInput calls below. The old count lives on in remains and
    // bounds the rebuild loop.
    input_count = 0;
    loss_reported = false;
    flight_loss_reported = false;
    // Without an old shader effect an earlier call has already taken the graph, and there is
    // nothing to copy from.
    if (!rebuild || !remains->shader_effect) {
        return remains;
    }

    // Same configuration, objects of our own: the old ones belong to the
    // lost context's worker now.
    shader_effect = new kelvo::WebGLEsEffect(shader_path, 0);
    ApplyTranslation();
    // Parameter names, counts and values were not moved into remains, so they can be registered on
    // the new shader effect as they stand.
    RegisterAgain<FloatKind>();
    RegisterAgain<IntKind>();
    RegisterAgain<Vec2Kind>();
    RegisterAgain<Vec3Kind>();
    RegisterAgain<Vec4Kind>();
    for (int i = 0; i < remains->input_count; ++i) {
        // The old inputs are still alive, since the caller frees remains only after the return, so
        // their type and size can be read. Going through them in order keeps the host's indices:
        // input 2 is input 2 again.
        kelvo::Input* input = remains->inputs[i];
        const unsigned w = input->get_width();
        const unsigned h = input->get_height();
        // Tested before the type id, because width and height alone would not bring back the
        // layout the host described.
        if (input_described[i]) {
            AddInput(MakeDescribedYCbCrInput(input_descriptions[i]));
        } else if (input->effect_type_id() == "YCbCrInput") {
            AddInput(MakeHostYCbCrInput(w, h));
        } else {
            // Uses the stored format, so an input that was not of bytes does not come back as one
            // of bytes.
            AddInput(MakeRGBAInput(w, h, input_rgba_format[i]));
        }
    }
    return remains;
}

// Adds an input from a description the host fills in. The answer is its index, or -1 with nothing
// added.
int32_t COpenGLEffect::CreateDescribedYCbCrInput(const QelYCbCrDescription* given)
{
    QelYCbCrDescription description;
    kelvo::YCbCrFormat format;
    kelvo::YCbCrDelivery delivery;
    // The order counts: the first call fills description, which the other two read. The format and
    // delivery are asked for only to learn whether the description can be met. The minimum is 1
    // here, against 2 in CreateYCbCrInput.
    if (!ReadYCbCrDescription(given, &description) || !YCbCrFormatFrom(description, &format, &delivery) ||
        !AcceptsNewInput("CreateDescribedYCbCrInput", description.width, description.height, 1)) {
        return -1;
    }
    const int32_t index = AddInput(MakeDescribedYCbCrInput(description));
    // Kept for a rebuild on a fresh context, which has only the graph's
    // objects otherwise.
    input_descriptions[index] = description;
    input_described[index] = true;
    return index;
}

int32_t COpenGLEffect::SetInputYCbCrPlanes(int index, const unsigned char* y, int y_stride, const unsigned char* cb,
                                           int cb_stride, const unsigned char* cr, int cr_stride)
{
    kelvo::YCbCrInput* input = YCbCrInputAt(index);
    if (!input) {
        kelvo::kelvo_log("SetInputYCbCrPlanes refused: %d is not the index of a Y'CbCr input\n", index);
        return QEL_S_FALSE;
    }
    const unsigned char* const planes[3] = { y, cb, cr };
    const int strides[3] = { y_stride, cb_stride, cr_stride };
    // Runs while the strides are still signed: the size_t casts below would turn -1 into the
    // largest possible length.
    if (!YCbCrPlanesAccepted(*input, planes, strides)) {
        return QEL_S_FALSE;
    }
    input->set_plane_data(y, size_t(y_stride), cb, size_t(cb_stride), cr, size_t(cr_stride));
    return QEL_S_OK;
}

// Lets the host ask for a plane's size before it fills its buffers. Planes are numbered 0 to 2 in
// the order y, cb, cr.
int32_t COpenGLEffect::GetInputYCbCrPlaneSize(int index, int plane, int* width, int* height)
{
    const kelvo::YCbCrInput* input = YCbCrInputAt(index);
    // Every check comes before the first write, so a refused call leaves the host's width and
    // height as they were.
    if (!width || !height || plane < 0 || plane > 2 || !input) {
        return QEL_S_FALSE;
    }
    *width = static_cast<int>(input->get_plane_width(static_cast<unsigned>(plane)));
    *height = static_cast<int>(input->get_plane_height(static_cast<unsigned>(plane)));
    return QEL_S_OK;
}
