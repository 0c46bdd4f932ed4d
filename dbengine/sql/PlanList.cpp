// Plan lines and their wrapping (see PlanList.h).
#include "dbengine/sql/PlanList.h"

namespace ostrak {

namespace {

bool IsBreakChar(char c) { return c == ' ' || c == ',' || c == '-'; }

void TrimTrailingBlanks(std::string& s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
}

// One line without line ends, wrapped; the pieces are appended to `out`.
void WrapLine(std::string_view line, size_t width, std::vector<std::string>& out) {
  size_t start = 0;
  while (line.size() - start > width) {
    // The last break outside quotes within the width, else the first after it.
    char quote = 0;
    size_t lastInWidth = std::string_view::npos;
    size_t firstBeyond = std::string_view::npos;
    for (size_t i = start; i < line.size(); ++i) {
      const char c = line[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
        continue;
      }
      if (c == '\'' || c == '"') {
        quote = c;
      } else if (IsBreakChar(c)) {
        if (i - start < width) {
          lastInWidth = i;
        } else {
          firstBeyond = i;
          break;
        }
      }
    }
    const size_t at = lastInWidth != std::string_view::npos ? lastInWidth : firstBeyond;
    if (at == std::string_view::npos) break;
    std::string piece(line.substr(start, at - start + 1));
    TrimTrailingBlanks(piece);
    start = at + 1;
    while (start < line.size() && line[start] == ' ') ++start;
    // A line of blanks before the break has nothing to show.
    if (!piece.empty()) out.push_back(std::move(piece));
  }
  if (start < line.size() || out.empty()) out.emplace_back(line.substr(start));
}

}  // namespace

std::string WrapPlanText(std::string_view text, size_t width) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t end = start;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    std::vector<std::string> pieces;
    WrapLine(text.substr(start, end - start), width, pieces);
    lines.insert(lines.end(), pieces.begin(), pieces.end());
    if (end >= text.size()) break;
    start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  std::string result;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) result += "\r\n";
    result += lines[i];
  }
  return result;
}

std::string TOstrakPlanList::Text() const {
  std::string text;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) text += "\r\n";
    text += items_[i];
  }
  return text;
}

}  // namespace ostrak
