// Statement splitter (see ScriptSplit.h).
#include "dbengine/components/ScriptSplit.h"

#include <utility>

#include "dbengine/os/KeyEncoders.h"
#include "dbengine/os/OsLocale.h"

namespace ostraktb {

using namespace datalayer;

namespace {

// One accepted spelling and the field type it stands for. Several spellings may share a type, as
// INT and INTEGER both give ftInteger.
struct TTypeName {
  const char* Name;
  TFieldType Type;
};

constexpr TTypeName kTypeNames[] = {
    {"SMALLINT", ftSmallint},   {"WORD", ftWord},          {"INTEGER", ftInteger},   {"INT", ftInteger},
    {"LARGEINT", ftLargeint},   {"AUTOINC", ftAutoInc},    {"DECIMAL", ftBCD},       {"NUMERIC", ftBCD},
    {"FLOAT", ftFloat},         {"MONEY", ftCurrency},     {"CHARACTER", ftFixedChar}, {"CHAR", ftFixedChar},
    {"VARCHAR", ftString},      {"WIDECHAR", ftWideString}, {"GUID", ftGuid},        {"BYTES", ftBytes},
    {"BINARY", ftBytes},        {"VARBYTES", ftVarBytes},  {"VARBINARY", ftVarBytes}, {"DATE", ftDate},
    {"TIME", ftTime},           {"TIMESTAMP", ftDateTime}, {"BOOLEAN", ftBoolean},   {"BOOL", ftBoolean},
    {"BIT", ftBoolean},         {"LONGVARBINARY", ftBlob}, {"BLOB", ftBlob},         {"LONGVARCHAR", ftMemo},
    {"MEMO", ftMemo},           {"GRAPHIC", ftGraphic}};

// Parameter names without quotes and the type names after "::" both end at the first character
// this refuses, so a change here moves both.
bool IsNameChar(char c) { return ostrak::IsIdentChar(c) || ostrak::IsIdentSymbolChar(c); }

// One pass over the script; `pos` never passes the end.
class TSplitter {
 public:
  // Picks up where an earlier call stopped. An offset past the end is pulled back to it, and the
  // start of the line is worked out from the column: offset 12 with column 5 gives 8, so stopping
  // at offset 20 on that line reports column 13.
  TSplitter(std::string_view text, TOstrakScriptPosition& position) : s_(text), p_(position) {
    if (p_.Offset > s_.size()) p_.Offset = s_.size();
    lineStart_ = p_.Offset - std::min<size_t>(p_.Offset, static_cast<size_t>(std::max(p_.Column, 1) - 1));
  }

  TOstrakSplitStatement Run() {
    out_.StartLine = p_.Line;
    out_.StartColumn = p_.Column;
    while (p_.Offset < s_.size()) {
      const char c = s_[p_.Offset];
      if (c == ';') {
        ++p_.Offset;
        CopyBlanksAndComments();
        break;
      }
      // Comments are tried before Step, or a quote or ":" inside one would be taken as SQL.
      if (!CopyBlankOrComment()) Step(c);
    }
    // Column is brought up to date only here; Offset and Line move with every character.
    p_.Column = static_cast<int32_t>(p_.Offset - lineStart_ + 1);
    return std::move(out_);
  }

 private:
  bool AtEnd() const { return p_.Offset >= s_.size(); }
  // Past the end this gives a zero character, which CopyBlankOrComment would count as a blank, so
  // its callers make sure first that text is left.
  char Peek(size_t ahead = 0) const { return p_.Offset + ahead < s_.size() ? s_[p_.Offset + ahead] : '\0'; }

  // Copies one character, counting a line at CR, LF or CR LF.
  void CopyOne() {
    const char c = s_[p_.Offset++];
    out_.Text += c;
    // CR LF is copied as a pair, otherwise its LF would be counted as a second line.
    if (c == '\r' && Peek() == '\n') {
      out_.Text += s_[p_.Offset++];
    }
    if (c == '\r' || c == '\n') {
      ++p_.Line;
      lineStart_ = p_.Offset;
    }
  }

  bool CopyBlankOrComment() {
    const char c = Peek();
    // The cast keeps bytes from 128 up out of the blanks; as signed characters they would be
    // negative and so below 33.
    if (static_cast<unsigned char>(c) < 33) {
      CopyOne();
      return true;
    }
    // The line end is left for the next pass, which copies it as a blank and counts the line.
    if (c == '-' && Peek(1) == '-') {
      while (!AtEnd() && Peek() != '\r' && Peek() != '\n') CopyOne();
      return true;
    }
    if (c == '/' && Peek(1) == '*') {
      CopyOne();
      CopyOne();
      while (!AtEnd() && !(Peek() == '*' && Peek(1) == '/')) CopyOne();
      if (!AtEnd()) {
        CopyOne();
        CopyOne();
      }
      return true;
    }
    return false;
  }

