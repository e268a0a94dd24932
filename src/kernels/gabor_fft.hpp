// The module's own discrete Fourier transform (`complex_fft`) and the per-size plans
// the Gabor transforms run it through.
//
// Why this FFT, one of three in the module: the Gabor spectra are defined bit for bit
// by `complex_fft` (radix-2 with twiddles from the recurrence w_{i+1} = w_i w_len, the
// direct sum for other sizes), so every plan must replay exactly that arithmetic. NumPy's
// FFT (used by VMD, module/numpy_fft.hpp) rounds differently, and the frequency screen's
// FFT (linalg/fft_estimate.hpp) evaluates each twiddle from its own angle for its error
// bound, which also changes the bits.
//
// Every plan reproduces `complex_fft` bit for bit on the values it keeps: twiddle
// sequences, bit-reversal swaps and direct-transform cosine/sine tables depend only on
// the size, so they are computed once per plan and replayed for every frame; several
// frames travel together in the lanes of a `Lanes` vector, each lane doing exactly the
// arithmetic of a single-frame transform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "linalg/interrupt.hpp"

namespace quorel {

// Four frames side by side; lane l of element j is sample j of frame l.
using Lanes = double __attribute__((vector_size(4 * sizeof(double))));
inline constexpr std::size_t kLanes = 4;

// Lane groups transformed together: a direct transform's table rows are read once per
// block of kLanes * kGroupsPerBlock frames rather than once per group.
inline constexpr std::size_t kGroupsPerBlock = 8;

// A zero-filled array of Lanes on a 32-byte boundary. The baseline instruction set
// aligns the type to 16 bytes only, while the AVX2 clones move it with aligned loads,
// so lane storage always comes from here. It holds frames in flight only, never a
// result, and is no Buffer: Buffer's small blocks would get the type's 16-byte alignment.
class LaneBuffer {
public:
    LaneBuffer() = default;
    explicit LaneBuffer(std::size_t n);
    LaneBuffer(LaneBuffer&& other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    LaneBuffer& operator=(LaneBuffer&& other) noexcept;
    LaneBuffer(const LaneBuffer&) = delete;
    LaneBuffer& operator=(const LaneBuffer&) = delete;
    ~LaneBuffer();

    std::size_t size() const { return size_; }
    Lanes* data() { return data_; }
    const Lanes* data() const { return data_; }
    Lanes& operator[](std::size_t i) { return data_[i]; }
    const Lanes& operator[](std::size_t i) const { return data_[i]; }

private:
    Lanes* data_ = nullptr;
    std::size_t size_ = 0;
};

// Largest cosine/sine table a direct-transform plan keeps; bigger transforms evaluate
// the cosines and sines for every frame instead.
inline constexpr std::size_t kDirectTableBudgetBytes = std::size_t{64} << 20;

// The m-point transform of (re, im) in place, m = re.size() = im.size(). Forward:
// X[k] = sum_j x[j] e^{-2 pi i jk/m}; inverse: x[j] = (1/m) sum_k X[k] e^{+2 pi i jk/m}.
// Radix-2 decimation in time when m is a power of two, the direct sum otherwise.
void complex_fft(std::vector<double>& re, std::vector<double>& im, bool inverse);

// Radix-2 transform of one size and direction: bit-reversal swaps and, per stage, the
// twiddle factors w_0 = 1, w_{i+1} = w_i * w_len of the butterfly loop.
class Radix2Plan {
public:
    // A plan keeps the swaps and twiddles (12 bytes per point) to replay them for every
    // frame; a lean plan (`keep_tables` false, for a single frame) recomputes them
    // during the run, the same values in the same order, and keeps nothing.
    Radix2Plan(std::size_t m, bool inverse, bool keep_tables = true);

    std::size_t size() const { return m_; }

    // Butterflies without the final 1/m of the inverse (see scale()). Lanes need a plan
    // that keeps its tables.
    void run(double* re, double* im) const;
    void run(Lanes* re, Lanes* im) const;

