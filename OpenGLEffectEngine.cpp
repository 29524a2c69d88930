#include "OpenGLEffectEngine.h"

#include "OpenGLEffect.h"
#include "QX_Log.h"
#include "host/ConvertUTF.h"
#include "kelvo/image_format.h"
#include "kelvo/init.h"
#include "kelvo/log.h"
#include "kelvo/resource_pool.h"
#include "kelvo/util.h"
#include "varnic.h"

#include <epoxy/gl.h>

#include <cstdio>
#include <cstring>
#include <mutex>

COpenGLEffectEngine* s_pQelOpenGlEffectEngine = nullptr;

namespace {

// Guards the singleton: the factory may be called on one host thread while
// another drops the engine's last reference.
std::mutex g_singleton_lock;

const int32_t kStartupFailed = QEL_E_GL_BRINGUP;

// Pool limits fixed by the engine: programs, bytes of free textures (100 MiB)
// and framebuffer objects per context.
const unsigned long kPoolPrograms = 100;
const unsigned long kPoolTextureBytes = 104857600;
const unsigned long kPoolFbos = 100;

struct CapabilityRow {
    const char* label;
    GLenum pname;
};

// Labels as the report has always printed them, including the first one,
// which does not describe its query (GL_MAX_SAMPLES), and "Vectex".
const CapabilityRow kPropertyRows[] = {
    { "Multitexture Texture Units", GL_MAX_SAMPLES },
    { "Sub-Pixel Precision", GL_SUBPIXEL_BITS },
    { "Max Viewport Size", GL_MAX_VIEWPORT_DIMS },
    { "Max Texture Size", GL_MAX_TEXTURE_SIZE },
    { "Max Texture Image Units", GL_MAX_TEXTURE_IMAGE_UNITS },
    { "Max Draw Buffers", GL_MAX_DRAW_BUFFERS },
    { "Max Texture Array Layers", GL_MAX_ARRAY_TEXTURE_LAYERS },
};
const CapabilityRow kFramebufferRows[] = {
    { "Max Color Attachments", GL_MAX_COLOR_ATTACHMENTS },
    { "Max Render Buffer Size", GL_MAX_RENDERBUFFER_SIZE },
};
const CapabilityRow kVertexShaderRows[] = {
    { "Max Uniform Vertex Components", GL_MAX_VERTEX_UNIFORM_COMPONENTS },
    { "Max Combined Texture Image Units", GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS },
    { "Max Vectex Attribs", GL_MAX_VERTEX_ATTRIBS },
    { "Max Vertex Texture Image Units", GL_MAX_VERTEX_TEXTURE_IMAGE_UNITS },
};
const CapabilityRow kFragmentShaderRows[] = {
    { "Max Uniform Fragment Components", GL_MAX_FRAGMENT_UNIFORM_COMPONENTS },
};

const char* gl_string(GLenum name)
{
    const GLubyte* text = glGetString(name);
    return text ? reinterpret_cast<const char*>(text) : "";
}

// One entry holding nothing: the report separates its groups this way.
void log_empty_line()
{
    kelvo::kelvo_log("%s", "");
}

template <size_t N>
void report_group(const CapabilityRow (&rows)[N])
{
    for (const CapabilityRow& row : rows) {
        COpenGLEffectEngine::ReportInteger(row.label, row.pname);
    }
}

// The bridge's message buffer; one buffer, so the bridge holds g_log_lock.
const size_t kLogBufferBytes = 8192;
const size_t kLogMessageCut = 2047;
const size_t kWideBufferUnits = 2048;
char g_log_buff[kLogBufferBytes];
std::mutex g_log_lock;

// The extension list runs to several kilobytes: it goes out as several
// "OpenGL Extensions:" lines, broken between names, each short enough to
// pass the bridge's cut whole. A name longer than a line gets one of its own.
void log_extension_list(const char* extensions)
{
    static const char kHeading[] = "OpenGL Extensions:";
    const size_t room = kLogMessageCut - (sizeof(kHeading) - 1);
    std::string line;
    bool logged = false;
    const char* p = extensions;
    while (*p) {
        while (*p == ' ') {
            ++p;
        }
        const char* end = p;
        while (*end && *end != ' ') {
            ++end;
        }
        if (end == p) {
            break;
        }
        const size_t length = static_cast<size_t>(end - p);
        if (!line.empty() && line.size() + 1 + length > room) {
            kelvo::kelvo_log("%s%s", kHeading, line.c_str());
            logged = true;
            line.clear();
        }
        if (!line.empty()) {
            line += ' ';
        }
        line.append(p, length);
        p = end;
    }
    if (!line.empty() || !logged) {
        kelvo::kelvo_log("%s%s", kHeading, line.c_str());
    }
}

} // namespace

