"""The application's start and stop under each real server: ASGI lifespan events under
uvicorn and granian's ASGI, the worker hooks under granian's RSGI."""

import signal

import pytest
from conftest import SERVER_KINDS

httpx = pytest.importorskip("httpx")

APP = "lifespan_app:app"


@pytest.mark.parametrize("kind", SERVER_KINDS)
def test_start_runs_before_the_first_request_and_stop_at_shutdown(launch, tmp_path, kind):
    stopped = tmp_path / "stopped"
    running = launch(kind, APP, {"TIDEWELL_E2E_STOPPED": str(stopped)})
    running.wait_until_serving()
    assert httpx.get(running.url, timeout=5).json() == {"started": 1}
    assert not stopped.exists()
    # uvicorn ends a clean shutdown by re-raising the signal, so its parent sees why it ended.
    assert running.stop() in (0, -signal.SIGTERM), running.output()
    assert stopped.read_text() == "stopped after 1 start"


@pytest.mark.parametrize("kind", SERVER_KINDS)
def test_a_failing_start_stops_the_server_with_its_message(launch, tmp_path, kind):
    stopped = tmp_path / "stopped"
    running = launch(
        kind,
        APP,
        {"TIDEWELL_E2E_STOPPED": str(stopped), "TIDEWELL_E2E_FAIL_START": "no database today"},
    )
    assert running.wait_for_exit() != 0
    log = running.output()
    assert "RuntimeError: no database today" in log
    if kind != "granian-rsgi":
        # Under ASGI the message also travels in lifespan.startup.failed, which the server
        # logs as its own error line; an RSGI worker hook has no such event.
        assert any(
            line.startswith(("ERROR:", "[ERROR]")) and line.endswith("no database today")
            for line in log.splitlines()
        ), log
    assert not stopped.exists()
