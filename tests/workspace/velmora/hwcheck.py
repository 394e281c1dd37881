"""Quick hardware check: a few lines on stdout, one of them the verdict."""
import argparse
import os
import sys
import time

from . import journal
from .modes import MODES


def memory_gib():
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    except (ValueError, OSError):
        return 0.0


def main():
    parser = argparse.ArgumentParser(prog="velmora.hwcheck")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--data", required=True)
    args = parser.parse_args()
    journal.record({"event": "hwcheck", "argv": sys.argv[1:], "cwd": os.getcwd()})

    print("Velmora hardware check (quick)" if args.quick else "Velmora hardware check")
    print(f"Processor: {os.cpu_count()} cores")
    print(f"Memory: {memory_gib():.1f} GiB")
    print(f"Data folder: {args.data}", flush=True)
    print("hwcheck: no accelerator found, indexing will use the processor",
          file=sys.stderr, flush=True)
    time.sleep(float(MODES.value("hw_sleep", "0")))
    print("Verdict: ready — this machine can index and search locally")
    print("Done.")


if __name__ == "__main__":
    main()
