#include "kelvo/ycbcr_encoder.h"

#include "kelvo/diagnostics.h"
#include "kelvo/init.h"
#include "kelvo/log.h"
#include "kelvo/resource_pool.h"
#include "kelvo/util.h"
#include "kelvo/ycbcr_coding.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace kelvo {

namespace {

// The chain's full-screen quad: the pool keeps one buffer of these bytes per
// context for everyone who draws one.
const float kQuad[] = {
    0.0f, 1.0f,
    0.0f, 0.0f,
    1.0f, 1.0f,
    1.0f, 0.0f,
};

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
const char luma_frag[] = R"GLSL(
uniform sampler2D picture;
out vec4 FragColor;

float luma_code(int x, int row)
{
    vec3 rgb = texelFetch(picture, ivec2(x, row), 0).rgb;
    if (swap_red_blue) {
        rgb = rgb.bgr;
    }
    return clamp(floor(dot(luma_weights, rgb) + luma_zero + 0.5), 0.0, max_code) * code_step;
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
// solves' are.
const char gather_frag[] = R"GLSL(
uniform sampler2D picture;
uniform sampler2D cb_across;
uniform sampler2D cr_across;
uniform sampler2D cb_down;
uniform sampler2D cr_down;
out vec4 FragColor;

vec3 picture_at(int x, int y)
{
    int row = min(y, last_row);
    if (mirror_rows) {
        row = last_row - row;
    }
    vec3 rgb = texelFetch(picture, ivec2(min(x, last_column), row), 0).rgb;
    return swap_red_blue ? rgb.bgr : rgb;
}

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
    for (int b = 0; b < down_kernel_taps; ++b) {
        vec3 run[run_length];
        for (int t = 0; t < run_length; ++t) {
            run[t] = picture_at(x + t, y + b);
        }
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
    FragColor = vec4(chroma[0], chroma[1]);
#else
    FragColor = vec4(chroma[0], 0.0, 1.0);
#endif
}
#else
void main()
{
    ivec2 at = ivec2(gl_FragCoord.xy);
#if pair_columns
    FragColor = vec4(chroma_at(ivec2(2 * at.x, at.y)), chroma_at(ivec2(2 * at.x + 1, at.y)));
#else
    FragColor = vec4(chroma_at(at), 0.0, 1.0);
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

// --- The fit along one axis -------------------------------------------------

// Weights of a run of consecutive indices: start, start + 1, ...
struct SparseRow {
    long start = 0;
    std::vector<double> w;

    void add(long index, double value)
    {
        if (w.empty()) {
            start = index;
        }
        if (index < start) {
            w.insert(w.begin(), size_t(start - index), 0.0);
            start = index;
        }
        if (size_t(index - start) >= w.size()) {
            w.resize(size_t(index - start) + 1, 0.0);
        }
        w[size_t(index - start)] += value;
    }

    void add_scaled(const SparseRow& other, double scale)
    {
        for (size_t k = 0; k < other.w.size(); ++k) {
            if (other.w[k] != 0.0) {
                add(other.start + long(k), other.w[k] * scale);
            }
        }
    }
};

// Row i: the chroma samples the decode interpolates for luma sample i, and
// their weights (GL's bilinear filter with the coordinate clamped to the
// edge samples).
std::vector<SparseRow> interpolation_rows(unsigned luma_size, unsigned plane_size, const ChromaSiting& siting)
{
    std::vector<SparseRow> rows(luma_size);
    const double last = double(plane_size) - 1.0;
    for (unsigned i = 0; i < luma_size; ++i) {
        // Rounded to 2^-20 of a sample, so that positions meant to fall on
        // a sample do, whatever the double arithmetic left.
        double u = std::round((siting.step * double(i) + siting.first) * 1048576.0) / 1048576.0;
        u = std::min(std::max(u, 0.0), last);
        const double j0 = std::floor(u);
        const double f = u - j0;
        rows[i].add(long(j0), 1.0 - f);
        if (f > 0.0) {
            rows[i].add(long(j0) + 1, f);
        }
    }
    return rows;
}

// Row j: the luma samples averaged into chroma sample j, n to a block, the
// last block taking whatever is left.
std::vector<SparseRow> box_rows(unsigned luma_size, unsigned plane_size, unsigned n)
{
    std::vector<SparseRow> rows(plane_size);
    for (unsigned j = 0; j < plane_size; ++j) {
        const unsigned begin = std::min(j * n, luma_size);
        const unsigned end = j + 1 == plane_size ? luma_size : std::min(begin + n, luma_size);
        for (unsigned i = begin; i < end; ++i) {
            rows[j].add(long(i), 1.0 / double(end - begin));
        }
    }
    return rows;
}

// Row j: the luma samples whose decode reads chroma sample j, each with the
// weight it reads it by: row j of B^T for the interpolation rows b.
std::vector<SparseRow> transpose_rows(const std::vector<SparseRow>& b, unsigned plane_size)
{
    std::vector<SparseRow> rows(plane_size);
    for (size_t i = 0; i < b.size(); ++i) {
        for (size_t k = 0; k < b[i].w.size(); ++k) {
            rows[size_t(b[i].start + long(k))].add(long(i), b[i].w[k]);
        }
    }
    return rows;
}

// The second factor of the least-squares fit: (B^T B)^-1, chroma to chroma.
// B^T B is tridiagonal, and its inverse falls off geometrically away from
// the diagonal (by 1/3 per sample for centred 2:1 chroma, the slowest
// case), so each row is solved on a window of 40 samples either side: what
// lies beyond weighs less than 1e-19.
std::vector<SparseRow> gram_inverse_rows(const std::vector<SparseRow>& b, unsigned plane_size)
{
    std::vector<double> diag(plane_size, 0.0), off(plane_size, 0.0);
    for (const SparseRow& row : b) {
        for (size_t k = 0; k < row.w.size(); ++k) {
            const size_t j = size_t(row.start + long(k));
            diag[j] += row.w[k] * row.w[k];
            if (k + 1 < row.w.size()) {
                off[j] += row.w[k] * row.w[k + 1];
            }
        }
    }
    // A sample no luma sample reads (possible only for planes larger than
    // their image needs) gets a tiny diagonal; its B^T row is empty, so it
    // comes out 0.
    std::vector<bool> unread(plane_size, false);
    for (unsigned j = 0; j < plane_size; ++j) {
        if (diag[j] <= 0.0) {
            diag[j] = 1e-30;
            unread[j] = true;
        }
    }

    const long window = 40;
    std::vector<SparseRow> rows(plane_size);
    std::vector<double> c, z, rhs;
    for (long j = 0; j < long(plane_size); ++j) {
        const long lo = std::max(0L, j - window), hi = std::min(long(plane_size) - 1, j + window);
        const size_t m = size_t(hi - lo + 1);
        // Thomas algorithm on the window with e_j on the right.
        c.assign(m, 0.0);
        z.assign(m, 0.0);
        rhs.assign(m, 0.0);
        rhs[size_t(j - lo)] = 1.0;
        double denom = diag[size_t(lo)];
        c[0] = m > 1 ? off[size_t(lo)] / denom : 0.0;
        z[0] = rhs[0] / denom;
        for (size_t k = 1; k < m; ++k) {
            const double sub = off[size_t(lo) + k - 1];
            denom = diag[size_t(lo) + k] - sub * c[k - 1];
            c[k] = k + 1 < m ? off[size_t(lo) + k] / denom : 0.0;
            z[k] = (rhs[k] - sub * z[k - 1]) / denom;
        }
        for (size_t k = m - 1; k-- > 0;) {
            z[k] -= c[k] * z[k + 1];
        }
        for (size_t k = 0; k < m && !unread[size_t(j)]; ++k) {
            rows[size_t(j)].add(lo + long(k), z[k]);
        }
    }
    return rows;
}

std::vector<SparseRow> identity_rows(unsigned plane_size)
{
    std::vector<SparseRow> rows(plane_size);
    for (unsigned j = 0; j < plane_size; ++j) {
        rows[j].add(long(j), 1.0);
    }
    return rows;
}

// The second factor of iterative back-projection from the box mean,
// C += box(c - B C) steps times from C = box c: C = P box c with
// P = I + (I - box B) P, steps times from P = I. Its fixed point reproduces
// any picture the decode can show, but the error of detail near the chroma
// Nyquist rate halves per step only.
std::vector<SparseRow> back_projection_rows(const std::vector<SparseRow>& b, const std::vector<SparseRow>& box,
                                            unsigned steps)
{
    // box * B, chroma to chroma.
    std::vector<SparseRow> box_b(box.size());
    for (size_t j = 0; j < box.size(); ++j) {
        for (size_t k = 0; k < box[j].w.size(); ++k) {
            box_b[j].add_scaled(b[size_t(box[j].start + long(k))], box[j].w[k]);
        }
    }
    std::vector<SparseRow> rows = identity_rows(unsigned(box.size()));
    for (unsigned step = 0; step < steps; ++step) {
        std::vector<SparseRow> next(rows.size());
        for (size_t j = 0; j < rows.size(); ++j) {
            next[j] = rows[j];
            next[j].add(long(j), 1.0);
            for (size_t k = 0; k < box_b[j].w.size(); ++k) {
                next[j].add_scaled(rows[size_t(box_b[j].start + long(k))], -box_b[j].w[k]);
            }
        }
        rows.swap(next);
    }
    return rows;
}

// Drops weights from both ends of each row while what is dropped from an end
// sums to at most tolerance / 2 in magnitude.
void trim_rows(std::vector<SparseRow>* rows, double tolerance)
{
    for (SparseRow& row : *rows) {
        size_t begin = 0, end = row.w.size();
        double dropped = 0.0;
        while (begin < end && dropped + std::fabs(row.w[begin]) <= tolerance / 2) {
            dropped += std::fabs(row.w[begin++]);
        }
        dropped = 0.0;
        while (end > begin && dropped + std::fabs(row.w[end - 1]) <= tolerance / 2) {
            dropped += std::fabs(row.w[--end]);
        }
        row.start += long(begin);
        row.w = std::vector<double>(row.w.begin() + long(begin), row.w.begin() + long(end));
    }
}

unsigned widest(const std::vector<SparseRow>& rows)
{
    size_t taps = 0;
    for (const SparseRow& row : rows) {
        taps = std::max(taps, row.w.size());
    }
    return unsigned(taps);
}

bool is_identity(const std::vector<SparseRow>& rows)
{
    for (size_t j = 0; j < rows.size(); ++j) {
        if (!rows[j].w.empty() && (rows[j].w.size() != 1 || rows[j].start != long(j) || rows[j].w[0] != 1.0)) {
            return false;
        }
    }
    return true;
}

// The fit of one chroma component along one axis as its two factors:
// gather, luma samples to chroma samples, then solve, chroma to chroma.
// Their product is the fit.
struct AxisFit {
    std::vector<SparseRow> gather, solve;
    unsigned fitted_taps = 0; // the widest row of the product, trimmed as the factors are
};

AxisFit axis_fit(ChromaFit fit, unsigned steps, unsigned luma_size, unsigned plane_size, unsigned n,
                 const ChromaSiting& siting, unsigned bits)
{
    const std::vector<SparseRow> b = interpolation_rows(luma_size, plane_size, siting);
    AxisFit result;
    switch (fit) {
    case CHROMA_FIT_BOX:
        result.gather = box_rows(luma_size, plane_size, n);
        result.solve = identity_rows(plane_size);
        break;
    case CHROMA_FIT_BACK_PROJECTION:
        result.gather = box_rows(luma_size, plane_size, n);
        result.solve = back_projection_rows(b, result.gather, steps);
        break;
    default:
        result.gather = transpose_rows(b, plane_size);
        result.solve = gram_inverse_rows(b, plane_size);
        break;
    }
    // Cut tails worth an eighth of a code at the output depth. The solve
    // acts on gathered sums, as large as the gather's widest row of
    // magnitudes times the picture's chroma, so its tails are cut by that
    // much finer; the gather's rows have no tails.
    const double tolerance = std::ldexp(1.0, -int(bits) - 3);
    double gain = 0.0;
    for (const SparseRow& row : result.gather) {
        double sum = 0.0;
        for (double w : row.w) {
            sum += std::fabs(w);
        }
        gain = std::max(gain, sum);
    }
    trim_rows(&result.solve, tolerance / std::max(gain, 1.0));

    std::vector<SparseRow> product(plane_size);
    for (unsigned j = 0; j < plane_size; ++j) {
        const SparseRow& row = result.solve[j];
        for (size_t k = 0; k < row.w.size(); ++k) {
            product[j].add_scaled(result.gather[size_t(row.start + long(k))], row.w[k]);
        }
    }
    trim_rows(&product, tolerance);
    result.fitted_taps = widest(product);
    return result;
}

// One factor of the fit as the texels of its table (RGBA32F, 1 + quads
// texels per output sample), the number of four-weight texels and of
// weights a row's window spans. Each window starts at its row's first
// weight but keeps within the source_size input samples where it can; a
// shorter axis than the window reads its last sample for the padding.
struct FitTable {
    std::vector<float> texels;
    unsigned quads = 0;
    unsigned taps = 0;
    unsigned texel_width() const { return 1 + quads; }
};

FitTable fit_table(const std::vector<SparseRow>& rows, unsigned source_size)
{
    FitTable table;
    table.taps = std::max(1u, widest(rows));
    table.quads = (table.taps + 3) / 4;
    const size_t output_size = rows.size();
    table.texels.assign(size_t(table.texel_width()) * output_size * 4, 0.0f);
    for (size_t j = 0; j < output_size; ++j) {
        const SparseRow& row = rows[j];
        const long first = std::max(0L, std::min(row.start, long(source_size) - long(table.taps)));
        float* texel = &table.texels[j * table.texel_width() * 4];
        texel[0] = float(first);
        for (size_t k = 0; k < row.w.size(); ++k) {
            const long t = row.start + long(k) - first;
            texel[4 + size_t(t)] = float(row.w[k]);
        }
    }
    return table;
}

// The rows of a table that sum one window at the same place around their
// own sample (step input samples to an output sample) with the same weights
// (as floats), as a run around the middle row: their first and last
// sample, the window's start relative to step times the sample, and the
// weights. False when the middle row's window does not fit
// inside the source or the run is shorter than two rows.
struct Kernel {
    long first = 0, last = -1;
    long offset = 0;
    std::vector<float> w;
};

bool find_kernel(const std::vector<SparseRow>& rows, unsigned source_size, unsigned taps, Kernel* kernel,
                 long step = 1)
{
    if (rows.empty()) {
        return false;
    }
    const long middle = long(rows.size() / 2);
    const SparseRow& centre = rows[size_t(middle)];
    if (centre.w.empty() || centre.start < 0 || centre.start + long(taps) > long(source_size)) {
        return false;
    }
    auto matches = [&](long j) {
        const SparseRow& row = rows[size_t(j)];
        if (row.w.size() != centre.w.size() || row.start - step * j != centre.start - step * middle || row.start < 0 ||
            row.start + long(taps) > long(source_size)) {
            return false;
        }
        for (size_t k = 0; k < row.w.size(); ++k) {
            if (float(row.w[k]) != float(centre.w[k])) {
                return false;
            }
        }
        return true;
    };
    long first = middle, last = middle;
    while (first > 0 && matches(first - 1)) {
        --first;
    }
    while (last + 1 < long(rows.size()) && matches(last + 1)) {
        ++last;
    }
    if (last - first < 1) {
        return false;
    }
    kernel->first = first;
    kernel->last = last;
    kernel->offset = centre.start - step * middle;
    kernel->w.clear();
    for (double w : centre.w) {
        kernel->w.push_back(float(w));
    }
    return true;
}

std::string glsl_float(double value);

// A kernel's constants for the solve pass.
std::string kernel_text(const Kernel& kernel, unsigned pack)
{
    const long skip = kernel.offset % 2 == 0 ? 0 : 1;
    std::string text = "const int kernel_offset = " + std::to_string(kernel.offset) + ";\n";
    text += "const int kernel_taps = " + std::to_string(kernel.w.size()) + ";\n";
    text += "const int kernel_skip = " + std::to_string(skip) + ";\n";
    text += "const int kernel_half = " + std::to_string((kernel.offset - skip) / 2) + ";\n";
    text += "const int kernel_texels = " + std::to_string((skip + long(kernel.w.size()) + long(pack)) / 2) + ";\n";
    text += "const float kernel[kernel_taps] = float[kernel_taps](";
    for (size_t t = 0; t < kernel.w.size(); ++t) {
        text += (t ? ", " : "") + glsl_float(double(kernel.w[t]));
    }
    return text + ");\n";
}

std::string glsl_float(double value)
{
    char text[64];
    snprintf(text, sizeof(text), "%.9g", value);
    std::string s = text;
    if (s.find_first_of(".eEn") == std::string::npos) {
        s += ".0";
    }
    return s;
}

std::string glsl_vec3(const Eigen::Matrix3d& m, int row, double scale)
{
    return "vec3(" + glsl_float(m(row, 0) * scale) + ", " + glsl_float(m(row, 1) * scale) + ", " +
           glsl_float(m(row, 2) * scale) + ")";
}

// The version line and precision of the library's dialect; empty for a
// dialect without integer texel fetches.
std::string dialect_header()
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

const TextureFormat* plane_format(const PlanarLayout& layout, unsigned plane)
{
    return texture_format_for(layout.sample_type, layout.plane_components[plane], false);
}

const char* plane_name(const PlanarLayout& layout, unsigned plane)
{
    return layout.planes == 2 && plane == 1 ? "CbCr" : plane == 0 ? "Y'" : plane == 1 ? "Cb" : "Cr";
}

} // namespace

YCbCrEncoder::YCbCrEncoder(ResourcePool* resource_pool, const YCbCrFormat& ycbcr_format, unsigned width,
                           unsigned height, const YCbCrDelivery& delivery, const PlanarLayout& layout)
    : resource_pool(resource_pool), ycbcr_format(ycbcr_format), delivery(delivery), layout(&layout), width(width),
      height(height), fit(CHROMA_FIT_LEAST_SQUARES), back_projection_steps(0), prepared(false), rendered(false),
      luma_pack(1), chroma_pack(1), pair_columns(false), split_fbo(0), gathered_texture(0), gathered_fbo(0), solved_texture(0), solved_fbo(0),
      luma_program(0), gather_program(0), solve_down_program(0), solve_across_program(0), kernel_program(0),
      down_kernel_program(0), gather_kernel_program(0)
{
    gather_region[0] = gather_region[1] = gather_region[2] = gather_region[3] = 0;
    kernel_columns[0] = kernel_columns[1] = kernel_rows[0] = kernel_rows[1] = 0;
    widths[0] = width;
    heights[0] = height;
    widths[1] = widths[2] = ycbcr_chroma_plane_size(width, ycbcr_format.chroma_subsampling_x, delivery.round_chroma_up);
    heights[1] = heights[2] =
        ycbcr_chroma_plane_size(height, ycbcr_format.chroma_subsampling_y, delivery.round_chroma_up);
    for (unsigned plane = 0; plane < 3; ++plane) {
        plane_textures[plane] = 0;
        plane_fbos[plane] = 0;
    }
    for (unsigned i = 0; i < 2; ++i) {
        taps[i] = gather_taps[i] = solve_taps[i] = 0;
    }
    for (GLint& attribute : position_attributes) {
        attribute = -1;
    }
    for (unsigned factor = 0; factor < 4; ++factor) {
        for (unsigned component = 0; component < 2; ++component) {
            tap_textures[factor][component] = 0;
        }
    }
}

YCbCrEncoder::~YCbCrEncoder()
{
    release_gl_objects();
}

bool YCbCrEncoder::formats_supported(const PlanarLayout& layout)
{
    const TextureFormat* needed[4] = { plane_format(layout, 0), plane_format(layout, 1),
                                       find_texture_format(GL_RG32F), find_texture_format(GL_RGBA32F) };
    for (unsigned i = 0; i < 4; ++i) {
        const bool render = i < 3;
        const bool ok = needed[i] != nullptr && (render ? kelvo_texture_format_renderable(needed[i]->internal_format)
                                                        : kelvo_texture_format_sampleable(needed[i]->internal_format));
        if (!ok) {
            kelvo_log("YCbCrEncoder: the GL context cannot %s %s textures; the %s layout is refused\n",
                      render ? "render into" : "sample", needed[i] != nullptr ? needed[i]->name : "any", layout.name);
            return false;
        }
    }
    return true;
}

bool YCbCrEncoder::set_chroma_fit(ChromaFit chroma_fit, unsigned steps)
{
    if (prepared) {
        kelvo_log("YCbCrEncoder: the chroma fit is chosen before the first render; kept as it was\n");
        return false;
    }
    if (chroma_fit != CHROMA_FIT_LEAST_SQUARES && chroma_fit != CHROMA_FIT_BOX &&
        chroma_fit != CHROMA_FIT_BACK_PROJECTION) {
        kelvo_log("YCbCrEncoder: no chroma fit %d; kept as it was\n", int(chroma_fit));
        return false;
    }
    fit = chroma_fit;
    back_projection_steps = steps;
    return true;
}

unsigned YCbCrEncoder::get_plane_width(unsigned plane) const
{
    return plane < layout->planes ? widths[plane] : 0;
}

unsigned YCbCrEncoder::get_plane_height(unsigned plane) const
{
    return plane < layout->planes ? heights[plane] : 0;
}

size_t YCbCrEncoder::get_plane_row_bytes(unsigned plane) const
{
    if (plane >= layout->planes) {
        return 0;
    }
    return size_t(widths[plane]) * layout->plane_components[plane] * layout->sample_bytes;
}

bool YCbCrEncoder::accepts_plane_stride(unsigned plane, size_t stride) const
{
    if (plane >= layout->planes) {
        return false;
    }
    return stride == 0 || (stride >= get_plane_row_bytes(plane) && stride % layout->sample_bytes == 0 &&
                           stride / layout->sample_bytes <= size_t(INT32_MAX));
}

bool YCbCrEncoder::check_description() const
{
    Eigen::Matrix3d matrix;
    if (!ycbcr_forward_matrix(ycbcr_format.luma_coefficients, delivery.classic_chroma_gain, &matrix)) {
        kelvo_log("YCbCrEncoder: no luma coefficients %d; nothing encoded\n", int(ycbcr_format.luma_coefficients));
        return false;
    }
    if (ycbcr_format.chroma_subsampling_x == 0 || ycbcr_format.chroma_subsampling_y == 0) {
        kelvo_log("YCbCrEncoder: chroma subsampling %u x %u; nothing encoded\n", ycbcr_format.chroma_subsampling_x,
                  ycbcr_format.chroma_subsampling_y);
        return false;
    }
    const float positions[4] = { ycbcr_format.cb_x_position, ycbcr_format.cb_y_position,
                                 ycbcr_format.cr_x_position, ycbcr_format.cr_y_position };
    for (float position : positions) {
        if (!(position >= 0.0f && position <= 1.0f)) {
            kelvo_log("YCbCrEncoder: chroma siting %g is outside 0..1; nothing encoded\n", double(position));
            return false;
        }
    }
    const unsigned max_size = max_texture_size();
    for (unsigned plane = 0; plane < layout->planes; ++plane) {
        if (widths[plane] == 0 || heights[plane] == 0 || widths[plane] > max_size || heights[plane] > max_size) {
            kelvo_log("YCbCrEncoder: cannot make a %u x %u texture for the %s plane; nothing encoded\n",
                      widths[plane], heights[plane], plane_name(*layout, plane));
            return false;
        }
    }
    if (dialect_header().empty()) {
        kelvo_log("YCbCrEncoder: the GL context's shading language has no integer texel fetches (GLSL 1.30 or "
                  "GLSL ES 3.00 needed); nothing encoded\n");
        return false;
    }
    if (resource_pool == nullptr) {
        kelvo_log("YCbCrEncoder: no resource pool; nothing encoded\n");
        return false;
    }
    return formats_supported(*layout);
}

bool YCbCrEncoder::prepare()
{
    const YCbCrCodeMapping codes = ycbcr_code_mapping(*layout, ycbcr_format.full_range);
    Eigen::Matrix3d matrix;
    ycbcr_forward_matrix(ycbcr_format.luma_coefficients, delivery.classic_chroma_gain, &matrix);

    // The fit's factors: across (axis 0) and down (axis 1), for Cb and Cr.
    const bool classic = delivery.classic_chroma_gain && !delivery.round_chroma_up && delivery.mirror_rows &&
                         delivery.swap_red_blue && layout->id == PLANAR_8BIT;
    const unsigned sizes[2] = { width, height };
    const unsigned plane_sizes[2] = { widths[1], heights[1] };
    const unsigned subsampling[2] = { ycbcr_format.chroma_subsampling_x, ycbcr_format.chroma_subsampling_y };
    const float positions[2][2] = { { ycbcr_format.cb_x_position, ycbcr_format.cr_x_position },
                                    { ycbcr_format.cb_y_position, ycbcr_format.cr_y_position } };
    const bool same_siting = positions[0][0] == positions[0][1] && positions[1][0] == positions[1][1];
    const unsigned components = same_siting ? 1u : 2u;
    // [gather across, gather down, solve down, solve across][Cb, Cr], as
    // tap_textures holds them.
    FitTable tables[4][2];
    std::vector<SparseRow> across_solve_rows, down_solve_rows, gather_rows[2];
    bool solve_down_needed = false;
    for (unsigned axis = 0; axis < 2; ++axis) {
        for (unsigned component = 0; component < components; ++component) {
            const float position = positions[axis][component];
            const ChromaSiting siting =
                classic ? ycbcr_classic_chroma_siting(subsampling[axis], position, sizes[axis], plane_sizes[axis])
                        : ycbcr_chroma_siting(subsampling[axis], position);
            const AxisFit fitted = axis_fit(fit, back_projection_steps, sizes[axis], plane_sizes[axis],
                                            subsampling[axis], siting, layout->bits);
            tables[axis][component] = fit_table(fitted.gather, sizes[axis]);
            tables[3 - axis][component] = fit_table(fitted.solve, plane_sizes[axis]);
            if (component == 0) {
                (axis == 0 ? across_solve_rows : down_solve_rows) = fitted.solve;
                gather_rows[axis] = fitted.gather;
            }
            if (axis == 1 && !is_identity(fitted.solve)) {
                solve_down_needed = true;
            }
            taps[axis] = std::max(taps[axis], fitted.fitted_taps);
            gather_taps[axis] = std::max(gather_taps[axis], tables[axis][component].taps);
            solve_taps[axis] = std::max(solve_taps[axis], tables[3 - axis][component].taps);
        }
    }
    if (!solve_down_needed) {
        solve_taps[1] = 1;
    }

    // Luma samples to a texel of the luma plane's texture: as many as the
    // width divides and the context renders, so that fewer fragments cover
    // the plane; the bytes in client memory are the same.
    luma_pack = 1;
    for (unsigned pack : { 4u, 2u }) {
        const TextureFormat* packed = texture_format_for(layout->sample_type, pack, false);
        if (width % pack == 0 && packed != nullptr && kelvo_texture_format_renderable(packed->internal_format)) {
            luma_pack = pack;
            break;
        }
    }

    // The chroma planes pack too, four samples or two CbCr pairs to an RGBA
    // texel, where the width divides and the across solve's rows have a
    // common window over the packed texels inside the edges (alike sited
    // Cb and Cr: one window for both).
    chroma_pack = 1;
    Kernel kernel;
    {
        const unsigned pack = layout->planes == 3 ? 4 : 2;
        const TextureFormat* packed = texture_format_for(layout->sample_type, 4, false);
        if (same_siting && widths[1] % pack == 0 && packed != nullptr &&
            kelvo_texture_format_renderable(packed->internal_format) &&
            find_kernel(across_solve_rows, widths[1], tables[3][0].taps, &kernel)) {
            chroma_pack = pack;
        }
    }

    // The gathered and solved chroma two columns to an RGBA32F texel where
    // the width is even, so that a fetch brings two.
    pair_columns = widths[1] % 2 == 0 && kelvo_texture_format_renderable(GL_RGBA32F);
    const GLenum chroma_format = pair_columns ? GL_RGBA32F : GL_RG32F;
    const unsigned chroma_texels = pair_columns ? widths[1] / 2 : widths[1];

    // Textures and framebuffers. Texels are fetched, so filtering does not
    // matter, but a fetched texture must be complete without mipmaps: its
    // minification filter is set to GL_LINEAR, as every other user of the
    // pool sets it. Nothing else is changed: a pooled texture goes to its
    // next user with the state this one leaves (the inputs rely on the
    // default magnification filter).
    bool ok = true;
    auto take_texture = [&](GLenum internal_format, unsigned w, unsigned h, GLuint* texture, GLuint* fbo) {
        if (!ok) {
            return;
        }
        *texture = resource_pool->create_2d_texture(GLint(internal_format), GLsizei(w), GLsizei(h));
        if (*texture == 0) {
            ok = false;
            return;
        }
        if (fbo == nullptr || internal_format == GL_RG32F || internal_format == GL_RGBA32F) {
            glBindTexture(GL_TEXTURE_2D, *texture);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            glBindTexture(GL_TEXTURE_2D, 0);
            check_error();
        }
        if (fbo != nullptr) {
            *fbo = resource_pool->create_fbo(*texture);
            ok = *fbo != 0;
        }
    };
    take_texture(texture_format_for(layout->sample_type, luma_pack, false)->internal_format, width / luma_pack,
                 height, &plane_textures[0], &plane_fbos[0]);
    for (unsigned plane = 1; plane < layout->planes; ++plane) {
        take_texture(
            texture_format_for(layout->sample_type, layout->plane_components[plane] * chroma_pack, false)
                ->internal_format,
            widths[plane] / chroma_pack, heights[plane], &plane_textures[plane], &plane_fbos[plane]);
    }
    if (ok && layout->planes == 3) {
        split_fbo = resource_pool->create_fbo(plane_textures[1], plane_textures[2]);
        ok = split_fbo != 0;
    }
    take_texture(chroma_format, chroma_texels, heights[1], &gathered_texture, &gathered_fbo);
    if (solve_down_needed) {
        take_texture(chroma_format, chroma_texels, heights[1], &solved_texture, &solved_fbo);
    }
    for (unsigned factor = 0; factor < 4; ++factor) {
        for (unsigned component = 0; component < components; ++component) {
            const FitTable& table = tables[factor][component];
            if (factor == 2 && !solve_down_needed) {
                continue;
            }
            if (ok && table.texel_width() > max_texture_size()) {
                kelvo_log("YCbCrEncoder: a chroma fit of %u taps is wider than a texture; nothing encoded\n",
                          table.taps);
                ok = false;
            }
            const unsigned rows = unsigned(table.texels.size() / 4 / table.texel_width());
            take_texture(GL_RGBA32F, table.texel_width(), rows, &tap_textures[factor][component], nullptr);
            if (ok) {
                glBindTexture(GL_TEXTURE_2D, tap_textures[factor][component]);
                glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
                glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
                glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
                glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(table.texel_width()), GLsizei(rows), GL_RGBA,
                                GL_FLOAT, table.texels.data());
                glBindTexture(GL_TEXTURE_2D, 0);
                ok = !gl_check();
            }
        }
    }
    if (!ok) {
        kelvo_log("YCbCrEncoder: could not take the textures and framebuffers of a %u x %u encode; nothing "
                  "encoded\n",
                  width, height);
        release_gl_objects();
        return false;
    }

    // Programs: the constants of this description, then the pass's text.
    const double luma_codes = 1.0 / (codes.luma_scale * codes.code_step);
    const double chroma_codes = 1.0 / (codes.chroma_scale * codes.code_step);
    std::string constants;
    constants += std::string("const bool mirror_rows = ") + (delivery.mirror_rows ? "true" : "false") + ";\n";
    constants += std::string("const bool swap_red_blue = ") + (delivery.swap_red_blue ? "true" : "false") + ";\n";
    constants += std::string("const bool same_siting = ") + (same_siting ? "true" : "false") + ";\n";
    constants += "const int last_column = " + std::to_string(width - 1) + ";\n";
    constants += "const int last_row = " + std::to_string(height - 1) + ";\n";
    constants += "const int last_chroma_column = " + std::to_string(widths[1] - 1) + ";\n";
    constants += "const int last_chroma_row = " + std::to_string(heights[1] - 1) + ";\n";
    constants += "const vec3 luma_weights = " + glsl_vec3(matrix, 0, luma_codes) + ";\n";
    constants += "const float luma_zero = " + glsl_float(codes.luma_offset / codes.code_step) + ";\n";
    constants += "const vec3 cb_weights = " + glsl_vec3(matrix, 1, 1.0) + ";\n";
    constants += "const vec3 cr_weights = " + glsl_vec3(matrix, 2, 1.0) + ";\n";
    constants += "const float chroma_codes = " + glsl_float(chroma_codes) + ";\n";
    constants += "const float chroma_zero = " + glsl_float(codes.chroma_offset / codes.code_step) + ";\n";
    constants += "const float max_code = " + glsl_float(double(codes.max_code)) + ";\n";
    constants += "const float code_step = " + glsl_float(codes.code_step) + ";\n";
    constants += std::string("#define pair_columns ") + (pair_columns ? "1" : "0") + "\n";
    auto widths_of = [&](unsigned factor, const char* name) {
        unsigned n = 0;
        for (unsigned component = 0; component < components; ++component) {
            n = std::max(n, tables[factor][component].taps);
        }
        return "const int " + std::string(name) + "_taps = " + std::to_string(n) + ";\nconst int " + name +
               "_quads = " + std::to_string((n + 3) / 4) + ";\n";
    };
    const std::string header = dialect_header();
    const std::string vertex = header + encoder_vert;
    luma_program = resource_pool->compile_glsl_program(
        vertex, header + constants + "const int luma_pack = " + std::to_string(luma_pack) + ";\n" + luma_frag);
    const std::string gather_text = header + constants + widths_of(0, "across") + widths_of(1, "down");
    gather_program = resource_pool->compile_glsl_program(vertex, gather_text + "#define by_kernel 0\n" + gather_frag);
    // The texels inside the edges: their samples' gathers are one window of
    // the same weights both ways.
    gather_region[0] = gather_region[1] = gather_region[2] = gather_region[3] = 0;
    {
        Kernel across, down;
        const unsigned outputs = pair_columns ? 2 : 1;
        if (same_siting && find_kernel(gather_rows[0], width, tables[0][0].taps, &across, subsampling[0]) &&
            find_kernel(gather_rows[1], height, tables[1][0].taps, &down, subsampling[1])) {
            gather_region[0] = unsigned((across.first + long(outputs) - 1) / long(outputs));
            gather_region[1] = unsigned((across.last + 1) / long(outputs));
            gather_region[2] = unsigned(down.first);
            gather_region[3] = unsigned(down.last + 1);
        }
        if (gather_region[1] > gather_region[0] && gather_region[3] > gather_region[2]) {
            std::string text = "const int outputs = " + std::to_string(outputs) + ";\n";
            text += "const int across_step = " + std::to_string(subsampling[0]) + ";\n";
            text += "const int down_step = " + std::to_string(subsampling[1]) + ";\n";
            text += "const int across_kernel_offset = " + std::to_string(across.offset) + ";\n";
            text += "const int down_kernel_offset = " + std::to_string(down.offset) + ";\n";
            for (const auto& axis : { std::make_pair("across", &across), std::make_pair("down", &down) }) {
                const Kernel& k = *axis.second;
                const std::string name = std::string(axis.first) + "_kernel";
                text += "const int " + name + "_taps = " + std::to_string(k.w.size()) + ";\n";
                text += "const float " + name + "[" + std::to_string(k.w.size()) + "] = float[" +
                        std::to_string(k.w.size()) + "](";
                for (size_t t = 0; t < k.w.size(); ++t) {
                    text += (t ? ", " : "") + glsl_float(double(k.w[t]));
                }
                text += ");\n";
            }
            gather_kernel_program =
                resource_pool->compile_glsl_program(vertex, gather_text + text + "#define by_kernel 1\n" + gather_frag);
        } else {
            gather_region[0] = gather_region[1] = gather_region[2] = gather_region[3] = 0;
        }
    }
    kernel_rows[0] = kernel_rows[1] = 0;
    if (solve_down_needed) {
        const std::string down_text = header + constants + widths_of(2, "solve") +
                                      "const int solve_axis = 1;\n#define split_chroma 0\n#define chroma_pack 1\n";
        solve_down_program = resource_pool->compile_glsl_program(vertex, down_text + "#define by_kernel 0\n" + solve_frag);
        // The rows whose samples all sum the kernel's window.
        Kernel down_kernel;
        if (same_siting && find_kernel(down_solve_rows, heights[1], tables[2][0].taps, &down_kernel)) {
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
        packing += kernel_text(kernel, chroma_pack);
    }
    const std::string across_text = split_header + constants + widths_of(3, "solve") +
                                    "const int solve_axis = 0;\n#define split_chroma " + (split ? "1" : "0") + "\n" +
                                    packing;
    solve_across_program = resource_pool->compile_glsl_program(vertex, across_text + "#define by_kernel 0\n" + solve_frag);
    // The packed texels whose samples all sum the kernel's window.
    kernel_columns[0] = kernel_columns[1] = 0;
    if (chroma_pack > 1) {
        kernel_columns[0] = unsigned((kernel.first + long(chroma_pack) - 1) / long(chroma_pack));
        kernel_columns[1] = unsigned((kernel.last + 1) / long(chroma_pack));
        if (kernel_columns[1] > kernel_columns[0]) {
            kernel_program =
                resource_pool->compile_glsl_program(vertex, across_text + "#define by_kernel 1\n" + solve_frag);
        } else {
            kernel_columns[0] = kernel_columns[1] = 0;
        }
    }
    if (luma_program == 0 || gather_program == 0 || solve_across_program == 0 ||
        (solve_down_needed && solve_down_program == 0) || (kernel_columns[1] > 0 && kernel_program == 0) ||
        (kernel_rows[1] > 0 && down_kernel_program == 0) || (gather_region[1] > 0 && gather_kernel_program == 0)) {
        kelvo_log("YCbCrEncoder: its shaders did not compile; nothing encoded\n");
        release_gl_objects();
        return false;
    }
    // Samplers at fixed units, set once: the values are part of the program.
    auto set_sampler = [](GLuint program, const char* name, GLint unit) {
        const GLint location = glGetUniformLocation(program, name);
        if (location != -1) {
            glUniform1i(location, unit);
        }
    };
    glUseProgram(luma_program);
    set_sampler(luma_program, "picture", 0);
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

    if (!epoxy_is_desktop_gl()) {
        read_row.resize(size_t(width) * 4 * layout->sample_bytes);
    }
    prepared = true;
    return true;
}

void YCbCrEncoder::release_gl_objects()
{
    if (resource_pool == nullptr) {
        return;
    }
    resource_pool->release_fbo(split_fbo);
    split_fbo = 0;
    for (unsigned plane = 0; plane < 3; ++plane) {
        resource_pool->release_fbo(plane_fbos[plane]);
        resource_pool->release_2d_texture(plane_textures[plane]);
        plane_fbos[plane] = plane_textures[plane] = 0;
    }
    resource_pool->release_fbo(gathered_fbo);
    resource_pool->release_2d_texture(gathered_texture);
    resource_pool->release_fbo(solved_fbo);
    resource_pool->release_2d_texture(solved_texture);
    gathered_fbo = gathered_texture = solved_fbo = solved_texture = 0;
    for (unsigned factor = 0; factor < 4; ++factor) {
        for (unsigned component = 0; component < 2; ++component) {
            resource_pool->release_2d_texture(tap_textures[factor][component]);
            tap_textures[factor][component] = 0;
        }
    }
    for (unsigned axis = 0; axis < 2; ++axis) {
        taps[axis] = gather_taps[axis] = solve_taps[axis] = 0;
    }
    resource_pool->release_glsl_program(luma_program);
    resource_pool->release_glsl_program(gather_program);
    resource_pool->release_glsl_program(solve_down_program);
    resource_pool->release_glsl_program(solve_across_program);
    resource_pool->release_glsl_program(kernel_program);
    resource_pool->release_glsl_program(down_kernel_program);
    resource_pool->release_glsl_program(gather_kernel_program);
    luma_program = gather_program = solve_down_program = solve_across_program = kernel_program = 0;
    down_kernel_program = gather_kernel_program = 0;
    gather_region[0] = gather_region[1] = gather_region[2] = gather_region[3] = 0;
    kernel_columns[0] = kernel_columns[1] = kernel_rows[0] = kernel_rows[1] = 0;
    luma_pack = chroma_pack = 1;
    pair_columns = false;
    prepared = false;
    rendered = false;
}

bool YCbCrEncoder::check_picture_texture(GLuint picture_texture) const
{
    if (picture_texture == 0 || !glIsTexture(picture_texture)) {
        kelvo_log("YCbCrEncoder: %u is no texture; nothing encoded\n", picture_texture);
        return false;
    }
    // GLES 3.0 cannot tell a texture's size; desktop GL and GLES 3.1 can.
    if (epoxy_is_desktop_gl() || epoxy_gl_version() >= 31) {
        GLint w = 0, h = 0;
        glBindTexture(GL_TEXTURE_2D, picture_texture);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
        glBindTexture(GL_TEXTURE_2D, 0);
        if (take_gl_error() != GL_NO_ERROR || w < GLint(width) || h < GLint(height)) {
            kelvo_log("YCbCrEncoder: texture %u is %d x %d, not at least %u x %u; nothing encoded\n", picture_texture,
                      w, h, width, height);
            return false;
        }
    }
    return true;
}

void YCbCrEncoder::draw_pass(GLuint program, GLint position, GLuint fbo, unsigned w, unsigned h)
{
    draw_pass(program, position, fbo, 0, w, h);
}

void YCbCrEncoder::draw_pass(GLuint program, GLint position, GLuint fbo, unsigned x0, unsigned x1, unsigned h)
{
    draw_region(program, position, fbo, x0, x1, 0, h);
}

void YCbCrEncoder::draw_rows(GLuint program, GLint position, GLuint fbo, unsigned w, unsigned y0, unsigned y1)
{
    draw_region(program, position, fbo, 0, w, y0, y1);
}

void YCbCrEncoder::draw_region(GLuint program, GLint position, GLuint fbo, unsigned x0, unsigned x1, unsigned y0,
                               unsigned y1)
{
    if (x1 <= x0 || y1 <= y0) {
        return;
    }
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glViewport(GLint(x0), GLint(y0), GLsizei(x1 - x0), GLsizei(y1 - y0));
    glUseProgram(program);
    glBindBuffer(GL_ARRAY_BUFFER, resource_pool->quad_vertex_buffer(kQuad, sizeof(kQuad)));
    if (position != -1) {
        glEnableVertexAttribArray(GLuint(position));
        glVertexAttribPointer(GLuint(position), 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    }
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    if (position != -1) {
        glDisableVertexAttribArray(GLuint(position));
    }
    check_error();
}

bool YCbCrEncoder::render(GLuint picture_texture)
{
    if (!prepared && !check_description()) {
        return false;
    }
    if (!check_picture_texture(picture_texture)) {
        return false;
    }
    if (!prepared && !prepare()) {
        return false;
    }

    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_SCISSOR_TEST);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, picture_texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    check_error();
    draw_pass(luma_program, position_attributes[0], plane_fbos[0], widths[0] / luma_pack, heights[0]);

    // A factor's Cr table is Cb's where both are sited alike.
    auto bind_tables = [&](unsigned factor, GLenum cb_unit, GLenum cr_unit) {
        const GLuint cb = tap_textures[factor][0];
        const GLuint cr = tap_textures[factor][1] != 0 ? tap_textures[factor][1] : cb;
        glActiveTexture(cb_unit);
        glBindTexture(GL_TEXTURE_2D, cb);
        glActiveTexture(cr_unit);
        glBindTexture(GL_TEXTURE_2D, cr);
    };
    bind_tables(0, GL_TEXTURE1, GL_TEXTURE2);
    bind_tables(1, GL_TEXTURE3, GL_TEXTURE4);
    const unsigned chroma_texels = pair_columns ? widths[1] / 2 : widths[1];
    if (gather_kernel_program != 0) {
        const unsigned* r = gather_region;
        draw_region(gather_kernel_program, position_attributes[6], gathered_fbo, r[0], r[1], r[2], r[3]);
        draw_region(gather_program, position_attributes[1], gathered_fbo, 0, chroma_texels, 0, r[2]);
        draw_region(gather_program, position_attributes[1], gathered_fbo, 0, chroma_texels, r[3], heights[1]);
        draw_region(gather_program, position_attributes[1], gathered_fbo, 0, r[0], r[2], r[3]);
        draw_region(gather_program, position_attributes[1], gathered_fbo, r[1], chroma_texels, r[2], r[3]);
    } else {
        draw_pass(gather_program, position_attributes[1], gathered_fbo, chroma_texels, heights[1]);
    }

    GLuint source = gathered_texture;
    if (solve_down_program != 0) {
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, gathered_texture);
        bind_tables(2, GL_TEXTURE1, GL_TEXTURE2);
        if (down_kernel_program != 0) {
            draw_rows(down_kernel_program, position_attributes[5], solved_fbo, chroma_texels, kernel_rows[0],
                      kernel_rows[1]);
            draw_rows(solve_down_program, position_attributes[2], solved_fbo, chroma_texels, 0, kernel_rows[0]);
            draw_rows(solve_down_program, position_attributes[2], solved_fbo, chroma_texels, kernel_rows[1],
                      heights[1]);
        } else {
            draw_pass(solve_down_program, position_attributes[2], solved_fbo, chroma_texels, heights[1]);
        }
        source = solved_texture;
    }
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, source);
    bind_tables(3, GL_TEXTURE1, GL_TEXTURE2);
    const GLuint chroma_fbo = split_fbo != 0 ? split_fbo : plane_fbos[1];
    const unsigned texels = widths[1] / chroma_pack;
    if (kernel_program != 0) {
        draw_pass(kernel_program, position_attributes[4], chroma_fbo, kernel_columns[0], kernel_columns[1], heights[1]);
        draw_pass(solve_across_program, position_attributes[3], chroma_fbo, 0, kernel_columns[0], heights[1]);
        draw_pass(solve_across_program, position_attributes[3], chroma_fbo, kernel_columns[1], texels, heights[1]);
    } else {
        draw_pass(solve_across_program, position_attributes[3], chroma_fbo, 0, texels, heights[1]);
    }

