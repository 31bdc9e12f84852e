"""scribe's native function table, called the way other compiled modules call it."""

import pytest
from rsgi_fakes import Protocol, Scope

pytest.importorskip("_scribe_probe", reason="the capsule probe is built with the test modules")
import _scribe_probe as probe
from tidewell.contents import TextContent, TextServerSentEvent
from tidewell.messages import Request, Response


class App:
    def handle(self, request):
        return Response(200, content=TextContent("native"))


def test_table_is_complete_and_ordered():
    entries, chunk = probe.layout()
    assert all(entries) and len(set(entries)) == 6
    assert chunk == 61440


def test_each_entry():
    protocol = Protocol()
    assert probe.call("dispatch_rsgi_http", App(), Scope(), protocol) is None
    assert protocol.call[3] == b"native"
    assert probe.call("extract_rsgi_headers", {"a": b"b"}) == [("a", "b")]
    assert probe.call("write_sse", TextServerSentEvent("x")) == b"data: x\n\n"
    protocol = Protocol()
    assert probe.call("send_rsgi_response_sync", Response(204), protocol) is None
    assert protocol.call == ("response_empty", 204, [])
    request = probe.call("instantiate_rsgi_request", Scope("HEAD"), protocol)
    assert type(request) is Request and request.scope_protocol is protocol
    response = Response(200, content=TextContent("abc"))
    assert probe.call("set_headers_for_response_content", response) is None
    assert response.get_first_header(b"content-length") == b"3"


def test_errors_come_back_as_exceptions():
    with pytest.raises(TypeError, match="Expected str, got bytes"):
        probe.call("instantiate_rsgi_request", Scope(path=b"/"), Protocol())
    with pytest.raises(TypeError, match="Argument 'event'"):
        probe.call("write_sse", None)
    with pytest.raises(TypeError, match="Argument 'message'"):
        probe.call("set_headers_for_response_content", None)

    class Failing:
        def handle(self, request):
            raise LookupError("no router")

    with pytest.raises(LookupError, match="no router"):
        probe.call("dispatch_rsgi_http", Failing(), Scope(), Protocol())
