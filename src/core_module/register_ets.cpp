// Bindings of exponential smoothing: the filter for given parameters, the fit (one model, or
// the choice among several), forecasts from given states, and many series in one call.
// Arguments are converted before the interpreter lock is released.
#include <cmath>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "core_module/bindings.hpp"
#include "kernels/ets.hpp"
#include "module/intake.hpp"

namespace quorel {

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

using IndexArray = py::array_t<std::int64_t, kIntakeFlags>;

// Rejects an empty list, then converts each name with ets_model, keeping the caller's order. The
// positions ets_rows reports in "model" index into this order.
std::vector<EtsModel> models_of(const std::vector<std::string>& names) {
    if (names.empty()) throw std::invalid_argument("models must name at least one model.");
    std::vector<EtsModel> models;
    models.reserve(names.size());
    for (const std::string& name : names) models.push_back(ets_model(name));
    return models;
}

// Checks the ranges before building the settings: max_evaluations must be at least 1 and restarts
// at least 0. For example, max_evaluations = 0 throws, and restarts = 0 is accepted.
EtsFitSettings settings_of(std::int64_t max_evaluations, std::int64_t restarts) {
    if (max_evaluations < 1) {
        throw std::invalid_argument("max_evaluations must be at least 1; got " + std::to_string(max_evaluations) + ".");
    }
    if (restarts < 0) throw std::invalid_argument("restarts must be at least 0; got " + std::to_string(restarts) + ".");
    EtsFitSettings settings;
    settings.max_evaluations = max_evaluations;
    settings.restarts = restarts;
    return settings;
}

// The sign is checked before the cast. Without it, a horizon of -1 would turn into the largest
// size_t, and that count would size the forecast and, in ets_rows, the output buffers.
std::size_t horizon_of(std::int64_t horizon) {
    if (horizon < 0) throw std::invalid_argument("horizon must be at least 0; got " + std::to_string(horizon) + ".");
    return static_cast<std::size_t>(horizon);
}

// Fills every field, including parameters the model may not use. Those arrive as NaN from the
// keyword defaults and are ignored by require_parameters.
EtsParameters parameters_of(double alpha, double beta, double phi, double level, double slope) {
    EtsParameters p;
    p.alpha = alpha;
    p.beta = beta;
    p.phi = phi;
    p.level = level;
    p.slope = slope;
    return p;
}

// The parameters a model has must be numbers; those it has not are ignored.
void require_parameters(EtsModel model, const EtsParameters& p) {
    // Each entry is true when the parameter is finite or the model has no use for it. A model
    // without trend passes with NaN beta and slope. A damped trend also needs phi. alpha and level
    // are always required. Only the first failing name, in table order, is reported.
    const bool trend = model.trend != EtsTrend::none;
    const std::pair<const char*, bool> needed[] = {
        {"alpha", std::isfinite(p.alpha)},
        {"beta", !trend || std::isfinite(p.beta)},
        {"phi", model.trend != EtsTrend::damped || std::isfinite(p.phi)},
        {"level", std::isfinite(p.level)},
        {"slope", !trend || std::isfinite(p.slope)},
    };
    for (const auto& [name, ok] : needed) {
        if (!ok) {
            throw std::invalid_argument(std::string(name) + " must be a finite number for ETS model \"" +
                                        ets_model_name(model) + "\".");
        }
    }
}

// States come back flat, k values per row, and are shaped (rows, k), with rows = size / k. For
// example, a trended model (k = 2) filtered over 10 samples returns 22 values, shaped (11, 2): the
// initial state plus one row per sample.
py::array_t<double> state_rows(Series&& states, EtsModel model) {
    const auto k = static_cast<py::ssize_t>(ets_state_count(model));
    const auto rows = static_cast<py::ssize_t>(states.size()) / k;
    return array_from_values(std::move(states), {rows, k});
}

// The model name and parameters are checked with the lock held, so a bad call raises before any
// work. The filter receives no interruption handle.
py::dict ets_filter_binding(const DoubleArray& y, const std::string& model_name, double alpha, double beta, double phi,
                            double level, double slope) {
    const EtsModel model = ets_model(model_name);
    const EtsParameters p = parameters_of(alpha, beta, phi, level, slope);
    require_parameters(model, p);
    const std::span<const double> values = series_view(y);
    EtsFilter r;
    {
        py::gil_scoped_release unlocked;
        r = ets_filter(values, model, p);
    }
    py::dict result;
    result["states"] = state_rows(std::move(r.states), model);
    result["fitted"] = array_from_series(std::move(r.fitted));
    result["residuals"] = array_from_series(std::move(r.residuals));
    result["loglik"] = r.loglik;
    return result;
}

// The criterion is parsed and the settings checked even when only one model is named, in which
// case the criterion is not used. The fit, the filter at the fitted parameters and the forecast
// all run in one unlocked block, so the lock is taken back only once.
py::dict ets_fit_binding(const DoubleArray& y, const std::vector<std::string>& model_names, const std::string& criterion_name,
                         std::int64_t horizon, std::int64_t max_evaluations, std::int64_t restarts) {
    const std::vector<EtsModel> models = models_of(model_names);
    const EtsCriterion criterion = ets_criterion(criterion_name);
    const EtsFitSettings settings = settings_of(max_evaluations, restarts);
    const std::size_t steps = horizon_of(horizon);
    const std::span<const double> values = series_view(y);
    EtsFit fit;
    EtsFilter filtered;
    EtsForecast forecast;
    const Interruption interrupt = interruption_without_lock();
    {
        py::gil_scoped_release unlocked;
        // With a single model, ets_fit fits it directly. With several, ets_select fits them and
        // picks the model by the criterion.
        fit = models.size() == 1 ? ets_fit(values, models.front(), settings, interrupt)
                                 : ets_select(values, models, criterion, settings, interrupt);
        // The fit result carries no fitted values or states, so the filter is rerun at the chosen
        // model and parameters to produce them.
        filtered = ets_filter(values, fit.model, fit.parameters);
        // The forecast starts from the fit's last level and slope, not from the initial states in
        // fit.parameters.
        forecast = ets_forecast(fit.model, fit.parameters, fit.last_level, fit.last_slope, fit.sigma2, steps);
    }
    const EtsParameters& p = fit.parameters;
    py::dict result;
    result["model"] = ets_model_name(fit.model);
    result["alpha"] = p.alpha;
    result["beta"] = p.beta;
    result["phi"] = p.phi;
    result["level"] = p.level;
    result["slope"] = p.slope;
    result["loglik"] = fit.loglik;
    result["aic"] = fit.aic;
    result["aicc"] = fit.aicc;
    result["bic"] = fit.bic;
    result["sigma2"] = fit.sigma2;
    result["evaluations"] = fit.evaluations;
    result["converged"] = fit.converged;
    result["states"] = state_rows(std::move(filtered.states), fit.model);
    result["fitted"] = array_from_series(std::move(filtered.fitted));
    result["residuals"] = array_from_series(std::move(filtered.residuals));
    result["mean"] = array_from_series(std::move(forecast.mean));
    result["variance"] = array_from_series(std::move(forecast.variance));
    return result;
}

// Unlike ets_fit, nothing is estimated here: the model, parameters, states and sigma2 all come
// from the caller.
py::dict ets_forecast_binding(const std::string& model_name, double alpha, double beta, double phi, double level,
                              double slope, double sigma2, std::int64_t horizon) {
    const EtsModel model = ets_model(model_name);
    const EtsParameters p = parameters_of(alpha, beta, phi, level, slope);
    require_parameters(model, p);
    // The negated comparison also rejects NaN, because any comparison with NaN is false. isfinite
    // then rejects +infinity. So -1, NaN and inf all throw, while 0 is accepted.
    if (!(sigma2 >= 0.0) || !std::isfinite(sigma2)) {
        throw std::invalid_argument("sigma2 must be a finite number >= 0; got " + std::to_string(sigma2) + ".");
    }
    const std::size_t steps = horizon_of(horizon);
    EtsForecast r;
    {
        py::gil_scoped_release unlocked;
        // level and slope are passed twice, inside p and as the starting states, with the same
        // values in both places.
        r = ets_forecast(model, p, level, slope, sigma2, steps);
    }
    py::dict result;
    result["mean"] = array_from_series(std::move(r.mean));
    result["variance"] = array_from_series(std::move(r.variance));
    return result;
}

// Fits many series in one call. All outputs are allocated here, with the lock held, and filled by
// ets_rows in place.
py::dict ets_rows_binding(const DoubleArray& values, const IndexArray& offsets, const std::vector<std::string>& model_names,
                          const std::string& criterion_name, std::int64_t horizon, std::int64_t max_evaluations,
                          std::int64_t restarts) {
    if (values.ndim() != 1) throw std::invalid_argument("values must be one-dimensional.");
    if (offsets.ndim() != 1) throw std::invalid_argument("offsets must be one-dimensional.");
    // A single offset is accepted and describes zero series, whose outputs are empty arrays. An
    // empty offsets array is rejected, since count = size - 1 would wrap around.
    if (offsets.shape(0) == 0) throw std::invalid_argument("offsets must hold at least one value (0).");
    const std::vector<EtsModel> models = models_of(model_names);
    const EtsCriterion criterion = ets_criterion(criterion_name);
    const EtsFitSettings settings = settings_of(max_evaluations, restarts);
    const std::size_t steps = horizon_of(horizon);
    const std::span<const double> value_view{values.data(), static_cast<std::size_t>(values.shape(0))};
    const std::span<const std::int64_t> offset_view{offsets.data(), static_cast<std::size_t>(offsets.shape(0))};
    // For example, offsets [0, 5, 12] give count = 2 series, spanning values[0:5] and
    // values[5:12].
    const std::size_t count = offset_view.size() - 1;
    Buffer<std::int64_t> chosen = output_buffer<std::int64_t>(count);
    // Each size is count times a per-row width. checked_mul is used for these products so that a
    // large count or horizon is not sized by a silently wrapped product.
    Series parameters = output_buffer<double>(checked_mul(count, kEtsRowParameters));
    Series statistics = output_buffer<double>(checked_mul(count, kEtsRowStatistics));
    Series states = output_buffer<double>(checked_mul(count, kEtsRowStates));
    Series mean = output_buffer<double>(checked_mul(count, steps));
    Series variance = output_buffer<double>(checked_mul(count, steps));
    // rows bundles the six buffers that the kernel writes into.
    const EtsRows rows{chosen, parameters, statistics, states, mean, variance};
    std::vector<std::size_t> failed;
    const Interruption interrupt = interruption_without_lock();
    {
        py::gil_scoped_release unlocked;
        failed = ets_rows(value_view, offset_view, models, criterion, steps, rows, settings, interrupt);
    }
    // Each buffer is shaped with one row per series. For example, count = 2 and horizon = 3 give
    // mean and variance of shape (2, 3). A horizon of 0 gives (2, 0).
    const auto s = static_cast<py::ssize_t>(count);
    py::dict result;
    result["model"] = array_from_values<std::int64_t>(std::move(chosen), {s});
    result["parameters"] = array_from_values(std::move(parameters), {s, static_cast<py::ssize_t>(kEtsRowParameters)});
    result["statistics"] = array_from_values(std::move(statistics), {s, static_cast<py::ssize_t>(kEtsRowStatistics)});
    result["states"] = array_from_values(std::move(states), {s, static_cast<py::ssize_t>(kEtsRowStates)});
    result["mean"] = array_from_values(std::move(mean), {s, static_cast<py::ssize_t>(steps)});
    result["variance"] = array_from_values(std::move(variance), {s, static_cast<py::ssize_t>(steps)});
    result["failed"] = py::cast(failed);
    return result;
}

constexpr const char* kFilterDoc = R"(The exponential-smoothing filter of y for given parameters and initial states.

model is "ANN", "AAN", "AAdN", "MNN", "MAN" or "MAdN"; beta, phi and slope are ignored by
models without them. Returns "states" ((len(y) + 1, k): row t the level [and slope] after t
values), "fitted" (one-step forecasts), "residuals" (y - fitted, or (y - fitted) / fitted for
multiplicative errors) and "loglik".)";

