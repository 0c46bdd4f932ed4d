// The decoder search's result as data: the discovery lines of the P3 reader
// (three per decoder, each starting "MAC: ...;") become one node per decoder
// with its details as children. Nothing here is markup: every decoder value
// is kept exactly as received and shown as plain text; the program's own
// changes (outside colours, the address after the title's " - IP:") touch
// only the program's own parts of a node.
//
// Invariants:
// - Nodes keep the order of their decoders' first lines; a line joins the
//   first node whose MAC equals its MAC.
// - A node turned outside keeps its outside colours (later lines only add).
// - No widget: the tree view (DiscoveryTree) draws these nodes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

// The record of a decoder node.
struct TDatiTrova {
  std::string mac;
  std::string ip;
  std::string mask;
  uint8_t dhcp = 0;     // 1 when the address was not set statically
  uint8_t outside = 0;  // 1 when the address lies in no subnet of this PC
};

// A run of a node's title.
struct TTitleRun {
  std::string text;
  bool bold = false;
  bool operator==(const TTitleRun&) const = default;
};

// A detail line: a label and its value, in two columns.
struct TDiscoveryChild {
  std::string label;  // "Serial:"
  std::string value;
  bool bold = false;
  bool operator==(const TDiscoveryChild&) const = default;
};

struct TDiscoveryNode {
  // The description (bold), then " - IP:" and the addresses.
  std::vector<TTitleRun> title;
  bool outsideColours = false;  // yellow to red instead of lime to green
  int stateIndex = -1;          // 1: the state icon of an outside decoder
  TDatiTrova data;
  std::vector<TDiscoveryChild> children;

  // The title as one plain text.
  std::string TitleText() const;
};

// The local addresses and masks, at the same positions.
struct TLocalAddresses {
  std::vector<std::string> addresses;
  std::vector<std::string> masks;
};

// The MAC of a line: empty without "MAC:"; else from the fifth character up
// to the first ";" after it, trimmed (empty without that ";").
std::string GetDiscoveryMac(std::string_view s);
// The text after the first ";", trimmed; empty without one.
std::string DropFirstField(std::string_view s);
// The value of `key` (also inside a longer label: "IP:" finds "Active IP:"):
// from one character after the key up to the next ";" or the end, trimmed.
std::string GetDiscoveryValue(std::string_view key, std::string_view s);
// A value starting with a double quote loses its enclosing quotes, doubled
// inner quotes becoming one; any other value stays.
std::string DequoteValue(std::string_view value);

// Four decimal numbers 0..255 separated by dots, nothing else.
bool ParseDottedQuad(std::string_view text, uint8_t out[4]);
// True unless some local address has the same mask text and the same
// network part under the decoder's mask. An address or mask that is not a
// dotted quad proves nothing, so the decoder stays outside.
bool IsOutside(const std::string& address, const std::string& mask, const TLocalAddresses& local);

// 0 and the machine's adapters (loopback and 0.0.0.0 left out); 1 when the
// system gives no list (both lists empty).
int GetLocalAddresses(TLocalAddresses& out);

// The nodes of one discovery list.
std::vector<TDiscoveryNode> BuildDiscoveryNodes(const std::vector<std::string>& lines,
                                                const TLocalAddresses& local);

}  // namespace ui
