// Creating, deleting, renaming and emptying tables through a cursor: the
// full-text parameters a new or emptied table keeps, the refusals (and that
// they leave every file as it was), a rename that never replaces or splits a
// table, tables open elsewhere, encrypted tables and keys of 4110 bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/storage/SessionManager.h"
#include "tests/dbengine/cursor/CursorParts.h"
#include "tests/dbengine/cursor/CursorTables.h"
#include "tests/dbengine/cursor/TableDefinitions.h"
#include "dbengine/cursor/parts/Parts.h"
#include "tests/dbengine/cursor/CursorParts.h"

namespace ostrak::testing {
namespace {

// File name and a hash of its bytes.
using FileSizes = std::map<std::string, size_t>;

// The cast to uint8_t keeps a char above 127 from turning negative where char is signed: byte 0xE9
// is included as 233, not as -23.
TOstrakCharSet SetOf(const std::string& chars) {
  TOstrakCharSet set;
  for (char ch : chars) set.Include(static_cast<uint8_t>(ch));
  return set;
}

// Compares the whole array of 32 elements, so a set that gained a character fails as surely as one
// that lost one.
bool SameSet(const TOstrakCharSet& a, const TOstrakCharSet& b) { return std::equal(a.Bits, a.Bits + 32, b.Bits); }

// Fields n (integer), name (string 20), notes (memo); index byName; the
// full-text index on notes: three files.
TableDefinition LapDefinition() {
  TableDefinition d;
  d.Field("n", kTypeInteger);
  d.Field("name", kTypeString, 20);
  d.Field("notes", kTypeBlob, 0, kSubTypeMemo);
  // Key fields are named by field number, which Field() counts from 1, so {2} is name and {3}
  // below is notes. Inserting a field ahead of them shifts both numbers.
  d.Secondary("byName", {2});
  // The text index is written straight into its fixed slot. Secondary() would take the next slot
  // and raise SecondaryCount, which has to stay at 1 here because CreateTable is given that count.
  TableDefinition::SetKeyFields(d.Indexes[kTextIndexSlot], {3});
  return d;
}

// The order of the members matters. Most tests name the ones they set, and designated initializers
// must follow the declaration order; CreateStoresTheTextParametersOpenOrClosed fills the first
// four by position.
struct CreateOptions {
  bool Open = false;
  const TOstrakLocaleStringList* StopWords = nullptr;
  TOstrakCharSet Spaces{}, Includes{};
  bool Replace = false;
};

// The base fixture supplies folder, engine and db. The usual course of a test is to make tables
// with MakeLaps, take a Snapshot, try an operation, and compare with a second Snapshot or reopen
// the table through a fresh cursor.
class TableOperations : public DatabaseTest {
 protected:
  // The cursor has its table name but is not open, since creating, deleting and renaming work on a
  // closed one. A null database stands for the fixture's own. Exclusive is the default because
  // creating and emptying refuse a shared cursor.
  std::unique_ptr<TOstrakCursor> Named(const std::string& name, bool exclusive = true,
                                       TOstrakDatabaseManager* database = nullptr) {
    return NamedCursor(database ? *database : *db.Db, name, exclusive);
  }
  // The definition comes in by value, so whatever CreateTable does to the fields and index slots
  // stays in this copy and a caller can use its definition for several tables. The versions 3 and
  // 7 and the description are read back from the header in the first test.
  static void Create(TOstrakCursor& c, TableDefinition d, const CreateOptions& o = {}) {
    c.CreateTable(d.LocaleID, 3, 7, d.Encrypted, d.Password, "Laps of the day", d.IndexPageSize, d.BlobBlockSize,
                  0, o.StopWords, o.Spaces, o.Includes, o.Replace, d.Fields, d.SecondaryCount, d.Indexes, o.Open);
  }
  // A lap table with three records, closed.
  void MakeLaps(const std::string& name, const TableDefinition& d = LapDefinition()) {
    // The cursor goes out of scope at the end, which leaves the table free for a later exclusive
    // open, delete or rename. Records get n = 1, 2, 3 and names lap1 to lap3; notes is given no
    // value.
    auto c = Named(name);
    Create(*c, d, {.Open = true});
    for (int64_t n = 1; n <= 3; ++n) AppendValues(*c, {n, "lap" + std::to_string(n)});
  }
  // Every file of the folder but the lock file.
  FileSizes Snapshot() {
    // The map is ordered by file name, so two snapshots compare equal whatever order the folder
    // lists its files in. A file added, removed or renamed changes the keys, and altered bytes of
    // the same length change the hash. The hashes are good for comparing within one run of the
    // program.
    FileSizes files;
    for (const std::string& name : FilesIn(folder.Path())) {
      const std::vector<uint8_t> bytes = folder.Read(name);
      const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      if (name != "ostrak.lck") files[name] = std::hash<std::string_view>{}(view);
    }
    return files;
  }
  // The cursor is a temporary that ends with the return statement, so counting leaves nothing open
  // that would block a later exclusive open or delete.
  uint32_t RecordsOf(const std::string& name) { return OpenCursor(*db.Db, name)->GetRecordCount(); }
  // The words are copied out as strings, so the result stays valid after the cursor and its list
  // are gone.
  static std::vector<std::string> StopWordsOf(TOstrakCursor& c) {
    std::vector<std::string> words;
    const TOstrakLocaleStringList& list = c.GetTextIndexStopWords();
    for (int i = 0; i < list.Count(); ++i) words.push_back(list.Strings(i));
    return words;
  }
};

TEST_F(TableOperations, CreateStoresTheTextParametersOpenOrClosed) {
  TOstrakLocaleStringList defaults;
  TOstrakCharSet defaultSpaces, defaultIncludes;
  engine.GetDefaultTextIndexParams(defaults, defaultSpaces, defaultIncludes);
  std::vector<std::string> defaultWords;
  for (int i = 0; i < defaults.Count(); ++i) defaultWords.push_back(defaults.Strings(i));
  // Without this check the first case could not tell stored default words from no words at all.
  ASSERT_FALSE(defaultWords.empty());
  TOstrakLocaleStringList given, none;
  // Added as beta, alpha and expected back as alpha, beta: the stored list is read in sorted
  // order, not in the order of adding.
  given.Add("beta");
  given.Add("alpha");
  // A null words pointer and a pointer to an empty list mean different things: null asks for the
  // engine's default stop words, while the empty list is stored as it is and gives a table without
  // stop words.
  struct Case {
    const char* label;
    bool open;
    const TOstrakLocaleStringList* words;
    std::string spaces, includes;
    std::vector<std::string> expectWords;
    TOstrakCharSet expectSpaces, expectIncludes;
  } cases[] = {
      {"defaults, closed", false, nullptr, "", "", defaultWords, defaultSpaces, defaultIncludes},
      {"given, open", true, &given, "#", "@", {"alpha", "beta"}, SetOf("#"), SetOf("@")},
      {"empty list, all-zero spaces", false, &none, "", "@", {}, defaultSpaces, SetOf("@")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    // The three cases need three table names, because a create without Replace refuses an existing
    // table. The comparison turns into 0 or 1, which gives closed0, opened and closed1.
    const std::string name = k.open ? "opened" : std::string("closed") + std::to_string(k.words == &none);
    auto c = Named(name);
    Create(*c, LapDefinition(), {k.open, k.words, SetOf(k.spaces), SetOf(k.includes)});
    EXPECT_EQ(c->IsOpen(), k.open);
    if (k.open) {
      EXPECT_EQ(c->GetRecordCount(), 0u);
      // One record goes in through the cursor that create left open, so the count read at the end
      // is 1 for this case and 0 for the closed ones.
      AppendValues(*c, {int64_t{1}, "first"});
      c->Close();
    }
    for (const char* ext : {".dat", ".idx", ".blb"})
      EXPECT_TRUE(std::filesystem::exists(folder.File(name + ext))) << ext;
    // The cursor is closed at this point in all three cases, either never opened or closed again
    // above, so the header is fetched without an open table.
    TOstrakDataHeader h;
    c->GetDataHeader(h.Bytes.data());
    EXPECT_EQ(h.Description(), "Laps of the day");
    EXPECT_EQ(h.UserMajorVersion(), 3);
    EXPECT_EQ(h.UserMinorVersion(), 7);
    // A second cursor opens the table anew, so the words and character sets come from what was
    // stored and not from values the creating cursor might still hold.
    auto reader = OpenCursor(*db.Db, name);
    EXPECT_EQ(StopWordsOf(*reader), k.expectWords);
    TOstrakCharSet spaces, includes;
    reader->GetTextIndexSpaceChars(spaces);
    reader->GetTextIndexIncludeChars(includes);
    EXPECT_TRUE(SameSet(spaces, k.expectSpaces));
    EXPECT_TRUE(SameSet(includes, k.expectIncludes));
    EXPECT_EQ(reader->GetRecordCount(), k.open ? 1u : 0u);
  }
}

TEST_F(TableOperations, CreateRefusalsLeaveEveryFileAsItWas) {
  MakeLaps("laps");
  // change runs on the cursor and the definition just before the create. The last case renames
  // field 2 to n, which field 1 already has, so the definition is refused for a duplicate name.
  struct Case {
    const char* label;
    std::string table;
    std::function<void(TOstrakCursor&, TableDefinition&)> change;
    uint16_t error;
  } cases[] = {
      {"shared cursor", "fresh", [](TOstrakCursor& c, TableDefinition&) { c.Exclusive = false; },
       OSTRAK_NEEDEXCLACCESS},
      {"read-only cursor", "fresh", [](TOstrakCursor& c, TableDefinition&) { c.ReadOnly = true; }, OSTRAK_OSEACCES},
      {"existing table", "laps", [](TOstrakCursor&, TableDefinition&) {}, OSTRAK_TABLEEXISTS},
      {"existing table in other case", "LAPS", [](TOstrakCursor&, TableDefinition&) {}, OSTRAK_TABLEEXISTS},
      {"bad definition", "fresh", [](TOstrakCursor&, TableDefinition& d) { d.Fields[1].SetName("n"); },
       OSTRAK_INVALIDFIELDNAME},
  };
  // Taken once before the loop: a file left behind by one refusal also makes the comparisons of
  // the following cases fail.
  const FileSizes before = Snapshot();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    // A new cursor per case, since change sets Exclusive or ReadOnly on it and the setting would
    // otherwise carry over into the next case.
    auto c = Named(k.table);
    TableDefinition d = LapDefinition();
    k.change(*c, d);
    EXPECT_EQ(EngineErrorOf([&] { Create(*c, d); }), k.error);
    EXPECT_FALSE(c->IsOpen());
    EXPECT_EQ(Snapshot(), before);
  }
  EXPECT_EQ(RecordsOf("laps"), 3u);
}

TEST_F(TableOperations, CreateWithReplaceMakesTheTableAgain) {
  MakeLaps("laps");
  auto c = Named("laps");
  // One field where the old table had three, and no indexes, so a field count of 1 shows that the
  // new definition took over and not just that the records went.
  TableDefinition d;
  d.Field("only", kTypeString, 8);
  Create(*c, d, {.Open = true, .Replace = true});
  EXPECT_EQ(c->GetRecordCount(), 0u);
  EXPECT_EQ(c->GetFieldCount(), 1);
  AppendValues(*c, {std::string("one")});
  c->Close();
  EXPECT_EQ(RecordsOf("laps"), 1u);
}

TEST_F(TableOperations, EmptyKeepsTheTextParametersAndEmptiesTheView) {
  TOstrakLocaleStringList words;
  words.Add("the");
  {
    // The creating cursor lives in its own block and is gone before the exclusive open that
    // follows; EmptyTable would refuse a shared cursor.
    auto c = Named("laps");
    Create(*c, LapDefinition(), {.StopWords = &words, .Spaces = SetOf("#")});
  }
  auto c = OpenCursor(*db.Db, "laps", true);
  for (int64_t n = 1; n <= 3; ++n) AppendValues(*c, {n, "lap" + std::to_string(n)});
  c->EmptyTable();
  EXPECT_EQ(c->GetRecordCount(), 0u);
  // Being at both ends at once is how a cursor shows an empty view. It must hold right after
  // EmptyTable, without a reopen or a move.
  EXPECT_TRUE(c->IsBof() && c->IsEof());
  AppendValues(*c, {int64_t{9}, "again"});
  // The index pages are checked by the cursor's own steps, over the files a
  // local cursor reads.
  if (!RemoteRerunAsked()) {
    EXPECT_TRUE(IndexesVerify(*c));
  }
  c->Close();
  auto reader = OpenCursor(*db.Db, "laps");
  EXPECT_EQ(StopWordsOf(*reader), std::vector<std::string>{"the"});
  TOstrakCharSet spaces;
  reader->GetTextIndexSpaceChars(spaces);
  EXPECT_TRUE(SameSet(spaces, SetOf("#")));
  EXPECT_EQ(reader->GetRecordCount(), 1u);
}

TEST_F(TableOperations, EmptyNeedsAnExclusiveWritableCursor) {
  MakeLaps("laps");
  const FileSizes before = Snapshot();
  {
    // The block ends the shared cursor before the exclusive one below opens the same table.
    auto shared = OpenCursor(*db.Db, "laps");
    EXPECT_EQ(EngineErrorOf([&] { shared->EmptyTable(); }), OSTRAK_NEEDEXCLACCESS);
  }
  // Named gives an exclusive cursor, so the refusal can come only from ReadOnly, which is set
  // before the open.
  auto readOnly = Named("laps");
  readOnly->ReadOnly = true;
  readOnly->Open();
  EXPECT_EQ(EngineErrorOf([&] { readOnly->EmptyTable(); }), OSTRAK_OSEACCES);
  readOnly->Close();
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(TableOperations, DeleteRemovesTheFilesOfAReadableTableOnly) {
  MakeLaps("laps");
  MakeLaps("other");
  auto c = Named("laps");
  c->Open();
  // A table open in the very cursor that deletes it gives OSTRAK_TABLEOPEN; one held open by
  // another cursor gives OSTRAK_OSEACCES, as the next test shows.
  EXPECT_EQ(EngineErrorOf([&] { c->DeleteTable(); }), OSTRAK_TABLEOPEN);
  c->Close();
  c->DeleteTable();
  EXPECT_EQ(FilesIn(folder.Path()), (std::vector<std::string>{"ostrak.lck", "other.blb", "other.dat", "other.idx"}));
  EXPECT_EQ(EngineErrorOf([&] { c->DeleteTable(); }), OSTRAK_OSENOENT) << "a missing table fails at its header";
  EXPECT_EQ(EngineErrorOf([&] { c->RenameTable("moved"); }), OSTRAK_OSENOENT);

  // A data file that is no table of this engine stays.
  struct Damage {
    const char* label;
    size_t offset;
    uint8_t value;
  } damages[] = {{"foreign signature", 9, 0x55}, {"version 7", 8, 7}};
  for (const Damage& k : damages) {
    SCOPED_TRACE(k.label);
    MakeLaps("bad");
    std::vector<uint8_t> data = folder.Read("bad.dat");
    // One byte is altered in an otherwise good data file. A wrong signature and a wrong version
    // both end in OSTRAK_BADSIGNATURE, for delete and rename alike, and the files have to stay.
    data[k.offset] = k.value;
    folder.Write("bad.dat", data);
    const FileSizes before = Snapshot();
    auto bad = Named("bad");
    EXPECT_EQ(EngineErrorOf([&] { bad->DeleteTable(); }), OSTRAK_BADSIGNATURE);
    EXPECT_EQ(EngineErrorOf([&] { bad->RenameTable("renamed"); }), OSTRAK_BADSIGNATURE);
    EXPECT_EQ(Snapshot(), before);
    // DeleteTable has just refused this table, so its files are removed directly. If they stayed,
    // the next round's MakeLaps would fail with OSTRAK_TABLEEXISTS. The database had no part in
    // the removal and is then asked to close its unused tables.
    std::filesystem::remove(folder.File("bad.dat"));
    std::filesystem::remove(folder.File("bad.idx"));
    std::filesystem::remove(folder.File("bad.blb"));
    db->CloseUnusedTables();
  }
}

TEST_F(TableOperations, ATableOpenElsewhereIsNeitherDeletedNorRenamed) {
  MakeLaps("laps");
  // A second database over the same folder with a session of its own, so the last holder is seen
  // through the files and locks and not through the first database's own cursors.
  TestDatabase second(engine, folder.Path());
  struct Holder {
    const char* label;
    TOstrakDatabaseManager* database;
    bool exclusive;
  } holders[] = {
      {"shared cursor of this database", db.Db.get(), false},
      {"exclusive cursor of this database", db.Db.get(), true},
      {"cursor of another session", second.Db.get(), false},
  };
  const FileSizes before = Snapshot();
  for (const Holder& k : holders) {
    SCOPED_TRACE(k.label);
    auto holder = OpenCursor(*k.database, "laps", k.exclusive);
    auto c = Named("laps");
    EXPECT_EQ(EngineErrorOf([&] { c->DeleteTable(); }), OSTRAK_OSEACCES);
    EXPECT_EQ(EngineErrorOf([&] { c->RenameTable("moved"); }), OSTRAK_OSEACCES);
    EXPECT_EQ(holder->GetRecordCount(), 3u);
    // Each holder must be closed before the next round: the second one opens exclusively and would
    // collide with a shared cursor still open.
    holder->Close();
    EXPECT_EQ(Snapshot(), before);
  }
}

TEST_F(TableOperations, RenameMovesEveryFileAndTheCursorKeepsItsName) {
  MakeLaps("laps");
  auto c = Named("laps");
  c->RenameTable(" Fast ");
  // The blanks and the capital of the new name are gone from the file names, yet the cursor still
  // names laps, which no longer exists. Working on with the moved table takes a cursor under the
  // new name.
  EXPECT_EQ(c->GetTableName(), "laps");
  EXPECT_EQ(FilesIn(folder.Path()), (std::vector<std::string>{"fast.blb", "fast.dat", "fast.idx", "ostrak.lck"}));
  auto moved = OpenCursor(*db.Db, "FAST");
  EXPECT_EQ(moved->GetRecordCount(), 3u);
  if (!RemoteRerunAsked()) {
    EXPECT_TRUE(IndexesVerify(*moved));
  }
}

TEST_F(TableOperations, RenameNeverReplacesNorSplitsATable) {
  MakeLaps("laps");
  MakeLaps("other");
  // A stray BLOB file where the third file would go.
  folder.Write("target.blb", {1, 2, 3});
  // OTHER.dat counts as the table other, so extension and letter case do not hide a clash. target
  // has just a stray file and no table, hence the access error. Names with a path in them are
  // refused with either kind of slash.
  struct Case {
    const char* label;
    std::string newName;
    uint16_t error;
  } cases[] = {
      {"onto a table", "other", OSTRAK_TABLEEXISTS},
      {"onto a table in other case", "OTHER.dat", OSTRAK_TABLEEXISTS},
      {"third file taken", "target", OSTRAK_OSEACCES},
      {"parent folder", "../x", OSTRAK_OSEACCES},
      {"subfolder", "sub/x", OSTRAK_OSEACCES},
      {"backslash", "..\\x", OSTRAK_OSEACCES},
  };
  const FileSizes before = Snapshot();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    auto c = Named("laps");
    EXPECT_EQ(EngineErrorOf([&] { c->RenameTable(k.newName); }), k.error);
    // For target this means laps still has all its files under the old name, although the names
    // for the data and index files were free and only the BLOB file was in the way.
    EXPECT_EQ(Snapshot(), before);
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(folder.Path()).parent_path().parent_path() / "x.dat"));
  EXPECT_EQ(RecordsOf("laps"), 3u);
  EXPECT_EQ(RecordsOf("other"), 3u);
}

TEST_F(TableOperations, TheInMemoryDatabaseReadsRenamesAndDeletesToo) {
  // The session is declared before the database that points to it, so it is destroyed after it.
  TOstrakSessionManager session(&engine);
  TOstrakDatabaseManager memory(&session, "Memory", "");
  for (const char* name : {"laps", "other"}) {
    auto c = Named(name, true, &memory);
    Create(*c, LapDefinition(), {.Open = true});
    AppendValues(*c, {int64_t{1}, std::string("one")});
  }
  auto c = Named("laps", true, &memory);
  TOstrakDataHeader closed, open;
  // Read once while closed and once while open. The two copies must match in all bytes, so a
  // closed cursor sees the same header as an open one, the record count included.
  c->GetDataHeader(closed.Bytes.data());
  EXPECT_EQ(closed.RecordCount(), 1u);
  c->Open();
  c->GetDataHeader(open.Bytes.data());
  EXPECT_EQ(closed.Bytes, open.Bytes);
  c->Close();
  EXPECT_EQ(EngineErrorOf([&] { c->RenameTable("other"); }), OSTRAK_TABLEEXISTS);
  c->RenameTable("moved");
  EXPECT_FALSE(memory.TableExists("laps", false, false));
  Named("moved", true, &memory)->DeleteTable();
  EXPECT_FALSE(memory.TableExists("moved", false, false));
  EXPECT_TRUE(memory.TableExists("other", false, false));
  EXPECT_EQ(FilesIn(folder.Path()), std::vector<std::string>{"ostrak.lck"}) << "nothing reaches the disk";
}

TEST_F(TableOperations, RemoteTablesCheckTheDefinitionThenStopAtTheRequest) {
  TOstrakSessionManager session(&engine);
  session.SetClientSession(true);
  session.Remote = true;
  session.RemoteAddress = "127.0.0.1";
  session.RemotePort = 1;  // refuses at once
  TOstrakDatabaseManager remote(&session, "race", "");
  std::unique_ptr<TOstrakCursor> c(TOstrakCursor::Create(&remote, true));
  c->SetTableName("laps");
  // Locally a shared cursor is refused with OSTRAK_NEEDEXCLACCESS. Being exclusive leaves the
  // definition as the thing to refuse.
  c->Exclusive = true;
  TableDefinition bad = LapDefinition();
  bad.Fields[1].SetName("recordid");
  // The two creates show the order of the checks: the bad field name is reported although no
  // server answers, and a good definition gets as far as the connection and fails there.
  EXPECT_EQ(EngineErrorOf([&] { Create(*c, bad); }), OSTRAK_INVALIDFIELDNAME) << "checked before it is sent";
  EXPECT_EQ(EngineErrorOf([&] { Create(*c, LapDefinition()); }), OSTRAK_REMOTECONNECT);
  EXPECT_EQ(EngineErrorOf([&] { c->DeleteTable(); }), OSTRAK_REMOTECONNECT);
  EXPECT_EQ(EngineErrorOf([&] { c->RenameTable("other"); }), OSTRAK_REMOTECONNECT);
  TOstrakDataHeader h;
  EXPECT_EQ(EngineErrorOf([&] { c->GetDataHeader(h.Bytes.data()); }), OSTRAK_REMOTECONNECT);
  EXPECT_FALSE(c->IsOpen());
  EXPECT_EQ(FilesIn(folder.Path()), std::vector<std::string>{"ostrak.lck"});
}

TEST_F(TableOperations, EncryptedTablesAreReadClosedDeletedAndRenamed) {
  TableDefinition d = LapDefinition();
  d.Encrypted = true;
  d.Password = "secret";
  MakeLaps("locked", d);
  MakeLaps("gone", d);
  auto c = Named("locked");
  TOstrakDataHeader closed, open;
  // Header bytes fetched while closed have to equal those of the open table, so for an encrypted
  // table both paths must hand out the header in the same form.
  c->GetDataHeader(closed.Bytes.data());
  EXPECT_EQ(closed.Encrypted(), 1);
  c->Open();
  c->GetDataHeader(open.Bytes.data());
  EXPECT_EQ(closed.Bytes, open.Bytes);
  c->Close();

  c->RenameTable("vault");
  Named("gone")->DeleteTable();
  EXPECT_EQ(FilesIn(folder.Path()), (std::vector<std::string>{"ostrak.lck", "vault.blb", "vault.dat", "vault.idx"}));
  auto vault = OpenCursor(*db.Db, "vault");
  EXPECT_EQ(vault->GetRecordCount(), 3u);
  std::vector<uint8_t> first(vault->GetRecordSize());
  vault->SetToBegin();
  ASSERT_EQ(vault->GetNextRecord(first.data()), 0);
  // Reading a value back as text shows that the renamed table can still be decrypted; a right
  // record count alone would not.
  EXPECT_EQ(TextOf(*vault, first.data(), 2), "lap1");
}

TEST_F(TableOperations, KeysOf4110BytesAreStoredAndWalked) {
  if (RemoteRerunAsked()) GTEST_SKIP() << "the keys are walked by the cursor's own steps";
  // A non-unique key of 4106 bytes of fields and its 4-byte RecordID tail.
  TableDefinition d;
  d.IndexPageSize = 16384;
  d.Field("n", kTypeInteger);
  for (int i = 0; i < 7; ++i) d.Field("s" + std::to_string(i), kTypeString, 512);
  // The strings add up to 7 * 512 + 506 = 4090 bytes. The remaining 16 of the 4106 are two more
  // bytes for each of the 8 key fields, and the RecordID tail brings the key to 4110. One more
  // character here would go over kMaxKeyBufferSize.
  d.Field("rest", kTypeString, 506);
  d.Secondary("huge", {2, 3, 4, 5, 6, 7, 8, 9}, false);
  auto c = Named("wide");
  Create(*c, d, {.Open = true});
  EXPECT_EQ(c->GetIndexDef(1).KeySize(), kMaxKeyBufferSize);
  std::vector<FieldValue> values{int64_t{0}};
  for (int i = 0; i < 7; ++i) values.emplace_back(std::string(512, static_cast<char>('a' + i)));
  values.emplace_back(std::string(506, 'z'));
  // The three records differ in n alone, which is not part of the key. Their keys are equal up to
  // the RecordID tail, so that tail decides their order in the index.
  for (int64_t n = 1; n <= 3; ++n) {
    values[0] = n;
    AppendValues(*c, values);
  }
  EXPECT_TRUE(IndexesVerify(*c));
  // The order counts: choose the index, bring the view up to date with it, and then go to the
  // start, so that the walk follows index 1.
  CoreOf(*c).SelectIndex(1);
  PartsOf(*c).view.UpdateViewActive();
  c->SetToBegin();
  std::vector<int32_t> seen;
  // MoveBy changes just the position, so the record is loaded before CurrentN reads it. The loop
  // ends once a step goes past the last key.
  for (; !c->IsEof(); PartsOf(*c).position.MoveBy(1)) {
    PartsOf(*c).position.LoadCurrentRecord(kForward);
    seen.push_back(CurrentN(*c));
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{1, 2, 3})) << "equal keys in RecordID order";
  c->Close();
  auto again = OpenCursor(*db.Db, "wide");
  EXPECT_EQ(again->GetIndexDef(1).KeySize(), kMaxKeyBufferSize) << "the header checks accept the key at open";
  EXPECT_TRUE(IndexesVerify(*again));
}

}  // namespace
}  // namespace ostrak::testing
