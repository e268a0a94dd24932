"""
Gabor clusters and the spectrogram of the sunspot cycle
=======================================================

Yearly sunspot numbers, 1700-2008. The solar cycle is about 11 years long and its length
wanders, which the spectrogram shows as a band that drifts. ``"gabor"`` clusters the cells of
that spectrogram by time, frequency and amplitude and rebuilds each cluster as a component.
"""

import matplotlib.pyplot as plt

import quorel
import quorel.datasets

sunspots = quorel.datasets.sunspots()  # yearly, 1700 to 2008, on a DatetimeIndex

spectrogram = quorel.stft(sunspots, win_len=44, hop=4)
fig = spectrogram.plot(figsize=(8, 3.5))
plt.show()

# %%
# The decomposition with period 11. Clusters centred below ``trend_freq`` (0.5 / period) form
# the trend, and the lowest cluster always does. The cells group by amplitude as well as by
# frequency, so with few clusters the strong cells of the 11-year cycle join the mean level
# in the lowest cluster and the trend swings with the cycle; twelve clusters give the level a
# cluster of its own (near 0.01 cycles per year), and the trend follows the slow changes of the
# cycle's strength.
result = quorel.decompose(sunspots, "gabor", period=11, n_clusters=12)
centres = [round(f, 3) for f in result.params["cluster_frequencies"]]
print("cluster centre frequencies (cycles per year):")
print(centres)
fig = result.plot(figsize=(8, 7))
plt.show()
