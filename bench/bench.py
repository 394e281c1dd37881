"""The shell's benchmarks, each side by side with its baseline; see README.md.

Usage: bench.py BUILD_DIR   (under a display; run_bench.sh prepares the binaries)
Writes BUILD_DIR/bench/results.md and prints the same table.
"""
import json
import math
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

BUILD = Path(sys.argv[1]).resolve()
BUNDLE = BUILD / "Tarnwick.app" / "Contents"
SHELL = BUNDLE / "MacOS" / "tarnwick"
PROBE = BUNDLE / "MacOS" / "shell_probe"
BASELINE = BUILD / "bench" / "baseline_window"
BACKEND = BUNDLE / "Resources" / "app" / "backend"
RESULTS = BUILD / "bench" / "results.md"

STARTUP_PAIRS = int(os.environ.get("BENCH_STARTUP_PAIRS", "15"))
HANDOVER_RUNS = int(os.environ.get("BENCH_HANDOVER_RUNS", "4"))
BRIDGE_ROUNDS = int(os.environ.get("BENCH_BRIDGE_ROUNDS", "10"))
IDLE_PAIRS = int(os.environ.get("BENCH_IDLE_PAIRS", "2"))
IDLE_SECONDS = float(os.environ.get("BENCH_IDLE_SECONDS", "60"))
RECOVERY_KILLS = int(os.environ.get("BENCH_RECOVERY_KILLS", "3"))

# The timers of the start page and the shell, in seconds.
POLL = 0.8
ARRIVAL = 1.5 + 0.06
FADE = 0.38
WATCH_PERIOD, FAILURES_BEFORE_RECOVERY = 2.0, 3
RECOVERY_CHECKS, RECOVERY_PAUSE = 8, 1.0
WAIT_CYCLE = 1.0
SETTLE = 3.0  # after a hand-over, before the idle window opens
TICK = os.sysconf("SC_CLK_TCK")

ROOT = Path(tempfile.mkdtemp(prefix="tw-bench-"))
SUPPORT = ROOT / "Library" / "Application Support" / "Tarnwick"


# --- processes -----------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def environment(port, journal, marker):
    env = dict(os.environ)
    env.pop("TW_STANDIN_MODE", None)
    env.update({
        "HOME": str(ROOT), "TARNWICK_SUPPORT": str(SUPPORT), "TARNWICK_PORT": str(port),
        "TW_JOURNAL": str(journal), "TW_BENCH_RUN": marker,
        "XDG_CONFIG_HOME": str(ROOT / ".config"), "XDG_CACHE_HOME": str(ROOT / ".cache"),
        "XDG_DATA_HOME": str(ROOT / ".local" / "share"),
    })
    return env


def marked(marker):
    """Live processes that carry this run's marker (WebKit's helpers and servers inherit it)."""
    tag = f"TW_BENCH_RUN={marker}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if tag in Path("/proc", entry, "environ").read_bytes().split(b"\0"):
                    found.append(int(entry))
            except OSError:
                pass
    return found


