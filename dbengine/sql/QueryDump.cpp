// Text forms of parsed statements and table definitions (see QueryDump.h).
#include "dbengine/sql/QueryDump.h"

#include <cstdio>
#include <sstream>

#include "dbengine/expr/ExprTreeUtil.h"
#include "dbengine/sql/QueryManager.h"

namespace ostrak {

namespace {

// Renders a parsed statement, or a set of table definitions, as text for reading and comparing.
// DumpQueryManager sets up a string stream with a Printer over it, and DumpQuery walks one query
// manager, handing its flags, options, tables, fields and indexes to the Dump helpers. Nested
// queries come back into DumpQuery through DumpQueries, two levels deeper. Values equal to their
// default mostly print nothing, so a short dump means a plain statement. DumpTableDefs does
// without the Printer and streams one line per field and per index slot in use.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    // Plain char may be signed: byte 0xE9 would then be -23, pass the test for below 32 and print
    // as a control code. As unsigned it is 233 and is copied unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "<CR>";
    } else if (c == '\n') {
      out += "<LF>";
    } else if (c == '\t') {
      out += "<TAB>";
    } else if (u < 32) {
      // The longest form, such as <x1F>, takes 5 characters and the terminator, so 8 bytes are
      // enough; u is below 32 here and never needs a third digit.
      char buf[8];
      std::snprintf(buf, sizeof buf, "<x%02X>", u);
      out += buf;
    } else if (c == '"') {
      // The inner quote gets a backslash so that it does not look like the end of the text: a"b
      // prints as "a\"b".
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Writes "name: value" lines to a stream it only refers to, so the stream must outlive it. Leaving
// out defaults is decided here, in each method, and the Dump routines can therefore list their
// fields without conditions.
class Printer {
 public:
  explicit Printer(std::ostringstream& out) : out_(out) {}

  // The indent counts levels of two blanks, so level 3 starts in column 7. It must not be
  // negative: the cast to size_t would turn -1 into an enormous length.
  void Line(int indent, const std::string& text) { out_ << std::string(static_cast<size_t>(indent) * 2, ' ') << text << '\n'; }

  // Pass the value as a std::string. A bare const char* would pick the bool overload below,
  // because pointer to bool is a standard conversion and ranks before building a string, and the
  // line would read "1".
  void Field(int indent, const char* name, const std::string& value, const std::string& fallback = {}) {
    if (value != fallback) Line(indent, std::string(name) + ": " + Quote(value));
  }
  // With a fallback of true the line shows only for false, as "name: 0".
  void Field(int indent, const char* name, bool value, bool fallback = false) {
    if (value != fallback) Line(indent, std::string(name) + ": " + (value ? "1" : "0"));
  }
  // T comes from the value and the fallback together, so without an explicit type both must have
  // the same one. A uint8_t is promoted to int by std::to_string, so 5 prints as the digit and not
  // as a control character.
  template <typename T>
  void Number(int indent, const char* name, T value, T fallback = T{}) {
    if (value != fallback) Line(indent, std::string(name) + ": " + std::to_string(value));
  }
  // The character goes through Quote as a one-character string, so a tab delimiter shows as
  // "<TAB>". There is no default fallback: callers pass the one of a new query manager.
  void Char(int indent, const char* name, char value, char fallback) {
    if (value != fallback) Line(indent, std::string(name) + ": " + Quote(std::string(1, value)));
  }
  // A null tree gives no line at all. The tree's text is printed without quotes, unlike the
  // strings of Field.
  void Tree(int indent, const char* name, const TOstrakExprToken* tree) {
    if (tree != nullptr) Line(indent, std::string(name) + ": " + ExprTreeText(tree));
  }
  void Names(int indent, const char* name, const std::vector<std::string>& names) {
    if (names.empty()) return;
    std::string text;
    // Quote returns at least its two quote marks, so the text is empty only before the first name.
    // Even an empty first name is followed by a comma: "", "b".
    for (const std::string& n : names) text += (text.empty() ? "" : ", ") + Quote(n);
    Line(indent, std::string(name) + ": " + text);
  }

 private:
  std::ostringstream& out_;
};

// The index is for display and counts from 1, as the callers pass k + 1. The same routine serves
// SourceTables and FunctionTables.
void DumpSourceTable(Printer& p, int indent, size_t index, const TOstrakSourceTable& t) {
  p.Line(indent, "[" + std::to_string(index) + "] " + t.CorrelationName);
  const int i = indent + 1;
  p.Number<uint16_t>(i, "Number", t.Number);
  p.Number<uint16_t>(i, "Position", t.Position);
  p.Field(i, "DatabaseDirectory", t.DatabaseDirectory);
  p.Field(i, "TableName", t.TableName);
  p.Field(i, "CorrelationName", t.CorrelationName);
  p.Field(i, "Exclusive", t.Exclusive);
  // The position is printed even when it is 0:0, since it is not compared with a default.
  p.Line(i, "At: " + std::to_string(t.Line) + ":" + std::to_string(t.Column));
  p.Tree(i, "ResidualCondition", t.ResidualCondition);
  for (size_t j = 0; j < t.Joins.size(); ++j) {
    const TOstrakJoin& join = *t.Joins[j];
    // A join whose Target is null still gets its line, which then ends after the join type. Only
    // the target's correlation name is printed, so tables that refer to each other cannot lead to
    // endless output.
    p.Line(i, "Join " + std::to_string(j + 1) + ": " + JoinTypeText(join.JoinType) + " " +
                  (join.Target != nullptr ? join.Target->CorrelationName : std::string()));
    p.Tree(i + 1, "Condition", join.Condition);
  }
}

// The label is the whole heading line, because the routine prints both numbered entries of
// ResultFields and aggregate fields that stand outside that list.
void DumpResultField(Printer& p, int indent, const std::string& label, const TOstrakResultField& f) {
  p.Line(indent, label);
  const int i = indent + 1;
  p.Field(i, "ColumnName", f.ColumnName);
  p.Field(i, "TableName", f.TableName);
  // The table is named and not dumped again; its own entry is under SourceTables or
  // FunctionTables.
  if (f.SourceTable != nullptr) p.Line(i, "SourceTable: " + f.SourceTable->CorrelationName);
  p.Number<uint16_t>(i, "SourceFieldNumber", f.SourceFieldNumber);
  p.Number<uint8_t>(i, "SourceDataType", f.SourceDataType);
  p.Number<uint8_t>(i, "SourceSubType", f.SourceSubType);
  p.Number<uint16_t>(i, "SourceSize", f.SourceSize);
  p.Number<uint8_t>(i, "SourceScale", f.SourceScale);
  p.Field(i, "DisplayName", f.DisplayName);
  // The usual value here is true, so the line appears only as "DefaultDisplayName: 0".
  p.Field(i, "DefaultDisplayName", f.DefaultDisplayName, true);
  p.Number<uint16_t>(i, "ResultNumber", f.ResultNumber);
  p.Number<uint8_t>(i, "ResultDataType", f.ResultDataType);
  p.Number<uint8_t>(i, "ResultSubType", f.ResultSubType);
  p.Number<uint16_t>(i, "ResultSize", f.ResultSize);
  p.Number<uint8_t>(i, "ResultScale", f.ResultScale);
  p.Field(i, "Calculated", f.Calculated);
  p.Number<uint8_t>(i, "AggregateKind", f.AggregateKind);
  p.Number<uint16_t>(i, "HiddenCountNumber", f.HiddenCountNumber);
  p.Number<uint16_t>(i, "HiddenSumNumber", f.HiddenSumNumber);
  p.Field(i, "CountStar", f.CountStar);
  p.Field(i, "ListSeparator", f.ListSeparator);
  p.Field(i, "Hidden", f.Hidden);
  p.Field(i, "HoldsAggregates", f.HoldsAggregates);
  p.Field(i, "Text", f.Text);
  p.Tree(i, "Expression", f.Expression);
  p.Tree(i, "AliasTerm", f.AliasTerm);
}

// Shared by the numbered CreateIndexes entries and the single TextIndex, which differ only in the
// label the caller builds.
void DumpCreateIndex(Printer& p, int indent, const std::string& label, const TOstrakCreateIndex& x) {
  p.Line(indent, label);
  const int i = indent + 1;
  p.Field(i, "IndexName", x.IndexName);
  for (const auto& c : x.Columns) {
    // Name, direction and source text share one line, for example: Column: "Name" DESC "Name
    // DESC". The columns keep their order in the list, so a changed key order shows in the dump.
    p.Line(i, "Column: " + Quote(c->ColumnName) + (c->Descending ? " DESC" : "") + " " + Quote(c->Text));
  }
  p.Field(i, "Unique", x.Unique);
  p.Field(i, "NoCase", x.NoCase);
  p.Number<uint8_t>(i, "Compression", x.Compression);
  p.Field(i, "NoKeyStats", x.NoKeyStats);
  p.Field(i, "IsAdd", x.IsAdd);
  p.Field(i, "IsRedefine", x.IsRedefine);
  p.Field(i, "IsDrop", x.IsDrop);
  p.Line(i, "At: " + std::to_string(x.Line) + ":" + std::to_string(x.Column));
}

// A value equal to zero, false or the empty string prints nothing, so the Given flag beside it is
// what still shows in the dump. An empty DefaultText with DefaultGiven set gives just
// "DefaultGiven: 1".
void DumpCreateField(Printer& p, int indent, size_t index, const TOstrakCreateField& f) {
  p.Line(indent, "[" + std::to_string(index) + "] " + f.ColumnName);
  const int i = indent + 1;
  p.Field(i, "ColumnName", f.ColumnName);
  p.Field(i, "NewColumnName", f.NewColumnName);
  p.Number<uint8_t>(i, "DataType", f.DataType);
  p.Number<uint8_t>(i, "SubType", f.SubType);
  p.Number<uint16_t>(i, "Length", f.Length);
  p.Number<uint16_t>(i, "Scale", f.Scale);
  p.Field(i, "FieldDescription", f.FieldDescription);
  p.Field(i, "DescriptionGiven", f.DescriptionGiven);
  p.Field(i, "Required", f.Required);
  p.Field(i, "NullabilityGiven", f.NullabilityGiven);
  p.Number<uint8_t>(i, "CharCase", f.CharCase);
  p.Field(i, "CharCaseGiven", f.CharCaseGiven);
  p.Number<uint8_t>(i, "CompressionLevel", f.CompressionLevel);
  p.Field(i, "CompressionGiven", f.CompressionGiven);
  p.Field(i, "MinimumText", f.MinimumText);
  p.Field(i, "MinimumGiven", f.MinimumGiven);
  p.Field(i, "MaximumText", f.MaximumText);
  p.Field(i, "MaximumGiven", f.MaximumGiven);
  p.Field(i, "DefaultText", f.DefaultText);
  p.Field(i, "DefaultGiven", f.DefaultGiven);
  p.Field(i, "IsAdd", f.IsAdd);
  p.Field(i, "IsRedefine", f.IsRedefine);
  p.Field(i, "IsDrop", f.IsDrop);
  p.Number<uint16_t>(i, "Position", f.Position);
  p.Field(i, "Text", f.Text);
  p.Field(i, "IfExists", f.IfExists);
  p.Field(i, "IfNotExists", f.IfNotExists);
}

// Lists the set's members in ascending byte order, so two equal sets print alike however they were
// filled. The result may hold control characters, which is why callers pass it through Quote.
std::string CharSetText(const TOstrakCharSet& set) {
  std::string chars;
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int c = 0; c < 256; ++c) {
    if (set.Contains(static_cast<uint8_t>(c))) chars += static_cast<char>(c);
  }
  return chars;
}

// Declared ahead because DumpQueries and DumpQuery call each other.
void DumpQuery(Printer& p, int indent, const TOstrakQueryManager& q);

// The list name stands at the given level, the "[1]" of each query one level deeper and the query
// itself two levels deeper. An empty list prints no heading.
void DumpQueries(Printer& p, int indent, const char* name,
                 const std::vector<std::unique_ptr<TOstrakQueryManager>>& queries) {
  if (queries.empty()) return;
  p.Line(indent, std::string(name) + ":");
  for (size_t k = 0; k < queries.size(); ++k) {
    p.Line(indent + 1, "[" + std::to_string(k + 1) + "]");
    DumpQuery(p, indent + 2, *queries[k]);
  }
}

// The flags rely on false or 0 as their default, which matches the initial values in
// QueryManager.h. A flag that starts out true there must get its fallback from d, or it would
// print in every ordinary dump.
void DumpFlags(Printer& p, int i, const TOstrakQueryManager& q, const TOstrakQueryManager& d) {
  p.Field(i, "Executed", q.Executed);
  p.Field(i, "IndexNoCase", q.IndexNoCase);
  p.Field(i, "IndexUnique", q.IndexUnique);
  p.Field(i, "Parenthesized", q.Parenthesized);
  p.Field(i, "RequestLive", q.RequestLive);
  // The default is -1, so it has to come from d: a limit of 0 is then printed and -1 is not.
  p.Number(i, "MaxRowCount", q.MaxRowCount, d.MaxRowCount);
  p.Field(i, "Distinct", q.Distinct);
  p.Field(i, "HasAggregateExpressions", q.HasAggregateExpressions);
  p.Field(i, "HasAvg", q.HasAvg);
  p.Field(i, "HasStdDev", q.HasStdDev);
  p.Field(i, "HasRunSum", q.HasRunSum);
  p.Field(i, "HasCalculatedFields", q.HasCalculatedFields);
  p.Field(i, "HasCalculatedBlobs", q.HasCalculatedBlobs);
  p.Field(i, "HasJoins", q.HasJoins);
  p.Field(i, "NoJoinOptimize", q.NoJoinOptimize);
  p.Field(i, "JoinOptimizeCosts", q.JoinOptimizeCosts);
  p.Field(i, "NoWhereJoins", q.NoWhereJoins);
  p.Field(i, "HasWhere", q.HasWhere);
  p.Field(i, "HasHaving", q.HasHaving);
  p.Field(i, "HasOrderBy", q.HasOrderBy);
  p.Field(i, "ImplicitOrderBy", q.ImplicitOrderBy);
  p.Field(i, "OrderByNoCase", q.OrderByNoCase);
  p.Field(i, "HasGroupBy", q.HasGroupBy);
  p.Field(i, "LiveResult", q.LiveResult);
  p.Field(i, "ResultIsSourceCursor", q.ResultIsSourceCursor);
  p.Field(i, "AggregatesWithoutGroupBy", q.AggregatesWithoutGroupBy);
  p.Number<uint8_t>(i, "SubQueryKind", q.SubQueryKind);
  p.Number<uint8_t>(i, "SetOperation", q.SetOperation);
  p.Field(i, "HasBlobColumns", q.HasBlobColumns);
  p.Field(i, "SelectStar", q.SelectStar);
  p.Field(i, "IdentityQuery", q.IdentityQuery);
  p.Field(i, "OptionsChanged", q.OptionsChanged);
  p.Field(i, "HasPlainColumns", q.HasPlainColumns);
  p.Field(i, "HasAggregateColumns", q.HasAggregateColumns);
}

// Options that start with something other than zero, false or empty are compared with d. An
// IndexPageSize of 4096 prints nothing and 8192 prints its line; a default changed in
// QueryManager.h is followed without an edit here.
void DumpOptions(Printer& p, int i, const TOstrakQueryManager& q, const TOstrakQueryManager& d) {
  p.Field(i, "TargetTableName", q.TargetTableName);
  p.Field(i, "NewTableName", q.NewTableName);
  p.Field(i, "ExclusiveTable", q.ExclusiveTable);
  p.Field(i, "IndexName", q.IndexName);
  p.Field(i, "FileName", q.FileName);
  p.Char(i, "Delimiter", q.Delimiter, d.Delimiter);
  p.Field(i, "WithHeaders", q.WithHeaders);
  p.Names(i, "ExportColumns", q.ExportColumns);
  p.Field(i, "DateFormat", q.DateFormat, d.DateFormat);
  p.Field(i, "TimeFormat", q.TimeFormat, d.TimeFormat);
  p.Char(i, "DecimalChar", q.DecimalChar, d.DecimalChar);
  p.Field(i, "ForceIndexRebuild", q.ForceIndexRebuild);
  p.Field(i, "Encrypted", q.Encrypted);
  // The password itself is never printed.
  p.Field(i, "EncryptionGiven", q.EncryptionGiven);
  p.Number(i, "LocaleID", q.LocaleID, d.LocaleID);
  p.Field(i, "LocaleGiven", q.LocaleGiven);
  p.Number(i, "IndexPageSize", q.IndexPageSize, d.IndexPageSize);
  p.Field(i, "IndexPageSizeGiven", q.IndexPageSizeGiven);
  p.Number(i, "BlobBlockSize", q.BlobBlockSize, d.BlobBlockSize);
  p.Field(i, "BlobBlockSizeGiven", q.BlobBlockSizeGiven);
  p.Field(i, "Description", q.Description);
  p.Field(i, "DescriptionGiven", q.DescriptionGiven);
  p.Number(i, "UserMajorVersion", q.UserMajorVersion, d.UserMajorVersion);
  p.Field(i, "UserMajorGiven", q.UserMajorGiven);
  p.Number(i, "UserMinorVersion", q.UserMinorVersion, d.UserMinorVersion);
  p.Field(i, "UserMinorGiven", q.UserMinorGiven);
  p.Number(i, "LastAutoInc", q.LastAutoInc, d.LastAutoInc);
  p.Field(i, "NoBackup", q.NoBackup);
  p.Number(i, "CommitInterval", q.CommitInterval, d.CommitInterval);
  p.Field(i, "CommitIntervalGiven", q.CommitIntervalGiven);
  p.Field(i, "CommitFlush", q.CommitFlush);
  p.Number(i, "TopCount", q.TopCount, d.TopCount);
  p.Field(i, "IfExists", q.IfExists);
  p.Field(i, "IfNotExists", q.IfNotExists);
  // The flag gets its own line because Names prints nothing for an empty list: a stop word list
  // that was given but is empty would otherwise look like none given.
  if (q.StopWordsGiven) {
    std::vector<std::string> words;
    for (int k = 0; k < q.StopWords.Count(); ++k) words.push_back(q.StopWords.Strings(k));
    p.Line(i, "StopWordsGiven: 1");
    p.Names(i, "StopWords", words);
  }
  // Here the flag alone decides, so a given but empty set prints as SpaceChars: "" and needs no
  // separate line for the flag.
  if (q.SpaceCharsGiven) p.Line(i, "SpaceChars: " + Quote(CharSetText(q.SpaceChars)));
  if (q.IncludeCharsGiven) p.Line(i, "IncludeChars: " + Quote(CharSetText(q.IncludeChars)));
  p.Names(i, "TransactionTables", q.TransactionTables);
}

void DumpQuery(Printer& p, int indent, const TOstrakQueryManager& q) {
  // The defaults every field is compared with; one for all levels, since
  // sub-queries nest deeply.
  static const TOstrakQueryManager d(nullptr);
  p.Line(indent, StatementTypeText(q.StatementType));
  const int i = indent + 1;
  p.Field(i, "StatementText", q.StatementText);
  DumpFlags(p, i, q, d);
  DumpOptions(p, i, q, d);
  // The heading depends on the list having entries; the loop after it needs no such test, as it
  // does nothing for an empty list.
  if (!q.SourceTables.empty()) p.Line(i, "SourceTables:");
  for (size_t k = 0; k < q.SourceTables.size(); ++k) DumpSourceTable(p, i + 1, k + 1, *q.SourceTables[k]);
  if (!q.FunctionTables.empty()) p.Line(i, "FunctionTables:");
  for (size_t k = 0; k < q.FunctionTables.size(); ++k) DumpSourceTable(p, i + 1, k + 1, *q.FunctionTables[k]);
  for (const auto& j : q.JoinExpressions) {
    // The right outer join is worded here and the other types by JoinTypeText. A null Table leaves
    // the name out, so the line ends after the type.
    p.Line(i, std::string("JoinExpression: ") + (j->JoinType == jtRightOuter ? "RIGHT OUTER JOIN" : JoinTypeText(j->JoinType)) +
                  " " + (j->Table != nullptr ? j->Table->CorrelationName : std::string()));
    p.Tree(i + 1, "Condition", j->Condition);
  }
  if (!q.ResultFields.empty()) p.Line(i, "ResultFields:");
  for (size_t k = 0; k < q.ResultFields.size(); ++k) {
    DumpResultField(p, i + 1, "[" + std::to_string(k + 1) + "]", *q.ResultFields[k]);
  }
  // AggregateFields does not own its fields, and some may be entries of ResultFields. Those were
  // printed in full above and get a one-line reference by their text; the others appear nowhere
  // else and are printed whole.
  for (const TOstrakResultField* f : q.AggregateFields) {
    bool listed = false;
    // Compares addresses, not names or texts, so two separate fields with the same text are not
    // taken for one another.
    for (const auto& r : q.ResultFields) listed = listed || r.get() == f;
    if (listed) {
      p.Line(i, "AggregateField: " + Quote(f->Text));
    } else {
      DumpResultField(p, i, "AggregateField:", *f);
    }
  }
  for (size_t k = 0; k < q.UpdateFields.size(); ++k) {
    const TOstrakUpdateField& f = *q.UpdateFields[k];
    std::string line = "UpdateField [" + std::to_string(k + 1) + "]: " + Quote(f.Text);
    // The table part is left out when the column was written without one, giving: UpdateField [1]:
    // "A" column "A".
    if (!f.TableName.empty()) line += " table " + Quote(f.TableName);
    p.Line(i, line + " column " + Quote(f.ColumnName));
  }
  for (size_t k = 0; k < q.UpdateValues.size(); ++k) {
    p.Line(i, "UpdateValue [" + std::to_string(k + 1) +
                  "]: " + ExprTreeText(q.UpdateValues[k]->Expression));
  }
  if (!q.CreateFields.empty()) p.Line(i, "CreateFields:");
  for (size_t k = 0; k < q.CreateFields.size(); ++k) DumpCreateField(p, i + 1, k + 1, *q.CreateFields[k]);
  for (size_t k = 0; k < q.CreateIndexes.size(); ++k) {
    DumpCreateIndex(p, i, "CreateIndex [" + std::to_string(k + 1) + "]:", *q.CreateIndexes[k]);
  }
  // TextIndex is a single owning pointer and may be null, in which case nothing is printed.
  if (q.TextIndex) DumpCreateIndex(p, i, "TextIndex:", *q.TextIndex);
  p.Tree(i, "WhereExpr", q.WhereExpr);
  for (const auto& g : q.GroupByFields) {
    // A ColumnNumber of 0 prints nothing extra, while 2 adds " number 2" after the text. The ORDER
    // BY lines below follow the same rule.
    p.Line(i, "GroupBy: " + Quote(g->Text) + (g->ColumnNumber != 0 ? " number " + std::to_string(g->ColumnNumber) : ""));
  }
  p.Tree(i, "HavingExpr", q.HavingExpr);
  for (const auto& o : q.OrderByFields) {
    p.Line(i, "OrderBy: " + Quote(o->Text) + (o->ColumnNumber != 0 ? " number " + std::to_string(o->ColumnNumber) : "") +
                  (o->Descending ? " descending" : ""));
  }
  // The recursion ends at queries with both lists empty. As each query owns its nested ones, the
  // walk meets each of them once.
  DumpQueries(p, i, "SubQueries", q.SubQueries);
  DumpQueries(p, i, "SetQueries", q.SetQueries);
}

// Codes without a case, such as 0 or 13, share the name UNTYPED, so a dump does not tell them
// apart.
const char* TypeName(uint8_t type) {
  switch (type) {
    case 1: return "STRING";
    case 2: return "DATE";
    case 3: return "BLOB";
    case 4: return "BOOLEAN";
    case 5: return "SMALLINT";
    case 6: return "INTEGER";
    case 7: return "FLOAT";
    case 8: return "BCD";
    case 9: return "BYTES";
    case 10: return "TIME";
    case 11: return "TIMESTAMP";
    case 12: return "WORD";
    case 15: return "VARBYTES";
    case 18: return "LARGEINT";
    default: return "UNTYPED";
  }
}

}  // namespace

