"""Behaviour switches of the stand-in.

TW_STANDIN_MODE holds a comma-separated list of switches, each `name` or
`name:value`. POST /__test/mode changes the list while the server runs.

Start-up (applied at import, in the order given):
  slow_silent:S     sleep S seconds, printing nothing
  slow_noisy:S      print one line a second for S seconds
  crash_at_import   print a line, then raise
  crash_once        the same on the first launch only; later launches start
  exit_code:N       print a line, then exit with status N
  die_by_signal[:SIG]  print a line, then kill itself (SIGKILL unless named)
  port_in_use       print uvicorn's bind error for the port, then exit 1
Runtime:
  health_hang       /api/health never answers
  health_not_ok     /api/health answers without "ok" in double quotes
  trickle           every non-test request is answered one byte a second
  garbage           every non-test request is answered with bytes that are not UTF-8
  ignore_quit       POST /api/system/quit without a mode is ignored
  setup_pending[:CODE]  writes appdata/setup_code.txt (ABCD-EFGH), needs_setup true
  indexing          the server starts out indexing
  pref:P            close preference: keep, stop, ask (default), missing, number,
                    empty, or any other literal text
  closing:SHAPE     GET /api/system/closing: 503, invalid (not JSON), wrong_types
  ask_answer:A      what the page answers after acknowledging: keep, cancel, stop,
                    none (default: wait for a button on the page)
  ask_delay:S       answer S seconds after the acknowledgement
  ack_never         the acknowledgement is not recorded
  ask_fails:HOW     POST /api/system/closing/ask fails: 500, or drop (the
                    connection closes without an answer); the question is not
                    reset
  quit_fails:HOW    POST /api/system/quit?mode=... fails the same way and is
                    not obeyed
  entry_fails:HOW   GET / and GET /api/auth/device-login (the window's way in)
                    fail: 500, drop, or download (a file to save, not a page)
  entry_hang        the next request on the way in never answers; the switch
                    goes with that request
  entry_delay:S     the next request on the way in is answered S seconds late,
                    unless its client leaves first; the switch goes with it
Hardware check:
  hw_sleep:S        sleep S seconds before the verdict
"""
import os


def parse(text):
    """Ordered list of (name, value-or-None) pairs."""
    switches = []
    for item in (text or "").split(","):
        item = item.strip()
        if not item:
            continue
        name, sep, value = item.partition(":")
        switches.append((name.strip(), value.strip() if sep else None))
    return switches


class Modes:
    def __init__(self, text):
        self.switches = parse(text)

    def has(self, name):
        return any(n == name for n, _ in self.switches)

    def value(self, name, default=None):
        for n, v in self.switches:
            if n == name:
                return default if v is None else v
        return default

    def replace(self, text):
        self.switches = parse(text)

    def add(self, text):
        for name, value in parse(text):
            self.remove(name)
            self.switches.append((name, value))

    def remove(self, name):
        self.switches = [(n, v) for n, v in self.switches if n != name]

    def as_text(self):
        return ",".join(n if v is None else f"{n}:{v}" for n, v in self.switches)


MODES = Modes(os.environ.get("TW_STANDIN_MODE", ""))
