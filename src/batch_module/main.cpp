// Entry point of the many-series module: loops over series laid end to end that write
// each series' parts straight into the caller's result rows.
#include "batch_module/bindings.hpp"

PYBIND11_MODULE(_quorel_batch, m) {
    m.doc() = "Native loops over many series for Quorel's decompose_many.";
    quorel::bind_std_rows(m);
}