constexpr const char* kFitDoc = R"(The maximum-likelihood fit of one model, or the choice among several.

With one name in models, that model is fitted (ValueError saying why it cannot be); with
several, each that can be fitted is, and the smallest criterion ("aicc", "aic" or "bic")
wins. Returns the model's name, its parameters, the criteria, sigma2, the filter at the
fitted parameters and the forecast mean and variance for 1..horizon steps.)";

constexpr const char* kForecastDoc = R"(Forecast means and variances 1..horizon steps past the states (level, slope).)";

constexpr const char* kRowsDoc = R"(Many series laid end to end, each chosen, fitted and forecast as ets_fit does alone.

Series i is values[offsets[i]:offsets[i + 1]]. Returns "model" (position in models, -1 when
none can be fitted), "parameters" (alpha, beta, phi, level, slope per row), "statistics"
(loglik, aic, aicc, bic, sigma2), "states" (the last level and slope), "mean" and "variance"
(horizon per row), and "failed" (the positions of the series with model -1, whose values are NaN).)";

}  // namespace

// Parameters after the model are keyword-only. alpha and level have no default, so they must
// always be named. beta, phi and slope default to NaN, so models without them can leave them out,
// and require_parameters rejects the omission for models that use them.
void register_ets(py::module_& m) {
    const double nan = std::nan("");
    m.def("ets_filter", &ets_filter_binding, "y"_a, "model"_a, py::kw_only(), "alpha"_a, "beta"_a = nan, "phi"_a = nan, "level"_a,
          "slope"_a = nan, kFilterDoc);
    // ets_fit and ets_rows share the same defaults: criterion "aicc", no forecast, 2000
    // evaluations and 2 restarts.
    m.def("ets_fit", &ets_fit_binding, "y"_a, "models"_a, "criterion"_a = "aicc", "horizon"_a = 0,
          "max_evaluations"_a = 2000, "restarts"_a = 2, kFitDoc);
    m.def("ets_forecast", &ets_forecast_binding, "model"_a, py::kw_only(), "alpha"_a, "beta"_a = nan, "phi"_a = nan, "level"_a,
          "slope"_a = nan, "sigma2"_a, "horizon"_a, kForecastDoc);
    m.def("ets_rows", &ets_rows_binding, "values"_a, "offsets"_a, "models"_a, "criterion"_a = "aicc", "horizon"_a = 0,
          "max_evaluations"_a = 2000, "restarts"_a = 2, kRowsDoc);
}

}  // namespace quorel
