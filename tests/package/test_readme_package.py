"""The package examples of the README run as written."""

import matplotlib.pyplot as plt

from readme_examples import ROOT, package_examples


def test_package_examples_run(monkeypatch, tmp_path):
    code = package_examples()
    assert code.count("quorel.") >= 4
    monkeypatch.chdir(tmp_path)  # the examples write their plots to the working directory
    namespace: dict = {"__name__": "readme"}
    try:
        exec(compile(code.replace('"data/', f'"{ROOT}/data/'), "README.md", "exec"), namespace)
    finally:
        plt.close("all")
    assert namespace["result"].params["period"] == 12
    assert (tmp_path / "co2_ssa.png").stat().st_size > 1000
