#!/usr/bin/env bash
# Runs the shell from the test bundle with the stand-in workspace.
#   run_demo.sh BUILD_DIR             the window on this display, in the foreground
#   run_demo.sh BUILD_DIR --headless  on a virtual display: a photograph of each
#                                     state in BUILD_DIR/demo/
#   run_demo.sh BUILD_DIR --home      use the real ~ instead of a temporary HOME
# In the foreground, TW_STANDIN_MODE passes switches to the stand-in (e.g.
# setup_pending; see tests/workspace/velmora/modes.py).
set -euo pipefail

usage() { echo "usage: $0 BUILD_DIR [--headless] [--home]" >&2; exit 2; }
[ $# -ge 1 ] || usage
BUILD=$(cd "$1" && pwd)
shift
HEADLESS=0
REAL_HOME=0
for arg in "$@"; do
  case $arg in
    --headless) HEADLESS=1 ;;
    --home) REAL_HOME=1 ;;
    *) usage ;;
  esac
done

PY=/usr/bin/python3
export TW_BUNDLE=$BUILD/Tarnwick.app/Contents
SHELL_BIN=$TW_BUNDLE/MacOS/tarnwick
if [ ! -x "$SHELL_BIN" ]; then
  echo "run_demo: $SHELL_BIN is missing; build the test_bundle target first" >&2
  exit 1
fi

if [ $HEADLESS = 1 ]; then
  # A bus of its own, which ends with the demo.
  exec dbus-run-session -- "$TW_BUNDLE/MacOS/demo_photographs" "$BUILD/demo"
fi

PORT=$("$PY" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
if [ $REAL_HOME = 1 ]; then
  DEMO_HOME=$HOME
else
  DEMO_HOME=$(mktemp -d -t tarnwick-demo.XXXXXX)
fi
echo "Tarnwick demo: port $PORT, HOME $DEMO_HOME"
echo "  log: $DEMO_HOME/Library/Logs/Tarnwick.log"

status=0
HOME=$DEMO_HOME TARNWICK_PORT=$PORT "$SHELL_BIN" || status=$?

if [ $REAL_HOME = 0 ]; then
  # A server left in the background would outlive its temporary HOME: stop it.
  "$PY" - "$PORT" <<'PYEOF'
import http.client, socket, sys, time
port = int(sys.argv[1])
for _ in range(30):  # a server told to stop takes a moment to go
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
    except OSError:
        sys.exit(0)
    time.sleep(0.1)
try:
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=3)
    c.request("POST", "/api/system/quit?mode=stop")
    c.getresponse().read()
    print("run_demo: stopped the workspace that was left running in the background")
except OSError:
    pass
PYEOF
  rm -rf "$DEMO_HOME"
fi
exit $status
