"""
MSTL: a daily and a weekly cycle
================================

Eight weeks of a generated hourly load with a daily (24 h) and a weekly (168 h) cycle, a slow
drift and noise; the weekly cycle is a step between workdays and weekends. Given both periods, ``"mstl"`` fits one season per period; ``result.seasons``
holds each and ``season`` is their sum.
"""

import matplotlib.dates as mdates
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd

import quorel

hours = pd.date_range("2024-01-01", periods=24 * 7 * 8, freq="h")
t = np.arange(hours.size)
rng = np.random.default_rng(1)
workday = (hours.dayofweek < 5).astype(float)
load = pd.Series(
    50 + 0.01 * t + 3 * np.sin(2 * np.pi * (t - 6) / 24) + 4 * workday
    + rng.normal(0, 0.4, t.size),
    index=hours, name="load",
)

result = quorel.decompose(load, "mstl", period=[24, 168])
print(result.params["seasonal"], result.params["trend"])

fig, axes = plt.subplots(5, 1, figsize=(8, 7.5), sharex=True, layout="constrained")
panels = [
    ("observed", load),
    ("trend", result.trend),
    ("season_24", result.seasons[24]),
    ("season_168", result.seasons[168]),
    ("residual", result.residual),
]
for ax, (name, part) in zip(axes, panels):
    ax.plot(part.index, part, lw=0.7)
    ax.set_ylabel(name)
locator = axes[-1].xaxis.get_major_locator()
axes[-1].xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))
plt.show()

# %%
# With eight cycles of the week, each hour of the week has eight values to smooth, so the weekly
# season keeps part of the noise; a longer record, or a larger ``seasonal`` for it, smooths it.
