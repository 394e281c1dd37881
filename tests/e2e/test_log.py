"""The server's log as the real shell uses it: a log that cannot take the
server's output, or that is another user's, keeps the token off the shell's
own output, and an existing log is made private without losing its lines."""
import os
import stat
import unittest

from closing import CloseRoadCase
from harness import journal_requests


def make_folder(path):
    path.mkdir(parents=True)


def make_fifo(path):
    path.parent.mkdir(parents=True)
    os.mkfifo(path, 0o600)


class ServerLog(CloseRoadCase):
    def test_an_unusable_log_keeps_the_token_off_the_shells_output(self):
        rows = (("a folder", make_folder, "Is a directory (os error 21)"),
                ("a FIFO nobody reads", make_fifo, "No such device or address (os error 6)"))
        for what, make, reason in rows:
            with self.subTest(what):
                self.fresh_home()
                make(self.home.log_path)
                self.start_on_page()
                token = self.home.device_token()
                self.assertTrue(token)
                logins = journal_requests(self.home, "GET", "/api/auth/device-login")
                self.assertTrue(logins, "the window signed in with the token in its address")
                self.quit_with_sigterm()
                self.assertNotIn(token, self.shell.stdout() + self.shell.stderr())
                notice = (f"tarnwick: the log {self.home.log_path} could not be opened "
                          f"({reason}); the server's output is discarded")
                self.assertEqual(self.shell.stderr().splitlines().count(notice), 1,
                                 self.shell.describe())

    def test_a_log_of_another_user_is_left_as_it_is(self):
        older = "velmora: a line of another user's\n"
        log = self.home.log_path
        log.parent.mkdir(parents=True)
        log.write_text(older, encoding="utf-8")
        log.chmod(0o666)
        try:
            os.chown(log, 65534, 65534)
        except PermissionError as e:
            self.skipTest(f"another user's log cannot be made here: {e}")
        self.start_on_page()
        token = self.home.device_token()
        self.assertTrue(journal_requests(self.home, "GET", "/api/auth/device-login"))
        self.quit_with_sigterm()
        self.assertEqual(self.home.log(), older, "nothing of the server's went in")
        self.assertEqual((log.stat().st_uid, stat.S_IMODE(log.stat().st_mode)), (65534, 0o666))
        self.assertNotIn(token, self.shell.stdout() + self.shell.stderr())
        notice = (f"tarnwick: the log {log} could not be opened (owned by another user); "
                  f"the server's output is discarded")
        self.assertEqual(self.shell.stderr().splitlines().count(notice), 1, self.shell.describe())

    def test_an_existing_log_becomes_private_and_keeps_its_lines(self):
        older = "velmora: a line from an earlier run\n"
        self.home.log_path.parent.mkdir(parents=True)
        self.home.log_path.write_text(older, encoding="utf-8")
        self.home.log_path.chmod(0o644)
        self.start_on_page()
        mode = stat.S_IMODE(self.home.log_path.stat().st_mode)
        self.assertEqual(oct(mode), oct(0o600))
        log = self.home.log()
        self.assertTrue(log.startswith(older), log)
        self.assertGreater(len(log), len(older), "the server's lines follow the older ones")
        self.quit_with_sigterm()


if __name__ == "__main__":
    unittest.main()
