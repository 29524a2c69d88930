// The unit kelvo/ycbcr_encoder's fit of chroma along one axis, on the CPU:
// the decode's interpolation as sparse rows, the fit's two factors from it,
// their tails cut, and the tables and common windows the passes read them
// from. Plain numbers only: nothing here touches GL.
#define KELVO_SOURCE_UNIT "kelvo/ycbcr_encoder"
#include "kelvo/ycbcr_encoder_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace kelvo {
namespace encoder_fit {

namespace {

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

} // namespace

bool is_identity(const std::vector<SparseRow>& rows)
{
    for (size_t j = 0; j < rows.size(); ++j) {
        if (!rows[j].w.empty() && (rows[j].w.size() != 1 || rows[j].start != long(j) || rows[j].w[0] != 1.0)) {
            return false;
        }
    }
    return true;
}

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

bool find_kernel(const std::vector<SparseRow>& rows, unsigned source_size, unsigned taps, Kernel* kernel,
                 long step)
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

std::string gather_kernel_text(const Kernel& across, const Kernel& down, unsigned outputs,
                               const unsigned subsampling[2])
{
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
    return text;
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

} // namespace encoder_fit
} // namespace kelvo
