#!/usr/bin/env python3
"""Whole-run benchmark: generates history folders and quote files, runs korvane
on them and, in the same run, two floors for the same file work, and prints
the times, both ratios and korvane's own peak memory.

  python3 bench/whole_run.py --korvane build-rel/korvane [--compare OTHER]
         [--scenario a a2 b c] [--repeat 3] [--quick] [--work DIR]

Scenarios:
  a   final stage: one quote file, one quote for each of 500 history files of
      3000 records, every file needing a rewrite (its last record doubled);
  a2  (shown as a') the everyday case: the same onto clean files, each read,
      found in order and the record appended;
  b   backfill of 250 daily quote files of 500 lines, no options, onto files
      of 2800 records (at most 3096, as the table once held): every file but the
      last appends, the last reads each file and appends;
  c   the same backfill with -c, reduced to its first --c-days quote files:
      every quote reads, cleans and rewrites its whole file.

Floors, run by the C++ helper korvane_floor (built beside korvane with
-DKORVANE_BENCH=ON) from a plan of the same files, records and byte counts
that korvane read and wrote in this run; each does the same work with the
same durability as korvane, and nothing more:
  rewrite      (a, c) each rewrite reads the file, writes a temporary file
               created O_EXCL in the same folder, fsyncs it and renames it over
               the file; one fsync of the folder at the end. Symbols.Lst is
               replaced the same way;
  append       (a') the record appended without reading: open, write, close;
               one syncfs at the end;
  read+append  (a') each file read once and the record appended through the
               same open; one syncfs;
  backfill     (b) every quote file but the last appends as append does, the
               last reads each file whole and appends; one syncfs.
Every floor reads every quote file and lists the history folder once.

a' is the everyday run: each timed run starts from a fresh copy on which
korvane has first filed the day before (untimed), as yesterday's run would
have; the floors start from the same files.

Every timed part starts on a fresh copy of the generated folder after
os.sync(), with the page cache warm. No inode is freed between timed parts:
what would be deleted is set aside and removed at the end, and every history
file has a second link while a run replaces it (on ext4 without a journal a
create passes over the inodes freed recently). Runs are
interleaved (korvane, the compared build, both floors, in turn) and repeated;
medians are shown with the range of the repeats. Peak memory is the child's
own: /usr/bin/time -f %M (Debian package `time`); without it, VmHWM polled
from /proc/PID/status, a lower bound.
"""
import argparse
import datetime
import hashlib
import os
import platform
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TIME = "/usr/bin/time"

FUTURES = ("KW SM BO LC FC LH PB GC HG PA PL CL HU HO SP YX KV BC CR US TY MB ED TB JY "
           "BP SF DM CD DX CT CC JO SB KC LB NG AG KI MW MV AD EU EM AL XP BR NR XD XL "
           "XC XM FZ GH XK XH FF XJ NK XO XU PN SV SI XY XE XS SE WS XF XB TU TW FV FY "
           "XW NW XT CI").split()
# Next-year month letters and their month codes: a quote carrying one always
# names the contract of the following year, whatever the quote's month.
NEXT_YEAR = dict(zip("ABCDEILOPRST", "FGHJKMNQUVXZ"))

SCENARIOS = ("a", "a2", "b", "c")
SHOWN = {"a": "a", "a2": "a′", "b": "b", "c": "c"}
# Each goal: the floor it is measured against and the largest ratio allowed.
GOALS = {"a": ("rewrite", 1.1), "a2": ("append", 2.0), "b": ("backfill", 1.5), "c": ("rewrite", 2.0)}
# The floors run beside korvane in each scenario.
FLOORS = {"a": ["rewrite"], "a2": ["append", "read+append"], "b": ["backfill"], "c": ["rewrite"]}
MEMORY_GOAL_MB = 8.0


# ---------------------------------------------------------------------------
# Generated data.

def trading_days(start, count):
    days, d = [], start
    while len(days) < count:
        if d.weekday() < 5:
            days.append(d)
        d += datetime.timedelta(days=1)
    return days


