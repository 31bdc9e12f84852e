"""The application layer: routes, the router and the application object users write.

    from tidewell.app import Application
    from tidewell.contents import TextContent
    from tidewell.messages import Response

    app = Application()

    @app.get("/")
    def home(request):
        return Response(200, content=TextContent("Hello, World!"))

Serve it with granian over RSGI (`granian --interface rsgi module:app`) or with any ASGI
server (`uvicorn module:app`, `granian --interface asgi module:app`).
"""

from tidewell.app.application import (
    DEFAULT_MAX_BODY_SIZE,
    Application,
    ApplicationEvent,
    ServerErrorDetailsHandler,
    answer_client_gone,
)
from tidewell.app.routing import Route, Router, parse_param_names

__all__ = [
    "DEFAULT_MAX_BODY_SIZE",
    "Application",
    "ApplicationEvent",
    "Route",
    "Router",
    "ServerErrorDetailsHandler",
    "answer_client_gone",
    "parse_param_names",
]
