// sqlparse (see SqlParse.h).
#include "tools/sqlparse/SqlParse.h"

#include <fstream>
#include <istream>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>

#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/sql/QueryDump.h"
#include "dbengine/sql/ScriptSplitter.h"
#include "dbengine/sql/SqlParseContext.h"
#include "dbengine/sql/StatementHost.h"
#include "platform/TextEncoding.h"
#include "tools/ToolEngine.h"

namespace sqlparse {

using namespace ostrak;

namespace {

// Shared exit for bad arguments, an unreadable file and refused text: Run returns the 2 given
// here, so a caller can tell these from a statement that failed to parse, which gives 1.
int Usage(std::ostream& err, const std::string& problem) {
  err << "sqlparse: " << problem << "\nusage: sqlparse [-e TEXT] [FILE]\n";
  return 2;
}

}  // namespace

// Settles on one input, converts it whole to Windows-1252, then splits it and parses each
// statement. Refused text therefore ends the run before any statement is parsed.
int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  std::optional<std::string> text;
  std::optional<std::string> file;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-e") {
      if (i + 1 >= args.size() || text) return Usage(err, "-e needs one text");
      // The ++i consumes the text here, so one that starts with "-", such as an SQL comment, is
      // not taken for an option.
      text = args[++i];
    } else if (!args[i].empty() && args[i][0] == '-') {
      return Usage(err, "unknown option " + args[i]);
    } else if (file || text) {
      return Usage(err, "one input only");
    } else {
      file = args[i];
    }
  }
  std::string utf8;
  if (text) {
    utf8 = *text;
  } else if (file) {
    std::ifstream f(*file, std::ios::binary);
    if (!f) return Usage(err, "cannot read " + *file);
    utf8.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  } else {
    utf8.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string script;
  if (!platform::Utf8ToCp1252(utf8, script)) return Usage(err, "the input is not UTF-8 text with a Windows-1252 form");

  TOstrakToolEngine engine;
  TOstrakSqlParseContext context;
  int code = 0;
  for (const TOstrakScriptStatement& statement : SplitSqlScript(script)) {
    // The try sits inside the loop, so a statement that fails does not keep the later ones from
    // being parsed; code then stays 1 even if they succeed.
    try {
      auto query = context.Parse(statement.Text, statement.Line, statement.Column);
      // Line and column are the statement's start in the input, the same pair Parse was given.
      out << "-- line " << statement.Line << ", column " << statement.Column << ": "
          << context.GetParams().Count() << " parameters\n"
          << platform::Cp1252ToUtf8(DumpQueryManager(*query));
    } catch (const EOstrakEngineError& e) {
      err << platform::Cp1252ToUtf8(e.what()) << "\n";
      code = 1;
    }
  }
  return code;
}

}  // namespace sqlparse
