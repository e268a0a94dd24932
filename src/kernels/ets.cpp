#include "kernels/ets.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <stdexcept>

#include "linalg/nelder_mead.hpp"

namespace quorel {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The usual bounds of the smoothing parameters and of the damping.
constexpr double kLowerSmoothing = 1e-4;
constexpr double kUpperSmoothing = 0.9999;
constexpr double kLowerPhi = 0.8;
constexpr double kUpperPhi = 0.98;
// -2 loglik added per unit a searched smoothing parameter lies outside its bounds.
constexpr double kOutsidePenalty = 1.0;

bool has_trend(EtsModel model) { return model.trend != EtsTrend::none; }
bool is_damped(EtsModel model) { return model.trend == EtsTrend::damped; }
bool is_multiplicative(EtsModel model) { return model.error == EtsError::multiplicative; }

// The parameters the filter runs with: beta 0 and phi 1 where the model has none.
struct Smoothing {
    double alpha;
    double beta;
    double phi;
};

Smoothing smoothing_of(EtsModel model, const EtsParameters& p) {
    return {p.alpha, has_trend(model) ? p.beta : 0.0, is_damped(model) ? p.phi : 1.0};
}

struct PassTotals {
    double minus_twice_loglik;  // n log(sum e^2) (+ 2 sum log|fitted| for multiplicative errors)
    double sum_squares;
    double level;
    double slope;
};

// One pass of the filter from (level, slope). With Store, the states after each value, the
// one-step forecasts and the residuals are written out.
//
// The recursions, the same for both error forms (which differ only in how e is measured):
// f_t = l + phi b, l_t = f_t + alpha (y_t - f_t), b_t = phi b + beta (y_t - f_t). The next
// forecast is carried as f_{t+1} = (1 - alpha - phi beta) f_t + [(alpha + phi beta) y_t +
// phi^2 b_{t-1}], whose bracket does not wait for f_t: each value costs two dependent operations
// on the forecast instead of the nine of computing the states first, which is most of a
// fit's time. The states are computed beside it from the same forecasts.
template <bool Store>
PassTotals filter_pass(std::span<const double> y, EtsModel model, const Smoothing& s, double level, double slope,
                       double* states, double* fitted, double* residuals) {
    const bool trend = has_trend(model);
    const bool multiplicative = is_multiplicative(model);
    const std::size_t k = trend ? 2 : 1;
    double l = level;
    double b = trend ? slope : 0.0;
    const double phi = trend ? s.phi : 0.0;
    const double beta = trend ? s.beta : 0.0;
    const double gain = s.alpha + phi * beta;  // of y_t in f_{t+1}
    const double keep = 1.0 - gain;            // of f_t in f_{t+1}
    const double phi2 = phi * phi;
    double sum_squares = 0.0;
    // sum log|f| as the logarithm of a running product, its binary exponent taken out
    // whenever the product leaves [2^-512, 2^512]: one logarithm per pass instead of one
    // per value. A factor that could push the product out of range by itself goes to the
    // sum directly.
    double sum_log_forecasts = 0.0;
    double product = 1.0;
    std::int64_t exponent = 0;
    if constexpr (Store) {
        states[0] = l;
        if (trend) states[1] = b;
    }
    double forecast = trend ? l + phi * b : l;
    for (std::size_t t = 0; t < y.size(); ++t) {
        const double f = forecast;
        const double error = y[t] - f;
        forecast = keep * f + (gain * y[t] + phi2 * b);
        const double e = multiplicative ? error / f : error;
        l = f + s.alpha * error;
        if (trend) b = phi * b + beta * error;
        sum_squares += e * e;
        if (multiplicative) {
            const double size = std::fabs(f);
            if (size > 0x1p-256 && size < 0x1p256) {
                product *= size;
                if (!(product > 0x1p-512 && product < 0x1p512)) {
                    int binary = 0;
                    product = std::frexp(product, &binary);
                    exponent += binary;
                }
            } else {
                sum_log_forecasts += std::log(size);
            }
        }
        if constexpr (Store) {
            fitted[t] = f;
            residuals[t] = e;
            states[(t + 1) * k] = l;
            if (trend) states[(t + 1) * k + 1] = b;
        }
    }
    double minus_twice = static_cast<double>(y.size()) * std::log(sum_squares);
    if (multiplicative) {
        sum_log_forecasts += std::log(product) + static_cast<double>(exponent) * std::numbers::ln2;
        minus_twice += 2.0 * sum_log_forecasts;
    }
    return {minus_twice, sum_squares, l, trend ? b : 0.0};
}

// The heuristic initial states: the mean of the first (up to) ten values without a trend, the
// least-squares line through them with one (its value at time 0 and its slope).
void initial_states(std::span<const double> y, EtsModel model, double& level, double& slope) {
    const std::size_t m = std::min<std::size_t>(10, y.size());
    double mean_y = 0.0;
    for (std::size_t t = 0; t < m; ++t) mean_y += y[t];
    mean_y /= static_cast<double>(m);
    if (!has_trend(model)) {
        level = mean_y;
        slope = kNaN;
        return;
    }
    const double mean_x = (static_cast<double>(m) + 1.0) / 2.0;  // times 1..m
    double sxy = 0.0;
    double sxx = 0.0;
    for (std::size_t t = 0; t < m; ++t) {
        const double dx = static_cast<double>(t + 1) - mean_x;
        sxy += dx * (y[t] - mean_y);
        sxx += dx * dx;
    }
    slope = sxx > 0.0 ? sxy / sxx : 0.0;
    level = mean_y - slope * mean_x;
    // A multiplicative model's first forecast l + b must not be zero.
    if (std::fabs(level + slope) < 1e-8) {
        level *= 1.0 + 1e-3;
        slope *= 1.0 + 1e-3;
    }
}

// The searched vectors. The smoothing parameters are alpha, [beta / alpha], [phi]: beta is
// searched as a fraction of alpha, so that its bound beta <= alpha is a bound of one
// coordinate, which the search handles well (optima on it are common). The full vector adds
// level / scale, [slope / scale]: measuring the states in units of the series' scale makes the
// fit independent of the data's units and gives every coordinate a step of comparable size.
struct Layout {
    EtsModel model;
    double scale;

