"""
STL on the CO2 record, robust to outliers
=========================================

STL with its defaults (``seasonal=7``, trend and low-pass windows derived from the period) on
the Mauna Loa record, after three months have been spoiled by +4 ppm. With ``robust=True``
those months get robustness weights near 0 (bottom panel) and the trend and season pass them
by; the residual carries the spikes.
"""

from pathlib import Path

import matplotlib.pyplot as plt
import pandas as pd

import quorel

DATA = Path("../../data")  # the checkout's data/, seen from docs/examples/ where the script runs
table = pd.read_csv(DATA / "co2_monthly.csv", comment="#")
co2 = pd.Series(
    table["co2_ppm"].to_numpy(), index=pd.PeriodIndex(table["month"], freq="M").to_timestamp(), name="co2_ppm"
)
spoiled = co2.copy()
spoiled.iloc[[100, 250, 400]] += 4.0

result = quorel.decompose(spoiled, "stl", robust=True)
print({k: result.params[k] for k in ("period", "seasonal", "trend", "low_pass", "inner_iter", "outer_iter")})

fig = result.plot(figsize=(8, 7))
plt.show()

# %%
# The weights of the spoiled months, and the smallest weight elsewhere:
weights = result.weights
print(weights.iloc[[100, 250, 400]].round(3).tolist(), round(float(weights.drop(weights.index[[100, 250, 400]]).min()), 3))
