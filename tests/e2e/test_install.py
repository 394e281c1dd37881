"""The shell as `cmake --install` lays it out: its menu entry starts it, and it
finds the workspace's resources where the workspace's own package puts them."""
import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

import harness

DESKTOP_ENTRY = "share/applications/app.tarnwick.workspace.desktop"
# Characters a launcher would take apart unless the menu entry quotes them.
# (cmake cannot install under a backslash, and GLib cannot load an entry whose
# program path holds a percent sign, written "%%" as the rules ask.)
ODD_PREFIX = "tw prefix 'a' \"b\" $c `d` (f) #g ~i &j |k <l> *m ?n "


class InstalledShell(harness.E2ETestCase):
    def setUp(self):
        super().setUp()
        self.prefix = Path(tempfile.mkdtemp(prefix=ODD_PREFIX))
        self.addCleanup(shutil.rmtree, self.prefix, True)
        done = subprocess.run(
            ["cmake", "--install", str(harness.BINARY_DIR), "--prefix", str(self.prefix)],
            capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.entry = self.prefix / DESKTOP_ENTRY

    def test_the_menu_entry_is_valid(self):
        done = subprocess.run(["desktop-file-validate", str(self.entry)],
                              capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))

    def launch(self):
        """Starts the menu entry as a desktop's launcher does, through GLib."""
        stdout_path, stderr_path = self.home.root / "shell.stdout", self.home.root / "shell.stderr"
        with open(stdout_path, "ab") as out, open(stderr_path, "ab") as err:
            proc = subprocess.Popen(
                ["gio", "launch", str(self.entry)], cwd=self.home.root,
                env=self.home.shell_env(self.port), stdin=subprocess.DEVNULL, stdout=out,
                stderr=err, start_new_session=True)
        self.home.track(proc)
        return harness.Shell(proc, self.home, self.port, stdout_path, stderr_path)

    def command_lines_of(self, program):
        """The command lines of this HOME's processes that run the program."""
        found = []
        for pid in harness.processes_marked_by(self.home.journal):
            try:
                if os.readlink(f"/proc/{pid}/exe") == program:
                    found.append(Path(f"/proc/{pid}/cmdline").read_bytes().decode().split("\0")[:-1])
            except OSError:
                pass
        return found

    def test_the_menu_entry_starts_the_installed_shell_on_the_workspace_package(self):
        # What the workspace's package would provide: the test bundle's stand-in.
        shutil.copytree(harness.RESOURCES, self.prefix / "lib" / "tarnwick" / "Resources",
                        symlinks=True)
        shell = self.launch()
        try:
            harness.wait_until(lambda: harness.journal_requests(self.home, "GET", "/"), 120, 0.2,
                               what="the hand-over to the workspace")
        except AssertionError as problem:
            self.fail(f"{problem}\n{shell.describe()}")
        # Started by the name the entry gives, the prefix's bin/tarnwick.
        self.assertEqual(self.command_lines_of(str(self.prefix / "lib" / "tarnwick" / "bin" / "tarnwick")),
                         [[str(self.prefix / "bin" / "tarnwick")]])


if __name__ == "__main__":
    unittest.main()