    std::vector<double> pack_smoothing(const EtsParameters& p) const {
        std::vector<double> x{p.alpha};
        if (has_trend(model)) x.push_back(p.beta / p.alpha);
        if (is_damped(model)) x.push_back(p.phi);
        return x;
    }

    // The states are taken from `states`.
    EtsParameters unpack_smoothing(std::span<const double> x, const EtsParameters& states) const {
        EtsParameters p = states;
        std::size_t i = 0;
        p.alpha = x[i++];
        if (has_trend(model)) p.beta = x[i++] * p.alpha;
        if (is_damped(model)) p.phi = x[i++];
        return p;
    }

    std::vector<double> pack(const EtsParameters& p) const {
        std::vector<double> x = pack_smoothing(p);
        x.push_back(p.level / scale);
        if (has_trend(model)) x.push_back(p.slope / scale);
        return x;
    }

    EtsParameters unpack(std::span<const double> x) const {
        const std::size_t smoothing = x.size() - ets_state_count(model);
        EtsParameters p = unpack_smoothing(x.first(smoothing), {});
        p.level = x[smoothing] * scale;
        if (has_trend(model)) p.slope = x[smoothing + 1] * scale;
        return p;
    }
};

double series_scale(std::span<const double> y) {
    const std::size_t m = std::min<std::size_t>(10, y.size());
    double scale = 0.0;
    for (std::size_t t = 0; t < m; ++t) scale += std::fabs(y[t]);
    scale /= static_cast<double>(m);
    if (scale > 0.0) return scale;
    for (const double v : y) scale = std::max(scale, std::fabs(v));
    return scale > 0.0 ? scale : 1.0;
}

// -2 loglik, bounded and cleaned as the search needs it: +inf where it is not a number, and
// no lower than -1e10 (a perfect fit would otherwise be -inf).
double bounded(double value) {
    if (value < -1e10) value = -1e10;
    if (std::isnan(value)) value = kInf;
    return value;
}

// What the full search minimises: -2 loglik, +inf outside the allowed region.
double objective(std::span<const double> y, EtsModel model, const EtsParameters& p) {
    if (!ets_parameters_allowed(model, p)) return kInf;
    const Smoothing s = smoothing_of(model, p);
    return bounded(filter_pass<false>(y, model, s, p.level, p.slope, nullptr, nullptr, nullptr).minus_twice_loglik);
}

// The initial states that minimise the sum of squared residuals of an additive-error model
// for given smoothing parameters; (level, slope) come in as reference states and go out as the
// minimising ones. Returns that sum of squares.
//
// For given (alpha, beta, phi) the filter is linear in the initial states: with x_t the states,
// f_t = w'x_{t-1} and x_t = F x_{t-1} + g (y_t - f_t), so x_t = D x_{t-1} + g y_t with
// D = F - g w'. Moving the initial states by d moves every forecast by u_t'd, u_t' = w'D^(t-1),
// whatever the data: the residuals are e_t - u_t'd, with e_t those from the reference states,
// and the best d solves the 1x1 or 2x2 normal equations (sum u_t u_t') d = sum u_t e_t, with
// u_{t+1}' = u_t' D computed beside the reference pass. In the admissible region D's
// eigenvalues lie inside the unit circle, so u_t dies out; it is set to zero once negligible
// (below 1e-200 against u_1 = (1, phi); later values are at most a bounded multiple of it),
// so never subnormal. Sums run over t in increasing order.
//
// The minimum is sum e_t^2 - d'(sum u_t e_t); that difference loses digits when it is far
// below sum e_t^2 (the reference states far from the best), so below a millionth of it the
// filter runs again from the new states instead.
template <bool Trend>
double least_squares_states(std::span<const double> y, EtsModel model, const Smoothing& s, double& level,
                            double& slope) {
    constexpr bool trend = Trend;
    const double phi = trend ? s.phi : 0.0;
    const double beta = trend ? s.beta : 0.0;
    const double gain = s.alpha + phi * beta;
    const double keep = 1.0 - gain;
    const double phi2 = phi * phi;
    // D = [[1 - alpha, phi (1 - alpha)], [-beta, phi (1 - beta)]]
    const double d11 = 1.0 - s.alpha;
    const double d12 = phi * (1.0 - s.alpha);
    const double d21 = -beta;
    const double d22 = phi * (1.0 - beta);
    double b = trend ? slope : 0.0;
    double forecast = trend ? level + phi * b : level;
    // (u, v) = w'D^(t-1): the forecast's response to a unit initial level and slope
    double u = 1.0;
    double v = phi;
    double sll = 0.0;
    double slb = 0.0;
    double sbb = 0.0;
    double rl = 0.0;
    double rb = 0.0;
    double see = 0.0;
    // The responses are checked for negligibility once every 16 values: in the allowed region
    // (1 - alpha, 1 - beta >= 1e-4) a step shrinks them by a factor of the order of 1e-4 at
    // most, so from above 1e-200 they stay far above the subnormal numbers (2e-308) for 16
    // steps. (Subnormal values would only be slow, not wrong.)
    for (std::size_t block = 0; block < y.size(); block += 16) {
        const std::size_t end = std::min(y.size(), block + 16);
        for (std::size_t t = block; t < end; ++t) {
            const double f = forecast;
            const double error = y[t] - f;
            forecast = keep * f + (gain * y[t] + phi2 * b);
            see += error * error;
            sll += u * u;
            rl += u * error;
            if constexpr (Trend) {
                b = phi * b + beta * error;
                slb += u * v;
                sbb += v * v;
                rb += v * error;
                const double next_u = u * d11 + v * d21;
                v = u * d12 + v * d22;
                u = next_u;
            } else {
                u *= d11;
            }
        }
        if (std::fabs(u) + std::fabs(v) < 1e-200) u = v = 0.0;
    }
    // sll >= 1 (u_1 has a unit level); without a trend, or when the slope's column is
    // (numerically) a multiple of the level's, only the level moves.
    double dl = rl / sll;
    double db = 0.0;
    if (trend) {
        const double schur = sbb - slb * (slb / sll);
        if (schur > 1e-12 * sbb) {
            db = (rb - slb * (rl / sll)) / schur;
            dl = (rl - slb * db) / sll;
        }
    }
    level += dl;
    if (trend) slope += db;
    const double reduction = trend ? dl * rl + db * rb : dl * rl;
    const double sum_squares = see - reduction;
    if (sum_squares > 1e-6 * see) return sum_squares;
    return filter_pass<false>(y, model, s, level, slope, nullptr, nullptr, nullptr).sum_squares;
}

// The objective over the smoothing parameters alone of an additive-error model: -2 loglik at
// the least-squares initial states (written to p), the profile likelihood.
double concentrated_objective(std::span<const double> y, EtsModel model, EtsParameters& p) {
    if (!ets_parameters_allowed(model, p)) return kInf;
    const Smoothing s = smoothing_of(model, p);
    const double sum_squares = has_trend(model) ? least_squares_states<true>(y, model, s, p.level, p.slope)
                                                : least_squares_states<false>(y, model, s, p.level, p.slope);
    return bounded(static_cast<double>(y.size()) * std::log(sum_squares));
}

// The nearest parameters within the usual bounds.
EtsParameters projected(EtsModel model, EtsParameters p) {
    p.alpha = std::clamp(p.alpha, kLowerSmoothing, kUpperSmoothing);
    if (has_trend(model)) p.beta = std::clamp(p.beta, kLowerSmoothing, std::min(kUpperSmoothing, p.alpha));
    if (is_damped(model)) p.phi = std::clamp(p.phi, kLowerPhi, kUpperPhi);
    return p;
}

// A restart moves each coordinate by a tenth of itself: the first search has found each
// coordinate's order of magnitude, which one common step would ignore.
std::vector<double> restart_steps(std::span<const double> x) {
    std::vector<double> steps(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) steps[i] = x[i] != 0.0 ? 0.1 * std::fabs(x[i]) : 0.1;
    return steps;
}

std::vector<double> simplex_steps(std::span<const double> x) {
    // R's rule: a tenth of the largest coordinate, along every coordinate.
    double step = 0.0;
    for (const double v : x) step = std::max(step, 0.1 * std::fabs(v));
    if (step == 0.0) step = 0.1;
    return std::vector<double>(x.size(), step);
}

// "ETS(A,Ad,N)": the model's name in messages.
std::string display_name(EtsModel model) {
    std::string trend = model.trend == EtsTrend::none ? "N" : model.trend == EtsTrend::additive ? "A" : "Ad";
    return std::string("ETS(") + (is_multiplicative(model) ? "M" : "A") + "," + trend + ",N)";
}

// Nelder-Mead searches one after another, each from the best point of the last (projected
// onto the usual bounds), the first with `steps`, the others with restart_steps, while a
// search still improves on the last by more than its own stopping tolerance.
template <class Objective, class Project, class Steps>
NelderMeadResult restarted_search(const Objective& f, const Project& project, const Steps& restart_steps,
                                  std::vector<double> start, std::span<const double> steps,
                                  const EtsFitSettings& settings, const Interruption& interrupt,
                                  std::int64_t& evaluations) {
    NelderMeadSettings nm;
    nm.max_evaluations = settings.max_evaluations;
    NelderMeadResult best = nelder_mead(f, start, steps, nm, interrupt);
    evaluations += best.evaluations;
    if (!std::isfinite(best.value)) return best;
    for (std::int64_t r = 0; r < settings.restarts; ++r) {
        best.x = project(best.x);
        NelderMeadResult next = nelder_mead(f, best.x, restart_steps(best.x), nm, interrupt);
        evaluations += next.evaluations;
        const double tolerance = nm.relative_tolerance * (std::fabs(best.value) + nm.relative_tolerance);
        const bool improved = next.value < best.value - tolerance;
        if (next.value < best.value) best = std::move(next);
        if (!improved) break;
    }
    return best;
}

// The same model with additive errors.
EtsModel additive_form(EtsModel model) { return {EtsError::additive, model.trend}; }

// The fit of one model. An additive-error model is fitted over its smoothing parameters
// alone, the initial states concentrated out by least squares (which maximises its
// likelihood for given smoothing parameters). A multiplicative-error model is fitted over all
// its parameters, from the fit of the additive-error model with the same trend (`additive`,
// computed here when null; the automatic choice passes the one it has), or from the heuristic
// start when that fit failed.
std::optional<EtsFit> try_fit(std::span<const double> y, EtsModel model, const EtsFitSettings& settings,
                              const Interruption& interrupt, const std::optional<EtsFit>* additive = nullptr) {
    EtsParameters start;
    start.alpha = kLowerSmoothing + 0.2 * (kUpperSmoothing - kLowerSmoothing);
    if (has_trend(model)) {
        start.beta = kLowerSmoothing + 0.1 * (std::min(kUpperSmoothing, start.alpha) - kLowerSmoothing);
    }
    if (is_damped(model)) start.phi = kLowerPhi + 0.99 * (kUpperPhi - kLowerPhi);
    initial_states(y, model, start.level, start.slope);

    // The search sees the parameters projected onto the usual bounds, plus their distance
    // outside them: the minimum is the same as with R's infinite walls, but a simplex that
    // steps over a bound still learns which way is better, so optima on a bound (alpha
    // 0.9999, beta 1e-4 are common) are reached instead of stalled near.
    const auto outside = [&](const EtsParameters& p, const EtsParameters& q) {
        double distance = std::fabs(p.alpha - q.alpha);
        if (has_trend(model)) distance += std::fabs(p.beta - q.beta);
        if (is_damped(model)) distance += std::fabs(p.phi - q.phi);
        return kOutsidePenalty * distance;
    };
    std::int64_t evaluations = 0;
    NelderMeadResult best;
    EtsParameters found;

    if (!is_multiplicative(model)) {
        const Layout smoothing{model, 0.0};
        const auto concentrated = [&](std::span<const double> x) {
            const EtsParameters p = smoothing.unpack_smoothing(x, start);
            EtsParameters q = projected(model, p);
            return concentrated_objective(y, model, q) + outside(p, q);
        };
        const auto project = [&](std::span<const double> x) {
            return smoothing.pack_smoothing(projected(model, smoothing.unpack_smoothing(x, start)));
        };
        // The profile likelihood can have several maxima (a trend nearly fixed at slow smoothing
        // beside a fast-moving one, say), so the search starts from the best point of a coarse
        // grid that includes the usual start (alpha 0.2, beta / alpha 0.1, phi 0.978); ties go
        // to the earlier point.
        static constexpr double kGridAlpha[] = {0.01, 0.05, 0.2, 0.5, 0.9};
        static constexpr double kGridRatio[] = {0.01, 0.1, 1.0};
        static constexpr double kGridPhi[] = {0.85, 0.92, 0.978};
        const std::size_t ratios = has_trend(model) ? std::size(kGridRatio) : 1;
        const std::size_t phis = is_damped(model) ? std::size(kGridPhi) : 1;
        std::vector<double> first;
        double first_value = kInf;
        std::vector<double> point;
        for (const double alpha : kGridAlpha) {
            for (std::size_t i = 0; i < ratios; ++i) {
                for (std::size_t j = 0; j < phis; ++j) {
                    point.assign(1, alpha);
                    if (has_trend(model)) point.push_back(kGridRatio[i]);
                    if (is_damped(model)) point.push_back(kGridPhi[j]);
                    const double value = concentrated(point);
                    ++evaluations;
                    if (value < first_value) {
                        first_value = value;
                        first = point;
                    }
                }
            }
        }
        if (first.empty()) first = smoothing.pack_smoothing(start);
        // A restart steps 0.1 along each coordinate (a tenth of alpha's range), not a tenth of
        // the coordinate: an optimum in a corner of the region (alpha = beta = 1e-4) must not
        // be left with steps of 1e-5.
        const auto wide = [](std::span<const double> x) { return std::vector<double>(x.size(), 0.1); };
        best = restarted_search(concentrated, project, wide, first, simplex_steps(first), settings, interrupt,
                                evaluations);
        if (!std::isfinite(best.value)) return std::nullopt;
        found = projected(model, smoothing.unpack_smoothing(best.x, start));
        concentrated_objective(y, model, found);
    } else {
        std::optional<EtsFit> own;
        if (additive == nullptr) {
            own = try_fit(y, additive_form(model), settings, interrupt);
            additive = &own;
        }
        const Layout layout{model, series_scale(y)};
        const auto full = [&](std::span<const double> x) {
            const EtsParameters p = layout.unpack(x);
            const EtsParameters q = projected(model, p);
            return objective(y, model, q) + outside(p, q);
        };
        const auto project = [&](std::span<const double> x) { return layout.pack(projected(model, layout.unpack(x))); };
        std::vector<double> first;
        std::vector<double> steps;
        if (additive->has_value() && std::isfinite(objective(y, model, (*additive)->parameters))) {
            // The additive fit's states minimise squared absolute errors; first the states
            // alone are moved to the multiplicative likelihood's best at its smoothing
            // parameters, then everything together, each with a step of a tenth of each
            // coordinate, as a restart takes.
            EtsParameters from = (*additive)->parameters;
            const std::size_t k = ets_state_count(model);
            const auto states_only = [&](std::span<const double> x) {
                EtsParameters p = from;
                p.level = x[0] * layout.scale;
                if (k > 1) p.slope = x[1] * layout.scale;
                return objective(y, model, p);
            };
            std::vector<double> states{from.level / layout.scale};
            if (k > 1) states.push_back(from.slope / layout.scale);
            const auto unchanged = [](std::span<const double> x) { return std::vector<double>(x.begin(), x.end()); };
            // One search: its result is only the start of the full search, which restarts.
            EtsFitSettings once = settings;
            once.restarts = 0;
            const NelderMeadResult moved = restarted_search(states_only, unchanged, restart_steps, states,
                                                            restart_steps(states), once, interrupt, evaluations);
            if (std::isfinite(moved.value)) {
                from.level = moved.x[0] * layout.scale;
                if (k > 1) from.slope = moved.x[1] * layout.scale;
            }
            first = layout.pack(from);
            steps = restart_steps(first);
        } else {
            first = layout.pack(start);
            steps = simplex_steps(first);
        }
        best = restarted_search(full, project, restart_steps, first, steps, settings, interrupt, evaluations);
        if (!std::isfinite(best.value)) return std::nullopt;
        found = projected(model, layout.unpack(best.x));
    }

    EtsFit fit;
    fit.model = model;
    fit.parameters = found;
    const Smoothing s = smoothing_of(model, fit.parameters);
    const PassTotals totals =
        filter_pass<false>(y, model, s, fit.parameters.level, fit.parameters.slope, nullptr, nullptr, nullptr);
    const auto n = static_cast<double>(y.size());
    const auto k = static_cast<double>(ets_parameter_count(model));
    fit.loglik = -0.5 * totals.minus_twice_loglik;
    fit.aic = totals.minus_twice_loglik + 2.0 * (k + 1.0);
    fit.aicc = fit.aic + 2.0 * (k + 1.0) * (k + 2.0) / (n - k - 2.0);
    fit.bic = totals.minus_twice_loglik + std::log(n) * (k + 1.0);
    fit.sigma2 = totals.sum_squares / (n - k);
    fit.last_level = totals.level;
    fit.last_slope = totals.slope;
    fit.evaluations = evaluations;
    fit.converged = best.converged;
    return fit;
}

double criterion_of(const EtsFit& fit, EtsCriterion criterion) {
    switch (criterion) {
        case EtsCriterion::aic: return fit.aic;
        case EtsCriterion::bic: return fit.bic;
        case EtsCriterion::aicc: break;
    }
    return fit.aicc;
}

std::optional<EtsFit> try_select(std::span<const double> y, std::span<const EtsModel> candidates,
                                 EtsCriterion criterion, const EtsFitSettings& settings, const Interruption& interrupt,
                                 std::size_t& chosen) {
    // The additive-error fits by trend (none, additive, damped), each made once: a candidate
    // of its own and the start of the multiplicative-error fit with the same trend.
    std::optional<EtsFit> additive[3];
    bool fitted[3] = {false, false, false};
    const auto additive_fit = [&](EtsTrend trend) -> const std::optional<EtsFit>& {
        const auto i = static_cast<std::size_t>(trend);
        if (!fitted[i]) {
            additive[i] = try_fit(y, {EtsError::additive, trend}, settings, interrupt);
            fitted[i] = true;
        }
        return additive[i];
    };
    std::optional<EtsFit> best;
    double best_value = kInf;
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        if (!ets_unfit_reason(y, candidates[c]).empty()) continue;
        const std::optional<EtsFit> fit = is_multiplicative(candidates[c])
                                              ? try_fit(y, candidates[c], settings, interrupt,
                                                        &additive_fit(candidates[c].trend))
                                              : additive_fit(candidates[c].trend);
        if (!fit) continue;
        const double value = criterion_of(*fit, criterion);
        if (value < best_value) {
            best_value = value;
            best = fit;
            chosen = c;
        }
    }
    return best;
}

}  // namespace

