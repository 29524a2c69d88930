// The unit kelvo/ycbcr_encoder's shader texts and programs: the passes'
// fragment programs, the constants of a description they are compiled with,
// and their samplers. The texts are fixed here; what varies per description
// is only the constants put before them.
#define KELVO_SOURCE_UNIT "kelvo/ycbcr_encoder"
#include "kelvo/ycbcr_encoder_internal.h"

#include "kelvo/diagnostics.h"
#include "kelvo/init.h"
#include "kelvo/log.h"
#include "kelvo/resource_pool.h"

#include <Eigen/Core>

#include <algorithm>
#include <string>

namespace kelvo {

using namespace encoder_fit;

namespace {

const char encoder_vert[] = R"GLSL(
in vec2 position;

void main()
{
    gl_Position = vec4(2.0 * position - 1.0, 0.0, 1.0);
}
)GLSL";

// Y' per pixel, rounded to the nearest code, luma_pack samples to a texel.
// luma_weights are codes per unit of R', G', B' and luma_zero the code of
// Y' = 0, so that one dot product and a rounding give the code.
// A Y' code from R'G'B', shared by the luma pass and a gather that draws
// luma rows, whose bytes must be the same.
const char luma_code_frag[] = R"GLSL(
float luma_code(vec3 rgb)
{
    return clamp(floor(dot(luma_weights, rgb) + luma_zero + 0.5), 0.0, max_code) * code_step;
}
)GLSL";

const char luma_frag[] = R"GLSL(
uniform sampler2D picture;
out vec4 FragColor;

float luma_code(int x, int row)
{
    vec3 rgb = texelFetch(picture, ivec2(x, row), 0).rgb;
    if (swap_red_blue) {
        rgb = rgb.bgr;
    }
    return luma_code(rgb);
}

void main()
{
    ivec2 at = ivec2(gl_FragCoord.xy);
    int row = mirror_rows ? last_row - at.y : at.y;
    vec4 codes = vec4(0.0, 0.0, 0.0, 1.0);
    for (int k = 0; k < luma_pack; ++k) {
        codes[k] = luma_code(at.x * luma_pack + k, row);
    }
    FragColor = codes;
}
)GLSL";

// The first factor of the fit along both axes at once: each chroma sample
// a weighted sum of the picture over a window of luma columns and rows. A
// fit table holds per output sample the window's first input sample in
// texel 0 and the weights four to a texel after it; windows near the far
// edge are padded with zero weights, whose fetches are clamped into the
// picture. R'G'B' is summed and turned into Cb and Cr once: the sum is
// linear. With pair_columns a texel holds two chroma columns, Cb and Cr of
// the even one, then of the odd one, so that the solves fetch two columns
// at once. The texels inside the edges, whose samples' rows of both tables
// are one window of the same weights, are drawn apart (by_kernel), as the
// solves' are. With luma_rows 1 or 2 the texel's luma texels of as many
// rows (luma_pack samples each, as the luma pass computes them) go to the
// further render targets, taken from the window's run of fetches where
// luma_from_run says it holds them: the picture is then fetched once.
const char gather_frag[] = R"GLSL(
uniform sampler2D picture;
uniform sampler2D cb_across;
uniform sampler2D cr_across;
uniform sampler2D cb_down;
uniform sampler2D cr_down;
#if luma_rows == 0
out vec4 FragColor;
#elif defined(GL_ES) || defined(GL_ARB_explicit_attrib_location)
layout(location = 0) out vec4 FragColor[1 + luma_rows];
#else
out vec4 FragColor[1 + luma_rows];
#endif

vec3 picture_at(int x, int y)
{
    int row = min(y, last_row);
    if (mirror_rows) {
        row = last_row - row;
    }
    vec3 rgb = texelFetch(picture, ivec2(min(x, last_column), row), 0).rgb;
    return swap_red_blue ? rgb.bgr : rgb;
}

#if luma_rows > 0
// Row r of the texel's luma texels, fetched.
vec4 luma_texel(ivec2 at, int r)
{
    vec4 codes = vec4(0.0, 0.0, 0.0, 1.0);
    for (int k = 0; k < luma_pack; ++k) {
        codes[k] = luma_code(picture_at(at.x * luma_pack + k, at.y * luma_rows + r));
    }
    return codes;
}

