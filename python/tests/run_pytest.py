"""Runs the package's tests with pytest; exits 77 (CTest's skip) where this
python3 has no pytest (Debian: apt install python3-pytest)."""

import sys

try:
    import pytest
except ImportError:
    print("SKIP: this python3 has no pytest (apt install python3-pytest)")
    sys.exit(77)

sys.exit(pytest.main(["-v", "-p", "no:cacheprovider"] + sys.argv[1:]))