class Run:
    """One launched program with its own marker, stdout events and journal."""

    def __init__(self, argv, port, name):
        self.marker = uuid.uuid4().hex
        self.journal = ROOT / f"journal-{name}-{self.marker[:8]}.jsonl"
        self.out_path = ROOT / f"{name}-{self.marker[:8]}.out"
        self.err = open(ROOT / f"{name}-{self.marker[:8]}.err", "wb")
        self.out = open(self.out_path, "wb")
        self.exec_ns = time.monotonic_ns()
        self.proc = subprocess.Popen(argv, env=environment(port, self.journal, self.marker),
                                     cwd=ROOT, stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=self.err, start_new_session=True)

    def events(self):
        found = []
        for line in self.out_path.read_text(errors="replace").splitlines():
            parts = line.split(" ", 4)
            if len(parts) >= 4 and parts[0] == "EVENT":
                found.append({"name": parts[1], "mono": int(parts[2]), "real": int(parts[3]) / 1e9,
                              "detail": parts[4] if len(parts) > 4 else ""})
        return found

    def event(self, name, timeout=30.0, after=None):
        """The first event of that name (later than `after`, a wall-clock time, when given)."""
        wanted = lambda e: e["name"] == name and (after is None or e["real"] > after)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for e in self.events():
                if wanted(e):
                    return e
            if self.proc.poll() is not None and not any(wanted(e) for e in self.events()):
                break
            time.sleep(0.01)
        raise RuntimeError(f"{self.proc.args[0]}: no '{name}' event; stderr:\n"
                           + Path(self.err.name).read_text(errors="replace")[-2000:])

    def since_exec_ms(self, name, timeout=30.0):
        return (self.event(name, timeout)["mono"] - self.exec_ns) / 1e6

    def requests(self, method=None, path=None):
        return [e for e in read_journal(self.journal) if "method" in e
                and (method is None or e["method"] == method) and (path is None or e["path"] == path)]

    def wait_request(self, method, path, after=0.0, timeout=60.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            hits = [e for e in self.requests(method, path) if e["time"] > after]
            if hits:
                return hits[0]
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        raise RuntimeError(f"no {method} {path} in the journal after {after}")

    def end(self):
        """Stop everything of this run and wait until WebKit's helpers are gone too."""
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except OSError:
                pass
        self.proc.wait()
        deadline = time.monotonic() + 6.0
        while time.monotonic() < deadline:
            left = marked(self.marker)
            if not left:
                break
            # The helpers leave by themselves; servers stay until told.
            for pid in left:
                if time.monotonic() > deadline - 3.0 or is_server(pid):
                    kill(pid)
            time.sleep(0.05)
        self.out.close()
        self.err.close()


def kill(pid, sig=signal.SIGKILL):
    try:
        os.kill(pid, sig)
    except OSError:
        pass


def cmdline(pid):
    try:
        return Path("/proc", str(pid), "cmdline").read_bytes().replace(b"\0", b" ").decode()
    except OSError:
        return ""


def is_server(pid):
    text = cmdline(pid)
    return "velmora" in text


def read_journal(path):
    try:
        lines = Path(path).read_text(encoding="utf-8").splitlines()
    except OSError:
        return []
    out = []
    for line in lines:
        try:
            out.append(json.loads(line))
        except ValueError:
            pass
    return out


def start_standin(port, name):
    """A stand-in started the way the shell starts it, for the runs that adopt one."""
    run_env = {
        "VELMORA_HOME": str(SUPPORT), "VELMORA_APP_DATA": str(SUPPORT / "appdata"),
        "VELMORA_DATA_ROOT": str(SUPPORT / "data"), "PYTHONPATH": str(BACKEND),
    }
    run = Run.__new__(Run)
    run.marker = uuid.uuid4().hex
    run.journal = ROOT / f"journal-{name}.jsonl"
    run.out_path = ROOT / f"{name}.out"
    run.out = open(run.out_path, "wb")
    run.err = open(ROOT / f"{name}.err", "wb")
    run.exec_ns = time.monotonic_ns()
    env = environment(port, run.journal, run.marker)
    env.update(run_env)
    run.proc = subprocess.Popen(
        [str(BUNDLE / "Resources" / "runtime" / "bin" / "python3"), "-m", "uvicorn",
         "velmora.main:app", "--host", "127.0.0.1", "--port", str(port)],
        cwd=BACKEND, env=env, stdin=subprocess.DEVNULL, stdout=run.out, stderr=run.err,
        start_new_session=True)
    deadline = time.monotonic() + 30
    while not any(e.get("event") == "serving" for e in read_journal(run.journal)):
        if time.monotonic() > deadline or run.proc.poll() is not None:
            raise RuntimeError("the stand-in did not come up")
        time.sleep(0.05)
    return run


# --- statistics ------------------------------------------------------------------

def median(values):
    return statistics.median(values) if values else float("nan")


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, math.ceil(p / 100 * len(ordered)) - 1)]


