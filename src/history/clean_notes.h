#pragma once

// Notes of clean history files, kept from one run to the next in
// .korvane/clean of the history folder, so that the final stage of the
// everyday run appends a new day without reading the file again.
//
// A file is noted when a run leaves it so that the final stage would append
// to it: its records' keys strictly rising, no blank in a record, no Ctrl-Z,
// no byte-order mark, no line longer than 80 characters, its data ending
// with a line end (and a note never stands in for a file to be rewritten).
// The note holds the file's identity, size, modification and change times
// as the run's own change (or read) left them, its record count, its last
// record's key and the price repair's reference (its first record). A
// later run trusts a note only when the file is in exactly that state and its
// change time lies more than the file times' step before the notes were
// written: a change after that cannot leave the same change time. Anything
// else (no note, any mismatch, a damaged notes file, -o, -c, a key before the
// last one) is met by reading the file as ever. The result is the same either
// way, byte for byte.

#include <cstdint>
#include <string>
#include <string_view>

#include "history/line_table.h"
#include "host/host.h"
#include "text/text80.h"

// What a note says of its file.
struct CleanNote {
  FileState state;
  int32_t records = 0;
  Text80 lastKey;    // the key of the last record (its first six bytes)
  Text80 reference;  // the price repair's reference for the next quote
};

// Starts a run's use of the notes of historyDir (as the program names it).
// A run that may not change anything (a dry run) passes keep = false, before
// its overlay stands in for the folder: it reads the folder's notes and
// writes none.
void BeginCleanNotes(Host& host, std::string_view historyDir, bool keep);
// Writes what the run noted, when it noted anything, and ends its use.
void SaveCleanNotes();
// Drops every note of historyDir: an undo puts files back.
void DropCleanNotes(Host& host, std::string_view historyDir);
// The journal's own links to the history files (made at its start where it
// links them all, removed with an old run's folder) move their change times
// and nothing else: a note that holds just before is carried over to the
// times just after.
void CleanNotesBeforeOwnLinks();
void CleanNotesAfterOwnLinks();

// The notes that one merge of a quote into one history file uses and leaves.
class CleanFileNotes {
 public:
  // Looks the file up when the merge may use a note (no -o, no -c): a note
  // is found only when the file is as noted and record's key is not before
  // its last record's.
  CleanFileNotes(std::string_view historyPath, const Text80& record, bool mayUse, LineTable& table);
  // Whether the final stage may take the note in place of reading the file.
  // (The one more record must fit the table as reading would fill it.)
  bool known() const { return found_ && note_.records < LineTable::kMaxLines; }
  // Puts the table as reading the file would leave it for the record's test
  // (its last key in slot 1) and gives the reference; returns the count.
  int StartFromNote(LineTable& table, Text80* reference);
  // After the file was read whole: what it was, and the reference as the
  // reading left it (the first record; empty when there is none).
  void Read(const TextLineReader& reader, const Text80& reference);
  // After the merge: how it left the file (rewritten from the table,
  // appended the record, or left alone), and whether the table's keys still
  // rise with nothing made unclean.
  enum class Outcome { kRewritten, kAppended, kUnchanged };
  void Finish(Outcome outcome, const LineTable& table, int count, const Text80& record, bool clean);
  // The merge left the file without a change of its own it could note (a
  // rewrite given up, the file skipped): any note of it goes.
  void Drop();

 private:
  std::string name_;
  bool found_ = false;
  bool after_ = false;  // the record's key follows the last record's
  CleanNote note_;
  bool read_ = false;
  FileState readState_;
  bool readWhole_ = false;      // no read error, no Ctrl-Z, no byte-order mark, a line end last
  bool byteOrderMark_ = false;  // the file read began with one
  Text80 reference_;
};

// Test seams: the notes are neither used nor written while off; the number
// of merges that took a note in place of reading, since the last reset.
void SetCleanNotesEnabled(bool enabled);
int CleanNotesTaken();
void ResetCleanNotesTaken();
