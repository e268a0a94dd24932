"""
A first decomposition
=====================

The example of :doc:`/getting_started`: SSA with its defaults on the Mauna Loa CO2 record, and
the figure ``result.plot()`` draws, one panel per part and component.
"""

import matplotlib.pyplot as plt

import quorel
import quorel.datasets

co2 = quorel.datasets.co2()  # monthly, March 1958 to December 2001, on a DatetimeIndex
result = quorel.decompose(co2, "ssa")
print(result.params["period"], result.params["window"], result.params["rank"])

figure = result.plot()
plt.show()
