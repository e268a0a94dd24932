// NumPy's dense SVD as the exact solver of the subspace decompositions.
#pragma once

#include <cstddef>

#include "linalg/matrix.hpp"
#include "linalg/truncated_svd.hpp"

namespace quorel {

// numpy.linalg.svd(x, full_matrices=False), imported at the moment of the call. The
// matrix's storage becomes the array handed to NumPy. Returns the first
// min(len(S), max_triples) triples; a Python exception raised on the way passes through
// unchanged.
LeadingTriples numpy_leading_triples(Matrix&& x, std::size_t max_triples);

// The same for kernels that run with the interpreter lock released: the lock is taken back
// for the NumPy call only.
LeadingTriples numpy_leading_triples_retaking_lock(Matrix&& x, std::size_t max_triples);

}  // namespace quorel