EtsModel ets_model(std::string_view name) {
    for (const EtsModel model : kEtsCandidates) {
        if (ets_model_name(model) == name) return model;
    }
    throw std::invalid_argument("model must be one of \"ANN\", \"AAN\", \"AAdN\", \"MNN\", \"MAN\", \"MAdN\"; got \"" +
                                std::string(name) + "\".");
}

std::string ets_model_name(EtsModel model) {
    std::string name = is_multiplicative(model) ? "M" : "A";
    name += model.trend == EtsTrend::none ? "N" : model.trend == EtsTrend::additive ? "A" : "Ad";
    return name + "N";
}

std::size_t ets_state_count(EtsModel model) { return has_trend(model) ? 2 : 1; }

std::size_t ets_parameter_count(EtsModel model) {
    return 2 + (has_trend(model) ? 2 : 0) + (is_damped(model) ? 1 : 0);
}

bool ets_parameters_allowed(EtsModel model, const EtsParameters& p) {
    const Smoothing s = smoothing_of(model, p);
    // the usual bounds
    if (!(s.alpha >= kLowerSmoothing && s.alpha <= kUpperSmoothing)) return false;
    if (has_trend(model) && !(s.beta >= kLowerSmoothing && s.beta <= s.alpha && s.beta <= kUpperSmoothing)) {
        return false;
    }
    if (is_damped(model) && !(s.phi >= kLowerPhi && s.phi <= kUpperPhi)) return false;
    // the admissible region
    if (s.phi < 0.0 || s.phi > 1.0 + 1e-8) return false;
    if (s.alpha < 1.0 - 1.0 / s.phi || s.alpha > 1.0 + 1.0 / s.phi) return false;
    if (has_trend(model) && (s.beta < s.alpha * (s.phi - 1.0) || s.beta > (1.0 + s.phi) * (2.0 - s.alpha))) {
        return false;
    }
    return std::isfinite(p.level) && (!has_trend(model) || std::isfinite(p.slope));
}