def alternate(rounds, *measures):
    """A B A B … (or A B C, B C A, …): the order turns every round so no side always
    goes first. A run that fails is tried again (see attempt); a side keeps the
    runs that succeeded."""
    values = [[] for _ in measures]
    for i in range(rounds):
        for k in range(len(measures)):
            side = (i + k) % len(measures)
            value = attempt(measures[side])
            if value is not None:
                values[side].append(value)
    return values


FAILED_RUNS = []  # (what, why) of every failed attempt
RETRIES = 2


def attempt(measure):
    """The measure's value; a failed run is tried again up to twice and counted.
    None when every try failed."""
    for _ in range(1 + RETRIES):
        try:
            return measure()
        except Exception as e:  # a run that fails says why in its error
            FAILED_RUNS.append((getattr(measure, "what", "a run"), reason(e)))
    return None


def reason(error):
    """The program's own last word on a failure, else the first line of the error."""
    lines = [l.strip() for l in str(error).splitlines() if l.strip()]
    own = [l for l in lines if l.startswith(("baseline_window:", "shell_probe:", "tarnwick:"))]
    return (own[-1] if own else lines[0] if lines else type(error).__name__)[:200]


def named(what, measure):
    measure.what = what
    return measure


def fmt(value, unit="ms", digits=0):
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "n/a"
    return f"{value:,.{digits}f} {unit}".strip()


ROWS = []
NOTES = []


def row(figure, shell, baseline, ratio, goal, verdict):
    ROWS.append((figure, shell, baseline, ratio, goal, verdict))
    print(f"  {figure}: {shell} vs {baseline} ({ratio}) {verdict}", flush=True)


def verdict(ok):
    return "met" if ok else "**missed**"


# --- start-up ----------------------------------------------------------------------

def bare_start():
    run = Run([str(BASELINE)], free_port(), "bare")
    try:
        return run.since_exec_ms("load_finished")
    finally:
        run.end()


def shell_start(port):
    run = Run([str(PROBE), "startup"], port, "probe-start")
    try:
        return run.since_exec_ms("first_paint")
    finally:
        run.end()


def bench_startup(adopted_port):
    for variant, port_of in (("a server already running (adopted)", lambda: adopted_port),
                             ("launching its server", free_port)):
        bare, shell = alternate(STARTUP_PAIRS, named("bare window start-up", bare_start),
                                named("shell start-up", lambda: shell_start(port_of())))
        ratio = median(shell) / median(bare)
        row(f"Start-up, exec → first paint; {variant}", fmt(median(shell)), fmt(median(bare)),
            f"×{ratio:.3f} ({(ratio - 1) * 100:+.1f} %)", "≤ +10 %", verdict(ratio <= 1.10))
        NOTES.append(f"Start-up ({variant}): shell {', '.join(f'{v:.0f}' for v in shell)} ms; "
                     f"bare {', '.join(f'{v:.0f}' for v in bare)} ms.")


# --- hand-over ---------------------------------------------------------------------

def handover_once():
    run = Run([str(PROBE), "watch"], free_port(), "probe-watch")
    try:
        entry = run.wait_request("GET", "/api/auth/device-login", timeout=60)["time"]
        journal = read_journal(run.journal)
        serving = next(e["time"] for e in journal if e.get("event") == "serving")
        health = next(e["time"] for e in journal
                      if e.get("path") == "/api/health" and e["time"] >= serving)
        foreground = next(e["time"] for e in journal
                          if e.get("path") == "/api/system/foreground" and e["time"] >= health)
        replies = [e for e in run.events() if e["name"] == "status_reply"]
        ready_reply = next(e for e in replies if e["detail"] == "ready")["real"]
        waiting = [e["real"] for e in replies if e["real"] < ready_reply]
        # The page's own clock dates its start: the arrival timer counts from there.
        page_start = float(run.event("page_start", timeout=10)["detail"]) / 1000
        arrival_due = page_start + ARRIVAL
        # The poll that saw "ready" was due 800 ms after the last "waiting" reply.
        poll_due = waiting[-1] + POLL if waiting else page_start
        due = max(arrival_due, poll_due)
        # A reply that comes while the start page still loads is handled only after the
        # load: the page's next 800 ms start then, not at the reply.
        loaded = next(e["real"] for e in run.events() if e["name"] == "load_finished")
        held = max(0.0, loaded - waiting[-1]) if waiting else 0.0
        # The start of the navigation to the server's page, as the page-load hook
        # reports it; its line may reach the probe's output only after the server
        # has the request.
        started = run.event("load_started", timeout=10, after=ready_reply)["real"]
        leave_due = max(due, ready_reply) + FADE
        return {"on_top": entry - due - FADE, "arrival_binds": arrival_due >= poll_due,
                "total": entry - health, "cycle": health - serving, "sign_in": foreground - health,
                "first_reply_late": (replies[0]["real"] - page_start) if replies else 0.0,
                "ready_late": max(0.0, ready_reply - due), "reply_held": held,
                "leave_late": started - leave_due, "navigation": entry - started}
    finally:
        run.end()


