#!/usr/bin/env python3
"""Start-up of the program against an empty Qt Widgets window built in the same
tree: on a private Xvfb display, each is started in turn by orvek-startup-probe,
which times from just before exec until the X server sees the first drawing in
the program's mapped top-level window, and reads the peak resident memory
(VmHWM) once it has settled. Prints the medians and the program's ratios to
the empty window; two more rows add a line of text, then also the program's
icon, to the empty window, to show what part of the gap each accounts for."""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile

GOAL = 1.15


def start_display():
    # A display number of its own, away from the low ones that other tools take.
    for number in range(100 + os.getpid() % 700, 900, 37):
        read_end, write_end = os.pipe()
        server = subprocess.Popen(["Xvfb", f":{number}", "-displayfd", str(write_end),
                                   "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"],
                                  pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            ready = pipe.readline().strip()
        if ready:
            return server, f":{number}"
        server.wait()
    sys.exit("Xvfb did not start")


def probe(tool, command, settle_ms, env):
    result = subprocess.run([tool, str(settle_ms), *command], env=env, capture_output=True,
                            text=True)
    if result.returncode != 0:
        sys.exit(f"{os.path.basename(command[0])}: {result.stderr.strip()}")
    shown_ms, peak_kib, mapped_ms = result.stdout.split()
    return float(shown_ms), int(peak_kib), float(mapped_ms)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"),
                        help="build folder (default: build)")
    parser.add_argument("--runs", type=int, default=21, help="starts of each (default: 21)")
    parser.add_argument("--settle-ms", type=int, default=500,
                        help="wait after the first drawing before reading memory (default: 500)")
    args = parser.parse_args()

    tool = os.path.join(args.build, "bench", "orvek-startup-probe")
    empty = os.path.join(args.build, "bench", "orvek-empty-window")
    icon = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "resources", "app.ico")
    programs = {"program": [os.path.join(args.build, "src", "Cambiar_password_P12_AC_ORVEK")],
                "empty window": [empty],
                "empty window + text": [empty, "--text"],
                "empty window + text + icon": [empty, "--text", "--icon", icon]}
    for path in [tool, programs["program"][0], empty]:
        if not os.access(path, os.X_OK):
            sys.exit(f"{path} is missing: build the project first")

    server, display = start_display()
    try:
        with tempfile.TemporaryDirectory() as runtime:
            env = {key: value for key, value in os.environ.items()
                   if not key.startswith("QT_")}
            env.update(DISPLAY=display, XDG_RUNTIME_DIR=runtime)
            os.chmod(runtime, 0o700)
            samples = {name: [] for name in programs}
            for name, path in programs.items():
                probe(tool, path, 0, env)   # warms the caches; not counted
            for _ in range(args.runs):
                for name, path in programs.items():
                    samples[name].append(probe(tool, path, args.settle_ms, env))
    finally:
        server.terminate()
        server.wait()

    medians = {name: [statistics.median(column) for column in zip(*values)]
               for name, values in samples.items()}
    print(f"{len(os.sched_getaffinity(0))} usable cores, Xvfb, median of {args.runs} starts each")
    print("| | shown (ms) | mapped (ms) | peak memory (MiB) |")
    print("|---|---|---|---|")
    for name, (shown, peak, mapped) in medians.items():
        print(f"| {name} | {shown:.1f} | {mapped:.1f} | {peak / 1024:.1f} |")
    program, yardstick = medians["program"], medians["empty window"]
    for label, index in (("time to shown", 0), ("peak memory", 1)):
        ratio = program[index] / yardstick[index]
        verdict = "met" if ratio <= GOAL else "missed"
        print(f"{label}: program / empty window = {ratio:.2f} "
              f"(goal <= {GOAL:.2f}: {verdict})")


if __name__ == "__main__":
    main()
