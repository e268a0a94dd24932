/*
 * Computes a windowed short-time spectrum of a real series and inverts such spectra by
 * overlap-add, both through the plans in gabor_fft.hpp. gabor_stft_rfft cuts frames at multiples
 * of hop and windows them. Fewer than kLanes frames are transformed one at a time; otherwise they
 * are packed into lane groups, up to kGroupsPerBlock groups per block, and the bins are stored as
 * floats row by row. gabor_istft_rfft checks Z's shape and hands its rows, widened to double, to
 * GaborSynthesis. overlap_add plans the inverse on its first use, transforms only frames starting
 * before length, and sums weighted samples and squared weights in frame order before dividing.
 */
#include "kernels/gabor_stft.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace quorel {

namespace {

// The window's values, after its shape checks.
std::span<const double> window_from(const NdView<double>& window, std::size_t win_len) {
    if (window.ndim() != 1) throw std::invalid_argument("Gabor window must be 1D.");
    if (window.shape[0] != win_len) throw std::invalid_argument("Gabor window length must match win_len.");
    return {window.data, win_len};
}

}  // namespace

Spectrum gabor_stft_rfft(std::span<const double> x, std::int32_t win_len, std::int32_t hop, std::int32_t n_fft,
                         const NdView<double>& window, const Interruption& interrupt) {
    // n_fft >= win_len lets a whole frame fit into the m-point transform, with the rest
    // zero-padded; positivity makes the size_t casts below exact.
    if (!(win_len > 0 && hop > 0 && n_fft >= win_len)) {
        throw std::invalid_argument("Gabor STFT requires win_len > 0, hop > 0, and n_fft >= win_len.");
    }
    const std::size_t width = static_cast<std::size_t>(win_len);
    const std::size_t step = static_cast<std::size_t>(hop);
    const std::size_t m = static_cast<std::size_t>(n_fft);
    const std::span<const double> w = window_from(window, width);

    const std::size_t n = x.size();
    Spectrum spectrum;
    // Example: n=10, width=4, hop=3 gives (10-4)/3+1 = 3 frames starting at 0, 3 and 6. With n=11
    // there are still 3 frames and sample 10 is never read. A series shorter than width gets one
    // frame, padded with zeros by `windowed`.
    spectrum.n_frames = n < width ? 1 : (n - width) / step + 1;
    // m=8 and m=9 both give 5 bins.
    spectrum.n_bins = m / 2 + 1;
    spectrum.values = output_buffer<float>(checked_mul(checked_mul(spectrum.n_frames, spectrum.n_bins), 2));

    // Sample j of frame t under the window, zero past the end of the series.
    const auto windowed = [&x, &w, n, step](std::size_t t, std::size_t j) {
        // p >= n only occurs in the single frame of a short series; every other frame ends at or
        // before n-1.
        const std::size_t p = t * step + j;
        return (p < n ? x[p] : 0.0) * w[j];
    };
    const auto store = [&spectrum](std::size_t t, std::size_t b, double re, double im) {
        float* cell = spectrum.values.data() + 2 * (t * spectrum.n_bins + b);
        cell[0] = static_cast<float>(re);
        cell[1] = static_cast<float>(im);
    };

    // Below kLanes frames a lane group would be mostly padding, so each frame runs alone with the
    // smaller single-frame scratch.
    if (spectrum.n_frames < kLanes) {
        RealFrameForward forward(m, width, kDirectTableBudgetBytes, interrupt, FrameBatch::single);
        for (std::size_t t = 0; t < spectrum.n_frames; ++t) {
            double* frame = forward.input();
            for (std::size_t j = 0; j < width; ++j) frame[j] = windowed(t, j);
            forward.run_one();
            for (std::size_t b = 0; b < spectrum.n_bins; ++b) store(t, b, forward.out_re()[b], forward.out_im()[b]);
        }
        return spectrum;
    }
    RealFrameForward forward(m, width, kDirectTableBudgetBytes, interrupt);
    // Example: 10 frames give ceil(10/4) = 3 groups, so block = 12 and the lane buffers are sized
    // for 3 groups rather than 8.
    const std::size_t groups_per_block = std::min(kGroupsPerBlock, (spectrum.n_frames + kLanes - 1) / kLanes);
    const std::size_t block = groups_per_block * kLanes;
    LaneBuffer frames(checked_mul(width, groups_per_block));
    LaneBuffer out_re(checked_mul(spectrum.n_bins, groups_per_block));
    LaneBuffer out_im(checked_mul(spectrum.n_bins, groups_per_block));
    for (std::size_t t0 = 0; t0 < spectrum.n_frames; t0 += block) {
        const std::size_t active = std::min(block, spectrum.n_frames - t0);
        const std::size_t groups = (active + kLanes - 1) / kLanes;
        for (std::size_t f = 0; f < groups * kLanes; ++f) {
            // Frame f is lane f % kLanes of group f / kLanes, and each group occupies width
            // consecutive rows.
            Lanes* frame = frames.data() + (f / kLanes) * width;
            const std::size_t l = f % kLanes;
            // The buffer is reused across blocks, so unused lanes of a short last block would
            // otherwise still hold the previous block's samples. Example: 38 frames give a second
            // block with active 6 and groups 2, so lanes 2 and 3 of group 1 are zeroed.
            if (f >= active) {
                for (std::size_t j = 0; j < width; ++j) frame[j][l] = 0.0;
                continue;
            }
            for (std::size_t j = 0; j < width; ++j) frame[j][l] = windowed(t0 + f, j);
        }
        forward.run(frames.data(), out_re.data(), out_im.data(), groups, active);
        for (std::size_t f = 0; f < active; ++f) {
            // Output groups are n_bins rows apart, not width.
            const std::size_t offset = (f / kLanes) * spectrum.n_bins;
            const std::size_t l = f % kLanes;
            for (std::size_t b = 0; b < spectrum.n_bins; ++b) store(t0 + f, b, out_re[offset + b][l], out_im[offset + b][l]);
        }
    }
    return spectrum;
}

