// An address without a prefix length is a subnet of one address: every
// entry becomes (network, length) once, and a peer is checked against each.
#include "laps/FeedAllowList.h"

#include <QString>

namespace laps {

namespace {

// The cast keeps UTF-8 bytes above 127 from passing as blanks where char is signed; tabs, line
// ends and other control characters do separate.
bool IsSeparator(char c) { return c == ',' || c == ';' || static_cast<unsigned char>(c) <= ' '; }

std::vector<std::string_view> SplitEntries(std::string_view list) {
  std::vector<std::string_view> entries;
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && IsSeparator(list[i])) ++i;
    const size_t start = i;
    while (i < list.size() && !IsSeparator(list[i])) ++i;
    if (i > start) entries.push_back(list.substr(start, i - start));
  }
  return entries;
}

}  // namespace

QHostAddress PlainPeerAddress(const QHostAddress& a) {
  bool isV4 = false;
  const quint32 v4 = a.toIPv4Address(&isV4);
  return isV4 ? QHostAddress(v4) : a;
}

FeedAllowList::FeedAllowList(std::string_view list, const BadEntry& bad) {
  for (const std::string_view entry : SplitEntries(list)) {
    // Cleared before the entry is parsed, so a list of nothing but bad entries admits nobody,
    // while one of blanks and commas alone still admits everyone.
    everyone_ = false;
    const QString text = QString::fromUtf8(entry.data(), static_cast<qsizetype>(entry.size()));
    std::pair<QHostAddress, int> subnet;
    if (text.contains('/')) {
      subnet = QHostAddress::parseSubnet(text);
    } else if (QHostAddress single; single.setAddress(text)) {
      subnet = {single, single.protocol() == QAbstractSocket::IPv4Protocol ? 32 : 128};
    }
    // Null covers both failures: parseSubnet returns a null address for a bad prefix, and a bad
    // single address leaves `subnet` as constructed.
    if (subnet.first.isNull()) {
      if (bad) bad(std::string(entry));
      continue;
    }
    subnets_.push_back(subnet);
  }
}

bool FeedAllowList::Admits(const QHostAddress& peer) const {
  if (everyone_) return true;
  // isInSubnet is false across protocols, so a v4-mapped peer would miss its IPv4 entry without
  // this.
  const QHostAddress plain = PlainPeerAddress(peer);
  for (const auto& subnet : subnets_)
    if (plain.isInSubnet(subnet)) return true;
  return false;
}

}  // namespace laps