EtsFilter ets_filter(std::span<const double> y, EtsModel model, const EtsParameters& p) {
    const std::size_t k = ets_state_count(model);
    EtsFilter result;
    result.states = output_buffer<double>(checked_mul(checked_add(y.size(), 1), k));
    result.fitted = output_buffer<double>(y.size());
    result.residuals = output_buffer<double>(y.size());
    const PassTotals totals = filter_pass<true>(y, model, smoothing_of(model, p), p.level, p.slope,
                                                result.states.data(), result.fitted.data(), result.residuals.data());
    result.loglik = -0.5 * totals.minus_twice_loglik;
    return result;
}

EtsCriterion ets_criterion(std::string_view name) {
    if (name == "aicc") return EtsCriterion::aicc;
    if (name == "aic") return EtsCriterion::aic;
    if (name == "bic") return EtsCriterion::bic;
    throw std::invalid_argument("criterion must be \"aicc\", \"aic\" or \"bic\"; got \"" + std::string(name) + "\".");
}

std::string ets_unfit_reason(std::span<const double> y, EtsModel model) {
    const std::string name = display_name(model);
    for (const double v : y) {
        if (!std::isfinite(v)) return "the series holds a NaN or an infinity, which " + name + " cannot fit";
    }
    // R's ets fits a model only to more than k + 4 values (and falls back to Holt-Winters
    // below that); with fewer, the information criteria are not defined or meaningless.
    const std::size_t k = ets_parameter_count(model);
    if (y.size() < k + 5) {
        return name + " fits " + std::to_string(k) + " parameters and needs at least " + std::to_string(k + 5) +
               " values; the series has " + std::to_string(y.size());
    }
    if (is_multiplicative(model)) {
        for (const double v : y) {
            if (v <= 0.0) return name + " has multiplicative errors and needs strictly positive values";
        }
    }
    return {};
}

