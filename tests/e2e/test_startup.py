"""The server start-up against the real stand-in under uvicorn.

Each test runs the start-up once through the bundle's startup_driver (the
shell's own start-up code, found next to the shell binary so that the bundle's
resources are used) and reads the final shared state it prints.
"""
import json
import os
import shutil
import subprocess
import unittest
from urllib.parse import quote

from harness import (BUNDLE, PYTHON, E2ETestCase, free_port, healthy, journal_requests,
                     port_open, read_journal, start_shell, start_standin, wait_until)

DRIVER = BUNDLE / "MacOS" / "startup_driver"

FOREIGN_LISTENER = r"""
import http.server, socket, sys
class Answer(http.server.BaseHTTPRequestHandler):
    def answer(self):
        print(self.command, self.path, self.headers.get("X-Device-Token"), flush=True)
        body = b'{"status":"ok","needs_setup":false}'
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST = answer
    def log_message(self, *args):
        pass
class IPv6Only(http.server.HTTPServer):
    address_family = socket.AF_INET6
    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        super().server_bind()
host = sys.argv[2]
server = (IPv6Only if ":" in host else http.server.HTTPServer)((host, int(sys.argv[1])), Answer)
print("listening", flush=True)
server.serve_forever()
"""


def excerpt_of(log_text, count=14):
    lines = [line.removesuffix("\r") for line in log_text.split("\n")]
    kept = [line for line in lines if line.strip()]
    return "\n\nLast log lines:\n" + "\n".join(kept[-count:])