def bench_handover():
    # The first hand-over in a fresh HOME stalls for a few hundred ms more; it
    # warms up like the other steps and is only noted.
    warm_up = attempt(named("hand-over warm-up", handover_once))
    samples = [x for x in (attempt(named("hand-over", handover_once)) for _ in range(HANDOVER_RUNS))
               if x is not None]
    if not samples:
        raise RuntimeError("every hand-over run failed")
    if os.environ.get("BENCH_VERBOSE"):
        for sample in samples:
            print("   ", {k: round(v * 1000) for k, v in sample.items()}, flush=True)
    med = {k: median([s[k] for s in samples]) * 1000 for k in samples[0] if k != "arrival_binds"}
    row("Hand-over, critical path: the server's page request − max(arrival due, poll due) − the fade",
        fmt(med["on_top"] + FADE * 1000), f"{FADE * 1000:.0f} ms, the fade",
        f"{fmt(med['on_top'])} on top", "≤ 50 ms on top", verdict(med["on_top"] <= 50))
    binds = sum(s["arrival_binds"] for s in samples)
    NOTES.append(
        "Hand-over (medians of {n} runs; the binding timer was the arrival timer, the page's start "
        "+ 1,500 + 60 ms, in {binds} of them, else the 800 ms poll). On top {on_top:.0f} ms: the ready "
        "reply later than the binding timer {ready_late:.0f} ms; the page's leave and fade timers "
        "until the navigation starts, late by {leave_late:.0f} ms; navigation start → request at "
        "the server {navigation:.0f} ms. Off the critical path: sign-in (health → foreground "
        "request) {sign_in:.0f} ms; the page's first `status` reply {first_reply_late:.0f} ms after "
        "its start; a 'waiting' reply held by the start page's load {reply_held:.0f} ms; first "
        "healthy answer → request {total:.0f} ms in all. Before it, the 1-s wait cycle cost "
        "{cycle:.0f} ms (server serving → its first healthy answer). On top per run: {runs} ms "
        "(the warm-up run, the first in a fresh HOME, left out: {warm}).".format(
            n=len(samples), binds=binds,
            runs=", ".join(f"{s['on_top'] * 1000:.0f}" for s in samples),
            warm=f"{warm_up['on_top'] * 1000:.0f} ms" if warm_up else "failed", **med))


# --- bridge round trip -------------------------------------------------------------

def round_trips(argv, name):
    # A port where nothing listens; the probe starts no watchdog, so nothing is launched.
    run = Run(argv, free_port(), name)
    try:
        detail = run.event("round_trips", timeout=90)["detail"].split(" ")
        gaps = [int(v) / 1000 for v in detail[1].split(",") if v]
        return {"page_mean": float(detail[0]) / 1000, "p10": percentile(gaps, 10),
                "p50": median(gaps), "p99": percentile(gaps, 99), "gaps": len(gaps)}
    finally:
        run.end()


