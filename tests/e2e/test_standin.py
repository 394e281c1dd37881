"""The stand-in workspace under real uvicorn, as the shell launches it."""
import json
import socket
import unittest
from urllib.parse import quote

from harness import (E2ETestCase, free_port, journal_requests, port_open, read_journal,
                     request, run_hwcheck, start_standin, wait_until)


def raw_exchange(port, head):
    """Bytes as the shell's client sends them; the whole reply split at the blank line."""
    with socket.create_connection(("127.0.0.1", port), timeout=3) as s:
        s.sendall(head.encode())
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    head, _, body = reply.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


def shell_request(port, method, path):
    return raw_exchange(port, f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Connection: close\r\nContent-Length: 0\r\n\r\n")


class Endpoints(E2ETestCase):
    def test_answers_what_the_shell_reads_raw(self):
        server = start_standin(self.port, None, self.home).wait_healthy()
        token = self.home.device_token()
        self.assertTrue(token)
        self.assertTrue(self.home.read("appdata/machine_id.txt"))
        self.assertIsNone(self.home.read("appdata/setup_code.txt"))

        # The shell reads bodies raw: no chunked framing may wrap the JSON.
        _, body = shell_request(self.port, "GET", "/api/auth/state")
        self.assertEqual(body, b'{"needs_setup":false}')
        _, body = shell_request(self.port, "GET", "/api/health")
        self.assertIn(b'"ok"', body)
        head, body = shell_request(self.port, "GET", "/api/system/closing")
        self.assertTrue(head.startswith("HTTP/1.1 200"))
        self.assertEqual(json.loads(body),
                         {"indexing": False, "pref": "ask", "ask": {"choice": "", "ack": 0}})

        self.assertEqual(request(self.port, "POST", "/api/system/foreground", token).status, 200)
        reply = request(self.port, "POST", "/api/system/open-url",
                        body={"url": "https://example.org/x"})
        self.assertEqual(reply.status, 200)
        self.assertEqual(server.state()["opened"], ["https://example.org/x"])

        foreground = journal_requests(self.home, "POST", "/api/system/foreground")
        self.assertEqual([e["x-device-token"] for e in foreground], [token])
        closing = journal_requests(self.home, "GET", "/api/system/closing")
        self.assertEqual([e["x-device-token"] for e in closing], [None])
        opened = journal_requests(self.home, "POST", "/api/system/open-url")
        self.assertEqual(json.loads(opened[0]["body"]), {"url": "https://example.org/x"})

        page = request(self.port, "GET", "/")
        self.assertIn("#06110E", page.body)
        self.assertIn("window.__twAskClose", page.body)
        self.assertIn('id="link-outside" href="https://example.org/outside"', page.body)

    def test_device_login_with_a_token_already_written(self):
        # Files the server finds are kept; the token arrives percent-encoded.
        token = "a&b c+d#%é"
        self.home.appdata.mkdir(parents=True)
        (self.home.appdata / "device_token.txt").write_text(token + "\n", encoding="utf-8")
        (self.home.appdata / "machine_id.txt").write_text("machine-1\n")
        start_standin(self.port, None, self.home).wait_healthy()
        self.assertEqual(self.home.device_token(), token)
        self.assertEqual(self.home.read("appdata/machine_id.txt"), "machine-1")

        reply = request(self.port, "GET", "/api/auth/device-login?t=" + quote(token, safe=""))
        self.assertEqual(reply.status, 302)
        self.assertEqual(reply.headers["location"], "/")
        cookie = reply.headers["set-cookie"].split(";")[0]
        for wrong in ("", "t=", "t=a%26b"):
            with self.subTest(query=wrong):
                self.assertEqual(request(self.port, "GET", "/api/auth/device-login?" + wrong).status,
                                 401)

        conn_page = raw_exchange(self.port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                            f"Cookie: {cookie}\r\nConnection: close\r\n\r\n")
        self.assertIn(b'id="session">signed in', conn_page[1])
        self.assertIn('id="session">not signed in', request(self.port, "GET", "/").body)

    def test_setup_pending(self):
        start_standin(self.port, "setup_pending", self.home).wait_healthy()
        self.assertEqual(self.home.read("appdata/setup_code.txt"), "ABCD-EFGH")
        _, body = shell_request(self.port, "GET", "/api/auth/state")
        self.assertEqual(body, b'{"needs_setup":true}')

    def test_hardware_check(self):
        status, out, err = run_hwcheck(self.home)
        self.assertEqual(status, 0)
        verdicts = [line for line in out.splitlines() if "Verdict:" in line]
        self.assertEqual(len(verdicts), 1)
        self.assertTrue(err.strip())
        entry = [e for e in read_journal(self.home) if e.get("event") == "hwcheck"]
        self.assertEqual(entry[0]["argv"], ["--quick", "--data", str(self.home.data)])


class StartupFaults(E2ETestCase):
    def test_ends_at_start(self):
        cases = [
            ("port_in_use", 1, "ERROR:    [Errno 98] error while attempting to bind on "
                               "address ('127.0.0.1', {port}): address already in use"),
            ("exit_code:7", 7, "exit status 7"),
            ("crash_at_import", 1, "Traceback (most recent call last)"),
            ("die_by_signal", -9, "about to die by SIGKILL"),
        ]
        for mode, status, text in cases:
            with self.subTest(mode=mode):
                port = free_port()
                server = start_standin(port, mode, self.home)
                self.assertEqual(server.wait(20), status)
                self.assertIn(text.format(port=port), server.output())
                self.assertFalse(port_open(port))
        self.assertFalse([e for e in read_journal(self.home) if e.get("event") == "serving"])

    def test_slow_starts(self):
        silent = start_standin(self.port, "slow_silent:2", self.home)
        noisy_port = free_port()
        noisy = start_standin(noisy_port, "slow_noisy:2", self.home)

        def journalled(server, event):
            return [e for e in read_journal(self.home)
                    if e.get("event") == event and e["pid"] == server.pid]

        # The silent one warms up between its "start" and "serving" lines:
        # looked at in between, it has said nothing and listens nowhere.
        wait_until(lambda: journalled(silent, "start"), 20, what="the silent stand-in to start")
        output, listening = silent.output(), port_open(self.port)
        self.assertFalse(journalled(silent, "serving"), "looked too late: it had begun serving")
        self.assertEqual(output, "")
        self.assertFalse(listening)
        wait_until(lambda: "warming up" in noisy.output(), 20,
                   what="the noisy stand-in to say it warms up")
        silent.wait_healthy()
        noisy.wait_healthy()
        self.assertEqual(noisy.output().count("warming up"), 2)


class RuntimeModes(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.server = start_standin(self.port, None, self.home).wait_healthy()

    def test_health_faults(self):
        self.server.control("mode", add="health_not_ok")
        self.assertNotIn('"ok"', request(self.port, "GET", "/api/health").body)
        self.server.control("mode", set="health_hang")
        self.assertIsNone(request(self.port, "GET", "/api/health", timeout=1.0))
        self.server.control("mode", set="garbage")
        _, body = shell_request(self.port, "GET", "/api/health")
        self.assertRaises(UnicodeDecodeError, body.decode, "utf-8")
        self.server.control("mode", set="")
        self.assertIn('"ok"', request(self.port, "GET", "/api/health").body)

    def test_closing_answers(self):
        cases = [
            ("indexing,pref:keep", 200, {"indexing": True, "pref": "keep",
                                        "ask": {"choice": "", "ack": 0}}),
            ("pref:missing", 200, {"indexing": False, "ask": {"choice": "", "ack": 0}}),
            ("pref:number", 200, {"indexing": False, "pref": 1, "ask": {"choice": "", "ack": 0}}),
            ("closing:wrong_types", 200, {"indexing": "true", "pref": 1,
                                          "ask": {"choice": 7, "ack": "1"}}),
            ("closing:503", 503, {"detail": "closing state unavailable"}),
            ("closing:invalid", 200, None),
        ]
        for mode, status, answer in cases:
            with self.subTest(mode=mode):
                self.server.control("indexing", on="1" if "indexing" in mode else "0")
                self.server.control("mode", set=mode)
                reply = request(self.port, "GET", "/api/system/closing")
                self.assertEqual(reply.status, status)
                if answer is None:
                    self.assertRaises(ValueError, json.loads, reply.body)
                else:
                    self.assertEqual(reply.json(), answer)

    def test_close_question(self):
        def ask_state():
            return request(self.port, "GET", "/api/system/closing").json()["ask"]

        for mode, after_ack in [("ask_answer:cancel", {"choice": "cancel", "ack": 1}),
                                ("ask_answer:none", {"choice": "", "ack": 1}),
                                ("ack_never,ask_answer:keep", {"choice": "", "ack": 0})]:
            with self.subTest(mode=mode):
                self.server.control("mode", set=mode)
                request(self.port, "POST", "/api/system/closing/ask")
                self.assertEqual(ask_state(), {"choice": "", "ack": 0})
                request(self.port, "POST", "/__test/ask-ack")
                self.assertEqual(ask_state(), after_ack)
        self.assertEqual(self.server.state()["asked"], 3)

    def test_quit_modes(self):
        self.server.control("mode", set="ignore_quit")
        self.assertEqual(request(self.port, "POST", "/api/system/quit").status, 200)
        self.assertEqual(request(self.port, "POST", "/api/system/quit?mode=background").status, 200)
        # A quit that leaves says so as it answers; a request after both
        # finds the server still there and nothing said.
        self.assertTrue(self.server.state()["background"])
        self.assertTrue(self.server.alive())
        self.assertNotIn("velmora: leaving", self.server.output())
        self.assertEqual(request(self.port, "POST", "/api/system/quit?mode=stop").status, 200)
        self.assertEqual(self.server.wait(10), 0)
        queries = [e["query"] for e in journal_requests(self.home, "POST", "/api/system/quit")]
        self.assertEqual(queries, ["", "mode=background", "mode=stop"])

    def test_quit_without_mode_leaves(self):
        self.assertEqual(request(self.port, "POST", "/api/system/quit").status, 200)
        self.assertEqual(self.server.wait(10), 0)
        wait_until(lambda: not port_open(self.port), 5, what="the port to be free")


if __name__ == "__main__":
    unittest.main()
