// P3Texts: see P3Texts.h for what it keeps and its invariants.
#include "decoders/P3Texts.h"

#include <cinttypes>
#include <cstdio>

#include "platform/DateTime.h"

namespace decoders {

namespace {

// The hardware-address tail of field 0x81: its first three bytes, printed
// third first. Missing bytes are 0.
void MacTail(const P3Record& r, unsigned out[3]) {
  out[0] = out[1] = out[2] = 0;
  const P3Field* f = r.Find(0x81);
  if (!f) return;
  // The second bound keeps a short field from being read past its end. Value bytes 11 22 33 (hex)
  // give out = 33 22 11; with only 11 22, out[0] stays 0.
  for (uint32_t i = 0; i < 3 && i < f->length; ++i) out[2 - i] = r.Bytes()[f->offset + i];
}

// An address field printed with its fourth byte of arrival first.
std::string Address(const P3Record& r, uint8_t tag) {
  // Number reads little-endian, so the first byte to arrive ends up lowest: bytes 01 00 A8 C0
  // (hex) make 0xC0A80001 and print 192.168.0.1. An absent field prints 0.0.0.0.
  const uint32_t v = static_cast<uint32_t>(r.NumberOr(tag, 0));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", (v >> 24) & 0xFF, (v >> 16) & 0xFF, (v >> 8) & 0xFF,
                v & 0xFF);
  return buf;
}

std::string Printf(const char* fmt, auto... args) {
  // A first pass without a buffer measures the text, so its length has no fixed limit; the second
  // pass writes it. The extra byte holds the NUL that snprintf appends and is cut off again
  // afterwards.
  const int n = std::snprintf(nullptr, 0, fmt, args...);
  if (n <= 0) return std::string();
  std::string s(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(s.data(), s.size(), fmt, args...);
  s.resize(static_cast<size_t>(n));
  return s;
}

std::string MacPrefix(const P3Record& r) {
  unsigned mac[3];
  MacTail(r, mac);
  return Printf("MAC: 00-04-B7-%02X-%02X-%02X; ", mac[0], mac[1], mac[2]);
}

}  // namespace

std::string P3ShortDate(uint64_t seconds) {
  // The division drops the time of day: 86399 is still 01/01/1970, 86400 is 02/01/1970.
  const platform::CivilDate d = platform::CivilOfDayNumber(static_cast<int64_t>(seconds / 86400) +
                                                           platform::kUnixEpochDayNumber);
  return Printf("%02d/%02d/%04" PRId64, d.day, d.month, d.year);
}

std::string FormatP3VersionInfo(const P3Record& r) {
  // The temporary strings behind c_str() live until the whole return expression is evaluated, so
  // the pointers hold through Printf.
  return Printf("0x%" PRIx64 " \"%s\" \"%s\" %s", r.NumberOr(1, 0), r.TextOf(2).c_str(),
                r.TextOf(3).c_str(), P3ShortDate(r.NumberOr(4, 0)).c_str());
}

std::string FormatP3NameInfo(const P3Record& r) {
  // The index keeps its low 32 bits, read as signed to match %d: 0xFFFFFFFF prints -1.
  return Printf("0x%" PRIx64 " \"%s\" %d", r.NumberOr(2, 0), r.TextOf(1).c_str(),
                static_cast<int32_t>(static_cast<uint32_t>(r.NumberOr(4, 0))));
}

std::optional<std::string> FormatP3DiscoveryLine(const P3Record& r) {
  switch (r.Type()) {
    case 3:
      return MacPrefix(r) + Printf("Desc: \"%s\"; Ver: \"%s\"; Rel: %s", r.TextOf(2).c_str(),
                                   r.TextOf(3).c_str(), P3ShortDate(r.NumberOr(4, 0)).c_str());
    case 74:
      return MacPrefix(r) + Printf("Name: \"%s\"; Index: %d", r.TextOf(1).c_str(),
                                   static_cast<int32_t>(static_cast<uint32_t>(r.NumberOr(2, 0))));
    case 22: {
      const uint64_t how = r.NumberOr(7, 0);
      const char* obtained = how == 1 ? "Static" : how == 2 ? "DHCP" : how == 3 ? "APIPA" : "-";
      return MacPrefix(r) + "Active IP: " + Address(r, 8) + "; Active Subnet: " + Address(r, 9) +
             "; Obtained: " + obtained;
    }
    default:
      return std::nullopt;
  }
}

std::string FormatP3RawFields(const P3Record& r) {
  std::string s;
  // A field with tag 1 and bytes 41 42 (hex) shows the number 16961 (0x4241) and the text AB.
  for (const auto& f : r.Fields())
    s += Printf("<%d = %" PRIu64 ",\"", f.tag, r.Number(f)) + r.Text(f) + "\">";
  return s;
}

}  // namespace decoders
