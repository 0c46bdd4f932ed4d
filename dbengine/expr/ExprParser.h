// Expression text to TOstrakExprToken trees: the tokenizer (ExprParser.cpp)
// and the recursive-descent grammar (ExprGrammar.cpp).
//
// Invariants:
// - The parser works on its own zero-terminated copy of the text; positions
//   are offsets into it. At the end of the text NextToken keeps returning 0.
//   A text holding a zero byte before its end is refused when it is loaded
//   (the parse error at that byte), so no prefix of it is ever parsed.
// - Line counts CR, LF and CR LF as one break; a token's column is its offset
//   from the line start plus ColumnBase (the caller's column on the first
//   line, 1 on every later one).
// - Every grammar routine either returns a whole subtree or frees what it
//   built and lets the error pass: no partial tree escapes, and the "?" tokens
//   a failed parse registered with the host are unregistered again.
// - Every tree a grammar entry point returns is at most MaxExprNesting nodes
//   high ("Expression nested too deeply"): the height is measured in one
//   place, by one walk without recursion when the entry point returns, so no
//   construct can slip past it. The grammar's own recursion is bounded by the
//   same number of nested primaries.
// - One loaded text makes at most MaxExprNodes nodes and MaxExprTextBytes
//   bytes of names and values, counting every node created (NewToken) or
//   copied (the operand of a simple CASE); the count is checked before the
//   allocation and raises "Expression too large". Time and memory of a parse
//   are therefore linear in what it built.
// - Keywords are found in one hashed table after the Windows-1252 upper-case
//   fold; a name holding a byte of 128 or more is never a keyword.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "dbengine/util/ObjectLists.h"

namespace ostrak {

class TOstrakExprToken;
class IOstrakExprHost;
class IOstrakFunctionTable;

// Grammar option bits.
inline constexpr uint32_t poAggregates = 1;
inline constexpr uint32_t poStar = 2;
inline constexpr uint32_t poPredicates = 4;
inline constexpr uint32_t poParameters = 8;
inline constexpr uint32_t poSubQueries = 16;
inline constexpr uint32_t poQualified = 32;

// Tokenizer kinds (other characters are their own code).
inline constexpr uint8_t ptEnd = 0, ptIdent = 1, ptBracketIdent = 2, ptString = 3, ptQuotedIdent = 4,
                         ptCharCode = 5, ptInteger = 6, ptDecimal = 7;

class TOstrakExprParser : public TOstrakBaseObject {
 public:
  explicit TOstrakExprParser(TOstrakBaseObject* owner);
  ~TOstrakExprParser() override;

  TOstrakBaseObject* Owner;
  uint16_t ErrorCode = 0;
  std::string DatabaseName;
  std::string TableName;
  std::string ContextName;
  TOstrakBaseObject* Context = nullptr;
  // Optional: the statement side (parameters, sub-queries) and custom functions.
  IOstrakExprHost* Host = nullptr;
  const IOstrakFunctionTable* Functions = nullptr;
  // Table qualifiers lose any directory and the registered engine manager's
  // table data-file extension (nothing is stripped without an engine).

  // Text.
  void SetExpression(const std::string& text, int32_t line, int32_t column);
  void Reset();
  std::string GetText() const;
  int32_t TextSize() const { return textSize_; }

  // Tokens.
  uint8_t NextToken();
  uint8_t TokenKind() const { return tokenKind_; }
  bool TokenIs(uint8_t kind) const { return tokenKind_ == kind; }
  bool TokenIsKeyword(const char* word) const;
  bool IsIdentifier() const;
  bool IsString() const { return tokenKind_ == ptString; }
  std::string GetTokenRawText() const;
  std::string GetTokenString() const;
  void CheckToken(uint8_t kind);
  void ExpectToken(uint8_t kind);
  bool SkipToken(uint8_t kind);
  void CheckKeyword(const char* word);
  int32_t TokenLine() const { return line_; }
  int32_t TokenColumn() const;
  void MarkToken();
  int32_t MarkLine() const { return markLine_; }
  int32_t MarkColumn() const;
  std::string GetMarkedText() const;
  void SetFirstMark() { firstMark_ = tokenStart_; }
  void SetSecondMark() { secondMark_ = tokenStart_; }
  std::string GetTextSinceFirstMark() const;
  std::string GetTextSinceSecondMark() const;
  // Counts against the text's node and byte budgets before it allocates.
  TOstrakExprToken* NewToken();
  // Offset of the end of the token before the current one.
  int32_t PrevEnd() const { return prevEnd_; }
  // Offset of the current token's first character. With PrevEnd it lets the
  // statement parser cut clause and statement texts out of the loaded text,
  // whatever nested parses moved the marks meanwhile.
  int32_t TokenStart() const { return tokenStart_; }
  // The loaded text between two offsets (clamped to the text).
  std::string GetTextRange(int32_t from, int32_t to) const;

