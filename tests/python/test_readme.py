"""The usage examples of the README run as written."""

import os
import re

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_usage_examples_run(monkeypatch):
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        usage = f.read().split("## Usage", 1)[1]
    blocks = re.findall(r"```python\n(.*?)```", usage, re.S)
    assert len(blocks) >= 6
    monkeypatch.chdir(ROOT)
    namespace: dict = {}
    exec(compile("\n".join(blocks), "README.md", "exec"), namespace)
    assert namespace["r"]["meta"]["method"] == "GABOR_CLUSTER_NATIVE"
