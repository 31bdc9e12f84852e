"""Real servers on free loopback ports: granian over RSGI, granian over ASGI and uvicorn.

The shared application (served.py) runs once per server for the whole session; the three
start together, so the session waits for the slowest one, not for their sum. Tests that need
a server of their own (another application, its own environment, its exit) use `launch`.
"""

import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

httpx = pytest.importorskip("httpx", reason="the e2e tests need the test extra (make setup)")
pytest.importorskip("granian", reason="the e2e tests need the test extra (make setup)")
pytest.importorskip("uvicorn", reason="the e2e tests need the test extra (make setup)")

HERE = Path(__file__).resolve().parent
START_TIMEOUT = 30.0
STOP_TIMEOUT = 10.0
SERVER_KINDS = ("granian-rsgi", "granian-asgi", "uvicorn")
ASGI_KINDS = ("granian-asgi", "uvicorn")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def server_command(kind: str, target: str, port: int) -> list[str]:
    """The command that serves `target` ("module:app" in this folder) with one worker."""
    if kind == "uvicorn":
        return [
            sys.executable, "-m", "uvicorn", target,
            "--app-dir", str(HERE),
            "--host", "127.0.0.1", "--port", str(port),
            "--workers", "1", "--lifespan", "on",
        ]  # fmt: skip
    interface = {"granian-rsgi": "rsgi", "granian-asgi": "asgi"}[kind]
    return [
        sys.executable, "-m", "granian",
        "--interface", interface,
        "--host", "127.0.0.1", "--port", str(port),
        "--workers", "1", "--no-ws",
        "--working-dir", str(HERE),
        target,
    ]  # fmt: skip


class Server:
    """A server process: its kind, base URL and the file its output goes to."""

    def __init__(self, kind: str, target: str, log: Path, env: dict | None = None) -> None:
        self.kind = kind
        self.log = log
        port = free_port()
        self.url = f"http://127.0.0.1:{port}"
        with log.open("w") as out:
            self.proc = subprocess.Popen(
                server_command(kind, target, port),
                stdout=out,
                stderr=subprocess.STDOUT,
                env={**os.environ, "PYTHONUNBUFFERED": "1", **(env or {})},
            )
        self._serving = False

    def wait_until_serving(self, path: str = "/") -> None:
        deadline = time.monotonic() + START_TIMEOUT
        while not self._serving:
            if self.proc.poll() is not None:
                pytest.fail(f"{self.kind} exited with {self.proc.returncode}:\n{self.output()}")
            if time.monotonic() > deadline:
                pytest.fail(f"{self.kind} gave no answer in {START_TIMEOUT} s:\n{self.output()}")
            try:
                self._serving = httpx.get(self.url + path, timeout=1.0).status_code == 200
            except httpx.TransportError:
                pass
            if not self._serving:
                time.sleep(0.05)

    def wait_for_exit(self, timeout: float = START_TIMEOUT) -> int:
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.stop()
            pytest.fail(f"{self.kind} still ran after {timeout} s:\n{self.output()}")

    def stop(self) -> int:
        """Stops the server the way a supervisor does, so it runs its shutdown; its exit
        status. SIGTERM, not SIGINT: a shell that starts the tests in the background makes
        its children ignore SIGINT."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(STOP_TIMEOUT)
        return self.proc.returncode

    def output(self) -> str:
        return self.log.read_text(errors="replace")


def log_mark(server: Server) -> int:
    return len(server.log.read_bytes())


def assert_no_traceback_since(server: Server, mark: int) -> None:
    # A client's fault is no application error: nothing at ERROR, no traceback.
    time.sleep(0.2)
    later = server.log.read_bytes()[mark:].decode(errors="replace")
    assert "Traceback" not in later and "Unhandled exception" not in later, later[-3000:]


@pytest.fixture(scope="session")
def _fleet(tmp_path_factory):
    logs = tmp_path_factory.mktemp("servers")
    fleet = {kind: Server(kind, "served:app", logs / f"{kind}.log") for kind in SERVER_KINDS}
    try:
        yield fleet
    finally:
        for running in fleet.values():
            running.stop()


@pytest.fixture(scope="session", params=SERVER_KINDS)
def server(request, _fleet):
    running = _fleet[request.param]
    running.wait_until_serving()
    return running


@pytest.fixture(scope="session")
def server_url(server):
    return server.url


@pytest.fixture
def client(server_url):
    with httpx.Client(base_url=server_url, timeout=10.0) as c:
        yield c


@pytest.fixture
def launch(tmp_path):
    """Starts a server of the given kind for one test; stopped at the test's end."""
    started = []

    def start(kind: str, target: str, env: dict | None = None) -> Server:
        running = Server(kind, target, tmp_path / f"{kind}-{len(started)}.log", env)
        started.append(running)
        return running

    yield start
    for running in started:
        running.stop()