    // The inverse's factor 1/m, computed once.
    double scale() const { return inverse_scale_; }

private:
    std::size_t m_;
    bool inverse_;
    bool keep_tables_;
    double inverse_scale_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> swaps_;  // m <= 2^31: n_fft is an int32
    std::vector<double> twiddle_re_;  // stage after stage: len/2 factors for len = 2, 4, ..., m
    std::vector<double> twiddle_im_;
};

// How a plan is run: on lane groups of frames, or on one frame at a time in plain
// doubles. A call with fewer frames than a lane holds uses the latter, whose scratch is
// a quarter of a lane group's (two m-point arrays of doubles for radix-2, none but the
// frame and its bins for the direct sums), so that a single large frame needs a few
// times its output and not dozens.
enum class FrameBatch { lanes, single };

// Forward transform of real frames: `width` samples zero-padded to m points, bins
// 0 .. m/2 kept. Equal bit for bit to those bins of `complex_fft` of the padded frame.
class RealFrameForward {
public:
    RealFrameForward(std::size_t m, std::size_t width, std::size_t table_budget_bytes = kDirectTableBudgetBytes,
                     Interruption interrupt = {}, FrameBatch batch = FrameBatch::lanes);

    std::size_t bins() const { return bins_; }
    bool uses_table() const { return !cos_.empty(); }

    // FrameBatch::single: write the frame's `width` samples to input(), call run_one(),
    // then read bins() values from out_re() and out_im().
    double* input() { return radix2_.empty() ? single_in_.data() : single_re_.data(); }
    void run_one();
    const double* out_re() const { return single_re_.data(); }
    const double* out_im() const { return single_im_.data(); }

    // frames: `groups` (at most kGroupsPerBlock) lane groups of `width` rows each, frame
    // f being lane f % kLanes of group f / kLanes; out_re, out_im: `groups` blocks of
    // bins() rows. Only the first `active` frames need to be meaningful.
    void run(const Lanes* frames, Lanes* out_re, Lanes* out_im, std::size_t groups, std::size_t active);

private:
    void direct_per_frame(const Lanes* frames, Lanes* out_re, Lanes* out_im, std::size_t groups,
                          std::size_t active) const;

    std::size_t m_, width_, bins_;
    std::vector<Radix2Plan> radix2_;       // one plan when m is a power of two
    LaneBuffer buffer_re_, buffer_im_;
    std::vector<double> cos_, sin_;        // direct table, bins_ rows of width_ values
    Interruption interrupt_;               // checked per table row and per direct bin
    // FrameBatch::single: the frame (for radix-2 the first width of m points, transformed
    // in place with single_im_) and its bins.
    std::vector<double> single_in_, single_re_, single_im_;
};

// Inverse transform of half spectra (bins 0 .. m/2, completed by Hermitian symmetry),
// keeping the real parts of samples 0 .. width-1. Equal bit for bit to those values of
// the inverse `complex_fft` of the completed spectrum.
class HermitianFrameInverse {
public:
    HermitianFrameInverse(std::size_t m, std::size_t width,
                          std::size_t table_budget_bytes = kDirectTableBudgetBytes, Interruption interrupt = {},
                          FrameBatch batch = FrameBatch::lanes);

    std::size_t bins() const { return bins_; }
    bool uses_table() const { return !cos_.empty(); }

    // FrameBatch::single: write the bins() real and imaginary parts of one half spectrum to
    // input_re() and input_im(), call run_one(), then read width values from out().
    bool one_frame_at_a_time() const { return !single_re_.empty(); }
    double* input_re() { return single_re_.data(); }
    double* input_im() { return single_im_.data(); }
    void run_one();
    const double* out() const { return radix2_.empty() ? single_out_.data() : single_re_.data(); }

    // spec_re, spec_im: `groups` (at most kGroupsPerBlock) blocks of bins() rows; out:
    // `groups` blocks of width rows. Only the first `active` frames need to be meaningful.
    void run(const Lanes* spec_re, const Lanes* spec_im, Lanes* out, std::size_t groups, std::size_t active);

private:
    void complete(const Lanes* spec_re, const Lanes* spec_im, Lanes* re, Lanes* im) const;
    void direct_per_frame(Lanes* out, std::size_t groups, std::size_t active) const;

    std::size_t m_, width_, bins_;
    std::vector<Radix2Plan> radix2_;
    LaneBuffer buffer_re_, buffer_im_;  // completed spectra: m rows per group
    std::vector<double> cos_, sin_;              // direct table, width_ rows of m_ values
    Interruption interrupt_;                     // checked per table row and per direct sample
    // FrameBatch::single: the completed spectrum (m points; for radix-2 transformed in
    // place, its first width real parts scaled into the output) and the direct output.
    std::vector<double> single_re_, single_im_, single_out_;
};

}  // namespace quorel