void qxlog_callback(const char* format, va_list arguments)
{
    std::lock_guard<std::mutex> hold(g_log_lock);
    if (vsnprintf(g_log_buff, sizeof(g_log_buff), format, arguments) < 0) {
        g_log_buff[0] = '\0';
    }
    UTF32 converted[kWideBufferUnits] = {};
    g_log_buff[kLogMessageCut] = '\0';
    const UTF8* source = reinterpret_cast<const UTF8*>(g_log_buff);
    // The terminating zero is converted too; the last code unit is never
    // written, so the zero fill terminates whatever came before a stop.
    ConvertUTF8toUTF32(source, source + strlen(g_log_buff) + 1, converted, converted + kWideBufferUnits - 1,
                       lenientConversion);
    wchar_t message[kWideBufferUnits];
    for (size_t i = 0; i < kWideBufferUnits; ++i) {
        message[i] = static_cast<wchar_t>(converted[i]);
    }
    QXLog(message);
}

bool extensionEnabled(const std::string& name)
{
    return strstr(gl_string(GL_EXTENSIONS), name.c_str()) != nullptr;
}

COpenGLEffectEngine::COpenGLEffectEngine()
    : current_effect(nullptr),
      task(TASK_NONE),
      task_result(false),
      task_event(new SyncEvent(false, false)),
      done_event(new SyncEvent(false, false)),
      task_lock(pfmlockcreate()),
      init_result(0),
      max_texture_size(0)
{
}

COpenGLEffectEngine::~COpenGLEffectEngine()
{
    ForgetSingleton(this);
    if (WorkerServes()) {
        pfmlocklock(task_lock);
        task = TASK_QUIT;
        RunTask();
        pfmlockunlock(task_lock);
    }
    Stop();
    Wait(SYNC_INFINITE);
    delete task_event;
    task_event = nullptr;
    delete done_event;
    done_event = nullptr;
    pfmlockrelease(task_lock);
    task_lock = nullptr;
}

int32_t COpenGLEffectEngine::QueryInterface(const GUID& iid, void** out)
{
    if (!out) {
        return QEL_E_POINTER;
    }
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IOpenGLEffectEngine)) {
        AddRef();
        *out = static_cast<IOpenGLEffectEngine*>(this);
        return QEL_S_OK;
    }
    return QEL_E_NOINTERFACE;
}

int32_t COpenGLEffectEngine::AddRef()
{
    return _AddRef();
}

int32_t COpenGLEffectEngine::Release()
{
    return _Release();
}

int32_t COpenGLEffectEngine::CreateEffect(int width, int height, const char* shader_path, IOpenGLEffect** out)
{
    if (!out) {
        kelvo::kelvo_log("CreateEffect refused: null out pointer");
        return QEL_E_POINTER;
    }
    *out = nullptr;
    if (!shader_path) {
        kelvo::kelvo_log("CreateEffect refused: null shader path");
        return QEL_E_POINTER;
    }
    if (max_texture_size < 1) {
        kelvo::kelvo_log("CreateEffect refused: the engine has no GL context");
        return QEL_S_FALSE;
    }
    if (width < 1 || height < 1 || width > max_texture_size || height > max_texture_size) {
        kelvo::kelvo_log("CreateEffect refused: size %d x %d outside 1 to %d (GL maximum texture size)", width,
                         height, max_texture_size);
        return QEL_S_FALSE;
    }
    COpenGLEffect* effect = new COpenGLEffect(this, width, height, shader_path);
    effect->AddRef();
    *out = effect;
    return QEL_S_OK;
}

void COpenGLEffectEngine::InitialEngine()
{
    if (!task_lock) {
        init_result = kStartupFailed;
        kelvo::kelvo_log("OpenGlEffectEngine: no task lock could be created");
        return;
    }
    if (!Start()) {
        // No worker will ever signal its start-up: do not wait for it.
        init_result = kStartupFailed;
        kelvo::kelvo_log("OpenGlEffectEngine: the worker thread could not be started");
        return;
    }
    done_event->Wait(SYNC_INFINITE);
}

bool COpenGLEffectEngine::WorkerServes() const
{
    return init_result >= 0 && GetState() == THREAD_RUNNING;
}

int COpenGLEffectEngine::PostTask(int task_number, COpenGLEffect* effect)
{
    const bool holds_reference = task_number != TASK_DESTROY;
    pfmlocklock(task_lock);
    task_result = false;
    current_effect = effect;
    // The destroy task comes from the effect's own destruction, when its
    // count is already 0.
    if (holds_reference) {
        effect->AddRef();
    }
    task = task_number;
    RunTask();
    const bool succeeded = task_result;
    if (holds_reference) {
        effect->Release();
    }
    Reset();
    pfmlockunlock(task_lock);
    return succeeded ? 0 : 1;
}

int COpenGLEffectEngine::InitEffect(COpenGLEffect* effect)
{
    if (!effect) {
        return 1;
    }
    return PostTask(TASK_INITIALIZE, effect);
}

int COpenGLEffectEngine::DoEffect(COpenGLEffect* effect)
{
    if (!effect) {
        return 1;
    }
    return PostTask(TASK_RENDER, effect);
}

void COpenGLEffectEngine::ReleaseEffectResource(COpenGLEffect* effect)
{
    if (!effect) {
        return;
    }
    PostTask(TASK_DESTROY, effect);
}

void COpenGLEffectEngine::RunTask()
{
    if (!WorkerServes()) {
        return;
    }
    task_event->Set();
    done_event->Wait(SYNC_INFINITE);
}

