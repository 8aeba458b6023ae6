#!/usr/bin/env python3
"""The everyday dry run against the real run where both find valid clean
notes: 500 clean history files of 3000 records, each filed one quote the day
before by korvane itself (which leaves its journal and notes), then one
quote each for the next day, real and with --dry-run.

  python3 bench/dry_run_notes.py --korvane build-rel/korvane [--repeat 5]

The dry run is timed on one folder again and again (it changes nothing);
the real run on a fresh folder each time, laid and filed the day before the
same way, untimed. Medians (lowest-highest). The real runs' folders are
removed only after the last timed run: on ext4 without a journal a create
passes over the inodes freed in the minute before (see README.md), which
would charge the benchmark's own deletes to the dry run's creates.
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import whole_run  # noqa: E402


def quotes(cons, prices, day):
    lines = []
    for (sym, letter, _), p in zip(cons, prices):
        lines.append(f"{sym}{letter}  {day}  {p:.3f}  {p + 1:.3f}  {p - 1:.3f}  {p + .5:.3f}      45355        162000")
    return "".join(line + "\r\n" for line in lines)


def lay(root, pristine, korvane, day1):
    work = tempfile.mkdtemp(dir=root)
    shutil.copytree(pristine, os.path.join(work, "hist"))
    with open(os.path.join(work, "DATA0104.PRT"), "w", newline="") as f:
        f.write(day1)
    subprocess.run([korvane, "DATA0104.PRT", "hist/"], cwd=work, check=True, stdout=subprocess.DEVNULL)
    os.remove(os.path.join(work, "DATA0104.PRT"))
    return work


def timed(argv, cwd, env):
    start = time.perf_counter()
    subprocess.run(argv, cwd=cwd, env=env, check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--korvane", required=True)
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--files", type=int, default=500)
    p.add_argument("--records", type=int, default=3000)
    args = p.parse_args()
    korvane = os.path.abspath(args.korvane)
    root = tempfile.mkdtemp()
    try:
        cons = whole_run.contracts(args.files)
        pristine = os.path.join(root, "pristine")
        last = whole_run.write_histories(pristine, cons, args.records, random.Random(7))
        prices = [last[name] for _, _, name in cons] if isinstance(last, dict) else [100.0] * len(cons)
        day1, day2 = quotes(cons, prices, "01/04/93"), quotes(cons, prices, "01/05/93")
        dry_work = lay(root, pristine, korvane, day1)
        with open(os.path.join(dry_work, "DATA0105.PRT"), "w", newline="") as f:
            f.write(day2)
        env = dict(os.environ, TMPDIR=root)
        real_s, dry_s = [], []
        for _ in range(args.repeat):
            work = lay(root, pristine, korvane, day1)
            with open(os.path.join(work, "DATA0105.PRT"), "w", newline="") as f:
                f.write(day2)
            os.sync()
            dry_s.append(timed([korvane, "DATA0105.PRT", "hist/", "--dry-run"], dry_work, env))
            real_s.append(timed([korvane, "DATA0105.PRT", "hist/"], work, env))
        fmt = lambda xs: f"{statistics.median(xs):.3f} ({min(xs):.3f}-{max(xs):.3f})"
        print(f"| files | real s | dry s | dry / real |\n|---|---|---|---|\n| {args.files} | {fmt(real_s)} | "
              f"{fmt(dry_s)} | {statistics.median(dry_s) / statistics.median(real_s):.2f} |")
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