EtsFit ets_fit(std::span<const double> y, EtsModel model, const EtsFitSettings& settings,
               const Interruption& interrupt) {
    const std::string reason = ets_unfit_reason(y, model);
    if (!reason.empty()) throw std::invalid_argument(reason + ".");
    std::optional<EtsFit> fit = try_fit(y, model, settings, interrupt);
    if (!fit) {
        throw std::invalid_argument("the likelihood of " + display_name(model) +
                                    " cannot be evaluated at its starting values (a forecast of zero).");
    }
    return *fit;
}

EtsFit ets_select(std::span<const double> y, std::span<const EtsModel> candidates, EtsCriterion criterion,
                  const EtsFitSettings& settings, const Interruption& interrupt) {
    std::size_t chosen = 0;
    std::optional<EtsFit> best = try_select(y, candidates, criterion, settings, interrupt, chosen);
    if (!best) {
        throw std::invalid_argument("no candidate model can be fitted to this series of " + std::to_string(y.size()) +
                                    " values.");
    }
    return *best;
}

EtsForecast ets_forecast(EtsModel model, const EtsParameters& p, double level, double slope, double sigma2,
                         std::size_t horizon) {
    const Smoothing s = smoothing_of(model, p);
    const double b = has_trend(model) ? slope : 0.0;
    EtsForecast result;
    result.mean = output_buffer<double>(horizon);
    result.variance = output_buffer<double>(horizon);
    // damping_sum[j] = phi + phi^2 + ... + phi^(j+1); the mean h steps ahead is
    // l + damping_sum[h-1] b, and c_j = alpha + beta damping_sum[j-1] weighs the error j
    // steps back.
    std::vector<double> c(horizon);
    double damping_sum = 0.0;
    double power = 1.0;
    for (std::size_t j = 0; j < horizon; ++j) {
        power *= s.phi;
        damping_sum += power;
        result.mean[j] = has_trend(model) ? level + damping_sum * b : level;
        c[j] = s.alpha + s.beta * damping_sum;
    }
    if (!is_multiplicative(model)) {
        // class 1: var_h = sigma2 (1 + sum_{j<h} c_j^2)
        double sum = 0.0;
        for (std::size_t h = 0; h < horizon; ++h) {
            result.variance[h] = sigma2 * (1.0 + sum);
            sum += c[h] * c[h];
        }
        return result;
    }
    // class 2: theta_h = mu_h^2 + sigma2 sum_{j<h} c_j^2 theta_{h-j}; var_h = (1 + sigma2) theta_h - mu_h^2
    std::vector<double> theta(horizon);
    for (std::size_t h = 0; h < horizon; ++h) {
        double sum = 0.0;
        for (std::size_t j = 1; j <= h; ++j) sum += c[j - 1] * c[j - 1] * theta[h - j];
        theta[h] = result.mean[h] * result.mean[h] + sigma2 * sum;
        result.variance[h] = (1.0 + sigma2) * theta[h] - result.mean[h] * result.mean[h];
    }
    return result;
}