void write_texels(vec4 chroma, vec4 luma[2])
{
    FragColor[0] = chroma;
    FragColor[1] = luma[0];
#if luma_rows == 2
    FragColor[2] = luma[1];
#endif
}
#endif

vec3 gather(sampler2D across, sampler2D down, ivec2 at)
{
    vec4 wx[across_quads];
    for (int q = 0; q < across_quads; ++q) {
        wx[q] = texelFetch(across, ivec2(q + 1, at.x), 0);
    }
    int x = int(texelFetch(across, ivec2(0, at.x), 0).r);
    int y = int(texelFetch(down, ivec2(0, at.y), 0).r);
    vec3 sum = vec3(0.0);
    for (int q = 0; q < down_quads; ++q) {
        vec4 wy = texelFetch(down, ivec2(q + 1, at.y), 0);
        for (int c = 0; c < 4; ++c) {
            if (4 * q + c < down_taps) {
                vec3 row = vec3(0.0);
                for (int t = 0; t < across_taps; ++t) {
                    row += wx[t / 4][t - t / 4 * 4] * picture_at(x + t, y);
                }
                sum += wy[c] * row;
            }
            y += 1;
        }
    }
    return sum;
}

vec2 chroma_at(ivec2 at)
{
    if (same_siting) {
        vec3 rgb = gather(cb_across, cb_down, at);
        return vec2(dot(cb_weights, rgb), dot(cr_weights, rgb));
    }
    return vec2(dot(cb_weights, gather(cb_across, cb_down, at)), dot(cr_weights, gather(cr_across, cr_down, at)));
}

#if by_kernel
// The chroma samples of one texel inside the edges, from one run of fetches
// per row with the weights as constants, summed in the tables' order.
void main()
{
    ivec2 at = ivec2(gl_FragCoord.xy);
    const int run_length = across_kernel_taps + (outputs - 1) * across_step;
    int x = at.x * outputs * across_step + across_kernel_offset;
    int y = at.y * down_step + down_kernel_offset;
    vec3 sum[outputs];
    for (int s = 0; s < outputs; ++s) {
        sum[s] = vec3(0.0);
    }
#if luma_rows > 0
    vec4 luma[2];
    for (int r = 0; r < 2; ++r) {
        luma[r] = vec4(0.0, 0.0, 0.0, 1.0);
    }
#endif
    for (int b = 0; b < down_kernel_taps; ++b) {
        vec3 run[run_length];
        for (int t = 0; t < run_length; ++t) {
            run[t] = picture_at(x + t, y + b);
        }
#if luma_rows > 0 && luma_from_run
        // Luma row r is the run's b = r - down_kernel_offset, its column k
        // the run's k - across_kernel_offset.
        int r = b + down_kernel_offset;
        if (r >= 0 && r < luma_rows) {
            for (int k = 0; k < luma_pack; ++k) {
                luma[r][k] = luma_code(run[k - across_kernel_offset]);
            }
        }
#endif
        for (int s = 0; s < outputs; ++s) {
            vec3 row = vec3(0.0);
            for (int t = 0; t < across_kernel_taps; ++t) {
                row += across_kernel[t] * run[s * across_step + t];
            }
            sum[s] += down_kernel[b] * row;
        }
    }
    vec2 chroma[outputs];
    for (int s = 0; s < outputs; ++s) {
        chroma[s] = vec2(dot(cb_weights, sum[s]), dot(cr_weights, sum[s]));
    }
#if pair_columns
    vec4 texel = vec4(chroma[0], chroma[1]);
#else
    vec4 texel = vec4(chroma[0], 0.0, 1.0);
#endif
#if luma_rows == 0
    FragColor = texel;
#else
#if !luma_from_run
    for (int r = 0; r < luma_rows; ++r) {
        luma[r] = luma_texel(at, r);
    }
#endif
    write_texels(texel, luma);
#endif
}
#else
void main()
{
    ivec2 at = ivec2(gl_FragCoord.xy);
#if pair_columns
    vec4 texel = vec4(chroma_at(ivec2(2 * at.x, at.y)), chroma_at(ivec2(2 * at.x + 1, at.y)));
#else
    vec4 texel = vec4(chroma_at(at), 0.0, 1.0);
#endif
#if luma_rows == 0
    FragColor = texel;
#else
    vec4 luma[2];
    luma[0] = luma_texel(at, 0);
    luma[1] = luma_rows == 2 ? luma_texel(at, 1) : luma[0];
    write_texels(texel, luma);
#endif
}
#endif
)GLSL";

