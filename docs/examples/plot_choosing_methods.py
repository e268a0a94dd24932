"""
Every method on the CO2 record
==============================

The Mauna Loa CO2 record (monthly, 1958-2001) decomposed by each single-series method with its
defaults: the trend of each (left) and its season over the last four years (right). The period,
12, comes from the monthly index in every case.
"""

import matplotlib.dates as mdates
import matplotlib.pyplot as plt

import quorel
import quorel.datasets

co2 = quorel.datasets.co2()  # monthly, March 1958 to December 2001, on a DatetimeIndex

methods = ["stl", "std", "stdr", "ma", "ssa", "vmd", "gabor"]
results = {method: quorel.decompose(co2, method) for method in methods}

size = (9, 1.45 * len(methods))
fig, axes = plt.subplots(
    len(methods), 2, figsize=size, sharex="col", layout="constrained"
)
recent = co2.index >= "1998-01-01"
for row, method in zip(axes, methods):
    result = results[method]
    row[0].plot(co2.index, co2, color="0.75", lw=0.8)
    row[0].plot(result.trend.index, result.trend, color="C0", lw=1.2)
    row[0].set_ylabel(method, rotation=0, ha="right", va="center", fontweight="bold")
    row[1].plot(result.season.index[recent], result.season[recent], color="C1", lw=1.2)
    row[1].axhline(0, color="0.8", lw=0.6)
    rms = float((result.residual**2).mean() ** 0.5)
    label = f"residual rms {rms:.2f} ppm"
    row[1].text(0.99, 0.05, label, transform=row[1].transAxes, ha="right", fontsize=7)
axes[-1, 1].xaxis.set_major_locator(mdates.YearLocator())
axes[-1, 1].xaxis.set_major_formatter(mdates.DateFormatter("%Y"))
axes[0, 0].set_title("trend (grey: observed), ppm")
axes[0, 1].set_title("season, 1998-2001, ppm")
plt.show()

# %%
# The residual's size alone does not rank the methods: ``gabor`` keeps every cluster by
# default, so its residual holds only what the single-precision spectrum loses, and ``ssa``
# with its default rank leaves the slow wiggles of the trend in the residual. See
# :doc:`/choosing` for what each assumes.
for method, result in results.items():
    params = result.params
    print(f"{method:6s} period {params['period']} from {params['period_source']}")
