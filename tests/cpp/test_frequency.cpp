/*
 * Checks three things. First, that chirp_z_dft stays within its own reported error bound against
 * an extended-precision DFT. Second, that peak_candidates never drops the winning bin or a bin
 * that ties it. Third, that dominant_frequency equals dominant_frequency_direct bit for bit on
 * random, tied, degenerate, non-finite, extreme-magnitude, short and oddly sampled series. Random
 * cases come from generators() crossed with test_lengths(), all drawing on one seeded engine.
 * bin_power and every_bin restate the per-bin sum independently, so exact ties and expected peaks
 * are built without the code under test. expect_same_as_direct compares raw bit patterns rather
 * than values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "linalg/buffer.hpp"
#include "linalg/fft_estimate.hpp"
#include "linalg/frequency.hpp"
#include "linalg/frequency_candidates.hpp"

namespace quorel {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::uint64_t bits(double v) {
    std::uint64_t b = 0;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// The fast result must be the direct one to the last bit, NaN payloads and zero signs included.
void expect_same_as_direct(const Series& y, double fs) {
    const FrequencyPeak fast = dominant_frequency(y, fs);
    const FrequencyPeak direct = dominant_frequency_direct(y, fs);
    EXPECT_EQ(bits(fast.frequency), bits(direct.frequency))
        << "N " << y.size() << " fs " << fs << ": " << fast.frequency << " vs " << direct.frequency;
    EXPECT_EQ(bits(fast.power), bits(direct.power))
        << "N " << y.size() << " fs " << fs << ": " << fast.power << " vs " << direct.power;
}

// Bin of a direct result with fs = 1.
std::size_t bin_of(const FrequencyPeak& peak, std::size_t n) {
    // A direct result with fs = 1 has frequency k / n, so multiplying by n and rounding recovers
    // k; for example 0.125 * 64 gives bin 8, and llround absorbs the rounding left by the
    // division.
    return static_cast<std::size_t>(std::llround(peak.frequency * static_cast<double>(n)));
}

// The direct sum written out once more, to build exact ties.
double bin_power(const Series& y, std::size_t k) {
    // NonFiniteShortcutsMatchEveryBin demands bit equality between this sum and
    // dominant_frequency_direct, so the order of every multiply and add here is part of the
    // contract: the step is k * 2pi first, then divided by N, and angles are not reduced mod 2pi.
    const double w = (static_cast<double>(k) * kTwoPi) / static_cast<double>(y.size());
    double re = 0.0;
    double im = 0.0;
    for (std::size_t j = 0; j < y.size(); ++j) {
        const double a = static_cast<double>(j) * w;
        re = re + std::cos(a) * y[j];
        im = im - std::sin(a) * y[j];
    }
    // Squared magnitude |X_k|^2, with the imaginary square added first.
    return im * im + re * re;
}

// amplitude * cos(2pi * cycles * j / n + phase): an integer cycles puts the tone exactly on bin
// `cycles`, while a fractional one leaks power into neighbouring bins.
Series tone(std::size_t n, double cycles, double amplitude, double phase = 0.0) {
    Series y(n);
    for (std::size_t j = 0; j < n; ++j) {
        y[j] = amplitude * std::cos(kTwoPi * cycles * static_cast<double>(j) / static_cast<double>(n) + phase);
    }
    return y;
}

using Generator = std::function<Series(std::size_t, std::mt19937_64&)>;

// Each generator takes the length and the shared engine, so the series a test sees depend on how
// many draws earlier cases made from that engine.
std::vector<Generator> generators() {
    return {
        [](std::size_t n, std::mt19937_64& g) {  // white noise
            std::normal_distribution<double> normal;
            Series y(n);
            for (double& v : y) v = normal(g);
            return y;
        },
        [](std::size_t n, std::mt19937_64& g) {  // a tone at a random bin, noise and an offset
            std::normal_distribution<double> normal;
            // Bins 1 to n/2, the same range the peak search covers (every_bin starts at k = 1);
            // for n = 4 the tone lands on bin 1 or 2.
            std::uniform_int_distribution<std::size_t> bin(1, n / 2);
            Series y = tone(n, static_cast<double>(bin(g)), 2.0, 0.3);
            // The offset of 5 loads bin 0, which the search skips, so the tone must still win over
            // the noise despite a large DC term.
            for (double& v : y) v += 5.0 + 0.5 * normal(g);
            return y;
        },
        [](std::size_t n, std::mt19937_64& g) {  // random walk: power piles up at the low bins
            std::normal_distribution<double> normal;
            Series y(n);
            double level = 0.0;
            // The running sum is updated first and then stored, so each sample is the walk's level
            // after its own step.
            for (double& v : y) v = level += normal(g);
            return y;
        },
        [](std::size_t n, std::mt19937_64& g) {  // small integers: many exactly representable sums
            std::uniform_int_distribution<int> digit(-3, 3);
            Series y(n);
            for (double& v : y) v = digit(g);
            return y;
        },
        [](std::size_t n, std::mt19937_64& g) {  // a tone between bins, in large units
            // Cycles drawn from [1, n/2) are almost never whole, so the power splits between
            // neighbouring bins and the top two can be close; the 1e7 amplitude keeps those powers
            // large.
            std::uniform_real_distribution<double> cycles(1.0, static_cast<double>(n) / 2.0);
            Series y = tone(n, cycles(g), 1e7);
            return y;
        },
    };
}

// Every length from 4 to 80, then larger ones including powers of two, their neighbours and
// several primes, so both fast and fallback transform sizes are covered.
std::vector<std::size_t> test_lengths() {
    std::vector<std::size_t> lengths;
    for (std::size_t n = 4; n <= 80; ++n) lengths.push_back(n);
    for (std::size_t n : {96, 97, 127, 128, 129, 199, 256, 257, 360, 509, 512, 1000, 1031}) lengths.push_back(n);
    return lengths;
}

// The reference DFT runs in long double with cos/sin tables indexed by (j * k) mod n. Each bin's
// Euclidean error must stay within the reported bound, and the bound itself must be tighter than
// 1e-9 of the l1 norm, which caps every |X_k|.
TEST(ChirpZDft, ErrorStaysWithinItsBound) {
    std::mt19937_64 g(7);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    // 4 * acos(0) gives 2pi at long double precision.
    const long double two_pi = 4.0L * std::acos(0.0L);
    for (std::size_t n : {1, 2, 3, 4, 5, 7, 8, 16, 31, 64, 97, 100, 128, 257, 500, 1024, 1031}) {
        for (int variant = 0; variant < 3; ++variant) {
            Series x(n);
            for (double& v : x) v = unit(g);
            if (variant == 1) {
                // Values land in [0.98, 1.0]: bin 0 dominates and the other bins are tiny, which
                // tests absolute error on small bins under a large sum.
                for (double& v : x) v = 0.99 + 0.01 * v;  // a large offset over a small signal
            } else if (variant == 2) {
                // Scaling by 2^-40 is exact, so only magnitude changes, not the relative pattern.
                for (double& v : x) v = std::ldexp(v, -40);  // small magnitudes
            }
            double abs_sum = 0.0;
            for (double v : x) abs_sum += std::fabs(v);
            // e^{-2 pi i jk/N} in extended precision, from the exact residue jk mod N.
            std::vector<long double> cos_table(n);
            std::vector<long double> sin_table(n);
            for (std::size_t m = 0; m < n; ++m) {
                const long double angle = two_pi * static_cast<long double>(m) / static_cast<long double>(n);
                cos_table[m] = std::cos(angle);
                sin_table[m] = std::sin(angle);
            }
            // All bins, and the half spectrum (a shorter transform).
            for (std::size_t count : {n, n / 2 + 1}) {
                const DftEstimate estimate = chirp_z_dft(x, count);
                ASSERT_EQ(estimate.bins.size(), count);
                ASSERT_TRUE(std::isfinite(estimate.error_bound));
                // The bound must be useful as well as valid; a bound of, say, infinity would pass
                // the ASSERT_LE below but screen nothing.
                EXPECT_LT(estimate.error_bound, 1e-9 * abs_sum) << "bound too loose to screen anything, N " << n;
                for (std::size_t k = 0; k < count; ++k) {
                    long double re = 0.0L;
                    long double im = 0.0L;
                    for (std::size_t j = 0; j < n; ++j) {
                        // Reducing j * k modulo n in integers keeps the angle exact however large
                        // the product grows; at n = 1031 it reaches about a million.
                        re += x[j] * cos_table[(j * k) % n];
                        im -= x[j] * sin_table[(j * k) % n];
                    }
                    const long double error =
                        std::hypot(estimate.bins[k].real() - re, estimate.bins[k].imag() - im);
                    ASSERT_LE(error, estimate.error_bound)
                        << "N " << n << " count " << count << " bin " << k << " variant " << variant;
                }
            }
        }
    }
}

// A count above N is cut to N (9 requested, 5 returned for N = 5), and an empty series yields no
// bins.
TEST(ChirpZDft, KeepsOnlyTheRequestedBins) {
    const Series x = {1.0, 0.0, 0.0, 0.0, 0.0};
    EXPECT_EQ(chirp_z_dft(x, 3).bins.size(), 3U);
    EXPECT_EQ(chirp_z_dft(x, 9).bins.size(), 5U);
    EXPECT_TRUE(chirp_z_dft(Series{}, 3).bins.empty());
}

// The fixed seed makes failures reproducible. long_series counts cases with N >= 64 and screened
// counts those where peak_candidates gave an answer, so the final check requires the screen to
// decide on every long series.
TEST(DominantFrequency, MatchesDirectOnRandomSeries) {
    std::mt19937_64 g(20261216);
    const std::vector<Generator> make = generators();
    int long_series = 0;
    int screened = 0;
    for (std::size_t n : test_lengths()) {
        for (std::size_t i = 0; i < make.size(); ++i) {
            const Series y = make[i](n, g);
            expect_same_as_direct(y, 1.0);
            if (n >= 64) {
                ++long_series;
                // An empty optional means the screen could not decide, and the fast path then has
                // no candidate list to restrict to.
                if (peak_candidates(y)) ++screened;
            }
            // Whatever length the screen runs at, the bins it drops are strictly weaker
            // than the winner, which it keeps.
            const std::optional<std::vector<std::size_t>> candidates = peak_candidates(y);
            if (candidates) {
                const FrequencyPeak direct = dominant_frequency_direct(y, 1.0);
                const std::size_t winner = bin_of(direct, n);
                // The direct winner must survive the screen, or the fast path could not return it.
                EXPECT_TRUE(std::ranges::find(*candidates, winner) != candidates->end())
                    << "N " << n << " generator " << i << " winner " << winner;
                // Every dropped bin in 1..N/2 must be strictly weaker; a dropped bin that tied the
                // winner could shift the earliest-bin tie rule.
                for (std::size_t k = 1; k <= n / 2; ++k) {
                    if (std::ranges::find(*candidates, k) != candidates->end()) continue;
                    EXPECT_LT(bin_power(y, k), direct.power) << "N " << n << " generator " << i << " bin " << k;
                }
            }
        }
    }
    // The comparison above means something only if the screen, not the fallback, decided.
    EXPECT_EQ(screened, long_series);
}

// A 0.1-noise tone at bin 37 must narrow to exactly {37}. Plain noise over 2000 samples, with no
// clear peak, may keep at most three bins.
TEST(DominantFrequency, ScreenKeepsOnlyTheClearPeak) {
    std::mt19937_64 g(3);
    std::normal_distribution<double> normal;
    Series y = tone(1000, 37.0, 1.0);
    for (double& v : y) v += 0.1 * normal(g);
    const auto candidates = peak_candidates(y);
    ASSERT_TRUE(candidates.has_value());
    EXPECT_EQ(*candidates, std::vector<std::size_t>{37});
    expect_same_as_direct(y, 1.0);

    Series noise(2000);
    for (double& v : noise) v = normal(g);
    const auto noise_candidates = peak_candidates(noise);
    ASSERT_TRUE(noise_candidates.has_value());
    EXPECT_LE(noise_candidates->size(), 3U);
    expect_same_as_direct(noise, 1.0);
}

TEST(DominantFrequency, ExactTiesGoToTheEarliestBin) {
    // A unit impulse at t = 0: every bin's direct power is exactly 1.
    Series impulse(100, 0.0);
    impulse[0] = 1.0;
    // All 50 bins tie, so the screen has nothing to separate and returns no list.
    EXPECT_FALSE(peak_candidates(impulse).has_value());
    expect_same_as_direct(impulse, 1.0);
    // Ties go to the earliest bin, bin 1: 1 / 100 gives the double nearest 0.01.
    EXPECT_EQ(dominant_frequency(impulse, 1.0).frequency, 0.01);
    EXPECT_EQ(dominant_frequency(impulse, 1.0).power, 1.0);

    // Impulses at 0 and N/2: the even bins tie at power 4, the odd ones are near 0.
    Series pair(128, 0.0);
    pair[0] = 1.0;
    pair[64] = 1.0;
    expect_same_as_direct(pair, 1.0);
    // Bin k's power is |1 + (-1)^k|^2, which is 4 for even k, so the earliest even bin, 2, wins.
    EXPECT_EQ(dominant_frequency(pair, 1.0).frequency, 2.0 / 128.0);
    EXPECT_EQ(dominant_frequency(pair, 1.0).power, 4.0);

    // Equal tones at bins 2 and 5: their direct powers differ by rounding only.
    Series two_tones = tone(128, 2.0, 1.0);
    const Series fifth = tone(128, 5.0, 1.0);
    for (std::size_t j = 0; j < 128; ++j) two_tones[j] += fifth[j];
    expect_same_as_direct(two_tones, 1.0);
    const std::size_t winner = bin_of(dominant_frequency(two_tones, 1.0), 128);
    // Rounding alone decides between the two bins, so either is accepted as long as it matches the
    // direct result.
    EXPECT_TRUE(winner == 2 || winner == 5);
}

TEST(DominantFrequency, TiesAndNearTiesBuiltByNudgingOneSample) {
    // Equal tones at bins 2 and 5 (powers near 2304, inside one binade). Nudging sample
    // 26, where the two tones have opposite signs, moves the two powers apart by a
    // fraction of an ulp per step: on the way they become exactly equal, and either one
    // leads by a few ulps.
    const std::size_t n = 128;
    Series base = tone(n, 2.0, 0.75);
    const Series fifth = tone(n, 5.0, 0.75);
    for (std::size_t j = 0; j < n; ++j) base[j] += fifth[j];

    int ties = 0;
    int bin2_leads = 0;
    int bin5_leads = 0;
    for (int step = 0; step < 6000 && (ties < 3 || bin2_leads < 3 || bin5_leads < 3); ++step) {
        // m runs 0, -1, 1, -2, 2, and so on, searching outward from the unperturbed series; the
        // loop ends after 6000 steps or once each outcome has been seen three times.
        const int m = (step % 2 == 0) ? step / 2 : -(step + 1) / 2;
        Series y = base;
        y[26] += m * 0x1p-50;
        const double p2 = bin_power(y, 2);
        const double p5 = bin_power(y, 5);
        const bool tie = p2 == p5;
        // One ulp above p2; only pairs within four ulps are checked, and for each such pair the
        // screen must keep both bins and nothing else.
        const double ulp = std::nextafter(p2, kInf) - p2;
        const bool near = std::fabs(p2 - p5) <= 4.0 * ulp;
        if (!near) continue;
        SCOPED_TRACE(m);
        const auto candidates = peak_candidates(y);
        ASSERT_TRUE(candidates.has_value());
        EXPECT_EQ(*candidates, (std::vector<std::size_t>{2, 5}));
        expect_same_as_direct(y, 1.0);
        const std::size_t winner = bin_of(dominant_frequency(y, 1.0), n);
        if (tie) {
            ++ties;
            // An exact tie must go to the earlier bin, 2.
            EXPECT_EQ(winner, 2U);
        } else if (p2 > p5) {
            ++bin2_leads;
            EXPECT_EQ(winner, 2U);
        } else {
            ++bin5_leads;
            EXPECT_EQ(winner, 5U);
        }
    }
    // Fails only if the nudge range never produced an exact tie, which would leave the tie rule
    // untested.
    EXPECT_GE(ties, 1) << "no exact tie met; widen the search";
    EXPECT_GE(bin2_leads, 1);
    EXPECT_GE(bin5_leads, 1);
}

TEST(DominantFrequency, DegenerateSeries) {
    struct Case {
        const char* name;
        Series y;
    };
    Series mixed_zeros(300, 0.0);
    // Every third sample is -0.0 and the rest are +0.0; bit comparison catches any sign leaking
    // into the result.
    for (std::size_t j = 0; j < mixed_zeros.size(); j += 3) mixed_zeros[j] = -0.0;
    Series with_nan = tone(200, 9.0, 1.0);
    with_nan[17] = kNaN;
    Series with_inf = tone(200, 9.0, 1.0);
    with_inf[17] = kInf;
    Series with_both_infs = tone(200, 9.0, 1.0);
    with_both_infs[17] = kInf;
    with_both_infs[90] = -kInf;
    const std::vector<Case> cases = {
        {"constant", Series(257, 3.7)},
        {"constant, short", Series(64, -1.25)},
        {"zeros", Series(500, 0.0)},
        {"signed zeros", mixed_zeros},
        {"NaN sample", with_nan},
        {"inf sample", with_inf},
        {"both infinities", with_both_infs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_same_as_direct(c.y, 1.0);
    }
    // All powers are 0; 0 > -1 takes bin 1, later zeros do not beat it, so the frequency is 1/500
    // and the power is +0.0 exactly.
    EXPECT_EQ(dominant_frequency(Series(500, 0.0), 1.0).frequency, 1.0 / 500.0);
    EXPECT_EQ(bits(dominant_frequency(Series(500, 0.0), 1.0).power), bits(0.0));
    // Every bin's power is NaN, so no > comparison succeeds and the starting power of -1 survives,
    // as in every_bin.
    EXPECT_EQ(dominant_frequency(with_nan, 1.0).power, -1.0);
    // All-zero input still yields a decided list, bin 1, matching the winner above.
    EXPECT_EQ(peak_candidates(Series(500, 0.0)), std::vector<std::size_t>{1});
    EXPECT_FALSE(peak_candidates(Series(257, 3.7)).has_value());
    EXPECT_FALSE(peak_candidates(with_nan).has_value());
}

// Every bin evaluated, no shortcut: the definition the shortcuts for non-finite series
// must reproduce.
FrequencyPeak every_bin(const Series& y, double fs) {
    // Power starts at -1, below any real power, so the first finite bin always replaces it; strict
    // > keeps the earliest bin on ties and never accepts a NaN power.
    FrequencyPeak best{0.0, -1.0};
    for (std::size_t k = 1; k <= y.size() / 2; ++k) {
        const double power = bin_power(y, k);
        // Multiply before dividing: with k = 3, fs = 3.5 and N = 7 this gives 10.5 / 7 = 1.5.
        if (power > best.power) best = {(static_cast<double>(k) * fs) / static_cast<double>(y.size()), power};
    }
    return best;
}

// The specials cover both NaN signs, both infinities, and ±1e308, which is finite but overflows
// once squared. Two specials go in at positions i and (7i + 3) mod n; when these coincide, b
// overwrites a (n = 5, i = 2: 17 mod 5 = 2). Both functions must reproduce every_bin for fs = 1
// and fs = 3.5.
TEST(DominantFrequency, NonFiniteShortcutsMatchEveryBin) {
    std::mt19937_64 g(11);
    std::normal_distribution<double> normal;
    const double specials[] = {kNaN, -kNaN, kInf, -kInf, 1e308, -1e308};
    int cases = 0;
    for (std::size_t n : {4, 5, 7, 8, 13, 16, 31, 64, 100}) {
        for (const double a : specials) {
            for (const double b : specials) {
                for (std::size_t i : {std::size_t{0}, std::size_t{1}, n / 2, n - 1}) {
                    Series y(n);
                    for (double& v : y) v = normal(g);
                    y[i] = a;
                    y[(i * 7 + 3) % n] = b;
                    for (const double fs : {1.0, 3.5}) {
                        const FrequencyPeak expected = every_bin(y, fs);
                        for (const FrequencyPeak got : {dominant_frequency_direct(y, fs), dominant_frequency(y, fs)}) {
                            EXPECT_EQ(bits(got.frequency), bits(expected.frequency)) << "N " << n << " at " << i;
                            EXPECT_EQ(bits(got.power), bits(expected.power)) << "N " << n << " at " << i;
                        }
                        ++cases;
                    }
                }
            }
        }
    }
    // 9 lengths × 6 × 6 specials × 4 positions × 2 rates = 2592 cases; this guards against loops
    // that silently ran nothing.
    EXPECT_GT(cases, 1000);
}

TEST(DominantFrequency, InterruptionStopsTheDirectLoop) {
    // A constant series leaves the screen undecided: every bin is evaluated directly.
    const Series y(4096, 400.0);
    int polls = 0;
    struct Stop {};
    // The callback counts polls and throws on the second; the exception must escape
    // dominant_frequency, and polls must stay at 2, so no poll happens after the throw.
    const Interruption interrupt([&polls] {
        if (++polls == 2) throw Stop{};
    });
    EXPECT_THROW(dominant_frequency(y, 1.0, interrupt), Stop);
    EXPECT_EQ(polls, 2);
    // A default-constructed Interruption must be accepted and must not throw.
    EXPECT_NO_THROW(dominant_frequency(Series(64, 1.0), 1.0, Interruption{}));
}

TEST(DominantFrequency, HugeAndTinyMagnitudes) {
    std::mt19937_64 g(11);
    std::normal_distribution<double> normal;
    // Scales run from 1e300, whose squared powers overflow, down to 5e-324, the smallest
    // subnormal, whose squares underflow to zero.
    for (double scale : {1e300, 1e200, 1e150, 1e-150, 1e-160, 1e-300, 1e-310, 5e-324}) {
        for (std::size_t n : {64, 300}) {
            Series y = tone(n, 7.0, 1.0);
            for (double& v : y) v = scale * (v + 0.3 * normal(g));
            SCOPED_TRACE(scale);
            expect_same_as_direct(y, 1.0);
        }
    }
    // Magnitudes far apart in one series.
    Series spread = tone(256, 11.0, 1.0);
    // Even samples are scaled by 1e300 and odd ones by 1e-300, so any rescaling step must not
    // flush the small half or overflow the large one differently from the direct sum.
    for (std::size_t j = 0; j < spread.size(); ++j) spread[j] *= (j % 2 == 0) ? 1e300 : 1e-300;
    expect_same_as_direct(spread, 1.0);
    // Values the screen's scaling maps to subnormals.
    Series mostly_tiny(256, 0.0);
    // Samples cycle through 0..6 × 1e-310, all subnormal, with a single 1e10 spike at sample 40.
    for (std::size_t j = 0; j < mostly_tiny.size(); ++j) mostly_tiny[j] = 1e-310 * static_cast<double>(j % 7);
    mostly_tiny[40] = 1e10;
    expect_same_as_direct(mostly_tiny, 1.0);
}

TEST(DominantFrequency, SamplingRates) {
    std::mt19937_64 g(5);
    std::normal_distribution<double> normal;
    Series y = tone(360, 30.0, 1.0);
    for (double& v : y) v += 0.2 * normal(g);
    // Rates include zero, negatives, infinities, NaN and subnormals; whatever the direct path
    // returns for each, the fast path must match it bit for bit.
    for (double fs : {1.0, 2.0, 12.0, 0.1, 1e-300, 1e300, 5e-324, kInf, 0.0, -0.0, -1.0, -kInf, kNaN}) {
        SCOPED_TRACE(fs);
        expect_same_as_direct(y, fs);
    }
    // Bin 30 at fs = 12 gives (30 * 12) / 360 = 1.0, computed in the same order as every_bin.
    EXPECT_EQ(dominant_frequency(y, 12.0).frequency, (30.0 * 12.0) / 360.0);
    // A negative rate yields zero frequency and zero power here, not a negated frequency.
    EXPECT_EQ(dominant_frequency(y, -1.0).frequency, 0.0);
    EXPECT_EQ(dominant_frequency(y, -1.0).power, 0.0);
    EXPECT_TRUE(std::isnan(dominant_frequency(y, kNaN).frequency));
}

TEST(DominantFrequency, ShortSeries) {
    // Lengths 0, 1 and 3 give {0, 0}, not the {0, -1} starting point that every_bin uses.
    for (const Series& y : {Series{}, Series{1.0}, Series{1.0, 2.0, 3.0}}) {
        const FrequencyPeak peak = dominant_frequency(y, 1.0);
        EXPECT_EQ(peak.frequency, 0.0);
        EXPECT_EQ(peak.power, 0.0);
    }
    // y = sin(2 pi 8 j / 64): bin 8.
    Series y(64);
    for (std::size_t j = 0; j < 64; ++j) y[j] = std::sin(kTwoPi * 8.0 * static_cast<double>(j) / 64.0);
    // 8 / 64 = 0.125 at fs = 1, doubling to 0.25 at fs = 2.
    EXPECT_EQ(dominant_frequency(y, 1.0).frequency, 0.125);
    EXPECT_EQ(dominant_frequency(y, 2.0).frequency, 0.25);
    expect_same_as_direct(y, 1.0);
}

}  // namespace
}  // namespace quorel
