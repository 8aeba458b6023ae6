#pragma once

// Scratch folders, a quiet console and the host's line rules, shared by the
// fuzz targets.

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "host/console.h"

// A scratch folder for one fuzzing process, emptied between inputs. Under
// /dev/shm where there is one: whole-file replacement fsyncs every file, and
// on a memory file system that costs nothing.
inline const std::filesystem::path& ScratchDir() {
  // Never destroyed: the exit handler below still needs it.
  static const std::filesystem::path* dir = [] {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    std::string templ = (base / "korvane-fuzz-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) abort();
    // Removed when the process ends normally; libFuzzer's fork mode starts
    // many processes, each with a folder of its own.
    atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(*dir, ignored);
    });
    return new std::filesystem::path(templ);
  }();
  return *dir;
}

// A text as the console shows it: a control byte as ^ and its letter, a
// byte above 127 as \xNN (lower-case hex), every other byte as it is.
inline std::string Shown(std::string_view text) {
  std::string out;
  for (char c : text) {
    const unsigned u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) {
      out += '^';
      out += static_cast<char>(u ^ 0x40);
    } else if (u > 127) {
      const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

inline void EmptyScratchDir() {
  std::error_code ec;
  for (auto& entry : std::filesystem::directory_iterator(ScratchDir(), ec)) {
    std::filesystem::remove_all(entry.path(), ec);
  }
}

inline void WriteBytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) abort();
}

inline void WriteScratchFile(const std::string& name, std::string_view bytes) {
  WriteBytes(ScratchDir() / name, bytes);
}

inline std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lines a history file holds, read as the host reads text: a line ends at
// CR (an LF right after it belongs to it) or at a lone LF, only its first 80
// bytes count, and a Ctrl-Z ends the data.
inline std::vector<std::string> SplitTextLines(std::string_view bytes) {
  std::vector<std::string> lines;
  size_t end = bytes.find('\x1a');
  if (end != std::string_view::npos) bytes = bytes.substr(0, end);
  size_t at = 0;
  while (at < bytes.size()) {
    size_t stop = bytes.find_first_of("\r\n", at);
    if (stop == std::string_view::npos) stop = bytes.size();
    lines.emplace_back(bytes.substr(at, std::min<size_t>(stop - at, 80)));
    if (stop == bytes.size()) break;
    at = stop + 1;
    if (bytes[stop] == '\r' && at < bytes.size() && bytes[at] == '\n') ++at;
  }
  return lines;
}

// Console output goes to a sink that is dropped after each input; keys come
// from the script, then every question takes its end-of-input answer.
struct QuietConsole {
  std::string sink;
  explicit QuietConsole(std::string_view keys = {}) { CaptureConsole(&sink, keys); }
  ~QuietConsole() { ReleaseConsole(); }
  QuietConsole(const QuietConsole&) = delete;
  QuietConsole& operator=(const QuietConsole&) = delete;
};
