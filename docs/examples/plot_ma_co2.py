"""
The moving-average baseline on the CO2 record
=============================================

The classical decomposition: a centred 2x12-month moving average as the trend (the series is
continued past its ends by a fitted line and season, so every month gets a full window), then
the mean of each calendar month of what is left as the season. It is the baseline the other methods should beat: its season is the same every year.
"""

import matplotlib.pyplot as plt

import quorel
import quorel.datasets

co2 = quorel.datasets.co2()  # monthly, March 1958 to December 2001, on a DatetimeIndex

result = quorel.decompose(co2, "ma")
print(result.params["trend_weights"], "; ends", result.params["ends"])
fig = result.plot(figsize=(8, 5.5))
plt.show()
