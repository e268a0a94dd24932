"""The ``quorel`` console script's entry point: the command line, with Ctrl-C answered from the
first moment.

The script imports this module and calls :func:`main`, which then imports the package. That
import (NumPy, the native modules, the package's own modules) takes a noticeable time, and a
Ctrl-C during it would end in the interpreter's traceback, before the command line's signal
handling (``quorel._cli_signals``) is in place. This module is top-level so that it can catch
that: importing anything inside ``quorel`` would run the package's import first.
"""

from __future__ import annotations

import signal
import sys


def main() -> int:
    """Run the command line; a Ctrl-C before it handles signals itself prints one line and gives 130."""
    try:
        from quorel._cli import main as run

        return run()
    except KeyboardInterrupt:
        print("quorel: stopped by SIGINT.", file=sys.stderr)
        return 128 + signal.SIGINT