  void CopyBlanksAndComments() {
    while (!AtEnd() && CopyBlankOrComment()) {
    }
  }

  void Step(char c) {
    if (c == '\'' || c == '"') return CopyQuoted(c);
    if (c == '[') return CopyBracketed();
    if (c == ':') return Parameter();
    CopyOne();
  }

  void CopyQuoted(char quote) {
    CopyOne();
    while (!AtEnd()) {
      // A doubled quote does not end the text: in 'a'';b' the second quote is copied, another
      // quote follows, and the loop goes on, so the ";" stays hidden.
      if (Peek() == quote) {
        CopyOne();
        if (Peek() != quote) return;
      }
      CopyOne();
    }
  }

  // The first "]" ends the name; unlike quotes, brackets have no doubled form.
  void CopyBracketed() {
    while (!AtEnd() && Peek() != ']') CopyOne();
    if (!AtEnd()) CopyOne();
  }

  // Reads a name after ":" without copying; false when none follows.
  bool ReadName(std::string& name) {
    const char c = Peek();
    if (c == '"') return ReadQuotedName(name);
    if (c == '[') {
      size_t end = s_.find(']', p_.Offset + 1);
      if (end == std::string_view::npos) end = s_.size();
      name.assign(s_.substr(p_.Offset + 1, end - p_.Offset - 1));
      SkipTo(std::min(end + 1, s_.size()));
      return true;
    }
    size_t end = p_.Offset;
    while (end < s_.size() && IsNameChar(s_[end])) ++end;
    name.assign(s_.substr(p_.Offset, end - p_.Offset));
    SkipTo(end);
    return !name.empty();
  }

  // Takes the quotes off and turns each doubled quote into one, so "a""b" gives a"b. An
  // unterminated name runs to the end of the text.
  bool ReadQuotedName(std::string& name) {
    size_t i = p_.Offset + 1;
    while (i < s_.size()) {
      if (s_[i] == '"') {
        if (i + 1 < s_.size() && s_[i + 1] == '"') {
          name += '"';
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      name += s_[i++];
    }
    SkipTo(i);
    return true;
  }

  // Moves past characters that are not copied, still counting lines.
  void SkipTo(size_t end) {
    while (p_.Offset < end) {
      const char c = s_[p_.Offset++];
      if (c == '\r' && p_.Offset < end && s_[p_.Offset] == '\n') ++p_.Offset;
      if (c == '\r' || c == '\n') {
        ++p_.Line;
        lineStart_ = p_.Offset;
      }
    }
  }

  // Replaces one parameter by "?": ":qty::INTEGER" leaves "?" and an entry qty with ftInteger. A
  // type name that is not in the table is still removed from the text and gives ftUnknown.
  void Parameter() {
    const size_t colon = p_.Offset;
    ++p_.Offset;
    std::string name;
    const bool named = ReadName(name);
    if (!named && p_.Offset == colon + 1) {
      // A lone ":" (or "::" with no name before it) stays in the text.
      out_.Text += ':';
      return;
    }
    TFieldType type = ftUnknown;
    if (Peek() == ':' && Peek(1) == ':') {
      size_t end = p_.Offset + 2;
      while (end < s_.size() && IsNameChar(s_[end])) ++end;
      type = ParamTypeFromName(s_.substr(p_.Offset + 2, end - p_.Offset - 2));
      SkipTo(end);
    }
    // Every use of a name adds its own entry, so ":a + :a" gives two entries for its two "?".
    if (!name.empty()) out_.Params.push_back(TOstrakScriptParam{std::move(name), type});
    out_.Text += '?';
  }

  std::string_view s_;
  // The caller's own position, changed in place; it is all that carries over from one call to the
  // next.
  TOstrakScriptPosition& p_;
  size_t lineStart_ = 0;
  TOstrakSplitStatement out_;
};

}  // namespace

TFieldType ParamTypeFromName(std::string_view typeName) {
  for (const TTypeName& t : kTypeNames)
    if (ostrak::CompareTextIgnoreCase(typeName, t.Name) == 0) return t.Type;
  return ftUnknown;
}

TOstrakSplitStatement SplitNextStatement(std::string_view script, TOstrakScriptPosition& position) {
  return TSplitter(script, position).Run();
}

}  // namespace ostraktb
