"""Non-seasonal exponential smoothing (quorel._ets) beside statsmodels' ETSModel: one series fit
and forecast, and ten thousand series through the rows call."""

from __future__ import annotations

import warnings

import numpy as np

from bench.common import Case


def cases(q):
    from quorel._ets import fit_ets, fit_ets_rows

    try:
        from statsmodels.tsa.exponential_smoothing.ets import ETSModel
    except ImportError:
        ETSModel = None
    rng = np.random.default_rng(11)
    y = 100 + np.cumsum(0.2 + rng.normal(size=240))

    def ours():
        return fit_ets(y, "AAdN").forecast(24, [80, 95])

    import pandas as pd

    y_frame = pd.Series(y)

    def peer():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            fit = ETSModel(y_frame, error="add", trend="add", damped_trend=True).fit(disp=False)
            prediction = fit.get_prediction(start=240, end=263)
            return prediction.summary_frame(alpha=0.2), prediction.summary_frame(alpha=0.05)

    rows = [Case("ets fit+forecast", "n=240 h=24 AAdN", ours, "statsmodels ETSModel" if ETSModel else "",
                 peer if ETSModel else None)]

    def ours_auto():
        return fit_ets(y).forecast(24, [80, 95])

    rows.append(Case("ets auto fit+forecast", "n=240 h=24 6 models", ours_auto, "", None,
                     note="AICc among ANN, AAdN, AAN, MNN, MAdN, MAN"))

    # Random walks with drift; two threads share the rows (the native code runs without the
    # interpreter lock).
    many = 100 + np.cumsum(0.1 + rng.normal(size=(10_000, 240)), axis=1)
    rows.append(Case("ets_rows auto", "10000 series n=240 h=24", lambda: fit_ets_rows(many, h=24, n_jobs=2), "",
                     None, repeats=1, note="6 candidate models per series, n_jobs=2"))
    return rows
