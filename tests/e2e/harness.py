"""Helpers for end-to-end tests of the real shell with the stand-in workspace.

Every test gets its own temporary HOME (`Home`), its own free port and kills
only what it started: process groups of the processes it launched, and any
process whose environment carries this HOME's journal path (servers the shell
launched and left running in the background).
"""
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
from pathlib import Path
from urllib.parse import urlencode

PYTHON = "/usr/bin/python3"
SOURCE_DIR = Path(os.environ.get("TW_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BINARY_DIR = Path(os.environ.get("TW_BINARY_DIR", SOURCE_DIR / "build"))
BUNDLE = Path(os.environ.get("TW_BUNDLE", BINARY_DIR / "Tarnwick.app" / "Contents"))
RESOURCES = BUNDLE / "Resources"
SHELL_BINARY = BUNDLE / "MacOS" / "tarnwick"
WINDOW_TITLE = "Tarnwick Studio"


def backend_dir():
    """The stand-in as the bundle carries it; its source when no bundle was laid out."""
    bundled = RESOURCES / "app" / "backend"
    return bundled if (bundled / "velmora").is_dir() else SOURCE_DIR / "tests" / "workspace"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port, timeout=0.6):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout):
            return True
    except OSError:
        return False


def wait_until(predicate, timeout=10.0, interval=0.05, what=None):
    """The predicate's first truthy value; AssertionError when none comes in time."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for "
                                 f"{what or getattr(predicate, '__name__', 'a condition')}")
        time.sleep(interval)


class Reply:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"Reply({self.status}, {self.body!r})"


def request(port, method, path, token=None, body=None, timeout=3.0):
    """One exchange with the local server; None when it does not answer."""
    headers = {"Connection": "close"}
    if token is not None:
        headers["X-Device-Token"] = token
    if body is not None:
        body = json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers)
        response = conn.getresponse()
        return Reply(response.status, dict(response.getheaders()),
                     response.read().decode("utf-8", "replace"))
    except (OSError, http.client.HTTPException):
        return None
    finally:
        conn.close()


def healthy(port):
    reply = request(port, "GET", "/api/health", timeout=2.0)
    return reply is not None and '"ok"' in reply.body


class Home:
    """A temporary HOME with the shell's support directory and the stand-in's journal."""

    def __init__(self):
        self.root = Path(tempfile.mkdtemp(prefix="tw-e2e-"))
        self.support = self.root / "Library" / "Application Support" / "Tarnwick"
        self.appdata = self.support / "appdata"
        self.data = self.support / "data"
        self.log_path = self.root / "Library" / "Logs" / "Tarnwick.log"
        self.journal = self.root / "journal.jsonl"
        self.started = []

    def shell_env(self, port, mode=None, extra_env=None):
        """The environment a user would start the shell with, pointed at this HOME."""
        env = dict(os.environ)
        env.update({
            "HOME": str(self.root),
            "TARNWICK_SUPPORT": str(self.support),
            "TARNWICK_PORT": str(port),
            "TW_JOURNAL": str(self.journal),
            "XDG_CONFIG_HOME": str(self.root / ".config"),
            "XDG_CACHE_HOME": str(self.root / ".cache"),
            "XDG_DATA_HOME": str(self.root / ".local" / "share"),
        })
        env.pop("TW_STANDIN_MODE", None)
        if mode:
            env["TW_STANDIN_MODE"] = mode
        env.update(extra_env or {})
        return env

    def server_env(self, port, mode=None):
        """The shell's environment with the eight variables the shell adds for its server."""
        env = self.shell_env(port, mode)
        env.update({
            "VELMORA_HOME": str(self.support),
            "VELMORA_APP_DATA": str(self.appdata),
            "VELMORA_DATA_ROOT": str(self.data),
            "VELMORA_STATIC": str(RESOURCES / "app" / "frontend" / "dist"),
            "PYTHONPATH": str(backend_dir()),
            "HF_HUB_DISABLE_TELEMETRY": "1",
            "VELMORA_SESSION_HOURS": "720",
            "MPLBACKEND": "Agg",
        })
        return env

    def read(self, relative):
        try:
            return (self.support / relative).read_text(encoding="utf-8").strip()
        except OSError:
            return None

    def device_token(self):
        return self.read("appdata/device_token.txt")

    def log(self):
        if not self.log_path.is_file():  # a FIFO would block the read
            return ""
        try:
            return self.log_path.read_text(encoding="utf-8", errors="replace")
        except OSError:
            return ""

    def track(self, proc):
        self.started.append(proc)
        return proc

    def cleanup(self):
        for proc in self.started:
            if proc.poll() is None:  # the leader still lives, so its group id is ours
                _signal_group(proc.pid, signal.SIGKILL)
        for pid in processes_marked_by(self.journal):
            _signal(pid, signal.SIGKILL)
        for proc in self.started:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        if not os.environ.get("TW_KEEP_HOME"):
            shutil.rmtree(self.root, ignore_errors=True)


