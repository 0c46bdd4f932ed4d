// table-workload FOLDER: a fixed workload of table changes written into
// FOLDER (created; it must not hold tables yet), for comparing the files two
// builds of the engine write. Every value comes from one fixed seed and the
// statements run in one order, so two runs of one build write the same
// bytes, and a change to the engine that should move no byte can be checked
// with `sha256sum FOLDER/*`.
//
// The workload: a lap table with a text index on a memo and two secondary
// indexes, filled by appends inside and outside a transaction, edited and
// deleted in runs; an index built over existing records; a BLOB table whose
// BLOBs grow, shrink and go; optimise (with and without the backup), an
// added column, repair with the indexes rebuilt, and appends and deletes
// after each, so that the free lists are used again.
//
// The one value the engine takes from the wall clock, the data header's
// last-update time (bytes 63..70 of every data file and data backup), is
// zeroed in the files at the end; the engine has no clock of its own to set. The lock
// file is removed: it is no table's.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dbengine/sql/StatementManager.h"
#include "dbengine/storage/SessionManager.h"
#include "tools/ToolEngine.h"

namespace {

using namespace ostrak;

// Numbers from one fixed seed (a 64-bit linear congruential generator).
class TNumbers {
 public:
  uint32_t Next(uint32_t below) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state_ >> 33) % below;
  }

 private:
  uint64_t state_ = 20240611;
};

const char* const kWords[] = {"kart",  "lap",   "pit",    "rain",  "slick", "spin",  "flag",  "green",
                              "track", "chicane", "apex", "brake", "gear",  "tyre",  "fuel",  "sector"};

class TWorkload {
 public:
  explicit TWorkload(const std::string& folder) : session_(&tool_.Engine()) {
    db_ = session_.OpenDataDirectory(folder, folder, false, false, false);
  }
  ~TWorkload() { session_.CloseDataDirectory(db_, false); }

  uint32_t Run(const std::string& sql) {
    TOstrakStatementManager statement(db_);
    statement.Prepare(sql, 1, 1);
    TOstrakCursor* result = nullptr;
    std::string plan;
    statement.Execute(result, 0, nullptr, nullptr, 0, nullptr, false, plan, false, false, false);
    return statement.RowsAffected;
  }

  std::string Note(uint32_t words) {
    std::string text;
    for (uint32_t i = 0; i < words; ++i) text += std::string(i ? " " : "") + kWords[numbers_.Next(16)];
    return text;
  }
  std::string Driver() { return "Driver" + std::to_string(numbers_.Next(40)); }
  uint32_t Number(uint32_t below) { return numbers_.Next(below); }
  // A BLOB's text of about `size` bytes, quoted for a statement.
  std::string BlobText(uint32_t size) {
    std::string text;
    while (text.size() < size) text += kWords[numbers_.Next(16)] + std::to_string(numbers_.Next(1000));
    return "CAST('" + text + "' AS BLOB)";
  }

 private:
  TOstrakToolEngine tool_;
  TOstrakSessionManager session_;
  TOstrakDatabaseManager* db_ = nullptr;
  TNumbers numbers_;
};

void AppendLaps(TWorkload& w, uint32_t first, uint32_t count) {
  for (uint32_t id = first; id < first + count; ++id) {
    w.Run("INSERT INTO laps (id, kart, driver, lapms, note) VALUES (" + std::to_string(id) + ", " +
          std::to_string(1 + w.Number(24)) + ", '" + w.Driver() + "', " + std::to_string(40000 + w.Number(20000)) +
          ", '" + w.Note(1 + w.Number(6)) + "')");
  }
}

void AppendPhotos(TWorkload& w, uint32_t first, uint32_t count) {
  for (uint32_t id = first; id < first + count; ++id) {
    w.Run("INSERT INTO photos (id, kart, photo, caption) VALUES (" + std::to_string(id) + ", " +
          std::to_string(1 + w.Number(24)) + ", " + w.BlobText(50 + w.Number(2500)) + ", '" + w.Note(3) + "')");
  }
}

void Workload(TWorkload& w) {
  w.Run("CREATE TABLE laps (id INTEGER, kart INTEGER, driver CHAR(20), lapms INTEGER, note MEMO, "
        "PRIMARY KEY (id) TEXT INDEX (note) INDEX PAGE SIZE 1024)");
  w.Run("CREATE INDEX byKart ON laps (kart, lapms DESC)");
  AppendLaps(w, 1, 1500);
  w.Run("START TRANSACTION");
  AppendLaps(w, 1501, 700);
  w.Run("COMMIT");
  w.Run("UPDATE laps SET lapms = lapms + 7, note = note + ' edited' WHERE kart = 3");
  w.Run("UPDATE laps SET driver = 'Renamed' WHERE id BETWEEN 300 AND 420");
  w.Run("DELETE FROM laps WHERE id BETWEEN 100 AND 260");
  w.Run("DELETE FROM laps WHERE kart = 7");
  w.Run("CREATE INDEX byDriver ON laps (driver, id)");
  AppendLaps(w, 2201, 300);

  w.Run("CREATE TABLE photos (id INTEGER, kart INTEGER, photo BLOB, caption MEMO, PRIMARY KEY (id) "
        "BLOB BLOCK SIZE 512)");
  AppendPhotos(w, 1, 160);
  for (uint32_t id = 5; id <= 160; id += 9)
    w.Run("UPDATE photos SET photo = " + w.BlobText(w.Number(4000)) + " WHERE id = " + std::to_string(id));
  w.Run("DELETE FROM photos WHERE kart < 5");
  w.Run("UPDATE photos SET caption = caption + ' again' WHERE id > 120");

  w.Run("OPTIMIZE TABLE laps ON byKart NOBACKUP");
  w.Run("OPTIMIZE TABLE photos");
  AppendLaps(w, 2501, 200);
  AppendPhotos(w, 161, 40);
  w.Run("ALTER TABLE laps ADD pit BOOLEAN");
  w.Run("UPDATE laps SET pit = TRUE WHERE lapms > 58000");
  w.Run("REPAIR TABLE laps FORCEINDEXREBUILD");
  w.Run("REPAIR TABLE photos");
  w.Run("DELETE FROM laps WHERE id BETWEEN 2600 AND 2650");
  w.Run("DELETE FROM photos WHERE id BETWEEN 150 AND 170");
  AppendLaps(w, 2701, 120);
  AppendPhotos(w, 201, 20);
}

// Zeroes the data header's last-update time of every data file and backup.
void MaskClock(const std::filesystem::path& folder) {
  constexpr std::streamoff kLastUpdateAt = 63;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".dat" && entry.path().extension() != ".dbk") continue;
    std::fstream file(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
    const char zeros[8] = {};
    file.seekp(kLastUpdateAt);
    file.write(zeros, sizeof zeros);
    if (!file) throw std::runtime_error("cannot mask " + entry.path().string());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: table-workload FOLDER\n");
    return 2;
  }
  const std::filesystem::path folder = std::filesystem::absolute(argv[1]);
  try {
    std::filesystem::create_directories(folder);
    {
      TWorkload w(folder.string());
      Workload(w);
    }
    std::filesystem::remove(folder / "ostrak.lck");
    MaskClock(folder);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "table-workload: %s\n", e.what());
    return 1;
  }
  return 0;
}
