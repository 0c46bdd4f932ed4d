// TranX line protocol; see TranXLine.h.
#include "decoders/TranXLine.h"

#include "decoders/DecoderFields.h"

namespace decoders::tranx {

// Checks the frame of a received line, then cuts hexadecimal fields out of the text that LineText
// returns. That text keeps its start character, so the field positions count from it.
std::optional<std::string_view> LineText(std::string_view line) {
  if (line.size() < 3 || (line.front() != '$' && line.front() != '#') ||
      line[line.size() - 2] != '\r' || line.back() != '\n')
    return std::nullopt;
  return line.substr(0, line.size() - 2);
}

int32_t Field(std::string_view text, size_t first, size_t last) {
  if (first < 1 || last < first || last > text.size()) return 0;
  // Position 1 is index 0: Field(text, 4, 5) reads substr(3, 2).
  return ParseHex32OrZero(text.substr(first - 1, last - first + 1));
}

Status ParseStatus(std::string_view text) {
  return Status{Field(text, 4, 5)};
}

Passing ParsePassing(std::string_view text) {
  return Passing{Field(text, 4, 5), Field(text, 6, 11), Field(text, 12, 19), Field(text, 20, 21),
                 Field(text, 22, 23)};
}

}  // namespace decoders::tranx
