"""Methods, typed parameters and handler parameters by name under each real server."""

import pytest

httpx = pytest.importorskip("httpx")


@pytest.mark.parametrize(
    ("method", "path", "status", "allow"),
    [
        ("POST", "/_routes/items/7", 405, "DELETE, GET, HEAD"),
        ("OPTIONS", "/_routes/items/7", 204, "DELETE, GET, HEAD"),
        ("GET", "/_routes/items/7/seven", 405, "PUT"),
        ("GET", "/_routes/items/seven", 404, None),
        ("POST", "/_routes/items/seven", 404, None),
        ("PUT", "/_routes/nowhere", 404, None),
    ],
)
def test_methods_a_path_has_are_allowed(client, method, path, status, allow):
    response = client.request(method, path)
    assert (response.status_code, response.headers.get("allow")) == (status, allow)
    assert response.content == b""


def test_a_parameter_reaches_the_handler_by_name_as_an_int(client):
    response = client.get("/_routes/items/0042")
    assert response.status_code == 200
    assert response.json() == {"id": 42, "is_int": True}
    assert client.delete("/_routes/items/5").json() == {"id": 5, "is_int": True}
