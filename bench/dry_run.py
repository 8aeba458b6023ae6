#!/usr/bin/env python3
"""What a dry run costs beside the real run it shows: the everyday run (one
quote onto each of 500 clean history files of 3000 records, each appended
to) on a folder of those 500 files, and on a folder of 5,000 (the same 500
and 4,500 more that the quote file does not touch).

  python3 bench/dry_run.py --korvane build-rel/korvane [--compare OLD_BUILD]
         [--sizes 500 5000] [--repeat 5] [--work DIR]

Columns, interleaved and repeated, medians (lowest-highest):
  real      korvane QUOTES/*.PR? hist/
  dry       the same with --dry-run
  dry OLD   the compared build's dry run, when --compare is given
Each timed run starts on a fresh copy of the generated folder after
os.sync(), page cache warm; the files the run does not change are hard links
to the generated ones (nothing writes them), the 500 it changes are copies.

Peak disk use of a dry run's copy is taken in runs of its own, not timed:
a thread lists the copy (inside hist/.korvane/, or in TMPDIR) every few
milliseconds and adds up the blocks of the files in it that are not the real
folder's own (a file the copy shares through a hard link costs nothing). It
also notes the least free space of the file system seen meanwhile, against
the free space just before the run (that figure moves with everything else
on the disk too).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import whole_run  # noqa: E402  (the same generated data)


def extra_names(cons, count):
    """History file names of other years than the quote file's contracts."""
    taken = {name for _, _, name in cons}
    names = []
    if count <= 0:
        return names
    for digit in "567890123":
        for sym in whole_run.FUTURES:
            for month in "FGHJKMNQUVXZ":
                name = f"{sym}-{month}{digit}.PRN"
                if name not in taken:
                    taken.add(name)
                    names.append(name)
                    if len(names) == count:
                        return names
    sys.exit("not enough names")


def prepare(args, root):
    class A:
        pass
    a = A()
    a.contracts, a.records = 500, args.records
    a.backfill_records, a.days, a.lines, a.c_days = 0, 0, 0, 0
    # a' is filed the day before by korvane itself.
    a.korvane_path = os.path.abspath(args.korvane)
    sc = whole_run.prepare(["a2"], a, os.path.join(root, "data"))[0]
    folders = {}
    for size in args.sizes:
        folder = os.path.join(root, f"pristine-{size}")
        os.makedirs(folder)
        changed = set()
        for _, _, name in sc.cons:
            os.link(os.path.join(sc.pristine, name), os.path.join(folder, name))
            changed.add(name)
        sources = sorted(changed)
        for i, name in enumerate(extra_names(sc.cons, size - len(sources))):
            shutil.copyfile(os.path.join(sc.pristine, sources[i % len(sources)]), os.path.join(folder, name))
        folders[size] = (folder, changed)
    return sc, folders


def fresh(folder, changed, work, count):
    hist = os.path.join(work, "hist")
    if os.path.lexists(hist):
        os.rename(hist, os.path.join(work, "set-aside", str(count)))
    os.makedirs(hist)
    for name in os.listdir(folder):
        src, dst = os.path.join(folder, name), os.path.join(hist, name)
        if name in changed:
            shutil.copyfile(src, dst)
        else:
            os.link(src, dst)
    os.sync()
    return hist


def timed(argv, cwd, env):
    start = time.perf_counter()
    with tempfile.TemporaryFile() as out:
        proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out)
        _, status, usage = os.wait4(proc.pid, 0)
        elapsed = time.perf_counter() - start
        code = os.waitstatus_to_exitcode(status)
        out.seek(0)
        text = out.read().decode(errors="replace")
        # A catalogue holds at most 3096 symbols: a larger folder ends the
        # run there, after every quote is placed, real and dry run alike.
        if code != 0 and not (code == 1 and "Data array is full" in text):
            sys.exit(f"{' '.join(argv)} ended with status {code}:\n" + text[-2000:])
    return elapsed, usage.ru_utime, usage.ru_stime


class DiskWatch(threading.Thread):
    """The largest number of bytes the copy's own files held at one time."""

    def __init__(self, hist, tmp, real_inodes):
        super().__init__(daemon=True)
        self.places = [os.path.join(hist, ".korvane"), tmp]
        self.real = real_inodes
        self.peak = 0
        self.least_free = None
        self.stop = False
        self.fs = hist

    def copy_bytes(self):
        seen, total = set(), 0
        for place in self.places:
            try:
                entries = list(os.scandir(place))
            except OSError:
                continue
            for e in entries:
                if not ("dry-run-" in e.name and e.is_dir(follow_symlinks=False)):
                    continue
                stack = [e.path]
                while stack:
                    try:
                        inner = list(os.scandir(stack.pop()))
                    except OSError:
                        continue
                    for f in inner:
                        try:
                            st = f.stat(follow_symlinks=False)
                        except OSError:
                            continue
                        if f.is_dir(follow_symlinks=False):
                            stack.append(f.path)
                        elif st.st_ino not in self.real and st.st_ino not in seen:
                            seen.add(st.st_ino)
                            total += st.st_blocks * 512
        return total

    def run(self):
        while not self.stop:
            self.peak = max(self.peak, self.copy_bytes())
            v = os.statvfs(self.fs)
            free = v.f_bavail * v.f_frsize
            self.least_free = free if self.least_free is None else min(self.least_free, free)
            time.sleep(0.003)


