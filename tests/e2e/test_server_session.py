"""The server lives in a session of its own: a terminal's Ctrl+C or hangup,
sent to the shell's whole process group, reaches the shell alone, and the
shell decides how its server ends."""
import os
import signal
import unittest

from closing import CloseRoadCase
from harness import PYTHON, read_journal

# Starts the shell as a launcher may leave it: SIGQUIT ignored (a job started
# with "&"), SIGTSTP blocked.
NARROW_LAUNCHER = [PYTHON, "-c", "import os, signal, sys; "
                   "signal.signal(signal.SIGQUIT, signal.SIG_IGN); "
                   "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTSTP}); "
                   "os.execv(sys.argv[1], sys.argv[1:])"]


def group_and_session(pid):
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[2]), int(fields[3])


def signal_set(pid, name):
    """The signals of one mask line of /proc/<pid>/status, e.g. "SigIgn"."""
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key == name:
                bits = int(value, 16)
                return {sig for sig in range(1, 65) if bits & (1 << (sig - 1))}
    raise AssertionError(f"no {name} in /proc/{pid}/status")


class ServerSession(CloseRoadCase):
    def signals_received(self, pid):
        return [e["signal"] for e in read_journal(self.home)
                if e.get("event") == "signal" and e["pid"] == pid]

    def test_the_server_has_a_session_and_signal_dispositions_of_its_own(self):
        server = self.start_on_page(launcher=NARROW_LAUNCHER)
        shell = self.shell.pid
        self.assertIn(signal.SIGQUIT, signal_set(shell, "SigIgn"), "the launcher's setting")
        self.assertIn(signal.SIGTSTP, signal_set(shell, "SigBlk"), "the launcher's setting")
        self.assertEqual(group_and_session(server), (server, server),
                         "the server leads a group and a session of its own")
        self.assertNotEqual(group_and_session(shell)[1], server)
        self.assertNotIn(signal.SIGQUIT, signal_set(server, "SigIgn"))
        self.assertNotIn(signal.SIGTSTP, signal_set(server, "SigBlk"))
        os.kill(shell, signal.SIGTERM)
        self.assert_exits(0)

    def test_a_signal_to_the_shells_whole_group_reaches_the_shell_alone(self):
        # The shell leads its own process group, as a terminal's job would.
        # A hangup takes the final exit, which keeps an indexing server; Ctrl+C
        # takes the close road, which stops a server that is not indexing.
        rows = ((signal.SIGHUP, "indexing", "background"),
                (signal.SIGINT, None, "stop"))
        for sig, mode, expected in rows:
            with self.subTest(signal=sig.name, mode=mode):
                self.fresh_home()
                server = self.start_on_page(mode)
                os.killpg(self.shell.pid, sig)
                self.assert_exits(0)
                self.assertEqual(self.quits(), [f"mode={expected}"], self.shell.describe())
                self.assert_server_obeyed(server, expected)
                self.assertEqual(self.signals_received(server), [])


if __name__ == "__main__":
    unittest.main()
