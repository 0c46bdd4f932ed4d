// The data file: golden header, open checks, free list, locks, encryption,
// header writes and remote headers.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "tests/support/ProcLocks.h"
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <sstream>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineFile.h"
#include "dbengine/os/OsLayer.h"
#include "dbengine/storage/TableFlush.h"
#include "dbengine/util/Md5.h"
#include "tests/support/TableFilesSupport.h"

namespace ostrak {
namespace {

using test::ErrorOf;
using test::Field;

// The record takes 25 bytes before the fields, 1 + 4 for A and 1 + 11 for B, 42 in all, which is
// rounded up to 48.
std::vector<TOstrakFieldDesc> TwoFields() { return {Field("A", kTypeInteger), Field("B", kTypeString, 10)}; }

TEST(DataFile, GoldenHeaderAndDefinitionsOfANewTable) {
  test::EngineScope engine;
  test::TestTable t;
  t.Create(TwoFields());
  const std::vector<uint8_t>& f = t.DataIO.Bytes;
  ASSERT_EQ(f.size(), 512u + 2 * 768u);

  // The array starts out zero and only the known bytes are filled in, so the comparison also
  // proves that the rest of the header is zero.
  uint8_t want[512] = {};
  want[0] = 1;  // marked changed by create, advanced once by the write
  want[8] = 6;
  TOstrakMD5Digest digest;
  MD5DigestOfStr("OSTRAK-SIG", digest);
  std::memcpy(want + 9, digest.data(), 16);
  want[29] = 1;   // next physical record
  want[45] = 48;  // record size: 25 + 5 + 12 rounded up
  want[47] = 2;   // fields
  SetLE32(want + 51, 512);
  SetLE32(want + 59, 1024);
  SetLEDouble(want + 63, 46000.25 - 693594.0);
  // The description is stored as a length byte followed by its 9 characters.
  want[71] = 9;
  std::memcpy(want + 72, "Lap table", 9);
  want[193] = 1;
  want[195] = 2;
  want[197] = 1;  // the working flag as it was when written
  EXPECT_EQ(0, std::memcmp(f.data(), want, 512));

  // In a definition, byte 2 is the length of the name that starts at 3, 169 holds the stored size
  // and 172 the offset in the record. A starts at 25 and takes one byte more than its size of 4,
  // so B starts at 30.
  uint8_t field1[768] = {}, field2[768] = {};
  field1[0] = 1;
  field1[2] = 1;
  field1[3] = 'A';
  field1[164] = 6;
  field1[169] = 4;
  field1[172] = 25;
  field2[0] = 2;
  field2[2] = 1;
  field2[3] = 'B';
  field2[164] = 1;
  field2[166] = 10;
  field2[169] = 11;
  field2[172] = 30;
  EXPECT_EQ(0, std::memcmp(f.data() + 512, field1, 768));
  EXPECT_EQ(0, std::memcmp(f.data() + 512 + 768, field2, 768));

  // The first record lands right after the definitions, padding zero.
  t.AppendRecords(1);
  // The two definitions end at 512 + 2 * 768 = 2048, where record 1 begins. Its own number is at
  // offset 1 of the record and its RecordID at 5.
  ASSERT_EQ(f.size(), 512u + 2 * 768u + 48u);
  EXPECT_EQ(GetLE32(&f[2048 + 1]), 1u);  // own number
  EXPECT_EQ(GetLE32(&f[2048 + 5]), 1u);  // RecordID
}

// Open refuses headers no engine writes; nothing on disk changes.
TEST(DataFile, OpenChecks) {
  test::EngineScope engine;
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    uint16_t code;
  } cases[] = {
      {"version 5", [](auto& b) { b[8] = 5; }, OSTRAK_OLDVERSION},
      {"version 7", [](auto& b) { b[8] = 7; }, OSTRAK_BADSIGNATURE},
      {"foreign digest", [](auto& b) { b[9] ^= 1; }, OSTRAK_BADSIGNATURE},
      {"1025 fields", [](auto& b) { SetLE16(&b[47], 1025); }, OSTRAK_HEADERCORRUPT},
      {"record size 0", [](auto& b) { SetLE16(&b[45], 0); }, OSTRAK_HEADERCORRUPT},
      {"record size 7", [](auto& b) { SetLE16(&b[45], 7); }, OSTRAK_HEADERCORRUPT},
      {"record size 24", [](auto& b) { SetLE16(&b[45], 24); }, OSTRAK_HEADERCORRUPT},
      {"record size 65535", [](auto& b) { SetLE16(&b[45], 65535); }, OSTRAK_HEADERCORRUPT},
      {"page size 0", [](auto& b) { SetLE32(&b[59], 0); }, OSTRAK_HEADERCORRUPT},
      {"page size 13", [](auto& b) { SetLE32(&b[59], 13); }, OSTRAK_HEADERCORRUPT},
      {"page size 20000", [](auto& b) { SetLE32(&b[59], 20000); }, OSTRAK_HEADERCORRUPT},
      {"block size 0", [](auto& b) { b[49] = 1; SetLE32(&b[51], 0); }, OSTRAK_HEADERCORRUPT},
      {"block size 18", [](auto& b) { b[49] = 1; SetLE32(&b[51], 18); }, OSTRAK_HEADERCORRUPT},
      {"block size 70000", [](auto& b) { b[49] = 1; SetLE32(&b[51], 70000); }, OSTRAK_HEADERCORRUPT},
      {"sound", [](auto&) {}, 0},
  };
  // A fresh table is made for each case, so one damage cannot hide another. The last case changes
  // nothing and must open, which shows that the others fail because of their damage.
  for (const Case& c : cases) {
    test::TestTable t;
    t.Create(TwoFields());
    c.damage(t.DataIO.Bytes);
    // The copy is taken after the damage, so the comparison shows whether the refused open wrote
    // to the file.
    const std::vector<uint8_t> before = t.DataIO.Bytes;
    TOstrakDataFile other(t.Owner, &t.DataIO);
    EXPECT_EQ(ErrorOf([&] { other.Open(); }), c.code) << c.what;
    EXPECT_EQ(t.DataIO.Bytes, before) << c.what;
  }
  // A file carrying the default signature's digest opens under another one.
  test::TestTable t;
  t.Create(TwoFields());
  engine.Manager.SetEngineSignature("Another engine");
  TOstrakDataFile other(t.Owner, &t.DataIO);
  EXPECT_EQ(ErrorOf([&] { other.Open(); }), 0);
  EXPECT_EQ(other.GetFieldCount(), 2);
}

TEST(DataFile, FreeListIsAStackAndRefusesLiveRecords) {
  test::EngineScope engine;
  test::TestTable t;
  t.Create(TwoFields());
  t.AppendRecords(10);
  TOstrakRecord r(*t.Data);
  // A released record keeps the former head as its link and becomes the head itself. After 5 and
  // then 9 the list runs 9, 5, 0, where 0 marks its end.
  for (uint32_t n : {5u, 9u}) {
    t.Data->ReadRecord(n, r);
    t.Data->ReleaseRecordSlot(r);
    t.Data->WriteRecord(r);
  }
  EXPECT_EQ(t.Data->GetNextFreeRecord(), 9u);
  t.Data->ReadRecord(9, r);
  EXPECT_EQ(r.GetNextFree(), 5u);
  t.Data->ReadRecord(5, r);
  EXPECT_EQ(r.GetNextFree(), 0u);

  // A head naming a live record is refused and nothing moves.
  t.Data->SetFreeRecordHead(3);
  t.Data->ReadRecord(3, r);
  // Holds the record as it was before the refused take, to show that neither its bytes nor the
  // head were touched.
  const std::vector<uint8_t> image = r.Data;
  EXPECT_EQ(ErrorOf([&] { t.Data->TakeRecordSlot(r); }), OSTRAK_FILECORRUPT);
  EXPECT_EQ(t.Data->GetNextFreeRecord(), 3u);
  EXPECT_EQ(r.Data, image);
  t.Data->SetFreeRecordHead(9);

  // Appends reuse 9, then 5, then make a new record.
  std::vector<uint32_t> taken;
  for (int i = 0; i < 3; ++i) {
    // The call gives the head of the free list or, if that is empty, the number after the last
    // record. With 10 records stored, 9 and 5 are therefore read back and 11 has to be appended.
    const uint32_t n = t.Data->GetNextFreeRecord();
    if (n > t.Data->StoredUnitCount()) t.Data->AppendRecord(r);
    else t.Data->ReadRecord(n, r);
    t.Data->TakeRecordSlot(r);
    r.SetStatus(0);
    t.Data->WriteRecord(r);
    taken.push_back(r.Number);
  }
  EXPECT_EQ(taken, (std::vector<uint32_t>{9, 5, 11}));
  // A record carries its number in its own bytes too, so the appended one must hold 11 there as
  // well.
  EXPECT_EQ(GetLE32(&r.Data[1]), 11u);
}

// Counts lock calls that reach the file.
class CountingIO : public TOstrakMemoryFileIO {
 public:
  bool SetRegionLock(bool lock, uint64_t offset, uint64_t length) override {
    ++Calls;
    return TOstrakMemoryFileIO::SetRegionLock(lock, offset, length);
  }
  int Calls = 0;
};

TEST(DataFile, LockRangesAndRefusedNumbers) {
  test::EngineScope engine;
  test::TestOwner owner;
  CountingIO io;
  TOstrakDataFile f(owner, &io);
  // Records are numbered from 1 to 1,000,000,000 and semaphores from 1 to 1024. Numbers outside
  // are refused before the file is asked, so the counter stays at 0.
  EXPECT_FALSE(f.LockRecord(0));
  EXPECT_FALSE(f.LockRecord(1000000001));
  EXPECT_FALSE(f.LockSemaphore(0));
  EXPECT_FALSE(f.LockSemaphore(1025));
  EXPECT_EQ(io.Calls, 0);
  EXPECT_TRUE(f.LockRecord(1000000000));
  EXPECT_TRUE(f.LockSemaphore(1));
  EXPECT_FALSE(f.LockTable());  // covers record 1,000,000,000
  EXPECT_TRUE(f.UnlockRecord(1000000000));
  // Semaphore 1 is still locked here, so the table lock covers the record numbers but not the
  // semaphores.
  EXPECT_TRUE(f.LockTable());
  EXPECT_TRUE(f.UnlockTable());
  EXPECT_TRUE(f.UnlockSemaphore(1));
  // A list goes in order and stops at the first number that is no record or
  // is not locked.
  for (uint32_t n : {1u, 2u, 3u}) ASSERT_TRUE(f.LockRecord(n));
  // The 0 ends the run after two unlocks, which leaves record 3 locked for the checks below.
  EXPECT_EQ(f.UnlockRecords({1, 2, 0, 3}), 2u);
  EXPECT_FALSE(f.UnlockRecord(2));
  // The second 3 is no longer locked by the time its turn comes, so just one unlock counts.
  EXPECT_EQ(f.UnlockRecords({3, 3}), 1u);
  EXPECT_TRUE(f.LockRecord(3));
}

using ostrak_test::ReadProcLocks;

TEST(DataFile, LockBytesAgainstAnotherProcess) {
  test::EngineScope engine;
  // The process number in the name keeps test runs on the same machine apart.
  const std::string name = OsGetTempPath() + "s1_locks_" + std::to_string(getpid()) + ".dat";
  {
    TOstrakDiskFileIO create;
    ASSERT_TRUE(create.Create(name));
  }
  // Through the first pipe the child says that its locks are in place, and through the second the
  // test tells it to end.
  int ready[2], done[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
  const pid_t child = fork();
  if (child == 0) {
    TOstrakDiskFileIO io;
    test::TestOwner owner;
    TOstrakDataFile f(owner, &io);
    // The child opens the file itself, after the fork, so the locks belong to its own process. It
    // answers 'y' only if the open and both locks succeeded.
    char c = io.Open(name, false, false) && f.LockRecord(3) && f.LockSemaphore(1) ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    // Waiting here keeps the process and its locks alive while the parent makes its checks.
    if (read(done[0], &c, 1) != 1) _exit(3);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  const std::string locks = ReadProcLocks(name);
  // Record 3 is locked at the highest 63-bit offset, 9223372036854775807, less 3. Semaphore 1 lies
  // below the billion record bytes, at that offset less 1,000,000,000 and less 1.
  EXPECT_NE(locks.find(" 9223372036854775804 9223372036854775804"), std::string::npos) << locks;
  EXPECT_NE(locks.find(" 9223372035854775806 9223372035854775806"), std::string::npos) << locks;

  TOstrakDiskFileIO io, io2;
  ASSERT_TRUE(io.Open(name, false, false));
  ASSERT_TRUE(io2.Open(name, false, false));
  test::TestOwner owner;
  TOstrakDataFile f(owner, &io), g(owner, &io2);
  EXPECT_FALSE(f.LockRecord(3));
  EXPECT_TRUE(f.LockRecord(4));
  // The table lock spans the byte of record 3, which the child holds, so it must fail although the
  // child never locked the table.
  EXPECT_FALSE(f.LockTable());
  EXPECT_FALSE(g.LockRecord(4));  // a second object of this process is refused alike
  EXPECT_FALSE(g.LockSemaphore(1));
  EXPECT_TRUE(f.UnlockRecord(4));

  ASSERT_EQ(write(done[1], "x", 1), 1);
  int status = 0;
  // The child's locks are gone once it has ended, so the table lock below may be tried only after
  // this wait. An exit code of 2 or 3 would mean that one of its pipe calls failed.
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(f.LockTable());
  EXPECT_TRUE(f.UnlockTable());
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
  io.Close();
  io2.Close();
  OsDeleteFile(name);
}

TEST(DataFile, EncryptedTableKeepsItsHeaderClearAndEveryUnitEnciphered) {
  test::EngineScope engine;
  test::TestTable t;
  t.Create(TwoFields(), true);
  t.AppendRecords(1);
  t.FlushAll();

  // Data header clear (the working flag aside, which was set when written).
  uint8_t header[512];
  t.Data->CopyHeader(header);
  header[197] = 1;
  EXPECT_EQ(0, std::memcmp(header, t.DataIO.Bytes.data(), 512));
  // This byte is 0 in the header of the plain table above and 1 here, and it can be read without
  // the password.
  EXPECT_EQ(header[172], 1);
  // Definitions: one unit.
  std::vector<uint8_t> defs(2 * 768);
  EncodeStoredFieldDesc(*t.Data->GetFieldDef(1), defs.data());
  EncodeStoredFieldDesc(*t.Data->GetFieldDef(2), defs.data() + 768);
  // Both definitions are enciphered in one call over 1536 bytes, in the same way as the file holds
  // them.
  t.Owner.EncryptBuffer(defs.data(), static_cast<int32_t>(defs.size()));
  EXPECT_EQ(0, std::memcmp(defs.data(), t.DataIO.Bytes.data() + 512, defs.size()));
  // A record: one unit.
  TOstrakRecord r(*t.Data);
  // The expected record is zero but for its number at offset 1 and its RecordID at 5, both 1.
  std::vector<uint8_t> clear(48, 0);
  SetLE32(&clear[1], 1);
  SetLE32(&clear[5], 1);
  t.Owner.EncryptBuffer(clear.data(), 48);
  EXPECT_EQ(0, std::memcmp(clear.data(), t.DataIO.Bytes.data() + 2048, 48));
  // Index header: clear in memory, enciphered on disk.
  uint8_t index[512];
  t.Index->CopyHeader(index);
  EXPECT_EQ(index[8], 6);
  std::vector<uint8_t> enc(index, index + 512);
  // As with the data header, the copy is given the byte as the file has it, here before the
  // enciphering.
  enc[290] = 1;
  t.Owner.EncryptBuffer(enc.data(), 512);
  EXPECT_EQ(0, std::memcmp(enc.data(), t.IndexIO.Bytes.data(), 512));
  // Guards the comparison before it: if the enciphering changed nothing, both would match and
  // prove nothing.
  EXPECT_NE(0, std::memcmp(index, t.IndexIO.Bytes.data(), 512));

  // Reopening with the password reads everything back.
  t.Reopen();
  t.Data->ReadRecord(1, r);
  EXPECT_EQ(r.GetRecordID(), 1u);
  EXPECT_EQ(t.Data->GetFieldDef(2)->Name(), "B");
  EXPECT_EQ(t.Index->GetIndexDef(kTextIndexSlot).Name(), "Sys Text");

  // Without the password the open fails.
  test::TestOwner stranger;
  TOstrakDataFile other(stranger, &t.DataIO);
  EXPECT_EQ(ErrorOf([&] { other.Open(); }), OSTRAK_INVALIDPASSWORD);
}

TEST(DataFile, HeaderWritesAndChangeDetection) {
  test::EngineScope engine;
  test::TestTable t;
  t.Create(TwoFields());
  const std::vector<uint8_t> before = t.DataIO.Bytes;
  // An unchanged header is not written unless the caller forces it. The return value tells whether
  // a write took place, and a write raises the change counter by one in memory and in the file.
  EXPECT_FALSE(t.Data->FlushHeader(false));
  EXPECT_EQ(t.DataIO.Bytes, before);
  const uint32_t counter = t.Data->GetChangeCount();
  EXPECT_TRUE(t.Data->FlushHeader(true));
  EXPECT_EQ(t.Data->GetChangeCount(), counter + 1);
  EXPECT_EQ(GetLE32(t.DataIO.Bytes.data()), counter + 1);

  // The counter is put into the file at the largest signed 32-bit value. The next write must go on
  // with 1, passing over 0 and the negative numbers.
  SetLE32(t.DataIO.Bytes.data(), 2147483647);
  t.Data->ReadHeader();
  t.Data->WriteHeader(true);
  EXPECT_EQ(t.Data->GetChangeCount(), 1u);

  // Another writer of the same file is seen; an idle one is not.
  TOstrakDataFile other(t.Owner, &t.DataIO);
  other.Open();
  EXPECT_FALSE(t.Data->HeaderChanged());
  other.IncRecordCount();
  other.WriteHeader(false);
  // Noticing the change also takes over the new header, so the record count is up to date right
  // away and asking again reports no change.
  EXPECT_TRUE(t.Data->HeaderChanged());
  EXPECT_EQ(t.Data->GetRecordCount(), 1u);
  EXPECT_FALSE(t.Data->HeaderChanged());

  // Counters wrap through 1.
  t.Data->SetLastRecordID(2147483647);
  EXPECT_EQ(t.Data->NextRecordID(), 1u);
  EXPECT_EQ(t.Data->NextBlobStamp(), 1u);
}

TEST(DataFile, RecordFieldAccessIsChecked) {
  test::EngineScope engine;
  test::TestTable t;
  t.Create(TwoFields());
  TOstrakRecord r(*t.Data);
  EXPECT_EQ(r.FieldData(*t.Data->GetFieldDef(2)), r.Data.data() + 30);
  // The engine's own fields lie before the table's first field at 25 and are found by name in any
  // case.
  EXPECT_EQ(r.FieldData(*t.Data->FindFieldDefByName("recordhash")), r.Data.data() + 9);
  TOstrakFieldDesc bad = *t.Data->GetFieldDef(2);
  bad.SetOffset(40);  // 40 + 1 + 11 > 48
  EXPECT_EQ(ErrorOf([&] { r.FieldData(bad); }), OSTRAK_HEADERCORRUPT);
  // Field numbers run from 1 to the field count, so 0 and 3 raise an error here, while the Find
  // call below answers an unknown number with a null pointer.
  EXPECT_EQ(ErrorOf([&] { t.Data->GetFieldDef(3); }), OSTRAK_HEADERCORRUPT);
  EXPECT_EQ(ErrorOf([&] { t.Data->GetFieldDef(0); }), OSTRAK_HEADERCORRUPT);
  EXPECT_EQ(t.Data->FindFieldDefByNumber(9), nullptr);
  EXPECT_EQ(t.Data->GetFieldNumber("RECORDID"), kRecordIDFieldNumber);
  EXPECT_EQ(t.Data->GetFieldNumber("b"), 2);
  EXPECT_EQ(t.Data->FindFieldDefByName("b")->Position(), 2);
}

// A reply of queued values.
class FakeReply : public TOstrakRemoteReplyReader {
 public:
  // Copies no more than fits but returns the value's true length, so the caller can tell that a
  // value was longer than its buffer. An empty queue raises the engine's error, as there is no
  // value left to take.
  uint32_t ReadReplyData(void* buffer, uint32_t capacity) override {
    if (values.empty()) GetEngineManager()->RaiseError(OSTRAK_UNCOMPRESS);
    std::vector<uint8_t> v = std::move(values.front());
    values.pop_front();
    const size_t n = std::min<size_t>(capacity, v.size());
    if (n > 0) std::memcpy(buffer, v.data(), n);
    return static_cast<uint32_t>(v.size());
  }
  std::string ReadReplyString() override {
    std::vector<uint8_t> v = std::move(values.front());
    values.pop_front();
    return std::string(v.begin(), v.end());
  }
  int64_t GetServerVersion() const override { return 44600; }
  std::deque<std::vector<uint8_t>> values;
};

TEST(DataFile, RemoteHeaderValuesMustHaveTheirSizes) {
  test::EngineScope engine;
  test::TestTable t;
  t.Create(TwoFields());
  // Builds a reply in the order the reader expects: the header, the password, then one value for
  // each field. The header comes from a real table, so a case differs from a sound reply just in
  // the sizes and the field count asked for.
  auto reply = [&](size_t headerSize, uint16_t fields, size_t defSize) {
    FakeReply r;
    std::vector<uint8_t> h(t.DataIO.Bytes.begin(), t.DataIO.Bytes.begin() + 512);
    // The count is set before the header is resized, so it is in place in the shortened header
    // too.
    SetLE16(&h[47], fields);
    h.resize(headerSize);
    r.values.push_back(h);
    r.values.push_back({'p', 'w'});
    for (uint16_t i = 0; i < fields; ++i) {
      std::vector<uint8_t> d(defSize, 0);
      d[2] = 255;  // a length byte claiming more than the record holds
      // Marks 4 bytes of the definition that must not be taken over from a server; the check after
      // the sound reply expects them to be 0. The size test keeps the write inside the value.
      if (defSize >= 485) SetLE32(&d[481], 0xDEADBEEF);
      r.values.push_back(d);
    }
    return r;
  };
  test::TestOwner owner;
  {
    TOstrakDataFile f(owner, nullptr);
    FakeReply r = reply(512, 1025, 768);
    EXPECT_EQ(ErrorOf([&] { f.ReadRemoteHeader(r); }), OSTRAK_HEADERCORRUPT);
  }
  {
    TOstrakDataFile f(owner, nullptr);
    // The header is one byte short, and the failed read must leave the file without fields.
    FakeReply r = reply(511, 1, 768);
    EXPECT_EQ(ErrorOf([&] { f.ReadRemoteHeader(r); }), OSTRAK_UNCOMPRESS);
    EXPECT_EQ(f.GetFieldCount(), 0);
  }
  {
    TOstrakDataFile f(owner, nullptr);
    FakeReply r = reply(512, 2, 767);
    EXPECT_EQ(ErrorOf([&] { f.ReadRemoteHeader(r); }), OSTRAK_UNCOMPRESS);
  }
  {
    TOstrakDataFile f(owner, nullptr);
    // A definition that is too long is refused just like one that is too short, so the size has to
    // be exactly 768.
    FakeReply r = reply(512, 2, 800);
    EXPECT_EQ(ErrorOf([&] { f.ReadRemoteHeader(r); }), OSTRAK_UNCOMPRESS);
  }
  TOstrakDataFile f(owner, nullptr);
  FakeReply r = reply(512, 2, 768);
  f.ReadRemoteHeader(r);
  EXPECT_EQ(f.GetFieldCount(), 2);
  EXPECT_EQ(owner.RemotePassword, "pw");
  EXPECT_EQ(GetLE32(&f.GetFieldDef(1)->Bytes[481]), 0u);
  // The length byte claims 255 characters, but the name is limited to the 60 it can hold.
  EXPECT_EQ(f.GetFieldDef(1)->Name().size(), 60u);

  FakeReply counters;
  // The values arrive in a fixed order: the first becomes the buffer count and the fourth the
  // record count. The third takes 8 bytes, the others 4, and a first value of 3 bytes is refused
  // below.
  counters.values = {{7, 0, 0, 0}, {3, 0, 0, 0}, std::vector<uint8_t>(8, 0), {5, 0, 0, 0}};
  f.ReadRemoteCounters(counters);
  EXPECT_EQ(f.GetBufferCount(), 7u);
  EXPECT_EQ(f.GetRecordCount(), 5u);
  FakeReply shortCounters;
  shortCounters.values = {{7, 0, 0}};
  EXPECT_EQ(ErrorOf([&] { f.ReadRemoteCounters(shortCounters); }), OSTRAK_UNCOMPRESS);
}

}  // namespace
}  // namespace ostrak

namespace ostrak {
namespace {

// Records every write and flush of the three files in one list.
class RecordingIO : public TOstrakMemoryFileIO {
 public:
  // The three files write to the same list through a reference, so the order between the files can
  // be seen; the list must outlive them.
  RecordingIO(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
  bool WriteAt(int64_t offset, const void* buffer, int32_t count) override {
    log_.push_back(name_ + " write " + std::to_string(offset));
    return TOstrakMemoryFileIO::WriteAt(offset, buffer, count);
  }
  bool Flush() override {
    log_.push_back(name_ + " flush");
    return TOstrakMemoryFileIO::Flush();
  }

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

TEST(DataFile, FlushWritesUnitsThenDefinitionsThenHeadersDataLast) {
  test::EngineScope engine;
  std::vector<std::string> log;
  RecordingIO data("data", log), index("index", log), blob("blob", log);
  test::TestOwner owner;
  owner.Forced = true;
  TOstrakDataFile d(owner, &data);
  TOstrakIndexFile i(owner, &index, d);
  TOstrakBlobFile b(owner, &blob, d);
  std::vector<TOstrakFieldDesc> fields = {Field("A", kTypeInteger), Field("M", kTypeBlob)};
  LayoutTableFields(fields);
  d.CreateFile();
  d.DefineFields(fields);
  d.SetHeaderInfo(0, 0, 0, false, nullptr, "", 1024, 512, 0);
  i.CreateFile();
  i.SetIndexDef(0, MakeDefaultPrimaryIndexDesc());
  b.CreateFile();
  TOstrakRecord r(d);
  TOstrakPage p(i);
  TOstrakBlock k(b);
  // The flush calls these at the point where a file's units are due. Each appends and writes one
  // unit, which puts one line for it into the log.
  TOstrakTableUnitWriters units;
  units.Data = [&] {
    d.AppendRecord(r);
    d.WriteRecord(r);
    return true;
  };
  units.Index = [&] {
    i.AppendPage(p, 0);
    i.WritePage(p);
    return true;
  };
  units.Blob = [&] {
    b.AppendBlock(k);
    b.WriteBlock(k);
    return true;
  };
  EXPECT_TRUE(FlushTableFiles(d, i, &b, units));
  // A file's units and definitions are flushed before its header is written, so a header does not
  // get ahead of what it describes. Page 1 lies at 25088, behind the index file's definitions, and
  // record 1 at 512 + 2 * 768 = 2048.
  const std::vector<std::string> want = {
      "index write 25088", "index write 512", "index flush", "index write 0",  // pages, definitions, header
      "blob write 512",    "blob flush",      "blob write 0",                  // blocks, header
      "data write 2048",   "data write 512",  "data flush",                    // records, definitions
      "data write 0",                                                          // the data header last
  };
  EXPECT_EQ(log, want);
}

}  // namespace
}  // namespace ostrak

namespace ostrak {
namespace {

// The three files on the engine's shared files of the in-memory database.
TEST(DataFile, TableOnEngineFiles) {
  test::EngineScope engine;
  test::TestOwner owner;
  TOstrakEngineFile dataFile, indexFile;
  for (auto* f : {&dataFile, &indexFile}) f->InMemory = true;
  dataFile.FileName = "laps.dat";
  indexFile.FileName = "laps.idx";
  dataFile.CreateFile();
  indexFile.CreateFile();
  // These pass the reads and writes of the table classes on to the engine files, which stay open
  // when the table objects of the inner scope are gone.
  TOstrakEngineFileIO dataIO(dataFile), indexIO(indexFile);
  {
    TOstrakDataFile d(owner, &dataIO);
    TOstrakIndexFile i(owner, &indexIO, d);
    std::vector<TOstrakFieldDesc> fields = TwoFields();
    LayoutTableFields(fields);
    d.CreateFile();
    d.DefineFields(fields);
    d.SetHeaderInfo(0, 0, 0, false, nullptr, "on engine files", 1024, 512, 0);
    i.CreateFile();
    i.SetIndexDef(0, MakeDefaultPrimaryIndexDesc());
    i.SetIndexDef(kTextIndexSlot, MakeTextIndexDesc());
    TOstrakRecord r(d);
    d.AppendRecord(r);
    d.TakeRecordSlot(r);
    r.SetRecordID(d.NextRecordID());
    d.WriteRecord(r);
    // The record is already written and there is no BLOB file, so the flush gets no unit writers
    // and has just the definitions and headers to write.
    FlushTableFiles(d, i, nullptr, {});
    EXPECT_TRUE(owner.HeadersChanged);
  }
  // The size is the 512-byte header, two definitions and one record of 48 bytes, 2096 in all. The
  // index file has no page yet and ends where its first page would begin.
  EXPECT_EQ(dataFile.GetFileSize(), 512 + 2 * 768 + 48);
  EXPECT_EQ(indexFile.GetFileSize(), 25088);
  // New objects on the same files have nothing in memory, so what they return must have come from
  // the files.
  TOstrakDataFile d(owner, &dataIO);
  TOstrakIndexFile i(owner, &indexIO, d);
  d.Open();
  i.Open();
  EXPECT_EQ(d.GetDescription(), "on engine files");
  TOstrakRecord r(d);
  d.ReadRecord(1, r);
  EXPECT_EQ(r.GetRecordID(), 1u);
  // Truncating removes the records but keeps the header and definitions, which leaves 2048 bytes.
  d.Truncate();
  EXPECT_EQ(dataFile.GetFileSize(), 512 + 2 * 768);
  dataFile.Close();
  indexFile.Close();
}

}  // namespace
}  // namespace ostrak

namespace ostrak {
namespace {

// Records, pages and blocks through the engine's buffer cache, on the
// in-memory database's shared files.
TEST(DataFile, UnitsThroughTheBufferCache) {
  test::EngineScope engine;
  test::TestOwner owner;
  owner.Encrypted = false;
  // No file object is passed in, so these work on engine files of their own, found by the names
  // set below. The index and BLOB files refer to the data file, which is declared first and so
  // destroyed last.
  auto d = std::make_unique<TOstrakDataFile>(owner, nullptr);
  auto i = std::make_unique<TOstrakIndexFile>(owner, nullptr, *d);
  auto b = std::make_unique<TOstrakBlobFile>(owner, nullptr, *d);
  d->InMemory = i->InMemory = b->InMemory = true;
  d->FileName = "cache.dat";
  i->FileName = "cache.idx";
  b->FileName = "cache.blb";
  std::vector<TOstrakFieldDesc> fields = {Field("A", kTypeInteger), Field("M", kTypeBlob)};
  LayoutTableFields(fields);
  d->CreateFile();
  d->DefineFields(fields);
  d->SetHeaderInfo(0, 0, 0, false, nullptr, "", 1024, 512, 0);
  i->CreateFile();
  i->SetIndexDef(0, MakeDefaultPrimaryIndexDesc());
  i->SetIndexDef(kTextIndexSlot, MakeTextIndexDesc());
  b->CreateFile();

  for (int n = 1; n <= 3; ++n) {
    TOstrakBuffer* unit = nullptr;
    // Asking for the number just past the last record gives a new one. TakeRecordSlot then counts
    // it as used, so the next round asks for the number after it.
    ASSERT_TRUE(d->GetBuffer(nullptr, 0, d->GetNextFreeRecord(), false, 0, unit));
    auto* r = dynamic_cast<TOstrakRecord*>(unit);
    ASSERT_NE(r, nullptr);
    d->TakeRecordSlot(*r);
    r->SetRecordID(d->NextRecordID());
    // The buffer is given back after the change; its contents stay in the cache until the flush
    // further down writes them.
    d->ReleaseBuffer(unit);
  }
  TOstrakBuffer* unit = nullptr;
  // The index file has no pages yet, so page 1 is made new by this call, as block 1 of the BLOB
  // file is below.
  ASSERT_TRUE(i->GetBuffer(nullptr, 0, 1, false, 0, unit));
  auto* page = dynamic_cast<TOstrakPage*>(unit);
  ASSERT_NE(page, nullptr);
  page->SetPageType(kPageRootLeaf);
  uint32_t pos = 0;
  const uint8_t key[5] = {1, 0, 0, 0, 1};
  page->InsertEntry(key, pos);
  // Sets the new entry's pointer to record 1, which the second opener reads back as that of entry
  // 1.
  page->SetEntryPointer(pos, 1);
  i->ReleaseBuffer(unit);
  ASSERT_TRUE(b->GetBuffer(nullptr, 0, 1, false, 0, unit));
  auto* block = dynamic_cast<TOstrakBlock*>(unit);
  ASSERT_NE(block, nullptr);
  block->WriteData(0, 3, "abc");
  b->ReleaseBuffer(unit);

  // Here the writers flush the units gathered in the caches, where the test with the recording
  // files wrote them directly.
  TOstrakTableUnitWriters units;
  units.Data = [&] { return d->FlushBuffers(); };
  units.Index = [&] { return i->FlushBuffers(); };
  units.Blob = [&] { return b->FlushBuffers(); };
  EXPECT_TRUE(FlushTableFiles(*d, *i, b.get(), units));
  // The records take 40 bytes each in this table, so the data file is 512 + 1536 + 120 bytes long.
  // The other two files have grown by one page of 1024 and one block of 512.
  EXPECT_EQ(d->GetFileSizeChecked(), 512 + 2 * 768 + 3 * 40);
  EXPECT_EQ(i->GetFileSizeChecked(), 25088 + 1024);
  EXPECT_EQ(b->GetFileSizeChecked(), 512 + 512);
  d->Close();
  i->Close();
  b->Close();

  // A second opener reads the units back through its own cache.
  TOstrakDataFile d2(owner, nullptr);
  TOstrakIndexFile i2(owner, nullptr, d2);
  TOstrakBlobFile b2(owner, nullptr, d2);
  d2.InMemory = i2.InMemory = b2.InMemory = true;
  d2.FileName = "cache.dat";
  i2.FileName = "cache.idx";
  b2.FileName = "cache.blb";
  d2.Open();
  i2.Open();
  b2.Open();
  ASSERT_TRUE(d2.GetBuffer(nullptr, 0, 3, true, 1, unit));
  EXPECT_EQ(dynamic_cast<TOstrakRecord*>(unit)->GetRecordID(), 3u);
  d2.ReleaseBuffer(unit);
  ASSERT_TRUE(i2.GetBuffer(nullptr, 0, 1, false, 0, unit));
  EXPECT_EQ(dynamic_cast<TOstrakPage*>(unit)->GetEntryPointer(1), 1u);
  i2.ReleaseBuffer(unit);
  ASSERT_TRUE(b2.GetBuffer(nullptr, 0, 1, false, 0, unit));
  // The fourth byte stays zero and ends the string for the comparison.
  char text[4] = {};
  EXPECT_EQ(dynamic_cast<TOstrakBlock*>(unit)->ReadData(0, 3, text), 3u);
  EXPECT_STREQ(text, "abc");
  b2.ReleaseBuffer(unit);
  // A number past the file is the file's corruption error.
  EXPECT_EQ(ErrorOf([&] { d2.GetBuffer(nullptr, 0, 9, false, 0, unit); }), OSTRAK_FILECORRUPT);
  // Units are numbered from 1, so 0 is refused, and the index file answers with its own error
  // code, not the data file's.
  EXPECT_EQ(ErrorOf([&] { i2.GetBuffer(nullptr, 0, 0, false, 0, unit); }), OSTRAK_INDEXCORRUPT);
}

}  // namespace
}  // namespace ostrak
