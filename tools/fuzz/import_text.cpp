// Fuzz target: the whole text import through a cursor of the in-memory
// database, into a table of every kind of field the import converts. Byte 0
// is the delimiter; byte 1 holds options (bit 0 a header line of field
// names, bit 1 an exclusive cursor, bit 2 a 1-column field list); the rest
// is the text file. Whatever the text, only engine errors may come out, and
// the records appended must be as many as the import reports.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "dbengine/storage/SessionManager.h"
#include "tools/fuzz/FuzzTables.h"
#include "tools/fuzz/MemoryFiles.h"
#include "tools/fuzz/TableImages.h"

namespace {

using namespace ostrak;

const std::string& TextFile() {
  static const std::string name = [] {
    char path[] = "/tmp/korvex-import-fuzz-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) std::abort();
    close(fd);
    return std::string(path);
  }();
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Engine();
  if (size < 2) return 0;
  const char delimiter = static_cast<char>(data[0]);
  const uint8_t options = data[1];
  {
    std::ofstream out(TextFile(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 2), static_cast<std::streamsize>(size - 2));
  }
  {
    TOstrakSessionManager session(&fuzz::Engine());
    TOstrakDatabaseManager db(&session, "Memory", "");
    fuzz::MakeFuzzTable(db, "fuzzimport");
    fuzz::Try([&] {
      auto c = fuzz::OpenFuzzCursor(db, "fuzzimport", (options & 2) != 0);
      std::vector<const TOstrakFieldDesc*> defs;
      for (const TOstrakFieldDesc& d : c->GetFieldDefs()) defs.push_back(&d);
      if (options & 4) defs.resize(1);
      uint32_t appended = 0;
      fuzz::Try([&] {
        appended = c->ImportTable(TextFile(), delimiter, static_cast<uint16_t>(defs.size()), defs.data(), 1024,
                                  "dd/mm/yyyy", "hh:nn:ss", '.', (options & 1) != 0, false);
        if (c->GetTableRecordCount() != appended) std::abort();
      });
    });
  }
  fuzz::RemoveMemoryTable("fuzzimport");
  return 0;
}
