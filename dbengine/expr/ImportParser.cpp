// Delimited-text tokenizer (see ImportParser.h).
#include "dbengine/expr/ImportParser.h"

#include "dbengine/expr/ExprErrors.h"
#include "dbengine/expr/QuotedRun.h"
#include "dbengine/os/StringHelpers.h"

namespace ostrak {

void TOstrakImportParser::SetText(const char* text) {
  static const char kEmpty[] = "";
  textStart_ = text != nullptr ? text : kEmpty;
  scanPos_ = tokenStart_ = quotedEnd_ = lineStart_ = textStart_;
  tokenKind_ = itEnd;
  line_ = 1;
}

void TOstrakImportParser::ReadQuoted(char quote, uint8_t kind) {
  // Set before the scan, so an unclosed run already has its quoted kind when the error is raised.
  tokenKind_ = kind;
  const char* p = FindQuotedRunEnd(scanPos_ + 1, quote, true);
  if (*p != quote) {
    // Moving to the stop point first lets the error text show the whole unclosed run, not an empty
    // token.
    scanPos_ = p;
    RaiseMissingError(quote);
  }
  scanPos_ = p + 1;
  quotedEnd_ = scanPos_;
}

uint8_t TOstrakImportParser::NextToken() {
  // Without an earlier SetText the parser reads an empty text and returns itEnd.
  if (scanPos_ == nullptr) SetText(nullptr);
  while (*scanPos_ == ' ') ++scanPos_;
  tokenStart_ = scanPos_;
  const char c = *scanPos_;
  if (c == '\'') {
    ReadQuoted('\'', itSingleQuoted);
  } else if (c == '"') {
    ReadQuoted('"', itDoubleQuoted);
  } else if (c != '\0' && c != '\n' && c != '\r' && c != Delimiter) {
    // Blanks and quotes inside the value are data: with a comma as Delimiter, ab "c" ,d gives the
    // value ab "c" including its trailing blank.
    const char* p = scanPos_;
    while (*p != '\0' && *p != '\n' && *p != '\r' && *p != Delimiter) ++p;
    scanPos_ = p;
    tokenKind_ = itValue;
  } else if (c == '\0') {
    tokenKind_ = itEnd;
  } else {
    // A delimiter or line break is its own kind, the character code: LF gives 10, which is itLF.
    // CR LF therefore arrives as two tokens.
    tokenKind_ = static_cast<uint8_t>(c);
    ++scanPos_;
  }
  return tokenKind_;
}

std::string TOstrakImportParser::GetTokenRawText() const {
  if (tokenStart_ == nullptr || scanPos_ <= tokenStart_) return std::string();
  return std::string(tokenStart_, static_cast<size_t>(scanPos_ - tokenStart_));
}

std::string TOstrakImportParser::GetTokenText() const {
  std::string result;
  if (tokenKind_ == itSingleQuoted || tokenKind_ == itDoubleQuoted) {
    const std::string raw = GetTokenRawText();
    // The size test covers an unclosed run that is just the opening quote, where raw.size() - 2
    // would wrap.
    const std::string inner = raw.size() >= 2 ? raw.substr(1, raw.size() - 2) : std::string();
    UndoubleQuoteChars(tokenKind_ == itSingleQuoted ? '\'' : '"', inner, result);
  } else {
    UndoubleQuoteChars('\0', GetTokenRawText(), result);
  }
  return result;
}

int32_t TOstrakImportParser::TokenColumn() const {
  if (tokenStart_ == nullptr || lineStart_ == nullptr) return 1;
  return static_cast<int32_t>(tokenStart_ - lineStart_) + 1;
}

void TOstrakImportParser::NextLine() {
  ++line_;
  // The token just read still lies before this start, so TokenColumn fits the new line only after
  // another NextToken.
  lineStart_ = scanPos_;
}

void TOstrakImportParser::RaiseError(const std::string& message) {
  RaiseExprError(ErrorCode, DatabaseName, TableName, message + " in " + ContextName, line_, TokenColumn());
}

void TOstrakImportParser::RaiseMissingError(char ch) {
  const char first = tokenStart_ != nullptr ? *tokenStart_ : '\0';
  const std::string what(1, ch);
  // At a line break or the end there is no text worth quoting, so the short message is used;
  // RaiseError does not return.
  if (first == '\0' || first == '\r' || first == '\n') RaiseError("Missing " + what);
  RaiseError("Expected " + what + " but instead found " + GetTokenRawText());
}

void TOstrakImportParser::RaiseInvalidError() { RaiseError("Invalid expression " + GetTokenRawText() + " found "); }

}  // namespace ostrak
