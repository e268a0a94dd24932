"""
STD and STDR on an industrial turnover index
============================================

The Euro-area turnover index of the manufacture of electrical equipment (monthly, 1995-2016,
not seasonally adjusted). STD takes each year's mean as the trend and splits what is left into
a per-cycle dispersion (the norm of the year's deviations from its mean) and a seasonal shape; STDR replaces the
per-cycle shape by the average shape, so that year-to-year changes of the pattern go to the
residual. Note the dispersion collapsing and recovering with the 2009 slump.
"""

import matplotlib.pyplot as plt

import quorel
import quorel.datasets

index = quorel.datasets.elec_equip().rename("turnover")  # monthly, 1995 to 2016

std = quorel.decompose(index, "std")
stdr = quorel.decompose(index, "stdr")
print(std.params["period"], std.params["n_cycles"], std.params["incomplete_cycle"])

fig, axes = plt.subplots(4, 1, figsize=(8, 7), sharex=True, layout="constrained")
axes[0].plot(index.index, index, color="0.6", lw=0.8, label="observed")
axes[0].plot(std.trend.index, std.trend, lw=1.4, label="trend (cycle means)")
axes[0].legend(loc="upper left", fontsize=8)
dispersion = std.components["dispersion"]
axes[1].plot(dispersion.index, dispersion, color="C2")
axes[1].set_ylabel("dispersion")
axes[2].plot(std.season.index, std.season, lw=0.8, label="STD")
axes[2].plot(stdr.season.index, stdr.season, lw=0.8, label="STDR")
axes[2].set_ylabel("season")
axes[2].legend(loc="upper left", fontsize=8, ncols=2)
axes[3].plot(std.residual.index, std.residual, lw=0.8, label="STD")
axes[3].plot(stdr.residual.index, stdr.residual, lw=0.8, label="STDR")
axes[3].set_ylabel("residual")
plt.show()
