// Placeholder bodies until the host file layer lands.
#include "run/files.h"

#include "run/console.h"
#include "run/run_end.h"

std::string_view ErrorMeaning(int) { return "error"; }
[[noreturn]] void RaiseRuntimeError(int error, std::string_view path) {
  WriteLine("Runtime error " + std::to_string(error) + ": " + std::string(ErrorMeaning(error)) + ": " + std::string(path));
  EndRun(error);
}
std::vector<std::string> FindFiles(std::string_view, int) { return {}; }
bool WildcardMatch(std::string_view, std::string_view) { return false; }
PathParts SplitPath(std::string_view) { return {}; }
bool IsSeparator(char c) { return c == '\\' || c == '/'; }
std::string ResolvePath(std::string_view path) { return std::string(path); }
bool FileExists(std::string_view) { return false; }
void RenameFile(std::string_view, std::string_view) {}
TextLines ReadTextLines(std::string_view) { return {}; }
void ReplaceTextFile(std::string_view, const std::vector<std::string_view>&) {}
void AppendTextLine(std::string_view, std::string_view) {}
void CreateEmptyFile(std::string_view) {}
void LockHistoryDirectory(std::string_view) {}
void ReleaseHistoryLock() {}
int32_t TotalFreeMemory() { return 1000000; }
int32_t LargestFreeBlock() { return 1000000; }
int CurrentYear() { return 2026; }
void RemovePendingTemporaryFile() {}
void InjectFileFault(FileOperation, int, int) {}
void ClearFileFaults() {}
void SetMemoryFigures(int32_t, int32_t) {}
