#!/usr/bin/env python3
"""Whole-run benchmark: generates realistic history folders and quote files,
runs korvane on them and, side by side, the floor of reading and writing the
same bytes, and prints the ratios and korvane's peak memory.

  python3 bench/whole_run.py --korvane build-release/korvane [--work DIR]
         [--scenario a b c] [--contracts 500] [--records 3000]
         [--backfill-records 2800] [--days 250] [--lines 500] [--repeat 1]

Scenarios:
  a  final cleaning stage: one (last) quote file with one quote per contract,
     every history file needing a rewrite (its last record duplicated);
  b  backfill of DAYS daily quote files of LINES lines, no options, onto
     history files of BACKFILL_RECORDS records (a history file holds at most
     3096 records, so the backfill must leave room for its DAYS records);
  c  the same backfill with -c (every quote reads, cleans and rewrites).

The floor reads and writes the same bytes: a durable copy (read, write,
fsync) of every touched history file for every pass that rewrites or reads
it, and for b also one open, write and close per record appended.
"""
import argparse
import datetime
import os
import random
import shutil
import subprocess
import sys
import time

FUTURES = ("KW SM BO LC FC LH PB GC HG PA PL CL HU HO SP YX KV BC CR US TY MB ED TB JY "
           "BP SF DM CD DX CT CC JO SB KC LB NG AG KI MW MV AD EU EM AL XP BR NR XD XL "
           "XC XM FZ GH XK XH FF XJ NK XO XU PN SV SI XY XE XS SE WS XF XB TU TW FV FY "
           "XW NW XT CI").split()
# Next-year month letters and their month codes: a quote carrying one always
# names the contract of the following year, whatever the quote's month.
NEXT_YEAR = dict(zip("ABCDEILOPRST", "FGHJKMNQUVXZ"))
LETTER_OF_CODE = {code: letter for letter, code in NEXT_YEAR.items()}


def trading_days(start, count):
    days, d = [], start
    while len(days) < count:
        if d.weekday() < 5:
            days.append(d)
        d += datetime.timedelta(days=1)
    return days


def contracts(n):
    """n (symbol, letter) pairs and their history file names (year 1994)."""
    pairs = [(s, l) for l in NEXT_YEAR for s in FUTURES]
    if n > len(pairs):
        sys.exit(f"at most {len(pairs)} contracts")
    return [(s, l, f"{s}-{NEXT_YEAR[l]}4.PRN") for s, l in pairs[:n]]


def price_walk(rng, base, count):
    p = base
    for _ in range(count):
        p = max(1.0, p * (1 + rng.gauss(0, 0.003)))
        o = p * (1 + rng.gauss(0, 0.003))
        h = max(o, p) * (1 + abs(rng.gauss(0, 0.004)))
        lo = min(o, p) * (1 - abs(rng.gauss(0, 0.004)))
        yield o, h, lo, p


def record(day, o, h, lo, c, rng):
    return (f"{day:%y%m%d},{o:.3f},{h:.3f},{lo:.3f},{c:.3f},"
            f"{rng.randint(1000, 90000)},{rng.randint(10000, 200000)}")


def write_histories(folder, cons, records, rng, duplicate_last):
    os.makedirs(folder, exist_ok=True)
    days = trading_days(datetime.date(1981, 1, 5), records)
    assert days[-1] < datetime.date(1993, 1, 1), "history must end before the quotes"
    last_prices = {}
    for sym, letter, name in cons:
        lines = []
        walk = price_walk(rng, rng.uniform(50, 900), records)
        for day, (o, h, lo, c) in zip(days, walk):
            lines.append(record(day, o, h, lo, c, rng))
        if duplicate_last:
            lines.append(lines[-1])
        last_prices[name] = c
        with open(os.path.join(folder, name), "w", newline="") as f:
            f.write("".join(l + "\r\n" for l in lines))
    return last_prices


def write_quotes(folder, cons, ndays, nlines, rng, prices):
    """Daily quote files: the first half in space form (DATAmmdd.PRT), the
    rest in comma form (Fyymmdd.PRN), both matched by *.PR?."""
    os.makedirs(folder, exist_ok=True)
    days = trading_days(datetime.date(1993, 1, 4), ndays)
    for i, day in enumerate(days):
        space = i < (ndays + 1) // 2
        out = []
        for sym, letter, name in cons[:nlines]:
            p = prices[name] = max(1.0, prices[name] * (1 + rng.gauss(0, 0.01)))
            o, h, lo = p * 0.998, p * 1.004, p * 0.994
            v, oi = rng.randint(1000, 90000), rng.randint(10000, 200000)
            if space:
                out.append(f"{sym}{letter}  {day:%m/%d/%y}  {o:.3f}  {h:.3f}  {lo:.3f}  {p:.3f}"
                           f"      {v}        {oi}")
            else:
                code = NEXT_YEAR[letter]
                out.append(f"{sym}_{code}94,{o:.2f},{h:.2f},{lo:.2f},{p:.2f},{v},{oi}")
        fname = f"DATA{day:%m%d}.PRT" if space else f"F{day:%y%m%d}.PRN"
        with open(os.path.join(folder, fname), "w", newline="") as f:
            f.write("".join(l + "\r\n" for l in out))


