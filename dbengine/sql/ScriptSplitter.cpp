// Splitting a script into statements (see ScriptSplitter.h).
#include "dbengine/sql/ScriptSplitter.h"

namespace ostrak {

namespace {

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32 && c != '\0'; }

// Whether the text holds nothing but blanks and comments ("--" to the line's
// end, "/*" to "*/"; an unterminated one runs to the end).
bool OnlyBlanksAndComments(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    if (IsBlank(text[i])) {
      ++i;
    } else if (text.compare(i, 2, "--") == 0) {
      while (i < text.size() && text[i] != '\r' && text[i] != '\n') ++i;
    } else if (text.compare(i, 2, "/*") == 0) {
      const size_t end = text.find("*/", i + 2);
      if (end == std::string::npos) return false;  // the parser reports it
      i = end + 2;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<TOstrakScriptStatement> SplitSqlScript(const std::string& script) {
  std::vector<TOstrakScriptStatement> statements;
  size_t start = 0;
  int32_t startLine = 1;
  auto add = [&](size_t end) {
    std::string text = script.substr(start, end - start);
    if (!OnlyBlanksAndComments(text)) statements.push_back({std::move(text), startLine, 1});
  };
  size_t lineStart = 0;
  int32_t line = 1;
  for (;;) {
    size_t lineEnd = lineStart;
    while (lineEnd < script.size() && script[lineEnd] != '\r' && script[lineEnd] != '\n') ++lineEnd;
    size_t next = lineEnd;
    if (next < script.size()) {
      next += (script[next] == '\r' && next + 1 < script.size() && script[next + 1] == '\n') ? 2 : 1;
    }
    size_t last = lineEnd;  // just after the line's last non-blank character
    while (last > lineStart && IsBlank(script[last - 1])) --last;
    if (last > lineStart && script[last - 1] == ';') {
      add(last - 1);
      start = next;
      startLine = line + 1;
    }
    if (lineEnd == script.size()) break;
    lineStart = next;
    ++line;
  }
  if (start < script.size()) add(script.size());
  return statements;
}

}  // namespace ostrak
