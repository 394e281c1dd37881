"""The real binary's start-up failures."""
import os
import subprocess
import tempfile
import unittest

BUNDLE = os.environ.get("TW_BUNDLE", "")
SHELL = os.path.join(BUNDLE, "MacOS", "tarnwick")


class EntryFailures(unittest.TestCase):
    def test_without_a_display_the_build_fails_with_status_101(self):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        with tempfile.TemporaryDirectory() as home:
            env["HOME"] = home
            env["TARNWICK_PORT"] = "1"  # nothing listens there; no server may start
            done = subprocess.run([SHELL], env=env, capture_output=True, text=True,
                                  timeout=60, stdin=subprocess.DEVNULL)
            self.assertEqual(done.returncode, 101, done.stderr)
            lines = done.stderr.strip().splitlines()
            self.assertTrue(lines[-1].startswith("Tarnwick shell failed to start: "), done.stderr)
            # No window was shown and no server was launched: nothing was logged.
            self.assertFalse(os.path.exists(os.path.join(home, "Library")))


if __name__ == "__main__":
    unittest.main()
