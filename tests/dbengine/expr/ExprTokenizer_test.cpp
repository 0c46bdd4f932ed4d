// The expression tokenizer: token kinds and texts, positions across line
// breaks and comments, and its own character errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbengine/expr/ExprParser.h"
#include "tests/dbengine/expr/ExprTestSupport.h"

namespace {

using namespace ostrak;
using exprtest::CatchEngineError;

// Drives the parser purely as a tokenizer, without building a tree. Tokens calls NextToken until
// ptEnd and records what the parser reports about each token, and Kinds condenses such a list into
// one line for comparison. The tests then check kinds, texts, line and column positions, and the
// errors raised when a token cannot be finished. The last test uses the parser directly, because
// marks and skipping depend on which token is current.
struct Tok {
  int Kind;
  std::string Raw;
  std::string Str;
  int Line;
  int Column;
};

std::vector<Tok> Tokens(const std::string& text, int line = 1, int column = 1) {
  TOstrakExprParser p(nullptr);
  exprtest::SetUpFilterParser(p);
  p.SetExpression(text, line, column);
  std::vector<Tok> out;
  while (p.NextToken() != ptEnd) {
    // The getters describe the current token only, so all of them are read before the loop
    // advances.
    out.push_back({p.TokenKind(), p.GetTokenRawText(), p.GetTokenString(), p.TokenLine(), p.TokenColumn()});
  }
  return out;
}

std::string Kinds(const std::vector<Tok>& toks) {
  std::string s;
  for (const Tok& t : toks) {
    if (!s.empty()) s += " ";
    // Token classes have numbers below 32 and print as such; a mark is its own character code, so
    // a = 1 gives "1 = 6".
    s += t.Kind < 32 ? std::to_string(t.Kind) : std::string(1, static_cast<char>(t.Kind));
  }
  return s;
}

TEST(ExprTokenizer, KindsAndTexts) {
  struct Case {
    const char* Text;
    const char* Kinds;
  };
  // Operators of two characters arrive as two tokens and a minus never joins the number after it;
  // 3000000000, though beyond 32 signed bits, is still of kind 6, and bytes above 127 count as
  // letters.
  const Case cases[] = {
      {"Name = 'O''Brien'", "1 = 3"},
      {"a < > b", "1 < > 1"},
      {"a >< b", "1 > < 1"},
      {"3000000000 12", "6 6"},
      {"1e3 1E+3 .5 1.2.3", "7 7 7 7"},
      {"1-2", "6 - 6"},
      {"[My Col] \"My Col\" 'My Col'", "2 4 3"},
      {"#65 #", "5 5"},
      {"x$1!@ _y \xE9t\xE9", "1 1 1"},
      {"a||b", "1 | | 1"},
      {"(?,*)", "( ? , * )"},
      {"t.c", "1 . 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(Kinds(Tokens(c.Text)), c.Kinds) << c.Text;

  const auto obrien = Tokens("Name = 'O''Brien'");
  EXPECT_EQ(obrien[2].Str, "O'Brien");
  EXPECT_EQ(obrien[2].Raw, "'O''Brien'");
  const auto names = Tokens("[My Col] \"My \"\"Col\" [a''b]");
  EXPECT_EQ(names[0].Str, "My Col");
  EXPECT_EQ(names[1].Str, "My \"Col");
  EXPECT_EQ(names[2].Str, "a'b");  // every kind but strings undoubles both quotes
  // A number that starts with a digit takes in further dots, while one that starts with a dot ends
  // at the next: .5.6 splits into .5 and .6.
  const auto numbers = Tokens("1.2.3 .5.6");
  EXPECT_EQ(numbers[0].Raw, "1.2.3");
  EXPECT_EQ(numbers[1].Raw, ".5");
  EXPECT_EQ(numbers[2].Raw, ".6");
}

TEST(ExprTokenizer, PositionsAfterCommentsAndLineBreaks) {
  struct Case {
    const char* Text;
    int Line, Column;  // of the last token
  };
  // CR, LF and CR LF each count as one break, also inside comments. In the second case b is the
  // eighth character of the line that starts with "two".
  const Case cases[] = {
      {"a -- note\r\n  b", 2, 3},
      {"a /* one\ntwo */ b", 2, 8},
      {"a\rb", 2, 1},
      {"a\n\nb", 3, 1},
      {"a\r\n\r\n   b", 3, 4},
      {"  a", 1, 3},
  };
  for (const Case& c : cases) {
    const auto toks = Tokens(c.Text);
    ASSERT_FALSE(toks.empty()) << c.Text;
    EXPECT_EQ(toks.back().Line, c.Line) << c.Text;
    EXPECT_EQ(toks.back().Column, c.Column) << c.Text;
  }
  // The start column shifts the first line only: x stands at 10, so AND, two characters on, is at
  // 12.
  const auto shifted = Tokens("x AND\n  y", 5, 10);
  EXPECT_EQ(shifted[0].Line, 5);
  EXPECT_EQ(shifted[0].Column, 10);
  EXPECT_EQ(shifted[1].Column, 12);
  EXPECT_EQ(shifted[2].Line, 6);
  EXPECT_EQ(shifted[2].Column, 3);  // later lines count from 1
}

TEST(ExprTokenizer, EndOfTextIsSticky) {
  TOstrakExprParser p(nullptr);
  p.SetExpression("a", 1, 1);
  EXPECT_EQ(p.NextToken(), ptIdent);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p.NextToken(), ptEnd);
  // Column 2 is one past the only character, and repeated calls at the end do not move it.
  EXPECT_EQ(p.TokenColumn(), 2);
}

TEST(ExprTokenizer, UnterminatedTokensRaiseForTheirDelimiter) {
  struct Case {
    const char* Text;
    const char* Message;
    int Line, Column;
  };
  // A quoted token may not cross a line break, so the reported text stops there and the position
  // is that of the opening delimiter. The open comment is reported one past the end instead: 17
  // characters, column 18.
  const Case cases[] = {
      {"Name = 'abc", "Expected ' but instead found 'abc in filter expression", 1, 8},
      {"Name = 'abc\r\nx'", "Expected ' but instead found 'abc in filter expression", 1, 8},
      {"[My Col", "Expected ] but instead found [My Col in filter expression", 1, 1},
      {"a = \"b\nc\"", "Expected \" but instead found \"b in filter expression", 1, 5},
      {"a /* never closed", "Missing / in filter expression", 1, 18},
  };
  for (const Case& c : cases) {
    const auto caught = CatchEngineError([&] { (void)Tokens(c.Text); });
    EXPECT_TRUE(caught.Raised) << c.Text;
    EXPECT_EQ(caught.Code, 10051);
    EXPECT_EQ(caught.Message, c.Message) << c.Text;
    EXPECT_EQ(caught.Line, c.Line) << c.Text;
    EXPECT_EQ(caught.Column, c.Column) << c.Text;
  }
}

// A zero byte before the end of the text would cut it short: the text is
// refused at that byte (line and column counted as for tokens, from the
// caller's start), wherever the byte stands. Zero bytes that only end the
// text are its terminator.
TEST(ExprTokenizer, AZeroByteBeforeTheEndRefusesTheText) {
  using namespace std::string_literals;
  struct Case {
    // A std::string, because a plain character pointer would lose everything after the first zero
    // byte.
    std::string Text;
    int Line, Column;
  };
  const Case cases[] = {
      {"a = 1\0 OR b = 2"s, 1, 6},
      {"\0a"s, 1, 1},
      {"a = 'x\0y'"s, 1, 7},
      {"a = 1 -- note\0\r\nOR b = 2"s, 1, 14},
      {"a = 1\r\nAND /* c\r\n\0 */ b = 2"s, 3, 1},
      {"a\r\rb\n\0\0x"s, 4, 1},
  };
  for (const Case& c : cases) {
    const auto caught = CatchEngineError([&] { (void)Tokens(c.Text, 1, 1); });
    EXPECT_TRUE(caught.Raised) << c.Text;
    EXPECT_EQ(caught.Code, 10051);
    EXPECT_EQ(caught.Message, "Invalid expression #0 found  in filter expression") << c.Text;
    EXPECT_EQ(caught.Line, c.Line) << c.Text;
    EXPECT_EQ(caught.Column, c.Column) << c.Text;
  }
  // The caller's start position counts on the first line.
  EXPECT_EQ(CatchEngineError([&] { (void)Tokens("ab\0"s + "c", 3, 10); }).Column, 12);
  EXPECT_EQ(Kinds(Tokens("a = 1\0\0"s)), "1 = 6");
}

TEST(ExprTokenizer, MarksAndKeywords) {
  TOstrakExprParser p(nullptr);
  exprtest::SetUpFilterParser(p);
  p.SetExpression("SELECT a ,\r\n b FROM t", 1, 1);
  p.NextToken();
  EXPECT_TRUE(p.TokenIsKeyword("select"));
  // The whole word has to match, though letter case does not.
  EXPECT_FALSE(p.TokenIsKeyword("selec"));
  p.NextToken();
  p.SetFirstMark();
  p.SetSecondMark();
  p.MarkToken();
  p.NextToken();
  // Marked text runs from the mark through the current token, here the comma.
  EXPECT_EQ(p.GetMarkedText(), "a ,");
  p.NextToken();
  p.NextToken();  // FROM
  // The text since a mark stops before the current token FROM. The first form keeps the source's
  // line break, the second puts a single space in its place.
  EXPECT_EQ(p.GetTextSinceFirstMark(), "a ,\r\n b");
  EXPECT_EQ(p.GetTextSinceSecondMark(), "a , b");
  EXPECT_EQ(p.GetText(), "SELECT a ,\r\n b FROM t");
  // Skipping consumes FROM and moves to t; the failed skip after it consumes nothing, so the error
  // below names t.
  EXPECT_TRUE(p.SkipToken(ptIdent));
  EXPECT_FALSE(p.SkipToken(','));
  const auto c = CatchEngineError([&] { p.ExpectToken(')'); });
  EXPECT_EQ(c.Message, "Expected ) but instead found t in filter expression");
}

}  // namespace
