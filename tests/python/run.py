"""Runs pytest on the files named, for ctest: exit status 77 (skipped) with the reason when
this Python lacks numpy or pytest, which the package's tests need."""

import sys

try:
    import numpy  # noqa: F401
    import pytest
except ImportError as e:
    print(f"skipped: {sys.executable} has no {e.name}: install python3-numpy and python3-pytest")
    sys.exit(77)

sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", *sys.argv[1:]]))
