// Writes the BLOB seeds of the cursor_tables fuzz target from tables these
// tests build, when KORVEX_WRITE_CURSOR_SEEDS names a folder; otherwise it
// is skipped. The seeds in tools/fuzz/seeds/cursor_tables were made so.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "tests/dbengine/cursor/CursorTables.h"

namespace ostrak::testing {
namespace {

// Builds one table with a string and two memos, one of them compressed, all under a full-text
// index, and packs its three files into seed files. Write reads the files from disk on each call,
// so the cursor's block has to end first, and the damaged BLOB file has to be written back before
// the third seed is made.
class FuzzSeeds : public DatabaseTest {
 protected:
  // Options byte, three lengths, the images, then the script.
  void Write(const std::string& folderOut, const std::string& name, const std::string& table, uint8_t options,
             uint32_t seed) {
    const auto data = folder.Read(table + ".dat"), index = folder.Read(table + ".idx"),
               blob = folder.Read(table + ".blb");
    std::vector<uint8_t> out{static_cast<uint8_t>(options | 4)};
    // The lengths all come before the images, so a reader can tell where each image ends.
    for (size_t n : {data.size(), index.size(), blob.size()}) {
      uint8_t b[4];
      SetLE32(b, static_cast<uint32_t>(n));
      out.insert(out.end(), b, b + 4);
    }
    for (const auto* image : {&data, &index, &blob}) out.insert(out.end(), image->begin(), image->end());
    // Each seed file gets its own number here, and with it a script that is the same on every run.
    std::mt19937 random(seed);
    for (int i = 0; i < 1500; ++i) out.push_back(static_cast<uint8_t>(random()));
    std::ofstream(folderOut + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  }
};

TEST_F(FuzzSeeds, WriteCursorTableSeeds) {
  const char* out = std::getenv("KORVEX_WRITE_CURSOR_SEEDS");
  if (out == nullptr) GTEST_SKIP() << "set KORVEX_WRITE_CURSOR_SEEDS to a folder to write the seeds";
  TableShape tableShape;
  tableShape.Fields = {{"n", kTypeInteger}, {"name", kTypeString, 20}, {"memo", kTypeBlob, 0, kSubTypeMemo},
                 {"packed", kTypeBlob, 0, kSubTypeMemo}};
  tableShape.Fields[3].Compression = 6;
  tableShape.Secondary = {{"byName", {2}, {}, true}};
  tableShape.TextFields = {2, 3, 4};
  tableShape.BlockSize = 96;
  CreateTestTable(*db.Db, "memos", tableShape);
  {
    auto c = OpenCursor(*db.Db, "memos");
    for (int i = 1; i <= 24; ++i) {
      std::vector<uint8_t> r = NewRecord(*c, {int64_t{i}, LapName(static_cast<uint32_t>(i))});
      for (uint16_t f : {3, 4}) {
        // Leaves out field 3 in rows 3, 6, 9 and so on, and field 4 in rows 2, 5, 8, so each row
        // has one memo at least.
        if ((i + f) % 3 == 0) continue;
        std::string text;
        // Texts grow with the row number, from 3 pieces to 72, so later ones need many 96-byte
        // blocks.
        for (int w = 0; w < i * 3; ++w) text += std::string(w % 4 ? "lap " : "pit kart ") + std::to_string(w);
        PutBlobText(*c, r.data(), f, text);
      }
      c->AppendRecord(r.data(), true, true, false, false, false);
    }
    for (uint32_t n : {5u, 9u}) {
      c->SetToRecNo(static_cast<int32_t>(n));
      std::vector<uint8_t> r(c->CurrentRecord(), c->CurrentRecord() + c->GetRecordSize());
      c->DeleteRecord(r.data(), true);
    }
    TOstrakLocaleStringList stop;
    stop.Add("lap");
    TOstrakCharSet space{}, include{};
    engine.GetDefaultTextIndexParams(stop, space, include);
    c->SetTextIndexParams(&stop, space, include);
  }
  Write(out, "memos_shared", "memos", 0, 1);
  Write(out, "memos_strict_exclusive", "memos", 3, 2);
  // A chain that loops back to its start.
  auto blob = folder.Read("memos.blb");
  // Overwrites the number at byte 4 of the second block with 1. That block runs from 608 to 704,
  // and the size check keeps the write inside the image.
  if (blob.size() > 512 + 2 * 96) SetLE32(blob.data() + 512 + 96 + 4, 1);
  folder.Write("memos.blb", blob);
  Write(out, "memos_looping_chain", "memos", 0, 3);
}

}  // namespace
}  // namespace ostrak::testing