void COpenGLEffectEngine::Reset()
{
    current_effect = nullptr;
    task = TASK_NONE;
}

void COpenGLEffectEngine::svc()
{
    init_result = Initialize();
    done_event->Set();
    if (init_result < 0) {
        return;
    }
    kelvo::ResourcePool* pool = new kelvo::ResourcePool(kPoolPrograms, kPoolTextureBytes, kPoolFbos);
    for (;;) {
        if (stop_event->Wait(0) == SYNC_WAIT_OBJECT_0) {
            break;
        }
        task_event->Wait(SYNC_INFINITE);
        // Read once: after done_event is set the poster resets task, and the
        // next poster may already write its own.
        const int running_task = task;
        COpenGLEffect* effect = current_effect;
        if (effect) {
            switch (running_task) {
            case TASK_INITIALIZE:
                task_result = effect->Initialize(pool);
                break;
            case TASK_RENDER:
                task_result = effect->DoEffectInternal();
                break;
            case TASK_DESTROY:
                task_result = effect->Destroy();
                break;
            default:
                break;
            }
        }
        done_event->Set();
        if (running_task == TASK_QUIT) {
            break;
        }
    }
    delete pool;
    // The context belongs to this thread: release it here, before the thread
    // ends, rather than from whichever thread destroys the engine.
    uninitgl();
}

int32_t COpenGLEffectEngine::Initialize()
{
    if (!InitialGL()) {
        return QEL_E_GL_BRINGUP;
    }
    InitialKelvo();
    return 0;
}

bool COpenGLEffectEngine::InitialGL()
{
    if (initgl() != 0) {
        kelvo::kelvo_log("glfwInit error");
        return false;
    }
    log_empty_line();
    kelvo::kelvo_log("OpenGL Properties");
    kelvo::kelvo_log("    Renderer: %s", gl_string(GL_RENDERER));
    kelvo::kelvo_log("    Version: %s", gl_string(GL_VERSION));
    kelvo::kelvo_log("    Shading Language Version: %s", gl_string(GL_SHADING_LANGUAGE_VERSION));
    for (const CapabilityRow& row : kPropertyRows) {
        int value = ReportInteger(row.label, row.pname);
        if (row.pname == GL_MAX_TEXTURE_SIZE) {
            max_texture_size = value;
        }
    }
    log_empty_line();
    kelvo::kelvo_log("Framebuffer Object");
    report_group(kFramebufferRows);
    log_empty_line();
    kelvo::kelvo_log("Vertex Shader");
    report_group(kVertexShaderRows);
    log_empty_line();
    kelvo::kelvo_log("Fragment Shader");
    report_group(kFragmentShaderRows);
    log_empty_line();
    log_extension_list(gl_string(GL_EXTENSIONS));
    log_empty_line();
    return true;
}

int COpenGLEffectEngine::ReportInteger(const char* label, unsigned pname)
{
    // GL_MAX_VIEWPORT_DIMS writes two values; only the first is reported.
    GLint values[4] = { -1, -1, -1, -1 };
    glGetIntegerv(pname, values);
    check_error();
    kelvo::kelvo_log("    %s: %d", label, values[0]);
    return values[0];
}

bool COpenGLEffectEngine::InitialKelvo()
{
    kelvo::init_kelvo("", kelvo::KELVO_DEBUG_OFF);
    return true;
}

void COpenGLEffectEngine::Uninitialize()
{
}

void COpenGLEffectEngine::ForgetSingleton(COpenGLEffectEngine* engine)
{
    std::lock_guard<std::mutex> hold(g_singleton_lock);
    // A factory call that found this engine already dying has put a new one
    // in its place, which stays.
    if (s_pQelOpenGlEffectEngine == engine) {
        s_pQelOpenGlEffectEngine = nullptr;
    }
}

int32_t QelOpenGLEffectEngineLib::CreateQelOpenGLEffectEngineInstance(IOpenGLEffectEngine** out)
{
    if (!out) {
        return QEL_E_POINTER;
    }
    std::lock_guard<std::mutex> hold(g_singleton_lock);
    COpenGLEffectEngine* engine = s_pQelOpenGlEffectEngine;
    if (engine && engine->InitialIsSuccess() >= 0) {
        // Its last reference may be going on another thread right now, its
        // destructor waiting for this lock to clear the singleton: an engine
        // whose count reached 0 is never handed out again.
        if (engine->AddRefIfAlive()) {
            *out = static_cast<IOpenGLEffectEngine*>(engine);
            return QEL_S_OK;
        }
        engine = nullptr;
    }
    if (!engine) {
        kelvo::kelvo_log_set_callback(qxlog_callback);
        engine = new COpenGLEffectEngine;
        s_pQelOpenGlEffectEngine = engine;
        engine->InitialEngine();
    }
    if (engine->InitialIsSuccess() < 0) {
        QXLog(L"OpenGlEffectEngine Create Instance Failed! Out Of Memory!");
        return QEL_E_NOT_READY;
    }
    return engine->QueryInterface(IID_IOpenGLEffectEngine, reinterpret_cast<void**>(out));
}
