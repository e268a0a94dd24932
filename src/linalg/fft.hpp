// Complex discrete Fourier transforms of any length, planned once per size.
//
// Why this FFT next to the module's others: VMD transforms its mirrored series (any even
// length, up to millions of points) and must run without the interpreter, so NumPy's FFT
// is out; the Gabor transforms' `complex_fft` is fixed to its own bits (a running-product
// twiddle and the direct O(m^2) sum off powers of two). Here every twiddle and every chirp
// factor is a directly evaluated cosine and sine, a power-of-two size runs the radix-2
// network of the real FFT of the Hankel products (Radix2Transform, shared with it), and any
// other size runs Bluestein's chirp-z convolution over a power-of-two size of at least
// 2n - 1. The error is that of a few radix-2 transforms: a few units of 1e-16 times
// log2(size) relative to the spectrum's norm, for prime lengths as well.
//
// Order of operations. Each output is produced by a fixed network of additions and
// multiplications that depends on the size alone, so the same input gives the same bits on
// every call, on every thread and whatever else the process does.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace quorel {

// The unnormalised forward transform X[k] = sum_j x[j] e^{-2 pi i jk/n} of n points, n a
// power of two, on split real and imaginary parts, in place. The network is decimation in
// frequency from natural to bit-reversed order, or decimation in time from bit-reversed to
// natural order (the same transform; spectra that are only multiplied bin by bin never need
// the permutation). Stage twiddles w^j = e^{-2 pi i j/len} come from their own cosine and
// sine. Holds only its tables, so one plan may serve several threads.
class Radix2Transform {
public:
    explicit Radix2Transform(std::size_t n);

    std::size_t size() const { return n_; }

    // x in natural order -> X in bit-reversed order.
    void to_bit_reversed(double* re, double* im) const;
    // x in bit-reversed order -> X in natural order.
    void from_bit_reversed(double* re, double* im) const;

private:
    void forward_block(double* re, double* im, std::size_t n) const;
    void inverse_block(double* re, double* im, std::size_t n) const;

    std::size_t n_;
    std::vector<double> twiddle_re_, twiddle_im_;  // len/2 factors per stage, len = 8 .. n
};

// i with its lowest `bits` bits in reverse order.
std::size_t bit_reverse(std::size_t i, int bits);

// e^{-2 pi i k / m} from one directly evaluated cosine and sine.
void unit_root(std::size_t k, std::size_t m, double& re, double& im);

// The n-point transform (n >= 0, any value) in natural order. Holds its tables and scratch:
// one plan serves one thread.
class ComplexFft {
public:
    explicit ComplexFft(std::size_t n);

    std::size_t size() const { return n_; }

    // X[k] = sum_j x[j] e^{-2 pi i jk/n}, k = 0 .. n-1, in place.
    void forward(double* re, double* im);
    // x[j] = (1/n) sum_k X[k] e^{+2 pi i jk/n}, in place: the forward transform of the
    // conjugate, conjugated and divided by n.
    void inverse(double* re, double* im);

    // The same on interleaved complex values, through the plan's split scratch.
    void forward(std::complex<double>* values);
    void inverse(std::complex<double>* values);

private:
    void permute(double* re, double* im) const;
    void bluestein(double* re, double* im);
    void through_split(std::complex<double>* values, bool inverse);

    std::size_t n_;
    std::size_t m_;            // n_ for a power of two, else the convolution size
    Radix2Transform radix2_;   // size m_
    // Bluestein only: the chirp w_k = e^{-pi i k^2 / n} (k < n), and the transform of the
    // wrapped conjugate chirp divided by m (bit-reversed order).
    std::vector<double> chirp_re_, chirp_im_;
    std::vector<double> kernel_re_, kernel_im_;
    std::vector<double> work_re_, work_im_;    // m points
    std::vector<double> split_re_, split_im_;  // n points, for interleaved callers
};

}  // namespace quorel
