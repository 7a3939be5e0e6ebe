"""An independent controller: Python's websockets library against the controller server.

Usage: independent_client.py OPEN_PORT TOKEN_PORT TOKEN
Prints one "ok <case>" line per case and exits 0, or prints what went wrong and exits 1.
Every wait is bounded.
"""
import asyncio
import json
import sys

import websockets

OPEN_PORT, TOKEN_PORT, TOKEN = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
LIMIT = 10


def url(port, query=""):
    return f"ws://127.0.0.1:{port}/{query}"


async def refused_with(port, status, **kwargs):
    try:
        async with websockets.connect(url(port, kwargs.pop("query", "")), open_timeout=LIMIT, **kwargs):
            pass
    except websockets.exceptions.InvalidStatusCode as e:
        assert e.status_code == status, f"expected {status}, got {e.status_code}"
        return
    raise AssertionError(f"expected {status}, got a connection")


async def ask(ws, request):
    await ws.send(request if isinstance(request, str) else json.dumps(request))
    return json.loads(await asyncio.wait_for(ws.recv(), LIMIT))


async def main():
    # A native controller: no Origin; a deflate offer is declined.
    async with websockets.connect(url(OPEN_PORT), open_timeout=LIMIT) as ws:
        assert not ws.extensions, f"extensions negotiated: {ws.extensions}"
        print("ok deflate declined")
        reply = await ask(ws, {"action": "get_app_state"})
        assert reply["status"] == "success", reply
        print("ok get_app_state")
        reply = await ask(ws, {"action": "select_scene", "params": {"scene_id": sys.argv[4] if len(sys.argv) > 4 else "s"}})
        print("select_scene " + json.dumps(reply))
        # One request in three fragments: one reply, then the next request's.
        await ws.send(['{"action":', '"frag', 'mented"}'])
        await ws.send(json.dumps({"action": "after"}))
        first = json.loads(await asyncio.wait_for(ws.recv(), LIMIT))
        second = json.loads(await asyncio.wait_for(ws.recv(), LIMIT))
        assert "fragmented" in json.dumps(first) and "after" in json.dumps(second), (first, second)
        print("ok fragmented")
        await ws.close(code=1000)
        assert ws.close_code == 1000, ws.close_code
        print("ok close 1000")

    async with websockets.connect(url(OPEN_PORT), open_timeout=LIMIT, max_size=None) as ws:
        await ws.send("x" * (65 * 1024))
        try:
            await asyncio.wait_for(ws.recv(), LIMIT)
            raise AssertionError("a 65 KiB message was answered")
        except websockets.exceptions.ConnectionClosed as e:
            assert e.rcvd is not None and e.rcvd.code == 1009, e
    print("ok 1009")

    await refused_with(OPEN_PORT, 403, origin="http://evil.example")
    print("ok origin 403")
    await refused_with(TOKEN_PORT, 401)
    print("ok no token 401")
    async with websockets.connect(url(TOKEN_PORT), open_timeout=LIMIT,
                                  extra_headers={"Authorization": "Bearer " + TOKEN}) as ws:
        assert (await ask(ws, {"action": "get_app_state"}))["status"] == "success"
    print("ok token header")
    async with websockets.connect(url(TOKEN_PORT, "?token=" + TOKEN), open_timeout=LIMIT,
                                  origin="http://evil.example") as ws:
        assert (await ask(ws, {"action": "get_app_state"}))["status"] == "success"
    print("ok token query")


try:
    asyncio.run(asyncio.wait_for(main(), 60))
except Exception as e:  # noqa: BLE001 - any failure fails the test
    print(f"FAILED: {type(e).__name__}: {e}")
    sys.exit(1)
