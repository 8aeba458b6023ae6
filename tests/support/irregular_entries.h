#pragma once

// Entries that stand where a history or quote file belongs but are no
// regular file, made for a test, and a picture of a folder to see that none
// of them was changed, followed or replaced.

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

enum class IrregularEntry {
  kDirectory,
  kFifo,
  kSocket,
  kDevice,  // a null device of the test's own
  kDanglingLink,
  kLinkLoop,
  kLinkToFifo,  // the link's target lies in the outside folder
  kLinkToDirectory,
  kLinkToDevice,
};

struct IrregularEntryCase {
  const char* name;
  IrregularEntry kind;
};

// Every kind but the device nodes, which need a host that lets the test make
// them; and those two on their own.
std::vector<IrregularEntryCase> IrregularEntriesAnyHostAllows();
std::vector<IrregularEntryCase> DeviceEntries();

// Makes kind at path; links lead into outside, which is made when missing.
// Empty on success, else why this host does not allow it.
std::string MakeIrregularEntry(IrregularEntry kind, const std::filesystem::path& path,
                               const std::filesystem::path& outside);

// Every entry under dir with its type and what identifies it (a file's bytes,
// a link's target, a device's number), one per line, in name order.
std::string DescribeTree(const std::filesystem::path& dir);

}  // namespace testing_support