def contracts(n):
    """n (symbol, letter, history file name) of the year 1994."""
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


def write_histories(folder, cons, records, rng):
    """Clean history files in CR LF lines; returns each file's last close."""
    os.makedirs(folder)
    days = trading_days(datetime.date(1981, 1, 5), records)
    assert days[-1] < datetime.date(1993, 1, 1), "history must end before the quotes"
    last = {}
    for _, _, name in cons:
        lines = []
        for day, (o, h, lo, c) in zip(days, price_walk(rng, rng.uniform(50, 900), records)):
            lines.append(f"{day:%y%m%d},{o:.3f},{h:.3f},{lo:.3f},{c:.3f},"
                         f"{rng.randint(1000, 90000)},{rng.randint(10000, 200000)}\r\n")
        last[name] = c
        with open(os.path.join(folder, name), "w", newline="") as f:
            f.write("".join(lines))
    return last


def double_last_records(folder):
    """Every file then needs the final stage's rewrite to drop the copy."""
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read()
        last = data[data.rstrip(b"\r\n").rfind(b"\n") + 1:]
        with open(os.path.join(folder, name), "ab") as f:
            f.write(last)


def write_quotes(folder, cons, ndays, nlines, rng, prices, start=datetime.date(1993, 1, 4)):
    """Daily quote files: the first half in space form (DATAmmdd.PRT), the
    rest in comma form (Fyymmdd.PRN), both matched by *.PR?. Returns the file
    names in the order korvane takes them."""
    os.makedirs(folder)
    names = []
    for i, day in enumerate(trading_days(start, ndays)):
        space = i < (ndays + 1) // 2
        out = []
        for sym, letter, name in cons[:nlines]:
            p = prices[name] = max(1.0, prices[name] * (1 + rng.gauss(0, 0.01)))
            o, h, lo = p * 0.998, p * 1.004, p * 0.994
            v, oi = rng.randint(1000, 90000), rng.randint(10000, 200000)
            if space:
                out.append(f"{sym}{letter}  {day:%m/%d/%y}  {o:.3f}  {h:.3f}  {lo:.3f}  {p:.3f}"
                           f"      {v}        {oi}\r\n")
            else:
                out.append(f"{sym}_{NEXT_YEAR[letter]}94,{o:.2f},{h:.2f},{lo:.2f},{p:.2f},{v},{oi}\r\n")
        fname = f"DATA{day:%m%d}.PRT" if space else f"F{day:%y%m%d}.PRN"
        with open(os.path.join(folder, fname), "w", newline="") as f:
            f.write("".join(out))
        names.append(fname)
    return sorted(names)


class Scenario:
    """One command line on one generated folder, and how its floors go."""

    def __init__(self, key, pristine, quotes, quote_files, cons, options, base=None, warmup=None):
        self.key, self.pristine, self.quotes = key, pristine, quotes
        self.quote_files, self.cons, self.options = quote_files, cons, options
        # korvane's runs start from base after a run on the warmup quotes,
        # which leaves the files of pristine (and what korvane keeps of them).
        self.base, self.warmup = base, warmup


