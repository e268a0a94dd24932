"""Non-seasonal exponential smoothing (quorel._ets) beside statsmodels' ETSModel and statsforecast's
AutoETS: one series fit and forecast per model and by AICc, ten thousand series through the rows
call, and the log-likelihood reached beside statsmodels' on real series."""

from __future__ import annotations

import warnings

import numpy as np

from bench.common import Case

MODELS = ("ANN", "AAN", "AAdN", "MNN", "MAN", "MAdN")


def _statsmodels_fit(y, model: str):
    from statsmodels.tsa.exponential_smoothing.ets import ETSModel

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return ETSModel(y, error="add" if model[0] == "A" else "mul", trend=None if model[1] == "N" else "add",
                        damped_trend="d" in model).fit(disp=False)


def cases(q):
    from quorel._ets import fit_ets, fit_ets_rows

    try:
        import statsmodels.tsa.exponential_smoothing.ets  # noqa: F401

        has_statsmodels = True
    except ImportError:
        has_statsmodels = False
    try:
        from statsforecast.models import AutoETS
    except ImportError:
        AutoETS = None
    import pandas as pd

    rng = np.random.default_rng(11)
    y = 100 + np.cumsum(0.2 + rng.normal(size=240))
    y_frame = pd.Series(y)  # the prediction summary needs an index

    rows = []
    for model in MODELS:
        def ours(model=model):
            return fit_ets(y, model).forecast(24, [80, 95])

        def statsmodels_peer(model=model):
            prediction = _statsmodels_fit(y_frame, model).get_prediction(start=240, end=263)
            return prediction.summary_frame(alpha=0.2), prediction.summary_frame(alpha=0.05)

        rows.append(Case("ets fit+forecast", f"n=240 h=24 {model}", ours,
                         "statsmodels ETSModel" if has_statsmodels else "", statsmodels_peer if has_statsmodels else None))
        if AutoETS is not None:
            def statsforecast_peer(model=model):
                form = model[0] + model[1] + "N"  # AutoETS names the damping apart
                return AutoETS(model=form, damped="d" in model).forecast(y=y, h=24, level=[80, 95])

            rows.append(Case("ets fit+forecast", f"n=240 h=24 {model}", ours, "statsforecast AutoETS",
                             statsforecast_peer))

    def ours_auto():
        return fit_ets(y).forecast(24, [80, 95])

    def statsforecast_auto():
        return AutoETS(model="ZZN").forecast(y=y, h=24, level=[80, 95])

    rows.append(Case("ets auto fit+forecast", "n=240 h=24 6 models", ours_auto,
                     "statsforecast AutoETS(ZZN)" if AutoETS is not None else "",
                     statsforecast_auto if AutoETS is not None else None,
                     note="AICc among ANN, AAdN, AAN, MNN, MAdN, MAN; statsforecast among its ZZN candidates"))

    # Random walks with drift; two threads share the rows (the native code runs without the
    # interpreter lock).
    many = 100 + np.cumsum(0.1 + rng.normal(size=(10_000, 240)), axis=1)
    rows.append(Case("ets_rows auto", "10000 series n=240 h=24", lambda: fit_ets_rows(many, h=24, n_jobs=2), "",
                     None, repeats=1, note="6 candidate models per series, n_jobs=2"))

    if has_statsmodels:
        rows.append(_likelihood_row(fit_ets))
    return rows


def _likelihood_row(fit_ets) -> Case:
    """The log-likelihood of each model on real series (and their STL-adjusted forms) beside
    statsmodels' maximum (its full Gaussian one less the constant R leaves out)."""
    from bench.cases_forecast import real_series

    import quorel

    series = []
    for name, period, values in real_series():
        values = values[np.isfinite(values)]
        series.append(values)
        series.append(np.asarray(quorel.decompose(values, "stl", period=period).adjusted))
    differences = []
    for values in series:
        n = values.size
        for model in MODELS:
            if model[0] == "M" and (values <= 0).any():
                continue
            try:
                ours = fit_ets(values, model).loglik
                peer = _statsmodels_fit(values, model).llf + n / 2 * (np.log(2 * np.pi / n) + 1)
            except Exception:  # a peer's failure is left out, not a stop
                continue
            if np.isfinite(peer):
                differences.append(ours - peer)
    d = np.asarray(differences)
    note = (f"{d.size} fits ({len(series)} real and STL-adjusted series x 6 models): ours - statsmodels' loglik "
            f"mean {d.mean():+.3f}, median {np.median(d):+.4f}; lower by > 1e-3 in {int((d < -1e-3).sum())}, "
            f"higher by > 1e-3 in {int((d > 1e-3).sum())} (statsmodels bounds beta / alpha, not beta)")
    return Case("ets loglik vs statsmodels", "real series", lambda: None, "", None, repeats=1, note=note)
