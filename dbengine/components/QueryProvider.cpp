// The query's detail link and provider operations. The two questions a
// provider asks of the SQL text (which table, in which order) are answered
// from its words, as a provider's SQL helpers do: the words are read with
// their quotes and brackets, comments skipped; a text the reading does not
// cover (a join, an expression to order by) answers "none", never a guess.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dbengine/components/Query.h"
#include "dbengine/components/datalayer/Params.h"
#include "dbengine/os/OsLocale.h"

namespace ostraktb {

namespace {

// One word of SQL text: a name (quoted or bracketed names keep their
// characters and lose the quotes), a number, or one other character.
struct TSqlWord {
  enum Kind : uint8_t { Name, Quoted, Number, Symbol, End } kind = End;
  std::string text;
};

class TSqlWords {
 public:
  explicit TSqlWords(std::string_view text) : text_(text) {}

  TSqlWord Next() {
    SkipBlanks();
    TSqlWord word;
    if (at_ >= text_.size()) return word;
    const char c = text_[at_];
    if (c == '"' || c == '[') {
      const char close = c == '"' ? '"' : ']';
      const size_t end = text_.find(close, at_ + 1);
      word.kind = TSqlWord::Quoted;
      word.text = std::string(text_.substr(at_ + 1, end == std::string_view::npos ? std::string_view::npos
                                                                                  : end - at_ - 1));
      at_ = end == std::string_view::npos ? text_.size() : end + 1;
      return word;
    }
    if (c == '\'') {
      // A literal: its content is no name.
      size_t end = at_ + 1;
      while (end < text_.size() && !(text_[end] == '\'' && (end + 1 >= text_.size() || text_[end + 1] != '\''))) {
        end += text_[end] == '\'' ? 2 : 1;
      }
      at_ = std::min(end + 1, text_.size());
      word.kind = TSqlWord::Symbol;
      word.text = "'";
      return word;
    }
    const auto isNameChar = [](char ch) {
      return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '_' || static_cast<unsigned char>(ch) >= 128;
    };
    if (isNameChar(c)) {
      const size_t start = at_;
      while (at_ < text_.size() && (isNameChar(text_[at_]) || text_[at_] == '.')) ++at_;
      word.text = std::string(text_.substr(start, at_ - start));
      word.kind = std::isdigit(static_cast<unsigned char>(c)) != 0 ? TSqlWord::Number : TSqlWord::Name;
      return word;
    }
    ++at_;
    word.kind = TSqlWord::Symbol;
    word.text = std::string(1, c);
    return word;
  }

 private:
  void SkipBlanks() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (std::isspace(static_cast<unsigned char>(c)) != 0) {
        ++at_;
      } else if (c == '-' && at_ + 1 < text_.size() && text_[at_ + 1] == '-') {
        while (at_ < text_.size() && text_[at_] != '\n') ++at_;
      } else if (c == '/' && at_ + 1 < text_.size() && text_[at_ + 1] == '*') {
        const size_t end = text_.find("*/", at_ + 2);
        at_ = end == std::string_view::npos ? text_.size() : end + 2;
      } else {
        return;
      }
    }
  }

  std::string_view text_;
  size_t at_ = 0;
};

bool IsWord(const TSqlWord& word, const char* keyword) {
  return word.kind == TSqlWord::Name && ostrak::CompareTextIgnoreCase(word.text, keyword) == 0;
}

bool IsName(const TSqlWord& word) { return word.kind == TSqlWord::Name || word.kind == TSqlWord::Quoted; }

// A name without its table qualifier (t.f: f).
std::string Unqualified(const TSqlWord& word) {
  if (word.kind != TSqlWord::Name) return word.text;
  const size_t dot = word.text.rfind('.');
  return dot == std::string::npos ? word.text : word.text.substr(dot + 1);
}

// The one table a statement reads or changes: after FROM (SELECT, DELETE),
// INTO (INSERT) or UPDATE; "" when it names several (a comma or a JOIN
// follows) or none.
std::string TableNameOfSql(const std::string& sql) {
  TSqlWords words(sql);
  int depth = 0;
  for (TSqlWord word = words.Next(); word.kind != TSqlWord::End; word = words.Next()) {
    if (word.kind == TSqlWord::Symbol && word.text == "(") ++depth;
    if (word.kind == TSqlWord::Symbol && word.text == ")") --depth;
    if (depth != 0) continue;
    if (!IsWord(word, "FROM") && !IsWord(word, "INTO") && !IsWord(word, "UPDATE")) continue;
    const TSqlWord table = words.Next();
    if (!IsName(table)) return {};
    TSqlWord after = words.Next();
    // An alias may follow, with or without AS.
    if (IsWord(after, "AS")) after = words.Next();
    if (after.kind == TSqlWord::Name && !IsWord(after, "WHERE") && !IsWord(after, "ORDER") &&
        !IsWord(after, "GROUP") && !IsWord(after, "HAVING") && !IsWord(after, "SET") &&
        !IsWord(after, "VALUES") && !IsWord(after, "SELECT") && !IsWord(after, "UNION") &&
        !IsWord(after, "JOIN") && !IsWord(after, "INNER") && !IsWord(after, "LEFT") && !IsWord(after, "RIGHT") &&
        !IsWord(after, "FULL") && !IsWord(after, "CROSS")) {
      after = words.Next();
    }
    if ((after.kind == TSqlWord::Symbol && after.text == ",") || IsWord(after, "JOIN") || IsWord(after, "INNER") ||
        IsWord(after, "LEFT") || IsWord(after, "RIGHT") || IsWord(after, "FULL") || IsWord(after, "CROSS")) {
      return {};
    }
    return table.text;
  }
  return {};
}

