// Table lock contention: several processes share one lap table for a fixed
// time. Each appends a record, locks it for 20 ms and changes it, and (with
// table locks on) tries the table lock every 25th round, keeping it for one
// append. Prints, for each setting, the appends of all processes together
// and the table locks granted and refused. Writers that stall behind table
// lock attempts show as a collapse of the append count with table locks.
//
//   table_lock_contention_bench [SECONDS [PROCESSES]]     (defaults 60 and 4)
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench/LapTable.h"
#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/storage/SessionManager.h"
#include "tools/ToolEngine.h"

namespace {

using namespace ostrak;
using bench::lap::Put;

struct Counters {
  std::atomic<uint64_t> Appends{0}, Edits{0}, TableLocks{0}, TableLockRefusals{0}, Errors{0};
};

void AppendLap(TOstrakCursor& c, std::vector<uint8_t>& r, int32_t transp) {
  c.ApplyDefaultValues(r.data());
  Put(c, r.data(), bench::lap::fTransp, transp);
  Put(c, r.data(), bench::lap::fTempo, int32_t{61000 + transp % 1000});
  c.AppendRecord(r.data(), true, true, false, false, false);
}

// One process's rounds until the deadline.
void Work(const std::string& folder, int worker, bool tableLocks, std::chrono::steady_clock::time_point end,
          Counters& counters) {
  TOstrakToolEngine engine;
  TOstrakSessionManager session(&engine.Engine());
  TOstrakDatabaseManager db(&session, "bench", folder);
  TOstrakCursor c(&db, false);
  c.SetTableName("laps");
  c.Open();
  std::vector<uint8_t> r(c.GetRecordSize());
  for (uint32_t round = 0; std::chrono::steady_clock::now() < end; ++round) {
    try {
      if (tableLocks && round % 25 == static_cast<uint32_t>(worker) % 25) {
        try {
          c.LockTable();
        } catch (const EOstrakEngineError& e) {
          if (e.ErrorCode != OSTRAK_LOCKED) throw;
          counters.TableLockRefusals.fetch_add(1);
          continue;
        }
        AppendLap(c, r, worker * 1000000 + static_cast<int32_t>(round));
        c.UnlockTable();
        counters.TableLocks.fetch_add(1);
        counters.Appends.fetch_add(1);
        continue;
      }
      AppendLap(c, r, worker * 1000000 + static_cast<int32_t>(round));
      counters.Appends.fetch_add(1);
      // Lock the record just written (the cursor stands on it), keep it
      // for 20 ms as an editor would, change it, and let it go.
      if (c.GetCurRecord(r.data(), false) == 0 && c.GetCurRecord(r.data(), true) == 0) {
        usleep(20000);
        Put(c, r.data(), bench::lap::fHits, static_cast<int32_t>(round));
        c.ModifyRecord(r.data(), true, false, false);
        counters.Edits.fetch_add(1);
      }
    } catch (const EOstrakEngineError&) {
      // A refused record or write lock (or another error) under contention:
      // counted, the round is lost.
      counters.Errors.fetch_add(1);
      c.CancelRecord();
    }
  }
  c.Close();
}

void Run(int seconds, int processes, bool tableLocks) {
  char pattern[] = "/tmp/korvex-contention-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  {
    TOstrakToolEngine engine;
    TOstrakSessionManager session(&engine.Engine());
    TOstrakDatabaseManager db(&session, "bench", folder);
    bench::lap::CreateLapTable(db, "laps");
  }
  void* memory = mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) std::exit(1);
  Counters* counters = new (memory) Counters;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<pid_t> children;
  for (int k = 0; k < processes; ++k) {
    const pid_t pid = fork();
    if (pid == 0) {
      Work(folder, k, tableLocks, end, *counters);
      _exit(0);
    }
    children.push_back(pid);
  }
  int failed = 0;
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  std::printf("%d processes, %d s, table locks %-3s: %8llu appends, %8llu edits, %6llu table locks granted, "
              "%6llu refused, %6llu rounds lost to errors%s\n",
              processes, seconds, tableLocks ? "on" : "off",
              static_cast<unsigned long long>(counters->Appends.load()),
              static_cast<unsigned long long>(counters->Edits.load()),
              static_cast<unsigned long long>(counters->TableLocks.load()),
              static_cast<unsigned long long>(counters->TableLockRefusals.load()),
              static_cast<unsigned long long>(counters->Errors.load()), failed ? " (a process failed)" : "");
  std::fflush(stdout);
  counters->~Counters();
  munmap(memory, sizeof(Counters));
  std::filesystem::remove_all(folder);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int processes = argc > 2 ? std::atoi(argv[2]) : 4;
  for (bool tableLocks : {false, true}) Run(seconds, processes, tableLocks);
  return 0;
}
