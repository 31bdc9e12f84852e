"""An application whose start and stop the lifespan tests watch: what on_start did shows
through its route, on_stop writes the file TIDEWELL_E2E_STOPPED names, and a start fails
with the message TIDEWELL_E2E_FAIL_START holds when it is set."""

import os
from pathlib import Path

from tidewell.app import Application
from tidewell.contents import JSONContent
from tidewell.messages import Response

app = Application()
_state = {"started": 0}


@app.on_start
async def start(app):
    if message := os.environ.get("TIDEWELL_E2E_FAIL_START"):
        raise RuntimeError(message)
    _state["started"] += 1


@app.on_stop
def stop(app):
    Path(os.environ["TIDEWELL_E2E_STOPPED"]).write_text(f"stopped after {_state['started']} start")


@app.get("/")
def state(request):
    return Response(200, content=JSONContent(_state))
