// Fuzz target: the texts a user gives the datasets. Each input line drives a
// table or a query on the SQL fixture's tables (a: k, x, name; b: k, y,
// flag; c: y, z) through the components: filter texts and options, Locate
// and Lookup lists and values, field writes by text, IndexFieldNames and
// IndexName, RecNo, and a parameterised script. Only the components'
// database errors (the engine's included) and conversion errors may come
// out; after every step each dataset browses or is closed. The fixture's
// tables are restored after each input.
//
// A line is an operation letter and its text:
//   T<name>  open the table of that name     F<text>  filter on it
//   O<c>     filter options from c's bits    L<f>|<v>[|<v>]  Locate (options: line length)
//   K<f>|<v> Lookup                          W<f>|<text>  edit, write, post
//   A<f>|<text> append, write, post          I<names> IndexFieldNames
//   N<name>  IndexName                       R<n> RecNo, M<n> MoveBy
//   Q<sql>   script with every parameter given the line's tail, opened or run
//   S<text>  FindFirst with the filter text, Filtered off
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dbengine/components/Database.h"
#include "dbengine/components/EngineInstance.h"
#include "dbengine/components/Query.h"
#include "dbengine/components/Session.h"
#include "dbengine/components/Table.h"
#include "platform/Exceptions.h"
#include "platform/SettingsSource.h"
#include "tools/fuzz/SqlFixture.h"

namespace {

using namespace ostraktb;
using datalayer::Variant;

constexpr int kMaxSteps = 64;

struct World {
  World() {
    scope.Instance().SetActive(true);
    fixture = std::make_unique<sqlfuzz::Fixture>(false, &scope.Instance().Manager());
    session.SetSessionName("Fuzz");
    // A table named by a folder path opens a database of its own for that
    // folder; it goes with the table, so that its lock file can go too.
    session.KeepConnections = false;
    database.SetSessionName("Fuzz");
    database.SetDatabaseName("fx");
    database.SetDirectory(fixture->Folder());
  }
  platform::MemorySettings settings;
  TOstrakEngineScope scope{&settings};
  std::unique_ptr<sqlfuzz::Fixture> fixture;
  TOstrakSession session{nullptr};
  TOstrakDatabase database{nullptr};
};

World& TheWorld() {
  static World* world = new World();
  return *world;
}

void CheckDataSet(bool condition) {
  if (!condition) std::abort();
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

int Number(const std::string& text) {
  int n = 0;
  for (char c : text.substr(0, 6)) n = n * 10 + (static_cast<unsigned char>(c) % 10);
  return text.size() > 6 && text[6] == '-' ? -n : n;
}

Variant VariantOf(const std::vector<std::string>& parts) {
  if (parts.size() == 2) return Variant(parts[1]);
  std::vector<Variant> values;
  for (size_t i = 1; i < parts.size(); ++i) values.emplace_back(parts[i]);
  return Variant::FromArray(values);
}

template <class D>
std::unique_ptr<D> Made() {
  auto dataSet = std::make_unique<D>(nullptr);
  dataSet->SetSessionName("Fuzz");
  dataSet->SetDatabaseName("fx");
  return dataSet;
}

// One operation on the table (or the query for Q).
void Step(TOstrakTable& table, TOstrakQuery& query, char op, const std::string& text) {
  switch (op) {
    case 'T':
      table.Close();
      table.SetTableName(text);
      table.Open();
      break;
    case 'F':
      table.SetFilter(text);
      table.SetFiltered(true);
      break;
    case 'O': {
      datalayer::TFilterOptions options;
      if (!text.empty() && (text[0] & 1)) options.Include(datalayer::foCaseInsensitive);
      if (!text.empty() && (text[0] & 2)) options.Include(datalayer::foNoPartialCompare);
      table.SetFilterOptions(options);
      break;
    }
    case 'L':
    case 'K': {
      const std::vector<std::string> parts = Split(text, '|');
      if (parts.size() < 2) return;
      if (op == 'K') {
        (void)table.Lookup(parts[0], VariantOf(parts), parts[0]);
        return;
      }
      datalayer::TLocateOptions options;
      if (text.size() & 1) options.Include(datalayer::loCaseInsensitive);
      if (text.size() & 2) options.Include(datalayer::loPartialKey);
      (void)table.Locate(parts[0], VariantOf(parts), options);
      break;
    }
    case 'W':
    case 'A': {
      const std::vector<std::string> parts = Split(text, '|');
      if (parts.size() < 2) return;
      if (op == 'W') table.Edit(); else table.Append();
      try {
        table.FieldByName(parts[0])->SetAsString(parts[1]);
        table.Post();
      } catch (...) {
        table.Cancel();
        throw;
      }
      break;
    }
    case 'I':
      table.SetIndexFieldNames(text);
      break;
    case 'N':
      table.SetIndexName(text);
      break;
    case 'R':
      table.SetRecNo(Number(text));
      break;
    case 'M':
      table.MoveBy(Number(text));
      break;
    case 'S':
      table.SetFiltered(false);
      table.SetFilter(text);
      (void)table.FindFirst();
      break;
    case 'Q': {
      const std::vector<std::string> parts = Split(text, '|');
      query.Close();
      query.SetSQL(parts[0]);
      for (int i = 0; i < query.Params().Count(); ++i) {
        query.Params().Items(i)->SetAsString(parts.size() > 1 ? parts[1] : std::string());
      }
      if (text.size() & 1) {
        query.ExecSQL();
      } else {
        query.Open();
        for (int n = 0; n < 50 && !query.Eof(); ++n) {
          for (int f = 0; f < query.FieldCount(); ++f) (void)query.Fields()[f]->AsString();
          query.Next();
        }
      }
      break;
    }
    default:
      break;
  }
}

bool Settled(const datalayer::TDataSet& dataSet) {
  return dataSet.State() == datalayer::dsBrowse || dataSet.State() == datalayer::dsInactive;
}

int RunInput(const uint8_t* data, size_t size) {
  World& world = TheWorld();
  const std::vector<std::string> lines = Split(std::string(reinterpret_cast<const char*>(data), size), '\n');
  {
    auto table = Made<TOstrakTable>();
    auto query = Made<TOstrakQuery>();
    table->SetTableName("a");
    int steps = 0;
    for (const std::string& line : lines) {
      if (line.empty() || ++steps > kMaxSteps) continue;
      try {
        if (!table->Active() && line[0] != 'T' && line[0] != 'Q') table->Open();
        Step(*table, *query, line[0], line.substr(1));
      } catch (const platform::EDatabaseError&) {
        // The components' answer to bad input (the engine's errors included).
      } catch (const platform::EConvertError&) {
        // A text that is no value of its field or parameter.
      }
      CheckDataSet(Settled(*table) && Settled(*query));
    }
  }
  // Every dataset is gone: the fixture's tables are written back.
  if (world.database.Connected()) {
    ostrak::TOstrakDatabaseManager* handle = world.database.Handle();
    if (handle->TransactionActive) handle->Rollback(false);
    handle->CloseUnusedTables();
  }
  world.fixture->Restore(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return RunInput(data, size); }
