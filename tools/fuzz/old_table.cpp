// Fuzz target: the files of an older table (versions 0 to 5) upgraded
// through a cursor of the in-memory database, then verified. Input: byte 0
// (ignored), bytes 1-4 and 5-8 the data and index image lengths (cut to what
// is left), the rest the BLOB image. Only engine errors may come out, and
// nothing may hang (libFuzzer's -timeout): a looping chain or a count the
// files cannot hold is refused.
#include <cstdint>
#include <string>
#include <vector>

#include "dbengine/storage/SessionManager.h"
#include "platform/Exceptions.h"
#include "tools/fuzz/FuzzTables.h"
#include "tools/fuzz/MemoryFiles.h"
#include "tools/fuzz/TableImages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrak;
  fuzz::Engine();
  fuzz::TableImagesInput images;
  if (!fuzz::SplitTableImages(data, size, 1, images)) return 0;
  fuzz::PutMemoryTable("fuzzold", images);
  {
    TOstrakSessionManager session(&fuzz::Engine());
    TOstrakDatabaseManager db(&session, "Memory", "");
    fuzz::Try([&] {
      TOstrakCursor c(&db, false);
      c.SetTableName("fuzzold");
      c.Exclusive = true;
      try {
        c.UpgradeTable(false, false);
      } catch (const platform::EConvertError&) {
        // A minimum, maximum or default text that is no number ends the
        // upgrade with the conversion error.
        return;
      }
      c.RepairTable(true, false, false, false, false);
    });
  }
  fuzz::RemoveMemoryTable("fuzzold", {".dat", ".idx", ".blb", ".dup", ".iup", ".bup"});
  fuzz::RemoveMemoryTable("~upgrade~fuzzold");
  return 0;
}