  // Errors.
  [[noreturn]] void RaiseExpected(const std::string& what);
  [[noreturn]] void RaiseExpectedAtMark(const std::string& what);
  [[noreturn]] void RaiseCharError(char ch);
  [[noreturn]] void RaiseInvalid();
  [[noreturn]] void RaiseInvalidAtMark();
  [[noreturn]] void RaiseMessage(const std::string& message, int32_t line, int32_t column);

  // Grammar entry points.
  TOstrakExprToken* ParseExpression(uint32_t options);
  TOstrakExprToken* ParseAdditive(uint32_t options);
  TOstrakExprToken* ParsePrimary(uint32_t options);
  bool ParseDataType(TOstrakExprToken& token, uint32_t options, bool optional);

 private:
  class Owned;
  struct FunctionForm;  // how a built-in function's arguments are read
  class CopyRegistrar;
  struct Registration {
    int32_t Position;
    size_t Index;  // in registered_
  };
  template <typename F>
  TOstrakExprToken* Entry(F&& parse);
  // Raises "Expression nested too deeply" at the first node found past the
  // height limit; walks without recursion.
  void CheckHeight(const TOstrakExprToken* tree);
  void ChargeNodes(int64_t nodes);
  void ChargeBytes(int64_t bytes);
  // A node the parser adds itself (not marked in the text).
  TOstrakExprToken* NewTokenAt(const std::string& name, int32_t line, int32_t column);
  void StoreConstant(TOstrakExprToken* t, const void* data, int32_t size);

  void SkipBlanks();
  [[noreturn]] void RaiseZeroByte(int32_t position);
  void LineBreak(int32_t next);
  void ReadQuoted(char quote, uint8_t kind);

