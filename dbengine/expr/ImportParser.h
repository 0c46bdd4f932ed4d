// Tokenizer of delimited text lines for the table cursor's text import.
//
// Invariants:
// - The parser reads the caller's zero-terminated text in place and keeps no
//   copy: the text must outlive the parse.
// - Only the blank (32) is skipped; tabs and other characters are data.
// - The parser never counts lines itself: the caller calls NextLine after
//   consuming a line break. Columns are 1-based offsets from LineStart.
// - At the end of the text the kind is 0 and the position does not move.
#pragma once

#include <cstdint>
#include <string>

#include "dbengine/util/ObjectLists.h"

namespace ostrak {

inline constexpr uint8_t itEnd = 0, itValue = 1, itSingleQuoted = 3, itDoubleQuoted = 4, itLF = 10, itCR = 13;

class TOstrakImportParser : public TOstrakBaseObject {
 public:
  explicit TOstrakImportParser(TOstrakBaseObject* owner) : Owner(owner) {}

  TOstrakBaseObject* Owner;
  char Delimiter = ',';
  uint16_t ErrorCode = 0;
  std::string DatabaseName;
  std::string TableName;
  std::string ContextName;

  void SetText(const char* text);
  uint8_t NextToken();
  bool TokenIs(uint8_t kind) const { return tokenKind_ == kind; }
  uint8_t TokenKind() const { return tokenKind_; }
  std::string GetTokenText() const;
  std::string GetTokenRawText() const;
  int32_t TokenColumn() const;
  int32_t Line() const { return line_; }
  // Where the next token starts to be scanned.
  const char* ScanPosition() const { return scanPos_; }
  void NextLine();

  [[noreturn]] void RaiseMissingError(char ch);
  [[noreturn]] void RaiseInvalidError();
  [[noreturn]] void RaiseError(const std::string& message);

 private:
  void ReadQuoted(char quote, uint8_t kind);

  const char* textStart_ = nullptr;
  const char* scanPos_ = nullptr;
  const char* tokenStart_ = nullptr;
  uint8_t tokenKind_ = 0;
  const char* quotedEnd_ = nullptr;
  int32_t line_ = 1;
  const char* lineStart_ = nullptr;
};

}  // namespace ostrak