Buffer<double> gabor_istft_rfft(const NdView<std::complex<float>>& Z, std::int32_t win_len, std::int32_t hop,
                        std::int32_t n_fft, const NdView<double>& window, std::int32_t length,
                        const Interruption& interrupt) {
    if (Z.ndim() != 2) throw std::invalid_argument("Gabor ISTFT spectrum must be 2D.");
    if (!(win_len > 0 && hop > 0 && n_fft >= win_len && length >= 0)) {
        throw std::invalid_argument("Gabor ISTFT requires valid win_len, hop, n_fft, and length.");
    }
    const std::size_t width = static_cast<std::size_t>(win_len);
    const std::span<const double> window_values = window_from(window, width);
    Series w(window_values.begin(), window_values.end());
    const std::size_t m = static_cast<std::size_t>(n_fft);
    const std::size_t n_bins = m / 2 + 1;
    // Z.shape[0] is taken as the frame count and is not checked against length; overlap_add
    // ignores rows that start at or beyond it.
    if (Z.shape[1] != n_bins) {
        throw std::invalid_argument("Gabor ISTFT spectrum bin count must equal n_fft / 2 + 1.");
    }
    // A complex<float> is laid out as its real part followed by its imaginary part.
    const float* cells = reinterpret_cast<const float*>(Z.data);
    GaborSynthesis synthesis(width, static_cast<std::size_t>(hop), m, std::move(w), static_cast<std::size_t>(length),
                             interrupt);
    return synthesis.overlap_add(Z.shape[0], [cells, n_bins](std::size_t t, double* re, double* im) {
        // Row t begins 2*t*n_bins floats in, so Z is read as one row-major block with no stride.
        const float* row = cells + 2 * t * n_bins;
        for (std::size_t b = 0; b < n_bins; ++b) {
            re[b] = static_cast<double>(row[2 * b]);
            im[b] = static_cast<double>(row[2 * b + 1]);
        }
    });
}

// Only stores the settings; nothing is checked or planned here.
GaborSynthesis::GaborSynthesis(std::size_t win_len, std::size_t hop, std::size_t n_fft, Series window,
                               std::size_t length, Interruption interrupt)
    : win_len_(win_len),
      hop_(hop),
      n_fft_(n_fft),
      length_(length),
      window_(std::move(window)),
      interrupt_(std::move(interrupt)) {}

