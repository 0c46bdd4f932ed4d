// Fuzz target: copy streams (backups, table copies) read back from untrusted
// bytes. Whatever the input, restoring and skipping end with success or with
// a read (9217) or decompression (15002) error, never overrun a buffer, and a
// restore that succeeds wrote exactly the expected count of bytes.
// Input layout: 4 bytes of little-endian Count (cut to 1 MB), then the stream.
#include <cstdint>
#include <cstdlib>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineFile.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/OstrakEngineError.h"

namespace {

bool Expected(uint16_t code) {
  return code == ostrak::OSTRAK_READERR || code == ostrak::OSTRAK_UNCOMPRESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrak;
  if (size < 4) return 0;
  int64_t count =
      static_cast<int64_t>(data[0] | (data[1] << 8) | (data[2] << 16) | (uint32_t{data[3]} << 24));
  count %= (int64_t{1} << 20) + 1;
  data += 4;
  size -= 4;

  TOstrakEngineManager manager;
  RegisterEngineManager(&manager);
  {
    TOstrakEngineFile stream(&manager);
    stream.InMemory = true;
    stream.FileName = "fuzz/stream.bak";
    stream.CreateFile();
    if (size > 0) stream.Write(data, static_cast<int32_t>(size));
    TOstrakEngineFile target(&manager);
    target.InMemory = true;
    target.FileName = "fuzz/target.dat";
    target.CreateFile();

    stream.Seek(0, 0);
    try {
      target.CopyFromFile(stream, count, 10, {});
      if (target.GetFileSize() != count) std::abort();
    } catch (const EOstrakEngineError& e) {
      if (!Expected(e.ErrorCode)) std::abort();
    }
    stream.Seek(0, 0);
    try {
      target.SkipInFile(stream, count);
    } catch (const EOstrakEngineError& e) {
      if (!Expected(e.ErrorCode)) std::abort();
    }
  }
  RegisterEngineManager(nullptr);
  return 0;
}
