import os
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
# Test-only extensions (the capsule probes) are built into the build tree, never installed.
BUILD_DIR = Path(os.environ.get("TIDEWELL_BUILD_DIR", ROOT / "build" / "release"))
sys.path.insert(0, str(BUILD_DIR / "testing"))


class Route:
    """The route object the framework stores in a router: a pattern, a handler, names."""

    def __init__(self, pattern, handler=None, param_names=None):
        self.pattern = pattern
        self.handler = handler
        self.param_names = param_names

    def __repr__(self):
        return f"Route({self.pattern!r})"


@pytest.fixture
def route():
    return Route
