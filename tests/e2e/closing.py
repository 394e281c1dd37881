"""Shared steps of the close-road tests: the real shell, its window and the stand-in.

A test starts the shell with a stand-in mode, waits for the workspace's page
(which tells the stand-in when its close hook is in place), closes or signals
the shell, and reads the stand-in's journal for what the shell told the server.
"""
import os
import signal
from urllib.parse import urlencode

from harness import (E2ETestCase, Home, free_port, journal_requests, live_servers, read_journal,
                     request, start_shell, wait_until)

STARTUP_S = 90
EXIT_S = 60
CLOSE_ROAD_PATHS = ("/api/system/closing", "/api/system/closing/ask", "/api/system/quit")


class CloseRoadCase(E2ETestCase):
    shell = None

    def fresh_home(self):
        """A new HOME and port, for a table row that starts its own shell."""
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.port = free_port()

    def start(self, mode=None, launcher=()):
        # No shared session bus: an autolaunched one belongs to whichever test
        # started it first, and when that test ends it, GIO's exit-on-close
        # ends every shell still connected with SIGTERM.
        isolated = {"DBUS_SESSION_BUS_ADDRESS": f"unix:path={self.home.root / 'no-session-bus'}",
                    "NO_AT_BRIDGE": "1"}
        self.shell = start_shell(self.port, self.home, extra_env=isolated, mode=mode,
                                 launcher=launcher)
        return self.shell

    def until(self, predicate, timeout, what):
        try:
            return wait_until(predicate, timeout, 0.1, what)
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.shell.describe()}") from None

    def until_started(self, predicate, what):
        """Waits through the start-up; the shell must not end meanwhile."""
        def running_and():
            if not self.shell.alive():
                raise AssertionError(f"the shell ended with {self.shell.proc.returncode} "
                                     f"before {what}")
            return predicate()
        return self.until(running_and, STARTUP_S, what)

    def start_on_page(self, mode=None, launcher=()):
        """The shell, signed in and showing the workspace page; the server's process id."""
        self.start(mode, launcher)
        self.until_started(lambda: journal_requests(self.home, "POST", "/__test/loaded"),
                           "the workspace page in the window")
        return self.server_pid()

    def server_pid(self):
        pids = [e["pid"] for e in read_journal(self.home) if e.get("event") == "serving"]
        self.assertEqual(len(pids), 1, pids)
        return pids[0]

    def server_alive(self, pid):
        return pid in live_servers(self.home)

    def assert_exits(self, status=0):
        try:
            code = self.shell.wait(EXIT_S)
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.shell.describe()}") from None
        self.assertEqual(code, status, self.shell.describe())

    def quit_with_sigterm(self):
        os.kill(self.shell.pid, signal.SIGTERM)
        self.assert_exits(0)

    def wait_server_gone(self, pid):
        self.until(lambda: not self.server_alive(pid), 15, f"the server {pid} to end")

    def control(self, name, **query):
        """A test control of the running stand-in, e.g. control("mode", add="ask_answer:stop")."""
        reply = request(self.port, "POST", f"/__test/{name}?{urlencode(query)}")
        self.assertIsNotNone(reply)
        self.assertEqual(reply.status, 200, reply)
        return reply.json()

    def quits(self):
        """The query of every quit request the server received, in order."""
        return [e["query"] for e in journal_requests(self.home, "POST", "/api/system/quit")]

    def asks(self):
        return journal_requests(self.home, "POST", "/api/system/closing/ask")

    def assert_tokens(self):
        """Every exchange of the close road carried the device token."""
        token = self.home.device_token()
        self.assertTrue(token)
        for path in CLOSE_ROAD_PATHS:
            for entry in journal_requests(self.home, path=path):
                self.assertEqual(entry["x-device-token"], token, entry)

    def assert_server_obeyed(self, pid, mode):
        """A server told to keep running in the background still runs (and is then
        stopped); one told to stop ends."""
        if mode == "background":
            self.assertTrue(self.server_alive(pid), "told to keep running")
            self.stop_server(pid)
        else:
            self.wait_server_gone(pid)

    def stop_server(self, pid):
        """End a server left in the background, as the workspace's own user would."""
        reply = request(self.port, "POST", "/api/system/quit?mode=stop", self.home.device_token())
        self.assertIsNotNone(reply)
        self.assertEqual(reply.status, 200, reply)
        self.wait_server_gone(pid)
