"""Outcome counts of the fuzzed calls, per function."""

import collections

TALLY: dict[str, collections.Counter] = collections.defaultdict(collections.Counter)
