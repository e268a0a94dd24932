"""Quorel: time-series decomposition on an exact native core.

``decompose(y, method)`` splits a series (NumPy array, list or pandas Series; a DataFrame of
channels for MSSA) into trend, season and residual with one of the methods of :mod:`quorel.methods` and returns a
:class:`Decomposition` whose parts have the input's type and index; its ``forecast(h, level)``
gives a :class:`Forecast` with prediction intervals. ``stft`` computes a Gabor
spectrogram. Every default is derived from the data and recorded in the result's ``params``.
``decompose_many(data, method)`` decomposes many series at once (in this process, on every core
or on a Dask cluster) into a :class:`BatchDecomposition`.
"""

import importlib
import pkgutil
from typing import Any

# Development builds put the package's extension module in the build directory's quorel/,
# beside this source tree on sys.path; an installed package holds both in one directory.
__path__ = pkgutil.extend_path(__path__, __name__)

from quorel._batch import decompose_many  # noqa: E402
from quorel._batch_result import BatchDecomposition  # noqa: E402
from quorel._decompose import decompose  # noqa: E402
from quorel._forecast import Forecast  # noqa: E402
from quorel._result import Decomposition  # noqa: E402
from quorel._spectrogram import Spectrogram, stft  # noqa: E402

__version__ = "0.1.0"

__all__ = ["BatchDecomposition", "Decomposition", "Forecast", "Spectrogram", "__version__", "decompose", "decompose_many", "stft"]


def __getattr__(name: str) -> Any:
    # quorel.datasets on first use, as SciPy loads its submodules: ``import quorel`` stays light
    # and the module is there without an import of its own.
    if name == "datasets":
        return importlib.import_module("quorel.datasets")
    raise AttributeError(f"module 'quorel' has no attribute {name!r}")
