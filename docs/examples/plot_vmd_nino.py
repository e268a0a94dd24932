"""
VMD on sea surface temperature off Peru
=======================================

Monthly sea surface temperature of the Nino 1+2 region (1950-2010). Variational mode
decomposition finds a few band-limited modes; the mode at frequency 0 and those below a quarter
of the seasonal frequency form the trend, the mode at the annual frequency the season. The El
Nino years (1982-83, 1997-98) stand out in the trend.
"""

import matplotlib.pyplot as plt

import quorel
import quorel.datasets

sst = quorel.datasets.nino12_sst()  # monthly, 1950 to 2010, degrees Celsius

result = quorel.decompose(sst, "vmd")
centres = [round(w, 4) for w in result.params["omega"]]
print("modes", result.params["n_modes"], "centre frequencies", centres)
fig = result.plot(figsize=(8, 8))
plt.show()