    // The defaults behind: unit 0 active, nothing bound.
    for (GLenum unit : { GL_TEXTURE4, GL_TEXTURE3, GL_TEXTURE2, GL_TEXTURE1, GL_TEXTURE0 }) {
        glActiveTexture(unit);
        glBindTexture(GL_TEXTURE_2D, 0);
    }
    glUseProgram(0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    check_error();
    rendered = true;
    return true;
}

bool YCbCrEncoder::read_plane(unsigned plane, void* data, size_t stride)
{
    // A plane's texture may hold several samples to a texel.
    const unsigned pack = plane == 0 ? luma_pack : chroma_pack;
    const TextureFormat* format =
        texture_format_for(layout->sample_type, layout->plane_components[plane] * pack, false);
    const unsigned texture_width = widths[plane] / pack;
    const size_t row_bytes = get_plane_row_bytes(plane);
    const size_t texel_bytes = size_t(layout->plane_components[plane]) * pack * layout->sample_bytes;
    if (stride == 0) {
        stride = row_bytes;
    }
    unsigned char* const out = static_cast<unsigned char*>(data);
    glBindFramebuffer(GL_FRAMEBUFFER, plane_fbos[plane]);

    bool direct = true;
    if (!epoxy_is_desktop_gl()) {
        // GLES reads RGBA and one format of the implementation's choosing.
        GLint read_format = 0, read_type = 0;
        glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_FORMAT, &read_format);
        glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_TYPE, &read_type);
        direct = GLenum(read_format) == format->format && GLenum(read_type) == layout->sample_type;
    }
    if (direct && stride % texel_bytes == 0) {
        glPixelStorei(GL_PACK_ROW_LENGTH, GLint(stride / texel_bytes));
        glReadPixels(0, 0, GLsizei(texture_width), GLsizei(heights[plane]), format->format, layout->sample_type, out);
        glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    } else if (direct) {
        for (unsigned y = 0; y < heights[plane]; ++y) {
            glReadPixels(0, GLint(y), GLsizei(texture_width), 1, format->format, layout->sample_type,
                         out + size_t(y) * stride);
        }
    } else {
        const size_t sample_bytes = layout->sample_bytes;
        for (unsigned y = 0; y < heights[plane]; ++y) {
            glReadPixels(0, GLint(y), GLsizei(texture_width), 1, GL_RGBA, layout->sample_type, read_row.data());
            unsigned char* row = out + size_t(y) * stride;
            for (unsigned x = 0; x < texture_width; ++x) {
                memcpy(row + x * texel_bytes, &read_row[size_t(x) * 4 * sample_bytes], texel_bytes);
            }
        }
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return !gl_check();
}

