#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora from the sample files in examples/.

Each seed's name says what it decodes to (a space-form seed holds a
space-form line, a final-stage merge seed has the final stage on); the seed
test in the suite decodes every seed and checks that it does. The byte
layouts here mirror the decoders in fuzz_inputs.h.

    python3 fuzz/make_seeds.py        # rewrites fuzz/corpus/*/
"""

import pathlib
import shutil

HERE = pathlib.Path(__file__).resolve().parent
EXAMPLES = HERE.parent / "examples"
CORPUS = HERE / "corpus"


def text(data):
    """A short text: one length byte, then the bytes."""
    data = data.encode("latin-1") if isinstance(data, str) else data
    assert len(data) < 256, data
    return bytes([len(data)]) + data


def long_text(data):
    """A long text: a two-byte big-endian length, then the bytes."""
    data = data.encode("latin-1") if isinstance(data, str) else data
    assert len(data) < 65536
    return bytes([len(data) >> 8, len(data) & 255]) + data


def sample(relative):
    return (EXAMPLES / relative).read_bytes()


def lines(relative):
    return sample(relative).decode("latin-1").splitlines()


def write(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


# ---------------------------------------------------------------------------
# quote_line_fuzz: file name, year, flags (bit 0: index mode), the line.

def quote_line_seeds():
    forms = {"DATA": "space", "F": "comma", "INDX": "index"}
    for path in sorted((EXAMPLES / "quotes").iterdir()):
        form = next(f for prefix, f in forms.items() if path.name.startswith(prefix))
        for number, line in enumerate(lines(f"quotes/{path.name}")):
            name = "none" if line.startswith("Sym ") else form
            seed = text(path.name) + text("93") + bytes([form == "index"]) + line.encode("latin-1")
            write("quote_line_fuzz", f"{name}-{path.stem}-{number}", seed)
    # Other months, next-year letters, the year after 9 and silver quoted as SL.
    extra = [
        ("space", "DATA1101.PRT", "93", "SLZ  11/01/93  4.150  4.200  4.100  4.180  900  12000"),
        ("space", "DATA1101.PRT", "93", " WH  11/01/93  388.500  391.250  387.000  390.750  9340  40500"),
        ("space", "DATA1203.PRT", "93", "SPC  12/03/93  460.100  461.000  459.200  460.500  1200  8000"),
        ("space", "DATA1215.PRT", "99", "SPH  12/15/99  1430.10  1441.00  1429.20  1440.50  1200  8000"),
        ("comma", "F931203.PRN", "93", "W__H94,3.1,3.2,3.0,3.15,100,200"),
        ("comma", "F931101.PRN", "93", "SL_Z93,4.15,4.2,4.1,4.18,900,12000"),
    ]
    # Real dates at the window's edge in 2027 (57 is 2057, 58 is 1958), 29
    # February in and out of leap years, index files dated on either side of
    # the turn of the year, and lines each of the record test refuses.
    edge = [
        ("space", "DATA1231.PRT", "57", "SPZ  12/31/57  460.100  461.000  459.200  460.500  1200  8000"),
        ("space", "DATA0101.PRT", "58", "SPH  01/01/58  460.100  461.000  459.200  460.500  1200  8000"),
        ("space", "DATA0229.PRT", "00", "SPH  02/29/00  460.100  461.000  459.200  460.500  1200  8000"),
        ("space", "DATA0229.PRT", "57", "SPH  02/29/57  460.100  461.000  459.200  460.500  1200  8000"),
        ("space", "DATA0229.PRT", "56", "SPH  02/29/56  460.100  461.000  459.200  460.500  1200  8000"),
        ("comma", "F570229.PRN", "57", "SP_H57,460.1,461,459.2,460.5,1200,8000"),
        ("comma", "F580101.PRN", "58", "SP_H58,460.1,461,459.2,460.5,1200,8000"),
        ("space", "DATA0129.PRT", "93", "SPH  01/29/93  439.700  4397.00  436.800  438.200  45355  162000"),
        ("space", "DATA0129.PRT", "93", "SPH  01/29/93  439.700  439.700  436.800  45355  162000"),
        ("space", "DATA0129.PRT", "93", "SPH  01/29/93  439.700  1e3  436.800  438.200  45355  162000"),
        ("space", "DATA0129.PRT", "93", "SPH  01/29/93  439.700  439.700  436.800  438.200  45355  162000" + " " * 20 + "x"),
        ("comma", "F930129.PRN", "93", "SP_H93,12345678901.5,12345678901.5,12345678901.5,12345678901.5,1,2"),
        # Exactly ten times apart is not more than ten times; a cent more is.
        ("space", "DATA0129.PRT", "93", "SPH  01/29/93  40.000  400.000  40.000  40.000  100  200"),
        ("space", "DATA0129.PRT", "93", "SPH  01/29/93  40.000  400.010  40.000  40.000  100  200"),
    ]
    for number, (form, name, year, line) in enumerate(edge):
        seed = text(name) + text(year) + bytes([0]) + line.encode("latin-1")
        write("quote_line_fuzz", f"{form}-{name.split('.')[0]}-edge{number}", seed)
    for name, year in (("INDX1231.PRN", "26"), ("INDX0101.PRN", "27"), ("INDX0229.PRN", "26"), ("INDX0229.PRN", "28"),
                       ("INDX1232.PRN", "26")):
        for line in ("!DJ,3556.52,3534.16,3555.4,0", "!SPX,N/A,438.10,440.50,0", "!DJ,inf,3534.16", "!DJ,0,N/A,"):
            seed = text(name) + text(year) + bytes([1]) + line.encode("latin-1")
            write("quote_line_fuzz", f"index-{name.split('.')[0]}-{year}-{line[1:4].strip(',')}", seed)
    for form, name, year, line in extra:
        seed = text(name) + text(year) + bytes([0]) + line.encode("latin-1")
        write("quote_line_fuzz", f"{form}-{name.split('.')[0]}-{line[:3].strip(' _')}", seed)


# ---------------------------------------------------------------------------
# merge_fuzz: flags (index, overwrite, clean, existed, final stage), symbol,
# low and high date of the -c range, quote data, the history file's bytes.

INDEX, OVERWRITE, CLEAN, EXISTED, FINAL = 1, 2, 4, 8, 16


def space_quote_data(line):
    """The quote data a space-form line gives the merge: from its sixth byte."""
    return line[5:]


def merge_seed(flags, symbol, history, quote, lo="", hi=""):
    return bytes([flags]) + text(symbol) + text(lo) + text(hi) + text(quote) + history


def merge_seeds():
    data0129 = lines("quotes/DATA0129.PRT")
    sph = space_quote_data(data0129[1])   # SPH 01/29/93
    kwh = space_quote_data(data0129[3])   # KWH 01/29/93
    wh = space_quote_data(data0129[2])    # " WH" 01/29/93
    sp = sample("history/SP-H3.PRN")
    kw = sample("history/KW-H3.PRN")
    w = sample("history/WH.PRN")
    # The quote of 01/29 moved to a day the file already holds.
    sph_0127 = sph.replace("01/29/93", "01/27/93")
    c_dollars = b"930126,2.21,2.23,2.2,2.22,8800,39600\r\n930127,2.22,2.24,2.21,2.23,9000,40000\r\n"
    w_dollars = b"930126,3.84,3.865,3.8325,3.855,8800,39600\r\n930127,3.8575,3.87,3.845,3.861,9000,40000\r\n"
    dj = sample("index-history/$DJ.PRN")
    dj_line = lines("quotes/INDX1223.PRN")[0]           # !DJ,3556.52,...
    dj_data = "26" + "1223" + dj_line[dj_line.index(","):]

    seeds = {
        "futures-final-append": merge_seed(EXISTED | FINAL, "SP", sp, sph),
        "futures-final-duplicate-unsorted": merge_seed(EXISTED | FINAL, "KW", kw, kwh),
        "futures-final-clean-range": merge_seed(EXISTED | FINAL | CLEAN, "SP", sp, sph, "930126", "930126"),
        "futures-final-clean": merge_seed(EXISTED | FINAL | CLEAN, "SP", sp, sph),
        # Range ends taken from the file's own lines ("@" and a line number):
        # here its header line, which no range removes.
        "futures-final-clean-range-lines": merge_seed(EXISTED | FINAL | CLEAN, "SP",
                                                      b'"Date","Open","High","Low","Close","Volume","OI"\r\n' + sp,
                                                      sph, "@\x00", "@\x00"),
        "futures-final-overwrite": merge_seed(EXISTED | FINAL | OVERWRITE, "SP", sp, sph_0127),
        # The same day without -o: the file keeps its record, the quote is not placed.
        "futures-final-held": merge_seed(EXISTED | FINAL, "SP", sp, sph_0127),
        # A close typed ten times too large, which -c leaves as it is and says.
        "futures-final-clean-tenfold": merge_seed(EXISTED | FINAL | CLEAN, " W",
                                                  b"261228,612.50,614.00,611.25,613.75,1000,2000\r\n"
                                                  b"261229,6140.00,6170.00,6122.50,6160.00,1000,2000\r\n",
                                                  "12/30/26  615.00  616.00  613.00  615.50  1000  2000"),
        "futures-earlier-append": merge_seed(EXISTED, " W", w, wh),
        "futures-earlier-overwrite-clean": merge_seed(EXISTED | OVERWRITE | CLEAN, "SP", sp, sph_0127),
        "futures-final-new": merge_seed(FINAL, "SP", b"", sph),
        # Wheat kept in dollars: its reference close is taken a hundred times up.
        "futures-final-grain-dollars": merge_seed(EXISTED | FINAL, " W", w_dollars, wh),
        "futures-final-grain-dollars-corn": merge_seed(EXISTED | FINAL, " C", c_dollars,
                                                       "01/29/93  2.230  2.250  2.220  2.240  5100  21100"),
        "index-final-append": merge_seed(INDEX | EXISTED | FINAL, "DJ", dj, dj_data),
        "index-final-clean": merge_seed(INDEX | EXISTED | FINAL | CLEAN, "DJ", dj, dj_data),
        # A zero field and a negative one, overwriting a day the file holds.
        "index-final-overwrite": merge_seed(INDEX | EXISTED | FINAL | OVERWRITE, "DJ", dj,
                                            "261222,0,-12.5,3548.90,0"),
        # An early Ctrl-Z more than 128 bytes before the end, padding after
        # it: the append goes over it.
        "futures-final-ctrlz-append": merge_seed(EXISTED | FINAL, "SP", sp + b"930128,1,2\x1a" + b" " * 150 + b"\r\n",
                                                 sph),
        # Records after an early Ctrl-Z (two files joined by a copy): the
        # file is left as it is.
        "futures-final-ctrlz-joined": merge_seed(EXISTED | FINAL, "SP",
                                                 sp + b"930128,1,2\x1a930201,440,441,439,440.5,1000,2000\r\n"
                                                 b"930202,441,442,440,441.5,1000,2000\r\n", sph),
        # A byte-order mark before the first record: passed over, and the
        # final stage rewrites the file without it.
        "futures-final-bom": merge_seed(EXISTED | FINAL, "SP", b"\xef\xbb\xbf" + sp, sph),
        # Eleven digits before the point: four decimals would pass 80
        # characters, so -c leaves the record as it is and says so.
        "futures-final-clean-wide": merge_seed(EXISTED | FINAL | CLEAN, "SP",
                                               b"930127,12345678901.0000,12345678901.0000,12345678901.0000,"
                                               b"12345678901.0000,5,6\r\n"
                                               b"930128,12345678901,12345678901,12345678901,12345678901,45355,162000\r\n",
                                               "01/29/93  12345678901  12345678901  12345678901  12345678901  5  6"),
    }
    for name, seed in seeds.items():
        write("merge_fuzz", name, seed)


# ---------------------------------------------------------------------------
# records_fuzz: flags (bit 0: index mode), year digit, current year, symbol,
# reference, the record.

def records_seed(index, symbol, reference, record):
    return bytes([index, ord("3")]) + text("93") + text(symbol) + text(reference) + record.encode("latin-1")


def scaled(record, factor):
    fields = record.split(",")
    for i in range(1, 5):
        fields[i] = f"{float(fields[i]) * factor:g}"
    return ",".join(fields)


def records_seeds():
    sp = lines("history/SP-H3.PRN")   # 930125 first, 930126 a hundred times too large
    kw = lines("history/KW-H3.PRN")   # a header line first
    dj_line = lines("quotes/INDX1223.PRN")[0]
    seeds = {
        "futures-hundredth-SP": records_seed(0, "SP", sp[0], sp[1]),
        "futures-hundredfold-SP": records_seed(0, "SP", sp[0], scaled(sp[2], 0.01)),
        "futures-same-scale-KW": records_seed(0, "KW", kw[1], kw[2]),
        "futures-own-reference-SP": records_seed(0, "SP", "", sp[2]),
        # Ten times off either way: no hundredfold slip, the record stands.
        "futures-ten-times-SP": records_seed(0, "SP", sp[0], scaled(sp[0], 10.04)),
        "futures-one-tenth-SP": records_seed(0, "SP", sp[0], scaled(sp[0], 0.0996)),
        # Eleven digits before the point: the repaired form would pass 80
        # characters, so the record stands as it is.
        "futures-own-wide-SP": records_seed(0, "SP", "",
                                            "930129,12345678901,12345678901,12345678901,12345678901,45355,162000"),
        "index-zero-DJ": records_seed(1, "DJ", "", "261223" + dj_line[dj_line.index(","):]),
        "index-zero-negative-DJ": records_seed(1, "DJ", "", "261222,0,-12.5,3548.90,0"),
        # A reference close below the symbol's threshold is taken a hundred times up.
        "futures-same-scale-threshold-HU": records_seed(0, "HU", "930104,55.2,56,54.8,55.5,1000,20000",
                                                        "930105,56,57,55.5,56.5,1200,20500"),
        # Grains quoted in dollars, their references below the threshold; a
        # "_" in the name stands for the one-letter symbol's blank.
        "futures-same-scale-threshold-_W": records_seed(0, " W", "930126,3.84,3.865,3.8325,3.855,8800,39600",
                                                        "930127,3.8575,3.87,3.845,3.861,9000,40000"),
        "futures-same-scale-threshold-_C": records_seed(0, " C", "930126,2.21,2.23,2.2,2.22,8800,39600",
                                                        "930127,2.22,2.24,2.21,2.23,9000,40000"),
        "futures-same-scale-threshold-_S": records_seed(0, " S", "930126,5.81,5.85,5.8,5.84,8800,39600",
                                                        "930127,5.84,5.9,5.82,5.88,9000,40000"),
    }
    for name, seed in seeds.items():
        write("records_fuzz", name, seed)


# ---------------------------------------------------------------------------
# run_fuzz: tree byte (history folder spelling in bits 0-1, a twin in bit 2,
# its spelling in bit 3), clock row, quote files, history files, parameters,
# keys, fault (operation, nth - 1, errno row), memory row.

SPELLINGS = ["hist", "HIST", "Hist", "hIsT"]
OPERATIONS = {"none": 0, "open": 1, "write": 2, "fsync": 3, "rename": 4, "link": 5, "read": 6}
ERRNO_ROWS = {"ENOSPC": 0, "EIO": 1, "EACCES": 2, "EROFS": 3, "EMFILE": 4}


def files_field(files):
    out = bytes([len(files)])
    for name, content in files:
        out += text(name) + long_text(content)
    return out


EAGER, DAMAGE_JOURNAL, SECOND_RUN, DAMAGE_NOTES = 1, 2, 4, 8
EDITS = {"same-size": 0, "size": 1, "replaced": 2, "none": 3}
PARTS = {"manifest": 0, "kept": 1, "left": 2}


def two(n):
    return bytes([n >> 8 & 255, n & 255])


def run_seed(params, quotes, history, folder="hist", twin=False, clock=0, keys="",
             fault="none", nth=1, errno="ENOSPC", memory=0, extras=0, edit="none", part="manifest",
             damage_at=0, damage_mask=0, edit_file=0, edit_at=0, edit_byte=0, notes_at=0, notes_mask=0,
             second_quotes=()):
    tree = SPELLINGS.index(folder) | (4 if twin else 0)
    out = bytes([tree, clock])
    out += files_field(quotes) + files_field(history)
    out += bytes([len(params)]) + b"".join(text(p) for p in params)
    out += text(keys)
    out += bytes([OPERATIONS[fault], nth - 1, ERRNO_ROWS[errno], memory])
    if extras or second_quotes:
        out += bytes([extras | EDITS[edit] << 4 | PARTS[part] << 6])
        out += two(damage_at) + bytes([damage_mask, edit_file]) + two(edit_at) + bytes([edit_byte])
        out += two(notes_at) + bytes([notes_mask]) + files_field(list(second_quotes))
    return out


def run_seeds():
    quotes = {p.name: p.read_bytes() for p in sorted((EXAMPLES / "quotes").iterdir())}
    history = [(p.name, p.read_bytes()) for p in sorted((EXAMPLES / "history").iterdir())]
    index_history = [(p.name, p.read_bytes()) for p in sorted((EXAMPLES / "index-history").iterdir())]
    space = [(n, quotes[n]) for n in ("DATA0128.PRT", "DATA0129.PRT")]
    comma = [("F930201.PRN", quotes["F930201.PRN"])]
    index = [("INDX1223.PRN", quotes["INDX1223.PRN"])]
    old_symbols = ("Symbols.Lst", b"List of Existing Futures Symbols in HIST/:\r\n\r\n")
    lower = [(n.lower(), c) for n, c in history]
    data0127 = quotes["DATA0129.PRT"].replace(b"01/29/93", b"01/27/93")
    months = (b"SLZ  11/01/93  4.150  4.200  4.100  4.180  900  12000\r\n"
              b"SPH  11/01/93  460.100  461.000  459.200  460.500  1200  8000\r\n"
              b"SPC  11/01/93  462.100  463.000  461.200  462.500  300  900\r\n"
              b" WZ  11/01/93  388.500  391.250  387.000  390.750  9340  40500\r\n"
              b"KWF  11/01/93  373.200  375.000  372.100  374.600  5100  21100\r\n")
    nine = b"SPH  12/15/99  1430.10  1441.00  1429.20  1440.50  1200  8000\r\nSPZ  12/15/99  1420.10  1431.00  1419.20  1430.50  1200  8000\r\n"
    next_year = b"W__H94,3.1,3.2,3.0,3.15,100,200\r\nSP_Z93,460.1,461,459.2,460.5,1200,8000\r\nSL_F94,4.15,4.2,4.1,4.18,900,12000\r\n"
    ctrlz_history = [(n, c + b"930128,1,2\x1a" + b" " * 150 + b"\r\n") if n == "SP-H3.PRN" else (n, c)
                     for n, c in history]
    joined_history = [(n, c + b"\x1a" + c) if n == "SP-H3.PRN" else (n, c) for n, c in history]
    bom_history = [(n, b"\xef\xbb\xbf" + c) for n, c in history]
    seeds = {
        "space-oldname": run_seed(["quotes/DATA*.PRT", "hist/"], space, history + [old_symbols]),
        "space-overwrite-range": run_seed(["quotes/DATA*.PRT", "hist/", "-o", "-c930126-930127"],
                                          space, history),
        "space-ask-keys": run_seed(["QUOTES/data*.prt", "Hist/", "-n"], space, history[:1],
                                   folder="Hist", keys="YN"),
        "space-twins": run_seed(["quotes/DATA*.PRT", "hist/"], space, history, twin=True),
        "space-lowercase-clean": run_seed(["quotes\\DATA*.PRT", "HIST\\", "-c"], space, lower,
                                    folder="HIST"),
        "space-keys-abort": run_seed(["quotes/DATA*.PRT", "hist/"], space, history, keys="\x1bY"),
        "comma-clean-autocreate": run_seed(["quotes/F*.PRN", "HIST\\", "-c", "-a"], comma, history,
                                           folder="HIST"),
        "index-autocreate": run_seed(["quotes/INDX*.PRN", "C:hist\\", "-a"], index, index_history,
                                     clock=1),
        "space-current-folder": run_seed(["quotes/DATA*.PRT", "-N"], space, []),
        "refused-unknown": run_seed(["quotes/DATA*.PRT", "hist/", "--no-color"], space, history),
        "refused-word": run_seed(["quotes/DATA*.PRT", "hist"], space, history),
        "refused-second-path": run_seed(["quotes/DATA*.PRT", "hist/", "keep/"], space, history),
        "refused-quote-file": run_seed(["quotes/DATA*.PRT", "quotes/DATA0129.PRT"], space, history),
        "space-help": run_seed(["quotes/DATA*.PRT", "hist/", "--help"], space, history),
        "space-missing-folder": run_seed(["quotes/DATA*.PRT", "nohist/"], space, history),
        "space-fault-write-clean": run_seed(["quotes/DATA*.PRT", "hist/", "-c"], space, history,
                                      fault="write", nth=1, errno="ENOSPC"),
        "space-fault-fsync": run_seed(["quotes/DATA*.PRT", "hist/"], space, history,
                                      fault="fsync", nth=2, errno="EIO"),
        "space-fault-rename": run_seed(["quotes/DATA*.PRT", "hist/"], space, history,
                                       fault="rename", nth=1, errno="EACCES"),
        "space-fault-open": run_seed(["quotes/DATA*.PRT", "hist/", "-N"], space, history,
                                     fault="open", nth=4, errno="EMFILE"),
        "space-fault-link-clean": run_seed(["quotes/DATA*.PRT", "hist/", "-c"], space, history,
                                     fault="link", nth=1, errno="EIO"),
        "space-fault-read": run_seed(["quotes/DATA*.PRT", "hist/"], space, history,
                                     fault="read", nth=3, errno="EIO"),
        "space-dry-run-clean": run_seed(["quotes/DATA*.PRT", "hist/", "--dry-run", "-c"], space, history),
        # A folder may hold names no quote line may make; the quote naming one
        # is refused, and the file keeps its name.
        "space-wildcard-name": run_seed(["quotes/DATA*.PRT", "hist/"],
                                        [("DATA0129.PRT", quotes["DATA0129.PRT"].replace(b" WH ", b"*WH "))],
                                        history + [("*WH.PRN", sample("history/WH.PRN"))]),
        "space-lowmem": run_seed(["quotes/DATA*.PRT", "hist/"], space, history, memory=1),
        # -o alone onto a day the file holds.
        "space-overwrite-alone": run_seed(["quotes/DATA*.PRT", "hist/", "-o"], [("DATA0127.PRT", data0127)],
                                          history),
        # Other months, next-year letters, the year after 9 and SL filed as SI.
        "space-months-silver": run_seed(["quotes/DATA*.PRT", "hist/", "-N"], [("DATA1101.PRT", months)], history),
        "space-months-nine": run_seed(["quotes/DATA*.PRT", "hist/", "-N"], [("DATA1215.PRT", nine)], history,
                                      clock=2),
        "comma-months-nextyear": run_seed(["quotes/F*.PRN", "hist/", "-N"], [("F931203.PRN", next_year)], history),
        # An early Ctrl-Z more than 128 bytes before the end, padding after
        # it: the append cuts it, the journal keeps what it cut, and undo
        # puts it back.
        "space-ctrlz-append": run_seed(["quotes/DATA*.PRT", "hist/"], [("DATA0129.PRT", quotes["DATA0129.PRT"])],
                                       ctrlz_history),
        # A history file joined to itself by a copy: data after the mark,
        # so the file is left as it is.
        "space-ctrlz-joined": run_seed(["quotes/DATA*.PRT", "hist/"], space, joined_history),
        # Byte-order marks before the first line of quote and history files.
        "space-bom": run_seed(["quotes/DATA*.PRT", "hist/"], [(n, b"\xef\xbb\xbf" + c) for n, c in space],
                              bom_history),
        # A marked first line that the layout test refuses: its number is 1.
        "space-bom-dotted-header": run_seed(["quotes/DATA*.PRT", "hist/"],
                                            [(n, b"\xef\xbb\xbf" + c.replace(b"Sym ", b"S.H ", 1))
                                             for n, c in space], history),
        "space-range": run_seed(["quotes/DATA*.PRT", "hist/", "-c930126-930127"], space, history),
        "space-range-one-day": run_seed(["quotes/DATA*.PRT", "hist/", "-c930127"], space, history),
        # Made in the reverse of name order, one of them in lower case.
        "space-order": run_seed(["quotes/DATA*.PRT", "hist/"],
                                [("DATA0129.PRT", quotes["DATA0129.PRT"]), ("data0127.prt", data0127),
                                 ("DATA0128.PRT", quotes["DATA0128.PRT"])], history),
        "index-overwrite-zero": run_seed(["quotes/INDX*.PRN", "hist/", "-o"],
                                         [("INDX1222.PRN", b"!DJ,3556.52,-12.5,0,3555.4\r\n!SPX,441.20,0,440.50,0\r\n")],
                                         index_history),
    }
    # Later rounds: eager snapshot links refused (a replace entry for each
    # rewritten file), a damaged journal before --undo, and a second run after
    # an edit, beside the same run without notes.
    data0130 = quotes["DATA0129.PRT"].replace(b"01/29/93", b"01/30/93")
    data0201 = quotes["DATA0129.PRT"].replace(b"01/29/93", b"02/01/93")
    seeds.update({
        "space-eager-links-clean": run_seed(["quotes/DATA*.PRT", "hist/", "-c"], space, history, extras=EAGER),
        "space-eager-links-overwrite": run_seed(["quotes/DATA*.PRT", "hist/", "-o"], [("DATA0127.PRT", data0127)],
                                                history, extras=EAGER),
        "space-damaged-manifest-clean": run_seed(["quotes/DATA*.PRT", "hist/", "-c"], space, history,
                                           extras=DAMAGE_JOURNAL, damage_at=40, damage_mask=4),
        "space-cut-manifest-clean": run_seed(["quotes/DATA*.PRT", "hist/", "-c"], space, history,
                                       extras=DAMAGE_JOURNAL, damage_at=200, damage_mask=0),
        "space-damaged-kept-eager-clean": run_seed(["quotes/DATA*.PRT", "hist/", "-c"], space, history,
                                       extras=DAMAGE_JOURNAL | EAGER, part="kept", damage_at=10, damage_mask=1),
        "space-second-run-same-size": run_seed(["quotes/DATA*.PRT", "hist/"], space, history,
                                               extras=SECOND_RUN, edit="same-size", edit_file=1, edit_at=5,
                                               edit_byte=ord("9"), second_quotes=[("DATA0130.PRT", data0130)]),
        "space-second-run-size": run_seed(["quotes/DATA*.PRT", "hist/"], space, history,
                                          extras=SECOND_RUN, edit="size", edit_file=2, edit_at=60, edit_byte=ord("9") + 1,
                                          second_quotes=[("DATA0130.PRT", data0130)]),
        "space-second-run-replaced": run_seed(["quotes/DATA*.PRT", "hist/"], space, history,
                                              extras=SECOND_RUN, edit="replaced", edit_file=1, edit_at=100,
                                              edit_byte=ord("1"), second_quotes=[("DATA0201.PRT", data0201)]),
        "space-second-run-damaged-notes": run_seed(["quotes/DATA*.PRT", "hist/"], space, history,
                                                   extras=SECOND_RUN | DAMAGE_NOTES, notes_at=30, notes_mask=2,
                                                   second_quotes=[("DATA0130.PRT", data0130)]),
        "space-second-run-cut-notes": run_seed(["quotes/DATA*.PRT", "hist/"], space, history,
                                               extras=SECOND_RUN | DAMAGE_NOTES, notes_at=100, notes_mask=0,
                                               second_quotes=[("DATA0130.PRT", data0130)]),
        # The index year on either side of the turn of the year: INDX1231 on
        # 31 December and on 2 January, and 29 February of a year before.
        "index-year-end-autocreate": run_seed(["quotes/INDX*.PRN", "hist/", "-a"], [("INDX1231.PRN", b"!DJ,3556.52,3534.16,3555.4,0\r\n")],
                                   index_history, clock=2),
        "index-year-before-autocreate": run_seed(["quotes/INDX*.PRN", "hist/", "-a"], [("INDX1231.PRN", b"!DJ,3556.52,3534.16,3555.4,0\r\n"),
                                                                          ("INDX0101.PRN", b"!DJ,3557.52,3535.16,3556.4,0\r\n")],
                                      index_history, clock=1),
        "index-no-leap-day-autocreate": run_seed(["quotes/INDX*.PRN", "hist/", "-a"], [("INDX0229.PRN", b"!DJ,3556.52,3534.16,3555.4,0\r\n")],
                                      index_history, clock=1),
    })
    for name, seed in seeds.items():
        write("run_fuzz", name, seed)


# ---------------------------------------------------------------------------
# check_fuzz: clock row, entries (kind: 0 file, 1 folder, 2 dangling link,
# 3 link to a file; a name row, or 224 and a text; the content).

CHECK_NAMES = ["SP-H3.PRN", "W-H7.PRN", " W-H7.PRN", "$DJ.PRN", "$SPX.PRN", "HU-Z6.PRN", "C-H7.PRN", "SPH.PRN",
               "KW.PRN", "sp-m3.prn", "NOTES.TXT", "X.PRN", "JY-U6.PRN", " C-Z6.PRN", "S-F8.PRN", "$dj.prn",
               "SE-N7.PRN", "LC-G7.PRN", "GC-Z6.PRN", "PRN", "A.PRN.PRN", "Symbols.Lst"]
CHECK_CLOCKS = {2027: 0, 1993: 1, 2069: 2, 2099: 3, 2028: 4}


def check_seed(entries, year=2027):
    out = bytes([CHECK_CLOCKS[year], len(entries)])
    for kind, name, content in entries:
        content = content.encode("latin-1") if isinstance(content, str) else content
        if name in CHECK_NAMES:
            out += bytes([kind, CHECK_NAMES.index(name)])
        else:
            out += bytes([kind, 224]) + text(name)
        out += long_text(content)
    return out


def days(start, count, step=1, fields="100,101,99,100.5,10,20"):
    import datetime
    day = datetime.date(*start)
    out = ""
    for _ in range(count):
        out += day.strftime("%y%m%d") + "," + fields + "\r\n"
        day += datetime.timedelta(days=step)
    return out


def check_seeds():
    sp = sample("history/SP-H3.PRN")
    kw = sample("history/KW-H3.PRN")
    dj = sample("index-history/$DJ.PRN")
    seeds = {
        "samples": check_seed([(0, "SP-H3.PRN", sp), (0, "KW.PRN", kw), (0, "$DJ.PRN", dj)]),
        "clean": check_seed([(0, "SP-H3.PRN", days((2026, 12, 1), 20))]),
        "unreadable": check_seed([(1, "X.PRN", ""), (2, "GONE.PRN", ""), (3, "SP-H3.PRN", sp)]),
        # Records across the window's edge: in 2027, 57 is 2057 and 58 is 1958.
        "century-edge-2027": check_seed([(0, "SP-H3.PRN", days((2057, 12, 25), 3) + days((1958, 1, 1), 2))]),
        "century-edge-2069": check_seed([(0, "SP-H3.PRN", "681231,1,1,1,1,1,1\r\n690101,1,1,1,1,1,1\r\n")], 2069),
        "century-edge-2099": check_seed([(0, "SP-H3.PRN", "991231,1,1,1,1,1,1\r\n000101,1,1,1,1,1,1\r\n")], 2099),
        "leap-days": check_seed([(0, "SP-H3.PRN", "000228,1,1,1,1,1,1\r\n000229,1,1,1,1,1,1\r\n000301,1,1,1,1,1,1\r\n"),
                                 (0, "W-H7.PRN", "280228,1,1,1,1,1,1\r\n280229,1,1,1,1,1,1\r\n280315,1,1,1,1,1,1\r\n")],
                                2028),
        "gap-and-decades": check_seed([(0, "SP-H3.PRN", days((2010, 1, 1), 3, 15) + days((2016, 1, 1), 2))]),
        "two-decades-just": check_seed([(0, "SP-H3.PRN", "210101,1,1,1,1,1,1\r\n260101,1,1,1,1,1,1\r\n"),
                                        (0, "HU-Z6.PRN", "210101,1,1,1,1,1,1\r\n260102,1,1,1,1,1,1\r\n")]),
        "price-scale-threshold": check_seed([(0, "W-H7.PRN", "261228,6.1250,6.14,6.1125,6.1375,1,2\r\n"
                                                             "261229,612.50,614.00,611.25,613.75,1,2\r\n"
                                                             "261230,6140,6170,6122.5,6160,1,2\r\n"),
                                             (0, "HU-Z6.PRN", "261228,0.55,0.56,0.54,0.55,1,2\r\n"
                                                              "261229,55,56,54,55,1,2\r\n")]),
        "index-zero-fields": check_seed([(0, "$DJ.PRN", "261228,3556.52,0,3555.4\r\n261229,3556,3550,\r\n"
                                                         "261230 3556 3550 3551\r\n")]),
        "not-records-and-long": check_seed([(0, "SP-H3.PRN", b'"Date","Open"\r\n\r\n93012,1\r\n930125 435.5 437 434.9 436.2 47000 158000\r\n'
                                                          + b"930126," + b"1" * 90 + b"\r\n930127,1,1,1,1,1,1\x1a930128\r\n")]),
        "order-and-duplicates": check_seed([(0, "SP-H3.PRN", "930127,1,1,1,1,1,1\r\n930125,1,1,1,1,1,1\r\n"
                                                             "930127,1,1,1,1,1,1\r\n991231,1,1,1,1,1,1\r\n000103,1,1,1,1,1,1\r\n")]),
        # A byte-order mark before a line of 78 characters, and data after an
        # early Ctrl-Z (two files joined), beside a Ctrl-Z followed by padding.
        "mark-and-end-mark": check_seed([(0, "SP-H3.PRN", b"\xef\xbb\xbf930125," + b"1" * 71 + b"\r\n930126,1,1,1,1,1,1\r\n"),
                                         (0, "KW-H3.PRN", b"930125,1,1,1,1,1,1\r\n\x1a930126,1,1,1,1,1,1\r\n"),
                                         (0, "W-H7.PRN", b"930125,1,1,1,1,1,1\r\n\x1a\x00 \r\n\x1a")]),
        "lower-case-names": check_seed([(0, "sp-m3.prn", "930127,1,1,1,1,1,1\r\n930125,1,1,1,1,1,1\r\n"),
                                        (0, "$dj.prn", "930127,1,0\r\n"), (0, "NOTES.TXT", "x\r\n")]),
    }
    for name, seed in seeds.items():
        write("check_fuzz", name, seed)


def main():
    for target in ("quote_line_fuzz", "merge_fuzz", "records_fuzz", "run_fuzz", "check_fuzz"):
        shutil.rmtree(CORPUS / target, ignore_errors=True)
    quote_line_seeds()
    merge_seeds()
    records_seeds()
    run_seeds()
    check_seeds()


if __name__ == "__main__":
    main()
