// Backup and restore: the stream format, skipping unselected tables, the log
// and progress texts, the failures that must leave files as they were, a
// table opened while it is being restored, the in-memory database, the modes
// of the files made and the copies killed backups leave.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineSignature.h"
#include "dbengine/core/SharedFileRegistry.h"
#include "dbengine/os/OsLayer.h"
#include "dbengine/util/Md5.h"
#include "tests/support/DatabaseFixtures.h"

namespace ostrak {
namespace {

using testing::Child;
using testing::EngineErrorOf;
using testing::FilesIn;
using testing::MakeTable;
using testing::StartedEngine;
using testing::TempFolder;
using testing::TestDatabase;
using Bytes = std::vector<uint8_t>;

// Reads a backup file the way a foreign reader would.
struct BackupReader {
  explicit BackupReader(Bytes bytes) : b(std::move(bytes)) {}
  Bytes b;
  size_t at = 0;
  // The other readers take their bytes through here, so a backup that ends early throws instead of
  // reading past the vector, and `at` moves on only once the bytes are copied.
  Bytes Take(size_t n) {
    if (at + n > b.size()) throw std::runtime_error("short backup");
    Bytes out(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
    at += n;
    return out;
  }
  // Puts n bytes together with the lowest first, so 02 00 00 00 reads as 2. n may be at most 8,
  // the width of the result.
  uint64_t Number(size_t n) {
    Bytes v = Take(n);
    uint64_t x = 0;
    for (size_t i = 0; i < n; ++i) x |= static_cast<uint64_t>(v[i]) << (8 * i);
    return x;
  }
  // A string is stored as one length byte and then that many characters, so it holds at most 255
  // and has no terminator.
  std::string Short() {
    size_t n = Take(1)[0];
    Bytes v = Take(n);
    return std::string(v.begin(), v.end());
  }
  // A file stream of `size` bytes: raw, or the marker, the level and blocks.
  struct Stream {
    bool compressed = false;
    uint8_t level = 0;
    std::vector<Bytes> blocks;
    Bytes raw;
  };
  // Tells the two forms apart by looking for the marker at the current position without consuming
  // it. `size` is the length of the file before compression, so it gives the number of raw bytes
  // to take or the number of blocks to expect.
  Stream ReadStream(uint64_t size) {
    Stream s;
    const auto& marker = CompressionMarker();
    // The length test must come first, since near the end of the backup fewer than 16 bytes may be
    // left to compare. An empty file has no stream, so whatever follows it must not be taken for
    // its marker.
    if (at + 16 <= b.size() && std::memcmp(&b[at], marker.data(), 16) == 0 && size > 0) {
      s.compressed = true;
      Take(16);
      s.level = Take(1)[0];
      // There is one block for each started 65536 bytes of the file: a size of 70000 runs with
      // done at 0 and 65536 and so takes two blocks. Each block is preceded by its compressed
      // length in 4 bytes, which the inner call reads first.
      for (uint64_t done = 0; done < size; done += 65536) s.blocks.push_back(Take(Number(4)));
    } else {
      s.raw = Take(size);
    }
    return s;
  }
};

// Inflates one block with Python's zlib, so that the format is checked by a reader that shares no
// code with the engine. If the command fails, the result comes back short or empty and the
// caller's comparison with the table file fails.
Bytes PythonInflate(const Bytes& block, const std::string& scratch) {
  {
    FILE* f = fopen(scratch.c_str(), "wb");
    fwrite(block.data(), 1, block.size(), f);
    // The file has to be closed before the command starts, as the written bytes may still sit in
    // the stream's buffer until then.
    fclose(f);
  }
  std::string command =
      "python3 -c \"import sys,zlib; sys.stdout.buffer.write(zlib.decompress(open('" + scratch +
      "','rb').read()))\"";
  FILE* p = popen(command.c_str(), "r");
  Bytes out;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.insert(out.end(), buffer, buffer + n);
  pclose(p);
  return out;
}

// Backups go to `out` and the tables live in the database's own folder, so a test can look for
// leftover private files on either side separately.
class BackupRestore : public testing::DatabaseTest {
 protected:
  // Table a has a BLOB file and the other two have none, so the tests meet both layouts: three
  // files for a, two for b and c.
  void SetUp() override {
    MakeTable(*db.Db, "a", true, 5);
    MakeTable(*db.Db, "b", false, 3000);  // more than 65536 bytes, not a multiple
    MakeTable(*db.Db, "c", false, 7);
  }
  std::string Target() { return out.File("laps.bak"); }
  // Joins a table's files in a fixed order, so that one comparison shows whether a restore changed
  // or spared the table as a whole.
  Bytes TableBytes(const std::string& t) {
    Bytes all;
    for (const char* ext : {".dat", ".idx", ".blb"}) {
      Bytes f = folder.Read(t + ext);
      all.insert(all.end(), f.begin(), f.end());
    }
    return all;
  }
  // Makes the table differ from an earlier backup. It closes the table again because a restore
  // refuses one that is in use.
  void Grow(const std::string& t, uint32_t n) {
    TOstrakTableManager* table = Open(t);
    testing::AppendRecords(*table, n);
    CloseIt(table);
  }
  // Picks out the working copies a backup or restore makes beside its target, by the tilde or the
  // .tmp in their names; the test of killed backups at the end shows a full name.
  std::vector<std::string> PrivateFiles(const std::string& dir) {
    std::vector<std::string> left;
    for (const auto& f : FilesIn(dir))
      if (f.find('~') != std::string::npos || f.find(".tmp") != std::string::npos)
        left.push_back(f);
    return left;
  }

