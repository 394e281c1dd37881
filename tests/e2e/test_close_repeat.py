"""A repeated window close while the close question is still open.

This one waits out the real 20-second rule, from the first close request on.
"""
import time
import unittest

from closing import CloseRoadCase
from harness import journal_requests


def sleep_until(moment):
    time.sleep(max(0.0, moment - time.time()))


class RepeatedClose(CloseRoadCase):
    def closing_queries(self):
        return journal_requests(self.home, "GET", "/api/system/closing")

    def test_repeat_within_20_s_is_ignored_and_after_20_s_quits_in_the_background(self):
        # The page acknowledges the question and nobody answers it.
        pid = self.start_on_page("indexing")
        self.shell.send_wm_delete()
        self.until(lambda: journal_requests(self.home, "POST", "/__test/ask-ack"), 20,
                   "the page to acknowledge the question")
        # The shell noted the first request's time before its first query.
        first_query_at = self.closing_queries()[0]["time"]

        sleep_until(first_query_at + 5)
        self.shell.send_wm_delete()
        second_close_at = time.time()
        # A busy machine may deliver the repeat late; it must still fall well
        # inside the 20 s for this run to mean anything.
        self.assertLess(second_close_at, first_query_at + 15, "the repeat went out too late")
        sleep_until(first_query_at + 20.5)
        self.assertTrue(self.shell.alive(), self.shell.describe())
        self.shell.window()
        self.assertEqual(len(self.asks()), 1, "the repeat did not ask again")
        self.assertEqual(self.quits(), [])
        self.assertTrue([e for e in self.closing_queries() if e["time"] > second_close_at],
                        "the question went on after the repeat")

        self.shell.send_wm_delete()
        self.assert_exits(0)
        self.assertEqual(self.quits(), ["mode=background"])
        self.assertTrue(self.server_alive(pid))
        self.assert_tokens()
        self.stop_server(pid)


if __name__ == "__main__":
    unittest.main()
