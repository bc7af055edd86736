#!/usr/bin/env python3
"""Times orvek-change on given .p12 files, each in a new process: a change of
password and the refusal of a wrong one, on every usable core and pinned to
one (taskset). The driver may be the Linux one or the Windows one under Wine
(--wine), so that both builds are timed on the same files and machine.
Prints the median wall time of each, with the load average."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

WRONG = "Clave-equivocada-1"


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def timed(command, stdin, expect_success):
    # A file, not a pipe: the services that Wine starts with a first program
    # inherit its output and would hold a pipe open.
    with tempfile.TemporaryFile() as output:
        start = time.perf_counter()
        result = subprocess.run(command, input=stdin.encode(), stdout=output, stderr=subprocess.STDOUT)
        elapsed = time.perf_counter() - start
        if (result.returncode == 0) != expect_success:
            output.seek(0)
            sys.exit(f"{' '.join(command)}: unexpected exit {result.returncode}: "
                     f"{output.read().decode(errors='replace').strip()}")
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("driver", help="orvek-change (or orvek-change.exe with --wine)")
    parser.add_argument("files", nargs="+", help="files, all under the same current password")
    parser.add_argument("--password", required=True, help="the files' current password")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--wine", action="store_true", help="run the driver under wine")
    parser.add_argument("--one-core", default="0", help="the core used when pinned (default 0)")
    args = parser.parse_args()

    prefix = ["wine"] if args.wine else []
    if args.wine:
        # Wine's own start-up, once, before any timing.
        subprocess.run(["wineboot", "--init"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    print(f"{len(os.sched_getaffinity(0))} usable cores, load average {os.getloadavg()[0]:.1f} at start,"
          f" median of {args.runs} runs, wall time in s")
    print("| file | change, all cores | change, one core | wrong, all cores | wrong, one core |")
    print("|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as scratch:
        work = os.path.join(scratch, "work.p12")
        shown = windows_path(work) if args.wine else work
        for path in args.files:
            cells = []
            for what, password, succeeds in (("change", args.password, True), ("wrong", WRONG, False)):
                for pin in ([], ["taskset", "-c", args.one_core]):
                    times = []
                    for _ in range(args.runs):
                        shutil.copyfile(path, work)
                        times.append(timed(pin + prefix + [args.driver],
                                           f"{shown}\n{password}\nNueva-clave-2\n", succeeds))
                    cells.append(f"{statistics.median(times):.3f}")
            print(f"| {os.path.basename(path)} | " + " | ".join(cells) + " |")
    print(f"load average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
