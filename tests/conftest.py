import os
import sys
from pathlib import Path

import pytest
from route_object import Route

ROOT = Path(__file__).resolve().parent.parent
# Test-only extensions (the capsule probes) are built into the build tree, never installed.
BUILD_DIR = Path(os.environ.get("TIDEWELL_BUILD_DIR", ROOT / "build" / "release"))
sys.path.insert(0, str(BUILD_DIR / "testing"))


@pytest.fixture
def route():
    return Route
