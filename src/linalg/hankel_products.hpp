// Products with the trajectory matrix of a series (or the stacked one of several aligned
// series) and the diagonal averaging of rank-one terms, by FFT convolution, never forming
// the matrix: O(P log P) time and O(P) memory per product, P the transform size >= N.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "linalg/real_fft.hpp"

namespace quorel {

// X is the (M * L) x K matrix with X[c * L + i][j] = y[i + j][c], y an N x M row-major
// array of M aligned series (M = 1: one series), K = N - L + 1.
class HankelProducts {
public:
    HankelProducts(std::span<const double> y, std::size_t length, std::size_t channels, std::size_t window);

    std::size_t rows() const { return channels_ * window_; }
    std::size_t cols() const { return cols_; }

    // out (M * L) = X v, v of length K.
    void times(std::span<const double> v, std::span<double> out);
    // out (K) = X^T u, u of length M * L.
    void transposed_times(std::span<const double> u, std::span<double> out);
    // The component of a left vector u: w = X^T u into w (K), and into out (N x M, row-major)
    // the diagonal averages of u w^T channel by channel, out[t][c] = (sum over i + j = t of
    // u[c * L + i] w[j]) / (number of such pairs). For a unit singular vector u this is
    // sigma * u v^T averaged, and it does not change when u changes sign.
    void component_from_left(std::span<const double> u, std::span<double> w, std::span<double> out);
    // The same from a right vector v: w = X v into w (M * L), out the averages of w v^T.
    void component_from_right(std::span<const double> v, std::span<double> w, std::span<double> out);

private:
    // out = the transform of x[0 .. count) from the transform of x reversed (the reversal
    // is a conjugation and a phase turn by count - 1 samples).
    void unreverse(const HalfSpectrum& reversed, std::size_t count, HalfSpectrum& out);
    // out[t][c] = (inverse transform of the product)[t] / (number of pairs at t).
    void average_into_channel(const HalfSpectrum& a, const HalfSpectrum& b, std::size_t channel,
                              std::span<double> out);

    std::size_t length_, channels_, window_, cols_;
    RealFft fft_;
    std::vector<HalfSpectrum> series_;  // transform of each channel
    HalfSpectrum work_, sum_, product_;
    std::vector<double> padded_;        // P samples
    std::vector<double> turn_re_, turn_im_;  // e^{-2 pi i b (count - 1) / P} per stored bin
    std::size_t turn_count_ = 0;
};

// The lag covariance C = X X^T of one series' L x K trajectory matrix, L <= K, applied in
// O(L log L): C = T - H H^T + G G^T with T the symmetric Toeplitz matrix of the lagged
// products over the first K samples, H and G lower-triangular Toeplitz matrices built
// from the first and the last L - 1 samples. The set-up costs one product with X.
class LagCovariance {
public:
    LagCovariance(std::span<const double> y, std::size_t window, HankelProducts& products);

    // out (L) = C x, x of length L.
    void times(std::span<const double> x, std::span<double> out);

private:
    std::size_t window_;
    RealFft fft_;
    HalfSpectrum circulant_, head_, head_reversed_, tail_, tail_reversed_;
    HalfSpectrum x_, head_part_, tail_part_, total_;
    std::vector<double> padded_;
};

}  // namespace quorel
