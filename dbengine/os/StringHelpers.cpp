// String, buffer and path helpers. Destination buffers are written through a
// bounded writer that stops one byte before the capacity and always leaves a
// terminator; the caller learns of a cut from the result.
#include "dbengine/os/StringHelpers.h"

#include <cstring>

#include "dbengine/os/OsLayer.h"
#include "dbengine/os/OsLocale.h"
#include "platform/TrimBlanks.h"

namespace ostrak {

namespace {

// Provides the engine's text and path manipulation in two families. The routines that return a
// std::string through `result` finish the new text before they assign it, so `result` may be the
// very string the input views. The zero-terminated ones edit in place or fill a caller's buffer
// through BoundedWriter. Positions count from 1, with 0 for not found. The path routines build on
// each other: single-delimiter removal is repeated to strip runs, and extension handling rests on
// ExtensionPos.
constexpr char kPathDelimiter = OsPathDelimiterChar;

bool IsPathDelimiter(char c) { return c == '/' || c == '\\'; }

// The runtime's substring copy: a start below 1 counts as 1, the count is
// clipped to the text, and a non-positive count gives an empty text.
std::string Copy(std::string_view s, int start, int count) {
  const int64_t len = static_cast<int64_t>(s.size());
  int64_t index = start < 1 ? 0 : static_cast<int64_t>(start) - 1;
  if (index >= len || count <= 0) return std::string();
  // The subtraction is done in 64 bits, so a huge count cannot overflow: Copy("abcde", 4, 100) has
  // index 3, clips the count to 2 and gives "de".
  const int64_t n = count < len - index ? count : len - index;
  return std::string(s.substr(static_cast<size_t>(index), static_cast<size_t>(n)));
}

// Position of the extension mark: the last "." after the last delimiter, or npos.
size_t ExtensionPos(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return dot;
  const size_t delim = name.find_last_of("/\\");
  // A dot before the last delimiter belongs to a folder: "a.b/c" has no extension, while "a/b.c"
  // has one at position 3.
  if (delim != std::string_view::npos && delim > dot) return std::string_view::npos;
  return dot;
}

// Writes into a destination of fixed capacity, keeping room for the terminator.
class BoundedWriter {
 public:
  BoundedWriter(char* dst, size_t capacity) : dst_(dst), capacity_(capacity) {}
  void Put(const char* p, size_t n) {
    // Comparing before subtracting keeps the unsigned arithmetic from wrapping at capacity 0. With
    // capacity 5 and 3 bytes written, 1 byte of room is left and the last stays for the
    // terminator.
    const size_t room = capacity_ > len_ + 1 ? capacity_ - len_ - 1 : 0;
    const size_t k = n < room ? n : room;
    if (k) std::memmove(dst_ + len_, p, k);
    len_ += k;
    // A cut fills the room completely, so later calls add nothing and the buffer holds an unbroken
    // prefix of the full text.
    if (k < n) cut_ = true;
  }
  // Terminates; false when anything was cut or nothing could be written.
  bool Finish() {
    if (capacity_ == 0) return false;
    dst_[len_] = '\0';
    return !cut_;
  }

