"""Start-up misbehaviour, applied while uvicorn imports the application."""
import os
import signal
import sys
import time


def say(text, stream=sys.stdout):
    print(text, file=stream, flush=True)


def listen_port():
    """The port uvicorn was told to bind, from its command line."""
    argv = sys.argv
    for i, arg in enumerate(argv):
        if arg == "--port" and i + 1 < len(argv):
            return int(argv[i + 1])
        if arg.startswith("--port="):
            return int(arg.split("=", 1)[1])
    return 8000


def crash_once():
    """Raise like crash_at_import, on the first launch in this app-data folder only."""
    base = os.environ.get("VELMORA_APP_DATA") or "."
    os.makedirs(base, exist_ok=True)
    marker = os.path.join(base, "crashed_once")
    if os.path.exists(marker):
        return
    open(marker, "w").close()
    crash_at_import()


def crash_at_import():
    say("velmora: loading workspace modules", sys.stderr)
    raise RuntimeError("stand-in fault: the workspace failed while importing")


def apply(modes):
    for name, value in modes.switches:
        if name == "slow_silent":
            time.sleep(float(value or 5))
        elif name == "slow_noisy":
            for second in range(int(float(value or 5))):
                say(f"velmora: warming up the search index ({second + 1}s)")
                time.sleep(1)
        elif name == "crash_at_import":
            crash_at_import()
        elif name == "crash_once":
            crash_once()
        elif name == "exit_code":
            code = int(value or 3)
            say(f"velmora: start-up failed, leaving with exit status {code}", sys.stderr)
            os._exit(code)
        elif name == "die_by_signal":
            sig = getattr(signal, "SIG" + (value or "KILL").upper().removeprefix("SIG"))
            say(f"velmora: about to die by {sig.name}", sys.stderr)
            os.kill(os.getpid(), sig)
        elif name == "port_in_use":
            say("ERROR:    [Errno 98] error while attempting to bind on address "
                f"('127.0.0.1', {listen_port()}): address already in use", sys.stderr)
            os._exit(1)
