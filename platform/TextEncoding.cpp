#include "platform/TextEncoding.h"

#include <algorithm>
#include <cstdint>

namespace platform {

namespace {

// Windows-1252 bytes 0x80..0x9F.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Decodes the UTF-8 character at `i` into `u` and moves `i` past it. False
// (with `i` moved one byte) for a malformed or overlong sequence; four-byte
// sequences lie outside Windows-1252 and count as malformed here.
bool DecodeUtf8(std::string_view s, size_t& i, char32_t& u) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  if (c < 0x80) {
    u = c;
    n = 1;
  } else if ((c & 0xE0) == 0xC0) {
    u = c & 0x1F;
    n = 2;
  } else if ((c & 0xF0) == 0xE0) {
    u = c & 0x0F;
    n = 3;
  } else {
    ++i;
    return false;
  }
  if (i + n > s.size()) {
    ++i;
    return false;
  }
  for (size_t k = 1; k < n; ++k) {
    const unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return false;
    }
    u = (u << 6) | (cc & 0x3F);
  }
  i += n;
  return !((n == 2 && u < 0x80) || (n == 3 && u < 0x800));
}

// The Windows-1252 byte of `u`, or false when there is none.
bool ToCp1252(char32_t u, char& byte) {
  if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) {
    byte = static_cast<char>(u);
    return true;
  }
  const auto* end = kCp1252High + 32;
  const auto* hit = std::find(kCp1252High, end, static_cast<char16_t>(u));
  if (u > 0xFFFF || hit == end) return false;
  byte = static_cast<char>(0x80 + (hit - kCp1252High));
  return true;
}

}  // namespace

std::string Cp1252ToUtf8(std::string_view text) {
  // ASCII reads the same in both: the run before the first high byte (a
  // whole path, mostly; every lock asks for the journal's) goes in at once.
  size_t ascii = 0;
  while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
  std::string out(text.substr(0, ascii));
  if (ascii == text.size()) return out;
  out.reserve(text.size() + 2 * (text.size() - ascii));
  for (unsigned char c : text.substr(ascii)) {
    const char32_t u = (c >= 0x80 && c <= 0x9F) ? kCp1252High[c - 0x80] : c;
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

bool Utf8ToCp1252(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t u;
    char byte;
    if (!DecodeUtf8(text, i, u) || !ToCp1252(u, byte)) return false;
    out += byte;
  }
  return true;
}

std::string Utf8ToCp1252Lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t u;
    char byte;
    out += DecodeUtf8(text, i, u) && ToCp1252(u, byte) ? byte : '?';
  }
  return out;
}

}  // namespace platform