std::vector<std::size_t> ets_rows(std::span<const double> values, std::span<const std::int64_t> offsets,
                                  std::span<const EtsModel> candidates, EtsCriterion criterion, std::size_t horizon,
                                  const EtsRows& out, const EtsFitSettings& settings, const Interruption& interrupt) {
    const std::size_t count = offsets.empty() ? 0 : offsets.size() - 1;
    if (!offsets.empty() && offsets.front() != 0) throw std::invalid_argument("offsets must start at 0.");
    for (std::size_t i = 0; i < count; ++i) {
        if (offsets[i + 1] < offsets[i]) throw std::invalid_argument("offsets must not decrease.");
    }
    if (!offsets.empty() && static_cast<std::uint64_t>(offsets.back()) != values.size()) {
        throw std::invalid_argument("offsets must end at len(values) (" + std::to_string(values.size()) + ").");
    }
    const std::pair<std::size_t, std::size_t> sizes[] = {
        {out.chosen.size(), 1},
        {out.parameters.size(), kEtsRowParameters},
        {out.statistics.size(), kEtsRowStatistics},
        {out.states.size(), kEtsRowStates},
        {out.mean.size(), horizon},
        {out.variance.size(), horizon},
    };
    for (const auto& [size, per_series] : sizes) {
        if (size != checked_mul(count, per_series)) throw std::invalid_argument("ets_rows: output of the wrong size.");
    }
    std::vector<std::size_t> failed;
    for (std::size_t i = 0; i < count; ++i) {
        interrupt.check();
        const std::span<const double> y = values.subspan(static_cast<std::size_t>(offsets[i]),
                                                         static_cast<std::size_t>(offsets[i + 1] - offsets[i]));
        std::size_t chosen = 0;
        const std::optional<EtsFit> fit = try_select(y, candidates, criterion, settings, interrupt, chosen);
        double* parameters = out.parameters.data() + i * kEtsRowParameters;
        double* statistics = out.statistics.data() + i * kEtsRowStatistics;
        double* states = out.states.data() + i * kEtsRowStates;
        double* mean = out.mean.data() + i * horizon;
        double* variance = out.variance.data() + i * horizon;
        if (!fit) {
            failed.push_back(i);
            out.chosen[i] = -1;
            std::fill_n(parameters, kEtsRowParameters, kNaN);
            std::fill_n(statistics, kEtsRowStatistics, kNaN);
            std::fill_n(states, kEtsRowStates, kNaN);
            std::fill_n(mean, horizon, kNaN);
            std::fill_n(variance, horizon, kNaN);
            continue;
        }
        const EtsParameters& p = fit->parameters;
        out.chosen[i] = static_cast<std::int64_t>(chosen);
        const double row_parameters[kEtsRowParameters] = {p.alpha, p.beta, p.phi, p.level, p.slope};
        std::copy_n(row_parameters, kEtsRowParameters, parameters);
        const double row_statistics[kEtsRowStatistics] = {fit->loglik, fit->aic, fit->aicc, fit->bic, fit->sigma2};
        std::copy_n(row_statistics, kEtsRowStatistics, statistics);
        states[0] = fit->last_level;
        states[1] = has_trend(fit->model) ? fit->last_slope : kNaN;
        const EtsForecast forecast = ets_forecast(fit->model, p, fit->last_level, fit->last_slope, fit->sigma2, horizon);
        std::copy_n(forecast.mean.data(), horizon, mean);
        std::copy_n(forecast.variance.data(), horizon, variance);
    }
    return failed;
}

}  // namespace quorel
