"""The demo without a screen: run the shell on the virtual display, photograph
each state into BUILD/demo/, then close the window as a window manager would."""
import os
import shutil
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
import harness  # noqa: E402

# A stand-in that takes a few seconds to come up, so the start page's waiting
# state can be seen; TW_STANDIN_MODE chooses another (e.g. setup_pending).
DEFAULT_MODE = "slow_noisy:8"


def main(build):
    out = Path(build) / "demo"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    mode = os.environ.get("TW_STANDIN_MODE", DEFAULT_MODE)
    home, port = harness.Home(), harness.free_port()
    print(f"demo: stand-in mode '{mode}', port {port}, HOME {home.root}")
    shell = harness.start_shell(port, home, mode=mode)
    try:
        return run(shell, home, out, "setup_pending" in mode)
    finally:
        if home.log_path.exists():
            shutil.copy(home.log_path, out / "Tarnwick.log")
        home.cleanup()


def shot(out, name):
    path = harness.screenshot(out / f"{name}.png")
    print(f"demo: {path}")


def run(shell, home, out, first_run):
    try:
        shell.window(timeout=30)
        time.sleep(3.5)  # the web process starts and the page's arrival animations end
        shot(out, "1-start-page-waiting")
        signed_in = ("POST", "/api/system/foreground")
        harness.wait_until(lambda: harness.journal_requests(home, *signed_in), 120,
                           0.2, what="the sign-in")
        if first_run:
            time.sleep(2.0)
            shot(out, "2-first-run-setup-code")
        else:
            harness.wait_until(lambda: harness.journal_requests(home, "GET", "/"), 30, 0.2,
                               what="the hand-over to the workspace")
            time.sleep(1.5)
            shot(out, "2-workspace-after-hand-over")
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
