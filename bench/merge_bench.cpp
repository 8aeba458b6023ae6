// The final-stage merge of one history file beside its floor, reading and
// rewriting the same file once, the duplicate test with and without the key
// index, and the price repair that cleaning runs on every record.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cleaning/price_repair.h"
#include "history/line_table.h"
#include "history/merge.h"
#include "host/console.h"
#include "host/files.h"
#include "host/host.h"
#include "state/run_state.h"

namespace {

namespace fs = std::filesystem;

// The nth date key in date order, n from 0: trading days from 800101 on
// (28 a month, ten years); after them ten thousand keys a year from 1990 on,
// across 2000: six-digit keys have room for no more real days than a
// century holds, and a long file needs only distinct keys in date order.
std::string DateKey(int n) {
  char key[32];
  if (n < 3360) {
    std::snprintf(key, sizeof key, "%02d%02d%02d", 80 + n / 336, 1 + n / 28 % 12, 1 + n % 28);
  } else {
    std::snprintf(key, sizeof key, "%02d%04d", (90 + n / 10000) % 100, n % 10000);
  }
  return key;
}

std::string Record(int n) {
  return DateKey(n) + ",439.7000,440.1000,436.8000,438.2000," + std::to_string(45000 + n) + ",162000";
}

// The quote data of day n as the intake hands it over: MM/DD/YY and blanks.
std::string QuoteData(int n) {
  const std::string key = DateKey(n);
  std::string data;
  data.append(key, 2, 2).append("/").append(key, 4, 2).append("/").append(key, 0, 2);
  data.append("  439.700  440.100  436.800  438.200      45355        162000");
  return data;
}

// Records 0..count-1, in date order or shuffled.
std::string HistoryText(int count, bool sorted) {
  std::vector<int> days(count);
  for (int i = 0; i < count; ++i) days[i] = i;
  if (!sorted) std::shuffle(days.begin(), days.end(), std::mt19937(7));
  std::string text;
  for (int day : days) text += Record(day) + "\r\n";
  return text;
}

// A scratch folder for the run of this program, removed at exit.
const fs::path& ScratchDir() {
  static struct Scratch {
    fs::path path;
    Scratch() {
      std::string templ = (fs::temp_directory_path() / "korvane-bench-XXXXXX").string();
      if (::mkdtemp(templ.data()) == nullptr) std::abort();
      path = templ;
    }
    ~Scratch() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } scratch;
  return scratch.path;
}

void PutFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Console output goes to a string, emptied now and then, so that printing
// does not dominate.
struct QuietConsole {
  std::string sink;
  QuietConsole() { CaptureConsole(&sink); }
  ~QuietConsole() { ReleaseConsole(); }
  void Trim() {
    if (sink.size() > (1 << 20)) sink.clear();
  }
};

// MergeQuote on the last quote file: the quote is a new day. A clean file
// has it appended; an unsorted one is sorted and rewritten. The counter
// table_bytes is what the history table holds after the merge (its slots,
// its lines' blocks and its index), per record.
void MergeFinalStage(benchmark::State& bench, bool sorted) {
  const int count = static_cast<int>(bench.range(0));
  const std::string history = HistoryText(count, sorted);
  const fs::path file = ScratchDir() / "SP-H3.PRN";
  const std::string path = file.string();
  const Text80 quoteData = QuoteData(count);
  auto state = std::make_unique<RunState>();
  state->host = &ProcessHost();
  state->fileNumber = 1;
  state->fileCount = 1;
  state->currentSymbol = "SP";
  QuietConsole console;
  for (auto _ : bench) {
    bench.PauseTiming();
    PutFile(file, history);
    console.Trim();
    bench.ResumeTiming();
    MergeQuote(*state, path, quoteData, true);
  }
  bench.SetItemsProcessed(bench.iterations() * count);
  const LineTable& table = *state->historyLines;
  bench.counters["table_bytes"] = benchmark::Counter(static_cast<double>(HeldBytes(table)) / count);
}

// The same on a run with cleaning: every record of the file is repaired, and
// the file is rewritten.
void BM_MergeFinalCleaning(benchmark::State& bench) {
  const int count = static_cast<int>(bench.range(0));
  const std::string history = HistoryText(count, true);
  const fs::path file = ScratchDir() / "SP-H3.PRN";
  const std::string path = file.string();
  const Text80 quoteData = QuoteData(count);
  auto state = std::make_unique<RunState>();
  state->host = &ProcessHost();
  state->fileNumber = 1;
  state->fileCount = 1;
  state->clean = true;
  state->currentSymbol = "SP";
  QuietConsole console;
  for (auto _ : bench) {
    bench.PauseTiming();
    PutFile(file, history);
    console.Trim();
    bench.ResumeTiming();
    MergeQuote(*state, path, quoteData, true);
  }
  bench.SetItemsProcessed(bench.iterations() * count);
}

void BM_MergeFinalClean(benchmark::State& bench) { MergeFinalStage(bench, true); }
void BM_MergeFinalUnsorted(benchmark::State& bench) { MergeFinalStage(bench, false); }

// The floor: reading the file and writing it again, once.
void BM_ReadAndReplaceFloor(benchmark::State& bench) {
  const int count = static_cast<int>(bench.range(0));
  const fs::path file = ScratchDir() / "FLOOR.PRN";
  PutFile(file, HistoryText(count, true));
  const std::string path = file.string();
  for (auto _ : bench) {
    TextLines text = ReadTextLines(path);
    std::vector<std::string_view> lines;
    lines.reserve(text.lines.size());
    for (const Text80& line : text.lines) lines.push_back(line.View());
    ReplaceTextFile(path, lines);
  }
  bench.SetItemsProcessed(bench.iterations() * count);
}

// The plain copy floor: the file's bytes read and written to another file
// once, no line found, no fsync.
void BM_PlainCopyFloor(benchmark::State& bench) {
  const int count = static_cast<int>(bench.range(0));
  const fs::path file = ScratchDir() / "COPY.PRN";
  const fs::path copy = ScratchDir() / "COPY2.PRN";
  PutFile(file, HistoryText(count, true));
  std::string bytes;
  for (auto _ : bench) {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    bytes.resize(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::ofstream out(copy, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  bench.SetItemsProcessed(bench.iterations() * count);
}

// One record appended to each of 500 history files, then the appends made
// durable: arg 0 flushes each file (fdatasync), arg 1 the file system once
// (syncfs).
void BM_AppendAndFlush500(benchmark::State& bench) {
  SetFlushMethod(bench.range(0) == 0 ? FlushMethod::kEachFile : FlushMethod::kFileSystem);
  const fs::path dir = ScratchDir() / "flush";
  fs::create_directories(dir);
  std::vector<std::string> paths;
  for (int i = 0; i < 500; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "F%03d.PRN", i);
    paths.push_back((dir / name).string());
    PutFile(paths.back(), HistoryText(100, true));
  }
  int day = 100;
  for (auto _ : bench) {
    const std::string record = Record(day++);
    for (const std::string& path : paths) AppendTextLine(path, record);
    FlushAppendedFiles();
  }
  bench.SetItemsProcessed(bench.iterations() * 500);
  SetFlushMethod(FlushMethod::kFileSystem);
}

// Records of a random walk around 438 against one reference, their prices
// written as given.
std::vector<Text80> RepairRecords(const char* priceFormat, double scale) {
  std::mt19937 random(5);
  std::vector<Text80> records;
  double close = 438.2;
  for (int n = 0; n < 1024; ++n) {
    close += (static_cast<int>(random() % 201) - 100) / 100.0;
    const double p = close * scale;
    char prices[160];
    std::snprintf(prices, sizeof prices, priceFormat, p + 1.5, p + 1.9, p - 1.4, p);
    records.push_back(DateKey(n) + "," + prices + ",45355,162000");
  }
  return records;
}

// kind 0: prices already in four-decimal form; 1: as the quote files give
// them; 2: a hundred times too large.
void BM_RepairPrices(benchmark::State& bench) {
  const int kind = static_cast<int>(bench.range(0));
  const std::vector<Text80> records = kind == 0   ? RepairRecords("%.4f,%.4f,%.4f,%.4f", 1)
                                      : kind == 1 ? RepairRecords("%.3f,%.3f,%.3f,%.3f", 1)
                                                  : RepairRecords("%.2f,%.2f,%.2f,%.2f", 100);
  const Text80 reference = Record(0);
  auto state = std::make_unique<RunState>();
  state->host = &ProcessHost();
  state->currentSymbol = "SP";
  QuietConsole console;
  size_t i = 0;
  for (auto _ : bench) {
    benchmark::DoNotOptimize(RepairPrices(*state, records[i++ % records.size()], reference));
    if (i % records.size() == 0) console.Trim();
  }
  bench.SetItemsProcessed(bench.iterations());
}

// The straight scan the key index replaces.
bool ScanForKey(const LineTable& table, const Text80& line, int count) {
  const Text80 key = line.Copy(1, 6);
  for (int slot = 1; slot <= count; ++slot) {
    if (LineAt(table, slot).Copy(1, 6) == key.View()) return true;
  }
  return false;
}

// The lines of the table the duplicate test is timed on: a file of the size
// the table once held at most.
constexpr int kProbeLines = 3096;

// A table and probes, half of them days it holds, half new days. The
// days rise from slot to slot, as in a clean file, or come shuffled.
struct ProbeTable {
  std::unique_ptr<LineTable> table = std::make_unique<LineTable>();
  std::vector<Text80> probes;
  explicit ProbeTable(bool shuffled = false) {
    ClearLines(*table);
    std::vector<int> days(kProbeLines);
    for (int i = 0; i < kProbeLines; ++i) days[i] = i;
    if (shuffled) std::shuffle(days.begin(), days.end(), std::mt19937(7));
    for (int slot = 1; slot <= kProbeLines; ++slot) StoreLine(*table, slot, Record(days[slot - 1]));
    std::mt19937 random(11);
    for (int i = 0; i < 1024; ++i) probes.push_back(Record(static_cast<int>(random() % (2 * kProbeLines))));
  }
};

void BM_HasKeyIndexed(benchmark::State& bench) {
  ProbeTable t;
  size_t i = 0;
  for (auto _ : bench) {
    benchmark::DoNotOptimize(HasKey(*t.table, t.probes[i++ % t.probes.size()], kProbeLines, 1, 6));
  }
}

void BM_HasKeyIndexedShuffled(benchmark::State& bench) {
  ProbeTable t(/*shuffled=*/true);
  size_t i = 0;
  for (auto _ : bench) {
    benchmark::DoNotOptimize(HasKey(*t.table, t.probes[i++ % t.probes.size()], kProbeLines, 1, 6));
  }
}

void BM_HasKeyLinearScan(benchmark::State& bench) {
  ProbeTable t;
  size_t i = 0;
  for (auto _ : bench) {
    benchmark::DoNotOptimize(ScanForKey(*t.table, t.probes[i++ % t.probes.size()], kProbeLines));
  }
}

}  // namespace

BENCHMARK(BM_MergeFinalClean)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(3095)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MergeFinalUnsorted)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(3095)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainCopyFloor)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppendAndFlush500)->ArgName("syncfs")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeFinalCleaning)->Arg(100)->Arg(1000)->Arg(3095)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RepairPrices)->ArgName("kind")->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_ReadAndReplaceFloor)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(3096)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HasKeyIndexed);
BENCHMARK(BM_HasKeyIndexedShuffled);
BENCHMARK(BM_HasKeyLinearScan);

BENCHMARK_MAIN();
