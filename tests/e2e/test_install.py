"""The shell as `cmake --install` lays it out: its menu entry starts it, and it
finds the workspace's resources where the workspace's own package puts them."""
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

import harness

DESKTOP_ENTRY = "share/applications/app.tarnwick.workspace.desktop"


class InstalledShell(harness.E2ETestCase):
    def setUp(self):
        super().setUp()
        self.prefix = Path(tempfile.mkdtemp(prefix="tw-prefix-"))
        self.addCleanup(shutil.rmtree, self.prefix, True)
        done = subprocess.run(
            ["cmake", "--install", str(harness.BINARY_DIR), "--prefix", str(self.prefix)],
            capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def menu_command(self):
        entry = (self.prefix / DESKTOP_ENTRY).read_text(encoding="utf-8")
        return [line.removeprefix("Exec=") for line in entry.splitlines() if line.startswith("Exec=")]

    def start(self, command):
        stdout_path, stderr_path = self.home.root / "shell.stdout", self.home.root / "shell.stderr"
        with open(stdout_path, "ab") as out, open(stderr_path, "ab") as err:
            proc = subprocess.Popen(
                [command], cwd=self.home.root, env=self.home.shell_env(self.port),
                stdin=subprocess.DEVNULL, stdout=out, stderr=err, start_new_session=True)
        self.home.track(proc)
        return harness.Shell(proc, self.home, self.port, stdout_path, stderr_path)

    def test_the_menu_entry_starts_the_installed_shell_on_the_workspace_package(self):
        self.assertEqual(self.menu_command(), [str(self.prefix / "bin" / "tarnwick")])
        # What the workspace's package would provide: the test bundle's stand-in.
        shutil.copytree(harness.RESOURCES, self.prefix / "lib" / "tarnwick" / "Resources",
                        symlinks=True)
        shell = self.start(self.menu_command()[0])
        try:
            harness.wait_until(lambda: harness.journal_requests(self.home, "GET", "/"), 120, 0.2,
                               what="the hand-over to the workspace")
        except AssertionError as problem:
            self.fail(f"{problem}\n{shell.describe()}")


if __name__ == "__main__":
    unittest.main()
