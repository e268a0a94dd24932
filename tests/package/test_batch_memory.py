"""decompose_many refuses a batch that cannot fit before it copies anything of its input.

Each case runs in a child process whose container limit (cgroup v2 files of a temporary
directory) leaves 1 GiB: the input is a view or a lazy table of almost no memory whose
laid-out values alone would take most of that, and whose parts need several times more. The
child's peak resident memory shows whether anything large was allocated before the refusal.
"""

import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

from series_fixtures import ROOT

ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.join(ROOT, p) for p in ("build", "python", "tests/package")))

CHILD = """
import json, os, resource, sys
import numpy as np
import quorel
from quorel import _memory

root, kind = sys.argv[1], sys.argv[2]
os.makedirs(os.path.join(root, "box"))
with open(os.path.join(root, "box", "memory.max"), "w") as f:
    f.write(str(2**30))
with open(os.path.join(root, "box", "memory.current"), "w") as f:
    f.write("0")
_memory.CGROUP_ROOT = root
_memory._cgroup_v2_directory = lambda: os.path.join(root, "box")

series, length = 10_000, 10_000  # 800 MB laid out; trend, season and residual alone 2.4 GB
options = {"period": 12}
if kind == "broadcast float64":
    data = np.broadcast_to(np.arange(length, dtype=np.float64), (series, length))
elif kind == "broadcast int32":
    data = np.broadcast_to(np.arange(length, dtype=np.int32), (series, length))
elif kind == "transposed view":
    data = np.lib.stride_tricks.as_strided(np.zeros(1), (series, length), (0, 0)).T
else:
    import polars as pl

    # 100 series in memory (24 MB), the table 100 copies of them under other ids: a scan of
    # files whose row count is known without reading them behaves alike.
    block = pl.DataFrame({"id": np.repeat(np.arange(100), length), "t": np.tile(np.arange(length), 100),
                          "y": np.zeros(100 * length)}).lazy()
    data = pl.concat([block.with_columns(id=pl.col("id") + 100 * k) for k in range(series // 100)])
    options.update(id_col="id", time_col="t", value_col="y")

def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

before = peak()
try:
    quorel.decompose_many(data, "stl", engine="serial", **options)
    refusal = None
except MemoryError as exc:
    refusal = str(exc)
print(json.dumps({"refusal": refusal, "grown": peak() - before}))
"""

KINDS = ["broadcast float64", "broadcast int32", "transposed view", "polars lazy"]


@pytest.mark.parametrize("kind", KINDS)
def test_a_batch_that_cannot_fit_is_refused_before_its_input_is_copied(tmp_path, kind):
    if kind == "polars lazy":
        pytest.importorskip("polars")
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD), str(tmp_path / "cgroup"), kind],
                          capture_output=True, text=True, env=ENV, timeout=300)
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout)
    figures = re.fullmatch(
        r"decompose_many needs about ([\d.]+) GiB for .+, but only ([\d.]+) (GiB|MiB) of memory is available; "
        r"pass fewer or shorter series at a time\.", outcome["refusal"] or "",
    )
    assert figures, outcome["refusal"]
    needed = float(figures[1]) * 2**30
    available = float(figures[2]) * (2**30 if figures[3] == "GiB" else 2**20)
    assert available <= 2**30 < 3 * 800e6 <= needed  # at least the three parts, against the container's limit
    assert outcome["grown"] < 100 * 2**20  # a tenth of the laid-out input: nothing of it was copied
