"""The package's Python examples in the README: extracted for the tests and for mypy.

Usage: python tests/package/readme_examples.py OUT.py  (writes the examples as one module)
"""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The package's part of the README ends where the native layer's begins.
NATIVE_HEADING = "\n# The native core"


def package_examples() -> str:
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    package_part = text.split(NATIVE_HEADING, 1)[0]
    return "\n".join(re.findall(r"```python\n(.*?)```", package_part, re.S))


if __name__ == "__main__":
    with open(sys.argv[1], "w", encoding="utf-8") as out:
        out.write(package_examples())
