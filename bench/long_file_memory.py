#!/usr/bin/env python3
"""Peak memory of one run onto one long history file, in order and shuffled.

  python3 bench/long_file_memory.py --korvane build-rel/korvane [--compare OTHER] [--lines N] [--repeat 5]

The history file holds N records (default 1,000,000, the table's bound) with
the keys 000000, 000001, ... (six digits, as many distinct keys as a file can
hold), either in that order or shuffled; one quote is filed onto it, so the
whole file is read, sorted where it must be, and rewritten. Each run starts
on a fresh copy; its peak resident memory is the child's own, from
/usr/bin/time -f %M (Debian package `time`).
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import tempfile


def write_history(path, count, shuffled):
    keys = list(range(count))
    if shuffled:
        random.Random(1).shuffle(keys)
    with open(path, "w", newline="") as out:
        for k in keys:
            out.write("%06d,%d.25,%d.50,%d.00,%d.25,%d,%d\r\n"
                      % (k, 400 + k % 50, 401 + k % 50, 399 + k % 50, 400 + k % 50, 1000 + k % 977, 20000 + k % 1313))


def measure(binary, work, pristine):
    hist = os.path.join(work, "hist")
    shutil.rmtree(hist, ignore_errors=True)
    os.mkdir(hist)
    shutil.copy(pristine, os.path.join(hist, "SP-H7.PRN"))
    result = subprocess.run(["/usr/bin/time", "-f", "%M %e", binary, "q/DATA*.PRT", "hist/"], cwd=work,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=False)
    kb, seconds = result.stderr.strip().splitlines()[-1].split()
    return int(kb) / 1024, float(seconds)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--korvane", required=True)
    ap.add_argument("--compare")
    ap.add_argument("--lines", type=int, default=1000000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    binaries = [("korvane", os.path.abspath(args.korvane))]
    if args.compare:
        binaries.append(("compared", os.path.abspath(args.compare)))
    work = tempfile.mkdtemp(prefix="korvane-long-file-")
    try:
        os.mkdir(os.path.join(work, "q"))
        with open(os.path.join(work, "q", "DATA1230.PRT"), "w", newline="") as q:
            q.write("SPH  12/30/26  5045.500  5050.000  5040.000  5046.750      1000        2000\r\n")
        print("| file | build | peak MB, min (median) | seconds, min (median) |")
        print("|---|---|---|---|")
        for shuffled in (False, True):
            pristine = os.path.join(work, "shuffled.PRN" if shuffled else "ordered.PRN")
            write_history(pristine, args.lines, shuffled)
            figures = {label: [] for label, _ in binaries}
            for _ in range(args.repeat):
                for label, binary in binaries:
                    figures[label].append(measure(binary, work, pristine))
            for label, _ in binaries:
                mb = [f[0] for f in figures[label]]
                s = [f[1] for f in figures[label]]
                print("| %s, %d lines | %s | %.1f (%.1f) | %.2f (%.2f) |"
                      % ("shuffled" if shuffled else "in key order", args.lines, label, min(mb),
                         statistics.median(mb), min(s), statistics.median(s)))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
