// Table transfer benchmark: on N lap-shaped records (default 10^5), text
// import (exclusive and shared) and export, stream save and load in modes 0
// and 1, verification, a forced-rebuild repair and an alter rebuild, each printed as a ratio
// to plain appends (for what writes records) or a plain scan (for what reads
// them) of the same records in the same run. Also the stream saver's output
// growths against size / 65536 + 1, and the import's peak memory at 10^4
// and 10^5 lines (each in a forked child).
//
//   table_transfer_bench [N]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/LapTable.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/storage/SessionManager.h"
#include "tools/ToolEngine.h"

namespace {

using namespace ostrak;


// transp, tempo, data, nGiro, nome, categ, trVolt, pagato; a secondary index
// on (transp, tempo) that is not unique.
void CreateLaps(TOstrakDatabaseManager& db, const std::string& name) {
  using bench::lap::Field;
  // The order here fixes the field numbers, counted from 1, that the index below and AppendLaps
  // use; moving a field means changing both.
  const std::vector<TOstrakFieldDesc> fields = {
      Field("transp", kTypeInteger), Field("tempo", kTypeTime),      Field("data", kTypeTimestamp),
      Field("nGiro", kTypeInteger),  Field("nome", kTypeString, 20), Field("categ", kTypeString, 10),
      Field("trVolt", kTypeFloat),   Field("pagato", kTypeBoolean)};
  bench::lap::CreateTable(db, name, fields,
                          {MakeDefaultPrimaryIndexDesc(),
                           bench::lap::Index(fields, "byTransp", {{1, false}, {2, false}}, false)});
}

// Exclusive has to be set before Open, which is when the table is requested. The cursor keeps
// using db, so it must be destroyed first.
std::unique_ptr<TOstrakCursor> Open(TOstrakDatabaseManager& db, const std::string& name, bool exclusive) {
  auto c = std::make_unique<TOstrakCursor>(&db, false);
  c->SetTableName(name);
  c->Exclusive = exclusive;
  c->Open();
  return c;
}

void AppendLaps(TOstrakCursor& c, uint32_t count) {
  std::vector<uint8_t> r(c.GetRecordSize());
  for (uint32_t n = 1; n <= count; ++n) {
    c.ApplyDefaultValues(r.data());
    // For n = 100: transp is 1 + 3 = 4, tempo is 38000 + 700 = 38700 and lap is 1. The remainder
    // keeps tempo below 78000.
    const int32_t transp = static_cast<int32_t>(1 + n % 97), tempo = static_cast<int32_t>(38000 + n * 7 % 40000),
                  lap = static_cast<int32_t>(n / 97);
    const double data = 63'850'000'000'000.0 + n * 1500.0, volt = 3.0 + (n % 10) / 10.0;
    const uint16_t paid = n % 3 != 0;
    const std::string nome = "Nome" + std::to_string(transp), categ = "cat" + std::to_string(transp % 4);
    // SetFieldValue gets a bare address, so each variable's C++ type must fit its field: 32 bits
    // for integer and time, double for timestamp and float, 16 bits for boolean, and
    // zero-terminated text for strings.
    c.SetFieldValue(1, r.data(), &transp, false, 0);
    c.SetFieldValue(2, r.data(), &tempo, false, 0);
    c.SetFieldValue(3, r.data(), &data, false, 0);
    c.SetFieldValue(4, r.data(), &lap, false, 0);
    c.SetFieldValue(5, r.data(), nome.c_str(), false, 0);
    c.SetFieldValue(6, r.data(), categ.c_str(), false, 0);
    c.SetFieldValue(7, r.data(), &volt, false, 0);
    c.SetFieldValue(8, r.data(), &paid, false, 0);
    c.AppendRecord(r.data(), false, true, false, false, false);
  }
  // Runs once after the loop but inside the caller's timed call, so its cost counts as part of the
  // appends.
  c.ResetView();
}

double Seconds(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Any result other than 0 ends the loop, an error as well as the end of the table; the caller
// prints the count, so a scan that stopped early shows.
uint32_t Scan(TOstrakCursor& c) {
  std::vector<uint8_t> r(c.GetRecordSize());
  uint32_t n = 0;
  c.SetToBegin();
  while (c.GetNextRecord(r.data()) == 0) ++n;
  return n;
}

// The pointers refer to the cursor's own definitions, not to copies, so they must not be used once
// the cursor is gone.
std::vector<const TOstrakFieldDesc*> Defs(const TOstrakCursor& c) {
  std::vector<const TOstrakFieldDesc*> defs;
  for (const TOstrakFieldDesc& d : c.GetFieldDefs()) defs.push_back(&d);
  return defs;
}

// 3 s against a base of 2 s prints 1.50x. The text in against must name the same measurement that
// base holds.
void Print(const char* what, double seconds, double base, const char* against) {
  std::printf("%-28s %9.3f s  %6.2fx %s\n", what, seconds, seconds / base, against);
}

// Peak memory (KB) of a child that imports the first `lines` lines.
long ImportPeakKb(const std::string& folder, const std::string& file, uint32_t lines) {
  // The import runs in a child because ru_maxrss is a high-water mark that never falls: in the
  // parent, earlier steps would already have raised it. The child sends its figure back through
  // the pipe, and -1 means none arrived.
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    {
      // This inner block ends before _exit, which runs no destructors, so cursor, database,
      // session and engine are torn down first.
      TOstrakToolEngine engine;
      TOstrakSessionManager session(&engine.Engine());
      TOstrakDatabaseManager db(&session, "bench", folder);
      const std::string name = "peak" + std::to_string(lines);
      CreateLaps(db, name);
      auto c = Open(db, name, true);
      const std::string cut = folder + "/" + name + ".txt";
      {
        std::FILE* in = std::fopen(file.c_str(), "rb");
        std::FILE* out = std::fopen(cut.c_str(), "wb");
        char line[512];
        // fgets takes at most 511 bytes at a time, so a longer line would arrive in pieces and
        // each piece would count towards lines. A file with fewer lines simply ends the copy
        // early.
        for (uint32_t i = 0; i < lines && std::fgets(line, sizeof line, in) != nullptr; ++i) std::fputs(line, out);
        std::fclose(in);
        std::fclose(out);
      }
      rusage before{};
      getrusage(RUSAGE_SELF, &before);
      const auto defs = Defs(*c);
      c->ImportTable(cut, ',', static_cast<uint16_t>(defs.size()), defs.data(), 1024, "dd/mm/yyyy", "hh:nn:ss.zzz",
                     '.', false, false);
      rusage after{};
      getrusage(RUSAGE_SELF, &after);
      // The peak covers the child's whole life up to here, including creating the table and
      // cutting the file, not the import alone.
      const long peak = after.ru_maxrss;
      if (write(fds[1], &peak, sizeof peak) != sizeof peak) _exit(1);
    }
    // _exit keeps the child out of the rest of main, where the folder is removed, and does not
    // flush output buffers inherited from the parent, which would print their text twice.
    _exit(0);
  }
  // The parent must give up its own write end: otherwise, if the child died without writing, read
  // would never see the end of the pipe and would wait forever.
  close(fds[1]);
  long peak = -1;
  if (read(fds[0], &peak, sizeof peak) != sizeof peak) peak = -1;
  close(fds[0]);
  // Besides reaping the child, this makes sure it has finished with the folder before the caller
  // goes on.
  waitpid(pid, nullptr, 0);
  return peak;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t count = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 100000;
  char pattern[] = "/tmp/korvex-transfer-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  {
    // The engine and all that hangs on it live in this block, so they are gone before ImportPeakKb
    // forks.
    TOstrakToolEngine engine;
    TOstrakSessionManager session(&engine.Engine());
    TOstrakDatabaseManager db(&session, "bench", folder);
    // Each import and load gets an empty table of its own, as the plain appends had, so the ratios
    // compare like with like.
    for (const char* name : {"laps", "imported", "shared", "loaded0", "loaded1"}) CreateLaps(db, name);

    auto laps = Open(db, "laps", true);
    // These two times are the divisors for the later ratios, so they have to be measured first.
    const double appends = Seconds([&] { AppendLaps(*laps, count); });
    uint32_t scanned = 0;
    const double scan = Seconds([&] { scanned = Scan(*laps); });
    std::printf("%u laps: plain appends %.3f s, plain scan %.3f s (%u records)\n", count, appends, scan, scanned);

    const std::string text = folder + "/laps.txt";
    const auto defs = Defs(*laps);
    // Separator, date format, time format and decimal sign must be the same here and in the
    // ImportTable calls, or the text would not read back as the same values.
    Print("export", Seconds([&] {
            laps->ExportTable(text, ',', static_cast<uint16_t>(defs.size()), defs.data(), "dd/mm/yyyy",
                              "hh:nn:ss.zzz", '.', false, false);
          }),
          scan, "of the scan");
    for (const char* name : {"imported", "shared"}) {
      // The name is wrapped in std::string because comparing two char pointers would compare
      // addresses, not text.
      auto target = Open(db, name, std::string(name) == "imported");
      const auto targetDefs = Defs(*target);
      Print(std::string(name) == "imported" ? "import, exclusive" : "import, shared", Seconds([&] {
              target->ImportTable(text, ',', static_cast<uint16_t>(targetDefs.size()), targetDefs.data(), 1024,
                                  "dd/mm/yyyy", "hh:nn:ss.zzz", '.', false, false);
            }),
            appends, "of the appends");
    }

    for (uint8_t mode : {0, 1}) {
      std::vector<uint8_t> block;
      int32_t size = 0;
      const double save = Seconds([&] { laps->SaveToStream(block, size, mode, false); });
      // The growth count is read right after the save it belongs to. For a block of 200000 bytes
      // the limit printed is 200000 / 65536 + 1 = 4.
      std::printf("%-28s %9.3f s  %6.2fx of the scan; %d bytes, %u growths (at most %d)\n",
                  mode == 0 ? "stream save, mode 0" : "stream save, mode 1", save, save / scan, size,
                  laps->GetStreamGrowths(), size / 65536 + 1);
      auto target = Open(db, mode == 0 ? "loaded0" : "loaded1", true);
      Print(mode == 0 ? "stream load, mode 0" : "stream load, mode 1",
            Seconds([&] { target->LoadFromStream(block.data(), size, mode, false, false); }), appends,
            "of the appends");
    }
    // Gives up the exclusive hold on the table, which the repair and the alter below ask for
    // themselves. The pointers in defs are invalid from here on.
    laps.reset();

    TOstrakCursor repair(&db, false);
    repair.SetTableName("laps");
    repair.Exclusive = true;
    bool sound = false;
    Print("verify", Seconds([&] { sound = repair.RepairTable(true, false, false, false, false); }), scan,
          "of the scan");
    // RepairTable stands left of && on purpose: the other way round, a failed verification would
    // skip the repair and the time printed would be that of nothing.
    Print("repair, forced rebuild", Seconds([&] { sound = repair.RepairTable(false, false, false, false, true) && sound; }),
          appends, "of the appends");
    std::printf("verify and repair found the table %s\n", sound ? "sound" : "damaged");
    std::vector<TOstrakFieldDesc> fields;
    std::vector<TOstrakIndexDesc> indexes(kIndexSlotCount);
    uint8_t secondary = 0;
    {
      // The definitions are copied out, and this cursor closes at the end of the block, before
      // AlterTable needs the table exclusively.
      auto c = Open(db, "laps", true);
      fields = c->GetFieldDefs();
      secondary = c->Table()->GetSecondaryIndexCount();
      // Indexes stay in the slot they came from: with one secondary index the loop fills slots 0
      // and 1, and the text index has a fixed slot of its own.
      for (uint32_t s = 0; s <= secondary; ++s) indexes[s] = c->GetIndexDef(s);
      indexes[kTextIndexSlot] = c->GetIndexDef(kTextIndexSlot);
    }
    // Position 3 in this vector, counted from 0, is field number 4, nGiro.
    fields[3].SetDefaultValue("0");  // a new default: the table is written anew
    TOstrakCursor alter(&db, false);
    alter.SetTableName("laps");
    alter.Exclusive = true;
    Print("alter, rebuild", Seconds([&] {
            alter.AlterTable(0, 0, 0, false, "", "", 1024, 512, -1, nullptr, {}, {}, true, false, false, fields,
                             secondary, indexes);
          }),
          appends, "of the appends");
  }
  // The difference between the two peaks shows whether memory grows with the file: an import that
  // held every line would show the 90,000 extra lines of the default run.
  const long small = ImportPeakKb(folder, folder + "/laps.txt", 10000);
  const long large = ImportPeakKb(folder, folder + "/laps.txt", std::min<uint32_t>(count, 100000));
  std::printf("import peak memory: %ld KB at 10^4 lines, %ld KB at %u lines (difference %ld KB)\n", small, large,
              std::min<uint32_t>(count, 100000), large - small);
  std::filesystem::remove_all(folder);
  return 0;
}
