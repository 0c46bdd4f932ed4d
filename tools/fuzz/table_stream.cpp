// Fuzz target: a table stream loaded through a cursor of the in-memory
// database into a table of four records (a memo each). Byte 0 picks the mode
// (0, 1 or 2); in mode 2 the record-error callback answers with byte 1
// (retry answers become skips after the first, so nothing loops). The rest
// is the block. Afterwards the table is saved in the same mode and the block
// loaded back into an empty table. Only engine errors may come out.
#include <cstdint>
#include <string>
#include <vector>

#include "dbengine/storage/SessionManager.h"
#include "platform/Exceptions.h"
#include "tools/fuzz/FuzzTables.h"
#include "tools/fuzz/MemoryFiles.h"
#include "tools/fuzz/TableImages.h"

namespace {

using namespace ostrak;

struct Answer {
  uint8_t Action = 0;
  uint32_t Calls = 0;
};

void OnRecordError(void* data, uint32_t, uint16_t, uint8_t*, uint8_t*, const std::exception&, uint8_t, bool read,
                   uint8_t& action) {
  auto& answer = *static_cast<Answer*>(data);
  ++answer.Calls;
  action = answer.Action % 4;
  if (action == daRetry && read) action = 3;
}

void Fill(TOstrakCursor& c) {
  for (int i = 0; i < 4; ++i) {
    std::vector<uint8_t> r(c.GetRecordSize());
    c.ApplyDefaultValues(r.data());
    const int32_t n = i + 1;
    c.SetFieldValue(1, r.data(), &n, false, 0);
    const std::string memo(static_cast<size_t>(40 * i), 'm');
    uint32_t size = 0;
    c.OpenBlob(8, r.data(), 2, false, false, size);
    c.PutBlob(8, r.data(), 0, memo.data(), static_cast<uint32_t>(memo.size()), false);
    c.AppendRecord(r.data(), false, true, false, false, false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Engine();
  if (size < 2) return 0;
  const uint8_t mode = data[0] % 3;
  Answer answer;
  answer.Action = data[1];
  {
    TOstrakSessionManager session(&fuzz::Engine());
    TOstrakDatabaseManager db(&session, "Memory", "");
    fuzz::MakeFuzzTable(db, "fuzzstream");
    fuzz::MakeFuzzTable(db, "fuzzstreamback");
    fuzz::Try([&] {
      auto c = fuzz::OpenFuzzCursor(db, "fuzzstream", false);
      Fill(*c);
      c->SetRecordErrorCallback({reinterpret_cast<void*>(&OnRecordError), &answer});
      try {
        fuzz::Try([&] { c->LoadFromStream(data + 2, static_cast<int32_t>(size - 2), mode, false, false); });
      } catch (const platform::ESilentAbort&) {
        // Action 1 ends the load silently.
      }
      std::vector<uint8_t> block;
      int32_t length = 0;
      c->SaveToStream(block, length, mode, false);
      auto back = fuzz::OpenFuzzCursor(db, "fuzzstreamback", true);
      fuzz::Try([&] { back->LoadFromStream(block.data(), length, mode == 2 ? 0 : mode, false, false); });
    });
  }
  for (const char* name : {"fuzzstream", "fuzzstreamback"}) fuzz::RemoveMemoryTable(name);
  return 0;
}