// The second factor along one axis (solve_axis 0 across, 1 down): each
// chroma sample a weighted sum of the source's over a window of chroma
// samples, from a fit table as the gather reads its own. Across is the last
// pass: it rounds to codes and writes Cb and Cr into two render targets
// (split_chroma) or one two-channel plane, chroma_pack samples to a texel.
// The samples (where across packs, texels of samples) whose rows of the
// table are all the same window around them are drawn apart (by_kernel),
// summed from one run of fetches with the weights as constants, in the
// order the table's are: the sums are the same. A draw of its own rather than a branch, as a
// software rasteriser runs both sides of a branch its fragments disagree on.
const char solve_frag[] = R"GLSL(
uniform sampler2D source;
uniform sampler2D cb_taps;
uniform sampler2D cr_taps;
#if split_chroma
#if defined(GL_ES) || defined(GL_ARB_explicit_attrib_location)
layout(location = 0) out vec4 FragColor[2];
#else
out vec4 FragColor[2];
#endif
#else
out vec4 FragColor;
#endif

// The source's texel holding sample k along the axis in line j of the
// other: with pair_columns two columns to a texel.
#if pair_columns
#define Sample vec4
#else
#define Sample vec2
#endif

Sample source_texel(int j, int k)
{
#if pair_columns
    if (solve_axis == 0) {
        return texelFetch(source, ivec2(min(k, last_chroma_column) / 2, j), 0);
    }
    return texelFetch(source, ivec2(j, min(k, last_chroma_row)), 0);
#else
    if (solve_axis == 0) {
        return texelFetch(source, ivec2(min(k, last_chroma_column), j), 0).rg;
    }
    return texelFetch(source, ivec2(j, min(k, last_chroma_row)), 0).rg;
#endif
}

// Sample k along the axis (down: a texel of samples).
Sample source_at(int j, int k)
{
#if pair_columns
    if (solve_axis == 0) {
        vec4 texel = source_texel(j, k);
        return vec4(min(k, last_chroma_column) - min(k, last_chroma_column) / 2 * 2 == 0 ? texel.rg : texel.ba, 0.0, 0.0);
    }
#endif
    return source_texel(j, k);
}

// Output sample i along the axis, in line j of the other.
Sample solve(sampler2D taps, int i, int j)
{
    int k = int(texelFetch(taps, ivec2(0, i), 0).r);
    Sample sum = Sample(0.0);
    for (int q = 0; q < solve_quads; ++q) {
        vec4 w = texelFetch(taps, ivec2(q + 1, i), 0);
        for (int c = 0; c < 4; ++c) {
            if (4 * q + c < solve_taps) {
                sum += w[c] * source_at(j, k);
            }
            k += 1;
        }
    }
    return sum;
}

Sample solve_both(int i, int j)
{
#if pair_columns
    return same_siting ? solve(cb_taps, i, j) : vec4(solve(cb_taps, i, j).xz, solve(cr_taps, i, j).yw).xzyw;
#else
    return same_siting ? solve(cb_taps, i, j) : vec2(solve(cb_taps, i, j).x, solve(cr_taps, i, j).y);
#endif
}

vec2 to_codes(vec2 chroma)
{
    return clamp(floor(chroma * chroma_codes + chroma_zero + 0.5), 0.0, max_code) * code_step;
}

