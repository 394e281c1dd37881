"""One JSON line per event, appended to the file named by TW_JOURNAL.

Every line has `time` and `pid`. A request adds `method`, `path`, `query` (raw),
`x-device-token` (the header or null) and, when it had one, `body`. Other lines
have `event`: "start" (imported, with `port` and `modes`), "serving" (start-up
complete, about to bind), "hwcheck" (with `argv` and `cwd`), "entry held"
(with `path` and `outcome`: "client left" or "answered late") or "signal"
(a SIGINT or SIGHUP that reached the server, with `signal`).
"""
import json
import os
import time


def record(entry):
    path = os.environ.get("TW_JOURNAL")
    if not path:
        return
    entry = dict(entry, time=time.time(), pid=os.getpid())
    line = (json.dumps(entry, separators=(",", ":")) + "\n").encode()
    # One write on an O_APPEND descriptor keeps lines whole when several
    # processes (an older copy, the hardware check) share the journal.
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        os.write(fd, line)
    finally:
        os.close(fd)
