"""
SSA of a long series without the trajectory matrix
==================================================

A generated hourly series of 20,000 samples with a daily cycle, decomposed with a window of
5,000: the trajectory matrix would hold 75 million values. The ``"lanczos"`` solver never
forms it; the w-correlations show which components belong together.
"""

import matplotlib.pyplot as plt
import numpy as np

import quorel

n = 20_000
t = np.arange(float(n))
rng = np.random.default_rng(0)
season = np.sin(2 * np.pi * t / 24) + 0.4 * np.sin(4 * np.pi * t / 24)
y = 1e-4 * t + season + 0.3 * rng.standard_normal(n)

result = quorel.decompose(y, "ssa", period=24, window=5_000, rank=8, solver="lanczos")
print(result.params["solver"], result.params["trend"], result.params["season"])
fig = result.plot_wcorrelation()
plt.show()

# %%
# The recurrent forecast continues trend and season:
future = result.forecast(72).mean
fig, ax = plt.subplots(figsize=(8, 2.6), layout="constrained")
ax.plot(t[-240:], y[-240:], color="0.6", lw=0.7, label="observed")
ax.plot(t[-240:], (result.trend + result.season)[-240:], lw=1, label="trend + season")
ax.plot(np.arange(n, n + 72), future, lw=1.2, label="forecast, 72 steps")
ax.set_xlabel("sample")
ax.legend(fontsize=8, loc="upper left")
plt.show()