void main()
{
    ivec2 at = ivec2(gl_FragCoord.xy);
    if (solve_axis == 1) {
#if !split_chroma && by_kernel
        Sample sum = Sample(0.0);
        for (int t = 0; t < kernel_taps; ++t) {
            sum += kernel[t] * source_at(at.x, at.y + kernel_offset + t);
        }
#elif !split_chroma
        Sample sum = solve_both(at.y, at.x);
#endif
#if !split_chroma && pair_columns
        FragColor = sum;
#elif !split_chroma
        FragColor = vec4(sum, 0.0, 1.0);
#endif
        return;
    }
#if chroma_pack == 1
    vec2 code = to_codes(solve_both(at.x, at.y).xy);
#if split_chroma
    FragColor[0] = vec4(code.x, 0.0, 0.0, 1.0);
    FragColor[1] = vec4(code.y, 0.0, 0.0, 1.0);
#else
    FragColor = vec4(code, 0.0, 1.0);
#endif
#else
    int first = at.x * chroma_pack;
    vec2 codes[chroma_pack];
#if by_kernel
    {
        vec2 run[kernel_taps + chroma_pack - 1];
#if pair_columns
        // The run's columns from the texels of column pairs it spans; which
        // half a column is in is fixed, as first is even: the run starts
        // kernel_skip columns into the texel kernel_half pairs from first's.
        vec2 columns[2 * kernel_texels];
        int texel = first / 2 + kernel_half;
        for (int t = 0; t < kernel_texels; ++t) {
            vec4 pair = texelFetch(source, ivec2(min(texel + t, last_chroma_column / 2), at.y), 0);
            columns[2 * t] = pair.rg;
            columns[2 * t + 1] = pair.ba;
        }
        for (int t = 0; t < kernel_taps + chroma_pack - 1; ++t) {
            run[t] = columns[kernel_skip + t];
        }
#else
        for (int t = 0; t < kernel_taps + chroma_pack - 1; ++t) {
            run[t] = source_at(at.y, first + kernel_offset + t);
        }
#endif
        for (int s = 0; s < chroma_pack; ++s) {
            vec2 sum = vec2(0.0);
            for (int t = 0; t < kernel_taps; ++t) {
                sum += kernel[t] * run[s + t];
            }
            codes[s] = to_codes(sum);
        }
    }
#else
    for (int s = 0; s < chroma_pack; ++s) {
        codes[s] = to_codes(solve_both(first + s, at.y).xy);
    }
#endif
#if split_chroma
    FragColor[0] = vec4(codes[0].x, codes[1].x, codes[2].x, codes[3].x);
    FragColor[1] = vec4(codes[0].y, codes[1].y, codes[2].y, codes[3].y);
#else
    FragColor = vec4(codes[0], codes[1]);
#endif
#endif
}
)GLSL";

std::string glsl_vec3(const Eigen::Matrix3d& m, int row, double scale)
{
    return "vec3(" + glsl_float(m(row, 0) * scale) + ", " + glsl_float(m(row, 1) * scale) + ", " +
           glsl_float(m(row, 2) * scale) + ")";
}

// The widest table of a factor over the components, as the pass's constants.
std::string taps_text(const FitTable (&tables)[4][2], unsigned components, unsigned factor, const char* name)
{
    unsigned n = 0;
    for (unsigned component = 0; component < components; ++component) {
        n = std::max(n, tables[factor][component].taps);
    }
    return "const int " + std::string(name) + "_taps = " + std::to_string(n) + ";\nconst int " + name +
           "_quads = " + std::to_string((n + 3) / 4) + ";\n";
}

} // namespace

std::string encoder_dialect_header()
{
    switch (kelvo_shader_model) {
    case 1:
        return "#version 130\n";
    case 2:
        return "#version 300 es\nprecision highp float;\nprecision highp int;\nprecision highp sampler2D;\n";
    default:
        return "";
    }
}

// The constants of this description every fragment program starts with.
std::string YCbCrEncoder::program_constants(const Setup& setup) const
{
    const YCbCrCodeMapping& codes = setup.codes;
    const double luma_codes = 1.0 / (codes.luma_scale * codes.code_step);
    const double chroma_codes = 1.0 / (codes.chroma_scale * codes.code_step);
    std::string constants;
    constants += std::string("const bool mirror_rows = ") + (delivery.mirror_rows ? "true" : "false") + ";\n";
    constants += std::string("const bool swap_red_blue = ") + (delivery.swap_red_blue ? "true" : "false") + ";\n";
    constants += std::string("const bool same_siting = ") + (setup.same_siting ? "true" : "false") + ";\n";
    constants += "const int last_column = " + std::to_string(width - 1) + ";\n";
    constants += "const int last_row = " + std::to_string(height - 1) + ";\n";
    constants += "const int last_chroma_column = " + std::to_string(widths[1] - 1) + ";\n";
    constants += "const int last_chroma_row = " + std::to_string(heights[1] - 1) + ";\n";
    constants += "const vec3 luma_weights = " + glsl_vec3(setup.matrix, 0, luma_codes) + ";\n";
    constants += "const float luma_zero = " + glsl_float(codes.luma_offset / codes.code_step) + ";\n";
    constants += "const vec3 cb_weights = " + glsl_vec3(setup.matrix, 1, 1.0) + ";\n";
    constants += "const vec3 cr_weights = " + glsl_vec3(setup.matrix, 2, 1.0) + ";\n";
    constants += "const float chroma_codes = " + glsl_float(chroma_codes) + ";\n";
    constants += "const float chroma_zero = " + glsl_float(codes.chroma_offset / codes.code_step) + ";\n";
    constants += "const float max_code = " + glsl_float(double(codes.max_code)) + ";\n";
    constants += "const float code_step = " + glsl_float(codes.code_step) + ";\n";
    constants += std::string("#define pair_columns ") + (pair_columns ? "1" : "0") + "\n";
    return constants;
}

