// Exponential smoothing in state-space form, the non-seasonal models of Hyndman, Koehler,
// Ord and Snyder (2008): ETS(A,N,N), (A,A,N), (A,Ad,N) and their multiplicative-error forms
// (M,N,N), (M,A,N), (M,Ad,N). Filtering, the likelihood, the fit of smoothing parameters and
// initial states, the choice among models by an information criterion, forecast means and
// variances, and all of it over many series in one call.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "linalg/buffer.hpp"
#include "linalg/interrupt.hpp"

namespace quorel {

enum class EtsError : std::uint8_t { additive, multiplicative };
enum class EtsTrend : std::uint8_t { none, additive, damped };

struct EtsModel {
    EtsError error = EtsError::additive;
    EtsTrend trend = EtsTrend::none;
    bool operator==(const EtsModel&) const = default;
};

// "ANN", "AAN", "AAdN", "MNN", "MAN" or "MAdN" (error, trend, season); anything else
// throws std::invalid_argument naming the models there are.
EtsModel ets_model(std::string_view name);
std::string ets_model_name(EtsModel model);
// The states: the level, and the slope for a model with a trend.
std::size_t ets_state_count(EtsModel model);
// The fitted parameters: the smoothing parameters and the initial states (2, 4 or 5).
std::size_t ets_parameter_count(EtsModel model);

// The candidates of the automatic choice, in the order that settles ties (the first of
// equal criteria wins): additive errors before multiplicative, no trend, damped, linear.
inline constexpr EtsModel kEtsCandidates[] = {
    {EtsError::additive, EtsTrend::none},       {EtsError::additive, EtsTrend::damped},
    {EtsError::additive, EtsTrend::additive},   {EtsError::multiplicative, EtsTrend::none},
    {EtsError::multiplicative, EtsTrend::damped}, {EtsError::multiplicative, EtsTrend::additive},
};

// Smoothing parameters and initial states; NaN for those the model does not have (beta and
// slope without a trend, phi without damping).
struct EtsParameters {
    static constexpr double kAbsent = std::numeric_limits<double>::quiet_NaN();
    double alpha = kAbsent;
    double beta = kAbsent;
    double phi = kAbsent;
    double level = kAbsent;
    double slope = kAbsent;
};

// The usual region of the parameters (both ends included): 1e-4 <= alpha <= 0.9999,
// 1e-4 <= beta <= min(0.9999, alpha), 0.8 <= phi <= 0.98, intersected with the admissible
// region (forecasts that forget the distant past).
bool ets_parameters_allowed(EtsModel model, const EtsParameters& p);

// The one-step filter of a series for given parameters and initial states.
struct EtsFilter {
    Series states;     // (n + 1) rows of ets_state_count values: row t holds the states after t values
    Series fitted;     // one-step forecasts
    Series residuals;  // y - fitted for additive errors, (y - fitted) / fitted for multiplicative
    // The log-likelihood concentrated over the noise variance, without the terms that do not
    // depend on the parameters: -n/2 log(sum e^2) (minus sum log|fitted| for multiplicative
    // errors). The full Gaussian log-likelihood adds -n/2 (1 + log(2 pi / n)).
    double loglik = 0.0;
};
EtsFilter ets_filter(std::span<const double> y, EtsModel model, const EtsParameters& p);

enum class EtsCriterion : std::uint8_t { aicc, aic, bic };
EtsCriterion ets_criterion(std::string_view name);  // "aicc", "aic" or "bic"

struct EtsFitSettings {
    // Function evaluations per Nelder-Mead search.
    std::int64_t max_evaluations = 2000;
    // Searches run one after another, each from the best point of the last; the fit ends
    // earlier when a search improves the likelihood by less than the searches' own tolerance.
    std::int64_t restarts = 2;
};

struct EtsFit {
    EtsModel model;
    EtsParameters parameters;
    double loglik = 0.0;  // as in EtsFilter
    double aic = 0.0;     // -2 loglik + 2 (k + 1), k = ets_parameter_count (the +1 counts the noise variance)
    double aicc = 0.0;    // aic + 2 (k + 1)(k + 2) / (n - k - 2)
    double bic = 0.0;     // -2 loglik + log(n) (k + 1)
    double sigma2 = 0.0;  // sum of squared residuals / (n - k)
    double last_level = 0.0;
    double last_slope = 0.0;  // 0 without a trend
    std::int64_t evaluations = 0;
    bool converged = false;
};

// Why a model cannot be fitted to a series, or an empty string when it can: a NaN or an
// infinity, fewer than k + 5 values (k = ets_parameter_count), or a value <= 0 for a
// multiplicative-error model.
std::string ets_unfit_reason(std::span<const double> y, EtsModel model);

// The parameters and initial states of maximum likelihood in the region of
// ets_parameters_allowed, by Nelder-Mead searches. For additive errors the search runs over
// the smoothing parameters alone, from the best point of a coarse grid, each point valued at
// its least-squares initial states (the likelihood's maximum over them); for multiplicative
// errors over every parameter, from the fit of the additive-error model with the same trend
// (the initial states first). Throws std::invalid_argument with ets_unfit_reason, or when the
// likelihood cannot be evaluated at the start (a multiplicative model whose first forecasts are
// zero).
EtsFit ets_fit(std::span<const double> y, EtsModel model, const EtsFitSettings& settings = {},
               const Interruption& interrupt = {});

// The candidate with the smallest criterion among those that can be fitted; ties go to the
// earlier candidate. Throws std::invalid_argument when none can.
EtsFit ets_select(std::span<const double> y, std::span<const EtsModel> candidates, EtsCriterion criterion,
                  const EtsFitSettings& settings = {}, const Interruption& interrupt = {});

// Forecast means and variances h = 1..horizon steps past the states (level, slope): the
// analytic formulas of Hyndman et al. (2008), class 1 for additive errors and class 2 for
// multiplicative errors (exact for these non-seasonal models).
struct EtsForecast {
    Series mean;
    Series variance;
};
EtsForecast ets_forecast(EtsModel model, const EtsParameters& p, double level, double slope, double sigma2,
                         std::size_t horizon);

// Many series laid end to end (series i is values[offsets[i], offsets[i + 1])), each chosen
// and fitted as ets_select chooses it and forecast `horizon` steps. Per series i:
// chosen[i] is the position of its model in `candidates` (-1 when none could be fitted,
// every other value NaN); parameters[5 i ...] alpha, beta, phi, level, slope;
// statistics[5 i ...] loglik, aic, aicc, bic, sigma2; states[2 i ...] the last level and
// slope; mean and variance[horizon i ...] the forecast.
struct EtsRows {
    std::span<std::int64_t> chosen;
    std::span<double> parameters;
    std::span<double> statistics;
    std::span<double> states;
    std::span<double> mean;
    std::span<double> variance;
};
inline constexpr std::size_t kEtsRowParameters = 5;
inline constexpr std::size_t kEtsRowStatistics = 5;
inline constexpr std::size_t kEtsRowStates = 2;

// Returns the positions of the series that could not be fitted.
std::vector<std::size_t> ets_rows(std::span<const double> values, std::span<const std::int64_t> offsets,
                                  std::span<const EtsModel> candidates, EtsCriterion criterion, std::size_t horizon,
                                  const EtsRows& out, const EtsFitSettings& settings = {},
                                  const Interruption& interrupt = {});

}  // namespace quorel
