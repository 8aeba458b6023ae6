#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "run/console.h"

// A scratch folder for one fuzzing process, emptied between inputs.
inline const std::filesystem::path& ScratchDir() {
  static const std::filesystem::path dir = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "korvane-fuzz-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) abort();
    return std::filesystem::path(templ);
  }();
  return dir;
}

inline void EmptyScratchDir() {
  std::error_code ec;
  for (auto& entry : std::filesystem::directory_iterator(ScratchDir(), ec)) {
    std::filesystem::remove_all(entry.path(), ec);
  }
}

inline void WriteScratchFile(const std::string& name, const std::string& bytes) {
  std::ofstream out(ScratchDir() / name, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Console output goes to a sink that is dropped after each input; no keys are
// waiting, so every question takes its end-of-input answer.
struct QuietConsole {
  std::string sink;
  QuietConsole() { CaptureConsole(&sink); }
  ~QuietConsole() { ReleaseConsole(); }
};