bool YCbCrEncoder::compile_programs(const Setup& setup)
{
    const std::string header = encoder_dialect_header();
    const std::string vertex = header + encoder_vert;
    const std::string constants = program_constants(setup);
    if (luma_rows == 0) {
        luma_program = resource_pool->compile_glsl_program(vertex, header + constants + "const int luma_pack = " +
                                                                        std::to_string(luma_pack) + ";\n" +
                                                                        luma_code_frag + luma_frag);
    }
    compile_gather_programs(setup, vertex, header, constants);
    compile_solve_programs(setup, vertex, header, constants);
    if ((luma_rows == 0 && luma_program == 0) || gather_program == 0 || solve_across_program == 0 ||
        (setup.solve_down_needed && solve_down_program == 0) || (kernel_columns[1] > 0 && kernel_program == 0) ||
        (kernel_rows[1] > 0 && down_kernel_program == 0) || (gather_region[1] > 0 && gather_kernel_program == 0)) {
        kelvo_log("YCbCrEncoder: its shaders did not compile; nothing encoded\n");
        return false;
    }
    return true;
}

void YCbCrEncoder::compile_gather_programs(const Setup& setup, const std::string& vertex, const std::string& header,
                                           const std::string& constants)
{
    // Several render targets where it draws luma rows too, as the across
    // solve's split chroma.
    const std::string gather_header =
        luma_rows != 0 && kelvo_shader_model == 1
            ? header + "#extension GL_ARB_explicit_attrib_location : enable\n"
            : header;
    const std::string gather_text = gather_header + constants + taps_text(setup.tables, setup.components, 0, "across") +
                                    taps_text(setup.tables, setup.components, 1, "down") + "#define luma_rows " +
                                    std::to_string(luma_rows) + "\nconst int luma_pack = " + std::to_string(luma_pack) +
                                    ";\n" + (luma_rows != 0 ? luma_code_frag : "");
    gather_program = resource_pool->compile_glsl_program(vertex, gather_text + "#define by_kernel 0\n" + gather_frag);
    // The texels inside the edges: their samples' gathers are one window of
    // the same weights both ways.
    gather_region[0] = gather_region[1] = gather_region[2] = gather_region[3] = 0;
    Kernel across, down;
    const unsigned outputs = pair_columns ? 2 : 1;
    if (setup.same_siting &&
        find_kernel(setup.gather_rows[0], width, setup.tables[0][0].taps, &across, setup.subsampling[0]) &&
        find_kernel(setup.gather_rows[1], height, setup.tables[1][0].taps, &down, setup.subsampling[1])) {
        gather_region[0] = unsigned((across.first + long(outputs) - 1) / long(outputs));
        gather_region[1] = unsigned((across.last + 1) / long(outputs));
        gather_region[2] = unsigned(down.first);
        gather_region[3] = unsigned(down.last + 1);
    }
    if (gather_region[1] > gather_region[0] && gather_region[3] > gather_region[2]) {
        // The run of a row spans across.w.size() + (outputs - 1) * step
        // columns from the texel's first luma column plus across.offset.
        const long run_length = long(across.w.size()) + long(outputs - 1) * long(setup.subsampling[0]);
        const bool from_run = across.offset <= 0 && long(luma_pack) - across.offset <= run_length &&
                              down.offset <= 0 && long(luma_rows) - down.offset <= long(down.w.size());
        const std::string text = gather_kernel_text(across, down, outputs, setup.subsampling) +
                                 "#define luma_from_run " + (from_run ? "1" : "0") + "\n";
        gather_kernel_program =
            resource_pool->compile_glsl_program(vertex, gather_text + text + "#define by_kernel 1\n" + gather_frag);
    } else {
        gather_region[0] = gather_region[1] = gather_region[2] = gather_region[3] = 0;
    }
}

