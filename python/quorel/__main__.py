"""``python -m quorel``: the command line."""

import sys

from quorel._cli import main

sys.exit(main())
