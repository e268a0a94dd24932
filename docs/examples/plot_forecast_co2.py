"""
Forecasting the CO2 record with prediction intervals
====================================================

The Mauna Loa record up to December 1997 is decomposed by STL, and the next four years are
forecast: the season's last cycle is repeated, the seasonally adjusted series is continued by
the exponential-smoothing model with the smallest AICc, and the 80 % and 95 % intervals are
drawn as a fan. The four held-out years (1998-2001) are drawn over it in red.
"""

import textwrap

import matplotlib.pyplot as plt

import quorel
import quorel.datasets

co2 = quorel.datasets.co2()  # monthly, March 1958 to December 2001, on a DatetimeIndex
history, held_out = co2[:"1997-12"], co2["1998-01":]

forecast = quorel.decompose(history, "stl").forecast(len(held_out), [80, 95])
for name, value in forecast.params.items():  # long values shortened to fit the page
    print(name, textwrap.shorten(str(value), 70))

fig = forecast.plot(cycles=8, figsize=(8, 4))
ax = fig.axes[0]
ax.plot(held_out.index, held_out.to_numpy(), color="tab:red", lw=0.9, label="held out")
ax.legend(loc="upper left", fontsize="small")
plt.show()

# %%
# How many of the held-out months fall inside each interval.
frame = forecast.to_frame()
for level in (80, 95):
    lower, upper = frame[f"lower_{level}"], frame[f"upper_{level}"]
    inside = int(((held_out >= lower) & (held_out <= upper)).sum())
    print(f"{level} % interval: {inside} of {len(held_out)} held-out months inside")
