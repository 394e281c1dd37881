"""What the real shell starts is reaped or ended in time: servers that crashed
before a recovery, a server that ends while a launcher left SIGCHLD ignored,
and a hardware check that never ends."""
import os
import signal
import unittest

from closing import CloseRoadCase
from harness import (PYTHON, journal_requests, port_open, read_journal, start_standin,
                     wait_until)

# Starts the shell as a launcher that ignores SIGCHLD would.
SIGCHLD_IGNORED = [PYTHON, "-c", "import os, signal, sys; "
                   "signal.signal(signal.SIGCHLD, signal.SIG_IGN); "
                   "os.execv(sys.argv[1], sys.argv[1:])"]


def process_state(pid):
    """(state letter, parent id) of a process; None when there is none."""
    try:
        stat = open(f"/proc/{pid}/stat", encoding="ascii", errors="replace").read()
    except OSError:
        return None
    fields = stat.rsplit(")", 1)[1].split()
    return fields[0], int(fields[1])


def running(pid):
    state = process_state(pid)
    return state is not None and state[0] != "Z"


class LeftBehind(CloseRoadCase):
    def serving(self):
        return [e["pid"] for e in read_journal(self.home) if e.get("event") == "serving"]

    def signed_in_by(self, pid):
        return [e for e in journal_requests(self.home, "POST", "/api/system/foreground")
                if e["pid"] == pid]

    def test_servers_that_crashed_are_reaped_by_the_recoveries(self):
        server = self.start_on_page()
        crashed = []
        for recovery in (1, 2):
            os.kill(server, signal.SIGKILL)
            crashed.append(server)

            def recovered():
                servers = self.serving()
                return len(servers) > recovery and self.signed_in_by(servers[-1])
            self.until_started(recovered, f"the sign-in of recovery {recovery}")
            server = self.serving()[-1]
        for pid in crashed:
            state = process_state(pid)
            self.assertFalse(state is not None and state[1] == self.shell.pid,
                             f"the crashed server {pid} is still a child of the shell: {state}")
        self.quit_with_sigterm()

    def test_a_server_that_ends_at_once_is_seen_with_sigchld_ignored(self):
        # An older copy holds the port: our server fails to bind and ends at
        # once. Seeing that end is what starts the eviction.
        older = start_standin(self.port, "health_not_ok", self.home)
        wait_until(lambda: port_open(self.port), 20, what="the older copy to listen")
        self.start(launcher=SIGCHLD_IGNORED)

        def replaced():
            servers = [pid for pid in self.serving() if pid != older.pid]
            return servers and self.signed_in_by(servers[-1])
        self.until_started(replaced, "the sign-in of the server that replaced the older copy")
        self.assertEqual(older.wait(10), 0, "the older copy left when asked")
        asked = [q for q in journal_requests(self.home, "POST", "/api/system/quit")
                 if q["pid"] == older.pid]
        self.assertEqual(len(asked), 1)
        self.quit_with_sigterm()

    def test_a_hardware_check_that_never_ends_is_gone_after_the_shell_quits(self):
        self.start_on_page("hw_sleep:600")
        checks = self.until(lambda: [e for e in read_journal(self.home)
                                     if e.get("event") == "hwcheck"], 30, "the hardware check")
        check = checks[0]["pid"]
        self.assertTrue(running(check), "the check sleeps on")
        self.quit_with_sigterm()
        self.until(lambda: not running(check), 15, f"the hardware check {check} to end")


if __name__ == "__main__":
    unittest.main()
