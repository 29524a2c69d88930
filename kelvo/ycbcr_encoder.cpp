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

// Y' per pixel, rounded to the nearest code. luma_weights are codes per
// unit of R', G', B' and luma_zero the code of Y' = 0, so that one dot
// product and a rounding give the code.
const char luma_frag[] = R"GLSL(
uniform sampler2D picture;
out vec4 FragColor;

void main()
{
    ivec2 at = ivec2(gl_FragCoord.xy);
    if (mirror_rows) {
        at.y = last_row - at.y;
    }
    vec3 rgb = texelFetch(picture, at, 0).rgb;
    if (swap_red_blue) {
        rgb = rgb.bgr;
    }
    float code = clamp(floor(dot(luma_weights, rgb) + luma_zero + 0.5), 0.0, max_code);
    FragColor = vec4(code * code_step, 0.0, 0.0, 1.0);
}
)GLSL";

// Chroma fitted across one luma row: each chroma column is a weighted sum
// of the picture's Cb (Cr) over a window of luma columns. A fit table holds
// per chroma sample the window's first column in texel 0 and the weights
// four to a texel after it; windows near the right edge are padded with
// zero weights, whose fetches are clamped into the picture.
const char across_frag[] = R"GLSL(
uniform sampler2D picture;
uniform sampler2D cb_taps;
uniform sampler2D cr_taps;
out vec4 FragColor;

vec3 picture_at(int x, int row)
{
    vec3 rgb = texelFetch(picture, ivec2(min(x, last_column), row), 0).rgb;
    return swap_red_blue ? rgb.bgr : rgb;
}

float fit_across(sampler2D taps, int quads, vec3 weights, int j, int row)
{
    int x = int(texelFetch(taps, ivec2(0, j), 0).r);
    float sum = 0.0;
    for (int q = 0; q < quads; ++q) {
        vec4 w = texelFetch(taps, ivec2(q + 1, j), 0);
        sum += w.x * dot(weights, picture_at(x, row));
        sum += w.y * dot(weights, picture_at(x + 1, row));
        sum += w.z * dot(weights, picture_at(x + 2, row));
        sum += w.w * dot(weights, picture_at(x + 3, row));
        x += 4;
    }
    return sum;
}

vec2 fit_both_across(sampler2D taps, int quads, int j, int row)
{
    mat2x3 weights = mat2x3(cb_weights, cr_weights);
    int x = int(texelFetch(taps, ivec2(0, j), 0).r);
    vec2 sum = vec2(0.0);
    for (int q = 0; q < quads; ++q) {
        vec4 w = texelFetch(taps, ivec2(q + 1, j), 0);
        sum += w.x * (picture_at(x, row) * weights);
        sum += w.y * (picture_at(x + 1, row) * weights);
        sum += w.z * (picture_at(x + 2, row) * weights);
        sum += w.w * (picture_at(x + 3, row) * weights);
        x += 4;
    }
    return sum;
}

void main()
{
    ivec2 at = ivec2(gl_FragCoord.xy);
    int row = mirror_rows ? last_row - at.y : at.y;
    vec2 chroma;
    if (same_siting) {
        chroma = fit_both_across(cb_taps, cb_quads, at.x, row);
    } else {
        chroma = vec2(fit_across(cb_taps, cb_quads, cb_weights, at.x, row),
                      fit_across(cr_taps, cr_quads, cr_weights, at.x, row));
    }
    FragColor = vec4(chroma, 0.0, 1.0);
}
)GLSL";

// Chroma fitted down the columns of the across pass's result and rounded to
// codes. part 0 writes Cb and Cr into one two-channel plane, 1 Cb alone, 2
// Cr alone.
const char down_frag[] = R"GLSL(
uniform sampler2D across;
uniform sampler2D cb_taps;
uniform sampler2D cr_taps;
out vec4 FragColor;

vec2 across_at(int x, int y)
{
    return texelFetch(across, ivec2(x, min(y, last_row)), 0).rg;
}

