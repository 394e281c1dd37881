"""ASGI application of the stand-in workspace, served by uvicorn."""
import asyncio
import json
import os
import secrets
import signal
import threading
from urllib.parse import parse_qs

from . import appdata, journal, page, startup_faults
from .modes import MODES

PORT = startup_faults.listen_port()
journal.record({"event": "start", "port": PORT, "modes": MODES.as_text()})
startup_faults.apply(MODES)


class State:
    def __init__(self):
        self.indexing = MODES.has("indexing")
        self.choice = ""
        self.ack = 0
        self.asked = 0
        self.foreground = 0
        self.background = False
        self.quits = []
        self.opened = []
        self.sessions = set()


STATE = State()
SESSION_COOKIE = "velmora_session"


def compact(value):
    return json.dumps(value, separators=(",", ":")).encode()


def apply_setup_mode():
    if MODES.has("setup_pending"):
        appdata.write_setup_code(MODES.value("setup_pending", appdata.DEFAULT_SETUP_CODE))


def leave(code=0):
    """Exit shortly after the current answer has gone out."""
    print(f"velmora: leaving (status {code})", flush=True)
    loop = asyncio.get_running_loop()
    if code == 0:
        loop.call_later(0.2, os.kill, os.getpid(), signal.SIGTERM)
    # uvicorn's orderly shutdown waits for open connections (a hanging health
    # request, a webview's keep-alive); do not let them keep the process.
    timer = threading.Timer(0.2 if code else 3.0, os._exit, (code,))
    timer.daemon = True
    timer.start()


def journal_signals():
    """Records a Ctrl+C or a hangup that reaches the server, then reacts as
    before: an orderly shutdown on SIGINT, the default end on SIGHUP. Set up
    after uvicorn's own handlers, which it replaces."""
    loop = asyncio.get_running_loop()

    def interrupted():
        journal.record({"event": "signal", "signal": "SIGINT"})
        os.kill(os.getpid(), signal.SIGTERM)

    def hung_up():
        journal.record({"event": "signal", "signal": "SIGHUP"})
        loop.remove_signal_handler(signal.SIGHUP)
        os.kill(os.getpid(), signal.SIGHUP)

    loop.add_signal_handler(signal.SIGINT, interrupted)
    loop.add_signal_handler(signal.SIGHUP, hung_up)


async def read_body(receive):
    body = b""
    while True:
        message = await receive()
        if message["type"] == "http.disconnect":
            return body
        body += message.get("body", b"")
        if not message.get("more_body"):
            return body


async def wait_for_disconnect(receive):
    while (await receive())["type"] != "http.disconnect":
        pass


async def respond(send, status, body, content_type="application/json", headers=()):
    # A length keeps uvicorn from chunking: the shell's client reads bodies raw.
    await send({"type": "http.response.start", "status": status,
                "headers": [(b"content-type", content_type.encode()),
                            (b"content-length", str(len(body)).encode()),
                            (b"cache-control", b"no-store"), *headers]})
    await send({"type": "http.response.body", "body": body})


async def respond_html(send, text):
    await respond(send, 200, text.encode(), "text/html; charset=utf-8")


async def trickle(send, body):
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"application/json"),
                            (b"content-length", str(len(body)).encode())]})
    for i in range(len(body)):
        await send({"type": "http.response.body", "body": body[i:i + 1], "more_body": True})
        await asyncio.sleep(1)
    await send({"type": "http.response.body", "body": b""})


def closing_answer():
    shape = MODES.value("closing")
    if shape == "503":
        return 503, compact({"detail": "closing state unavailable"})
    if shape == "invalid":
        return 200, b"{indexing: yes"
    if shape == "wrong_types":
        return 200, compact({"indexing": "true", "pref": 1, "ask": {"choice": 7, "ack": "1"}})
    answer = {"indexing": STATE.indexing}
    pref = MODES.value("pref", "ask")
    if pref == "number":
        answer["pref"] = 1
    elif pref == "empty":
        answer["pref"] = ""
    elif pref != "missing":
        answer["pref"] = pref
    answer["ask"] = {"choice": STATE.choice, "ack": STATE.ack}
    return 200, compact(answer)


def set_choice(choice):
    STATE.choice = choice
    print(f"velmora: close question answered: {choice}", flush=True)