def bench_bridge():
    bare, relay, shell = alternate(
        BRIDGE_ROUNDS,
        named("bare bridge", lambda: round_trips([str(BASELINE), "--bridge"], "bare-bridge")),
        named("bare bridge behind the relay",
              lambda: round_trips([str(BASELINE), "--bridge-relay"], "relay-bridge")),
        named("shell bridge", lambda: round_trips([str(PROBE), "bridge"], "probe-bridge")))
    if not (bare and relay and shell):
        raise RuntimeError("every run of one side failed")
    m = lambda side, key: median([x[key] for x in side])
    for key, label, goal in (("p50", "median", "≤ ×1.25 and < 1 ms"), ("p10", "10th percentile", "—"),
                             ("p99", "99th percentile", "—")):
        s, b = m(shell, key), m(bare, key)
        ok = s / b <= 1.25 and s < 1.0
        row(f"Bridge round trip, `status` ×1,000, {label}", fmt(s, digits=3), fmt(b, digits=3),
            f"×{s / b:.2f}", goal, verdict(ok) if key == "p50" else "reported")
    r, b, s = m(relay, "p50"), m(bare, "p50"), m(shell, "p50")
    row("Bridge, the isolation's price: the bare handler behind the isolated-world relay, median",
        fmt(r, digits=3), f"{fmt(b, digits=3)} direct", f"×{r / b:.2f}", "—", "reported")
    row("Bridge, the shell's own part: the shell against the bare handler behind the relay, median",
        fmt(s, digits=3), f"{fmt(r, digits=3)} behind the relay", f"×{s / r:.2f}", "—", "reported")
    NOTES.append(
        f"Bridge ({len(shell)}, {len(relay)} and {len(bare)} runs of shell, relayed bare and bare): "
        "the page's own clock (1 ms ticks) gives a mean of "
        f"{m(shell, 'page_mean'):.3f} ms per call for the shell, {m(relay, 'page_mean'):.3f} ms behind "
        f"the relay and {m(bare, 'page_mean'):.3f} ms for the bare handler. Median p50 per run, shell: "
        + ", ".join(f"{x['p50']:.3f}" for x in shell) + "; bare: "
        + ", ".join(f"{x['p50']:.3f}" for x in bare) + f". Gaps per run (the loop's 999 plus the "
        f"page's own polls): {m(shell, 'gaps'):.0f} shell, {m(bare, 'gaps'):.0f} bare.")


# --- idle cost -------------------------------------------------------------------

def proc_stat(pid):
    text = Path("/proc", str(pid), "stat").read_text()
    fields = text[text.rindex(")") + 2:].split()
    return {"ppid": int(fields[1]), "cpu": int(fields[11]) + int(fields[12])}


def memory(pid):
    values = {}
    for line in Path("/proc", str(pid), "smaps_rollup").read_text().splitlines()[1:]:
        parts = line.split()
        if len(parts) >= 2 and parts[0] in ("Rss:", "Pss:"):
            values[parts[0][:-1].lower()] = int(parts[1]) / 1024
    return values


