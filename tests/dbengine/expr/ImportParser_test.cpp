// The delimited-text tokenizer: values, quotes, line breaks and its errors.
#include "dbengine/expr/ImportParser.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "tests/dbengine/expr/ExprTestSupport.h"

namespace {

using namespace ostrak;
using exprtest::CatchEngineError;

// The error code, table name and context set here come back in the text of raised errors, so the
// expected messages in the tests below depend on these exact values.
void Configure(TOstrakImportParser& p, char delimiter) {
  p.Delimiter = delimiter;
  p.ErrorCode = OSTRAK_IMPORTERROR;
  p.TableName = "laps";
  p.ContextName = "import data";
}

// "kind:text" per token, with NextLine after each LF as the import does.
std::vector<std::string> Tokens(const char* text, char delimiter = ',') {
  TOstrakImportParser p(nullptr);
  Configure(p, delimiter);
  p.SetText(text);
  std::vector<std::string> out;
  // The loop ends on itEnd, which is why the empty text in the table yields no tokens at all.
  while (p.NextToken() != itEnd) {
    out.push_back(std::to_string(p.TokenKind()) + ":" + p.GetTokenText());
    if (p.TokenIs(itLF)) p.NextLine();
  }
  return out;
}

TEST(ImportParser, TokensOfLines) {
  struct Case {
    const char* Text;
    char Delimiter;
    std::vector<std::string> Tokens;
  };
  // Single-character tokens use their character code as kind: 44 is the comma, 59 the semicolon,
  // 13 CR and 10 LF. Values are 1 when unquoted, 3 in single quotes and 4 in double quotes.
  // Leading spaces are dropped but trailing ones stay, and a doubled quote shrinks to one unless
  // the value is enclosed in the other kind of quote.
  const Case cases[] = {
      {"a,'b,c',\"d\"\"e\"", ',', {"1:a", "44:,", "3:b,c", "44:,", "4:d\"e"}},
      {"x\r\ny", ',', {"1:x", "13:\r", "10:\n", "1:y"}},
      {"\r\n", ',', {"13:\r", "10:\n"}},
      {"  x  ,", ',', {"1:x  ", "44:,"}},
      {"\"it''s\"", ',', {"4:it''s"}},
      {"it''s", ',', {"1:it's"}},
      {"say \"\"hi\"\"", ',', {"1:say \"hi\""}},
      {"'a' b,c", ',', {"3:a", "1:b", "44:,", "1:c"}},
      {"a\tb;c", ';', {"1:a\tb", "59:;", "1:c"}},
      {",,", ',', {"44:,", "44:,"}},
      {"", ',', {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Tokens(c.Text, c.Delimiter), c.Tokens) << c.Text;
}

TEST(ImportParser, ColumnsAndLines) {
  TOstrakImportParser p(nullptr);
  Configure(p, ',');
  p.SetText("a,b\n  cc,d");
  p.NextToken();
  EXPECT_EQ(p.TokenColumn(), 1);
  p.NextToken();
  p.NextToken();
  EXPECT_EQ(p.TokenColumn(), 3);
  p.NextToken();  // LF
  p.NextLine();
  p.NextToken();
  EXPECT_EQ(p.Line(), 2);
  EXPECT_EQ(p.TokenColumn(), 3);
  EXPECT_EQ(p.GetTokenRawText(), "cc");
  p.NextToken();
  p.NextToken();
  // Reading on past the end is allowed and keeps giving itEnd.
  EXPECT_EQ(p.NextToken(), itEnd);
  EXPECT_EQ(p.NextToken(), itEnd);
}

TEST(ImportParser, Errors) {
  struct Case {
    const char* Text;
    int Advance;  // tokens read before the raise
    std::function<void(TOstrakImportParser&)> Raise;
    const char* Message;
    int Line, Column;
  };
  // An unclosed quote is raised by NextToken itself, so those rows have no Raise.
  // RaiseMissingError words its message by the current token: "Expected" when one is there,
  // "Missing" at the end of the text.
  const Case cases[] = {
      {"x,'abc\r\n", 3, nullptr, "Expected ' but instead found 'abc in import data", 1, 3},
      {"\"abc", 1, nullptr, "Expected \" but instead found \"abc in import data", 1, 1},
      {"a\rb", 2, [](TOstrakImportParser& p) { p.NextToken(); p.RaiseMissingError('\n'); },
       "Expected \n but instead found b in import data", 1, 3},
      {"a\r", 2, [](TOstrakImportParser& p) { p.NextToken(); p.RaiseMissingError('\n'); },
       "Missing \n in import data", 1, 3},
      {"a,b", 1, [](TOstrakImportParser& p) { p.RaiseInvalidError(); }, "Invalid expression a found  in import data",
       1, 1},
      {"a,b", 3, [](TOstrakImportParser& p) { p.RaiseError("Invalid number of fields"); },
       "Invalid number of fields in import data", 1, 3},
  };
  for (const Case& c : cases) {
    TOstrakImportParser p(nullptr);
    Configure(p, ',');
    p.SetText(c.Text);
    // Reading belongs inside the guarded call too, because the last read may be the one that
    // raises.
    const auto caught = CatchEngineError([&] {
      for (int i = 0; i < c.Advance; ++i) p.NextToken();
      if (c.Raise) c.Raise(p);
    });
    EXPECT_TRUE(caught.Raised) << c.Text;
    EXPECT_EQ(caught.Code, 11309) << c.Text;
    EXPECT_EQ(caught.Message, c.Message) << c.Text;
    EXPECT_EQ(caught.Line, c.Line) << c.Text;
    EXPECT_EQ(caught.Column, c.Column) << c.Text;
  }
  TOstrakImportParser p(nullptr);
  Configure(p, ',');
  p.SetText("'x");
  // The full text puts the error number and the table name before the short message checked above.
  const auto full = CatchEngineError([&] { p.NextToken(); });
  EXPECT_EQ(full.FullText,
            "OSTRAK Engine Error # 11309 An error occurred during the import into the table 'laps' - Expected ' but "
            "instead found 'x in import data");
}

}  // namespace