def acknowledge():
    """The page has put the close question to the user."""
    if MODES.has("ack_never"):
        return
    STATE.ack = 1
    answer = MODES.value("ask_answer", "none")
    if answer == "none":
        return
    delay = float(MODES.value("ask_delay", "0"))
    if delay > 0:
        asyncio.get_running_loop().call_later(delay, set_choice, answer)
    else:
        set_choice(answer)


async def quit_request(send, mode):
    STATE.quits.append(mode)
    if mode is None:
        if MODES.has("ignore_quit"):
            await respond(send, 200, compact({"ignored": True}))
            return
        await respond(send, 200, compact({"leaving": True}))
        leave()
    elif mode == "stop":
        await respond(send, 200, compact({"mode": "stop"}))
        leave()
    elif mode == "background":
        STATE.background = True
        print("velmora: staying in the background", flush=True)
        await respond(send, 200, compact({"mode": "background"}))
    else:
        await respond(send, 400, compact({"detail": "unknown mode"}))


# uvicorn closes the connection without a byte of answer when the application
# returns a value instead of None.
DROP_CONNECTION = "dropped on purpose"


async def failed(send, switch):
    """Fails the request when the switch is on: True after a 500 answer or a
    file to download, or DROP_CONNECTION for the application to return. False
    when it is off."""
    how = MODES.value(switch)
    if how is None:
        return False
    if how == "drop":
        return DROP_CONNECTION
    if how == "download":
        await respond(send, 200, b"not a page", "application/octet-stream",
                      [(b"content-disposition", b'attachment; filename="entry.bin"')])
        return True
    await respond(send, 500, compact({"detail": "stand-in fault"}))
    return True


async def held(receive, path, seconds=None):
    """Holds the request until the client leaves, or for `seconds` when given,
    and journals which came first. True when the client left."""
    try:
        await asyncio.wait_for(wait_for_disconnect(receive), seconds)
        left = True
    except asyncio.TimeoutError:
        left = False
    journal.record({"event": "entry held", "path": path,
                    "outcome": "client left" if left else "answered late"})
    return left


async def entry_fault(receive, send, path):
    """The window's way in (the root page or the device login) hangs once, is
    answered late once, or fails; a value as `failed` gives it."""
    if MODES.has("entry_hang"):
        MODES.remove("entry_hang")
        await held(receive, path)
        return True
    if MODES.has("entry_delay"):
        seconds = float(MODES.value("entry_delay"))
        MODES.remove("entry_delay")
        if await held(receive, path, seconds):
            return True
    return await failed(send, "entry_fails")


async def device_login(send, token):
    expected = appdata.device_token()
    if not expected or token != expected:
        await respond(send, 401, b"Device login refused.", "text/plain; charset=utf-8")
        return
    session = secrets.token_hex(16)
    STATE.sessions.add(session)
    cookie = f"{SESSION_COOKIE}={session}; Path=/; HttpOnly; SameSite=Lax"
    await respond(send, 302, b"", "text/plain",
                  [(b"location", b"/"), (b"set-cookie", cookie.encode())])


def signed_in(headers):
    for part in headers.get("cookie", "").split(";"):
        name, _, value = part.strip().partition("=")
        if name == SESSION_COOKIE and value in STATE.sessions:
            return True
    return False


async def test_control(send, path, query):
    """Test-only controls: switch modes, start indexing, read the state, exit."""
    if path == "/__test/mode":
        if "set" in query:
            MODES.replace(query["set"])
        for name in query.get("remove", "").split(","):
            MODES.remove(name.strip())
        MODES.add(query.get("add", ""))
        apply_setup_mode()
        print(f"velmora: modes now '{MODES.as_text()}'", flush=True)
        await respond(send, 200, compact({"modes": MODES.as_text()}))
    elif path == "/__test/indexing":
        STATE.indexing = query.get("on", "1") not in ("0", "false")
        await respond(send, 200, compact({"indexing": STATE.indexing}))
    elif path == "/__test/ask-ack":
        acknowledge()
        await respond(send, 200, compact({"ack": STATE.ack}))
    elif path == "/__test/ask-answer":
        set_choice(query.get("choice", ""))
        await respond(send, 200, compact({"choice": STATE.choice}))
    elif path == "/__test/loaded":
        await respond(send, 200, compact({"loaded": True}))
    elif path == "/__test/state":
        await respond(send, 200, compact({
            "pid": os.getpid(), "port": PORT, "modes": MODES.as_text(),
            "indexing": STATE.indexing, "choice": STATE.choice, "ack": STATE.ack,
            "asked": STATE.asked, "foreground": STATE.foreground,
            "background": STATE.background, "quits": STATE.quits, "opened": STATE.opened}))
    elif path == "/__test/exit":
        await respond(send, 200, compact({"leaving": True}))
        leave(int(query.get("code", "0")))
    else:
        await respond(send, 404, compact({"detail": "no such control"}))