def tree(root):
    """The root and its descendants, without the server and whatever it started."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                children.setdefault(proc_stat(int(entry))["ppid"], []).append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    found, pending = [], [root]
    while pending:
        pid = pending.pop()
        if pid != root and is_server(pid):
            continue
        found.append(pid)
        pending.extend(children.get(pid, []))
    return found


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        try:
            total += proc_stat(pid)["cpu"]
        except (OSError, ValueError, IndexError):
            pass
    return total


def idle_window(run):
    time.sleep(SETTLE)
    pids = tree(run.proc.pid)
    own0, tree0 = cpu_ticks([run.proc.pid]), cpu_ticks(pids)
    start = time.monotonic()
    time.sleep(IDLE_SECONDS)
    elapsed = time.monotonic() - start
    pids = [p for p in pids if p in tree(run.proc.pid)]
    own1, tree1 = cpu_ticks([run.proc.pid]), cpu_ticks(pids)
    own_mem = memory(run.proc.pid)
    tree_mem = {"rss": 0.0, "pss": 0.0}
    for pid in pids:
        try:
            for k, v in memory(pid).items():
                tree_mem[k] += v
        except OSError:
            pass
    return {"own_cpu": (own1 - own0) / TICK / elapsed * 100,
            "tree_cpu": (tree1 - tree0) / TICK / elapsed * 100,
            "own_rss": own_mem["rss"], "own_pss": own_mem["pss"],
            "tree_rss": tree_mem["rss"], "tree_pss": tree_mem["pss"], "processes": len(pids)}


def idle_shell():
    run = Run([str(SHELL)], free_port(), "shell-idle")
    try:
        run.wait_request("GET", "/api/auth/device-login", timeout=60)
        return idle_window(run)
    finally:
        run.end()


def idle_bare(server_port):
    token = (SUPPORT / "appdata" / "device_token.txt").read_text().strip()
    url = f"http://127.0.0.1:{server_port}/api/auth/device-login?t={token}"
    run = Run([str(BASELINE), url], free_port(), "bare-idle")
    try:
        run.event("load_finished", timeout=30)
        return idle_window(run)
    finally:
        run.end()


def bench_idle(server_port):
    bare, shell = alternate(IDLE_PAIRS, named("bare window idle", lambda: idle_bare(server_port)),
                            named("shell idle", idle_shell))
    m = lambda side, key: median([x[key] for x in side])
    for key, label in (("own_cpu", "the UI process"), ("tree_cpu", "whole tree without the server")):
        s, b = m(shell, key), m(bare, key)
        goal = "< 0.2 % of a core" if key == "own_cpu" else "—"
        row(f"Idle CPU over {IDLE_SECONDS:.0f} s, {label}", fmt(s, "%", 3), fmt(b, "%", 3),
            f"{s - b:+.3f} points", goal, verdict(s < 0.2) if key == "own_cpu" else "reported")
    for key, label in (("own_rss", "RSS, UI process"), ("own_pss", "PSS, UI process"),
                       ("tree_rss", "RSS, whole tree"), ("tree_pss", "PSS, whole tree")):
        s, b = m(shell, key), m(bare, key)
        ratio = s / b
        row(f"Idle memory, {label}", fmt(s, "MiB", 1), fmt(b, "MiB", 1),
            f"×{ratio:.3f} ({(ratio - 1) * 100:+.1f} %)", "≤ +10 %", verdict(ratio <= 1.10))
    children = lambda side: m(side, "tree_pss") - m(side, "own_pss")
    NOTES.append(f"Idle: the tree counted {m(shell, 'processes'):.0f} processes for the shell and "
                 f"{m(bare, 'processes'):.0f} for the bare window (the server excluded). PSS of "
                 f"WebKit's children alone (tree − UI process): {children(shell):.1f} MiB vs "
                 f"{children(bare):.1f} MiB. CPU counts clock ticks of 1/{TICK} s.")


# --- recovery ----------------------------------------------------------------------

def bench_recovery():
    run = Run([str(SHELL)], free_port(), "shell-recovery")
    samples = []
    try:
        after = 0.0
        for _ in range(RECOVERY_KILLS):
            run.wait_request("GET", "/api/auth/device-login", after=after, timeout=90)
            # Past the page-load check, the next health check is the watchdog's own.
            time.sleep(2.5)
            check = run.wait_request("GET", "/api/health", after=time.time(), timeout=10)
            time.sleep(0.05)
            server = [e for e in read_journal(run.journal) if e.get("event") == "serving"][-1]["pid"]
            killed_at = time.time()
            kill(server)
            fg = run.wait_request("POST", "/api/system/foreground", after=killed_at, timeout=90)
            journal = read_journal(run.journal)
            first_health = next(e["time"] for e in journal if e.get("path") == "/api/health"
                                and e["pid"] == fg["pid"])
            spawn_floor = check["time"] + FAILURES_BEFORE_RECOVERY * WATCH_PERIOD \
                + RECOVERY_CHECKS * RECOVERY_PAUSE
            cycles = max(1, round((first_health - spawn_floor) / WAIT_CYCLE))
            floor = spawn_floor + cycles * WAIT_CYCLE - killed_at
            samples.append({"measured": fg["time"] - killed_at, "floor": floor, "cycles": cycles})
            after = fg["time"]
    except RuntimeError as failure:
        if not samples:
            raise
        NOTES.append(f"Recovery stopped after {len(samples)} kill(s): {failure}")
        keep_for_diagnosis("recovery")
    finally:
        run.end()
    s = median([x["measured"] for x in samples]) * 1000
    f = median([x["floor"] for x in samples]) * 1000
    row("Recovery, SIGKILL → `status` ready with a new server", fmt(s), f"{fmt(f)} floor",
        f"{fmt(s - f)} on top (×{s / f:.3f})", "—", "reported")
    NOTES.append("Recovery floor per kill: the watchdog's last good check + 3 × 2 s + 8 × 1 s + "
                 "the start-up's 1-s cycles until the new server answered ("
                 + ", ".join(f"{x['cycles']}" for x in samples) + " cycles); measured "
                 + ", ".join(f"{x['measured'] * 1000:.0f}" for x in samples) + " ms vs floor "
                 + ", ".join(f"{x['floor'] * 1000:.0f}" for x in samples) + " ms.")


def note_failed_runs():
    if not FAILED_RUNS:
        NOTES.append("Failed runs: none.")
        return
    counts = {}
    for what, why in FAILED_RUNS:
        counts[(what, why)] = counts.get((what, why), 0) + 1
    NOTES.append(f"Failed runs: {len(FAILED_RUNS)}, each tried again up to {RETRIES} times: "
                 + "; ".join(f"{what} ×{n}: {why}" for (what, why), n in counts.items()) + ".")
    keep_for_diagnosis("failed runs")


def keep_for_diagnosis(step):
    """Journals, outputs and the shell's log of a failed step, for whoever looks next."""
    target = RESULTS.parent / f"failed-{step.replace(' ', '-')}"
    shutil.rmtree(target, ignore_errors=True)
    shutil.copytree(ROOT, target, ignore=shutil.ignore_patterns(".cache", ".local", ".config"))
    NOTES.append(f"{step}: the files of the failed step are kept in {target}.")