def prepare(keys, args, root):
    rng = random.Random(1993)
    cons = contracts(args.contracts)
    made = {}
    if "a" in keys or "a2" in keys:
        clean = os.path.join(root, "final-clean")
        prices = write_histories(clean, cons, args.records, rng)
        quotes = os.path.join(root, "final-quotes")
        files = write_quotes(quotes, cons, 1, len(cons), rng, prices)
        if "a" in keys:
            doubled = os.path.join(root, "final-doubled")
            shutil.copytree(clean, doubled)
            double_last_records(doubled)
            made["a"] = Scenario("a", doubled, quotes, files, cons, [])
        # The day before, filed by korvane first: the folder as it was
        # before the timed run, for the floors and the checks.
        before = os.path.join(root, "final-quotes-before")
        write_quotes(before, cons, 1, len(cons), rng, prices, datetime.date(1993, 1, 1))
        warmed = os.path.join(root, "final-warmed")
        shutil.copytree(clean, warmed)
        subprocess.run([args.korvane_path, os.path.join(before, "*.PR?"), warmed + "/"], check=True,
                       stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        shutil.rmtree(os.path.join(warmed, ".korvane"), ignore_errors=True)
        for _, _, name in cons:
            if len(lines_of(os.path.join(warmed, name))) != args.records + 1:
                sys.exit(f"a': the day before was not filed in {name}")
        made["a2"] = Scenario("a2", warmed, quotes, files, cons, [], base=clean, warmup=before)
    if "b" in keys or "c" in keys:
        hist = os.path.join(root, "backfill")
        prices = write_histories(hist, cons, args.backfill_records, rng)
        quotes = os.path.join(root, "backfill-quotes")
        files = write_quotes(quotes, cons, args.days, args.lines, rng, prices)
        made["b"] = Scenario("b", hist, quotes, files, cons[:args.lines], [])
        reduced = os.path.join(root, "backfill-quotes-c")
        os.makedirs(reduced)
        for name in files[:args.c_days]:
            shutil.copy(os.path.join(quotes, name), reduced)
        made["c"] = Scenario("c", hist, reduced, files[:args.c_days], cons[:args.lines], ["-c"])
    return [made[k] for k in keys]


# ---------------------------------------------------------------------------
# The floors' plans, from what korvane left.

def lines_of(path):
    with open(path, "rb") as f:
        return f.read().split(b"\r\n")[:-1]


def escaped(record):
    return record.replace(b"\\", b"\\\\").replace(b"\r", b"\\r").replace(b"\n", b"\\n").decode()


def make_plans(sc, work, result):
    """Each floor's plan, paths relative to work. result is the history
    folder korvane left."""
    quotes = os.path.relpath(sc.quotes, work)
    days = len(sc.quote_files)
    before = {n: lines_of(os.path.join(sc.pristine, n)) for _, _, n in sc.cons}
    after = {n: lines_of(os.path.join(result, n)) for _, _, n in sc.cons}
    # Bytes of the first k records of each file as korvane left it.
    prefix = {n: [0] for n in after}
    for n, lines in after.items():
        for l in lines:
            prefix[n].append(prefix[n][-1] + len(l) + 2)
    plans = {f: [] for f in FLOORS[sc.key]}
    for day, qf in enumerate(sc.quote_files):
        for plan in plans.values():
            plan.append(f"q\t{quotes}/{qf}")
        last = day == days - 1
        for _, _, name in sc.cons:
            had = len(before[name])
            if sc.key in ("a", "c"):
                # The size of the file after this pass: korvane writes the
                # records so far, each in the form the run leaves.
                size = prefix[name][had - (1 if sc.key == "a" else 0) + day + 1]
                plans["rewrite"].append(f"r\thist/{name}\t{size}")
                continue
            record = escaped(after[name][had + day] + b"\r\n")
            if sc.key == "a2":
                plans["append"].append(f"A\thist/{name}\t{record}")
                plans["read+append"].append(f"F\thist/{name}\t{record}")
            else:
                plans["backfill"].append(f"{'F' if last else 'A'}\thist/{name}\t{record}")
    catalogue = os.path.getsize(os.path.join(result, "Symbols.Lst"))
    for floor, plan in plans.items():
        plan += ["l\thist", f"n\thist/Symbols.Lst\t{catalogue}"]
        plan.append("d\thist" if floor == "rewrite" else "s\thist")
    return plans


def check_result(sc, result, inodes):
    """The run did what the scenario says: every record placed, and each file
    rewritten (a new inode) or appended in place (the same one)."""
    days = len(sc.quote_files)
    rewrites = sc.key in ("a", "c")
    for _, _, name in sc.cons:
        before = lines_of(os.path.join(sc.pristine, name))
        after = lines_of(os.path.join(result, name))
        want = len(before) + days - (1 if sc.key == "a" else 0)
        if len(after) != want:
            sys.exit(f"{sc.key}: {name} holds {len(after)} records after the run, not {want}")
        replaced = os.stat(os.path.join(result, name)).st_ino != inodes[name]
        if replaced != rewrites:
            sys.exit(f"{sc.key}: {name} was {'rewritten' if replaced else 'appended to'}, "
                     f"not {'rewritten' if rewrites else 'appended to'}")
        if not rewrites and after[:len(before)] != before:
            sys.exit(f"{sc.key}: {name} changed before its appended records")


def digest(folder):
    h = hashlib.sha256()
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            h.update(name.encode() + b"\0")
            with open(path, "rb") as f:
                h.update(f.read())
    return h.hexdigest()


# ---------------------------------------------------------------------------
# Timed runs.

class Scratch:
    """Nothing the benchmark sets aside is deleted before its last timed run:
    on ext4 without a journal a create passes over the inodes freed recently,
    so deleting a folder between runs would add to the creates of the runs
    that follow. What would be deleted is moved here and removed at the end."""

    def __init__(self, folder):
        self.folder, self.count = folder, 0
        os.makedirs(folder)

    def place(self):
        self.count += 1
        return os.path.join(self.folder, str(self.count))

    def set_aside(self, path):
        if os.path.lexists(path):
            os.rename(path, self.place())


def fresh_history(sc, work, scratch, source=None):
    """A fresh copy of the scenario's history folder (or of source). Each file also gets a
    second link, so that a run replacing it frees no inode that the next
    timed run would have to pass over: freeing the old files is left out of
    every column alike."""
    hist = os.path.join(work, "hist")
    scratch.set_aside(hist)
    shutil.copytree(source or sc.pristine, hist)
    held = scratch.place()
    os.makedirs(held)
    inodes = {}
    for name in os.listdir(hist):
        os.link(os.path.join(hist, name), os.path.join(held, name))
        inodes[name] = os.stat(os.path.join(hist, name)).st_ino
    os.sync()  # the copy's dirty pages are not the timed part's to write back
    return hist, inodes


def vm_hwm(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def wait_measured(argv, cwd, **popen):
    """Wall seconds, user and system CPU seconds (from wait4) and the exit
    status of one child; with poll_peak, also its VmHWM read every 2 ms until
    it exits, a lower bound since growth after the last reading is missed."""
    poll_peak = popen.pop("poll_peak", False)
    start = time.perf_counter()
    proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, **popen)
    peak = 0
    while True:
        if poll_peak:
            peak = max(peak, vm_hwm(proc.pid))
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG if poll_peak else 0)
        if pid:
            break
        time.sleep(0.002)
    elapsed = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc, elapsed, usage.ru_utime, usage.ru_stime, peak


