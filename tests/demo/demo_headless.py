"""The demo without a screen: run the shell on the virtual display, photograph
each state into BUILD/demo/, then close the window as a window manager would."""
import os
import shutil
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
import harness  # noqa: E402

# A stand-in that takes long enough to come up for the start page to show its
# later phase ("Still starting …" after 20 s); TW_STANDIN_MODE chooses another
# (e.g. setup_pending for the first-run card).
DEFAULT_MODE = "slow_noisy:24"
ARRIVED = 2.0  # seconds after the window appears: the crest has arrived
LATER_PHASE = 22.0  # seconds after the window appears: past the shell's 20 s phase

# The workspace's page answers the shell's close question at once: left
# unanswered once acknowledged, it would keep the window open for half an hour.
CLOSE_ANSWER = ",ask_answer:stop"

# Xvfb has no GPU: in WebKit's compositing mode the window shows only the page's
# ground while an animation runs, so the photographs are taken without it.
SOFTWARE_PAINTING = {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"}


def main(build):
    out = Path(build) / "demo"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    mode = os.environ.get("TW_STANDIN_MODE", DEFAULT_MODE)
    if "ask_answer" not in mode:
        mode += CLOSE_ANSWER
    home, port = harness.Home(), harness.free_port()
    print(f"demo: stand-in mode '{mode}', port {port}, HOME {home.root}")
    shell = harness.start_shell(port, home, extra_env=SOFTWARE_PAINTING, mode=mode)
    try:
        return run(shell, home, out, "setup_pending" in mode)
    finally:
        if home.log_path.exists():
            shutil.copy(home.log_path, out / "Tarnwick.log")
        home.cleanup()


def shot(out, name):
    path = harness.screenshot(out / f"{name}.png")
    print(f"demo: {path}")


def signed_in(home):
    return harness.journal_requests(home, "POST", "/api/system/foreground")


def wait_for_hand_over(home):
    harness.wait_until(lambda: harness.journal_requests(home, "GET", "/"), 30, 0.2,
                       what="the hand-over to the workspace")
    time.sleep(1.5)  # the workspace's page paints


def run(shell, home, out, first_run):
    try:
        shell.window(timeout=30)
        shown = time.monotonic()
        time.sleep(ARRIVED)
        shot(out, "1-start-page")
        if not signed_in(home):
            time.sleep(max(0.0, shown + LATER_PHASE - time.monotonic()))
            if not signed_in(home):
                shot(out, "2-start-page-later-phase")
        harness.wait_until(lambda: signed_in(home), 120, 0.2, what="the sign-in")
        if first_run:
            time.sleep(2.0)  # the card rises and the crest glides up
            shot(out, "3-first-run-setup-code")
            # The keyboard's way to "Open Tarnwick Studio": past "Copy" to the button.
            for keys in (("Tab",), ("Tab",), ("Return",)):
                shell.press_keys(keys)
                time.sleep(0.3)
        wait_for_hand_over(home)
        shot(out, "4-workspace-after-hand-over")
        shell.send_wm_delete()
        status = shell.wait(30)
        print(f"demo: the window was closed; the shell exited with status {status}")
        return 0 if status == 0 else 1
    except AssertionError as problem:
        shot(out, "failure")
        print(f"demo: {problem}\n{shell.describe()}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
