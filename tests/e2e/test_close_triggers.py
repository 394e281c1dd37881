"""Ctrl+Q and the signals: which of them take the close road and which the final exit."""
import os
import signal
import unittest

from closing import CloseRoadCase
from harness import journal_requests


class QuitTriggers(CloseRoadCase):
    def test_ctrl_q_and_sigint_take_the_close_road(self):
        triggers = (("Ctrl+Q", lambda shell: shell.press_keys(("Control_L", "q"))),
                    ("SIGINT", lambda shell: os.kill(shell.pid, signal.SIGINT)))
        for name, trigger in triggers:
            with self.subTest(name):
                self.fresh_home()
                pid = self.start_on_page("indexing,ask_answer:keep")
                trigger(self.shell)
                self.assert_exits(0)
                self.assertEqual(len(self.asks()), 1, "the user was asked, as for a close")
                self.assertEqual(self.quits(), ["mode=background"])
                self.assertTrue(self.server_alive(pid))
                self.assert_tokens()
                self.stop_server(pid)

    def test_sigterm_and_sighup_take_the_final_exit_rule(self):
        # Nobody is asked: an indexing server stays unless the preference is "stop".
        rows = ((signal.SIGTERM, "indexing", "background"),
                (signal.SIGTERM, "indexing,pref:stop", "stop"),
                (signal.SIGTERM, None, "stop"),
                (signal.SIGHUP, "indexing,pref:keep", "background"))
        for sig, mode, expected in rows:
            with self.subTest(signal=sig.name, mode=mode):
                self.fresh_home()
                pid = self.start_on_page(mode)
                os.kill(self.shell.pid, sig)
                self.assert_exits(0)
                self.assertEqual(len(journal_requests(self.home, "GET", "/api/system/closing")), 1)
                self.assertEqual(self.asks(), [])
                self.assertEqual(self.quits(), [f"mode={expected}"])
                self.assert_tokens()
                self.assert_server_obeyed(pid, expected)


if __name__ == "__main__":
    unittest.main()