def disk_run(argv, hist, work, env):
    real = {os.stat(os.path.join(hist, n)).st_ino for n in os.listdir(hist)}
    v = os.statvfs(hist)
    free_before = v.f_bavail * v.f_frsize
    watch = DiskWatch(hist, env["TMPDIR"], real)
    watch.start()
    timed(argv, work, env)
    watch.stop = True
    watch.join()
    return watch.peak, max(0, free_before - (watch.least_free or free_before))


def cell(values, digits=3):
    med = statistics.median(values)
    if len(values) == 1:
        return f"{med:.{digits}f}"
    return f"{med:.{digits}f} ({min(values):.{digits}f}–{max(values):.{digits}f})"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--korvane", required=True)
    ap.add_argument("--compare", help="an older build whose dry run is timed beside")
    ap.add_argument("--sizes", type=int, nargs="+", default=[500, 5000])
    ap.add_argument("--records", type=int, default=3000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--work", default="/tmp/korvane-dry-run-bench")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    korvane = os.path.abspath(args.korvane)
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    whole_run.describe_machine(args.work)
    print(f"- {args.repeat} runs of each column, median (lowest–highest); load at start "
          f"{' '.join(f'{x:.2f}' for x in os.getloadavg())}", flush=True)
    print()
    try:
        print("generating ...", file=sys.stderr, flush=True)
        sc, folders = prepare(args, args.work)
        wildcard = os.path.relpath(sc.quotes, os.path.join(args.work, "w")) + "/*.PR?"
        columns = [("real", [korvane, wildcard, "hist/"]), ("dry", [korvane, wildcard, "hist/", "--dry-run"])]
        if args.compare:
            columns.append(("dry " + os.path.basename(args.compare),
                            [os.path.abspath(args.compare), wildcard, "hist/", "--dry-run"]))
        rows = []
        cpu = []
        for size in args.sizes:
            folder, changed = folders[size]
            work = os.path.join(args.work, "w")
            shutil.rmtree(work, ignore_errors=True)
            os.makedirs(os.path.join(work, "set-aside"))
            tmp = os.path.join(work, "tmp")
            os.makedirs(tmp)
            env = dict(os.environ, TMPDIR=tmp)
            count = 0
            times = {label: [] for label, _ in columns}
            load0 = os.getloadavg()[0]
            for rep in range(args.repeat):
                order = columns[rep % len(columns):] + columns[:rep % len(columns)]
                for label, argv in order:
                    count += 1
                    hist = fresh(folder, changed, work, count)
                    times[label].append(timed(argv, work, env))
                    print(f"  {size} files, run {rep + 1}, {label}: {times[label][-1][0]:.3f} s, "
                          f"load {os.getloadavg()[0]:.1f}", file=sys.stderr, flush=True)
            load1 = os.getloadavg()[0]
            disks = {}
            for label, argv in columns[1:]:
                peaks = []
                for _ in range(3):
                    count += 1
                    hist = fresh(folder, changed, work, count)
                    peaks.append(disk_run(argv, hist, work, env))
                disks[label] = peaks
            real = statistics.median(t[0] for t in times["real"])
            cells = [str(size), f"{load0:.1f}–{load1:.1f}"]
            for label, _ in columns:
                cells.append(cell([t[0] for t in times[label]]))
            for label, _ in columns[1:]:
                ratios = [d[0] / r[0] for d, r in zip(times[label], times["real"])]
                cells.append(cell(ratios, 2))
            for label, _ in columns[1:]:
                own = max(p[0] for p in disks[label]) / 1e6
                fs_drop = max(p[1] for p in disks[label]) / 1e6
                cells.append(f"{own:.1f} ({fs_drop:.1f})")
            rows.append("| " + " | ".join(cells) + " |")
            for label, _ in columns:
                ts = times[label]
                cpu.append(f"| {size} | {label} | {statistics.median(t[0] for t in ts):.3f} | "
                           f"{statistics.median(t[1] for t in ts):.3f} | {statistics.median(t[2] for t in ts):.3f} |")
            del real
        head = ["files", "load"] + [f"{label} s" for label, _ in columns]
        head += [f"{label} / real" for label, _ in columns[1:]]
        head += [f"{label} peak MB (fs)" for label, _ in columns[1:]]
        print("| " + " | ".join(head) + " |")
        print("|" + "---|" * len(head))
        print("\n".join(rows))
        print()
        print("| files | run | wall s | user s | system s |")
        print("|---|---|---|---|---|")
        print("\n".join(cpu))
    finally:
        if not args.keep:
            shutil.rmtree(args.work, ignore_errors=True)


if __name__ == "__main__":
    main()