Buffer<double> GaborSynthesis::overlap_add(std::size_t n_rows, const RowLoader& load_row) {
    // Frame t starts at t*hop; from the first start at or beyond `length` on, frames
    // contribute nothing and are not transformed. Counting them this way keeps t*hop
    // below length, so no index product can wrap around.
    const std::size_t contributing = std::min(n_rows, (length_ + hop_ - 1) / hop_);
    Buffer<double> num = zero_buffer<double>(length_);
    if (contributing == 0) return num;  // no weight anywhere: every sample is 0.0
    Buffer<double> den = zero_buffer<double>(length_);
    const std::size_t n_bins = bins();
    // The batch mode is fixed by the first call that plans. A later call with many frames still
    // runs one frame at a time if the first had fewer than kLanes.
    if (!inverse_) {
        inverse_.emplace(n_fft_, win_len_, kDirectTableBudgetBytes, interrupt_,
                         contributing < kLanes ? FrameBatch::single : FrameBatch::lanes);
    }
    // Overlap-add in frame order, so that every sample's sum runs in increasing t.
    const auto add_frame = [this, &num, &den](std::size_t t, const auto& sample) {
        const std::size_t start = t * hop_;
        // The last frame is clipped at length. Example: start 8, length 10, win_len 4 gives end =
        // 2. length_ - start cannot wrap because start < length_.
        const std::size_t end = std::min(win_len_, length_ - start);
        for (std::size_t k = 0; k < end; ++k) {
            num[start + k] += window_[k] * sample(k);
            den[start + k] += window_[k] * window_[k];
        }
    };
    const auto normalise = [this, &num, &den] {
        // Samples whose summed squared window is at most 1e-12 become 0.0 instead of being
        // divided.
        for (std::size_t i = 0; i < length_; ++i) num[i] = den[i] > 1e-12 ? num[i] / den[i] : 0.0;
    };
    if (inverse_->one_frame_at_a_time()) {
        for (std::size_t t = 0; t < contributing; ++t) {
            load_row(t, inverse_->input_re(), inverse_->input_im());
            inverse_->run_one();
            const double* frame = inverse_->out();
            add_frame(t, [frame](std::size_t k) { return frame[k]; });
        }
        normalise();
        return num;
    }

    const std::size_t groups_per_block = std::min(kGroupsPerBlock, (contributing + kLanes - 1) / kLanes);
    const std::size_t block = groups_per_block * kLanes;
    // load_row writes one plain row here, which is then scattered into lane l of its group.
    std::vector<double> row_re = zeros<double>(n_bins);
    std::vector<double> row_im = zeros<double>(n_bins);
    LaneBuffer spec_re(checked_mul(n_bins, groups_per_block));
    LaneBuffer spec_im(checked_mul(n_bins, groups_per_block));
    LaneBuffer frames(checked_mul(win_len_, groups_per_block));
    for (std::size_t t0 = 0; t0 < contributing; t0 += block) {
        const std::size_t active = std::min(block, contributing - t0);
        const std::size_t groups = (active + kLanes - 1) / kLanes;
        for (std::size_t f = 0; f < groups * kLanes; ++f) {
            const std::size_t offset = (f / kLanes) * n_bins;
            const std::size_t l = f % kLanes;
            if (f >= active) {
                // Padding lanes get a zero spectrum, so a short last block does not invert stale
                // bins from the previous block.
                for (std::size_t b = 0; b < n_bins; ++b) spec_re[offset + b][l] = spec_im[offset + b][l] = 0.0;
                continue;
            }
            load_row(t0 + f, row_re.data(), row_im.data());
            for (std::size_t b = 0; b < n_bins; ++b) {
                spec_re[offset + b][l] = row_re[b];
                spec_im[offset + b][l] = row_im[b];
            }
        }
        // Each group's output holds win_len real samples per lane, already scaled by the inverse's
        // 1/m.
        inverse_->run(spec_re.data(), spec_im.data(), frames.data(), groups, active);
        for (std::size_t f = 0; f < active; ++f) {
            const Lanes* frame = frames.data() + (f / kLanes) * win_len_;
            const std::size_t l = f % kLanes;
            // Frames are added in increasing t across blocks, matching the single-frame path's
            // summation order.
            add_frame(t0 + f, [frame, l](std::size_t k) { return frame[k][l]; });
        }
    }
    normalise();
    return num;
}

}  // namespace quorel