def second_user_prefix():
    """A command prefix that runs a program as `nobody`; None when none can be had."""
    if os.geteuid() != 0:
        return None
    setpriv = shutil.which("setpriv")
    if setpriv:
        return [setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
    runuser = shutil.which("runuser")
    if runuser:
        return [runuser, "-u", "nobody", "--"]
    return None


class StartupTest(E2ETestCase):
    def run_startup(self, mode=None, wait_hw=0, timeout=120):
        if not DRIVER.exists():
            self.skipTest(f"the start-up driver is not built: {DRIVER}")
        done = subprocess.run([str(DRIVER), "--wait-hw", str(wait_hw)], cwd=self.home.root,
                              env=self.home.shell_env(self.port, mode),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        state = json.loads(done.stdout)
        self.addCleanup(self.end_server, state["child_pid"])
        return state

    def end_server(self, pid):
        if pid:
            try:
                os.kill(pid, 9)
            except OSError:
                pass

    def assert_serving(self, state):
        self.assertTrue(state["ready"], state)
        self.assertEqual(state["phase"], "Ready.")
        self.assertEqual(state["error"], "")
        self.assertTrue(healthy(self.port))

    def test_clean_start_reaches_ready_with_the_device_login(self):
        state = self.run_startup()
        self.assert_serving(state)
        token = self.home.device_token()
        self.assertTrue(token)
        self.assertEqual(state["open_url"], "/api/auth/device-login?t=" + quote(token, safe="-._~"))
        self.assertFalse(state["first_run"], "the server reports no pending setup")
        self.assertEqual(state["log_path"], str(self.home.log_path))
        self.assertGreater(state["child_pid"], 0)
        notices = journal_requests(self.home, "POST", "/api/system/foreground")
        self.assertEqual([n["x-device-token"] for n in notices], [token])
        self.assertTrue((self.home.data / "models").is_dir(), "the models were copied")
        self.assertFalse((self.home.data / "models.partial").exists())

    def test_first_run_shows_the_setup_code_and_the_hardware_verdict(self):
        state = self.run_startup(mode="setup_pending", wait_hw=30)
        self.assert_serving(state)
        self.assertTrue(state["first_run"])
        self.assertEqual(state["setup_code"], "ABCD-EFGH")
        self.assertEqual(state["code_path"], str(self.home.appdata / "setup_code.txt"))
        self.assertEqual(state["open_url"], "/")
        self.assertEqual(state["hw_line"],
                         "Verdict: ready \u2014 this machine can index and search locally")

    def test_crash_at_import_ends_with_the_reason_and_the_log_lines(self):
        state = self.run_startup(mode="crash_at_import")
        self.assertFalse(state["ready"])
        self.assertEqual(state["child_pid"], 0)
        log = self.home.log()
        self.assertIn("stand-in fault: the workspace failed while importing", log)
        self.assertEqual(state["error"],
                         "The server stopped as it started (exit code 1)." + excerpt_of(log))

    def test_lines_from_before_the_start_neither_fill_the_excerpt_nor_start_an_eviction(self):
        older = ("velmora: an earlier run\n"
                 "ERROR:    [Errno 98] error while attempting to bind on address "
                 f"('127.0.0.1', {self.port}): address already in use\n"
                 "velmora: leaving (status 1)\n")
        self.home.log_path.parent.mkdir(parents=True)
        self.home.log_path.write_text(older, encoding="utf-8")
        # A short crash at import: the older lines stay among the log's last 30.
        state = self.run_startup(mode="exit_code:3")
        log = self.home.log()
        self.assertTrue(log.startswith(older), log)
        new_lines = log[len(older):]
        self.assertEqual(new_lines.strip(), "velmora: start-up failed, leaving with exit status 3")
        self.assertEqual(state["error"],
                         "The server stopped as it started (exit code 3)." + excerpt_of(new_lines))
        self.assertEqual(state["child_pid"], 0)
        # An eviction would have found the port free at once and launched again.
        starts = [e for e in read_journal(self.home) if e.get("event") == "start"]
        self.assertEqual(len(starts), 1, starts)

    def test_an_unusable_log_is_named_in_the_error_instead_of_its_lines(self):
        rows = (("a folder", lambda log: log.mkdir(parents=True), "Is a directory (os error 21)"),
                ("a FIFO nobody reads", lambda log: (log.parent.mkdir(parents=True),
                                                     os.mkfifo(log, 0o600)),
                 "No such device or address (os error 6)"))
        for what, make, reason in rows:
            with self.subTest(what):
                self.home.log_path.parent.mkdir(parents=True, exist_ok=True)
                shutil.rmtree(self.home.log_path.parent)
                make(self.home.log_path)
                state = self.run_startup(mode="exit_code:3")
                self.assertEqual(state["error"],
                                 "The server stopped as it started (exit code 3).\n\nThe log "
                                 f"{self.home.log_path} could not be opened ({reason}), so the "
                                 "server's output was not kept.")

    def test_older_copy_holding_the_port_is_evicted_and_replaced(self):
        for old_mode, old_end in (("health_not_ok", 0), ("health_not_ok,ignore_quit", -9)):
            with self.subTest(old_mode):
                self.port = free_port()
                old = start_standin(self.port, old_mode, self.home)
                wait_until(lambda: port_open(self.port), 20, what="the older copy to listen")
                state = self.run_startup()
                self.assert_serving(state)
                self.assertEqual(old.wait(10), old_end)
                self.assertNotEqual(state["child_pid"], old.pid)
                quits = [q for q in journal_requests(self.home, "POST", "/api/system/quit")
                         if q["pid"] == old.pid]
                self.assertEqual(len(quits), 1)
                self.assertIn("address already in use", self.home.log())

    def test_foreign_holder_is_left_alive_with_a_clear_error(self):
        holder = subprocess.Popen([PYTHON, "-m", "http.server", "--bind", "127.0.0.1",
                                   str(self.port)], cwd=self.home.root,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  start_new_session=True)
        self.home.track(holder)
        wait_until(lambda: port_open(self.port), 20, what="the foreign holder to listen")
        state = self.run_startup()
        self.assertFalse(state["ready"])
        self.assertTrue(state["error"].startswith(
            "The server stopped as it started (exit code 1).\n\nLast log lines:\n"), state["error"])
        self.assertIn("address already in use", state["error"])
        self.assertIsNone(holder.poll(), "a program that is not the workspace is never ended")

    def start_foreign_listener(self, host):
        """Another user's program on host:port; it prints each request and its token."""
        prefix = second_user_prefix()
        if prefix is None:
            self.skipTest("no second user to run the listener as")
        out_path = self.home.root / f"foreign-{host}.out"
        with open(out_path, "wb") as out:
            listener = subprocess.Popen(prefix + [PYTHON, "-c", FOREIGN_LISTENER, str(self.port),
                                                  host],
                                        cwd="/", stdin=subprocess.DEVNULL, stdout=out,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        self.home.track(listener)

        def seen():
            return out_path.read_text().splitlines()[1:]
        wait_until(lambda: out_path.read_text().startswith("listening\n"), 20,
                   what=f"the other user's listener on {host}")
        return listener, seen

    def assert_no_token_reached(self, seen):
        for line in seen:
            self.assertTrue(line.endswith(" None"), f"a token reached another user: {line}")

    def test_listener_of_another_user_is_refused(self):
        listener, seen = self.start_foreign_listener("127.0.0.1")
        wait_until(lambda: healthy(self.port), 20, what="the other user's listener")
        self.home.appdata.mkdir(parents=True, exist_ok=True)
        (self.home.appdata / "device_token.txt").write_text("secret-token\n")
        state = self.run_startup()
        self.assertFalse(state["ready"])
        self.assertEqual(state["open_url"], "")
        self.assertEqual(state["child_pid"], 0, "nothing was launched")
        self.assertEqual(state["error"],
                         f"Another user's program holds the port {self.port} \u2014 close it or "
                         "choose another port with TARNWICK_PORT.")
        self.assertIsNone(listener.poll())
        self.assertTrue(seen())
        for line in seen():
            self.assertEqual(line.split(" ")[:2], ["GET", "/api/health"], seen())
        self.assert_no_token_reached(seen())

    def test_the_shell_signs_in_to_its_own_server_beside_another_users_ipv6_listener(self):
        listener, seen = self.start_foreign_listener("::1")
        self.assertFalse(port_open(self.port), "127.0.0.1 stays free for our own server")
        isolated = {"DBUS_SESSION_BUS_ADDRESS": f"unix:path={self.home.root / 'no-session-bus'}",
                    "NO_AT_BRIDGE": "1"}
        shell = start_shell(self.port, self.home, extra_env=isolated)

        def signed_in():
            if not shell.alive():
                raise AssertionError(f"the shell ended\n{shell.describe()}")
            return journal_requests(self.home, "POST", "/api/system/foreground")
        try:
            notices = wait_until(signed_in, 60, 0.1, what="the foreground notice")
        except AssertionError as e:
            raise AssertionError(f"{e}\n{shell.describe()}") from None
        token = self.home.device_token()
        self.assertTrue(token)
        self.assertEqual([n["x-device-token"] for n in notices], [token])
        self.assertIsNone(listener.poll())
        self.assert_no_token_reached(seen())


if __name__ == "__main__":
    unittest.main()
