// The data header for clients: a closed table gives what the open one
// holds; older tables give their image in the current layout (also from
// files shorter than 512 bytes, and encrypted ones without asking for a
// password); foreign signatures and unknown versions are refused.
#include <gtest/gtest.h>

#include <cstring>

#include "dbengine/core/EngineSignature.h"
#include "dbengine/os/OsLayer.h"
#include "dbengine/util/Md5.h"
#include "tests/dbengine/cursor/CursorTables.h"
#include "tests/dbengine/cursor/OldTableWriter.h"

namespace ostrak::testing {
namespace {

// Reads a table's data header through a cursor that has not been opened and checks it against what
// an open cursor gives or what the test put in the file. Closed does the reading: it names the
// table, asks GetDataHeader for the bytes and hands back the password text on request. The tests
// prepare the file through a cursor, with WriteOldTable or by changing its bytes, and call Closed
// again for each new state. A cursor that has the table open goes out of scope before Closed reads
// it.
class DataHeader : public DatabaseTest {
 protected:
  TOstrakDataHeader Closed(const std::string& table, std::string* password = nullptr) {
    TOstrakDataHeader h;
    std::string text;
    NamedCursor(*db.Db, table)->GetDataHeader(h.Bytes.data(), text);
    if (password != nullptr) *password = text;
    return h;
  }
};

TEST_F(DataHeader, AClosedTableGivesWhatTheOpenOneHolds) {
  MakeLapTable(*db.Db, "laps", 5);
  TOstrakDataHeader open;
  {
    auto c = OpenCursor(*db.Db, "laps");
    std::string password = "x";
    c->GetDataHeader(open.Bytes.data(), password);
    EXPECT_TRUE(password.empty());
    std::array<uint8_t, 512> index{};
    // Filled with a value other than zero, so an untouched buffer can be told from one written
    // with zeros.
    index.fill(0xEE);
    c->GetBlobHeader(index.data());
    EXPECT_EQ(index[0], 0xEE) << "no BLOB fields: untouched";
    c->GetIndexHeader(index.data());
    EXPECT_EQ(index[8], 6);
  }
  TOstrakDataHeader closed = Closed("laps");
  // The working flag is set while the table is open.
  closed.SetChanged(0);
  open.SetChanged(0);
  EXPECT_EQ(closed.Bytes, open.Bytes);
  EXPECT_EQ(closed.RecordCount(), 5u);
  std::array<uint8_t, 512> untouched{};
  untouched.fill(0xAB);
  NamedCursor(*db.Db, "laps")->GetIndexHeader(untouched.data());
  EXPECT_EQ(untouched[100], 0xAB) << "a closed cursor leaves the buffer";
}

TEST_F(DataHeader, SignaturesAndVersions) {
  MakeLapTable(*db.Db, "laps", 1);
  std::vector<uint8_t> bytes = folder.Read("laps.dat");
  TOstrakMD5Digest digest;
  MD5DigestOfStr(DefaultEngineSignature, digest);
  std::memcpy(&bytes[9], digest.data(), 16);
  folder.Write("laps.dat", bytes);
  EXPECT_EQ(Closed("laps").Version(), 6) << "the default signature's digest is accepted";
  bytes[9] ^= 0x55;
  folder.Write("laps.dat", bytes);
  EXPECT_EQ(EngineErrorOf([&] { Closed("laps"); }), OSTRAK_BADSIGNATURE);
  // The signature byte is still changed here, so the unknown version comes with a foreign
  // signature, and the signature error is the one reported.
  bytes[8] = 9;
  folder.Write("laps.dat", bytes);
  EXPECT_EQ(EngineErrorOf([&] { Closed("laps"); }), OSTRAK_BADSIGNATURE);
  folder.Write("short.dat", {1, 2, 3, 4, 5});
  EXPECT_EQ(EngineErrorOf([&] { Closed("short"); }), OSTRAK_READERR);
  bytes[8] = 6;
  // A second XOR with 0x55 restores the byte, so version and signature fit again and the length of
  // 300 is left as the reason for the error.
  bytes[9] ^= 0x55;
  bytes.resize(300);
  folder.Write("laps.dat", bytes);
  EXPECT_EQ(EngineErrorOf([&] { Closed("laps"); }), OSTRAK_READERR) << "version 6 needs 512 bytes";
}

TEST_F(DataHeader, OlderTablesGiveTheirImageInTheCurrentLayout) {
  OldTable t;
  t.Version = 5;
  t.Counter = 41;
  t.BlobStamp = 9;
  t.BlockSize = 128;
  t.LanguageId = 0x0410;
  t.SortId = 1;
  t.Fields = {{"n", 6}, {"m", 3}};
  t.Records = {{OldValue::Int(1), {}}, {OldValue::Int(2), {}}};
  OldFiles files = WriteOldTable(t);
  folder.Write("five.dat", files.Data);
  TOstrakDataHeader h = Closed("five");
  EXPECT_EQ(h.Version(), 5);
  // The image counts no records although the file was written with two, while Counter supplies
  // both the last RecordID and the last autoincrement value.
  EXPECT_EQ(h.RecordCount(), 0u);
  EXPECT_EQ(h.LastRecordID(), 41u);
  EXPECT_EQ(h.LastAutoInc(), 41u);
  EXPECT_EQ(h.NextUnit(), 3u);
  EXPECT_EQ(h.FieldCount(), 2);
  EXPECT_EQ(h.BlobFieldCount(), 1);
  EXPECT_EQ(h.BlobBlockSize(), 128u);
  EXPECT_EQ(h.BlobStamp(), 9u);
  EXPECT_EQ(h.IndexPageSize(), 4096u);
  // The sort id goes into the upper 16 bits and the language id into the lower: 1 and 0x0410 give
  // 0x00010410.
  EXPECT_EQ(h.LocaleID(), (1u << 16) | 0x0410);
  EXPECT_EQ(h.Description(), "old table");
  EXPECT_EQ(std::vector<uint8_t>(h.PasswordDigest(), h.PasswordDigest() + 16), std::vector<uint8_t>(16, 0));

  // A family-A table of one field and no records is 392 bytes.
  OldTable a;
  a.Version = 0;
  a.Fields = {{"n", 6}};
  folder.Write("small.dat", WriteOldTable(a).Data);
  ASSERT_EQ(folder.Read("small.dat").size(), 392u);
  EXPECT_EQ(Closed("small").Version(), 0);
  {
    auto c = NamedCursor(*db.Db, "small");
    c->RenameTable("smaller");
    // The cursor takes the new name before DeleteTable, which has to remove the renamed file.
    c->SetTableName("smaller");
    c->DeleteTable();
  }
  EXPECT_FALSE(OsFileExists(folder.File("small.dat")));
  EXPECT_FALSE(OsFileExists(folder.File("smaller.dat"))) << "renamed, then deleted";
  // An encrypted older table asks for nothing and shows no description.
  std::vector<uint8_t> encrypted = files.Data;
  // The byte at 86 is what comes back from Encrypted() below; the other bytes stay as written for
  // version 5.
  encrypted[86] = 1;
  folder.Write("five.dat", encrypted);
  std::string password = "x";
  h = Closed("five", &password);
  EXPECT_EQ(h.Encrypted(), 1);
  EXPECT_EQ(h.Description(), "");
  EXPECT_TRUE(password.empty());
}

TEST_F(DataHeader, NewAttributesReachTheDataHeader) {
  if (RemoteRerunAsked()) GTEST_SKIP() << "the attributes go to the table manager a local cursor holds";
  MakeLapTable(*db.Db, "laps", 2);
  {
    auto c = OpenCursor(*db.Db, "laps", true);
    c->SetDataHeaderInfo(1033, 7, 3, 1024, 2048, std::string(120, 'd'), "", false, 8);
    // The refused call carries other values, such as locale 0, so the checks after the block also
    // show that it stored none of them.
    EXPECT_EQ(EngineErrorOf([&] { c->SetDataHeaderInfo(0, 0, 0, 512, 1024, "", "unknown", true, 0); }),
              OSTRAK_NOTSUFFTABLERIGHTS)
        << "a password the session does not hold, and nobody to ask";
  }
  const TOstrakDataHeader h = Closed("laps");
  EXPECT_EQ(h.LocaleID(), 1033u);
  EXPECT_EQ(h.UserMajorVersion(), 7);
  EXPECT_EQ(h.UserMinorVersion(), 8);
  EXPECT_EQ(h.LastAutoInc(), 3u);
  EXPECT_EQ(h.BlobBlockSize(), 1024u);
  EXPECT_EQ(h.IndexPageSize(), 2048u);
  // The 120 characters given are cut to 100.
  EXPECT_EQ(h.Description(), std::string(100, 'd'));
  EXPECT_EQ(h.Encrypted(), 0);
}

}  // namespace
}  // namespace ostrak::testing