  // Grammar levels.
  TOstrakExprToken* ParseOr(uint32_t options);
  TOstrakExprToken* ParseAnd(uint32_t options);
  TOstrakExprToken* ParseNot(uint32_t options);
  TOstrakExprToken* ParseComparison(uint32_t options);
  TOstrakExprToken* ParseAdditiveLevel(uint32_t options);
  TOstrakExprToken* ParseMultiplicative(uint32_t options);
  TOstrakExprToken* ParseUnary(uint32_t options);
  TOstrakExprToken* ParsePrimaryLevel(uint32_t options);
  TOstrakExprToken* ParsePredicate(TOstrakExprToken* left, uint32_t options);
  TOstrakExprToken* ParseNumber();
  TOstrakExprToken* ParseColumn(uint32_t options);
  TOstrakExprToken* ParseFunction(int32_t keyword, uint32_t options);
  TOstrakExprToken* ParseCustomFunction(uint32_t options);
  TOstrakExprToken* ParseCase(uint32_t options);
  bool ParseDataTypeWords(TOstrakExprToken& token, uint32_t options, bool optional);
  void ParseTypeArgument(TOstrakExprToken& token, int32_t index, uint32_t options);
  // What the levels leave to others, so that the frames the recursion passes
  // through stay small (ExprGrammar.cpp).
  [[gnu::noinline]] void EnterPrimary();
  [[gnu::noinline]] TOstrakExprToken* StartBinary(TOstrakExprToken* left, uint8_t code, uint8_t dataType);
  [[gnu::noinline]] TOstrakExprToken* StartNot();
  [[gnu::noinline]] uint8_t ComparisonCode() const;
  [[gnu::noinline]] bool IsPredicateWord() const;
  [[gnu::noinline]] TOstrakExprToken* StartComparison(TOstrakExprToken* left, uint8_t code);
  [[gnu::noinline]] bool ReadPredicateNot();
  [[gnu::noinline]] TOstrakExprToken* ParseIsNull(TOstrakExprToken* left, uint32_t options);
  [[gnu::noinline]] TOstrakExprToken* StartPredicate(TOstrakExprToken* left, uint32_t options, bool negated);
  [[gnu::noinline]] void ParseInSelect(TOstrakExprToken* node, uint32_t options, bool negated);
  [[gnu::noinline]] TOstrakExprToken* StartAdditive(TOstrakExprToken* left);
  [[gnu::noinline]] bool IsMultiplicativeOperator() const;
  [[gnu::noinline]] TOstrakExprToken* StartMultiplicative(TOstrakExprToken* left);
  [[gnu::noinline]] TOstrakExprToken* StartSign();
  [[gnu::noinline]] void FinishSign(TOstrakExprToken* node);
  [[gnu::noinline]] int32_t IdentifierKeyword() const;
  [[gnu::noinline]] bool IsCustomFunctionName() const;
  [[gnu::noinline]] TOstrakExprToken* ParseWordConstant(int32_t keyword);
  [[gnu::noinline]] TOstrakExprToken* ParseOtherPrimary(uint32_t options);
  [[gnu::noinline]] TOstrakExprToken* StartCustomFunction(int32_t& count);
  [[gnu::noinline]] TOstrakExprToken* StartCase();
  [[gnu::noinline]] void AddCaseLists(TOstrakExprToken* node);
  [[gnu::noinline]] TOstrakExprToken* CompareWithOperand(Owned& value, const TOstrakExprToken* operand, int64_t nodes,
                                                         int64_t bytes);
  [[gnu::noinline]] void ReadThen(TOstrakExprToken* thenList);
  [[gnu::noinline]] void AddNullElse(TOstrakExprToken* thenList);
  // The argument forms of the built-in functions.
  void ParseArguments(TOstrakExprToken* node, uint32_t options, const char* first, const char* second, bool full);
  void ParseAggregate(TOstrakExprToken* node, int32_t keyword, uint32_t options);
  void ParseSubstring(TOstrakExprToken* node, uint32_t options);
  void ParseCast(TOstrakExprToken* node, uint32_t options);
  void ParseTrim(TOstrakExprToken* node, uint32_t options);
  void ParseSideTrim(TOstrakExprToken* node, uint32_t options);
  void ParseExtract(TOstrakExprToken* node, uint32_t options);
  void ParseRounding(TOstrakExprToken* node, uint32_t options);
  void ParseNoArguments();
  void ParseRand(TOstrakExprToken* node, uint32_t options);
  void ParseCoalesce(TOstrakExprToken* node, uint32_t options);
  void ParseTextSearch(TOstrakExprToken* node, uint32_t options);
  void ParseAutoInc(TOstrakExprToken* node, uint32_t options);
  [[gnu::noinline]] static const FunctionForm* SetUpFunction(TOstrakExprToken* node, int32_t keyword);
  [[noreturn]] void RaiseExpectedExpression();
  void ExpectSeparator(const char* separator);
  void ExpectWordOrComma(const char* word);
  void CheckStarOperand(TOstrakExprToken* left);
  TOstrakExprToken* NewNode(uint8_t kind, uint8_t code, uint8_t dataType);
  void RegisterParameter(TOstrakExprToken* token);
  template <typename F>
  void Record(TOstrakExprToken* token, F&& registerWithHost);
  void ForgetParametersIn(TOstrakExprToken* tree);
  // Copies the operand of a simple CASE, its "?" registered like the original's.
  TOstrakExprToken* CopyOperand(const TOstrakExprToken* operand, int64_t nodes, int64_t bytes);
  std::string StripTableName(const std::string& name) const;

  std::vector<char> text_;  // zero-terminated copy
  int32_t textSize_ = 0;
  int32_t scanPos_ = 0;
  int32_t tokenStart_ = 0;
  int32_t markPos_ = 0;
  uint8_t tokenKind_ = 0;
  int32_t quotedEnd_ = 0;
  int32_t firstMark_ = 0;
  int32_t secondMark_ = 0;
  int32_t prevEnd_ = 0;
  int32_t line_ = 1;
  int32_t lineStart_ = 0;
  int32_t columnBase_ = 1;
  int32_t markLine_ = 1;
  int32_t markLineStart_ = 0;
  int32_t markColumnBase_ = 1;
  int32_t tokenColumnBase_ = 1;
  int32_t depth_ = 0;  // nesting of primaries being parsed
  int32_t entryDepth_ = 0;
  // Budgets of the loaded text (reset by SetExpression and Reset).
  int64_t nodesMade_ = 0;
  int64_t bytesHeld_ = 0;
  // The last qualified star column made and where its star stands, so an
  // operator after it is refused at the star.
  const TOstrakExprToken* lastStar_ = nullptr;
  int32_t starLine_ = 0;
  int32_t starColumn_ = 0;
  // Parameters registered with the host during the current outermost parse
  // (a forgotten one leaves nullptr), and the host position of each.
  std::vector<TOstrakExprToken*> registered_;
  std::unordered_map<const TOstrakExprToken*, Registration> paramPositions_;
};

}  // namespace ostrak
