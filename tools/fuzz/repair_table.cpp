// Fuzz target: a damaged table verified, repaired and verified again through
// a cursor of the in-memory database. Input as the table-file target's file
// mode: byte 0 (ignored), bytes 1-4 and 5-8 the data and index image lengths
// (cut to what is left), the rest the BLOB image; each image gets version 6
// and the default signature's digest. Only engine errors may come out; when
// the repair logged neither a "cannot be fixed" nor an "Unexpected error"
// line, the last verification must find the table sound.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dbengine/storage/SessionManager.h"
#include "tools/fuzz/FuzzTables.h"
#include "tools/fuzz/MemoryFiles.h"
#include "tools/fuzz/TableImages.h"

namespace {

using namespace ostrak;

struct Log {
  bool Unmended = false;
};

void OnLog(void* data, const std::string& line) {
  if (std::getenv("KORVEX_FUZZ_LOG") != nullptr) std::fprintf(stderr, "%s\n", line.c_str());
  if (line.find("cannot be fixed") != std::string::npos || line.find("Unexpected error") != std::string::npos)
    static_cast<Log*>(data)->Unmended = true;
}

bool Run(TOstrakDatabaseManager& db, bool verifyOnly, Log& log) {
  TOstrakCursor c(&db, false);
  c.SetTableName("fuzzrepair");
  c.Exclusive = true;
  c.LogCallback = {reinterpret_cast<void*>(&OnLog), &log};
  return c.RepairTable(verifyOnly, false, false, false, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Engine();
  fuzz::TableImagesInput images;
  if (!fuzz::SplitTableImages(data, size, 1, images)) return 0;
  fuzz::Stamp(images);
  fuzz::PutMemoryTable("fuzzrepair", images);
  {
    TOstrakSessionManager session(&fuzz::Engine());
    TOstrakDatabaseManager db(&session, "Memory", "");
    Log log;
    bool repaired = false;
    fuzz::Try([&] {
      Run(db, true, log);
      Run(db, false, log);
      repaired = true;
    });
    if (repaired) {
      Log last;
      bool sound = true;
      bool verified = false;
      fuzz::Try([&] {
        sound = Run(db, true, last);
        verified = true;
      });
      if (verified && !log.Unmended && !sound) std::abort();
    }
  }
  fuzz::RemoveMemoryTable("fuzzrepair");
  return 0;
}