// The ORDER BY of the statement as an index of `dataSet`'s fields (a number
// names the field at that place); none when an entry is anything else.
std::unique_ptr<datalayer::TIndexDef> OrderOfSql(const std::string& sql, datalayer::TDataSet& dataSet) {
  TSqlWords words(sql);
  TSqlWord word = words.Next();
  int depth = 0;
  for (; word.kind != TSqlWord::End; word = words.Next()) {
    if (word.kind == TSqlWord::Symbol && word.text == "(") ++depth;
    if (word.kind == TSqlWord::Symbol && word.text == ")") --depth;
    if (depth == 0 && IsWord(word, "ORDER")) break;
  }
  if (word.kind == TSqlWord::End || !IsWord(words.Next(), "BY")) return nullptr;
  std::string fields, descending;
  const auto add = [](std::string& list, const std::string& name) {
    if (!list.empty()) list += ';';
    list += name;
  };
  for (;;) {
    word = words.Next();
    std::string name;
    if (word.kind == TSqlWord::Number) {
      const int place = std::atoi(word.text.c_str());
      if (place < 1 || place > dataSet.FieldCount()) return nullptr;
      name = dataSet.Fields()[place - 1]->FieldName();
    } else if (IsName(word)) {
      name = Unqualified(word);
      if (dataSet.FindField(name) == nullptr) return nullptr;
    } else {
      return nullptr;
    }
    add(fields, name);
    word = words.Next();
    if (IsWord(word, "ASC")) {
      word = words.Next();
    } else if (IsWord(word, "DESC")) {
      add(descending, name);
      word = words.Next();
    }
    if (word.kind == TSqlWord::Symbol && word.text == ",") continue;
    if (word.kind == TSqlWord::End || (word.kind == TSqlWord::Symbol && word.text == ";")) break;
    return nullptr;
  }
  auto index = std::make_unique<datalayer::TIndexDef>();
  index->SetFields(fields);
  index->SetDescFields(descending);
  if (!descending.empty()) index->SetOptions(datalayer::TIndexOptions{datalayer::ixDescending});
  return index;
}

}  // namespace

void TOstrakQuery::GetDetailLinkFields(std::vector<datalayer::TField*>& masterFields,
                                       std::vector<datalayer::TField*>& detailFields) {
  masterFields.clear();
  detailFields.clear();
  datalayer::TDataSet* master = DataSource() != nullptr ? DataSource()->DataSet() : nullptr;
  if (master == nullptr) return;
  for (int i = 0; i < params_.Count(); ++i) {
    datalayer::TField* masterField = master->FindField(params_.Items(i)->Name());
    if (masterField == nullptr) continue;
    masterFields.push_back(masterField);
    if (datalayer::TField* own = FindField(params_.Items(i)->Name())) detailFields.push_back(own);
  }
}

std::string TOstrakQuery::PSGetTableName() { return TableNameOfSql(statement0_.Text); }

void TOstrakQuery::PSSetCommandText(const std::string& text) {
  if (!text.empty()) SetSQL(text);
}

std::unique_ptr<datalayer::TIndexDef> TOstrakQuery::PSGetDefaultOrder() {
  std::unique_ptr<datalayer::TIndexDef> order = TOstrakDBDataSet::PSGetDefaultOrder();
  if (order != nullptr) return order;
  return OrderOfSql(statement0_.Text, *this);
}

std::unique_ptr<datalayer::TParams> TOstrakQuery::PSGetParams() {
  auto copy = std::make_unique<datalayer::TParams>();
  for (int i = 0; i < params_.Count(); ++i) copy->AddParam()->Assign(params_.Items(i));
  return copy;
}

void TOstrakQuery::PSSetParams(datalayer::TParams* params) {
  if (params != nullptr && params->Count() > 0) {
    TOstrakParams given;
    for (int i = 0; i < params->Count(); ++i) given.AddParam()->Assign(params->Items(i));
    SetParams(given);
  }
  Close();
}

}  // namespace ostraktb