def run_measured(argv, cwd):
    os.sync()  # the generator's dirty pages are not korvane's to write back
    start = time.perf_counter()
    proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(f"{argv} ended with status {code}")
    return elapsed, usage.ru_maxrss  # KiB on Linux


def copy_floor(paths, scratch, times=1):
    """Reads and writes the same bytes durably, as a replacement does."""
    os.makedirs(scratch, exist_ok=True)
    os.sync()
    start = time.perf_counter()
    for _ in range(times):
        for src in paths:
            with open(src, "rb") as f:
                data = f.read()
            dst = os.path.join(scratch, os.path.basename(src))
            with open(dst, "wb") as f:
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
    return time.perf_counter() - start


def append_floor(quotes, hist, cons, days):
    """One open, write and close per quote line of the first days-1 quote
    files: what appending the records costs at the least."""
    names = {f"{s}{l}": n for s, l, n in cons}
    files = sorted(os.listdir(quotes))[:days - 1]
    os.sync()
    start = time.perf_counter()
    for qf in files:
        with open(os.path.join(quotes, qf), "rb") as f:
            lines = f.read().split(b"\r\n")
        for line in lines:
            if not line:
                continue
            text = line.decode()
            if "_" in text:  # comma form: SP_H94 names the contract of letter C
                key = text[:3].rstrip("_") + LETTER_OF_CODE[text[3]]
            else:
                key = text[:3].strip()
            name = names[key]
            fd = os.open(os.path.join(hist, name), os.O_WRONLY | os.O_APPEND)
            os.write(fd, line + b"\r\n")
            os.close(fd)
    return time.perf_counter() - start


def scenario(name, args, korvane):
    rng = random.Random(1993)
    work = os.path.join(args.work, name)
    shutil.rmtree(work, ignore_errors=True)
    hist, quotes = os.path.join(work, "hist"), os.path.join(work, "quotes")
    cons = contracts(args.contracts)
    if name == "a":
        prices = write_histories(hist, cons, args.records, rng, duplicate_last=True)
        write_quotes(quotes, cons, 1, len(cons), rng, prices)
        touched = [os.path.join(hist, n) for _, _, n in cons]
        passes = 1
        options = []
    else:
        prices = write_histories(hist, cons, args.backfill_records, rng, duplicate_last=False)
        write_quotes(quotes, cons, args.days, args.lines, rng, prices)
        touched = [os.path.join(hist, n) for _, _, n in cons[:args.lines]]
        # Without options only the last quote file reads and rewrites; with
        # -c every quote does.
        passes = 1 if name == "b" else args.days
        options = [] if name == "b" else ["-c"]
    size = sum(os.path.getsize(p) for p in touched)
    wildcard = "quotes/*.PR?"
    pristine = os.path.join(work, "hist-before")
    shutil.copytree(hist, pristine)
    runs = []
    for _ in range(args.repeat):
        shutil.rmtree(hist)
        shutil.copytree(pristine, hist)
        elapsed, peak = run_measured([korvane, wildcard, "hist/"] + options, work)
        floor = copy_floor(touched, os.path.join(work, "floor"), passes)
        shutil.rmtree(os.path.join(work, "floor"), ignore_errors=True)
        if name == "b":
            # The floor appends to a copy of the folder, as korvane did to hist.
            shutil.rmtree(os.path.join(work, "floor-hist"), ignore_errors=True)
            shutil.copytree(pristine, os.path.join(work, "floor-hist"))
            floor += append_floor(quotes, os.path.join(work, "floor-hist"), cons, args.days)
        runs.append((elapsed, floor, peak))
    # The disk is shared and its fsync times wander: the median run is shown.
    runs.sort(key=lambda r: r[0] / r[1] if r[1] else float("inf"))
    elapsed, floor, peak = runs[len(runs) // 2]
    return {
        "scenario": name, "files": len(touched), "bytes": size, "passes": passes,
        "korvane": elapsed, "floor": floor, "ratio": elapsed / floor if floor else float("inf"),
        "peak_kib": peak,
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--korvane", required=True)
    ap.add_argument("--work", default="/tmp/korvane-whole-run")
    ap.add_argument("--scenario", nargs="+", default=["a", "b", "c"], choices=["a", "b", "c"])
    ap.add_argument("--contracts", type=int, default=500)
    ap.add_argument("--records", type=int, default=3000)
    ap.add_argument("--backfill-records", type=int, default=2800)
    ap.add_argument("--days", type=int, default=250)
    ap.add_argument("--lines", type=int, default=500)
    ap.add_argument("--repeat", type=int, default=1, help="runs of each scenario; the median ratio is shown")
    ap.add_argument("--keep", action="store_true", help="keep the generated folders")
    args = ap.parse_args()
    korvane = os.path.abspath(args.korvane)
    print("| scenario | history files | bytes each pass | passes | korvane s | floor s | ratio | peak RSS MiB |")
    print("|---|---|---|---|---|---|---|---|")
    for name in args.scenario:
        r = scenario(name, args, korvane)
        print(f"| {r['scenario']} | {r['files']} | {r['bytes']} | {r['passes']} | {r['korvane']:.2f} | "
              f"{r['floor']:.2f} | {r['ratio']:.2f} | {r['peak_kib'] / 1024:.1f} |", flush=True)
        if not args.keep:
            shutil.rmtree(os.path.join(args.work, name), ignore_errors=True)


if __name__ == "__main__":
    main()
