/*
 * Multiplies by a trajectory matrix X and by its transpose, and diagonal-averages rank-one terms,
 * all as zero-padded FFT convolutions with the channel spectra that the HankelProducts constructor
 * computes once. Every member shares the scratch spectra work_, sum_ and product_ and the buffer
 * padded_. A method may therefore leave a spectrum in a scratch slot for a later step, but no two
 * calls may run at once on one object. LagCovariance uses a HankelProducts of the same series only
 * in its constructor, to get the lagged products, and from then on applies X X^T through its own
 * transform of at least 2L points.
 */
#include "linalg/hankel_products.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "linalg/buffer.hpp"

namespace quorel {

namespace {

// out = a * b bin by bin.
void multiply(const HalfSpectrum& a, const HalfSpectrum& b, HalfSpectrum& out) {
    for (std::size_t k = 0; k < a.bins(); ++k) {
        out.re[k] = a.re[k] * b.re[k] - a.im[k] * b.im[k];
        out.im[k] = a.re[k] * b.im[k] + a.im[k] * b.re[k];
    }
}

// out += a * b bin by bin.
void multiply_add(const HalfSpectrum& a, const HalfSpectrum& b, HalfSpectrum& out) {
    for (std::size_t k = 0; k < a.bins(); ++k) {
        out.re[k] = out.re[k] + (a.re[k] * b.re[k] - a.im[k] * b.im[k]);
        out.im[k] = out.im[k] + (a.re[k] * b.im[k] + a.im[k] * b.re[k]);
    }
}

// The transform of x[count - 1], ..., x[0] zero-padded.
void forward_reversed(RealFft& fft, std::span<const double> x, std::vector<double>& padded, HalfSpectrum& out) {
    const std::size_t count = x.size();
    // Only the first count entries are rewritten, and count is the length the transform is given.
    for (std::size_t i = 0; i < count; ++i) padded[i] = x[count - 1 - i];
    fft.forward(padded.data(), count, out);
}

}  // namespace

HankelProducts::HankelProducts(std::span<const double> y, std::size_t length, std::size_t channels,
                               std::size_t window)
    : length_(length),
      channels_(channels),
      window_(window),
      cols_(length - window + 1),
      fft_(fft_size_at_least(length)),
      work_(fft_.bins()),
      sum_(fft_.bins()),
      product_(fft_.bins()),
      padded_(zeros<double>(fft_.size())) {
    // y holds N rows of M interleaved samples, so its size must equal length times channels.
    if (window < 1 || window > length || y.size() != checked_mul(length, channels)) {
        throw std::invalid_argument("HankelProducts: inconsistent sizes.");
    }
    series_.reserve(channels);
    for (std::size_t c = 0; c < channels; ++c) {
        // Takes every channels-th sample from offset c; entries of padded_ past length stay zero
        // from construction.
        for (std::size_t t = 0; t < length; ++t) padded_[t] = y[t * channels + c];
        series_.emplace_back(fft_.bins());
        fft_.forward(padded_.data(), length, series_.back());
    }
}

// (X_c v)[i] = sum_j y[i + j] v[j] is entry i + K - 1 of the convolution of y with v
// reversed; the circular convolution of P >= N points wraps only entries below K - 1.
void HankelProducts::times(std::span<const double> v, std::span<double> out) {
    forward_reversed(fft_, v, padded_, sum_);
    for (std::size_t c = 0; c < channels_; ++c) {
        multiply(series_[c], sum_, work_);
        fft_.inverse(work_, padded_.data(), length_);
        // Entry K - 1 + i of the convolution is (X_c v)[i] for i < L, and channel c's block of out
        // starts at c * L. For N = 6, L = 3, K = 4 these are entries 3, 4 and 5.
        std::copy_n(padded_.begin() + static_cast<std::ptrdiff_t>(cols_ - 1), window_,
                    out.begin() + static_cast<std::ptrdiff_t>(c * window_));
    }
}

// (X^T u)[j] = sum_c sum_i y_c[i + j] u_c[i]: entry j + L - 1 of the convolutions of the
// channels with their blocks of u reversed, summed before one inverse transform.
void HankelProducts::transposed_times(std::span<const double> u, std::span<double> out) {
    // sum_ accumulates the products of every channel before the single inverse, so it is zeroed
    // first.
    std::fill(sum_.re.begin(), sum_.re.end(), 0.0);
    std::fill(sum_.im.begin(), sum_.im.end(), 0.0);
    for (std::size_t c = 0; c < channels_; ++c) {
        forward_reversed(fft_, u.subspan(c * window_, window_), padded_, work_);
        multiply_add(series_[c], work_, sum_);
    }
    fft_.inverse(sum_, padded_.data(), length_);
    // For N = 6, L = 3, entries 2 to 5 are the K = 4 values of X^T u.
    std::copy_n(padded_.begin() + static_cast<std::ptrdiff_t>(window_ - 1), cols_, out.begin());
}

void HankelProducts::unreverse(const HalfSpectrum& reversed, std::size_t count, HalfSpectrum& out) {
    // F(rev x)[b] = e^{-2 pi i b (count-1) / P} conj F(x)[b], so F(x)[b] = conj(F(rev x)[b]) * turn[b].
    if (turn_count_ != count) {
        const std::size_t size = fft_.size();
        turn_re_.assign(fft_.bins(), 0.0);
        turn_im_.assign(fft_.bins(), 0.0);
        for (std::size_t b = 0; b < fft_.bins(); ++b) {
            // Reducing b (count - 1) modulo P keeps the angle in [0, 2 pi) instead of letting it
            // grow with b; the exponential has period P, so its value is unchanged.
            const std::size_t phase = b * (count - 1) % size;
            const double angle = -2.0 * std::numbers::pi * static_cast<double>(phase) / static_cast<double>(size);
            // Each factor is stored at its bin's storage position, so the loop below can walk
            // reversed in storage order.
            turn_re_[fft_.position(b)] = std::cos(angle);
            turn_im_[fft_.position(b)] = std::sin(angle);
        }
        turn_count_ = count;
    }
    for (std::size_t k = 0; k < reversed.bins(); ++k) {
        const double re = reversed.re[k];
        // Negating im conjugates F(rev x); multiplying by the turn then gives F(x).
        const double im = -reversed.im[k];
        out.re[k] = re * turn_re_[k] - im * turn_im_[k];
        out.im[k] = re * turn_im_[k] + im * turn_re_[k];
    }
}

void HankelProducts::average_into_channel(const HalfSpectrum& a, const HalfSpectrum& b, std::size_t channel,
                                          std::span<double> out) {
    multiply(a, b, product_);
    // The inverse gives the linear convolution of u_c and w, which has L + K - 1 = N entries; a
    // transform size of at least N means nothing wraps.
    fft_.inverse(product_, padded_.data(), length_);
    const std::size_t shorter = std::min(window_, cols_);
    for (std::size_t t = 0; t < length_; ++t) {
        // Counts the pairs i < L, j < K with i + j = t. For N = 5, L = 2, K = 4 this gives 1, 2,
        // 2, 2, 1.
        const std::size_t pairs = std::min({t + 1, shorter, length_ - t});
        out[t * channels_ + channel] = padded_[t] / static_cast<double>(pairs);
    }
}

void HankelProducts::component_from_left(std::span<const double> u, std::span<double> w, std::span<double> out) {
    if (channels_ == 1) {
        // With one channel this repeats transposed_times, but it keeps F(u reversed) in work_, so
        // unreverse can recover F(u) into sum_ without a further forward transform. It must run
        // before work_ is overwritten below.
        forward_reversed(fft_, u, padded_, work_);
        multiply(series_[0], work_, sum_);
        fft_.inverse(sum_, padded_.data(), length_);
        std::copy_n(padded_.begin() + static_cast<std::ptrdiff_t>(window_ - 1), cols_, w.begin());
        unreverse(work_, window_, sum_);  // F(u)
    } else {
        transposed_times(u, w);
    }
    std::copy(w.begin(), w.end(), padded_.begin());
    fft_.forward(padded_.data(), cols_, work_);  // F(w)
    for (std::size_t c = 0; c < channels_; ++c) {
        // Several channels need their own F(u_c) for each block. With one channel, sum_ already
        // holds F(u) and survives, because average_into_channel writes only product_ and padded_.
        if (channels_ > 1) {
            std::copy_n(u.begin() + static_cast<std::ptrdiff_t>(c * window_), window_, padded_.begin());
            fft_.forward(padded_.data(), window_, sum_);
        }
        average_into_channel(sum_, work_, c, out);
    }
}

void HankelProducts::component_from_right(std::span<const double> v, std::span<double> w, std::span<double> out) {
    forward_reversed(fft_, v, padded_, work_);
    // right aliases sum_, which holds F(v) from unreverse through the second loop; the loops write
    // only product_, work_ and padded_.
    HalfSpectrum& right = sum_;
    for (std::size_t c = 0; c < channels_; ++c) {
        multiply(series_[c], work_, product_);
        fft_.inverse(product_, padded_.data(), length_);
        std::copy_n(padded_.begin() + static_cast<std::ptrdiff_t>(cols_ - 1), window_,
                    w.begin() + static_cast<std::ptrdiff_t>(c * window_));
    }
    // work_ still holds F(v reversed) from the first step, so this must come before the second
    // loop reuses work_.
    unreverse(work_, cols_, right);  // F(v)
    for (std::size_t c = 0; c < channels_; ++c) {
        std::copy_n(w.begin() + static_cast<std::ptrdiff_t>(c * window_), window_, padded_.begin());
        fft_.forward(padded_.data(), window_, work_);
        average_into_channel(work_, right, c, out);
    }
}

LagCovariance::LagCovariance(std::span<const double> y, std::size_t window, HankelProducts& products)
    : window_(window), fft_(fft_size_at_least(2 * window)), padded_(zeros<double>(fft_.size())) {
    const std::size_t n = y.size();
    const std::size_t k = n - window + 1;
    // products must be the one-channel matrix of this same series with window L, and L <= K. The
    // transform of at least 2L points keeps the circulant embedding below free of overlap.
    if (window < 2 || window > k || products.rows() != window || products.cols() != k) {
        throw std::invalid_argument("LagCovariance: inconsistent sizes.");
    }
    // T's first column: lag d products over the first K samples, (X y[0 .. K))[d].
    std::vector<double> lags = zeros<double>(window);
    // (X y[0 .. K))[d] = sum over j < K of y[d + j] y[j], the lag-d product, for each d < L.
    products.times(y.first(k), lags);
    const std::size_t size = fft_.size();
    std::fill(padded_.begin(), padded_.end(), 0.0);
    padded_[0] = lags[0];
    // Since P >= 2L, P - d > L - 1 >= d, so the mirrored copies never collide. The circulant's
    // top-left L x L block is T, so the first L entries of its circular product with x are T x.
    for (std::size_t d = 1; d < window; ++d) padded_[d] = padded_[size - d] = lags[d];
    fft_.forward(padded_.data(), size, circulant_);

    // H's first column is (0, y[0], ..., y[L-2]); G's is (0, y[K], ..., y[N-2]).
    const auto column_spectra = [&](std::span<const double> samples, HalfSpectrum& column, HalfSpectrum& reversed) {
        std::fill(padded_.begin(), padded_.end(), 0.0);
        std::copy(samples.begin(), samples.end(), padded_.begin() + 1);
        fft_.forward(padded_.data(), window, column);
        forward_reversed(fft_, samples, padded_, reversed);
    };
    column_spectra(y.subspan(0, window - 1), head_, head_reversed_);
    column_spectra(y.subspan(k, window - 1), tail_, tail_reversed_);
    x_ = head_part_ = tail_part_ = total_ = HalfSpectrum(fft_.bins());
}

// H^T x [p] = sum_s y[s] x[s + p + 1] (p < L - 1) is entry p + L - 1 of x convolved with
// y[0 .. L-1) reversed; H h [a] = (first column * h)[a]. Both products stay below P.
void LagCovariance::times(std::span<const double> x, std::span<double> out) {
    const std::size_t l = window_;
    std::copy(x.begin(), x.end(), padded_.begin());
    fft_.forward(padded_.data(), l, x_);

    const auto half_product = [&](const HalfSpectrum& reversed, HalfSpectrum& part) {
        multiply(x_, reversed, part);
        // x (L entries) convolved with L - 1 reversed samples has 2L - 2 entries. Those from L - 1
        // on are H^T x (or G^T x); they are moved to the front and transformed again as L - 1
        // samples for the second product.
        fft_.inverse(part, padded_.data(), 2 * l - 2);
        std::copy_n(padded_.begin() + static_cast<std::ptrdiff_t>(l - 1), l - 1, padded_.begin());
        fft_.forward(padded_.data(), l - 1, part);
    };
    half_product(head_reversed_, head_part_);
    half_product(tail_reversed_, tail_part_);

    for (std::size_t b = 0; b < fft_.bins(); ++b) {
        const double c_re = circulant_.re[b] * x_.re[b] - circulant_.im[b] * x_.im[b];
        const double c_im = circulant_.re[b] * x_.im[b] + circulant_.im[b] * x_.re[b];
        const double h_re = head_.re[b] * head_part_.re[b] - head_.im[b] * head_part_.im[b];
        const double h_im = head_.re[b] * head_part_.im[b] + head_.im[b] * head_part_.re[b];
        const double g_re = tail_.re[b] * tail_part_.re[b] - tail_.im[b] * tail_part_.im[b];
        const double g_im = tail_.re[b] * tail_part_.im[b] + tail_.im[b] * tail_part_.re[b];
        // Combining the three spectra bin by bin lets a single inverse transform give T x - H H^T
        // x + G G^T x, of which only the first L entries are kept.
        total_.re[b] = (c_re - h_re) + g_re;
        total_.im[b] = (c_im - h_im) + g_im;
    }
    fft_.inverse(total_, padded_.data(), l);
    std::copy_n(padded_.begin(), l, out.begin());
}

}  // namespace quorel
