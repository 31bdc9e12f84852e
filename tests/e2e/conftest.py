"""A real granian server (RSGI) on a free loopback port, for the whole e2e session."""

import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

httpx = pytest.importorskip("httpx", reason="the e2e tests need the test extra (make setup)")
pytest.importorskip("granian", reason="the e2e tests need the test extra (make setup)")

HERE = Path(__file__).resolve().parent
START_TIMEOUT = 30.0


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _wait_until_serving(proc: subprocess.Popen, url: str, log: Path) -> None:
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            pytest.fail(f"granian exited with {proc.returncode}:\n{log.read_text()}")
        try:
            if httpx.get(url + "/", timeout=1.0).status_code == 200:
                return
        except httpx.TransportError:
            pass
        time.sleep(0.1)
    pytest.fail(f"granian did not answer within {START_TIMEOUT} s:\n{log.read_text()}")


def _stop(proc: subprocess.Popen) -> None:
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(10)


class Server:
    """A running server: its base URL and the file its output goes to."""

    def __init__(self, url: str, log: Path) -> None:
        self.url = url
        self.log = log


@pytest.fixture(scope="session")
def granian_server():
    port = free_port()
    with tempfile.TemporaryDirectory(prefix="tidewell-e2e-") as tmp:
        log = Path(tmp) / "granian.log"
        with log.open("w") as out:
            proc = subprocess.Popen(
                [
                    sys.executable, "-m", "granian",
                    "--interface", "rsgi",
                    "--host", "127.0.0.1",
                    "--port", str(port),
                    "--workers", "1",
                    "--no-ws",
                    "--working-dir", str(HERE),
                    "served:app",
                ],
                stdout=out,
                stderr=subprocess.STDOUT,
                env={**os.environ, "PYTHONUNBUFFERED": "1"},
            )  # fmt: skip
        url = f"http://127.0.0.1:{port}"
        try:
            _wait_until_serving(proc, url, log)
            yield Server(url, log)
        finally:
            _stop(proc)


@pytest.fixture(scope="session")
def granian_url(granian_server):
    return granian_server.url


@pytest.fixture
def client(granian_url):
    with httpx.Client(base_url=granian_url, timeout=10.0) as c:
        yield c
