#include "catalogue/catalogue_line.h"

#include "catalogue/description_tables.h"

namespace {

// The file name without its directory (either separator) and cut before its
// first ".", so a "." in a directory name does not shorten it.
Text80 BaseName(std::string_view fileName) {
  size_t slash = fileName.find_last_of("\\/");
  if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
  size_t dot = fileName.find('.');
  if (dot != std::string_view::npos) fileName = fileName.substr(0, dot);
  return Text80(fileName);
}

// The key of an index entry: its text before the first blank.
std::string_view IndexKey(std::string_view entry) { return entry.substr(0, entry.find(' ')); }

Text80 DescribeIndex(const Text80& baseName) {
  const char* found = nullptr;
  for (const char* entry : IndexDescriptionTable) {
    if (IndexKey(entry) == baseName.View()) found = entry;
  }
  if (found != nullptr) return Text80(" ") + found;
  return Text80(" (Indx) ") + baseName.View();
}

// The digit the month labels of "this year" carry: the year of the run's
// futures quotes, or the current year when no futures quote was named.
char RunYearDigit(const RunState& state) {
  return state.yearDigit != '\0' ? state.yearDigit : state.currentYear2.At(2);
}

// Eight characters: sort code, "(", month, year digit, ")"; the sort code is
// raised by two for another year so that the run's year comes first.
// workingName starts at the month code; a name too short to hold a month code
// and a year digit gets "99Month?", its missing digit counted as another year.
Text80 LabelOfMonth(const RunState& state, const Text80& workingName) {
  Text80 label;
  char monthCode = workingName.At(1);
  for (const MonthLabel& entry : MonthLabelTable) {
    if (workingName.Length() >= 2 && entry.monthCode == monthCode) {
      label = Text80(entry.labelStart);
      label.Append(workingName.At(2));
      label.Append(')');
    }
  }
  if (label.Empty()) label = Text80("99Month?");
  bool otherYear = workingName.Length() < 2 || workingName.At(2) != RunYearDigit(state);
  if (otherYear) label.Set(1, static_cast<char>(label.At(1) + 2));
  return label;
}

}  // namespace

Text80 DescribeHistoryFile(const RunState& state, std::string_view fileName) {
  Text80 baseName = BaseName(fileName);
  if (state.indexMode) return DescribeIndex(baseName);

  Text80 description;
  Text80 workingName;
  if (baseName.Length() == 4) {
    for (const GrainDescription& grain : GrainDescriptions) {
      if (grain.letter == baseName.At(1)) description = Text80(grain.description);
    }
    workingName = baseName.From(3);
  } else {
    Text80 code = baseName.Copy(1, 2);
    bool matched = false;
    for (const char* entry : FuturesDescriptionTable) {
      Text80 text(entry);
      if (text.Copy(1, 2) == code.View()) {
        description = text.Copy(6, 40);
        matched = true;
      }
    }
    if (!matched) description = Text80("<Unknown: ") + code.View() + ">";
    workingName = baseName.From(4);
  }

  // The extra blank puts the last character of four- and five-character
  // names in one column.
  Text80 line(" ");
  if (baseName.Length() <= 4) line.Append(' ');
  line.Append(baseName.View());
  line.Append("     ");
  line.Append(description.View());
  line.Append(' ');
  line.Append(LabelOfMonth(state, workingName).View());
  return line;
}
