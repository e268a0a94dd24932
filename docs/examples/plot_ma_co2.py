"""
The moving-average baseline on the CO2 record
=============================================

The classical decomposition: a centred 2x12-month moving average as the trend (the series is
continued past its ends by a fitted line and season, so every month gets a full window), then
the mean of each calendar month of what is left as the season. It is the baseline the other methods should beat: its season is the same every year.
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

result = quorel.decompose(co2, "ma")
print(result.params["trend_weights"], "; ends", result.params["ends"])
fig = result.plot(figsize=(8, 5.5))
plt.show()
