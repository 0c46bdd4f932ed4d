// sqlcli (see SqlCli.h).
#include "tools/sqlcli/SqlCli.h"

#include <istream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>

#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprValueText.h"
#include "dbengine/sql/ResultValues.h"
#include "dbengine/sql/ScriptSplitter.h"
#include "dbengine/sql/StatementManager.h"
#include "dbengine/storage/SessionManager.h"
#include "platform/TextEncoding.h"
#include "tools/ToolEngine.h"

namespace sqlcli {

using namespace ostrak;

namespace {

// Returns 2, which Run passes on as the exit code, apart from the 1 used for engine errors.
int Usage(std::ostream& err, const std::string& problem) {
  err << "sqlcli: " << problem << "\nusage: sqlcli DIR [--plan] [-e SQL]\n";
  return 2;
}

// Keeps each value on one line and in one column, since tabs and line feeds separate the output.
// The backslash is doubled too, so a stored text \N prints as \\N and cannot be mistaken for a
// null.
std::string EscapedText(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out;
}

// Changes only A to F, the letters among hexadecimal digits; other characters stay as they are.
std::string LowerCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// One field of the current record as the tool prints it.
std::string FieldText(TOstrakCursor& cursor, const uint8_t* record, const TOstrakFieldDesc& def) {
  TOstrakExprToken token;
  ReadResultFieldValue(cursor, record, def, token);
  if (token.IsNull) return "\\N";
  const std::string text = ExprValueToText(token);
  // A memo is also a dtBlob, so it has to be recognised as text before the blob test below;
  // otherwise it would be lower-cased and left unescaped.
  const bool isText = def.DataType() == dtString || (def.DataType() == dtBlob && def.SubType() == stMemo);
  if (isText) return EscapedText(text);
  if (def.DataType() == dtBlob || def.DataType() == dtBytes || def.DataType() == dtVarBytes) return LowerCase(text);
  return text;
}

// Prints a header line of field names, then one line per record, tab-separated. Lines are put
// together in Windows-1252 and converted to UTF-8 as a whole. The collected pointers refer to the
// cursor's own definitions, so the cursor has to outlive the loop.
void PrintResult(TOstrakCursor& cursor, std::ostream& out) {
  std::vector<const TOstrakFieldDesc*> visible;
  // Field positions count from 1.
  for (uint32_t p = 1; p <= cursor.GetFieldCount(); ++p) {
    const TOstrakFieldDesc& def = cursor.GetFieldDefByPosition(p);
    if (def.Hidden() == 0) visible.push_back(&def);
  }
  std::string header;
  for (size_t i = 0; i < visible.size(); ++i) header += (i > 0 ? "\t" : "") + EscapedText(visible[i]->Name());
  out << platform::Cp1252ToUtf8(header) << "\n";
  std::vector<uint8_t> record(cursor.GetRecordSize() + 1u, 0);
  cursor.SetToBegin();
  // Zero means a record was read; any other code ends the listing.
  while (cursor.GetNextRecord(record.data()) == 0) {
    std::string line;
    for (size_t i = 0; i < visible.size(); ++i) line += (i > 0 ? "\t" : "") + FieldText(cursor, record.data(), *visible[i]);
    out << platform::Cp1252ToUtf8(line) << "\n";
  }
}

// Drops a carriage return only when a line feed follows: "a\r\nb\r" becomes "a\nb\r".
std::string WithLineFeeds(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// Runs the statements one after the other on one statement object; false
// after an engine error.
bool RunScript(TOstrakDatabaseManager& database, const std::vector<TOstrakScriptStatement>& statements, bool plan,
               std::ostream& out, std::ostream& err) {
  TOstrakStatementManager statement(&database);
  for (const TOstrakScriptStatement& item : statements) {
    try {
      // The statement object is shared by the whole script, so this is set again before each
      // Prepare.
      statement.RequestLive = false;
      // Passes on where the statement starts in the script, as its text alone no longer tells.
      statement.Prepare(item.Text, static_cast<uint32_t>(item.Line), static_cast<uint32_t>(item.Column));
      TOstrakCursor* result = nullptr;
      std::string planText;
      statement.Execute(result, 0, nullptr, nullptr, 0, nullptr, plan, planText, false, false, false);
      // A null result means the statement gave no rows to list, and the affected count is printed
      // instead.
      if (result != nullptr) {
        PrintResult(*result, out);
      } else {
        out << "-- " << statement.RowsAffected << " rows\n";
      }
      if (plan) out << platform::Cp1252ToUtf8(WithLineFeeds(planText)) << "\n";
    } catch (const EOstrakEngineError& e) {
      err << platform::Cp1252ToUtf8(e.what()) << "\n";
      // The first error ends the script; output of earlier statements has already been written.
      return false;
    }
  }
  return true;
}

}  // namespace

// Returns 0 on success, 1 after an engine error and 2 for unusable arguments or input. Arguments
// and encodings are checked before the engine is created.
int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  std::optional<std::string> directory;
  std::optional<std::string> text;
  bool plan = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-e") {
      // Testing the optional, not its content, makes a second -e fail even when the first text was
      // empty.
      if (i + 1 >= args.size() || text) return Usage(err, "-e needs one text");
      // The next argument is taken whatever it looks like, so SQL starting with a dash is not read
      // as an option.
      text = args[++i];
    } else if (args[i] == "--plan") {
      plan = true;
    } else if (!args[i].empty() && args[i][0] == '-') {
      return Usage(err, "unknown option " + args[i]);
    } else if (directory) {
      return Usage(err, "one folder only");
    } else {
      directory = args[i];
    }
  }
  // An empty argument passes the dash test above and is stored as the folder, so it is refused
  // here.
  if (!directory || directory->empty()) return Usage(err, "no folder given");
  std::string utf8;
  if (text) {
    utf8 = *text;
  } else {
    // Standard input is read to its end before the first statement runs.
    utf8.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string script;
  if (!platform::Utf8ToCp1252(utf8, script)) return Usage(err, "the input is not UTF-8 text with a Windows-1252 form");
  std::string folder;
  if (!platform::Utf8ToCp1252(*directory, folder)) return Usage(err, "the folder name has no Windows-1252 form");

  // Declared outside the try so that it outlives the session, which is built on it, even when an
  // exception unwinds the block.
  TOstrakToolEngine engine;
  try {
    TOstrakSessionManager session(&engine.Engine());
    TOstrakDatabaseManager* database = session.OpenDataDirectory(folder, folder, false, false, false);
    // The statement is freed before its database closes.
    const bool ok = RunScript(*database, SplitSqlScript(script), plan, out, err);
    // Also reached when a statement failed, because RunScript reports that by its result and does
    // not throw the engine error on.
    session.CloseDataDirectory(database, false);
    return ok ? 0 : 1;
  } catch (const EOstrakEngineError& e) {
    err << platform::Cp1252ToUtf8(e.what()) << "\n";
    return 1;
  }
}

}  // namespace sqlcli
