// The expression parser's text, tokenizer, marks and error raisers (the
// grammar is ExprGrammar.cpp). See ExprParser.h for the invariants.
#include "dbengine/expr/ExprParser.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "dbengine/expr/ExprErrors.h"
#include "dbengine/expr/ExprLimits.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/QuotedRun.h"
#include "dbengine/os/KeyEncoders.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/os/StringHelpers.h"

namespace ostrak {

TOstrakExprParser::TOstrakExprParser(TOstrakBaseObject* owner) : Owner(owner) {}

TOstrakExprParser::~TOstrakExprParser() { Reset(); }

// Loads a text and the line and column at which it starts, so that errors point into the
// surrounding source. Reset comes first because it puts line and column back to 1. No token is
// read yet: the kind stays ptEnd until NextToken is called.
void TOstrakExprParser::SetExpression(const std::string& text, int32_t line, int32_t column) {
  Reset();
  // A zero byte ends the text only when nothing but zero bytes follows it (a
  // caller's terminator); one before the end would cut the text short, so
  // the whole text is refused instead of running its prefix.
  const size_t n = ::strnlen(text.c_str(), text.size());
  // For A=1 followed by two zero bytes n is 3 and nothing else follows, so the text becomes A=1.
  // For A, a zero byte, B the search finds the B, and the whole text is kept so that the error
  // position can be worked out from it.
  const bool cut = text.find_first_not_of('\0', n) != std::string::npos;
  text_.assign(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(cut ? text.size() : n));
  text_.push_back('\0');
  textSize_ = static_cast<int32_t>(text_.size());
  line_ = markLine_ = line;
  columnBase_ = markColumnBase_ = tokenColumnBase_ = column;
  tokenKind_ = ptEnd;
  // Raised last, since RaiseZeroByte walks text_ and starts from the line and column set above.
  if (cut) RaiseZeroByte(static_cast<int32_t>(n));
}

// Replays the line breaks before the zero byte to find its line and column, as no token has been
// scanned yet. With a line feed at 1 and the zero byte at 3, the new line starts at 2 and the
// column is 3 - 2 + 1 = 2.
void TOstrakExprParser::RaiseZeroByte(int32_t position) {
  for (int32_t p = 0; p < position;) {
    const char c = text_[static_cast<size_t>(p)];
    if (c == '\r') {
      p += p + 1 < position && text_[static_cast<size_t>(p) + 1] == '\n' ? 2 : 1;
      LineBreak(p);
    } else {
      ++p;
      if (c == '\n') LineBreak(p);
    }
  }
  scanPos_ = tokenStart_ = position;
  tokenColumnBase_ = columnBase_;
  // The zero byte is written as the dialect writes a character by its code.
  RaiseMessage("Invalid expression #0 found ", line_, TokenColumn());
}

// Also zeroes the node and byte counts, so the budgets apply to one loaded text and not to the
// parser's lifetime. The parameter records are only emptied here; the host is not told.
void TOstrakExprParser::Reset() {
  text_.clear();
  textSize_ = 0;
  scanPos_ = tokenStart_ = markPos_ = quotedEnd_ = firstMark_ = secondMark_ = prevEnd_ = 0;
  lineStart_ = markLineStart_ = 0;
  line_ = markLine_ = 1;
  columnBase_ = markColumnBase_ = tokenColumnBase_ = 1;
  tokenKind_ = ptEnd;
  depth_ = 0;
  entryDepth_ = 0;
  nodesMade_ = 0;
  bytesHeld_ = 0;
  lastStar_ = nullptr;
  registered_.clear();
  paramPositions_.clear();
}

std::string TOstrakExprParser::GetText() const {
  if (text_.empty()) return std::string();
  return std::string(text_.data(), text_.size() - 1);
}

namespace {
// Reads past the end as a zero byte, so the scanners can look one character ahead without a bounds
// check of their own.
char At(const std::vector<char>& t, int32_t i) {
  return (i >= 0 && static_cast<size_t>(i) < t.size()) ? t[static_cast<size_t>(i)] : '\0';
}
}  // namespace

// `next` is the index of the first character of the new line. The caller's start column matters
// only on the first line, so the base falls back to 1 here.
void TOstrakExprParser::LineBreak(int32_t next) {
  ++line_;
  lineStart_ = next;
  columnBase_ = 1;
}

void TOstrakExprParser::SkipBlanks() {
  for (;;) {
    const char c = At(text_, scanPos_);
    if (c == '\0') return;
    // Compared as unsigned, because bytes of 128 and above may be negative as char and would then
    // pass for blanks.
    const auto u = static_cast<uint8_t>(c);
    if (c == '\r') {
      scanPos_ += At(text_, scanPos_ + 1) == '\n' ? 2 : 1;
      LineBreak(scanPos_);
    } else if (c == '\n') {
      ++scanPos_;
      LineBreak(scanPos_);
    } else if (u <= 32) {
      ++scanPos_;
    } else if (c == '-' && At(text_, scanPos_ + 1) == '-') {
      // Stops in front of the line break, so that the outer loop consumes it and counts the line.
      while (At(text_, scanPos_) != '\0' && At(text_, scanPos_) != '\r' && At(text_, scanPos_) != '\n') {
        ++scanPos_;
      }
    } else if (c == '/' && At(text_, scanPos_ + 1) == '*') {
      scanPos_ += 2;
      for (;;) {
        const char d = At(text_, scanPos_);
        if (d == '\0') {
          tokenStart_ = scanPos_;
          // An unclosed comment is reported as the end of the text, which makes RaiseCharError say
          // that the "/" is missing.
          tokenKind_ = ptEnd;
          tokenColumnBase_ = columnBase_;
          RaiseCharError('/');
        }
        if (d == '*' && At(text_, scanPos_ + 1) == '/') {
          scanPos_ += 2;
          break;
        }
        if (d == '\r') {
          scanPos_ += At(text_, scanPos_ + 1) == '\n' ? 2 : 1;
          LineBreak(scanPos_);
        } else if (d == '\n') {
          ++scanPos_;
          LineBreak(scanPos_);
        } else {
          ++scanPos_;
        }
      }
    } else {
      return;
    }
  }
}

void TOstrakExprParser::ReadQuoted(char quote, uint8_t kind) {
  tokenKind_ = kind;
  // text_ is zero-terminated, so the scan stays inside it.
  const char close = quote == '[' ? ']' : quote;
  const char* end = FindQuotedRunEnd(text_.data() + scanPos_ + 1, close, quote != '[');
  const int32_t p = static_cast<int32_t>(end - text_.data());
  if (*end != close) {
    // Moved to where the scan stopped before raising, because the message quotes the text from
    // tokenStart_ to scanPos_.
    scanPos_ = p;
    RaiseCharError(close);
  }
  scanPos_ = p + 1;
  quotedEnd_ = scanPos_;
}

uint8_t TOstrakExprParser::NextToken() {
  if (text_.empty()) {
    tokenKind_ = ptEnd;
    return tokenKind_;
  }
  // Taken before the blanks are skipped, so it is the end of the previous token. The GetTextSince
  // methods cut there, which leaves out the current token and the blanks before it.
  prevEnd_ = scanPos_;
  SkipBlanks();
  tokenStart_ = scanPos_;
  // Has to follow SkipBlanks, which may cross a line break and change the base.
  tokenColumnBase_ = columnBase_;
  const char c = At(text_, scanPos_);
  if (c == '\0') {
    tokenKind_ = ptEnd;
  } else if (IsIdentStartChar(c)) {
    tokenKind_ = ptIdent;
    int32_t p = scanPos_ + 1;
    while (IsIdentChar(At(text_, p)) || IsIdentSymbolChar(At(text_, p))) ++p;
    scanPos_ = p;
  } else if (c == '#') {
    tokenKind_ = ptCharCode;
    int32_t p = scanPos_ + 1;
    while (IsDigitChar(At(text_, p))) ++p;
    scanPos_ = p;
  } else if (c == '\'') {
    ReadQuoted('\'', ptString);
  } else if (c == '"') {
    ReadQuoted('"', ptQuotedIdent);
  } else if (c == '[') {
    ReadQuoted('[', ptBracketIdent);
  } else if (IsDigitChar(c) || (c == '.' && IsDigitChar(At(text_, scanPos_ + 1)))) {
    // Finds the extent of a number and whether it is made of digits alone: 12 is ptInteger, while
    // 1.5, .5 and 1.5E-3 are ptDecimal.
    const bool leadingDot = c == '.';
    bool onlyDigits = !leadingDot;
    int32_t p = scanPos_ + 1;
    for (;;) {
      const char d = At(text_, p);
      if (IsDigitChar(d)) {
        ++p;
      } else if (d == '.') {
        if (leadingDot) break;  // ".5.": the second "." ends it
        onlyDigits = false;
        ++p;
      } else if (d == 'E' || d == 'e') {
        onlyDigits = false;
        ++p;
        // A sign belongs to the number only straight after the E, so 1E-3 is one token but 1-3 is
        // three.
        if (At(text_, p) == '+' || At(text_, p) == '-') ++p;
      } else {
        break;
      }
    }
    scanPos_ = p;
    tokenKind_ = onlyDigits ? ptInteger : ptDecimal;
  } else {
    // Any other character is its own kind, which is why CheckToken can turn a kind back into the
    // character it names in the message. It does not fit the named kinds.
    tokenKind_ = static_cast<uint8_t>(c);
    ++scanPos_;
  }
  return tokenKind_;
}

bool TOstrakExprParser::TokenIsKeyword(const char* word) const {
  // A quoted or bracketed name is never a keyword, so [AND] can be used as an identifier.
  if (tokenKind_ != ptIdent) return false;
  return CompareTextIgnoreCase(GetTokenRawText(), word) == 0;
}

bool TOstrakExprParser::IsIdentifier() const {
  return tokenKind_ == ptIdent || tokenKind_ == ptBracketIdent || tokenKind_ == ptQuotedIdent;
}

std::string TOstrakExprParser::GetTokenRawText() const {
  if (text_.empty() || scanPos_ <= tokenStart_) return std::string();
  return std::string(text_.data() + tokenStart_, static_cast<size_t>(scanPos_ - tokenStart_));
}

std::string TOstrakExprParser::GetTokenString() const {
  std::string inner;
  if (tokenKind_ == ptBracketIdent || tokenKind_ == ptString || tokenKind_ == ptQuotedIdent) {
    // The two delimiters are left out; an empty literal gives length 0 and an empty string.
    const int32_t len = scanPos_ - tokenStart_ - 2;
    if (len > 0) inner.assign(text_.data() + tokenStart_ + 1, static_cast<size_t>(len));
  } else {
    inner = GetTokenRawText();
  }
  std::string result;
  UndoubleQuoteChars(tokenKind_ == ptString ? '\'' : '\0', inner, result);
  return result;
}

void TOstrakExprParser::CheckToken(uint8_t kind) {
  if (tokenKind_ != kind) RaiseCharError(static_cast<char>(kind));
}

void TOstrakExprParser::ExpectToken(uint8_t kind) {
  CheckToken(kind);
  NextToken();
}

bool TOstrakExprParser::SkipToken(uint8_t kind) {
  if (tokenKind_ != kind) return false;
  NextToken();
  return true;
}

void TOstrakExprParser::CheckKeyword(const char* word) {
  if (!TokenIsKeyword(word)) RaiseExpected(word);
}

// The distance from the line start plus the base: in a text loaded at column 10, a token at index
// 4 of the first line is in column 14; after a line starting at index 7, one at index 9 is in
// column 3.
int32_t TOstrakExprParser::TokenColumn() const { return tokenStart_ - lineStart_ + tokenColumnBase_; }

// Saves position, line, line start and base together, since reading on may cross a line break and
// the marked column can only be computed from values of the same moment.
void TOstrakExprParser::MarkToken() {
  markPos_ = tokenStart_;
  markLine_ = line_;
  markLineStart_ = lineStart_;
  markColumnBase_ = tokenColumnBase_;
}

int32_t TOstrakExprParser::MarkColumn() const { return markPos_ - markLineStart_ + markColumnBase_; }

// Runs to the end of the current token, blanks between included, so a caller must take the text
// before it reads on.
std::string TOstrakExprParser::GetMarkedText() const {
  if (text_.empty() || scanPos_ <= markPos_) return std::string();
  return std::string(text_.data() + markPos_, static_cast<size_t>(scanPos_ - markPos_));
}

std::string TOstrakExprParser::GetTextRange(int32_t from, int32_t to) const {
  const int32_t size = text_.empty() ? 0 : static_cast<int32_t>(text_.size()) - 1;
  // Clamped to the text without its terminator, and `to` is never below `from`, so a reversed or
  // outside range gives an empty string.
  from = std::max(0, std::min(from, size));
  to = std::max(from, std::min(to, size));
  return std::string(text_.data() + from, static_cast<size_t>(to - from));
}

std::string TOstrakExprParser::GetTextSinceFirstMark() const {
  // With A + B marked at 0 and a comma after it current, prevEnd_ is 5 and the text is exactly A +
  // B.
  if (text_.empty() || prevEnd_ <= firstMark_) return std::string();
  return std::string(text_.data() + firstMark_, static_cast<size_t>(prevEnd_ - firstMark_));
}

std::string TOstrakExprParser::GetTextSinceSecondMark() const {
  if (text_.empty() || prevEnd_ <= secondMark_) return std::string();
  std::string result;
  RemoveLineBreaks(std::string_view(text_.data() + secondMark_, static_cast<size_t>(prevEnd_ - secondMark_)),
                   result);
  return result;
}

TOstrakExprToken* TOstrakExprParser::NewToken() { return NewTokenAt(GetMarkedText(), markLine_, MarkColumn()); }

// Both budgets are charged before anything is allocated, so a refused node costs no memory. The
// unique_ptr frees the node if copying the name throws; after release the caller owns it.
TOstrakExprToken* TOstrakExprParser::NewTokenAt(const std::string& name, int32_t line, int32_t column) {
  ChargeNodes(1);
  ChargeBytes(static_cast<int64_t>(name.size()));
  auto t = std::make_unique<TOstrakExprToken>();
  t->Name = name;
  t->Line = line;
  t->Column = column;
  t->Context = Context;
  return t.release();
}

void TOstrakExprParser::ChargeNodes(int64_t nodes) {
  // Compared with what is left instead of adding first, so a large count cannot overflow. At
  // 249999 nodes one more passes and two are refused, with the count unchanged.
  if (nodes > MaxExprNodes - nodesMade_) RaiseMessage(ExprSizeMessage, line_, TokenColumn());
  nodesMade_ += nodes;
}

void TOstrakExprParser::ChargeBytes(int64_t bytes) {
  if (bytes > MaxExprTextBytes - bytesHeld_) RaiseMessage(ExprSizeMessage, line_, TokenColumn());
  bytesHeld_ += bytes;
}

void TOstrakExprParser::StoreConstant(TOstrakExprToken* t, const void* data, int32_t size) {
  // Charged before the copy, so a constant over the budget is never stored.
  ChargeBytes(size);
  t->SetValue(data, size);
}

void TOstrakExprParser::RaiseMessage(const std::string& message, int32_t line, int32_t column) {
  RaiseExprError(ErrorCode, DatabaseName, TableName, message + " in " + ContextName, line, column);
}

void TOstrakExprParser::RaiseExpected(const std::string& what) {
  // Relies on RaiseMessage not returning; otherwise the second message would follow the first.
  if (tokenKind_ == ptEnd) RaiseMessage("Missing " + what, line_, TokenColumn());
  RaiseMessage("Expected " + what + " but instead found " + GetTokenRawText(), line_, TokenColumn());
}

void TOstrakExprParser::RaiseExpectedAtMark(const std::string& what) {
  if (tokenKind_ == ptEnd) RaiseMessage("Missing " + what, markLine_, MarkColumn());
  RaiseMessage("Expected " + what + " but instead found " + GetMarkedText(), markLine_, MarkColumn());
}

void TOstrakExprParser::RaiseCharError(char ch) {
  const char first = At(text_, tokenStart_);
  const std::string what(1, ch);
  if (tokenKind_ == ptEnd || first == '\r' || first == '\n') {
    RaiseMessage("Missing " + what, line_, TokenColumn());
  }
  RaiseMessage("Expected " + what + " but instead found " + GetTokenRawText(), line_, TokenColumn());
}

void TOstrakExprParser::RaiseInvalid() {
  RaiseMessage("Invalid expression " + GetTokenRawText() + " found ", line_, TokenColumn());
}

// Names the marked text and its place, for a construct already read past its first token;
// RaiseInvalid names the current token.
void TOstrakExprParser::RaiseInvalidAtMark() {
  RaiseMessage("Invalid expression " + GetMarkedText() + " found ", markLine_, MarkColumn());
}

}  // namespace ostrak