def _signal(pid, sig):
    try:
        os.kill(pid, sig)
    except OSError:
        pass


def _signal_group(pgid, sig):
    try:
        os.killpg(pgid, sig)
    except OSError:
        pass


def processes_marked_by(journal):
    """Processes (other than this one) whose environment names this journal."""
    marker = f"TW_JOURNAL={journal}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            environ = Path("/proc", entry, "environ").read_bytes()
        except OSError:
            continue
        if marker in environ.split(b"\0"):
            found.append(int(entry))
    return found


def live_servers(home):
    """Process ids of stand-ins of this HOME that began serving and still run."""
    marked = set(processes_marked_by(home.journal))
    return [e["pid"] for e in read_journal(home)
            if e.get("event") == "serving" and e["pid"] in marked]


def read_journal(home):
    """Every journal entry so far; a line still being written is left out."""
    try:
        lines = home.journal.read_text(encoding="utf-8").splitlines()
    except OSError:
        return []
    entries = []
    for line in lines:
        try:
            entries.append(json.loads(line))
        except ValueError:
            pass
    return entries


def journal_requests(home, method=None, path=None):
    return [e for e in read_journal(home) if "method" in e
            and (method is None or e["method"] == method)
            and (path is None or e["path"] == path)]


class _Process:
    def __init__(self, proc, output_paths):
        self.proc = proc
        self.pid = proc.pid
        self._paths = output_paths

    def alive(self):
        return self.proc.poll() is None

    def wait(self, timeout=30.0):
        """The exit status (negative: the signal); AssertionError when it does not end."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"process {self.pid} still running after {timeout} s") from None

    def _text(self, key):
        try:
            return self._paths[key].read_text(encoding="utf-8", errors="replace")
        except OSError:
            return ""


class Standin(_Process):
    """A stand-in workspace server started by the test, as the shell would start it."""

    def __init__(self, proc, port, output_path):
        super().__init__(proc, {"output": output_path})
        self.port = port
        self.output_path = output_path

    def output(self):
        return self._text("output")

    def wait_healthy(self, timeout=20.0):
        def up():
            if not self.alive():
                raise AssertionError(f"stand-in ended with {self.proc.returncode}:\n{self.output()}")
            return healthy(self.port)
        wait_until(up, timeout, 0.1, what=f"the stand-in on port {self.port} to answer")
        return self

    def control(self, name, **query):
        """POST /__test/<name> with the query, e.g. control("mode", add="ignore_quit")."""
        reply = request(self.port, "POST", f"/__test/{name}?{urlencode(query)}")
        if reply is None or reply.status != 200:
            raise AssertionError(f"control {name} {query} failed: {reply}")
        return reply.json()

    def state(self):
        reply = request(self.port, "GET", "/__test/state")
        return None if reply is None else reply.json()


def start_standin(port, mode, home, output_path=None):
    """Run the stand-in with /usr/bin/python3 -m uvicorn from the bundle's app/backend,
    its output appended to `output_path` (the shell's log, for a server a shell
    started) or to a file of its own."""
    output_path = output_path or home.root / f"standin-{port}-{len(home.started)}.log"
    with open(output_path, "ab") as out:
        proc = subprocess.Popen(
            [PYTHON, "-m", "uvicorn", "velmora.main:app", "--host", "127.0.0.1",
             "--port", str(port)], cwd=backend_dir(),
            env=home.server_env(port, mode), stdin=subprocess.DEVNULL, stdout=out,
            stderr=subprocess.STDOUT, start_new_session=True)
    home.track(proc)
    return Standin(proc, port, output_path)


def run_hwcheck(home, mode=None, timeout=30.0):
    """The hardware check as the shell runs it; (status, stdout, stderr)."""
    done = subprocess.run(
        [PYTHON, "-m", "velmora.hwcheck", "--quick", "--data", str(home.data)],
        cwd=backend_dir(), env=home.server_env(0, mode), stdin=subprocess.DEVNULL,
        capture_output=True, timeout=timeout)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


class Shell(_Process):
    """The real shell binary, started from the test bundle."""

    def __init__(self, proc, home, port, stdout_path, stderr_path):
        super().__init__(proc, {"stdout": stdout_path, "stderr": stderr_path})
        self.home, self.port = home, port
        self.stdout_path, self.stderr_path = stdout_path, stderr_path
        self.log_path = home.log_path

    def stdout(self):
        return self._text("stdout")

    def stderr(self):
        return self._text("stderr")

    def log(self):
        return self.home.log()

    def window(self, timeout=20.0):
        return find_window(WINDOW_TITLE, pid=self.pid, timeout=timeout, process=self)

    def send_wm_delete(self, timeout=20.0):
        send_wm_delete(WINDOW_TITLE, pid=self.pid, timeout=timeout, process=self)

    def press_keys(self, keys, timeout=20.0):
        press_keys(keys, WINDOW_TITLE, pid=self.pid, timeout=timeout, process=self)

    def describe(self):
        """Everything the shell and its server wrote, for assertion messages."""
        return (f"--- shell stdout\n{self.stdout()}\n--- shell stderr\n{self.stderr()}\n"
                f"--- {self.log_path}\n{self.log()}")


def start_shell(port, home, extra_env=None, mode=None, launcher=()):
    """Launch $TW_BUNDLE/MacOS/tarnwick on the current DISPLAY with this HOME and port,
    through the `launcher` command prefix when one is given."""
    if not SHELL_BINARY.exists():
        raise FileNotFoundError(f"the shell is not built: {SHELL_BINARY}")
    n = len(home.started)
    stdout_path = home.root / f"shell-{n}.stdout"
    stderr_path = home.root / f"shell-{n}.stderr"
    with open(stdout_path, "ab") as out, open(stderr_path, "ab") as err:
        proc = subprocess.Popen(
            [*launcher, str(SHELL_BINARY)], cwd=home.root,
            env=home.shell_env(port, mode, extra_env),
            stdin=subprocess.DEVNULL, stdout=out, stderr=err, start_new_session=True)
    home.track(proc)
    return Shell(proc, home, port, stdout_path, stderr_path)


class E2ETestCase(unittest.TestCase):
    """A fresh HOME and port per test; what the test started is ended afterwards."""

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.port = free_port()


# --- X11: the window manager's close and the keyboard ------------------------

def _display():
    try:
        from Xlib import display
    except ImportError:
        raise unittest.SkipTest("python3-xlib is not installed") from None
    if not os.environ.get("DISPLAY"):
        raise unittest.SkipTest("no DISPLAY")
    return display.Display()


def _windows_titled(d, title, pid):
    from Xlib import X
    from Xlib.error import XError
    utf8 = d.intern_atom("UTF8_STRING")
    net_name = d.intern_atom("_NET_WM_NAME")
    net_pid = d.intern_atom("_NET_WM_PID")
    pending, found = [d.screen().root], []
    while pending:
        win = pending.pop()
        try:
            pending.extend(win.query_tree().children)
            prop = win.get_full_property(net_name, utf8)
            name = prop.value.decode("utf-8", "replace") if prop else win.get_wm_name()
            if name != title or win.get_attributes().map_state != X.IsViewable:
                continue
            if pid is not None:
                owner = win.get_full_property(net_pid, X.AnyPropertyType)
                if not owner or owner.value[0] != pid:
                    continue
            found.append(win)
        except XError:  # the window went away while we looked
            continue
    return found


def _wait_for_windows(d, title, pid, timeout, process=None):
    def windows():
        if process is not None and not process.alive():
            raise AssertionError(f"process {process.pid} ended with {process.proc.returncode} "
                                 f"before showing a window titled {title!r}")
        return _windows_titled(d, title, pid)
    return wait_until(windows, timeout, 0.1, what=f"a window titled {title!r}")


def find_window(title=WINDOW_TITLE, pid=None, timeout=20.0, process=None):
    """The id of the viewable top-level window with this title (and _NET_WM_PID)."""
    d = _display()
    try:
        return _wait_for_windows(d, title, pid, timeout, process)[0].id
    finally:
        d.close()


def send_wm_delete(window_title=WINDOW_TITLE, pid=None, timeout=20.0, process=None):
    """Ask the window to close as a window manager does: a WM_DELETE_WINDOW client message."""
    from Xlib import X
    from Xlib.protocol import event
    d = _display()
    try:
        wins = _wait_for_windows(d, window_title, pid, timeout, process)
        protocols = d.intern_atom("WM_PROTOCOLS")
        delete = d.intern_atom("WM_DELETE_WINDOW")
        for win in wins:
            message = event.ClientMessage(window=win, client_type=protocols,
                                          data=(32, [delete, X.CurrentTime, 0, 0, 0]))
            win.send_event(message, event_mask=X.NoEventMask, propagate=False)
        # A round trip, not a flush: closing the connection straight after a
        # flush now and then dropped the message.
        d.sync()
    finally:
        d.close()


def press_keys(keys, window_title=WINDOW_TITLE, pid=None, timeout=20.0, process=None):
    """Focus the window and type one key combination through XTEST, e.g. ("Control_L", "q")."""
    from Xlib import X, XK
    from Xlib.ext import xtest
    d = _display()
    try:
        win = _wait_for_windows(d, window_title, pid, timeout, process)[0]
        win.set_input_focus(X.RevertToParent, X.CurrentTime)
        d.sync()
        codes = [d.keysym_to_keycode(XK.string_to_keysym(k)) for k in keys]
        for code in codes:
            xtest.fake_input(d, X.KeyPress, code)
        for code in reversed(codes):
            xtest.fake_input(d, X.KeyRelease, code)
        d.sync()
    finally:
        d.close()
