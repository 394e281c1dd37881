"""The folders the real shell makes for the support folder and the log are
its user's alone, since the server keeps the device token in appdata; folders
that were there before keep their mode, unless an appdata of ours is open to
others. A server of ours that the shell finds running is adopted only once
appdata and the log it appends to are ours alone."""
import os
import stat
import unittest

from closing import CloseRoadCase
from harness import start_standin

OTHER_USER = 65534


def mode(path):
    return oct(stat.S_IMODE(path.stat().st_mode))


class PrivateFolders(CloseRoadCase):
    def test_a_first_run_makes_every_folder_it_creates_private(self):
        self.home.root.chmod(0o755)
        self.start_on_page()
        self.assertTrue(self.home.device_token())
        library = self.home.root / "Library"
        for folder in (library, library / "Application Support", self.home.support,
                       self.home.appdata, self.home.data, self.home.log_path.parent):
            self.assertEqual(mode(folder), oct(0o700), folder)
        self.assertEqual(mode(self.home.root), oct(0o755), "HOME keeps its mode")
        self.quit_with_sigterm()

    def test_an_existing_appdata_is_made_private_only_when_ours(self):
        rows = (("ours", None, oct(0o700)),
                ("another user's", OTHER_USER, oct(0o755)))
        for whose, owner, expected in rows:
            with self.subTest(whose):
                self.fresh_home()
                self.home.appdata.mkdir(parents=True)
                for folder in (self.home.support, self.home.appdata):
                    folder.chmod(0o755)
                if owner is not None:
                    try:
                        os.chown(self.home.appdata, owner, owner)
                    except PermissionError as e:
                        self.skipTest(f"another user's folder cannot be made here: {e}")
                self.start_on_page()
                self.assertEqual(mode(self.home.appdata), expected)
                self.assertEqual(self.home.appdata.stat().st_uid,
                                 os.geteuid() if owner is None else owner)
                self.assertEqual(mode(self.home.support), oct(0o755),
                                 "an existing support folder keeps its mode")
                self.quit_with_sigterm()

    def test_adopting_a_running_server_makes_appdata_and_its_log_private(self):
        older = "velmora: a line from an earlier run\n"
        self.home.appdata.mkdir(parents=True)
        self.home.appdata.chmod(0o755)
        log = self.home.log_path
        log.parent.mkdir(parents=True)
        log.write_text(older, encoding="utf-8")
        log.chmod(0o644)
        # As a shell closed while indexing leaves it: its output goes to the log.
        server = start_standin(self.port, None, self.home, output_path=log).wait_healthy()
        self.assertEqual(self.start_on_page(), server.pid, "adopted, and no server spawned")
        self.assertEqual(mode(self.home.appdata), oct(0o700))
        self.assertEqual(mode(log), oct(0o600))
        text = self.home.log()
        self.assertTrue(text.startswith(older), text)
        self.assertIn("/api/auth/device-login", text, "the adopted server's access lines follow")
        self.quit_with_sigterm()


if __name__ == "__main__":
    unittest.main()