float fit_down(sampler2D taps, int quads, int component, int j, int column)
{
    int y = int(texelFetch(taps, ivec2(0, j), 0).r);
    float sum = 0.0;
    for (int q = 0; q < quads; ++q) {
        vec4 w = texelFetch(taps, ivec2(q + 1, j), 0);
        sum += w.x * across_at(column, y)[component];
        sum += w.y * across_at(column, y + 1)[component];
        sum += w.z * across_at(column, y + 2)[component];
        sum += w.w * across_at(column, y + 3)[component];
        y += 4;
    }
    return sum;
}

vec2 fit_both_down(sampler2D taps, int quads, int j, int column)
{
    int y = int(texelFetch(taps, ivec2(0, j), 0).r);
    vec2 sum = vec2(0.0);
    for (int q = 0; q < quads; ++q) {
        vec4 w = texelFetch(taps, ivec2(q + 1, j), 0);
        sum += w.x * across_at(column, y);
        sum += w.y * across_at(column, y + 1);
        sum += w.z * across_at(column, y + 2);
        sum += w.w * across_at(column, y + 3);
        y += 4;
    }
    return sum;
}

void main()
{
    ivec2 at = ivec2(gl_FragCoord.xy);
    vec2 chroma;
    if (part == 0 && same_siting) {
        chroma = fit_both_down(cb_taps, cb_quads, at.y, at.x);
    } else {
        chroma = vec2(part == 2 ? 0.0 : fit_down(cb_taps, cb_quads, 0, at.y, at.x),
                      part == 1 ? 0.0 : fit_down(cr_taps, cr_quads, 1, at.y, at.x));
    }
    vec2 code = clamp(floor(chroma * chroma_codes + chroma_zero + 0.5), 0.0, max_code) * code_step;
    FragColor = part == 2 ? vec4(code.y, 0.0, 0.0, 1.0) : vec4(code.x, part == 0 ? code.y : 0.0, 0.0, 1.0);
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

// The least-squares fit: row j of (B^T B)^-1 B^T for the interpolation B.
// B^T B is tridiagonal, and its inverse falls off geometrically away from
// the diagonal (by 1/3 per sample for centred 2:1 chroma, the slowest
// case), so each row is solved on a window of 40 samples either side: what
// lies beyond weighs less than 1e-19.
std::vector<SparseRow> least_squares_rows(const std::vector<SparseRow>& b, unsigned plane_size)
{
    std::vector<double> diag(plane_size, 0.0), off(plane_size, 0.0);
    // Luma rows touching each chroma sample, as a range of row indices:
    // interpolation rows are ordered along the axis.
    std::vector<long> first_row(plane_size, long(b.size())), last_row(plane_size, -1);
    for (size_t i = 0; i < b.size(); ++i) {
        const SparseRow& row = b[i];
        for (size_t k = 0; k < row.w.size(); ++k) {
            const long j = row.start + long(k);
            diag[size_t(j)] += row.w[k] * row.w[k];
            if (k + 1 < row.w.size()) {
                off[size_t(j)] += row.w[k] * row.w[k + 1];
            }
            first_row[size_t(j)] = std::min(first_row[size_t(j)], long(i));
            last_row[size_t(j)] = std::max(last_row[size_t(j)], long(i));
        }
    }
    // A sample no luma sample reads (possible only for planes larger than
    // their image needs) gets a tiny diagonal, and so weight 0.
    for (double& d : diag) {
        if (d <= 0.0) {
            d = 1e-30;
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
        // Row j of the fit is z^T B^T: weight of luma i is B row i . z.
        long i_first = long(b.size()), i_last = -1;
        for (long k = lo; k <= hi; ++k) {
            if (last_row[size_t(k)] >= 0) {
                i_first = std::min(i_first, first_row[size_t(k)]);
                i_last = std::max(i_last, last_row[size_t(k)]);
            }
        }
        for (long i = i_first; i <= i_last; ++i) {
            const SparseRow& row = b[size_t(i)];
            double sum = 0.0;
            for (size_t k = 0; k < row.w.size(); ++k) {
                const long col = row.start + long(k);
                if (col >= lo && col <= hi) {
                    sum += row.w[k] * z[size_t(col - lo)];
                }
            }
            rows[size_t(j)].add(i, sum);
        }
    }
    return rows;
}

// Iterative back-projection from the box mean: C += box(c - B C), steps
// times. Its fixed point reproduces any picture the decode can show, but
// the error of detail near the chroma Nyquist rate halves per step only.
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
    std::vector<SparseRow> rows = box;
    for (unsigned step = 0; step < steps; ++step) {
        std::vector<SparseRow> next(rows.size());
        for (size_t j = 0; j < rows.size(); ++j) {
            next[j] = rows[j];
            next[j].add_scaled(box[j], 1.0);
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

// The fit of one chroma component along one axis, as the texels of its
// table (RGBA32F, 1 + quads texels per chroma sample) and the number of
// four-weight texels.
struct FitTable {
    std::vector<float> texels;
    unsigned quads = 0;
    unsigned taps = 0; // the widest row's weights
    unsigned texel_width() const { return 1 + quads; }
};

FitTable fit_table(ChromaFit fit, unsigned steps, unsigned luma_size, unsigned plane_size, unsigned n,
                   const ChromaSiting& siting, unsigned bits)
{
    const std::vector<SparseRow> b = interpolation_rows(luma_size, plane_size, siting);
    std::vector<SparseRow> rows;
    switch (fit) {
    case CHROMA_FIT_BOX:
        rows = box_rows(luma_size, plane_size, n);
        break;
    case CHROMA_FIT_BACK_PROJECTION:
        rows = back_projection_rows(b, box_rows(luma_size, plane_size, n), steps);
        break;
    default:
        rows = least_squares_rows(b, plane_size);
        break;
    }
    // Cut tails worth an eighth of a code at the output depth.
    trim_rows(&rows, std::ldexp(1.0, -int(bits) - 3));

    FitTable table;
    for (const SparseRow& row : rows) {
        table.taps = std::max(table.taps, unsigned(row.w.size()));
    }
    table.quads = std::max(1u, (table.taps + 3) / 4);
    const long span = long(table.quads) * 4;
    table.texels.assign(size_t(table.texel_width()) * plane_size * 4, 0.0f);
    for (unsigned j = 0; j < plane_size; ++j) {
        const SparseRow& row = rows[j];
        // The window keeps within the luma samples where it can; a shorter
        // axis than the window reads its last sample for the padding.
        const long first = std::max(0L, std::min(row.start, long(luma_size) - span));
        float* texel = &table.texels[size_t(j) * table.texel_width() * 4];
        texel[0] = float(first);
        for (size_t k = 0; k < row.w.size(); ++k) {
            const long t = row.start + long(k) - first;
            texel[4 + size_t(t)] = float(row.w[k]);
        }
    }
    return table;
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
      across_texture(0), across_fbo(0), luma_program(0), across_program(0)
{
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
        taps[i] = 0;
        down_programs[i] = 0;
    }
    for (GLint& attribute : position_attributes) {
        attribute = -1;
    }
    for (unsigned axis = 0; axis < 2; ++axis) {
        for (unsigned component = 0; component < 2; ++component) {
            tap_textures[axis][component] = 0;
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

    // The fit tables: across (axis 0) and down (axis 1), for Cb and Cr.
    const bool classic = delivery.classic_chroma_gain && !delivery.round_chroma_up && delivery.mirror_rows &&
                         delivery.swap_red_blue && layout->id == PLANAR_8BIT;
    const unsigned sizes[2] = { width, height };
    const unsigned plane_sizes[2] = { widths[1], heights[1] };
    const unsigned subsampling[2] = { ycbcr_format.chroma_subsampling_x, ycbcr_format.chroma_subsampling_y };
    const float positions[2][2] = { { ycbcr_format.cb_x_position, ycbcr_format.cr_x_position },
                                    { ycbcr_format.cb_y_position, ycbcr_format.cr_y_position } };
    const bool same_siting = positions[0][0] == positions[0][1] && positions[1][0] == positions[1][1];
    FitTable tables[2][2];
    for (unsigned axis = 0; axis < 2; ++axis) {
        for (unsigned component = 0; component < (same_siting ? 1u : 2u); ++component) {
            const float position = positions[axis][component];
            const ChromaSiting siting =
                classic ? ycbcr_classic_chroma_siting(subsampling[axis], position, sizes[axis], plane_sizes[axis])
                        : ycbcr_chroma_siting(subsampling[axis], position);
            tables[axis][component] = fit_table(fit, back_projection_steps, sizes[axis], plane_sizes[axis],
                                                subsampling[axis], siting, layout->bits);
            taps[axis] = std::max(taps[axis], tables[axis][component].taps);
        }
    }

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
        if (fbo == nullptr || internal_format == GL_RG32F) {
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
    for (unsigned plane = 0; plane < layout->planes; ++plane) {
        take_texture(plane_format(*layout, plane)->internal_format, widths[plane], heights[plane],
                     &plane_textures[plane], &plane_fbos[plane]);
    }
    take_texture(GL_RG32F, widths[1], height, &across_texture, &across_fbo);
    for (unsigned axis = 0; axis < 2; ++axis) {
        for (unsigned component = 0; component < (same_siting ? 1u : 2u); ++component) {
            const FitTable& table = tables[axis][component];
            if (table.texel_width() > max_texture_size()) {
                kelvo_log("YCbCrEncoder: a chroma fit of %u taps is wider than a texture; nothing encoded\n",
                          table.taps);
                ok = false;
            }
            take_texture(GL_RGBA32F, table.texel_width(), plane_sizes[axis], &tap_textures[axis][component],
                         nullptr);
            if (ok) {
                glBindTexture(GL_TEXTURE_2D, tap_textures[axis][component]);
                glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
                glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
                glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
                glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(table.texel_width()), GLsizei(plane_sizes[axis]),
                                GL_RGBA, GL_FLOAT, table.texels.data());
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
    constants += "const vec3 luma_weights = " + glsl_vec3(matrix, 0, luma_codes) + ";\n";
    constants += "const float luma_zero = " + glsl_float(codes.luma_offset / codes.code_step) + ";\n";
    constants += "const vec3 cb_weights = " + glsl_vec3(matrix, 1, 1.0) + ";\n";
    constants += "const vec3 cr_weights = " + glsl_vec3(matrix, 2, 1.0) + ";\n";
    constants += "const float chroma_codes = " + glsl_float(chroma_codes) + ";\n";
    constants += "const float chroma_zero = " + glsl_float(codes.chroma_offset / codes.code_step) + ";\n";
    constants += "const float max_code = " + glsl_float(double(codes.max_code)) + ";\n";
    constants += "const float code_step = " + glsl_float(codes.code_step) + ";\n";
    auto quads = [&](unsigned axis) {
        return "const int cb_quads = " + std::to_string(tables[axis][0].quads) + ";\nconst int cr_quads = " +
               std::to_string(tables[axis][same_siting ? 0 : 1].quads) + ";\n";
    };
    const std::string header = dialect_header();
    const std::string vertex = header + encoder_vert;
    const std::string picture_rows = "const int last_row = " + std::to_string(height - 1) + ";\n";
    luma_program = resource_pool->compile_glsl_program(vertex, header + constants + picture_rows + luma_frag);
    across_program =
        resource_pool->compile_glsl_program(vertex, header + constants + picture_rows + quads(0) + across_frag);
    const unsigned down_count = layout->planes == 2 ? 1 : 2;
    for (unsigned i = 0; i < down_count; ++i) {
        const int part = layout->planes == 2 ? 0 : int(i) + 1;
        down_programs[i] = resource_pool->compile_glsl_program(
            vertex, header + constants + picture_rows + quads(1) + "const int part = " + std::to_string(part) +
                        ";\n" + down_frag);
    }
    if (luma_program == 0 || across_program == 0 || down_programs[0] == 0 ||
        (down_count == 2 && down_programs[1] == 0)) {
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
    glUseProgram(across_program);
    set_sampler(across_program, "picture", 0);
    set_sampler(across_program, "cb_taps", 1);
    set_sampler(across_program, "cr_taps", 2);
    for (unsigned i = 0; i < down_count; ++i) {
        glUseProgram(down_programs[i]);
        set_sampler(down_programs[i], "across", 0);
        set_sampler(down_programs[i], "cb_taps", 1);
        set_sampler(down_programs[i], "cr_taps", 2);
    }
    glUseProgram(0);
    check_error();
    const GLuint programs[4] = { luma_program, across_program, down_programs[0], down_programs[1] };
    for (unsigned i = 0; i < 4; ++i) {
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
    for (unsigned plane = 0; plane < 3; ++plane) {
        resource_pool->release_fbo(plane_fbos[plane]);
        resource_pool->release_2d_texture(plane_textures[plane]);
        plane_fbos[plane] = plane_textures[plane] = 0;
    }
    resource_pool->release_fbo(across_fbo);
    resource_pool->release_2d_texture(across_texture);
    across_fbo = across_texture = 0;
    for (unsigned axis = 0; axis < 2; ++axis) {
        for (unsigned component = 0; component < 2; ++component) {
            resource_pool->release_2d_texture(tap_textures[axis][component]);
            tap_textures[axis][component] = 0;
        }
        taps[axis] = 0;
    }
    resource_pool->release_glsl_program(luma_program);
    resource_pool->release_glsl_program(across_program);
    resource_pool->release_glsl_program(down_programs[0]);
    resource_pool->release_glsl_program(down_programs[1]);
    luma_program = across_program = down_programs[0] = down_programs[1] = 0;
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
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glViewport(0, 0, GLsizei(w), GLsizei(h));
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
    draw_pass(luma_program, position_attributes[0], plane_fbos[0], widths[0], heights[0]);

    const GLuint cr_taps_across = tap_textures[0][1] != 0 ? tap_textures[0][1] : tap_textures[0][0];
    const GLuint cr_taps_down = tap_textures[1][1] != 0 ? tap_textures[1][1] : tap_textures[1][0];
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, tap_textures[0][0]);
    glActiveTexture(GL_TEXTURE2);
    glBindTexture(GL_TEXTURE_2D, cr_taps_across);
    draw_pass(across_program, position_attributes[1], across_fbo, widths[1], height);

    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, across_texture);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, tap_textures[1][0]);
    glActiveTexture(GL_TEXTURE2);
    glBindTexture(GL_TEXTURE_2D, cr_taps_down);
    for (unsigned plane = 1; plane < layout->planes; ++plane) {
        draw_pass(down_programs[plane - 1], position_attributes[1 + plane], plane_fbos[plane], widths[plane], heights[plane]);
    }

    // The defaults behind: unit 0 active, nothing bound.
    for (GLenum unit : { GL_TEXTURE2, GL_TEXTURE1, GL_TEXTURE0 }) {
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
    const TextureFormat* format = plane_format(*layout, plane);
    const size_t row_bytes = get_plane_row_bytes(plane);
    const size_t texel_bytes = size_t(layout->plane_components[plane]) * layout->sample_bytes;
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
        glReadPixels(0, 0, GLsizei(widths[plane]), GLsizei(heights[plane]), format->format, layout->sample_type, out);
        glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    } else if (direct) {
        for (unsigned y = 0; y < heights[plane]; ++y) {
            glReadPixels(0, GLint(y), GLsizei(widths[plane]), 1, format->format, layout->sample_type,
                         out + size_t(y) * stride);
        }
    } else {
        const size_t sample_bytes = layout->sample_bytes;
        for (unsigned y = 0; y < heights[plane]; ++y) {
            glReadPixels(0, GLint(y), GLsizei(widths[plane]), 1, GL_RGBA, layout->sample_type, read_row.data());
            unsigned char* row = out + size_t(y) * stride;
            for (unsigned x = 0; x < widths[plane]; ++x) {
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
