// Code 128 code set B. Each pattern lists bar, space, bar, space, bar, space
// widths summing to 11 modules (the stop has a seventh, closing bar and sums
// to 13); a data character's value is its code minus 32.
#include "platform/report/Code128.h"

#include <array>

namespace report {
namespace {

// Turns text into the bar and space widths of a Code 128 symbol. EncodeCode128 checks the text
// first, then appends start, data, check value and stop by looking each value up in this table.
// The index is the symbol value, so the order of the entries must not change.
constexpr std::array<std::string_view, 107> kPatterns = {
    "212222", "222122", "222221", "121223", "121322", "131222", "122213", "122312", "132212",
    "221213", "221312", "231212", "112232", "122132", "122231", "113222", "123122", "123221",
    "223211", "221132", "221231", "213212", "223112", "312131", "311222", "321122", "321221",
    "312212", "322112", "322211", "212123", "212321", "232121", "111323", "131123", "131321",
    "112313", "132113", "132311", "211313", "231113", "231311", "112133", "112331", "132131",
    "113123", "113321", "133121", "313121", "211331", "231131", "213113", "213311", "213131",
    "311123", "311321", "331121", "312113", "312311", "332111", "314111", "221411", "431111",
    "111224", "111422", "121124", "121421", "141122", "141221", "112214", "112412", "122114",
    "122411", "142112", "142211", "241211", "221114", "413111", "241112", "134111", "111242",
    "121142", "121241", "114212", "124112", "124211", "411212", "421112", "421211", "212141",
    "214121", "412121", "111143", "111341", "131141", "114113", "114311", "411113", "411311",
    "113141", "114131", "311141", "411131", "211412", "211214", "211232", "2331112"};

constexpr int kStartB = 104;
constexpr int kStop = 106;

// Indexes the table unchecked, so value must be 0 to 106.
void Append(std::vector<int>& widths, int value) {
  for (char c : kPatterns[static_cast<size_t>(value)]) widths.push_back(c - '0');
}

}  // namespace

std::string_view Code128Pattern(int value) {
  return value >= 0 && value < static_cast<int>(kPatterns.size()) ? kPatterns[static_cast<size_t>(value)]
                                                                  : std::string_view();
}

int Code128CheckValue(std::string_view text) {
  long sum = kStartB;
  long position = 1;
  // The first character has weight 1. For "AB" the values are 33 and 34: 104 + 33 * 1 + 34 * 2 =
  // 205, and 205 % 103 = 102.
  for (unsigned char c : text) sum += (static_cast<long>(c) - 32) * position++;
  return static_cast<int>(sum % 103);
}

std::optional<std::vector<int>> EncodeCode128(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // The whole text is checked before anything is appended, since c - 32 becomes a table index.
  // Reading bytes as unsigned makes those above 127 fail the upper bound.
  for (unsigned char c : text)
    if (c < 32 || c > 126) return std::nullopt;
  std::vector<int> widths;
  Append(widths, kStartB);
  for (unsigned char c : text) Append(widths, c - 32);
  // For checked text the remainder is 0 to 102, so it never selects a start or stop pattern. "AB"
  // gives 4 * 6 + 7 = 31 widths covering 4 * 11 + 13 = 57 modules.
  Append(widths, Code128CheckValue(text));
  Append(widths, kStop);
  return widths;
}

}  // namespace report
