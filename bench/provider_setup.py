#!/usr/bin/env python3
"""What loading OpenSSL's legacy provider costs a change of a modern file: the
same change in a new process each run, as the program makes it (orvek-change),
once as it is and once with the legacy provider loaded first. Runs alternate;
prints the median of each and their difference."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

OLD = "Bench-clave-1"
NEW = "Bench-clave-2"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"),
                        help="build folder holding the benchmark tools (default: build)")
    parser.add_argument("--runs", type=int, default=41, help="runs each way (default: 41)")
    parser.add_argument("--kind", default="typical", help="file kind (default: typical)")
    parser.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None,
                        help="where the file is changed (default: /dev/shm, where a sync costs nothing)")
    args = parser.parse_args()

    change = os.path.join(args.build, "tests", "support", "orvek-change")
    make_files = os.path.join(args.build, "bench", "orvek-bench-files")
    for path in (change, make_files):
        if not os.access(path, os.X_OK):
            sys.exit(f"{path} is missing: build the project first")
    times = {"as it is": [], "legacy loaded first": []}
    with tempfile.TemporaryDirectory(dir=args.dir) as scratch:
        subprocess.run([make_files, scratch, args.kind], check=True, stdout=subprocess.DEVNULL)
        source = os.path.join(scratch, args.kind + ".p12")
        work = os.path.join(scratch, "work.p12")
        for _ in range(args.runs):
            for name, extra in (("as it is", []), ("legacy loaded first", ["--load-legacy-first"])):
                shutil.copyfile(source, work)
                start = time.perf_counter()
                subprocess.run([change, *extra], input=f"{work}\n{OLD}\n{NEW}\n".encode(), check=True,
                               stdout=subprocess.DEVNULL)
                times[name].append(time.perf_counter() - start)
    medians = {name: statistics.median(values) * 1e3 for name, values in times.items()}
    for name, value in medians.items():
        print(f"{args.kind}, {name}: {value:.2f} ms (median of {args.runs})")
    print(f"the legacy provider costs {medians['legacy loaded first'] - medians['as it is']:.2f} ms")


if __name__ == "__main__":
    main()
