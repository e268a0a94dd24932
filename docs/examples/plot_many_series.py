"""
Many series at once
===================

``decompose_many`` decomposes a fleet of series with one method and stacks the parts like the
input. Here 300 generated daily series of two years, each with a weekly cycle of its own
amplitude and a trend that breaks at a random day; the picture shows a few trends and the
spread of the weekly season across the fleet.
"""

import matplotlib.pyplot as plt
import numpy as np

import quorel

rng = np.random.default_rng(7)
days = np.arange(730)
breaks = rng.integers(100, 630, size=300)
slopes = rng.normal(0, 0.01, size=(300, 1))
trend = 20 + slopes * days + 3 * (days >= breaks[:, None])
weekly = rng.uniform(0.5, 2, size=(300, 1)) * np.sin(2 * np.pi * days / 7)
fleet = trend + weekly + rng.normal(0, 0.5, size=(300, 730))

batch = quorel.decompose_many(fleet, "stdr", period=7, engine="serial")
print(batch.trend.shape, batch[0].params["period"])

fig, axes = plt.subplots(2, 1, figsize=(8, 5), layout="constrained")
for k in range(5):
    axes[0].plot(days, batch.trend[k], lw=0.9)
axes[0].set_ylabel("trend of 5 series")
first_week = batch.season[:, :7]
low, high = first_week.min(axis=0), first_week.max(axis=0)
axes[1].fill_between(np.arange(7), low, high, alpha=0.3, label="range")
axes[1].plot(np.arange(7), np.median(first_week, axis=0), label="median")
axes[1].set_xlabel("day of the first week")
axes[1].set_ylabel("season, 300 series")
axes[1].legend(fontsize=8)
plt.show()
