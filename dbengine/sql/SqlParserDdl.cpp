// Table, index and transaction statements: the clause parsers of CREATE and
// ALTER TABLE, CREATE and DROP INDEX, the single-table statements, EXPORT and
// IMPORT, START TRANSACTION, ROLLBACK and COMMIT.
//
// Nothing here opens a table: names, column and index definitions and the
// table options are recorded, and the preparation of table statements turns
// them into field and index definitions. Default, minimum and maximum values
// are kept as the literal texts written. Integer options are checked against
// the fields they fill and refused ("Integer") when out of range.
#include <limits>

#include "dbengine/expr/ExprParser.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprTreeUtil.h"
#include "dbengine/expr/ExprVerifier.h"
#include "dbengine/os/StringHelpers.h"
#include "dbengine/sql/QueryManager.h"
#include "dbengine/sql/SqlGrammar.h"

namespace ostrak {

using namespace sqlgrammar;

namespace {

// A data type read into a scratch token, whose type arguments it frees.
class TypeToken {
 public:
  TypeToken() = default;
  ~TypeToken() {
    for (int32_t i = 0; i < token.ParamCount(); ++i) {
      TOstrakExprToken* p = token.GetParam(i);
      token.SetParam(i, nullptr);
      FreeExprTree(p);
    }
  }
  TypeToken(const TypeToken&) = delete;
  TypeToken& operator=(const TypeToken&) = delete;
  TOstrakExprToken token;
};

}  // namespace

void TOstrakQueryManager::ParseIfExists(bool& flag) {
  TOstrakExprParser& p = Parser();
  if (!p.TokenIsKeyword("IF")) return;
  p.NextToken();
  p.CheckKeyword("EXISTS");
  p.NextToken();
  flag = true;
}

void TOstrakQueryManager::ParseIfNotExists(bool& flag) {
  TOstrakExprParser& p = Parser();
  if (!p.TokenIsKeyword("IF")) return;
  p.NextToken();
  p.CheckKeyword("NOT");
  p.NextToken();
  p.CheckKeyword("EXISTS");
  p.NextToken();
  flag = true;
}

// The text of the current token (string literals without their quotes), and
// the token after it made current.
std::string TOstrakQueryManager::ParseTokenText() {
  TOstrakExprParser& p = Parser();
  std::string text = p.GetTokenString();
  p.NextToken();
  return text;
}

// CREATE TABLE.

void TOstrakQueryManager::ParseCreateTable() {
  TOstrakExprParser& p = Parser();
  ParseIfNotExists(IfNotExists);
  TargetTableName = ParseTableName();
  p.ExpectToken('(');
  static const std::vector<const char*> listEnd = {"CONSTRAINT", "PRIMARY", "UNIQUE",  "NOCASE",    "TEXT",
                                                   "DESCRIPTION", "BLOB",   "LOCALE", "ENCRYPTED", "USER"};
  while (!p.TokenIs(')') && !TokenIsOneOf(p, listEnd)) {
    CreateFields.push_back(std::make_unique<TOstrakCreateField>(this));
    TOstrakCreateField& field = *CreateFields.back();
    ParseColumnDefinition(field, true);
    if (!p.TokenIs(',')) ParseColumnOptions(field, false);
    if (!p.SkipToken(',')) break;
  }
  if (TokenIsOneOf(p, {"CONSTRAINT", "PRIMARY", "UNIQUE", "NOCASE"})) ParsePrimaryKey(false, false);
  ParseTableOptions(false);
  p.ExpectToken(')');
  ExpectEndOfStatement();
}

void TOstrakQueryManager::ParseColumnDefinition(TOstrakCreateField& field, bool typeRequired) {
  TOstrakExprParser& p = Parser();
  const int32_t start = p.TokenStart();
  // A field that has a name already (REDEFINE) reads its new name.
  const bool renaming = !field.ColumnName.empty();
  TOstrakExprToken*& term = renaming ? field.NewNameTerm : field.NameTerm;
  term = p.ParsePrimary(kPlainOptions);
  Verifier().ExpectColumn(term);
  if (renaming) {
    field.NewColumnName = term->ColumnName;
  } else {
    field.ColumnName = term->ColumnName;
  }
  TypeToken type;
  type.token.Line = p.TokenLine();
  type.token.Column = p.TokenColumn();
  type.token.Name = p.GetTokenRawText();
  if (p.ParseDataType(type.token, kPlainOptions, !typeRequired)) {
    Verifier().ResolveCastTarget(&type.token);
    const TOstrakExprToken& t = type.token;
    field.DataType = t.DataType;
    field.SubType = t.SubType;
    if (t.DataType == dtString) field.Length = static_cast<uint16_t>(t.DataSize - 1);
    if (t.DataType == dtBCD) field.Scale = t.Scale;
    if (t.DataType == dtBytes || t.DataType == dtVarBytes) field.Length = static_cast<uint16_t>(t.DataSize);
  }
  const std::string text = p.GetTextRange(start, p.PrevEnd());
  field.Text = renaming ? field.Text + " " + text : text;
}

void TOstrakQueryManager::ParseColumnOptions(TOstrakCreateField& field, bool inAlter) {
  TOstrakExprParser& p = Parser();
  if (p.TokenIsKeyword("DESCRIPTION")) {
    p.NextToken();
    field.FieldDescription = ParseTokenText();
    field.DescriptionGiven = true;
  }
  if (p.TokenIsKeyword("NOT")) {
    p.NextToken();
    p.CheckKeyword("NULL");
    p.NextToken();
    field.Required = true;
    field.NullabilityGiven = true;
  } else if (p.TokenIsKeyword("NULLABLE")) {
    p.NextToken();
    field.Required = false;
    field.NullabilityGiven = true;
  }
  if (p.TokenIsKeyword("PRIMARY") || p.TokenIsKeyword("UNIQUE")) {
    // In ALTER TABLE such an index would replace the table's primary key.
    if (inAlter) {
      p.RaiseMessage("PRIMARY KEY and UNIQUE column options are not allowed in ALTER TABLE", p.TokenLine(),
                     p.TokenColumn());
    }
    const bool primary = p.TokenIsKeyword("PRIMARY");
    CreateIndexes.push_back(std::make_unique<TOstrakCreateIndex>(this));
    TOstrakCreateIndex& index = *CreateIndexes.back();
    index.Line = static_cast<uint32_t>(p.TokenLine());
    index.Column = static_cast<uint32_t>(p.TokenColumn());
    p.NextToken();
    if (primary) {
      p.CheckKeyword("KEY");
      p.NextToken();
    } else {
      index.Unique = true;
      index.IndexName = field.ColumnName;
    }
    index.Columns.push_back(std::make_unique<TOstrakCreateIndexField>(this));
    TOstrakCreateIndexField& column = *index.Columns.back();
    column.ColumnName = field.ColumnName;
    column.Text = field.ColumnName;
    column.Term = CopyExprTree(field.NameTerm);
  }
  if (p.TokenIsKeyword("DEFAULT")) {
    p.NextToken();
    field.DefaultText = ParseConstraintValue("default");
    field.DefaultGiven = true;
  }
  if (p.TokenIsKeyword("MIN") || p.TokenIsKeyword("MINIMUM")) {
    p.NextToken();
    field.MinimumText = ParseConstraintValue("minimum");
    field.MinimumGiven = true;
  }
  if (p.TokenIsKeyword("MAX") || p.TokenIsKeyword("MAXIMUM")) {
    p.NextToken();
    field.MaximumText = ParseConstraintValue("maximum");
    field.MaximumGiven = true;
  }
  if (p.TokenIsKeyword("CHARCASE")) {
    p.NextToken();
    if (p.TokenIsKeyword("UPPER")) {
      field.CharCase = 2;
    } else if (p.TokenIsKeyword("LOWER")) {
      field.CharCase = 1;
    } else if (p.TokenIsKeyword("NOCHANGE")) {
      field.CharCase = 0;
    } else {
      p.RaiseExpected("UPPER, LOWER, or NOCHANGE");
    }
    p.NextToken();
    field.CharCaseGiven = true;
  }
  if (p.TokenIsKeyword("COMPRESS")) {
    p.NextToken();
    field.CompressionLevel = static_cast<uint8_t>(ReadIntegerOption(std::numeric_limits<uint8_t>::max()));
    field.CompressionGiven = true;
  }
}

std::string TOstrakQueryManager::ParseConstraintValue(const char* role) {
  TOstrakExprParser& p = Parser();
  if (TokenIsOneOf(p, {"CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_GUID", "TRUE", "FALSE"}) ||
      p.TokenIs(ptInteger) || p.TokenIs(ptDecimal)) {
    std::string text = p.GetTokenRawText();
    p.NextToken();
    return text;
  }
  if (p.IsString()) return ParseTokenText();
  if (p.TokenIs('-') || p.TokenIs('+')) {
    std::string text = p.GetTokenRawText();
    p.NextToken();
    text += p.GetTokenRawText();
    p.NextToken();
    return text;
  }
  p.RaiseExpected(std::string(role) + " expression");
}

// Index pieces.

TOstrakCreateIndex& TOstrakQueryManager::ParsePrimaryKey(bool isAdd, bool isRedefine) {
  TOstrakExprParser& p = Parser();
  CreateIndexes.push_back(std::make_unique<TOstrakCreateIndex>(this));
  TOstrakCreateIndex& index = *CreateIndexes.back();
  index.IsAdd = isAdd;
  index.IsRedefine = isRedefine;
  index.Line = static_cast<uint32_t>(p.TokenLine());
  index.Column = static_cast<uint32_t>(p.TokenColumn());
  if (p.TokenIsKeyword("CONSTRAINT")) {
    p.NextToken();
    p.NextToken();  // the constraint's name is not kept
  }
  ParseIndexFlags(index);
  p.CheckKeyword("PRIMARY");
  p.NextToken();
  p.CheckKeyword("KEY");
  p.NextToken();
  ParseIndexColumns(index);
  ParseIndexCompression(index);
  ParseNoKeyStats(index);
  return index;
}

void TOstrakQueryManager::ParseIndexFlags(TOstrakCreateIndex& index) {
  TOstrakExprParser& p = Parser();
  if (SkipKeyword(p, "UNIQUE")) index.Unique = true;
  if (SkipKeyword(p, "NOCASE")) index.NoCase = true;
}

void TOstrakQueryManager::ParseIndexColumns(TOstrakCreateIndex& index) {
  TOstrakExprParser& p = Parser();
  p.ExpectToken('(');
  do {
    ParseIndexColumn(index);
  } while (p.SkipToken(','));
  p.ExpectToken(')');
}

void TOstrakQueryManager::ParseIndexColumn(TOstrakCreateIndex& index) {
  TOstrakExprParser& p = Parser();
  index.Columns.push_back(std::make_unique<TOstrakCreateIndexField>(this));
  TOstrakCreateIndexField& column = *index.Columns.back();
  const int32_t start = p.TokenStart();
  column.Term = p.ParsePrimary(kPlainOptions);
  if (ParseDescending(p)) column.Descending = true;
  Verifier().ExpectColumn(column.Term);
  column.ColumnName = column.Term->ColumnName;
  column.Text = p.GetTextRange(start, p.PrevEnd());
}

void TOstrakQueryManager::ParseIndexCompression(TOstrakCreateIndex& index) {
  TOstrakExprParser& p = Parser();
  if (!p.TokenIsKeyword("COMPRESS")) return;
  p.NextToken();
  if (p.TokenIsKeyword("FULL")) {
    index.Compression = 3;
  } else if (p.TokenIsKeyword("DUPBYTE")) {
    index.Compression = 1;
  } else if (p.TokenIsKeyword("TRAILBYTE")) {
    index.Compression = 2;
  } else if (p.TokenIsKeyword("NONE")) {
    index.Compression = 0;
  } else {
    p.RaiseExpected("FULL, DUPBYTE, TRAILBYTE, or NONE");
  }
  p.NextToken();
}

void TOstrakQueryManager::ParseNoKeyStats(TOstrakCreateIndex& index) {
  TOstrakExprParser& p = Parser();
  if (!p.TokenIsKeyword("NOKEYSTATS")) return;
  index.NoKeyStats = true;
  p.NextToken();
}

// Table options, each optional, in this order only.

void TOstrakQueryManager::ParseTableOptions(bool alter) {
  TOstrakExprParser& p = Parser();
  if (p.TokenIsKeyword("TEXT")) {
    p.NextToken();
    p.CheckKeyword("INDEX");
    p.NextToken();
    ParseTextIndexOption();
  }
  if (p.TokenIsKeyword("DESCRIPTION")) {
    p.NextToken();
    Description = ParseTokenText();
    DescriptionGiven = true;
  }
  if (p.TokenIsKeyword("INDEX")) {
    p.NextToken();
    p.CheckKeyword("PAGE");
    p.NextToken();
    p.CheckKeyword("SIZE");
    p.NextToken();
    IndexPageSize = static_cast<uint32_t>(ReadIntegerOption(std::numeric_limits<uint32_t>::max()));
    IndexPageSizeGiven = true;
  }
  if (p.TokenIsKeyword("BLOB")) {
    p.NextToken();
    p.CheckKeyword("BLOCK");
    p.NextToken();
    p.CheckKeyword("SIZE");
    p.NextToken();
    BlobBlockSize = static_cast<uint32_t>(ReadIntegerOption(std::numeric_limits<uint32_t>::max()));
    BlobBlockSizeGiven = true;
  }
  if (p.TokenIsKeyword("LOCALE")) ParseLocaleOption();
  if (p.TokenIsKeyword("ENCRYPTED")) ParseEncryption();
  for (int i = 0; i < 2 && p.TokenIsKeyword("USER"); ++i) {
    p.NextToken();
    const bool major = p.TokenIsKeyword("MAJOR");
    if (!major && !p.TokenIsKeyword("MINOR")) p.RaiseExpected("MAJOR or MINOR");
    p.NextToken();
    p.CheckKeyword("VERSION");
    p.NextToken();
    const auto version = static_cast<uint16_t>(ReadIntegerOption(std::numeric_limits<uint16_t>::max()));
    if (major) {
      UserMajorVersion = version;
      UserMajorGiven = true;
    } else {
      UserMinorVersion = version;
      UserMinorGiven = true;
    }
  }
  if (p.TokenIsKeyword("LAST")) {
    p.NextToken();
    p.CheckKeyword("AUTOINC");
    p.NextToken();
    LastAutoInc = static_cast<int32_t>(ReadIntegerOption(std::numeric_limits<int32_t>::max()));
    OptionsChanged = true;
  }
  if (alter && p.TokenIsKeyword("NOBACKUP")) {
    NoBackup = true;
    p.NextToken();
  }
}

void TOstrakQueryManager::ParseTextIndexOption() {
  TOstrakExprParser& p = Parser();
  TextIndex = std::make_unique<TOstrakCreateIndex>(this);
  TextIndex->Line = static_cast<uint32_t>(p.TokenLine());
  TextIndex->Column = static_cast<uint32_t>(p.TokenColumn());
  p.ExpectToken('(');
  if (!p.TokenIs(')')) {
    do {
      TextIndex->Columns.push_back(std::make_unique<TOstrakCreateIndexField>(this));
      TOstrakCreateIndexField& column = *TextIndex->Columns.back();
      const int32_t start = p.TokenStart();
      column.Term = p.ParsePrimary(kPlainOptions);
      Verifier().ExpectColumn(column.Term);
      column.ColumnName = column.Term->ColumnName;
      column.Text = p.GetTextRange(start, p.PrevEnd());
    } while (p.SkipToken(','));
  }
  p.ExpectToken(')');
  if (p.TokenIsKeyword("STOP")) {
    p.NextToken();
    p.CheckKeyword("WORDS");
    p.NextToken();
    std::vector<std::string> words;
    SplitToStrings(ParseStringOption(), " ", words);
    StopWords.Clear();
    for (const std::string& word : words) {
      if (!word.empty()) StopWords.Add(word);
    }
    StopWordsGiven = true;
  }
  auto characterSet = [&](const char* word, TOstrakCharSet& set, bool& given) {
    if (!p.TokenIsKeyword(word)) return;
    p.NextToken();
    p.CheckKeyword("CHARS");
    p.NextToken();
    set = TOstrakCharSet{};
    for (char c : ParseStringOption()) set.Include(static_cast<uint8_t>(c));
    given = true;
  };
  characterSet("SPACE", SpaceChars, SpaceCharsGiven);
  characterSet("INCLUDE", IncludeChars, IncludeCharsGiven);
}

std::string TOstrakQueryManager::ParseStringOption() {
  TOstrakExprToken* tree = Parser().ParseAdditive(kPlainOptions);
  try {
    std::string text = EvaluateConstantText(tree);
    FreeExprTree(tree);
    return text;
  } catch (...) {
    FreeExprTree(tree);
    throw;
  }
}

char TOstrakQueryManager::ParseCharOption() {
  TOstrakExprToken* term = Parser().ParsePrimary(kPlainOptions);
  try {
    Verifier().CheckTypes(term, typesets::StringText(), false);
    Verifier().ExpectConstant(term);
    const char* value = static_cast<const TOstrakExprToken*>(term)->Value;
    const char c = term->IsNull || value == nullptr ? '\0' : value[0];
    FreeExprTree(term);
    return c;
  } catch (...) {
    FreeExprTree(term);
    throw;
  }
}

// ALTER TABLE.

// After a ",", a word that starts a table option ends the list of
// alterations, as the program's upgrade statements write it.
bool TOstrakQueryManager::IsAlterOptionWord() const {
  return TokenIsOneOf(Statement->GetParser(), {"TEXT", "DESCRIPTION", "INDEX", "BLOB", "LOCALE", "ENCRYPTED",
                                               "USER", "LAST", "NOBACKUP"});
}

// What may follow a REDEFINE's column without being its new name. PRIMARY
// and UNIQUE are among them, so that they are refused as options instead of
// renaming the column.
bool TOstrakQueryManager::IsRedefineStop() const {
  const TOstrakExprParser& p = Statement->GetParser();
  if (p.TokenIs(ptEnd) || p.TokenIs(';') || p.TokenIs(',')) return true;
  return TokenIsOneOf(p, {"AT", "DESCRIPTION", "NOT", "NULLABLE", "DEFAULT", "MIN", "MINIMUM", "MAX", "MAXIMUM",
                          "CHARCASE", "COMPRESS", "TEXT", "STOP", "SPACE", "INCLUDE", "INDEX", "BLOB", "LOCALE",
                          "ENCRYPTED", "USER", "LAST", "NOBACKUP", "PRIMARY", "UNIQUE"});
}

void TOstrakQueryManager::ParseAlterTable() {
  TOstrakExprParser& p = Parser();
  ParseIfExists(IfExists);
  TargetTableName = ParseTableName();
  for (;;) {
    ParseAlteration();
    if (!p.SkipToken(',')) break;
    if (IsAlterOptionWord()) break;
  }
  ParseTableOptions(true);
  ExpectEndOfStatement();
}

void TOstrakQueryManager::ParseAlteration() {
  TOstrakExprParser& p = Parser();
  if (p.TokenIsKeyword("ADD") || p.TokenIsKeyword("REDEFINE")) {
    const bool add = p.TokenIsKeyword("ADD");
    p.NextToken();
    if (TokenIsOneOf(p, {"CONSTRAINT", "PRIMARY", "UNIQUE", "NOCASE"})) {
      ParsePrimaryKey(add, !add);
      return;
    }
    CreateFields.push_back(std::make_unique<TOstrakCreateField>(this));
    TOstrakCreateField& field = *CreateFields.back();
    field.IsAdd = add;
    field.IsRedefine = !add;
    if (p.TokenIsKeyword("COLUMN")) p.NextToken();
    if (add) {
      ParseIfNotExists(field.IfNotExists);
    } else {
      ParseIfExists(field.IfExists);
    }
    ParseColumnDefinition(field, add);
    if (!add && !IsRedefineStop()) ParseColumnDefinition(field, false);
    if (p.TokenIs(',')) return;
    if (p.TokenIsKeyword("AT")) {
      p.NextToken();
      field.Position = static_cast<uint16_t>(ReadIntegerOption(std::numeric_limits<uint16_t>::max()));
    }
    ParseColumnOptions(field, true);
    return;
  }
  if (!p.TokenIsKeyword("DROP")) p.RaiseExpected("ADD, DROP, or REDEFINE");
  p.NextToken();
  if (p.TokenIsKeyword("CONSTRAINT") || p.TokenIsKeyword("PRIMARY")) {
    CreateIndexes.push_back(std::make_unique<TOstrakCreateIndex>(this));
    TOstrakCreateIndex& index = *CreateIndexes.back();
    index.IsDrop = true;
    index.Line = static_cast<uint32_t>(p.TokenLine());
    index.Column = static_cast<uint32_t>(p.TokenColumn());
    if (p.TokenIsKeyword("CONSTRAINT")) {
      p.NextToken();
      p.NextToken();  // the constraint's name is not kept
    }
    p.CheckKeyword("PRIMARY");
    p.NextToken();
    p.CheckKeyword("KEY");
    p.NextToken();
    return;
  }
  CreateFields.push_back(std::make_unique<TOstrakCreateField>(this));
  TOstrakCreateField& field = *CreateFields.back();
  field.IsDrop = true;
  if (p.TokenIsKeyword("COLUMN")) p.NextToken();
  ParseIfExists(field.IfExists);
  const int32_t start = p.TokenStart();
  field.NameTerm = p.ParsePrimary(kPlainOptions);
  Verifier().ExpectColumn(field.NameTerm);
  field.ColumnName = field.NameTerm->ColumnName;
  field.Text = p.GetTextRange(start, p.PrevEnd());
}

// CREATE INDEX.

void TOstrakQueryManager::ParseCreateIndex() {
  TOstrakExprParser& p = Parser();
  CreateIndexes.push_back(std::make_unique<TOstrakCreateIndex>(this));
  TOstrakCreateIndex& index = *CreateIndexes.back();
  index.Unique = IndexUnique;
  index.NoCase = IndexNoCase;
  index.Line = static_cast<uint32_t>(p.TokenLine());
  index.Column = static_cast<uint32_t>(p.TokenColumn());
  ParseIndexFlags(index);
  if (index.Unique || index.NoCase) {
    p.CheckKeyword("INDEX");
    p.NextToken();
  }
  ParseIfNotExists(IfNotExists);
  if (!p.IsIdentifier()) p.RaiseExpected("index name");
  index.IndexName = ParseTokenText();
  p.CheckKeyword("ON");
  p.NextToken();
  TargetTableName = ParseTableName();
  ParseIndexColumns(index);
  ParseIndexCompression(index);
  ParseNoKeyStats(index);
  ExpectEndOfStatement();
}

// The single-table statements.

void TOstrakQueryManager::ParseSimpleTableStatement() {
  ParseIfExists(IfExists);
  TargetTableName = ParseTableName();
  ExpectEndOfStatement();
}

void TOstrakQueryManager::ParseOptimizeTable() {
  TOstrakExprParser& p = Parser();
  ParseIfExists(IfExists);
  TargetTableName = ParseTableName();
  if (p.TokenIsKeyword("ON")) {
    p.NextToken();
    if (!p.IsIdentifier()) p.RaiseExpected("index name");
    IndexName = ParseTokenText();
  }
  if (SkipKeyword(p, "NOBACKUP")) NoBackup = true;
  ExpectEndOfStatement();
}

void TOstrakQueryManager::ParseRepairTable() {
  TOstrakExprParser& p = Parser();
  ParseIfExists(IfExists);
  TargetTableName = ParseTableName();
  if (SkipKeyword(p, "FORCEINDEXREBUILD")) ForceIndexRebuild = true;
  ExpectEndOfStatement();
}

void TOstrakQueryManager::ParseRenameTable() {
  TOstrakExprParser& p = Parser();
  ParseIfExists(IfExists);
  TargetTableName = ParseTableName();
  p.CheckKeyword("TO");
  p.NextToken();
  NewTableName = ParseTableName();
  ExpectEndOfStatement();
}

void TOstrakQueryManager::ParseDropIndex() {
  TOstrakExprParser& p = Parser();
  ParseIfExists(IfExists);
  TargetTableName = ParseTableName();
  if (p.SkipToken('.')) {
    if (!p.IsIdentifier()) p.RaiseExpected("index name");
    IndexName = ParseTokenText();
  }
  ExpectEndOfStatement();
}

// EXPORT and IMPORT TABLE.

void TOstrakQueryManager::ParseExportTable() { ParseTransferTable("TO"); }

void TOstrakQueryManager::ParseImportTable() { ParseTransferTable("FROM"); }

void TOstrakQueryManager::ParseTransferTable(const char* direction) {
  TOstrakExprParser& p = Parser();
  ParseIfExists(IfExists);
  TargetTableName = ParseTableName();
  if (SkipKeyword(p, "EXCLUSIVE")) ExclusiveTable = true;
  p.CheckKeyword(direction);
  p.NextToken();
  if (!p.IsIdentifier()) p.RaiseExpected("file name");
  // Kept as written; where a server lets it point is the executor's rule.
  FileName = ParseTokenText();
  ParseExportOptions();
  ExpectEndOfStatement();
}

void TOstrakQueryManager::ParseExportOptions() {
  TOstrakExprParser& p = Parser();
  if (p.TokenIsKeyword("DELIMITER")) {
    p.NextToken();
    Delimiter = ParseCharOption();
  }
  if (p.TokenIsKeyword("WITH")) {
    p.NextToken();
    p.CheckKeyword("HEADERS");
    p.NextToken();
    WithHeaders = true;
  }
  if (p.TokenIsKeyword("COLUMNS")) {
    p.NextToken();
    p.ExpectToken('(');
    ExportColumns.clear();
    do {
      if (!p.IsIdentifier()) p.RaiseExpected("column name");
      ExportColumns.push_back(ParseTokenText());
    } while (p.SkipToken(','));
    p.ExpectToken(')');
  }
  if (p.TokenIsKeyword("DATE")) {
    p.NextToken();
    if (!p.IsString()) p.RaiseExpected("date format string");
    DateFormat = ParseTokenText();
  }
  if (p.TokenIsKeyword("TIME")) {
    p.NextToken();
    if (!p.IsString()) p.RaiseExpected("time format string");
    TimeFormat = ParseTokenText();
  }
  if (p.TokenIsKeyword("DECIMAL")) {
    p.NextToken();
    DecimalChar = ParseCharOption();
  }
}

// Transactions.

void TOstrakQueryManager::ParseStartTransaction() {
  TOstrakExprParser& p = Parser();
  if (p.TokenIsKeyword("WITH")) {
    p.NextToken();
    TransactionTables.clear();
    do {
      TransactionTables.push_back(ParseTableName());
    } while (p.SkipToken(','));
  }
  ExpectEndOfStatement();
}

void TOstrakQueryManager::ParseRollback() {
  TOstrakExprParser& p = Parser();
  if (p.TokenIsKeyword("WORK")) p.NextToken();
  ExpectEndOfStatement();
}

void TOstrakQueryManager::ParseCommit() {
  TOstrakExprParser& p = Parser();
  if (p.TokenIsKeyword("WORK")) p.NextToken();
  if (SkipKeyword(p, "FLUSH")) CommitFlush = true;
  ExpectEndOfStatement();
}

}  // namespace ostrak