def run_measured(argv, cwd):
    """Wall, user and system seconds and the child's own peak resident set in
    KiB (the parent's rusage figure would keep this interpreter's, from before
    exec)."""
    with tempfile.NamedTemporaryFile("r", prefix="korvane-peak-") as out:
        cmd = [TIME, "-f", "%M", "-o", out.name] + argv if HAVE_TIME else argv
        proc, elapsed, user, system, peak = wait_measured(cmd, cwd, stdout=subprocess.DEVNULL,
                                                          poll_peak=not HAVE_TIME)
        if proc.returncode != 0:
            sys.exit(f"{' '.join(argv)} ended with status {proc.returncode}")
        if HAVE_TIME:
            peak = int(out.read().split()[-1])
    return elapsed, peak, user, system


def run_floor(floor, plan, work):
    """The helper's own time of its file work, and its CPU seconds (these
    include loading the plan)."""
    path = os.path.join(work, "floor-plan")
    with open(path, "w") as f:
        f.write("\n".join(plan) + "\n")
    proc, _, user, system, _ = wait_measured([floor, path], work, stdout=subprocess.PIPE,
                                             stderr=subprocess.PIPE, text=True)
    out, err = proc.stdout.read(), proc.stderr.read()
    if proc.returncode != 0:
        sys.exit(f"floor failed: {err.strip()}")
    return float(out), user, system


