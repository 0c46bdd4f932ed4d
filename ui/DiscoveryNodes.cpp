// See DiscoveryNodes.h. The steps follow the order of the lines: a known MAC
// adds details to its node (and, on the address line, the outside test), an
// unknown one opens a node with its description, serial, version and release.
#include "ui/DiscoveryNodes.h"

#include <algorithm>
#include <cctype>

#include "platform/NetworkAdapters.h"
#include "platform/TrimBlanks.h"

namespace ui {
namespace {

// Turns the text lines of a decoder search into a list of nodes that a view can draw.
// BuildDiscoveryNodes takes the lines in order and looks up each one's MAC among the nodes made so
// far: an unknown MAC goes to NewNode, a known one to AddDetails. Both cut their values out with
// GetDiscoveryValue, which works on raw text, and pass most shown values through DequoteValue. The
// local addresses are only read, to decide in IsOutside whether a decoder shares a subnet with
// this machine.
constexpr std::string_view kOwnIpLabel = " - IP:";

std::string Trimmed(std::string_view s) { return std::string(platform::TrimBlanks(s)); }

std::string Lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// An empty value adds no row, so a detail line only shows the fields it carries. NewNode pushes
// its rows directly instead, so serial, version and release stand there even when blank.
void AddChildIfValue(TDiscoveryNode& node, const char* label, std::string value, bool bold) {
  if (!value.empty()) node.children.push_back({label, std::move(value), bold});
}

// The address line of a known decoder: address, mask, DHCP and the outside test.
void ApplyAddressLine(TDiscoveryNode& node, std::string_view s, const TLocalAddresses& local) {
  node.data.mask = GetDiscoveryValue("Subnet:", s);
  node.data.ip = GetDiscoveryValue("IP:", s);
  // Lower-casing first lets "Static" and "STATIC" match alike. A line without "Obtained:" gives an
  // empty text, which does not contain "static", so dhcp becomes 1.
  node.data.dhcp = Lower(GetDiscoveryValue("Obtained:", s)).find("static") == std::string::npos;
  // Needs ip and mask from the lines above, so it must stay after them.
  node.data.outside = IsOutside(node.data.ip, node.data.mask, local);
  if (node.data.outside) {
    node.outsideColours = true;
    node.stateIndex = 1;
  }
}

// A further line of a known decoder.
void AddDetails(TDiscoveryNode& node, std::string_view line, const TLocalAddresses& local) {
  // This test also matches "Active Subnet:", as the shorter label is part of the longer one.
  if (line.find("Subnet:") != std::string_view::npos) ApplyAddressLine(node, line, local);
  const std::string s = DropFirstField(line);
  AddChildIfValue(node, "Name:", GetDiscoveryValue("Name:", s), true);
  AddChildIfValue(node, "Index:", DequoteValue(GetDiscoveryValue("Index:", s)), false);
  const std::string ip = DequoteValue(GetDiscoveryValue("Active IP:", s));
  if (!ip.empty()) {
    node.children.push_back({"Active IP:", ip, true});
    // The address goes right after the title's own label, never into the
    // description the decoder sent.
    node.title.back().text.insert(kOwnIpLabel.size(), ip);
  }
  AddChildIfValue(node, "Active Subnet:", DequoteValue(GetDiscoveryValue("Active Subnet:", s)), true);
  AddChildIfValue(node, "Obtained:", DequoteValue(GetDiscoveryValue("Obtained:", s)), false);
}

TDiscoveryNode NewNode(std::string_view line) {
  TDiscoveryNode node;
  // The program's own label must stay the last run and start with kOwnIpLabel: AddDetails inserts
  // the address into title.back() at that label's length, and std::string::insert throws if the
  // text is shorter.
  node.title = {{GetDiscoveryValue("Desc:", line), true}, {std::string(kOwnIpLabel), false}};
  // Kept as received, quotes included, because later lines are matched against it by the same raw
  // text. Only the serial row below shows it without quotes.
  node.data.mac = GetDiscoveryMac(line);
  node.children.push_back({"Serial:", DequoteValue(node.data.mac), true});
  const std::string s = DropFirstField(line);
  node.children.push_back({"Ver.:", DequoteValue(GetDiscoveryValue("Ver:", s)), false});
  node.children.push_back({"Rel.:", DequoteValue(GetDiscoveryValue("Rel:", s)), false});
  return node;
}

}  // namespace

std::string TDiscoveryNode::TitleText() const {
  std::string out;
  for (const TTitleRun& run : title) out += run.text;
  return out;
}

std::string GetDiscoveryMac(std::string_view s) {
  if (s.find("MAC:") == std::string_view::npos || s.size() <= 4) return {};
  const size_t end = s.find(';', 4);
  if (end == std::string_view::npos) return {};
  return Trimmed(s.substr(4, end - 4));
}

std::string DropFirstField(std::string_view s) {
  const size_t semicolon = s.find(';');
  return semicolon == std::string_view::npos ? std::string() : Trimmed(s.substr(semicolon + 1));
}

std::string GetDiscoveryValue(std::string_view key, std::string_view s) {
  const size_t at = s.find(key);
  if (key.empty() || at == std::string_view::npos) return {};
  const size_t start = at + key.size() + 1;  // the blank after the colon
  // A key at the very end of the line puts start past the end, where substr would throw. For "Ver:
  // 4.2;Rel: 7" and the key "Ver:", start is 5 and end is 8, giving "4.2".
  if (start >= s.size()) return {};
  const size_t end = s.find(';', start);
  return Trimmed(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

// Inside the quotes a pair of quotes yields one and a single quote ends the value, so "a""b"
// becomes a"b. Whatever follows the closing quote is dropped; without a closing quote the rest of
// the text is taken.
std::string DequoteValue(std::string_view value) {
  if (value.empty() || value.front() != '"') return std::string(value);
  std::string out;
  for (size_t i = 1; i < value.size(); ++i) {
    if (value[i] != '"') {
      out += value[i];
    } else if (i + 1 < value.size() && value[i + 1] == '"') {
      out += '"';
      ++i;
    } else {
      break;  // the closing quote
    }
  }
  return out;
}

bool ParseDottedQuad(std::string_view text, uint8_t out[4]) {
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    int value = 0, digits = 0;
    // The limit of four digits keeps value at 9999 at most, so a long run of digits cannot
    // overflow the int, while a fourth digit is still counted and makes the check below fail.
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) && digits < 4) {
      value = value * 10 + (text[pos++] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    // On a false return, out may already hold the parts read before the failure, so callers must
    // use it only after true.
    out[part] = static_cast<uint8_t>(value);
  }
  return pos == text.size();
}

bool IsOutside(const std::string& address, const std::string& mask, const TLocalAddresses& local) {
  uint8_t a[4], m[4];
  if (!ParseDottedQuad(address, a) || !ParseDottedQuad(mask, m)) return true;
  for (size_t j = 0; j < local.addresses.size() && j < local.masks.size(); ++j) {
    uint8_t l[4];
    // The masks are compared as text, so m, parsed once from the decoder's mask, serves for the
    // local address too.
    if (local.masks[j] != mask || !ParseDottedQuad(local.addresses[j], l)) continue;
    bool same = true;
    // Only bits set in the mask count. With a mask byte of 240, the bytes 18 and 30 both give 16
    // and agree, while 33 gives 32 and differs.
    for (int k = 0; k < 4; ++k) same = same && (l[k] & m[k]) == (a[k] & m[k]);
    if (same) return false;
  }
  return true;
}

int GetLocalAddresses(TLocalAddresses& out) {
  out = {};
  for (const platform::NetworkAdapter& a : platform::ListNetworkAdapters()) {
    // Both lists grow together, as IsOutside pairs address and mask by position.
    out.addresses.push_back(a.address);
    out.masks.push_back(a.mask);
  }
  return 0;
}

std::vector<TDiscoveryNode> BuildDiscoveryNodes(const std::vector<std::string>& lines,
                                                const TLocalAddresses& local) {
  std::vector<TDiscoveryNode> nodes;
  for (const std::string& line : lines) {
    const std::string mac = GetDiscoveryMac(line);
    auto known = std::find_if(nodes.begin(), nodes.end(),
                              [&mac](const TDiscoveryNode& n) { return n.data.mac == mac; });
    if (known != nodes.end()) {
      AddDetails(*known, line, local);
    } else {
      nodes.push_back(NewNode(line));
    }
  }
  return nodes;
}

}  // namespace ui
