/*
 * Edits and searches a text kept in a fixed array of 80 bytes with its length beside it. Growth
 * ends in Append or the constructor, and both cut to the room there is, so length_ stays within
 * 0..80. Bytes past length_ may be leftovers, which View() leaves out. Callers count from 1, so
 * methods subtract 1 to reach the array and Pos adds it back.
 */
#include "text/text80.h"

#include <algorithm>
#include <cstring>

Text80::Text80(std::string_view text) {
  length_ = static_cast<unsigned char>(std::min<size_t>(text.size(), kCapacity));
  if (length_ > 0) std::memcpy(bytes_.data(), text.data(), length_);
}

char Text80::At(int pos) const {
  if (pos < 1 || pos > length_) return '\0';
  return bytes_[pos - 1];
}

void Text80::Set(int pos, char c) {
  // A position outside the text is ignored, so Set can neither lengthen the text nor write past
  // it.
  if (pos >= 1 && pos <= length_) bytes_[pos - 1] = c;
}

void Text80::Append(std::string_view text) {
  size_t room = kCapacity - length_;
  size_t n = std::min(room, text.size());
  if (n == 0) return;
  std::memcpy(bytes_.data() + length_, text.data(), n);
  length_ = static_cast<unsigned char>(length_ + n);
}

void Text80::Append(char c) { Append(std::string_view(&c, 1)); }

void Text80::Insert(std::string_view text, int pos) {
  if (pos < 1) pos = 1;
  if (pos > length_) {
    Append(text);
    return;
  }
  // Joining in a separate string keeps text readable even when it is a view of this object's own
  // bytes. The constructor then cuts the result: 5 bytes inserted into a full text push out its
  // last 5.
  std::string joined;
  joined.reserve(length_ + text.size());
  joined.append(bytes_.data(), pos - 1);
  joined.append(text);
  joined.append(bytes_.data() + pos - 1, length_ - (pos - 1));
  *this = Text80(joined);
}

void Text80::Delete(int pos, int count) {
  if (pos < 1 || pos > length_ || count <= 0) return;
  int start = pos - 1;
  // Cut to what is left: Delete(4, 80) on 6 bytes gives start 3 and n 3, so nothing remains to
  // move.
  int n = std::min(count, length_ - start);
  std::memmove(bytes_.data() + start, bytes_.data() + start + n, length_ - start - n);
  length_ = static_cast<unsigned char>(length_ - n);
}

Text80 Text80::Copy(int pos, int count) const {
  if (pos < 1) pos = 1;
  if (pos > length_ || count <= 0) return Text80();
  int n = std::min(count, length_ - (pos - 1));
  return Text80(std::string_view(bytes_.data() + pos - 1, n));
}

int Text80::Pos(std::string_view pattern) const {
  // find would report an empty pattern at offset 0, which would come out as position 1.
  if (pattern.empty()) return 0;
  size_t found = View().find(pattern);
  return found == std::string_view::npos ? 0 : static_cast<int>(found) + 1;
}

std::strong_ordering Text80::CompareBytes(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);  // memcmp compares unsigned bytes
  if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.size() <=> b.size();
}

Text80 operator+(const Text80& a, std::string_view b) {
  Text80 result = a;
  result.Append(b);
  return result;
}

std::string UpperString(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

Text80 UpperText(std::string_view text) {
  return Text80(UpperString(text.substr(0, std::min<size_t>(text.size(), Text80::kCapacity))));
}
