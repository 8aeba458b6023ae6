// korvane --check on a fresh history folder: files of any bytes under names
// that hold a symbol, folders and links that lead nowhere in a file's place.
// The findings of each file, their order, the closing count and the status
// are compared with the model's, and the folder must be left as it was.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_inputs.h"
#include "fuzz_support.h"
#include "host/files.h"
#include "host/host.h"
#include "model.h"
#include "run/run.h"

namespace fs = std::filesystem;

namespace {

// Every entry under root: its kind and its bytes (a link's target).
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    std::string name = fs::relative(it->path(), root).generic_string();
    fs::file_status status = fs::symlink_status(it->path(), ec);
    if (fs::is_symlink(status)) {
      tree[name] = "link " + fs::read_symlink(it->path(), ec).string();
    } else if (fs::is_directory(status)) {
      tree[name] = "folder";
    } else {
      tree[name] = "file " + ReadBytes(it->path());
    }
  }
  return tree;
}

bool ControlCharacter(std::string_view name) {
  return std::any_of(name.begin(), name.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; });
}

[[noreturn]] void Fail(const CheckInput& input, const std::string& console, const std::string& what,
                       const std::vector<std::string>& want) {
  fprintf(stderr, "check_fuzz: %s\nclock row %d\n", what.c_str(), input.clockRow);
  for (const CheckEntry& e : input.entries)
    fprintf(stderr, "entry kind %d [%s]: [%s]\n", static_cast<int>(e.kind), Shown(e.name).c_str(),
            Shown(e.content.substr(0, 600)).c_str());
  fprintf(stderr, "--- console ---\n%s\n--- the model's lines ---\n", console.c_str());
  for (const std::string& line : want) fprintf(stderr, "%s\n", line.c_str());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path startFolder = fs::current_path();
  CheckInput input = DecodeCheckInput(data, size);
  EmptyScratchDir();
  const fs::path root = ScratchDir() / "tree";
  const fs::path folder = root / "hist";
  fs::create_directories(folder);
  // What the folder holds, by host name: later entries of a name are dropped.
  std::map<std::string, const CheckEntry*> held;
  for (const CheckEntry& entry : input.entries) {
    if (!held.emplace(entry.name, &entry).second) continue;
    const fs::path path = folder / entry.name;
    std::error_code ec;
    switch (entry.kind) {
      case CheckEntryKind::kFile:
        WriteBytes(path, entry.content);
        break;
      case CheckEntryKind::kFolder:
        fs::create_directory(path, ec);
        break;
      case CheckEntryKind::kDanglingLink:
        fs::create_symlink("../nowhere", path, ec);
        break;
      case CheckEntryKind::kLinkToFile:
        WriteBytes(root / ("target-" + std::to_string(held.size())), entry.content);
        fs::create_symlink("../target-" + std::to_string(held.size()), path, ec);
        break;
    }
    if (ec) abort();
  }
  const auto before = Snapshot(root);

  const RunClock& clock = CheckClockTable[input.clockRow];
  SetClockDate(clock.year, clock.month, clock.day);
  model::SetClockYear(clock.year);
  if (chdir(root.c_str()) != 0) abort();
  int status;
  std::string console;
  {
    QuietConsole quiet;
    auto state = std::make_unique<RunState>();
    state->host = &ProcessHost();
    state->params = {"--check", "hist/"};
    status = RunKorvane(*state, ProcessHost());
    console = quiet.sink;
  }
  SetClockDate(0, 0, 0);
  if (chdir(startFolder.c_str()) != 0) abort();

  // The model: *.PRN entries but those the search passes over, in the order
  // of their names as shown, each with its findings.
  std::vector<std::pair<std::string, const CheckEntry*>> checked;
  for (const auto& [name, entry] : held) {
    if (name[0] == '.' || ControlCharacter(name) || !model::WildcardMatches("*.PRN", name)) continue;
    checked.emplace_back(model::Upper(name), entry);
  }
  std::stable_sort(checked.begin(), checked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> want;
  size_t records = 0, withFindings = 0;
  for (const auto& [upper, entry] : checked) {
    std::vector<std::string> findings;
    if (entry->kind == CheckEntryKind::kFolder || entry->kind == CheckEntryKind::kDanglingLink) {
      findings.push_back("   unreadable: access denied");
    } else {
      findings = model::CheckFindings(upper, entry->content);
      records += model::CheckRecords(upper, entry->content);
    }
    if (findings.empty()) continue;
    ++withFindings;
    want.push_back(Shown(upper));
    for (const std::string& f : findings) want.push_back(Shown(f));
  }
  auto counted = [](size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  want.push_back("Checked " + counted(checked.size(), "history file", "history files") + ", " +
                 counted(records, "record", "records") + ": " + counted(withFindings, "file", "files") +
                 " with findings.");

  // The console after the banner, which ends at its first empty line.
  std::vector<std::string> lines;
  for (size_t from = 0; from < console.size();) {
    size_t end = console.find('\n', from);
    if (end == std::string::npos) end = console.size();
    lines.push_back(console.substr(from, end - from));
    from = end + 1;
  }
  auto blank = std::find(lines.begin(), lines.end(), "");
  if (blank == lines.end()) Fail(input, console, "no banner", want);
  std::vector<std::string> got(blank + 1, lines.end());
  if (got != want) Fail(input, console, "findings are not the model's", want);
  if (status != (withFindings == 0 ? 0 : 1)) Fail(input, console, "status is not the findings'", want);
  if (Snapshot(root) != before) Fail(input, console, "--check changed the folder", want);
  return 0;
}
