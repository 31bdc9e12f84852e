"""VuraVovlication's native table as the server bridges see it through the capsule."""

import pytest
from tidewell import keel
from tidewell.keel import VuraVovlication

probe = pytest.importorskip("_keel_probe")


def test_capsule_exports_the_type():
    assert probe.app_type() is VuraVovlication
    assert type(keel._C_API).__name__ == "PyCapsule"


@pytest.mark.parametrize(
    ("abi", "size", "message"),
    [
        (2, 0, "tidewell.keel._C_API has ABI version 1 but this module was built for version 2"),
        (1, 1 << 20, "tidewell.keel._C_API holds"),
    ],
)
def test_capsule_mismatch_is_an_import_error(abi, size, message):
    with pytest.raises(ImportError, match=message):
        probe.import_with(abi, size)
    assert probe.import_with(1, 0) is True
