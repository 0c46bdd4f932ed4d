// Fuzz target: bytes from a peer of the lap feed, cut where the input says
// (each piece is a length byte and up to that many bytes), fed piece by
// piece to a client's line assembler and, piece by piece as single reads, to
// the master marker test. The assembler must never hold more than the line
// limit, and every line it completes must be trimmed.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "laps/LapFeedText.h"

namespace {

bool Trimmed(std::string_view line) {
  return line.empty() || (static_cast<unsigned char>(line.front()) > ' ' && static_cast<unsigned char>(line.back()) > ' ');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  laps::ClientLineAssembler input;
  size_t at = 0;
  while (at < size) {
    const size_t wanted = data[at++];
    const size_t length = std::min(wanted, size - at);
    const std::string_view piece(reinterpret_cast<const char*>(data + at), length);
    at += length;
    input.Feed(piece);
    (void)laps::HoldsLapMarkers(piece);
    if (input.Held() > laps::kClientLineLimit || !Trimmed(input.LastLine())) std::abort();
  }
  return 0;
}
