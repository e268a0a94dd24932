"""
Gabor clusters and the spectrogram of the sunspot cycle
=======================================================

Yearly sunspot numbers, 1700-2008. The solar cycle is about 11 years long and its length
wanders, which the spectrogram shows as a band that drifts. ``"gabor"`` clusters the cells of
that spectrogram by time, frequency and amplitude and rebuilds each cluster as a component.
"""

from pathlib import Path

import matplotlib.pyplot as plt
import pandas as pd

import quorel

DATA = Path("../../data")  # the checkout's data/, seen from docs/examples/ where the script runs
table = pd.read_csv(DATA / "sunspots_yearly.csv", comment="#")
years = pd.PeriodIndex(table["year"].astype(str), freq="Y").to_timestamp()  # a yearly DatetimeIndex
sunspots = pd.Series(table["sunspots"].to_numpy(), index=years, name="sunspots")

spectrogram = quorel.stft(sunspots, win_len=44, hop=4)
fig = spectrogram.plot(figsize=(8, 3.5))
plt.show()

# %%
# The decomposition with period 11 and eight clusters. The slowest cluster (the mean level and
# its century-scale swings) is the trend; the cluster near 1/11 cycles per year and those near
# its harmonics are the season. With fewer clusters the mean level and the 11-year cycle share
# one cluster, which then goes to the season and leaves the trend at zero. The clusters group
# cells by amplitude as well as by frequency: where the cycles are strongest (after 1940) the
# low-frequency cells of the cycle join the mean level, so the trend there carries part of the
# cycle. Read the clusters, not only the trend, for a series like this one.
result = quorel.decompose(sunspots, "gabor", period=11, n_clusters=8)
print("cluster centre frequencies (cycles per year):", [round(f, 3) for f in result.params["cluster_frequencies"]])
fig = result.plot(figsize=(8, 12))
plt.show()
