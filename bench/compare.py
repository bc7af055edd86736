#!/usr/bin/env python3
"""Times a password change of the benchmark's files three ways, side by side:
this library (through orvek-change), the usual openssl round trip (export to
PEM, then export again under the new password) and keytool -storepasswd.
Prints the median wall time of each and the library's ratio to the others.
With --wrong, times instead how long each takes to refuse a wrong current
password: the library's change against `openssl pkcs12` opening the file."""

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
WRONG = "Bench-clave-mala"
KINDS = ["typical", "legacy", "pbes2-600k", "certs-1000"]
LEGACY = {"legacy"}
# The re-export keeps each file's own protection: same iterations, and for
# the legacy file the same legacy algorithms.
EXPORT_OPTIONS = {"pbes2-600k": ["-iter", "600000"], "legacy": ["-legacy"]}
GOALS = {"typical": 1 / 3, "pbes2-600k": 1.0}


def run(command, **options):
    subprocess.run(command, check=True, stdout=subprocess.PIPE,
                   stderr=subprocess.STDOUT, **options)


def library(tools, path, kind, env, scratch):
    run([tools["change"]], input=f"{path}\n{OLD}\n{NEW}\n".encode(), env=env)


def openssl_round_trip(tools, path, kind, env, scratch):
    legacy = ["-legacy"] if kind in LEGACY else []
    pem = os.path.join(scratch, "clear.pem")
    try:
        run(["openssl", "pkcs12", *legacy, "-in", path, "-passin", "env:ORVEK_OLD",
             "-noenc", "-out", pem], env=env)
        run(["openssl", "pkcs12", "-export", *EXPORT_OPTIONS.get(kind, []), "-in", pem,
             "-passout", "env:ORVEK_NEW", "-out", path], env=env)
    finally:
        if os.path.exists(pem):
            os.remove(pem)


def keytool(tools, path, kind, env, scratch):
    run(["keytool", "-storepasswd", "-keystore", path, "-storetype", "PKCS12",
         "-storepass:env", "ORVEK_OLD", "-new:env", "ORVEK_NEW"], env=env)


def refuses(command, **options):
    if subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                      **options).returncode == 0:
        raise subprocess.CalledProcessError(0, command, output=b"a wrong password was taken")


def library_refusal(tools, path, kind, env, scratch):
    refuses([tools["change"]], input=f"{path}\n{WRONG}\n{NEW}\n".encode(), env=env)


def openssl_refusal(tools, path, kind, env, scratch):
    legacy = ["-legacy"] if kind in LEGACY else []
    refuses(["openssl", "pkcs12", *legacy, "-in", path, "-noout", "-passin", "env:ORVEK_WRONG"],
            env=env)


def opens_with_new_password(path, env):
    return subprocess.run(["openssl", "pkcs12", "-legacy", "-in", path, "-noout",
                           "-passin", "env:ORVEK_NEW"], env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def certificate_count(path, password_variable, env):
    listing = subprocess.run(["openssl", "pkcs12", "-legacy", "-in", path, "-nokeys",
                              "-passin", "env:" + password_variable], env=env, check=True,
                             capture_output=True).stdout
    return listing.count(b"-----BEGIN CERTIFICATE-----")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"),
                        help="build folder holding the benchmark tools (default: build)")
    parser.add_argument("--runs", type=int, default=7, help="runs per file and tool (default: 7)")
    parser.add_argument("--kinds", default=",".join(KINDS), help="comma-separated file kinds")
    parser.add_argument("--dir", default=None,
                        help="where the files are changed (default: the system's temporary"
                             " folder); on tmpfs, syncing to disk costs nothing")
    parser.add_argument("--wrong", action="store_true",
                        help="time the refusal of a wrong current password instead")
    args = parser.parse_args()

    tools = {"change": os.path.join(args.build, "tests", "support", "orvek-change"),
             "bench-files": os.path.join(args.build, "bench", "orvek-bench-files")}
    for path in tools.values():
        if not os.access(path, os.X_OK):
            sys.exit(f"{path} is missing: build the project first")
    ways = [("library", library), ("openssl", openssl_round_trip)]
    if args.wrong:
        ways = [("library", library_refusal), ("openssl", openssl_refusal)]
    elif shutil.which("keytool"):
        ways.append(("keytool", keytool))
    kinds = args.kinds.split(",")

    env = dict(os.environ, ORVEK_OLD=OLD, ORVEK_NEW=NEW, ORVEK_WRONG=WRONG)
    with tempfile.TemporaryDirectory(dir=args.dir) as scratch:
        run([tools["bench-files"], scratch, *kinds])
        work = os.path.join(scratch, "work.p12")
        medians = {}
        losses = []
        for kind in kinds:
            source = os.path.join(scratch, kind + ".p12")
            certificates = certificate_count(source, "ORVEK_OLD", env)
            times = {name: [] for name, _ in ways}
            for run_number in range(args.runs):
                for name, change in ways:
                    shutil.copyfile(source, work)
                    start = time.perf_counter()
                    try:
                        change(tools, work, kind, env, scratch)
                    except subprocess.CalledProcessError as failure:
                        sys.exit(f"{name} failed on {kind}: {failure.stdout.decode().strip()}")
                    times[name].append(time.perf_counter() - start)
                    if args.wrong:
                        continue
                    if not opens_with_new_password(work, env):
                        sys.exit(f"{name} left {kind} unreadable with the new password")
                    kept = certificate_count(work, "ORVEK_NEW", env) if run_number == 0 else None
                    if kept is not None and kept != certificates:
                        losses.append(f"{name} kept {kept} of the {certificates} certificates"
                                      f" of {kind}")
            medians[kind] = {name: statistics.median(values) for name, values in times.items()}

    names = [name for name, _ in ways]
    print(f"{len(os.sched_getaffinity(0))} usable cores, median of {args.runs} runs,"
          " wall time in ms")
    header = ["file"] + names + [f"library/{name}" for name in names[1:]] + ["goal"]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for kind in kinds:
        row = medians[kind]
        cells = [kind] + [f"{row[name] * 1e3:.1f}" for name in names]
        cells += [f"{row['library'] / row[name]:.2f}" for name in names[1:]]
        goal = None if args.wrong else GOALS.get(kind)
        if goal is None:
            cells.append("")
        else:
            ratio = row["library"] / row["openssl"]
            verdict = "met" if ratio < goal else "missed"
            cells.append(f"< {goal:.2f} of openssl: {verdict}")
        print("| " + " | ".join(cells) + " |")
    for loss in losses:
        print("note: " + loss)


if __name__ == "__main__":
    main()
