// Times each phase of the data module's start-up on lap tables of 10^4 and
// 10^5 rows in one run and prints each phase's 10^5/10^4 ratio. The schema
// phase stays flat (nothing rebuilds or rewrites the lap table); the
// optimisation rewrites the whole table at every start, so it grows with it.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dbengine/components/EngineInstance.h"
#include "laps/DataB.h"
#include "laps/DataBSettings.h"
#include "platform/DateTime.h"
#include "platform/UserNotifier.h"
#include "platform/WallClock.h"
#include "platform/settings/SettingsStore.h"

namespace {

struct Phase {
  const char* name;
  // The default lets Run list the phases by name alone and fill in the times by index later.
  double seconds = 0;
};

// Runs f once and returns its wall time; the steady clock cannot jump if the system time is
// changed meanwhile.
double Seconds(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class QuietNotifier : public platform::UserNotifier {
 public:
  void Notify(platform::NoticeKind, const std::string&) override {}
};

std::vector<Phase> Run(int rows) {
  // A writable array, because mkdtemp replaces the X's in place.
  char pattern[] = "/tmp/startup-bench-XXXXXX";
  const std::string home = ::mkdtemp(pattern);
  // Set before DefaultPath() is called below, so that paths taken from these variables fall inside
  // the temporary folder.
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  std::vector<Phase> phases = {{"settings and folders"}, {"schema"}, {"optimisation"}, {"opens"},
                               {"category load"}};
  {
    platform::SettingsStore store(platform::SettingsStore::DefaultPath());
    QuietNotifier notifier;
    ostraktb::TOstrakEngineScope scope(&store);
    laps::TDataB db(store, notifier);
    db.Log = [](const std::string&) {};
    db.DataBCreate();
    const double today = platform::DateTimeFromMs(platform::LocalNowMs());
    // One transaction spans all the appends; this filling is not part of any timed phase.
    db.DBDatabase1->StartTransaction();
    for (int i = 0; i < rows; ++i) {
      db.giri->Append();
      // Row 120 gets transp 120 and nGiro 3: fifty transponders, 100 to 149, pass once per lap
      // number.
      db.giri->FieldByName("transp")->SetAsInteger(100 + i % 50);
      // A time is a fraction of a day, so 30000 to 30996 ms is divided by the milliseconds in a
      // day.
      db.giri->FieldByName("tempo")->SetAsDateTime((30000.0 + i % 997) / platform::kMillisecondsPerDay);
      db.giri->FieldByName("data")->SetAsDateTime(today - (i % 30));
      db.giri->FieldByName("nGiro")->SetAsInteger(i / 50 + 1);
      db.giri->FieldByName("categ")->SetAsString(i % 3 ? "Junior" : "Senior");
      db.giri->FieldByName("cognome")->SetAsString("ROSSI");
      db.giri->Post();
    }
    db.DBDatabase1->Commit();
    // Datasets left open by the filling would make the later Open calls measure nothing.
    for (int i = 0; i < db.ComponentCount(); ++i)
      if (auto* d = dynamic_cast<datalayer::TDataSet*>(db.Components(i))) d->Close();

    phases[0].seconds = Seconds([&] {
      laps::DetermineFolders(store, db);
      laps::ReadDataBSettings(store, db);
    });
    // The tables already exist and hold the rows here, so this times a repeated start, not a first
    // creation.
    phases[1].seconds = Seconds([&] { db.CreateTables(); });
    phases[2].seconds = Seconds([&] { db.giri->OptimizeTable("indice1", true); });
    phases[3].seconds = Seconds([&] {
      for (datalayer::TDataSet* d : std::initializer_list<datalayer::TDataSet*>{
               db.giri, db.gara, db.giriGara, db.blackList, db.Q_nomeTransp, db.Q_verDBnomi})
        d->Open();
    });
    phases[4].seconds = Seconds([&] {
      db.ClearCategoryRecords();
      db.LoadCategoryRecords();
    });
  }
  // Runs after the inner block has destroyed the module, engine scope and store that use this
  // folder.
  std::filesystem::remove_all(home);
  return phases;
}

}  // namespace

int main() {
  const std::vector<Phase> small = Run(10000);
  const std::vector<Phase> large = Run(100000);
  std::printf("%-22s %12s %12s %8s\n", "phase", "10^4 rows s", "10^5 rows s", "ratio");
  for (size_t i = 0; i < small.size(); ++i) {
    // Ten times the rows gives about 10 for a phase that grows linearly and about 1 for a flat
    // one; 0.00 means the small run measured no time.
    std::printf("%-22s %12.4f %12.4f %8.2f\n", small[i].name, small[i].seconds, large[i].seconds,
                small[i].seconds > 0 ? large[i].seconds / small[i].seconds : 0.0);
  }
  return 0;
}
