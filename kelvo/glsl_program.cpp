// Its consistency checks read as they did when the dialect texts lived with
// the GL helpers.
#define KELVO_SOURCE_UNIT "kelvo/util"
#include "kelvo/glsl_program.h"

#include "kelvo/diagnostics.h"
#include "kelvo/init.h"
#include "kelvo/log.h"
#include "kelvo/util.h"

namespace kelvo {

namespace {

// Built-in texts per GLSL dialect. Their bytes are fixed, blank lines and
// trailing blanks included: programs are cached by their exact text.

// Dialect 0 (GLSL 1.10): no version line; precision only where GL ES needs it.
const char header_dialect0_frag[] = R"GLSL(
 
#ifdef GL_ES
 precision highp float;
 
#endif
 
 
#ifdef GL_EXT_gpu_shader4
 
#extension GL_EXT_gpu_shader4 : enable
 
#endif
 
 uniform vec2 iResolution;
 
 vec4 tex2D(sampler2D s, vec2 coord)
 {
 return texture2D(s, coord);
 }
)GLSL";

const char footer_dialect0_frag[] = R"GLSL(
 void main()
 {
 vec2 tc = gl_FragCoord.xy / iResolution.xy; 
 gl_FragColor = INPUT(tc);
 }
)GLSL";

const char vs_dialect0_vert[] = R"GLSL(
 attribute vec2 position; 
 attribute vec2 texcoord; 
 varying vec2 tc; 
 
 void main()
 {
 gl_Position = vec4(2.0 * position.x - 1.0, 2.0 * position.y - 1.0, -1.0, 1.0);
 tc = texcoord; 
 }
)GLSL";

// Dialect 1 (GLSL 1.30).
const char header_dialect1_frag[] = R"GLSL(
 
#version 130
 
 uniform vec2 iResolution; 
 
 vec4 tex2D(sampler2D s, vec2 coord)
 {
 return texture(s, coord);
 }
)GLSL";

const char footer_dialect1_frag[] = R"GLSL(
 out vec4 FragColor; 
 
 void main()
 {
 vec2 tc = gl_FragCoord.xy / iResolution.xy;
 FragColor = INPUT(tc);
 }
)GLSL";

const char vs_dialect1_vert[] = R"GLSL(
 
#version 130
 
 in vec2 position; 
 in vec2 texcoord; 
 out vec2 tc; 
 
 void main()
 {
 gl_Position = vec4(2.0 * position.x - 1.0, 2.0 * position.y - 1.0, -1.0, 1.0);
 tc = texcoord; 
 }
)GLSL";

// Dialect 2 (GLSL ES 3.00): precision is mandatory.
const char header_dialect2_frag[] = R"GLSL(
 
#version 300 es
 
 precision highp float; 
 
 uniform vec2 iResolution; 
 
 vec4 tex2D(sampler2D s, vec2 coord)
 {
 return texture(s, coord);
 }
)GLSL";

const char footer_dialect2_frag[] = R"GLSL(
 out vec4 FragColor; 
 
 void main()
 {
 vec2 tc = gl_FragCoord.xy / iResolution.xy; 
 FragColor = INPUT(tc);
 }
)GLSL";

const char vs_dialect2_vert[] = R"GLSL(
 
#version 300 es
 
 precision highp float; 
 
 in vec2 position; 
 in vec2 texcoord; 
 out vec2 tc; 
 
 void main()
 {
 gl_Position = vec4(2.0 * position.x - 1.0, 2.0 * position.y - 1.0, -1.0, 1.0);
 tc = texcoord; 
 }
)GLSL";

} // namespace

std::string read_version_dependent_file(const std::string& name, const std::string& extension)
{
    KELVO_CHECK(kelvo_shader_model >= 0 && kelvo_shader_model <= 2);
    if (name == "header" && extension == "frag") {
        const char* const texts[] = { header_dialect0_frag, header_dialect1_frag, header_dialect2_frag };
        return texts[kelvo_shader_model];
    }
    if (name == "footer" && extension == "frag") {
        const char* const texts[] = { footer_dialect0_frag, footer_dialect1_frag, footer_dialect2_frag };
        return texts[kelvo_shader_model];
    }
    if (name == "vs" && extension == "vert") {
        const char* const texts[] = { vs_dialect0_vert, vs_dialect1_vert, vs_dialect2_vert };
        return texts[kelvo_shader_model];
    }
    kelvo_log("No built-in shader text \"%s.%s\"\n", name.c_str(), extension.c_str());
    KELVO_CHECK(false);
    return "";
}

} // namespace kelvo