std::string DumpQueryManager(const TOstrakQueryManager& query) {
  std::ostringstream out;
  Printer p(out);
  DumpQuery(p, 0, query);
  return out.str();
}

// Attributes that are zero or empty are left out of a field's line, so a simple field prints only
// its number, quoted name and type. The order of the parts is fixed, which keeps dumps comparable.
std::string DumpTableDefs(const TOstrakTableDefs& defs) {
  std::ostringstream out;
  for (const TOstrakFieldDesc& f : defs.Fields) {
    out << "field " << f.Number() << " " << Quote(f.Name()) << " " << TypeName(f.DataType());
    if (f.SubType() != 0) out << "/" << static_cast<int>(f.SubType());
    if (f.Size() != 0) out << " size " << f.Size();
    if (f.Scale() != 0) out << " scale " << static_cast<int>(f.Scale());
    if (f.Hidden() != 0) out << " hidden";
    if (f.Calculated() != 0) out << " calculated";
    if (!f.Origin().empty()) out << " origin " << Quote(f.Origin());
    if (!f.OriginDatabase().empty()) out << " in " << Quote(f.OriginDatabase());
    out << '\n';
  }
  for (size_t slot = 0; slot < defs.Indexes.size(); ++slot) {
    const TOstrakIndexDesc& x = defs.Indexes[slot];
    // A slot counts as unused only when it has neither key fields nor a name. The slot number
    // printed is the position in Indexes, so skipped slots leave gaps: slots 0 and 31 in use print
    // as "index 0" and "index 31".
    if (x.FieldCount() == 0 && x.Name().empty()) continue;
    out << "index " << slot << " " << Quote(x.Name());
    if (x.Unique() != 0) out << " unique";
    if (x.Descending() != 0) out << " descending";
    if (x.CaseInsensitive() != 0) out << " nocase";
    out << " compression " << static_cast<int>(x.Compression()) << " keys";
    for (uint32_t k = 0; k < x.FieldCount(); ++k) {
      // The direction follows the field it belongs to: "keys 2 desc 5" is field 2 descending, then
      // field 5 ascending. It is separate from the index-wide "descending" earlier in the line.
      out << " " << x.FieldNumber(k) << (x.FieldDescending(k) != 0 ? " desc" : "");
    }
    out << '\n';
  }
  // SecondaryCount is a uint8_t, which a stream would write as a character; the cast makes it a
  // number. The line is printed even for 0.
  out << "secondary " << static_cast<int>(defs.SecondaryCount) << '\n';
  return out.str();
}

}  // namespace ostrak