def measure(sc, args, binaries):
    """Per column, the list of (seconds, peak KiB) of every repeat."""
    work = os.path.join(args.work, sc.key)
    os.makedirs(work)
    scratch = Scratch(os.path.join(work, "set-aside"))
    wildcard = os.path.relpath(sc.quotes, work) + "/*.PR?"
    floors = FLOORS[sc.key]
    columns = [label for label, _ in binaries] + floors
    runs = {c: [] for c in columns}
    plans, first_digest = None, None
    for rep in range(args.repeat):
        # Rotated, so that no column always follows the same neighbour; the
        # first repeat starts with korvane, whose output the floors' plans need.
        order = columns[rep % len(columns):] + columns[:rep % len(columns)]
        if plans is None:
            order = columns
        for column in order:
            if column in floors:
                hist, inodes = fresh_history(sc, work, scratch)
                seconds, user, system = run_floor(args.floor, plans[column], work)
                peak = 0
            else:
                binary = dict(binaries)[column]
                hist, inodes = fresh_history(sc, work, scratch, sc.base)
                if sc.warmup:
                    # Yesterday's run, untimed.
                    subprocess.run([binary, os.path.relpath(sc.warmup, work) + "/*.PR?", "hist/"], cwd=work,
                                   check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
                    os.sync()
                seconds, peak, user, system = run_measured([binary, wildcard, "hist/"] + sc.options, work)
                if rep == 0:
                    check_result(sc, hist, inodes)
                    d = digest(hist)
                    if first_digest is None:
                        first_digest = d
                        plans = make_plans(sc, work, hist)
                    elif d != first_digest:
                        print(f"warning: {column} left other history files than {columns[0]}",
                              file=sys.stderr)
            runs[column].append((seconds, peak, user, system))
            print(f"  {SHOWN[sc.key]} run {rep + 1} {column}: {seconds:.3f} s"
                  f" (user {user:.3f}, system {system:.3f})"
                  + (f", {peak / 1000:.1f} MB" if peak else "")
                  + f", load {os.getloadavg()[0]:.1f}", file=sys.stderr, flush=True)
    return runs


# ---------------------------------------------------------------------------
# One large quote file: every quote takes the final stage.

MONTHS = "FGHJKMNQUVXZ"


def write_big(root, megabytes, rng):
    """One quote file of about megabytes MB in space form, lines of 80
    characters, days in order from February 1969 on, one quote of each of 300
    contracts a day (25 symbols, 12 months); and a history folder holding
    every file those quotes can name (3000), 20 records of January 1969
    each. Two-digit years run to 2068, past 2000 for 200 MB. A contract
    name's one-digit year comes back every ten years, so a file takes the
    quotes of up to three years of the 1970s to 1990s."""
    pairs = [(s, l) for l in MONTHS for s in FUTURES[:25]]
    hist = os.path.join(root, f"big-hist-{megabytes}")
    quotes = os.path.join(root, f"big-quotes-{megabytes}")
    os.makedirs(hist)
    os.makedirs(quotes)
    price = {p: rng.uniform(50, 900) for p in pairs}
    names = set()
    written, lines, count = 0, [], 0
    with open(os.path.join(quotes, "DATA0102.PRT"), "w", newline="") as f:
        for day in trading_days(datetime.date(1969, 2, 3), 10 ** 6):
            if written >= megabytes * 10 ** 6:
                break
            assert day.year < 2069, "a quote file past 2068"
            for sym, letter in pairs:
                p = price[(sym, letter)] = max(1.0, price[(sym, letter)] * (1 + rng.gauss(0, 0.01)))
                head = f"{sym}{letter}  {day:%m/%d/%y}  {p * 0.998:.3f}  {p * 1.004:.3f}  {p * 0.994:.3f}  {p:.3f}"
                tail = f"{rng.randint(1000, 90000)}        {rng.randint(10000, 200000)}"
                line = head + " " * max(6, 80 - len(head) - len(tail)) + tail + "\r\n"
                lines.append(line)
                written += len(line)
                count += 1
            if len(lines) > 100000:
                f.write("".join(lines))
                lines = []
        f.write("".join(lines))
    # A quote of a year ending in 9 for next year's contract names no file
    # (its year digit would be ':'): skipped alike in both runs.
    for year_digit in range(10):
        for sym, letter in pairs:
            names.add(f"{sym}-{letter}{year_digit}.PRN")
    old = trading_days(datetime.date(1969, 1, 2), 20)  # before the first quote
    for name in names:
        with open(os.path.join(hist, name), "w", newline="") as f:
            f.write("".join(f"{d:%y%m%d},100.000,101.000,99.000,100.500,1000,10000\r\n" for d in old))
    return hist, quotes, count


def measure_big(args, binaries):
    """The 20 MB and the 200 MB quote file, each run --repeat times on fresh
    copies of the same history folder; prints the times and the ratio of the
    large run to ten times the small one."""
    rng = random.Random(1970)
    data = os.path.join(args.work, "data")
    os.makedirs(data, exist_ok=True)
    small = write_big(data, args.big_mb // 10, rng)
    large = write_big(data, args.big_mb, rng)
    print(f"- one quote file: {small[2]} quotes ({args.big_mb // 10} MB) and {large[2]} quotes "
          f"({args.big_mb} MB), onto {len(os.listdir(large[0]))} history files of 20 records")
    rows = ["| build | quote file | quotes | wall s | user s | system s | µs a quote | peak MB |",
            "|---|---|---|---|---|---|---|---|"]
    work = os.path.join(args.work, "big")
    os.makedirs(work)
    scratch = Scratch(os.path.join(work, "set-aside"))
    results = {}
    for label, binary in binaries:
        for mb, (hist_src, quotes, count) in ((args.big_mb // 10, small), (args.big_mb, large)):
            runs = []
            for _ in range(args.repeat):
                hist = os.path.join(work, "hist")
                scratch.set_aside(hist)
                shutil.copytree(hist_src, hist)
                os.sync()
                runs.append(run_measured([binary, os.path.relpath(quotes, work) + "/*.PR?", "hist/"], work))
                print(f"  big {mb} MB {label}: {runs[-1][0]:.3f} s", file=sys.stderr, flush=True)
            wall = statistics.median(r[0] for r in runs)
            results[(label, mb)] = wall
            rows.append(f"| {label} | {mb} MB | {count} | {cell([r[0] for r in runs])} | "
                        f"{statistics.median(r[2] for r in runs):.3f} | {statistics.median(r[3] for r in runs):.3f} | "
                        f"{wall / count * 1e6:.1f} | {max(r[1] for r in runs) / 1000:.1f} |")
    print("\n".join(rows))
    print()
    for label, _ in binaries:
        ratio = results[(label, args.big_mb)] / (10 * results[(label, args.big_mb // 10)])
        print(f"- {label}: {args.big_mb} MB took {ratio:.2f} times ten times the {args.big_mb // 10} MB run "
              f"(goal 1.2: {'met' if ratio <= 1.2 else 'missed'})")


# ---------------------------------------------------------------------------
# Report.

def read_first(path, default=""):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return default


def describe_machine(folder):
    cpu = next((l.split(":", 1)[1].strip() for l in read_first("/proc/cpuinfo").splitlines()
                if l.startswith("model name")), platform.processor())
    print(f"- machine: {cpu}, {os.cpu_count()} cores, {os.sysconf('SC_PHYS_PAGES') * os.sysconf('SC_PAGE_SIZE') / 2**30:.0f} GiB, "
          f"Linux {platform.release()}")
    found = subprocess.run(["findmnt", "-no", "SOURCE,FSTYPE,OPTIONS", "-T", folder],
                           capture_output=True, text=True).stdout.split()
    if len(found) == 3:
        source, fstype, options = found
        print(f"- file system of {folder}: {fstype} on {source}, mounted {options}")
        dev = os.path.basename(source)
        if fstype == "ext4":
            tune = subprocess.run(["tune2fs", "-l", source], capture_output=True, text=True)
            if tune.returncode == 0:
                features = next((l.split(":", 1)[1].strip() for l in tune.stdout.splitlines()
                                 if l.startswith("Filesystem features")), "?")
                print(f"- ext4 features (tune2fs -l): {features}")
            else:
                task = read_first(f"/sys/fs/ext4/{dev}/journal_task", "?")
                journal = "none" if task == "<none>" else f"jbd2 task {task}"
                print(f"- ext4 journal: {journal} (/sys/fs/ext4/{dev}/journal_task; tune2fs -l not permitted)")
        block = dev.rstrip("0123456789") if not os.path.exists(f"/sys/block/{dev}") else dev
        cache = read_first(f"/sys/block/{block}/queue/write_cache", "?")
        fua = read_first(f"/sys/block/{block}/queue/fua", "?")
        rotational = read_first(f"/sys/block/{block}/queue/rotational", "?")
        print(f"- device {block}: write cache {cache}, FUA {fua}, rotational {rotational}")
    if HAVE_TIME:
        _, floor_kib, _, _ = run_measured(["/bin/true"], "/")
        print(f"- peak memory: {TIME} -f %M (its own image before exec, seen on /bin/true: {floor_kib / 1000:.1f} MB)")
    else:
        print(f"- peak memory: {TIME} is missing (Debian package `time`); VmHWM polled from "
              "/proc/PID/status every 2 ms, a lower bound")


def cell(values, digits=3):
    med = statistics.median(values)
    if len(values) == 1:
        return f"{med:.{digits}f}"
    return f"{med:.{digits}f} ({min(values):.{digits}f}–{max(values):.{digits}f})"


def report_row(sc, runs, labels, load):
    times = {c: [r[0] for r in runs[c]] for c in runs}
    floors = FLOORS[sc.key]
    cells = [SHOWN[sc.key], f"{load[0]:.1f}–{load[1]:.1f}"]
    cells += [cell(times[c]) for c in labels]
    cells.append("; ".join(f"{f} {cell(times[f])}" for f in floors))
    goal, limit = GOALS[sc.key]
    verdicts = []
    for c in labels:
        cells.append("; ".join(f"{cell([k / p for k, p in zip(times[c], times[f])], 2)} × {f}" for f in floors))
        ratio = statistics.median([k / p for k, p in zip(times[c], times[goal])])
        verdicts.append(f"{ratio:.2f} {'≤' if ratio <= limit else '>'} {limit} ({'met' if ratio <= limit else 'missed'})")
    cells.append(f"{goal} × {limit}: " + "; ".join(verdicts))
    for c in labels:
        peak = max(r[1] for r in runs[c]) / 1000
        cells.append(f"{peak:.1f}" + ("" if HAVE_TIME else " (≥)") + (" ✓" if peak < MEMORY_GOAL_MB else " ✗"))
    return "| " + " | ".join(cells) + " |"


def pair_row(sc, runs, labels):
    """The first build against the second, taken within each repeat (the two
    ran one after the other), so that the disk's drift between repeats, which
    moves a whole run by a quarter here, falls out of the ratio."""
    first, second = ([r[0] for r in runs[c]] for c in labels)
    ratios = [a / b for a, b in zip(first, second)]
    med = statistics.median(ratios)
    return f"| {SHOWN[sc.key]} | {cell(ratios, 3)} | {100 * (med - 1):+.1f} % |"


def cpu_rows(sc, runs):
    """Where each column's time goes: its median wall time split into user
    and system CPU and the rest, spent off the CPU (mostly waiting for the
    device to flush)."""
    rows = []
    for column, rs in runs.items():
        wall = statistics.median(r[0] for r in rs)
        user = statistics.median(r[2] for r in rs)
        system = statistics.median(r[3] for r in rs)
        rows.append(f"| {SHOWN[sc.key]} | {column} | {wall:.3f} | {user:.3f} | {system:.3f} | "
                    f"{max(0.0, wall - user - system):.3f} |")
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--korvane", required=True, help="the korvane binary")
    ap.add_argument("--compare", metavar="BINARY", help="a second build, run interleaved through the same scenarios")
    ap.add_argument("--floor", help="the floor helper (default: korvane_floor beside --korvane)")
    ap.add_argument("--work", default="/tmp/korvane-whole-run", help="scratch folder (its file system is measured)")
    ap.add_argument("--scenario", nargs="+", default=list(SCENARIOS), choices=SCENARIOS)
    ap.add_argument("--repeat", type=int, default=3, help="runs of each column; medians are shown")
    ap.add_argument("--quick", action="store_true", help="a smoke check: small folders, one run")
    ap.add_argument("--contracts", type=int, default=500)
    ap.add_argument("--records", type=int, default=3000)
    ap.add_argument("--backfill-records", type=int, default=2800)
    ap.add_argument("--days", type=int, default=250)
    ap.add_argument("--lines", type=int, default=500)
    ap.add_argument("--c-days", type=int, default=6, help="quote files of the reduced backfill with -c")
    ap.add_argument("--keep", action="store_true", help="keep the generated folders")
    ap.add_argument("--big-mb", type=int, default=0,
                    help="instead of the scenarios: one quote file of this many MB against one of a tenth")
    args = ap.parse_args()
    if args.quick:
        args.contracts, args.records, args.backfill_records = 50, 1000, 800
        args.days, args.lines, args.c_days, args.repeat = 20, 50, 4, 1
    args.c_days = min(args.c_days, args.days)
    korvane = os.path.abspath(args.korvane)
    args.korvane_path = korvane
    args.floor = os.path.abspath(args.floor or os.path.join(os.path.dirname(korvane), "korvane_floor"))
    for path in [korvane, args.floor] + ([args.compare] if args.compare else []):
        if not os.access(path, os.X_OK):
            sys.exit(f"{path} is not an executable (the floor helper is built with -DKORVANE_BENCH=ON)")
    binaries = [("korvane", korvane)]
    if args.compare:
        binaries.append((os.path.basename(args.compare), os.path.abspath(args.compare)))
    labels = [label for label, _ in binaries]
    if len(set(labels)) != len(labels):
        binaries[1] = ("compared", binaries[1][1])
        labels[1] = "compared"

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    describe_machine(args.work)
    if args.big_mb:
        try:
            measure_big(args, binaries)
        finally:
            if not args.keep:
                shutil.rmtree(args.work, ignore_errors=True)
        return
    print(f"- sizes: {args.contracts} contracts; a, a′: {args.records} records; b, c: {args.backfill_records} "
          f"records, {args.days} quote files of {args.lines} lines, c on the first {args.c_days}; "
          f"{args.repeat} run(s) of each column, median (lowest–highest)")
    print(f"- started with load {' '.join(f'{x:.2f}' for x in os.getloadavg())}", flush=True)
    print()
    head = ["scenario", "load"] + [f"{c} s" for c in labels] + ["floors s"]
    for c in labels:
        head += [f"{c} / floor"]
    head += ["goal"] + [f"{c} peak MB" for c in labels]
    rows = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    print("generating ...", file=sys.stderr, flush=True)
    data = os.path.join(args.work, "data")
    # A floor's CPU figures include loading its plan; its wall time does not.
    cpu = ["| scenario | run | wall s | user s | system s | off CPU s |", "|---|---|---|---|---|---|"]
    pairs = []
    try:
        for sc in prepare(args.scenario, args, data):
            start_load = os.getloadavg()[0]
            runs = measure(sc, args, binaries)
            rows.append(report_row(sc, runs, labels, (start_load, os.getloadavg()[0])))
            cpu += cpu_rows(sc, runs)
            if len(labels) == 2:
                pairs.append(pair_row(sc, runs, labels))
    finally:
        if not args.keep:
            shutil.rmtree(args.work, ignore_errors=True)
    print("\n".join(rows))
    print()
    print("\n".join(cpu))
    if pairs:
        print()
        print(f"| scenario | {labels[0]} / {labels[1]}, run by run | cost |")
        print("|---|---|---|")
        print("\n".join(pairs))


HAVE_TIME = os.access(TIME, os.X_OK)

if __name__ == "__main__":
    main()