# --- table ---------------------------------------------------------------------------

def write_table(started):
    lines = ["# Tarnwick shell benchmarks", "",
             f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {os.cpu_count()} CPUs, "
             f"{time.monotonic() - started:.0f} s. Medians; the sides alternate. "
             "Ratios count, absolute times are noisy.", "",
             "| Figure | Shell | Baseline | Ratio / difference | Goal | Verdict |",
             "|---|---|---|---|---|---|"]
    lines += ["| " + " | ".join(r) + " |" for r in ROWS]
    lines += ["", "Notes:"] + [f"- {n}" for n in NOTES]
    text = "\n".join(lines) + "\n"
    RESULTS.parent.mkdir(parents=True, exist_ok=True)
    RESULTS.write_text(text)
    print("\n" + text)
    print(f"written to {RESULTS}")


def main():
    for binary in (SHELL, PROBE, BASELINE):
        if not binary.exists():
            sys.exit(f"missing {binary}")
    started = time.monotonic()
    server_port = free_port()
    server = start_standin(server_port, "adopted")
    try:
        print("warming up (caches, first-run files)", flush=True)
        bare_start()
        shell_start(server_port)
        steps = [("start-up", lambda: bench_startup(server_port)), ("hand-over", bench_handover),
                 ("bridge round trip", bench_bridge), ("idle cost", lambda: bench_idle(server_port)),
                 ("recovery", bench_recovery)]
        only = os.environ.get("BENCH_ONLY")
        for name, step in steps:
            if only and name not in only.split(","):
                continue
            print(f"== {name}", flush=True)
            try:
                step()
            except Exception as e:  # one failed figure must not hide the others
                row(name, "failed", "", "", "", f"**{e}**".replace("\n", " ")[:300])
                keep_for_diagnosis(name)
    finally:
        server.end()
    note_failed_runs()
    write_table(started)
    if not os.environ.get("BENCH_KEEP"):
        shutil.rmtree(ROOT, ignore_errors=True)


if __name__ == "__main__":
    main()