bool YCbCrEncoder::read_planes(void* y, size_t y_stride, void* cb, size_t cb_stride, void* cr, size_t cr_stride)
{
    if (!rendered) {
        kelvo_log("YCbCrEncoder: no planes rendered yet; nothing read\n");
        return false;
    }
    void* const data[3] = { y, cb, cr };
    const size_t strides[3] = { y_stride, cb_stride, cr_stride };
    for (unsigned plane = 0; plane < layout->planes; ++plane) {
        if (data[plane] == nullptr) {
            kelvo_log("YCbCrEncoder: no memory for the %s plane; nothing read\n", plane_name(*layout, plane));
            return false;
        }
        if (!accepts_plane_stride(plane, strides[plane])) {
            kelvo_log("YCbCrEncoder: a stride of %zu bytes cannot hold the %s plane's rows of %zu bytes; nothing "
                      "read\n",
                      strides[plane], plane_name(*layout, plane), get_plane_row_bytes(plane));
            return false;
        }
    }
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    bool ok = true;
    for (unsigned plane = 0; plane < layout->planes; ++plane) {
        ok = read_plane(plane, data[plane], strides[plane]) && ok;
    }
    return ok;
}

bool YCbCrEncoder::encode(GLuint picture_texture, void* y, size_t y_stride, void* cb, size_t cb_stride, void* cr,
                          size_t cr_stride)
{
    return render(picture_texture) && read_planes(y, y_stride, cb, cb_stride, cr, cr_stride);
}

} // namespace kelvo
