"""The window manager's close of the real shell (WM_DELETE_WINDOW), with the stand-in."""
import unittest

from closing import CloseRoadCase
from harness import healthy, journal_requests


class WindowClose(CloseRoadCase):
    def test_not_indexing_stops_the_server_with_the_shell(self):
        pid = self.start_on_page()
        self.shell.send_wm_delete()
        self.assert_exits(0)
        self.wait_server_gone(pid)
        self.assertEqual(self.quits(), ["mode=stop"])
        self.assertEqual(self.asks(), [], "nobody is asked while nothing is indexed")
        self.assert_tokens()

    def test_the_answer_keep_leaves_the_server_running_in_the_background(self):
        pid = self.start_on_page("indexing,ask_answer:keep")
        self.shell.send_wm_delete()
        self.assert_exits(0)
        self.assertEqual(len(self.asks()), 1)
        self.assertEqual(len(journal_requests(self.home, "POST", "/__test/ask-ack")), 1,
                         "the page put the question")
        self.assertEqual(self.quits(), ["mode=background"])
        self.assertTrue(self.server_alive(pid))
        self.assertTrue(healthy(self.port))
        self.assert_tokens()
        self.stop_server(pid)

    def test_the_answer_cancel_keeps_the_window_and_the_next_close_asks_again(self):
        pid = self.start_on_page("indexing,ask_answer:cancel")
        self.shell.send_wm_delete()
        acks = self.until(lambda: journal_requests(self.home, "POST", "/__test/ask-ack"), 20,
                          "the page to acknowledge the question")
        # The stand-in records the answer with the acknowledgement: the next
        # closing query the shell makes reads "cancel".
        answered_at = acks[0]["time"]
        self.until(lambda: [e for e in journal_requests(self.home, "GET", "/api/system/closing")
                            if e["time"] > answered_at], 20, "the shell to read the answer")
        self.control("mode", add="ask_answer:stop")
        self.assertTrue(self.shell.alive(), self.shell.describe())
        self.shell.window()
        self.assertEqual(self.quits(), [])

        self.shell.send_wm_delete()
        self.assert_exits(0)
        self.assertEqual(len(self.asks()), 2, "the second close asked afresh")
        self.assertEqual(self.quits(), ["mode=stop"])
        self.wait_server_gone(pid)
        self.assert_tokens()

    def test_without_an_acknowledgement_the_shell_quits_in_the_background_after_4_s(self):
        pid = self.start_on_page("indexing,ack_never")
        self.shell.send_wm_delete()
        self.assert_exits(0)
        self.assertEqual(self.quits(), ["mode=background"])
        asked_at = self.asks()[0]["time"]
        quit_at = journal_requests(self.home, "POST", "/api/system/quit")[0]["time"]
        self.assertGreaterEqual(quit_at - asked_at, 4.0)
        self.assertLess(quit_at - asked_at, 10.0)
        self.assertTrue(journal_requests(self.home, "POST", "/__test/ask-ack"),
                        "the page was asked; the stand-in dropped its acknowledgement")
        self.assertTrue(self.server_alive(pid))
        self.assert_tokens()
        self.stop_server(pid)

    def test_failed_closing_query_ends_only_a_server_that_is_not_signed_in(self):
        for mode, signed_in in (("health_not_ok,closing:503", False), ("closing:503", True)):
            with self.subTest(mode):
                self.fresh_home()
                if signed_in:
                    pid = self.start_on_page(mode)
                else:
                    # The server answers but never reports healthy: `ready` stays false.
                    self.start(mode)
                    self.until_started(lambda: journal_requests(self.home, "GET", "/api/health"),
                                       "the shell to poll the launched server")
                    pid = self.server_pid()
                self.shell.send_wm_delete()
                self.assert_exits(0)
                self.assertEqual(len(journal_requests(self.home, "GET", "/api/system/closing")), 1)
                self.assertEqual(self.quits(), [], "nothing is sent after a failed query")
                self.assertEqual(self.asks(), [])
                self.assert_tokens()
                if signed_in:
                    self.assertTrue(self.server_alive(pid), "a signed-in server is left alone")
                    self.stop_server(pid)
                else:
                    self.wait_server_gone(pid)


if __name__ == "__main__":
    unittest.main()
