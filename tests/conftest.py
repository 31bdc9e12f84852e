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


@pytest.fixture
def pools():
    """Both pools emptied for the test, so what comes back is what this test released."""
    import tidewell.messages as messages

    saved = list(messages._REQ_FREELIST), list(messages._RESP_FREELIST)
    messages._REQ_FREELIST.clear()
    messages._RESP_FREELIST.clear()
    yield messages._REQ_FREELIST, messages._RESP_FREELIST
    messages._REQ_FREELIST[:] = saved[0]
    messages._RESP_FREELIST[:] = saved[1]