async def route(scope, receive, send, headers, query, body):
    method, path = scope["method"], scope["path"]
    if path.startswith("/__test/"):
        await test_control(send, path, query)
        return
    if MODES.has("garbage"):
        await respond(send, 200, b'\xff\xfe{"status":"ok"}\x80', "application/octet-stream")
        return
    if MODES.has("trickle"):
        await trickle(send, b'{"status":"ok"}')
        return
    if (method, path) == ("GET", "/api/health"):
        if MODES.has("health_hang"):
            await wait_for_disconnect(receive)
            return
        status = "starting" if MODES.has("health_not_ok") else "ok"
        await respond(send, 200, compact({"status": status}))
    elif (method, path) == ("GET", "/api/auth/state"):
        await respond(send, 200, compact({"needs_setup": MODES.has("setup_pending")}))
    elif (method, path) == ("POST", "/api/system/foreground"):
        STATE.foreground += 1
        await respond(send, 200, compact({"foreground": STATE.foreground}))
    elif (method, path) == ("GET", "/api/auth/device-login"):
        if fault := await entry_fault(receive, send, path):
            return fault
        await device_login(send, query.get("t", ""))
    elif (method, path) == ("POST", "/api/system/quit"):
        if query.get("mode") and (fault := await failed(send, "quit_fails")):
            return fault
        await quit_request(send, query.get("mode"))
    elif (method, path) == ("GET", "/api/system/closing"):
        status, answer = closing_answer()
        await respond(send, status, answer)
    elif (method, path) == ("POST", "/api/system/closing/ask"):
        if fault := await failed(send, "ask_fails"):
            return fault
        # A new question: forget the last one's acknowledgement and answer.
        STATE.asked += 1
        STATE.ack, STATE.choice = 0, ""
        await respond(send, 200, compact({"asked": STATE.asked}))
    elif (method, path) == ("POST", "/api/system/open-url"):
        try:
            url = json.loads(body).get("url")
        except (ValueError, AttributeError):
            url = None
        STATE.opened.append(url)
        await respond(send, 200 if isinstance(url, str) else 400, compact({"url": url}))
    elif (method, path) == ("GET", "/"):
        if fault := await entry_fault(receive, send, path):
            return fault
        await respond_html(send, page.root(PORT, os.getpid(), signed_in(headers)))
    elif (method, path) == ("GET", "/page2"):
        await respond_html(send, page.second(PORT))
    elif (method, path) == ("GET", "/framed"):
        await respond_html(send, page.framed(PORT))
    elif (method, path) == ("GET", "/frame"):
        await respond_html(send, page.frame())
    else:
        await respond(send, 404, compact({"detail": "not found"}))


async def lifespan(receive, send):
    while True:
        message = await receive()
        if message["type"] == "lifespan.startup":
            journal_signals()
            appdata.prepare()
            apply_setup_mode()
            journal.record({"event": "serving", "port": PORT})
            await send({"type": "lifespan.startup.complete"})
        elif message["type"] == "lifespan.shutdown":
            await send({"type": "lifespan.shutdown.complete"})
            return


async def app(scope, receive, send):
    if scope["type"] == "lifespan":
        await lifespan(receive, send)
        return
    if scope["type"] != "http":
        return
    headers = {k.decode("latin-1").lower(): v.decode("latin-1") for k, v in scope["headers"]}
    raw_query = scope.get("query_string", b"").decode("latin-1")
    query = {k: v[-1] for k, v in parse_qs(raw_query, keep_blank_values=True).items()}
    body = await read_body(receive) if scope["method"] == "POST" else b""
    entry = {"method": scope["method"], "path": scope["path"], "query": raw_query,
             "x-device-token": headers.get("x-device-token")}
    if body:
        entry["body"] = body[:4096].decode("utf-8", "replace")
    journal.record(entry)
    if await route(scope, receive, send, headers, query, body) is DROP_CONNECTION:
        return DROP_CONNECTION
    return None
