"""The close road when the ask notice or the quit request fails: a 500, or a
connection closed without an answer. The page is still asked, the quit still
goes on, and the shell exits 0 without hanging."""
import os
import signal
import unittest

from closing import CloseRoadCase
from harness import journal_requests


def window_close(case):
    case.shell.send_wm_delete()


def sigterm(case):
    os.kill(case.shell.pid, signal.SIGTERM)


class FailingCloseExchanges(CloseRoadCase):
    def test_a_failed_ask_notice_or_quit_request_changes_nothing_else(self):
        rows = (
            # what fails, stand-in mode, trigger, page asked, quit sent
            ("ask notice: 500", "indexing,ask_answer:keep,ask_fails:500", window_close, True,
             "mode=background"),
            ("ask notice: dropped", "indexing,ask_answer:keep,ask_fails:drop", window_close, True,
             "mode=background"),
            ("quit request: 500", "quit_fails:500", window_close, False, "mode=stop"),
            ("quit request: dropped", "quit_fails:drop", window_close, False, "mode=stop"),
            ("final exit's quit request: dropped", "quit_fails:drop", sigterm, False, "mode=stop"),
        )
        for what, mode, trigger, asked, quit_query in rows:
            with self.subTest(what):
                self.fresh_home()
                pid = self.start_on_page(mode)
                trigger(self)
                self.assert_exits(0)
                self.assertEqual(len(self.asks()), 1 if asked else 0)
                acks = journal_requests(self.home, "POST", "/__test/ask-ack")
                self.assertEqual(len(acks), 1 if asked else 0, "the page put the question")
                self.assertEqual(self.quits(), [quit_query])
                self.assert_tokens()
                # A failed quit was not obeyed: the server still runs either way.
                self.assertTrue(self.server_alive(pid))
                self.control("exit")
                self.wait_server_gone(pid)


if __name__ == "__main__":
    unittest.main()
