// Internal to the unit kelvo/ycbcr_encoder, shared by its sources only
// (ycbcr_encoder.cpp: the planes, passes and read-back;
// ycbcr_encoder_fit.cpp: the CPU fit along one axis and its tables;
// ycbcr_encoder_programs.cpp: the shader texts and programs). Nothing
// outside the unit and its tests includes it: users of the encoder see
// ycbcr_encoder.h.
#ifndef KELVO_YCBCR_ENCODER_INTERNAL_H
#define KELVO_YCBCR_ENCODER_INTERNAL_H

#include "kelvo/ycbcr_coding.h"
#include "kelvo/ycbcr_encoder.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace kelvo {

namespace encoder_fit {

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

bool is_identity(const std::vector<SparseRow>& rows);

// The fit of one chroma component along one axis as its two factors:
// gather, luma samples to chroma samples, then solve, chroma to chroma.
// Their product is the fit.
struct AxisFit {
    std::vector<SparseRow> gather, solve;
    unsigned fitted_taps = 0; // the widest row of the product, trimmed as the factors are
};

AxisFit axis_fit(ChromaFit fit, unsigned steps, unsigned luma_size, unsigned plane_size, unsigned n,
                 const ChromaSiting& siting, unsigned bits);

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

FitTable fit_table(const std::vector<SparseRow>& rows, unsigned source_size);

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
                 long step = 1);

// A kernel's constants for the solve pass.
std::string kernel_text(const Kernel& kernel, unsigned pack);
// The constants of the gather's common windows across and down, outputs
// chroma columns to a texel, step luma samples to a chroma sample per axis.
std::string gather_kernel_text(const Kernel& across, const Kernel& down, unsigned outputs,
                               const unsigned subsampling[2]);

// value as a GLSL float literal that reads back as the same float.
std::string glsl_float(double value);

} // namespace encoder_fit

// For the unit's tests: true makes encoders prepared afterwards draw Y' in
// a pass of its own even where the gather could draw it, the path whose
// bytes the gather's must equal. Any thread; read at the first render.
void set_separate_luma_pass(bool separate);
bool separate_luma_pass();

// The version line and precision of the library's dialect; empty for a
// dialect without integer texel fetches.
std::string encoder_dialect_header();

// What prepare() works out on the CPU before it takes a GL object.
struct YCbCrEncoder::Setup {
    YCbCrCodeMapping codes;
    Eigen::Matrix3d matrix = Eigen::Matrix3d::Zero();
    unsigned subsampling[2];
    bool same_siting = false;
    // Chroma components with a fit of their own: 1 where Cb and Cr are
    // sited alike.
    unsigned components = 1;
    // [gather across, gather down, solve down, solve across][Cb, Cr], as
    // tap_textures holds them.
    encoder_fit::FitTable tables[4][2];
    // Cb's factors (Cr's are the same for alike sited chroma, the only
    // case the kernels serve).
    std::vector<encoder_fit::SparseRow> across_solve_rows, down_solve_rows, gather_rows[2];
    bool solve_down_needed = false;
    // The across solve's common window over the packed texels, where the
    // chroma planes pack.
    encoder_fit::Kernel kernel;
};

} // namespace kelvo

#endif