void YCbCrEncoder::compile_solve_programs(const Setup& setup, const std::string& vertex, const std::string& header,
                                          const std::string& constants)
{
    kernel_rows[0] = kernel_rows[1] = 0;
    if (setup.solve_down_needed) {
        const std::string down_text = header + constants + taps_text(setup.tables, setup.components, 2, "solve") +
                                      "const int solve_axis = 1;\n#define split_chroma 0\n#define chroma_pack 1\n";
        solve_down_program =
            resource_pool->compile_glsl_program(vertex, down_text + "#define by_kernel 0\n" + solve_frag);
        // The rows whose samples all sum the kernel's window.
        Kernel down_kernel;
        if (setup.same_siting &&
            find_kernel(setup.down_solve_rows, heights[1], setup.tables[2][0].taps, &down_kernel)) {
            kernel_rows[0] = unsigned(down_kernel.first);
            kernel_rows[1] = unsigned(down_kernel.last + 1);
            down_kernel_program = resource_pool->compile_glsl_program(
                vertex, down_text + kernel_text(down_kernel, 1) + "#define by_kernel 1\n" + solve_frag);
        }
    }
    const bool split = layout->planes == 3;
    // Two render targets: fragment output 0 and 1 where the dialect can
    // place them, else the one output array the linker puts at 0.
    const std::string split_header =
        split && kelvo_shader_model == 1 ? header + "#extension GL_ARB_explicit_attrib_location : enable\n" : header;
    std::string packing = "#define chroma_pack " + std::to_string(chroma_pack) + "\n";
    if (chroma_pack > 1) {
        packing += kernel_text(setup.kernel, chroma_pack);
    }
    const std::string across_text = split_header + constants + taps_text(setup.tables, setup.components, 3, "solve") +
                                    "const int solve_axis = 0;\n#define split_chroma " + (split ? "1" : "0") + "\n" +
                                    packing;
    solve_across_program =
        resource_pool->compile_glsl_program(vertex, across_text + "#define by_kernel 0\n" + solve_frag);
    // The packed texels whose samples all sum the kernel's window.
    kernel_columns[0] = kernel_columns[1] = 0;
    if (chroma_pack > 1) {
        kernel_columns[0] = unsigned((setup.kernel.first + long(chroma_pack) - 1) / long(chroma_pack));
        kernel_columns[1] = unsigned((setup.kernel.last + 1) / long(chroma_pack));
        if (kernel_columns[1] > kernel_columns[0]) {
            kernel_program =
                resource_pool->compile_glsl_program(vertex, across_text + "#define by_kernel 1\n" + solve_frag);
        } else {
            kernel_columns[0] = kernel_columns[1] = 0;
        }
    }
}

void YCbCrEncoder::bind_program_inputs()
{
    // Samplers at fixed units, set once: the values are part of the program.
    auto set_sampler = [](GLuint program, const char* name, GLint unit) {
        const GLint location = glGetUniformLocation(program, name);
        if (location != -1) {
            glUniform1i(location, unit);
        }
    };
    if (luma_program != 0) {
        glUseProgram(luma_program);
        set_sampler(luma_program, "picture", 0);
    }
    glUseProgram(gather_program);
    set_sampler(gather_program, "picture", 0);
    set_sampler(gather_program, "cb_across", 1);
    set_sampler(gather_program, "cr_across", 2);
    set_sampler(gather_program, "cb_down", 3);
    set_sampler(gather_program, "cr_down", 4);
    if (gather_kernel_program != 0) {
        glUseProgram(gather_kernel_program);
        set_sampler(gather_kernel_program, "picture", 0);
    }
    for (GLuint program : { solve_down_program, solve_across_program, kernel_program, down_kernel_program }) {
        if (program != 0) {
            glUseProgram(program);
            set_sampler(program, "source", 0);
            set_sampler(program, "cb_taps", 1);
            set_sampler(program, "cr_taps", 2);
        }
    }
    glUseProgram(0);
    check_error();
    const GLuint programs[7] = { luma_program,         gather_program, solve_down_program,   solve_across_program,
                                 kernel_program,       down_kernel_program, gather_kernel_program };
    for (unsigned i = 0; i < 7; ++i) {
        position_attributes[i] = programs[i] != 0 ? glGetAttribLocation(programs[i], "position") : -1;
    }
}

} // namespace kelvo
