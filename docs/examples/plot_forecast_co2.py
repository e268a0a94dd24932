"""
Forecasting the CO2 record with prediction intervals
====================================================

The Mauna Loa record up to December 1997 is decomposed by STL, and the next four years are
forecast: the season's last cycle is repeated, the seasonally adjusted series is continued by
the exponential-smoothing model with the smallest AICc, and the 80 % and 95 % intervals are
drawn as a fan. The four held-out years (1998-2001) are drawn over it in red.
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
history, held_out = co2[:"1997-12"], co2["1998-01":]

forecast = quorel.decompose(history, "stl").forecast(len(held_out), [80, 95])
print(forecast.params)

fig = forecast.plot(cycles=8, figsize=(8, 4))
ax = fig.axes[0]
ax.plot(held_out.index, held_out.to_numpy(), color="tab:red", linewidth=0.9, label="held out")
ax.legend(loc="upper left", fontsize="small")
plt.show()

# %%
# How many of the held-out months fall inside each interval.
frame = forecast.to_frame()
for level in (80, 95):
    inside = (held_out >= frame[f"lower_{level}"]) & (held_out <= frame[f"upper_{level}"])
    print(f"{level} % interval: {int(inside.sum())} of {len(held_out)} held-out months inside")
