"""Testing the example application in-process, without a server: httpx sends each request
straight to the ASGI application. `make test` runs this file; a project of your own runs
its tests the same way (pytest, with the anyio plugin httpx brings along)."""

import httpx
import pytest
from hello import app


@pytest.fixture
def anyio_backend():
    return "asyncio"


@pytest.fixture
async def client():
    transport = httpx.ASGITransport(app=app)
    async with httpx.AsyncClient(transport=transport, base_url="http://testserver") as client:
        yield client


@pytest.mark.anyio
async def test_home(client):
    response = await client.get("/")
    assert response.status_code == 200
    assert response.text == "Hello, World!"


@pytest.mark.anyio
async def test_a_path_parameter(client):
    response = await client.get("/users/42")
    assert response.json() == {"id": 42, "name": "user 42"}


@pytest.mark.anyio
async def test_json_echo(client):
    response = await client.post("/echo", json={"hello": "world"})
    assert response.json() == {"hello": "world"}


@pytest.mark.anyio
async def test_an_upload(client):
    response = await client.post("/upload", files={"doc": ("notes.txt", b"some notes")})
    [uploaded] = response.json()["files"]
    assert (uploaded["name"], uploaded["size"]) == ("notes.txt", 10)


@pytest.mark.anyio
async def test_an_error_reaches_its_handler(client):
    response = await client.get("/teapot")
    assert response.status_code == 418
    assert response.text == "I'm a teapot: short and stout"


@pytest.mark.anyio
async def test_an_event_stream(client):
    async with client.stream("GET", "/events") as response:
        assert response.headers["content-type"] == "text/event-stream"
        text = "".join([chunk async for chunk in response.aiter_text()])
    assert text.startswith("id: 0\nevent: tick\ndata: tick 0\n\n")
