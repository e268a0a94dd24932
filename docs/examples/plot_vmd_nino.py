"""
VMD on sea surface temperature off Peru
=======================================

Monthly sea surface temperature of the Nino 1+2 region (1950-2010). Variational mode
decomposition finds a few band-limited modes; the mode at frequency 0 and those below a quarter
of the seasonal frequency form the trend, the mode at the annual frequency the season. The El
Nino years (1982-83, 1997-98) stand out in the trend.
"""

from pathlib import Path

import matplotlib.pyplot as plt
import pandas as pd

import quorel

DATA = Path("../../data")  # the checkout's data/, seen from docs/examples/ where the script runs
table = pd.read_csv(DATA / "nino12_sst_monthly.csv", comment="#")
sst = pd.Series(
    table["sst_c"].to_numpy(), index=pd.PeriodIndex(table["month"], freq="M").to_timestamp(), name="sst_c"
)

result = quorel.decompose(sst, "vmd")
print("modes", result.params["n_modes"], "centre frequencies", [round(w, 4) for w in result.params["omega"]])
fig = result.plot(figsize=(8, 8))
plt.show()
