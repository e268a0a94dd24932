"""
STL on the CO2 record, robust to outliers
=========================================

STL with its defaults (``seasonal=7``, trend and low-pass windows derived from the period) on
the Mauna Loa record, after three months have been spoiled by +4 ppm. With ``robust=True``
those months get robustness weights of 0 (bottom panel) and the trend and season pass them
by; the residual carries the spikes.
"""

import matplotlib.pyplot as plt

import quorel
import quorel.datasets

co2 = quorel.datasets.co2()  # monthly, March 1958 to December 2001, on a DatetimeIndex
spoiled = co2.copy()
spoiled.iloc[[100, 250, 400]] += 4.0

result = quorel.decompose(spoiled, "stl", robust=True)
for name in ("period", "seasonal", "trend", "low_pass", "inner_iter", "outer_iter"):
    print(name, result.params[name])

fig = result.plot(figsize=(8, 7))
plt.show()

# %%
# The weights of the spoiled months, and how many other months weigh less than 0.5. Bisquare
# weights fall to 0 at six times the median absolute residual, and the CO2 record is so smooth
# that this is under 1 ppm: besides the spoiled months, months that stray a fraction of that
# from the fit get small weights too, as the bottom panel shows.
weights = result.weights
spoiled_months = weights.index[[100, 250, 400]]
scale = 6 * float(result.residual.abs().median())
others = weights.drop(spoiled_months)
print("spoiled months' weights:", weights.iloc[[100, 250, 400]].round(3).tolist())
print(f"weight 0 beyond {scale:.2f} ppm")
print(f"other months below 0.5: {int((others < 0.5).sum())} of {others.size}")
