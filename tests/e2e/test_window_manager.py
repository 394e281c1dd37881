"""The real binary's window as a window manager sees it: maximized at start,
centred when the user restores it, its minimum size in the size hints, and
its icon in the sizes task bars and switchers read."""
import unittest

from harness import WINDOW_TITLE, E2ETestCase, _wait_for_windows, start_shell, wait_until
from window_manager import (SCREEN, PrivateDisplay, net_wm_icon_sizes, outer_rect,
                            send_state_change, state_atoms)

MAXIMIZED = {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}
ICON_SIZES = [16, 24, 32, 48, 64, 128, 256]
NORMAL_SIZE = (1320, 860)


class WindowUnderAWindowManager(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.display = PrivateDisplay(self.home)
        self.addCleanup(self.display.stop)
        self.display.start()
        isolated = {"DISPLAY": self.display.name, "NO_AT_BRIDGE": "1",
                    "DBUS_SESSION_BUS_ADDRESS": f"unix:path={self.home.root / 'no-session-bus'}"}
        # The window is what matters here; a server that fails at once keeps the run quiet.
        self.shell = start_shell(self.port, self.home, extra_env=isolated, mode="crash_at_import")
        self.x = self.display.connect()
        self.addCleanup(self.x.close)
        self.window = _wait_for_windows(self.x, WINDOW_TITLE, self.shell.pid, 60, self.shell)[0]

    def until(self, predicate, what, timeout=30):
        try:
            return wait_until(predicate, timeout, 0.05, what)
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.shell.describe()}") from None

    def test_maximized_at_start_and_centred_at_its_normal_size_when_restored(self):
        self.until(lambda: MAXIMIZED <= state_atoms(self.x, self.window), "a maximized window")

        send_state_change(self.x, self.window, False, *sorted(MAXIMIZED))

        def restored():
            if state_atoms(self.x, self.window) & MAXIMIZED:
                return None
            geometry = self.window.get_geometry()
            if (geometry.width, geometry.height) != NORMAL_SIZE:
                return None
            return outer_rect(self.x, self.window)

        frame = self.until(restored, "the window restored to its normal size")
        # The window's normal size is centred; the window manager hangs its
        # frame (a title bar above, thin borders) from that corner. Without
        # the window's own request it would sit in the top-left corner.
        centred_corner = ((SCREEN[0] - NORMAL_SIZE[0]) // 2, (SCREEN[1] - NORMAL_SIZE[1]) // 2)
        self.assertLessEqual(abs(frame[0] - centred_corner[0]), 2, frame)
        self.assertLessEqual(abs(frame[1] - centred_corner[1]), 2, frame)
        self.assertLessEqual(abs(frame[0] + frame[2] / 2 - SCREEN[0] / 2), 2, frame)

    def test_size_hints_carry_the_minimum_size(self):
        from Xlib import Xutil

        def hints():
            found = self.window.get_wm_normal_hints()
            return found if found and found.flags & Xutil.PMinSize else None

        found = self.until(hints, "size hints with a minimum size")
        self.assertEqual((found.min_width, found.min_height), (920, 620))

    def test_icon_comes_in_the_sizes_task_bars_read(self):
        atom = self.x.intern_atom("_NET_WM_ICON")

        def icons():
            prop = self.window.get_full_property(atom, 0, sizehint=1 << 20)
            return net_wm_icon_sizes(prop.value) if prop else None

        found = self.until(icons, "_NET_WM_ICON")
        self.assertEqual([(w, h) for w, h, _ in found], [(s, s) for s in ICON_SIZES])
        for size, _, pixels in found:
            def alpha(px, py):
                return (pixels[py * size + px] >> 24) & 0xFF
            with self.subTest(size=size):
                # The crest on its transparent square: clear corners, an opaque middle.
                corners = [alpha(0, 0), alpha(size - 1, 0), alpha(0, size - 1),
                           alpha(size - 1, size - 1)]
                self.assertEqual(corners, [0, 0, 0, 0])
                self.assertEqual(alpha(size // 2, size // 2), 0xFF)


if __name__ == "__main__":
    unittest.main()