  TempFolder out;
};

TEST_F(BackupRestore, StreamsAtLevels0And6) {
  for (uint8_t level : {0, 6}) {
    SCOPED_TRACE(static_cast<int>(level));
    // The second table is named with its extension, yet the header read back below must list it as
    // plain "b".
    ASSERT_TRUE(db->Backup(Target(), "nightly", level, {"a", "b.dat"}, false, false));
    BackupReader r(out.Read("laps.bak"));
    Bytes signature = r.Take(16);
    EXPECT_TRUE(
        std::equal(signature.begin(), signature.end(), engine.EngineSignatureDigest.begin()));
    EXPECT_EQ(r.Number(8), 44600u);
    // These 8 bytes are stepped over without a check, but they have to be consumed because the
    // description follows directly behind them.
    r.Take(8);
    EXPECT_EQ(r.Short(), "nightly");
    ASSERT_EQ(r.Number(4), 2u);
    EXPECT_EQ(r.Short(), "a");
    EXPECT_EQ(r.Short(), "b");
    struct Expect {
      const char* file;
      bool blobCount;
    };
    for (const char* table : {"a", "b"}) {
      std::vector<std::string> files = {std::string(table) + ".dat", std::string(table) + ".idx"};
      const std::string dataName = r.Short();
      EXPECT_EQ(dataName, files[0]);
      // The BLOB count stands between the data file's name and its size, and it tells the reader
      // whether a .blb file follows the index.
      uint32_t blobs = static_cast<uint32_t>(r.Number(4));
      EXPECT_EQ(blobs, std::string(table) == "a" ? 1u : 0u);
      if (blobs > 0) files.push_back(std::string(table) + ".blb");
      for (size_t i = 0; i < files.size(); ++i) {
        // The data file's name was already read ahead of the BLOB count, so here a name is due
        // only for the files after it.
        if (i > 0) {
          EXPECT_EQ(r.Short(), files[i]);
        }
        Bytes file = folder.Read(files[i]);
        // The stored size is that of the original file at both levels. A wrong value would
        // misplace the reads after it, so the test stops here.
        ASSERT_EQ(r.Number(8), file.size());
        auto stream = r.ReadStream(file.size());
        EXPECT_EQ(stream.compressed, level > 0);
        if (level == 0) {
          EXPECT_EQ(stream.raw, file) << files[i];
          continue;
        }
        EXPECT_EQ(stream.level, 6);
        Bytes inflated;
        for (const auto& block : stream.blocks) {
          // A block is a complete zlib stream of its own and inflates without the ones before it.
          // Joined in order, the results must give the file back.
          Bytes inflatedBlock = PythonInflate(block, out.File("block"));
          EXPECT_LE(inflatedBlock.size(), 65536u);
          inflated.insert(inflated.end(), inflatedBlock.begin(), inflatedBlock.end());
        }
        EXPECT_EQ(inflated, file) << files[i];
      }
    }
    // Nothing may follow the last stream, which also proves that the lengths read on the way added
    // up.
    EXPECT_EQ(r.at, r.b.size());
    unlink(out.File("block").c_str());
  }
}

TEST_F(BackupRestore, RestoringOneTableSkipsTheOthersExactly) {
  for (uint8_t level : {0, 6}) {
    SCOPED_TRACE(static_cast<int>(level));
    ASSERT_TRUE(db->Backup(Target(), "", level, {"a", "b", "c"}, false, false));
    Bytes savedB = TableBytes("b");
    // With all three tables grown after the backup, one restored by mistake would fall back to its
    // older contents and show in the comparison.
    Grow("a", 2);
    Grow("b", 2);
    Grow("c", 2);
    Bytes laterA = TableBytes("a"), laterC = TableBytes("c");
    // The name is given in capitals, as tables are matched without regard to case. To reach b the
    // restore must skip the files of a by their exact stored length, raw or in blocks; one byte
    // off and b's entry would not be found where it starts.
    ASSERT_TRUE(db->Restore(Target(), {"B"}, false, false));
    EXPECT_EQ(TableBytes("b"), savedB);
    EXPECT_EQ(TableBytes("a"), laterA);
    EXPECT_EQ(TableBytes("c"), laterC);
    EXPECT_TRUE(PrivateFiles(folder.Path()).empty());
    // The restored table opens with its old contents.
    TOstrakTableManager* b = db->OpenTable("b", "b", false, false, false, false, false, true);
    EXPECT_EQ(b->GetRecordCount(), 3000u);
    db->CloseTable(b, false, false, false, false);
  }
}

TEST_F(BackupRestore, BackupInfo) {
  ASSERT_TRUE(db->Backup(Target(), "before the race", 0, {"c", "a"}, false, false));
  std::string description;
  double when = 0;
  // The list starts with an old entry to show that the call replaces what is there and does not
  // append. The names come back in the order they were given to the backup, c before a.
  std::vector<std::string> names = {"stale"};
  EXPECT_TRUE(db->GetBackupInfo(Target(), description, when, names));
  EXPECT_EQ(description, "before the race");
  EXPECT_EQ(names, (std::vector<std::string>{"c", "a"}));
  EXPECT_GT(when, 40000.0);

  out.Write("junk.bak", Bytes(300, 0x5A));
  names = {"stale"};
  EXPECT_FALSE(db->GetBackupInfo(out.File("junk.bak"), description, when, names));
  EXPECT_TRUE(names.empty());
  EXPECT_FALSE(db->GetBackupInfo(out.File("missing.bak"), description, when, names));
  Bytes cut = out.Read("laps.bak");
  // The cut falls inside the description: 16 + 8 + 8 bytes and the length byte put its text at
  // offset 33, and its 15 characters would run to 48. The header therefore ends early, and the
  // names must come back empty.
  cut.resize(40);
  out.Write("cut.bak", cut);
  EXPECT_FALSE(db->GetBackupInfo(out.File("cut.bak"), description, when, names));
  EXPECT_TRUE(names.empty());

  // Another signature: the default signature's backups are still read.
  engine.SetEngineSignature("ANOTHER-ONE");
  EXPECT_TRUE(db->GetBackupInfo(Target(), description, when, names));
  Bytes foreign = out.Read("laps.bak");
  // One changed byte in the leading digest matches neither the signature in force nor the default
  // one, so the backup is refused.
  foreign[0] ^= 0xFF;
  out.Write("foreign.bak", foreign);
  EXPECT_FALSE(db->GetBackupInfo(out.File("foreign.bak"), description, when, names));
  engine.SetEngineSignature(DefaultEngineSignature);
}

TEST_F(BackupRestore, LogLinesAndProgress) {
  std::vector<std::string> lines;
  // The time in the first and last lines differs from run to run, so the text from " at " onwards
  // is replaced before the lines are compared.
  db->OnLog = [&](const std::string& line) {
    lines.push_back(std::regex_replace(line, std::regex(" at .*$"), " at TIME"));
  };
  db->OnProgress = [&](const std::string& step, uint16_t percent) {
    // The copy routine may repeat its last percentage; one line per value.
    std::string line = "progress " + step + " " + std::to_string(percent);
    if (lines.empty() || lines.back() != line) lines.push_back(line);
  };
  // With a single step, the progress calls come down to 0 and 100 for each file, which keeps the
  // expected list short and free of file sizes.
  db.Session->ProgressSteps = 1;
  // The folder's path ends in a slash, but the log names the database without it.
  const std::string dbName = folder.Path().substr(0, folder.Path().size() - 1);
  const std::string a = std::to_string(folder.Read("a.dat").size()),
                    ai = std::to_string(folder.Read("a.idx").size()),
                    ab = std::to_string(folder.Read("a.blb").size());
  ASSERT_TRUE(db->Backup(Target(), "", 0, {"a"}, true, true));
  ASSERT_TRUE(db->Restore(Target(), {"a"}, true, true));
  // Log lines and progress calls share one list, so their order relative to each other is checked
  // too. The wording counts to the letter: the backup's line says (index), while its progress step
  // and the restore's line say (indexes).
  const std::vector<std::string> expected = {
      "Backup of database " + dbName + " started at TIME",
      "Backup file " + Target() + " created",
      "Starting backup of table a",
      "Backing up table a (data) " + a + " bytes",
      "progress a (data) 0",
      "progress a (data) 100",
      "Backing up table a (index) " + ai + " bytes",
      "progress a (indexes) 0",
      "progress a (indexes) 100",
      "Backing up table a (BLOBs) " + ab + " bytes",
      "progress a (BLOBs) 0",
      "progress a (BLOBs) 100",
      "Backup of table a completed",
      "Backup of database " + dbName + " completed at TIME",
      "Restore of database " + dbName + " started at TIME",
      "Backup file " + Target() + " read",
      "Starting restore of table a",
      "Restoring table a (data) " + a + " bytes",
      "progress a (data) 0",
      "progress a (data) 100",
      "Restoring table a (indexes) " + ai + " bytes",
      "progress a (indexes) 0",
      "progress a (indexes) 100",
      "Restoring table a (BLOBs) " + ab + " bytes",
      "progress a (BLOBs) 0",
      "progress a (BLOBs) 100",
      "Restore of table a completed",
      "Restore of database " + dbName + " completed at TIME",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(BackupRestore, FailuresLeaveFilesAsTheyWere) {
  std::vector<std::string> log;
  db->OnLog = [&](const std::string& line) { log.push_back(line); };
  ASSERT_TRUE(db->Backup(Target(), "", 0, {"b"}, false, false));
  const Bytes older = out.Read("laps.bak");

  // A failed backup keeps the older backup and leaves no private file.
  EXPECT_FALSE(db->Backup(Target(), "", 0, {"b", "missing"}, false, false));
  EXPECT_EQ(out.Read("laps.bak"), older);
  EXPECT_TRUE(PrivateFiles(out.Path()).empty());
  // rfind with position 0 can match only at the very start, so a result of 0 means that the line
  // begins with this text.
  EXPECT_EQ(log.back().rfind("Error during backup of database ", 0), 0u) << log.back();

  // A backup that ends early restores nothing of the table.
  Grow("b", 3);
  const Bytes now = TableBytes("b");
  Bytes cut = older;
  // The backup holds just table b, so the missing 100 bytes belong to its index file. The data
  // file is still whole in the backup, yet it must not be put in place on its own.
  cut.resize(cut.size() - 100);
  out.Write("cut.bak", cut);
  EXPECT_FALSE(db->Restore(out.File("cut.bak"), {"b"}, false, false));
  EXPECT_EQ(TableBytes("b"), now);
  EXPECT_TRUE(PrivateFiles(folder.Path()).empty());
  EXPECT_EQ(log.back().rfind("Error during restore of database ", 0), 0u) << log.back();

  // A table another process holds open is refused.
  Child holder([this](Child& self) {
    StartedEngine mine;
    TestDatabase other(mine.Engine, folder.Path());
    other->OpenTable("b", "b", false, false, false, false, false, true);
    self.Report("open");
    self.AwaitSignal();
  });
  ASSERT_EQ(holder.ReadLine(), "open");
  EXPECT_FALSE(db->Restore(Target(), {"b"}, false, false));
  EXPECT_EQ(TableBytes("b"), now);
  EXPECT_TRUE(PrivateFiles(folder.Path()).empty());
  holder.Signal("done");
  EXPECT_EQ(holder.Wait(), 0);
  // And a table this database is using.
  TOstrakTableManager* b = db->OpenTable("b", "b", false, false, false, false, false, true);
  EXPECT_FALSE(db->Restore(Target(), {"b"}, false, false));
  db->CloseTable(b, false, false, false, false);
  // The same backup restores as soon as the table is closed, which shows that the two refusals
  // came from the open table and not from the file.
  EXPECT_TRUE(db->Restore(Target(), {"b"}, false, false));
}

TEST_F(BackupRestore, KeptOpenTablesAreClosedForTheRestore) {
  ASSERT_TRUE(db->Backup(Target(), "", 0, {"c"}, false, false));
  const Bytes saved = TableBytes("c");
  // With this set, the close at the end of Grow leaves the table in the database with its files
  // open. The restore must close such an idle table itself, or a later open would find the old
  // manager instead of the restored files.
  db->KeepTablesOpen = true;
  Grow("c", 4);
  ASSERT_NE(db->FindTable("c"), nullptr);  // idle, files still open
  EXPECT_TRUE(db->Restore(Target(), {"c"}, false, false));
  EXPECT_EQ(db->FindTable("c"), nullptr);
  EXPECT_EQ(TableBytes("c"), saved);
  TOstrakTableManager* c = db->OpenTable("c", "c", false, false, false, false, false, true);
  EXPECT_EQ(c->GetRecordCount(), 7u);
  db->CloseTable(c, false, false, false, false);
}

TEST_F(BackupRestore, HostileNamesAndServerPaths) {
  ASSERT_TRUE(db->Backup(Target(), "", 0, {"c"}, false, false));
  Bytes crafted = out.Read("laps.bak");
  // The index file's stored name becomes "../ix".
  const std::string indexName = "c.idx";
  // The search starts just where the data file's name begins: 32 bytes of digest and numbers, 1
  // for the empty description, 4 for the table count, 2 for the name "c" and 1 length byte make
  // 40.
  auto it = std::search(crafted.begin() + 40, crafted.end(), indexName.begin(), indexName.end());
  ASSERT_NE(it, crafted.end());
  // The new name has 5 characters like "c.idx", so the length byte before it and the data behind
  // it stay valid and the name is the one thing wrong with this backup.
  std::memcpy(&*it, "../ix", 5);
  out.Write("crafted.bak", crafted);
  const Bytes before = TableBytes("c");
  EXPECT_FALSE(db->Restore(out.File("crafted.bak"), {"c"}, false, false));
  EXPECT_FALSE(OsFileExists(folder.Path() + "../ix"));
  EXPECT_EQ(TableBytes("c"), before);
  EXPECT_TRUE(PrivateFiles(folder.Path()).empty());

  // A server session's backup, restore and backup-info names are relative
  // names inside the database's folder that name no engine or server file;
  // anything else is refused before a file is opened, so nothing outside can
  // be read, replaced or held open.
  engine.ServerEngine = true;
  ASSERT_TRUE(db.Session->IsServerSession());
  folder.Write("notes.txt", {'h', 'i'});
  // The link's own name is a plain relative one inside the folder, but it leads to a real backup
  // outside, so checking the name alone would not be enough.
  ASSERT_EQ(symlink(Target().c_str(), folder.File("link.bak").c_str()), 0);
  ASSERT_EQ(mkdir(folder.File("sub").c_str(), 0700), 0);
  // The list covers absolute paths, even one inside the folder, ways out through "..", the link,
  // engine and server files in either case, the empty name and a directory.
  const std::vector<std::string> hostile = {
      Target(),  folder.File("inside.bak"), "../x.bak", "sub/../../x.bak", "link.bak", "c.dat",
      "C.IDX",   "ostrak.lck",              "dbsrvr.scf", "dbsrvr.SCB",    "",         "sub"};
  for (const auto& name : hostile) {
    SCOPED_TRACE(name);
    // A refused name raises an error, unlike the failures in the tests above, where the call
    // returns false.
    EXPECT_EQ(EngineErrorOf([&] { db->Backup(name, "", 0, {"c"}, false, false); }), OSTRAK_OSEACCES);
    EXPECT_EQ(EngineErrorOf([&] { db->Restore(name, {"c"}, false, false); }), OSTRAK_OSEACCES);
    std::string description;
    double when = 0;
    std::vector<std::string> names;
    EXPECT_EQ(EngineErrorOf([&] { db->GetBackupInfo(name, description, when, names); }), OSTRAK_OSEACCES);
  }
  // The name is acceptable, but a file that is no backup already has it, and a backup must not
  // replace that.
  EXPECT_EQ(EngineErrorOf([&] { db->Backup("notes.txt", "", 0, {"c"}, false, false); }), OSTRAK_OSEACCES);
  EXPECT_EQ(folder.Read("notes.txt"), (Bytes{'h', 'i'}));
  // A relative name lands in the database's folder.
  EXPECT_TRUE(db->Backup("inside.bak", "in", 0, {"c"}, false, false));
  EXPECT_TRUE(db->Backup("sub/inside.bak", "in", 0, {"c"}, false, false));
  EXPECT_TRUE(OsFileExists(folder.File("inside.bak")));
  EXPECT_TRUE(OsFileExists(folder.File("sub/inside.bak")));
  std::string description;
  double when = 0;
  std::vector<std::string> names;
  EXPECT_TRUE(db->GetBackupInfo("inside.bak", description, when, names));
  EXPECT_EQ(description, "in");
  EXPECT_TRUE(db->Restore("inside.bak", {"c"}, false, false));
  engine.ServerEngine = false;
}

// The memory database of a server session has no folder: its backups go to
// the session's own directory and nowhere else.
TEST_F(BackupRestore, ServerMemoryBackupsStayInTheSessionsDirectory) {
  TempFolder base;
  TOstrakSessionManager session(&engine);
  session.SetOwnPrivateDirectoryBase(base.Path());
  TOstrakDatabaseManager memory(&session, "Memory", "");
  MakeTable(memory, "m", true, 4);
  engine.ServerEngine = true;
  EXPECT_EQ(EngineErrorOf([&] { memory.Backup(Target(), "", 0, {"m"}, false, false); }), OSTRAK_OSEACCES);
  EXPECT_TRUE(memory.Backup("m.bak", "", 0, {"m"}, false, false));
  // The directory must lie below the base set above, and the backup must be found in it under its
  // plain name.
  const std::string own = session.GetPrivateDirectory();
  EXPECT_EQ(own.rfind(base.Path(), 0), 0u);
  EXPECT_TRUE(OsFileExists(own + "m.bak"));
  EXPECT_TRUE(memory.Restore("m.bak", {"m"}, false, false));
  engine.ServerEngine = false;
}

// A process that opens the table while the restore copies its BLOB file is
// refused (the restore holds the table's files from its check until they are
// swapped), instead of writing into files about to be unlinked.
TEST_F(BackupRestore, OpeningATableBeingRestoredIsRefused) {
  MakeTable(*db.Db, "laps", true, 2000);
  ASSERT_TRUE(db->Backup(Target(), "", 0, {"laps"}, false, false));
  const Bytes saved = TableBytes("laps");
  Grow("laps", 5);
  // The child is started ahead of the restore and waits, so that its open can be timed from the
  // progress callback. It reports just before the attempt and again with the resulting code.
  Child opener([this](Child& self) {
    StartedEngine mine;
    TestDatabase other(mine.Engine, folder.Path());
    self.AwaitSignal();
    self.Report("opening");
    TOstrakTableManager* t = nullptr;
    const uint16_t code = EngineErrorOf(
        [&] { t = other->OpenTable("laps", "laps", false, false, false, false, false, true); });
    // This runs only if the open was let through. The write would then change the restored files
    // and show in the byte comparison at the end.
    if (t != nullptr) {
      t->WriteLock();
      testing::AppendCached(*t, 1, 99);
      t->FlushBuffers(false, false, false, false, false);
      t->WriteUnlock();
      other->CloseTable(t, false, false, false, false);
    }
    self.Report(std::to_string(code));
  });
  bool signalled = false;
  db->OnProgress = [&](const std::string& step, uint16_t) {
    // The BLOB file is the last of the table to be copied, so by its first progress call the data
    // and index copies are done but the swap is still to come. Later calls must not signal again.
    if (signalled || step.find("(BLOBs)") == std::string::npos) return;
    signalled = true;
    opener.Signal("open");
    EXPECT_EQ(opener.ReadLine(), "opening");
    usleep(200000);  // the open meets the restore before its swap
  };
  EXPECT_TRUE(db->Restore(Target(), {"laps"}, true, false));
  // Shows that the child was released from within the restore, so the code it reports belongs to
  // an open made at that moment.
  EXPECT_TRUE(signalled);
  EXPECT_EQ(opener.ReadLine(), std::to_string(OSTRAK_OSEACCES));
  EXPECT_EQ(opener.Wait(), 0);
  EXPECT_EQ(TableBytes("laps"), saved);
}

// The in-memory database backs up and restores its memory tables, never a
// disk table of the same name, and writes nothing to the working folder.
TEST_F(BackupRestore, MemoryTablesGoThroughMemoryFiles) {
  TempFolder working;
  char* previous = getcwd(nullptr, 0);
  // A memory table wrongly opened by its bare name would land in the current directory, so the
  // test makes that a folder it can watch.
  ASSERT_EQ(chdir(working.Path().c_str()), 0);
  {
    TestDatabase disk(engine, working.Path());
    // The disk table has the same name but 9 records, so taking it for the memory table would show
    // in the count of 4 below.
    MakeTable(*disk.Db, "m", true, 9);
  }
  const std::vector<std::string> workingFiles = FilesIn(working.Path());
  TOstrakSessionManager session(&engine);
  TOstrakDatabaseManager memory(&session, "Memory", "");
  MakeTable(memory, "m", true, 4);
  EXPECT_TRUE(memory.Backup(Target(), "", 6, {"m"}, false, false));
  TOstrakTableManager* m = memory.OpenTable("m", "m", false, false, false, false, false, true);
  testing::AppendRecords(*m, 2);
  memory.CloseTable(m, false, false, false, false);
  EXPECT_TRUE(memory.Restore(Target(), {"m"}, false, false));
  m = memory.OpenTable("m", "m", false, false, false, false, false, true);
  EXPECT_EQ(m->GetRecordCount(), 4u);
  // The physical count must fall back as well: the two appended records may not stay behind as
  // free slots.
  EXPECT_EQ(m->GetPhysicalRecordCount(), 4u);
  memory.CloseTable(m, false, false, false, false);
  EXPECT_EQ(FilesIn(working.Path()), workingFiles);
  ASSERT_EQ(chdir(previous), 0);
  free(previous);
}

// The mask drops the file type bits. For a missing file the zeroed struct gives mode 0, which
// matches none of the expected modes.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// A backup or a restored table file keeps the mode of the file it replaces,
// so another account sharing the folder keeps its access; a new one gets
// 0666 less the umask.
TEST_F(BackupRestore, FilesKeepTheModeOfTheFilesTheyReplace) {
  // The umask belongs to the whole process, so it is fixed here to make new files predictable,
  // 0666 without 022 being 0644, and put back at the end.
  const mode_t umaskBefore = umask(022);
  ASSERT_TRUE(db->Backup(Target(), "", 0, {"c"}, false, false));
  EXPECT_EQ(ModeOf(Target()), 0644u);
  chmod(Target().c_str(), 0640);
  ASSERT_TRUE(db->Backup(Target(), "", 0, {"c"}, false, false));
  EXPECT_EQ(ModeOf(Target()), 0640u);
  // Two different modes show that the data and index files each take over the mode of their own
  // predecessor.
  chmod(folder.File("c.dat").c_str(), 0660);
  chmod(folder.File("c.idx").c_str(), 0604);
  ASSERT_TRUE(db->Restore(Target(), {"c"}, false, false));
  EXPECT_EQ(ModeOf(folder.File("c.dat")), 0660u);
  EXPECT_EQ(ModeOf(folder.File("c.idx")), 0604u);
  // With the table gone there is no mode to take over, so the restored files are made like new
  // ones.
  db->DeleteTable("c");
  ASSERT_TRUE(db->Restore(Target(), {"c"}, false, false));
  EXPECT_EQ(ModeOf(folder.File("c.dat")), 0644u);
  EXPECT_EQ(ModeOf(folder.File("c.idx")), 0644u);
  umask(umaskBefore);
}

// Copies a killed backup left beside the backup file go with the next
// backup to it; those of live processes stay.
TEST_F(BackupRestore, KilledBackupsLeaveNoCopies) {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  // The child must be waited for, because until then its process number still exists and the copy
  // named after it would seem to belong to a live process.
  waitpid(gone, nullptr, 0);
  const std::string dead = "~laps.bak." + std::to_string(gone) + ".0.tmp";
  // This copy carries the number of the running test itself, so the backup has to leave it alone.
  const std::string live = "~laps.bak." + std::to_string(getpid()) + ".9.tmp";
  out.Write(dead, {1});
  out.Write(live, {1});
  ASSERT_TRUE(db->Backup(Target(), "", 0, {"c"}, false, false));
  EXPECT_EQ(FilesIn(out.Path()), (std::vector<std::string>{"laps.bak", live}));
}

}  // namespace
}  // namespace ostrak
