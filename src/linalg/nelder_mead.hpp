// Derivative-free minimisation by the Nelder-Mead simplex method, in the variant of R's
// optim(method = "Nelder-Mead") (Nash's nmmin): reflection, expansion, the two contractions
// and the shrink, the same order of trials and the same stopping rule on the spread of the
// function values.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <vector>

#include "linalg/interrupt.hpp"

namespace quorel {

struct NelderMeadSettings {
    double reflection = 1.0;
    double contraction = 0.5;
    double expansion = 2.0;
    // Stops when the simplex's highest and lowest values differ by at most
    // relative_tolerance * (|f(start)| + relative_tolerance), or when the lowest value
    // reaches absolute_tolerance.
    double relative_tolerance = 1.490116119384765625e-8;  // sqrt of the float64 epsilon
    double absolute_tolerance = -std::numeric_limits<double>::infinity();
    // Function evaluations, the start included; the search ends once it has made more.
    std::int64_t max_evaluations = 500;
};

struct NelderMeadResult {
    std::vector<double> x;  // the simplex's best vertex
    double value = std::numeric_limits<double>::infinity();
    std::int64_t evaluations = 0;
    // Whether the stopping rule was met (not the evaluation limit, nor a shrink that no
    // longer made the simplex smaller); false also when f(start) is not finite.
    bool converged = false;
};

// Minimises f from `start`. Vertex k + 1 of the first simplex is start moved by steps[k]
// along coordinate k (a step that leaves the coordinate unchanged in floating point is
// multiplied by 10 until it does not). f returns +inf (or any non-finite value) outside
// its domain; such points count as 1e35. A non-finite f(start) ends the search at once.
NelderMeadResult nelder_mead(const std::function<double(std::span<const double>)>& f, std::span<const double> start,
                             std::span<const double> steps, const NelderMeadSettings& settings = {},
                             const Interruption& interrupt = {});

}  // namespace quorel
