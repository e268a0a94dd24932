"""``python -m quorel``: the command line."""

import sys

from quorel._cli import main

# Worker processes of engine="processes" import the main module again: only the program runs it.
if __name__ == "__main__":
    sys.exit(main())
