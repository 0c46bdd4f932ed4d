// Fuzz target: a discovery list, one line per input line, through the node
// building of the decoder search (parsing, matching by MAC, the outside test
// against two fixed local adapters), without widgets. The first byte picks
// whether the local list is given; every node is then read whole.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ui/DiscoveryNodes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ui::TLocalAddresses local;
  if (size > 0 && (data[0] & 1) != 0) {
    local.addresses = {"192.168.1.2", "10.0.0.1"};
    local.masks = {"255.255.255.0", "255.0.0.0"};
  }
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      lines.emplace_back();
    } else {
      lines.back() += static_cast<char>(data[i]);
    }
  }
  size_t total = 0;
  for (const ui::TDiscoveryNode& node : ui::BuildDiscoveryNodes(lines, local)) {
    total += node.TitleText().size() + node.data.mac.size();
    for (const ui::TDiscoveryChild& child : node.children) total += child.label.size() + child.value.size();
  }
  for (const std::string& line : lines) {
    uint8_t quad[4];
    total += ui::ParseDottedQuad(ui::GetDiscoveryValue("IP:", line), quad);
    total += ui::DequoteValue(ui::DropFirstField(line)).size();
  }
  return total == SIZE_MAX ? 1 : 0;
}