 private:
  char* dst_;
  size_t capacity_;
  size_t len_ = 0;
  bool cut_ = false;
};

}  // namespace

void ExtractToken(std::string& s, std::string_view delimiter, std::string& token) {
  // An empty delimiter counts as not found, so the whole text becomes the token and `s` ends
  // empty; otherwise a search for it would match at 0 and never consume anything.
  const size_t pos = delimiter.empty() ? std::string::npos : s.find(delimiter);
  if (pos == std::string::npos) {
    std::string all = std::move(s);
    s.clear();
    token = std::move(all);
    return;
  }
  std::string head = s.substr(0, pos);
  s.erase(0, pos + delimiter.size());
  // Assigned last, after `s` has been shortened. For "a,b" and "," the token is "a" and `s` keeps
  // "b".
  token = std::move(head);
}

void SplitToStrings(std::string_view text, std::string_view delimiter,
                    std::vector<std::string>& list) {
  list.clear();
  std::string rest(text), token;
  // Stops once nothing is left, so a trailing delimiter adds no empty item, though leading and
  // doubled ones do: ",a,,b," gives "", "a", "", "b". An empty text gives an empty list.
  while (!rest.empty()) {
    ExtractToken(rest, delimiter, token);
    list.push_back(token);
  }
}

void CharSetToStr(const CharSet& set, std::string& s) {
  s.clear();
  // Starts at 1, so a zero byte in the set is left out of the text. Characters come out in
  // ascending byte order, without duplicates.
  for (int c = 1; c < 256; ++c)
    if (set[c >> 3] & (1u << (c & 7))) s.push_back(static_cast<char>(c));
}

void StrToCharSet(std::string_view s, CharSet& set) {
  set.fill(0);
  for (char ch : s) {
    const auto c = static_cast<uint8_t>(ch);
    // Eight characters share a byte, lowest bit first: "A" (65) is bit 1 of byte 8. The cast to
    // uint8_t above keeps characters from 0x80 up from giving a negative index.
    set[c >> 3] = static_cast<uint8_t>(set[c >> 3] | (1u << (c & 7)));
  }
}

void PadLeft(std::string_view s, int length, char ch, std::string& result) {
  // Signed 64-bit, so a text longer than `length` gives a negative pad and is kept whole. "42" to
  // length 5 with "0" gets 3 and becomes "00042".
  const int64_t pad = static_cast<int64_t>(length) - static_cast<int64_t>(s.size());
  std::string r(pad > 0 ? static_cast<size_t>(pad) : 0, ch);
  r.append(s);
  result = std::move(r);
}

void ReplicateStr(std::string_view s, int n, std::string& result) {
  std::string r;
  for (int i = 0; i < n; ++i) r.append(s);
  result = std::move(r);
}

void LeftStr(std::string_view s, int n, std::string& result) { result = Copy(s, 1, n); }

void RightStr(std::string_view s, int n, std::string& result) {
  // For "abcde" and 3 the start is 3, giving "cde". For 9 it is -3, which is raised to 1 below and
  // gives the whole text; a count of 0 or less ends empty in Copy.
  const int64_t start = static_cast<int64_t>(s.size()) - n + 1;
  result = Copy(s, start < 1 ? 1 : static_cast<int>(start), n);
}

void MidStr(std::string_view s, int start, int count, std::string& result) {
  result = Copy(s, start, count);
}

int SubStrPos(std::string_view sub, std::string_view s) {
  // A search for an empty text would match at the start and report 1.
  if (sub.empty()) return 0;
  const size_t p = s.find(sub);
  return p == std::string_view::npos ? 0 : static_cast<int>(p) + 1;
}

int LastPos(std::string_view sub, std::string_view s) {
  if (sub.empty()) return 0;
  const size_t p = s.rfind(sub);
  return p == std::string_view::npos ? 0 : static_cast<int>(p) + 1;
}

void RemoveLineBreaks(std::string_view s, std::string& result) {
  std::string r;
  r.reserve(s.size());
  for (char c : s)
    if (c != '\r' && c != '\n') r.push_back(c);
  result = std::move(r);
}

void UndoubleQuoteChars(char quote, std::string_view s, std::string& result) {
  // Any `quote` other than the two quote characters selects both kinds. A pair must still be two
  // of the same kind.
  const bool both = quote != '"' && quote != '\'';
  auto isQuote = [&](char c) { return both ? (c == '"' || c == '\'') : c == quote; };
  std::string r(s);
  for (ptrdiff_t i = static_cast<ptrdiff_t>(r.size()) - 1; i >= 1;) {
    if (r[i] == r[i - 1] && isQuote(r[i])) {
      r.erase(static_cast<size_t>(i), 1);
      // Skips the quote that was kept, so it cannot pair again with the one before it. Scanning
      // from the end, four quotes become two, and three also become two.
      i -= 2;
    } else {
      --i;
    }
  }
  result = std::move(r);
}

void StrTrimLeftChar(char* p, char ch) {
  // The loop below relies on `ch` not being zero: the terminator then stops it, even when the
  // whole text is made of `ch`.
  if (p == nullptr || ch == '\0') return;
  size_t k = 0;
  while (p[k] == ch) ++k;
  // The regions overlap, hence memmove; the extra byte carries the terminator along.
  if (k) std::memmove(p, p + k, std::strlen(p + k) + 1);
}

void StrTrimRightChar(char* p, char ch) {
  if (p == nullptr || ch == '\0') return;
  size_t n = std::strlen(p);
  while (n > 0 && p[n - 1] == ch) p[--n] = '\0';
}

void StrTrimChar(char* p, char ch) {
  // Right side first: a text made only of `ch` is then already empty, and the left trim has less
  // to move.
  StrTrimRightChar(p, ch);
  StrTrimLeftChar(p, ch);
}

bool StrLeft(const char* src, int n, char* dst, size_t dstCapacity) {
  BoundedWriter w(dst, dstCapacity);
  // strnlen looks at no more than `n` bytes, so `src` needs no terminator within them. A count of
  // 0 or less gives an empty text.
  const size_t want = n > 0 ? strnlen(src, static_cast<size_t>(n)) : 0;
  w.Put(src, want);
  return w.Finish();
}

bool StrRight(const char* src, int n, char* dst, size_t dstCapacity) {
  BoundedWriter w(dst, dstCapacity);
  const size_t len = std::strlen(src);
  // A count above the text's length writes nothing and leaves an empty text, where RightStr would
  // give the whole one.
  if (n > 0 && static_cast<size_t>(n) <= len) w.Put(src + len - static_cast<size_t>(n), static_cast<size_t>(n));
  return w.Finish();
}

bool StrRepeat(const char* s, int n, char* dst, size_t dstCapacity) {
  BoundedWriter w(dst, dstCapacity);
  const size_t len = std::strlen(s);
  // Counts below 2 still write the text once, where ReplicateStr gives an empty text for 0 or
  // less.
  const int times = n < 2 ? 1 : n;
  for (int i = 0; i < times; ++i) w.Put(s, len);
  return w.Finish();
}

int StrPosIndex(const char* sub, const char* s) {
  if (*sub == '\0') return 0;
  const char* p = std::strstr(s, sub);
  return p ? static_cast<int>(p - s) + 1 : 0;
}

int StrCountOccurrences(const char* sub, const char* s) {
  const size_t len = std::strlen(sub);
  if (len == 0) return 0;
  int count = 0;
  // Resumes behind each match, so matches do not overlap: "aa" occurs once in "aaa".
  for (const char* p = std::strstr(s, sub); p; p = std::strstr(p + len, sub)) ++count;
  return count;
}

size_t StrReplacedLength(const char* oldText, const char* newText, const char* s) {
  const size_t len = std::strlen(s);
  if (*oldText == '\0' || std::strcmp(oldText, newText) == 0) return len;
  const size_t count = static_cast<size_t>(StrCountOccurrences(oldText, s));
  // Removing before adding keeps the unsigned value from wrapping, as the matches all lie within
  // `s`. Replacing "ab" with "xyz" in "abcab" gives 5 - 4 + 6 = 7; the buffer for StrReplaceAll
  // needs one more byte for the terminator.
  return len - count * std::strlen(oldText) + count * std::strlen(newText);
}

bool StrReplaceAll(const char* oldText, const char* newText, const char* src, char* dst,
                   size_t dstCapacity) {
  BoundedWriter w(dst, dstCapacity);
  const size_t oldLen = std::strlen(oldText), newLen = std::strlen(newText);
  // The same shortcut as in StrReplacedLength, so length and output agree. An empty `oldText` must
  // not reach the loop, where it would match forever without advancing.
  if (oldLen == 0 || std::strcmp(oldText, newText) == 0) {
    w.Put(src, std::strlen(src));
    return w.Finish();
  }
  const char* p = src;
  for (const char* hit = std::strstr(p, oldText); hit; hit = std::strstr(p, oldText)) {
    w.Put(p, static_cast<size_t>(hit - p));
    w.Put(newText, newLen);
    // The search goes on in the source behind the match, so inserted text is never searched:
    // replacing "a" with "aa" ends.
    p = hit + oldLen;
  }
  w.Put(p, std::strlen(p));
  return w.Finish();
}

void NormalizePathDelimiters(std::string_view path, std::string& result) {
  std::string r(path);
  for (char& c : r)
    if (c == '\\') c = kPathDelimiter;
  result = std::move(r);
}

void IncludeTrailingPathDelimiter(std::string_view path, std::string& result) {
  std::string r(platform::TrimBlanks(path));
  // An empty path stays empty; adding a delimiter would turn it into the root folder.
  if (!r.empty() && !IsPathDelimiter(r.back())) r.push_back(kPathDelimiter);
  result = std::move(r);
}

void RemoveTrailingPathDelimiter(std::string_view path, std::string& result) {
  std::string_view t = platform::TrimBlanks(path);
  if (!t.empty() && IsPathDelimiter(t.back())) t.remove_suffix(1);
  result = std::string(t);
}

void RemoveLeadingPathDelimiter(std::string_view path, std::string& result) {
  std::string_view t = platform::TrimBlanks(path);
  if (!t.empty() && IsPathDelimiter(t.front())) t.remove_prefix(1);
  result = std::string(t);
}

void RemoveTrailingPathDelimiters(std::string_view path, std::string& result) {
  std::string r;
  RemoveTrailingPathDelimiter(path, r);
  while (!r.empty() && IsPathDelimiter(r.back())) RemoveTrailingPathDelimiter(std::string(r), r);
  result = std::move(r);
}

void RemoveLeadingPathDelimiters(std::string_view path, std::string& result) {
  std::string r;
  RemoveLeadingPathDelimiter(path, r);
  while (!r.empty() && IsPathDelimiter(r.front())) RemoveLeadingPathDelimiter(std::string(r), r);
  result = std::move(r);
}

void TrimPathDelimiters(std::string_view path, std::string& result) {
  std::string r;
  RemoveLeadingPathDelimiters(path, r);
  RemoveTrailingPathDelimiters(std::string(r), result);
}

void RemoveFileExt(std::string_view name, std::string_view ext, std::string& result) {
  const size_t dot = ExtensionPos(name);
  // `ext` is compared with its dot and ignoring case: ".dat" strips "t.DAT", "dat" does not. An
  // empty `ext` strips whatever extension there is.
  if (dot != std::string_view::npos &&
      (ext.empty() || CompareTextIgnoreCase(ext, name.substr(dot)) == 0))
    result = std::string(name.substr(0, dot));
  else
    result = std::string(name);
}

void AppendFileExt(std::string_view name, std::string_view expectedExt, std::string_view newExt,
                   std::string& result) {
  const std::string_view t = platform::TrimBlanks(name);
  size_t dot = ExtensionPos(t);
  if (dot == std::string_view::npos) dot = t.size();
  std::string r(t);
  // The old extension goes only when it is the expected one. With ".dat" expected and ".idx" new,
  // "t.dat" becomes "t.idx", but "t.old" becomes "t.old.idx".
  if (CompareTextIgnoreCase(t.substr(dot), expectedExt) == 0) r.resize(dot);
  r.append(newExt);
  result = std::move(r);
}

void ExtractBaseFileName(std::string_view name, std::string_view ext, std::string& result) {
  // A colon ends the folder part too, so "c:t.dat" gives "t.dat" before the extension is
  // considered.
  const size_t cut = name.find_last_of("/\\:");
  const std::string_view base = cut == std::string_view::npos ? name : name.substr(cut + 1);
  RemoveFileExt(std::string(base), ext, result);
}

bool ContainsPath(std::string_view name) {
  if (name.find_first_of(":/\\") != std::string_view::npos) return true;
  const size_t dot = name.find('.');
  return dot != std::string_view::npos && dot + 1 < name.size() && IsPathDelimiter(name[dot + 1]);
}

// TrimPathDelimiters' steps on views of the name: asked several times per
// statement, the answer needs no copies.
bool IsMemoryDatabaseName(std::string_view name) {
  const auto leading = [](std::string_view t) {
    t = platform::TrimBlanks(t);
    if (!t.empty() && IsPathDelimiter(t.front())) t.remove_prefix(1);
    return t;
  };
  const auto trailing = [](std::string_view t) {
    t = platform::TrimBlanks(t);
    if (!t.empty() && IsPathDelimiter(t.back())) t.remove_suffix(1);
    return t;
  };
  // "//Memory/" loses one leading delimiter here and the next in the loop, then the trailing one,
  // and "Memory" matches in any case. The views point into `name`, so nothing may outlive it.
  std::string_view t = leading(name);
  while (!t.empty() && IsPathDelimiter(t.front())) t = leading(t);
  t = trailing(t);
  while (!t.empty() && IsPathDelimiter(t.back())) t = trailing(t);
  return CompareTextIgnoreCase(t, "Memory") == 0;
}

}  // namespace ostrak
