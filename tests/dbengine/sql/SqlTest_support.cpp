// Helpers of the SQL statement tests (see SqlTestSupport.h).
#include "tests/dbengine/sql/SqlTestSupport.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/sql/QueryDump.h"
#include "tests/support/TestPaths.h"

namespace ostrak::testing {

namespace {

// Built on the source directory macro, so fixtures are found whatever folder the tests are started
// from.
std::string SourcePath(const std::string& relative) { return std::string(KORVEX_SOURCE_DIR) + "/" + relative; }

}  // namespace

// A statement starts at a "== " header and takes every line up to the next header. If the file
// cannot be opened the list is empty and nothing is raised.
std::vector<ProgramStatement> LoadProgramStatements() {
  std::ifstream in(SourcePath("tests/dbengine/sql/fixtures/program_statements.txt"), std::ios::binary);
  std::vector<ProgramStatement> all;
  std::string line;
  while (std::getline(in, line)) {
    // Line ends are normalised here and added back as CR LF below, so the text is the same whether
    // the fixture was checked out with LF or CR LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A line starting with # is dropped even in the middle of a statement, so statement text
    // cannot have # as the first character of a line.
    if (line.rfind("#", 0) == 0) continue;
    if (line.rfind("== ", 0) == 0) {
      ProgramStatement s;
      std::istringstream header(line.substr(3));
      header >> s.Name >> s.Line >> s.Column >> s.Parameters;
      all.push_back(s);
      continue;
    }
    // Blank lines are kept as part of the text, which keeps line numbers in error messages right.
    // Lines before the first header belong to no statement and are dropped.
    if (!all.empty()) all.back().Text += line + "\r\n";
  }
  return all;
}

// The result refers into `all`, so the vector must outlive it; do not pass a temporary.
const ProgramStatement& ProgramStatementNamed(const std::vector<ProgramStatement>& all, const std::string& name) {
  for (const ProgramStatement& s : all) {
    if (s.Name == name) return s;
  }
  throw std::runtime_error("no program statement " + name);
}

// Only engine errors are turned into text. Any other exception passes through and fails the
// calling test.
std::string EngineMessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EOstrakEngineError& e) {
    return e.what();
  }
  return {};
}

std::string ParseResult(TOstrakSqlParseContext& context, const std::string& text, int32_t line, int32_t column) {
  try {
    auto query = context.Parse(text, line, column);
    return DumpQueryManager(*query);
  } catch (const EOstrakEngineError& e) {
    return std::string("error: ") + e.what();
  }
}

std::string Golden(const std::string& name, const std::string& actual) {
  const std::string path = SourcePath("tests/dbengine/sql/fixtures/golden/" + name);
  // Being set is enough, even to an empty value. In that mode a comparison with `actual` passes as
  // long as the file could be written.
  if (std::getenv("KORVEX_UPDATE_GOLDEN") != nullptr) {
    // The stream closes at the end of this block, so the new content is on file before it is read
    // back below.
    std::ofstream out(path, std::ios::binary);
    out << actual;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void SqlTablesTest::MakeTable(const std::string& name, const std::vector<FieldShape>& fields,
                              const std::optional<IndexShape>& primary) {
  TableShape tableShape;
  tableShape.Fields = fields;
  tableShape.Primary = primary;
  CreateTestTable(*db.Db, name, tableShape);
}

void SqlTablesTest::MakeProgramTables() {
  const FieldShape autoinc{"idx", kTypeInteger, 0, 29};
  auto integer = [](const char* n) { return FieldShape{n, kTypeInteger}; };
  auto time = [](const char* n) { return FieldShape{n, kTypeTime}; };
  auto chars = [](const char* n, uint16_t size) { return FieldShape{n, kTypeString, size, 31}; };
  // Keys on field number 1, which is idx only because autoinc comes first in each list that uses
  // this index.
  const IndexShape byIdx{"", {1}, {}, true};
  MakeTable("girifree",
            {autoinc, integer("transp"), time("tempo"), time("interm1"), time("interm2"), time("interm3"),
             {"data", kTypeTimestamp}, {"flStampa", kTypeBoolean}, time("tTransp"), integer("hits"),
             integer("strength"), {"battlow", kTypeBoolean}, {"trVolt", kTypeFloat}, {"trTemp", kTypeFloat},
             {"tipo", kTypeSmallInt}, integer("nGiro"), chars("nome", 20), chars("cognome", 20), chars("categ", 10),
             {"pagato", kTypeBoolean}},
            byIdx);
  MakeTable("garafree",
            {autoinc, integer("transp"), time("tempo"), time("tTotale"), time("best"), {"data", kTypeTimestamp},
             time("tTransp"), {"battlow", kTypeBoolean}, integer("nGiro"), integer("hits"), integer("strength"),
             {"trVolt", kTypeFloat}, {"trTemp", kTypeFloat}, chars("nome", 20), chars("cognome", 20),
             chars("categ", 10)},
            byIdx);
  MakeTable("giriGaraFree", {integer("transp"), integer("nGiro"), time("tempo")}, IndexShape{"", {1, 2}, {}, true});
  MakeTable("nomi",
            {autoinc, integer("transp"), integer("transp2"), chars("nome", 20), chars("cognome", 20), integer("cat"),
             {"pagato", kTypeBoolean}},
            byIdx);
  // No primary is given for this table or the next, so both get the default one.
  MakeTable("cat", {{"num", kTypeInteger, 0, 29}, chars("descriz", 10)});
  MakeTable("linkTransp", {integer("nomeid"), integer("transp")});
}

void SqlTablesTest::OpenSourceTables(TOstrakQueryManager& query) {
  for (auto& table : query.SourceTables) {
    // A table that already has a cursor is left alone, so calling this again on the same query
    // does no harm.
    if (table->Cursor != nullptr) continue;
    table->Cursor = TOstrakCursor::Create(db.Db.get(), false);
    // The name and the SqlSource mark are set before Open, so the cursor opens with both in place.
    table->Cursor->SetTableName(table->TableName);
    table->Cursor->SqlSource = true;
    table->Cursor->Open();
  }
  // Sub-queries and set queries hold source tables of their own and may nest, hence the recursion.
  for (auto& sub : query.SubQueries) OpenSourceTables(*sub);
  for (auto& set : query.SetQueries) OpenSourceTables(*set);
}

std::unique_ptr<TOstrakQueryManager> SqlTablesTest::Prepared(const std::string& text) {
  auto query = context.Parse(text);
  OpenSourceTables(*query);
  return query;
}

std::string SqlTablesTest::VisibleNames(const TOstrakQueryManager& query) {
  std::string names;
  for (const auto& f : query.ResultFields) {
    if (f->Hidden) continue;
    // The separator depends on what has been written so far, so hidden fields leave no stray
    // comma: a, hidden b, c gives "a, c".
    if (!names.empty()) names += ", ";
    names += f->DisplayName;
  }
  return names;
}

}  // namespace ostrak::testing
