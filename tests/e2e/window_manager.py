"""A display of the test's own with a window manager on it, and what the window
manager's side of X tells about a client window.

The shared test display has no window manager, and other tests rely on that;
so the window manager runs on a private X server that lives for one test.
"""
import os
import subprocess

from harness import wait_until

SCREEN = (1600, 1000)

# The window manager must not centre windows itself: only the program's own
# position request may put its window in the middle.
OPENBOX_RC = """<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <placement><policy>Smart</policy><center>no</center></placement>
  <desktops><number>1</number></desktops>
</openbox_config>
"""


START_ATTEMPTS = 3


class DisplayNotReached(AssertionError):
    """The window manager could not open the display that Xvfb announced."""


class PrivateDisplay:
    """Xvfb with openbox on a display number of its own; ended by stop()."""

    def __init__(self, home):
        self.home = home
        self.processes = []
        self.name = None

    def start(self):
        # Xvfb servers that start and end at the same moment on this machine
        # can race for a display number (one takes another's lock file), and
        # the window manager then cannot open the display it was given. That
        # is the test bed failing, not the program: a fresh server fixes it.
        for attempt in range(1, START_ATTEMPTS + 1):
            try:
                self._start_server()
                self._start_window_manager()
                return self
            except DisplayNotReached:
                self.stop()
                if attempt == START_ATTEMPTS:
                    raise
            except BaseException:
                self.stop()
                raise
        return self

    def _start_server(self):
        # Xvfb writes its display number to the descriptor once it accepts clients.
        read_end, write_end = os.pipe()
        try:
            with open(self.home.root / "xvfb.log", "wb") as log:
                proc = subprocess.Popen(
                    ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp",
                     "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24"],
                    pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=log, start_new_session=True)
            self.processes.append(proc)
            os.close(write_end)
            write_end = None
            with os.fdopen(read_end, "rb") as announced:
                read_end = None
                number = announced.readline().strip()
        finally:
            for fd in (read_end, write_end):
                if fd is not None:
                    os.close(fd)
        if not number:
            raise AssertionError("Xvfb did not announce a display: "
                                 + (self.home.root / "xvfb.log").read_text(errors="replace"))
        self.name = f":{number.decode()}"

    def _start_window_manager(self):
        config = self.home.root / "openbox-rc.xml"
        config.write_text(OPENBOX_RC)
        for stale in self._log_paths()[1:]:
            stale.unlink(missing_ok=True)
        env = dict(os.environ, DISPLAY=self.name, HOME=str(self.home.root),
                   XDG_CONFIG_HOME=str(self.home.root / ".config"),
                   XDG_CACHE_HOME=str(self.home.root / ".cache"))
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        with open(self.home.root / "openbox.log", "wb") as log:
            proc = subprocess.Popen(
                ["openbox", "--sm-disable", "--config-file", str(config)], env=env,
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log,
                start_new_session=True)
        self.processes.append(proc)
        wait_until(self._managed, 30, 0.05, what="openbox to own the screen")

    def _managed(self):
        """The window manager holds WM_S0 and names its check window on the root."""
        for proc in self.processes:
            if proc.poll() is not None:
                logs = "".join(path.read_text(errors="replace") for path in self._log_paths()
                               if path.exists())
                failure = DisplayNotReached if "Failed to open the display" in logs else AssertionError
                raise failure(f"{proc.args[0]} on {self.name} ended with {proc.returncode}: {logs}")
        d = self.connect()
        try:
            owner = d.get_selection_owner(d.intern_atom("WM_S0"))
            check = d.screen().root.get_full_property(
                d.intern_atom("_NET_SUPPORTING_WM_CHECK"), 0)
            return bool(owner) and check is not None and len(check.value) == 1
        finally:
            d.close()

    def _log_paths(self):
        # openbox writes its own messages to its cache folder, not to stderr.
        root = self.home.root
        return [root / "xvfb.log", root / "openbox.log", root / ".cache" / "openbox" / "openbox.log"]

    def connect(self):
        from Xlib import display
        return display.Display(self.name)

    def stop(self):
        for proc in reversed(self.processes):
            if proc.poll() is None:
                proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        self.processes = []


def net_wm_icon_sizes(prop_value):
    """(width, height, first pixels) for each icon packed in a _NET_WM_ICON value."""
    icons, values, i = [], list(prop_value), 0
    while i + 2 <= len(values):
        width, height = values[i], values[i + 1]
        pixels = values[i + 2:i + 2 + width * height]
        icons.append((width, height, pixels))
        i += 2 + width * height
    return icons


def state_atoms(d, window):
    prop = window.get_full_property(d.intern_atom("_NET_WM_STATE"), 0)
    return {d.get_atom_name(atom) for atom in prop.value} if prop else set()


def frame_extents(d, window):
    """(left, right, top, bottom) that the window manager adds around the window."""
    prop = window.get_full_property(d.intern_atom("_NET_FRAME_EXTENTS"), 0)
    return tuple(prop.value) if prop and len(prop.value) == 4 else None


def outer_rect(d, window):
    """The window with its frame, in root coordinates: (x, y, width, height)."""
    extents = frame_extents(d, window)
    if extents is None:
        return None
    left, right, top, bottom = extents
    geometry = window.get_geometry()
    origin = window.translate_coords(d.screen().root, 0, 0)
    # translate_coords gives the root's origin in the window; negate it.
    x, y = -origin.x, -origin.y
    return (x - left, y - top, geometry.width + left + right, geometry.height + top + bottom)


def send_state_change(d, window, add, *atoms):
    """Ask the window manager to add or remove states, as a task bar does."""
    from Xlib import X
    from Xlib.protocol import event
    action = 1 if add else 0
    names = [d.intern_atom(a) for a in atoms] + [0, 0]
    message = event.ClientMessage(window=window, client_type=d.intern_atom("_NET_WM_STATE"),
                                  data=(32, [action, names[0], names[1], 2, 0]))
    d.screen().root.send_event(
        message, event_mask=X.SubstructureRedirectMask | X.SubstructureNotifyMask)
    d.sync()
