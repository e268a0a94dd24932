"""Shared test helpers."""

import os

import pytest

# Under AddressSanitizer a failed huge allocation aborts the process instead of
# raising std::bad_alloc, so tests that provoke one run only in the normal build.
SANITIZED = os.environ.get("QUOREL_SANITIZED") == "1"
skip_if_sanitized = pytest.mark.skipif(SANITIZED, reason="huge allocations abort under AddressSanitizer")
