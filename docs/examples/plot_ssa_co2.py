"""
SSA on the CO2 record, and its w-correlations
=============================================

Singular spectrum analysis embeds the series in a window of 120 months (the largest multiple
of the period within the default bound), keeps 14 elementary components and groups them by
the peak of each one's spectrum: slow components form the trend, those at a harmonic of 12
months the season.
"""

import matplotlib.pyplot as plt

import quorel
import quorel.datasets

co2 = quorel.datasets.co2()  # monthly, March 1958 to December 2001, on a DatetimeIndex

result = quorel.decompose(co2, "ssa")
print("window", result.params["window"], "rank", result.params["rank"])
print("trend", result.params["trend"], "season", result.params["season"])

fig, axes = plt.subplots(3, 1, figsize=(8, 5.5), sharex=True, layout="constrained")
for ax, name in zip(axes, ["trend", "season", "residual"]):
    part = getattr(result, name)
    ax.plot(part.index, part, lw=0.8)
    ax.set_ylabel(name)
plt.show()

# %%
# The w-correlations of the elementary components: pairs that belong together (the two
# halves of one harmonic) correlate strongly with each other and weakly with the rest.
fig = result.plot_wcorrelation()
plt.show()
