#pragma once
// Texts and numbers that every layer shares.
// This file: the 80-character text.

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

// A text of at most 80 bytes: the size of one stored line. Positions are
// 1-based, as the record layouts count them; every operation that would make
// the text longer keeps its first 80 bytes. Bytes compare as unsigned values.
class Text80 {
 public:
  static constexpr int kCapacity = 80;

  Text80() = default;
  Text80(std::string_view text);                                       // NOLINT(google-explicit-constructor)
  Text80(const char* text) : Text80(std::string_view(text)) {}         // NOLINT
  Text80(const std::string& text) : Text80(std::string_view(text)) {}  // NOLINT

  int Length() const { return length_; }
  bool Empty() const { return length_ == 0; }
  std::string_view View() const { return {bytes_.data(), length_}; }
  std::string Str() const { return std::string(View()); }
  operator std::string_view() const { return View(); }  // NOLINT

  // The byte at pos, or '\0' when pos lies outside 1..Length().
  char At(int pos) const;
  // REQUIRES: 1 <= pos <= Length().
  void Set(int pos, char c);

  void Clear() { length_ = 0; }
  // Takes the first 80 bytes of text in place of the old content.
  inline void Assign(std::string_view text);
  void Append(std::string_view text);
  void Append(char c);
  // Inserts text before pos; pos past the end appends.
  void Insert(std::string_view text, int pos);
  // Removes up to count bytes from pos on; nothing when pos is outside the text.
  void Delete(int pos, int count);
  // Up to count bytes from pos on; empty when pos lies past the end.
  Text80 Copy(int pos, int count) const;
  // Bytes from pos to the end.
  Text80 From(int pos) const { return Copy(pos, kCapacity); }
  // 1-based position of the first occurrence of pattern, 0 when there is none.
  int Pos(std::string_view pattern) const;
  bool Contains(std::string_view pattern) const { return Pos(pattern) != 0; }

  friend bool operator==(const Text80& a, std::string_view b) { return a.View() == b; }
  friend std::strong_ordering operator<=>(const Text80& a, const Text80& b) {
    return CompareBytes(a.View(), b.View());
  }

  // Byte-wise comparison on unsigned values; a leading part is the smaller.
  static std::strong_ordering CompareBytes(std::string_view a, std::string_view b);

 private:
  unsigned char length_ = 0;
  std::array<char, kCapacity> bytes_{};
};

static_assert(sizeof(Text80) == 81, "one stored line is a block of 81 bytes");

inline void Text80::Assign(std::string_view text) {
  const size_t n = std::min<size_t>(text.size(), kCapacity);
  // Word by word and then byte by byte, front to back (so a part of this
  // text itself may be given): a line stored is read back at once, and reads
  // of the size and place of the writes before them are served from those
  // writes, where a library copy's wider, overlapping writes stall them.
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    std::memcpy(bytes_.data() + i, &word, 8);
  }
  for (; i < n; ++i) bytes_[i] = text[i];
  length_ = static_cast<unsigned char>(n);
}

Text80 operator+(const Text80& a, std::string_view b);

// The first 80 bytes of text with a to z turned into capitals.
Text80 UpperText(std::string_view text);
// The whole text with a to z turned into capitals (for paths, never cut).
std::string UpperString(std::string_view text);
