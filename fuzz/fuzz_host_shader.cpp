// A host snippet file of any content, assembled into a program through real
// GL: the chain of the host layer (8-bit RGBA flat inputs -> WebGLEsEffect ->
// output) reads the file, rewrites its PREFIX() names, assembles the phase's
// text and compiles and links it. Any text must end in a finalised chain or
// a refused one, never in a crash, an overrun or a consistency check.
//
// The chain is finalised but not drawn: a snippet may loop forever, and the
// draw would then never return.
//
// Input: one byte choosing 1 to 3 inputs, then the file's content.
#include "kelvo/effect_chain.h"
#include "kelvo/flat_input.h"
#include "kelvo/image_format.h"
#include "kelvo/init.h"
#include "kelvo/log.h"
#include "kelvo/resource_pool.h"
#include "kelvo/webgl_es_effect.h"
#include "snippet_file.h"
#include "varnic.h"

#include <epoxy/gl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// Rewritten for every input; removed at exit.
std::unique_ptr<testsupport::SnippetFile> g_shader;

// Formats every message as the host bridge would, so that a log call whose
// arguments do not fit its format is found, and drops it: compiler logs of
// broken snippets would drown the fuzzer's own output.
void format_and_drop(const char* format, va_list arguments)
{
    static char buffer[8192];
    vsnprintf(buffer, sizeof(buffer), format, arguments);
}

// The host's parameters as the example shaders name them; they must outlive
// every effect.
float g_strength = 0.5f;
float g_mix = 0.25f;
float g_color[4] = {1.0f, 0.5f, 0.25f, 1.0f};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (initgl() != 0) {
        fprintf(stderr, "fuzz_host_shader: initgl() failed: no headless GL context\n");
        exit(1);
    }
    kelvo::init_kelvo("", kelvo::KELVO_DEBUG_OFF);
    kelvo::kelvo_log_set_callback(format_and_drop);
    g_shader.reset(new testsupport::SnippetFile("", "fuzz_host_shader"));
    if (!g_shader->ok()) {
        fprintf(stderr, "fuzz_host_shader: cannot make a snippet file under /tmp\n");
        exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const unsigned num_inputs = 1 + data[0] % 3;
    if (!g_shader->write(std::string(reinterpret_cast<const char*>(data) + 1, size - 1))) {
        fprintf(stderr, "fuzz_host_shader: cannot write %s\n", g_shader->path());
        abort();
    }

    static const uint8_t kPixels[3 * 3 * 4] = {
        255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120,
        130, 140, 150, 160, 170, 180, 190, 200, 210, 220, 230, 240,
    };
    kelvo::ResourcePool pool;
    {
        kelvo::EffectChain chain(2.0f, 2.0f, &pool);
        std::vector<kelvo::Effect*> inputs;
        for (unsigned i = 0; i < num_inputs; ++i) {
            // Sizes differ per input, as they may for the host's inputs.
            auto* input = new kelvo::FlatInput({kelvo::COLORSPACE_sRGB, kelvo::GAMMA_sRGB},
                                               kelvo::FORMAT_RGBA_POSTMULTIPLIED_ALPHA, GL_UNSIGNED_BYTE, 1 + i % 3,
                                               3 - i % 3);
            input->set_pixel_data(kPixels);
            chain.add_input(input);
            inputs.push_back(input);
        }
        auto* effect = new kelvo::WebGLEsEffect(g_shader->path(), static_cast<int>(num_inputs));
        effect->register_float("strength", &g_strength);
        effect->register_float("mix", &g_mix);
        effect->register_vec4("color", g_color);
        chain.add_effect(effect, inputs);
        chain.add_output({kelvo::COLORSPACE_sRGB, kelvo::GAMMA_sRGB}, kelvo::OUTPUT_ALPHA_FORMAT_POSTMULTIPLIED);
        chain.finalize();
        if (chain.is_finalized()) {
            for (const kelvo::Phase* phase : chain.get_phases()) {
                if (phase->glsl_program_num == 0) {
                    fprintf(stderr, "fuzz_host_shader: a finalised chain has a phase without a program\n");
                    abort();
                }
            }
        }
    }
    // Every GL call of the chain and the pool checks its errors; one left
    // over is a call that does not.
    GLenum error = glGetError();
    if (error != GL_NO_ERROR) {
        fprintf(stderr, "fuzz_host_shader: GL error 0x%x left after the chain\n", error);
        abort();
    }
    return 0;
}
