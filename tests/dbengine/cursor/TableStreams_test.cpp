// Table streams: the bytes of each mode, blocks of older writers, damaged
// blocks (every truncation and every single-byte change under ASan), the
// changes of mode 2 with the record-error callback's answers, the saver's
// output growth, and the working copy reloaded from its source.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dbengine/core/EngineManager.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/core/ServiceHandlers.h"
#include "platform/Exceptions.h"
#include "tests/dbengine/cursor/CursorParts.h"
#include "tests/dbengine/cursor/CursorTables.h"
#include "tests/support/TestPaths.h"
#include "dbengine/cursor/parts/Parts.h"

namespace ostrak::testing {
namespace {

// Little-endian bytes, written field by field from the stream's layout.
struct Bytes {
  // The writers return the object so that calls chain in stream order, and the wider ones are
  // built from U8, low byte first. I64(44600), which is 0xAE38, gives 38 AE and six zero bytes
  // whatever the byte order of the machine.
  std::vector<uint8_t> b;
  Bytes& U8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Bytes& U16(uint16_t v) { return U8(v & 0xFF).U8(v >> 8); }
  Bytes& U32(uint32_t v) { return U16(v & 0xFFFF).U16(v >> 16); }
  Bytes& I64(int64_t v) { return U32(static_cast<uint32_t>(v)).U32(static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32)); }
  Bytes& Raw(const void* p, size_t n) {
    b.insert(b.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    return *this;
  }
  Bytes& Text(const std::string& s) { return Raw(s.data(), s.size()); }
  Bytes& Zeros(size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
};

// The tests write the expected or damaged bytes by hand with Header and Bytes, pass blocks through
// Save and Load, and look at the outcome with Rows. The mode given to Save or Load decides whether
// a prefix stands before each record's values.
class TableStreams : public DatabaseTest {
 protected:
  // n INTEGER, s STRING(3), m BLOB (memo).
  void MakeItems(const std::string& name) {
    TableShape tableShape;
    tableShape.Fields = {{"n", kTypeInteger}, {"s", kTypeString, 3}, {"m", kTypeBlob, 0, 22}};
    CreateTestTable(*db.Db, name, tableShape);
  }
  // The header of a block with the items' three fields.
  Bytes Header(int64_t version = 44600) {
    // The block starts with 16 bytes of signature, 8 of version and 2 of field count, so the first
    // descriptor is at offset 26. Here a descriptor takes 6 bytes, which makes the whole header 26
    // + 3 * 6 = 44 bytes long. Other tests count on these offsets.
    Bytes h;
    h.Raw(engine.EngineSignatureDigest.data(), 16).I64(version).U16(3);
    const auto field = [&](uint8_t type, uint16_t size, const std::string& name) {
      h.U8(type);
      // Blocks with a version below 40200 hold the field size in one byte, later ones in two.
      // Getting this wrong shifts all that follows it.
      if (version < 40200)
        h.U8(static_cast<uint8_t>(size));
      else
        h.U16(size);
      h.U8(0).U8(static_cast<uint8_t>(name.size())).Text(name);
    };
    field(kTypeInteger, 4, "n");
    // The size is 4 for a string of 3 characters, and string values take 4 bytes in the stream,
    // filled up with zeros.
    field(kTypeString, 4, "s");
    field(kTypeBlob, 8, "m");
    return h;
  }
  uint32_t AppendItem(TOstrakCursor& c, int64_t n, const FieldValue& s, const std::string& memo) {
    std::vector<uint8_t> r = NewRecord(c, {n, s, std::monostate{}});
    // The memo is put into the buffer before the append, so the record is stored with it. An empty
    // memo is not written at all and leaves the field null.
    if (!memo.empty()) PutBlobText(c, r.data(), 3, memo, false);
    c.AppendRecord(r.data(), true, true, false, false, false);
    return TOstrakCursor::GetRecordPhysicalNo(r.data());
  }
  // "n|s|memo|RecordID" per record in RecordID order.
  std::vector<std::string> Rows(TOstrakCursor& c) {
    std::vector<std::string> rows;
    std::vector<uint8_t> r(c.GetRecordSize());
    // The cursor is switched to index 0 and stays there, so a test that cares about the current
    // index has to check it before calling this. A row without a memo looks like 5|42||1.
    CoreOf(c).SelectIndex(0);
    PartsOf(c).view.RebuildRangeAndFilter();
    c.SetToBegin();
    while (c.GetNextRecord(r.data()) == 0)
      rows.push_back(std::to_string(IntOf(c, r.data(), 1)) + "|" + TextOf(c, r.data(), 2) + "|" + BlobText(c, r.data(), 3) +
                     "|" + std::to_string(TOstrakCursor::GetRecordID(r.data())));
    return rows;
  }
  std::vector<uint8_t> Save(TOstrakCursor& c, uint8_t mode) {
    std::vector<uint8_t> out;
    // Starting at -1 makes the check below fail if the saver never sets the size.
    int32_t size = -1;
    c.SaveToStream(out, size, mode, false);
    EXPECT_EQ(static_cast<size_t>(size), out.size());
    return out;
  }
  void Load(TOstrakCursor& c, const std::vector<uint8_t>& block, uint8_t mode) {
    c.LoadFromStream(block.data(), static_cast<int32_t>(block.size()), mode, false, false);
  }
  uint16_t CodeOf(const std::function<void()>& f) { return EngineErrorOf(f); }
};

TEST_F(TableStreams, TheBytesOfEachMode) {
  MakeItems("items");
  auto c = OpenCursor(*db.Db, "items");
  EXPECT_EQ(Save(*c, 0), Header().b) << "an empty table: the header alone";
  AppendItem(*c, 7, std::string("ab"), "memo");
  AppendItem(*c, -1, std::monostate{}, "");
  const std::vector<uint8_t> r1 = NewRecord(*c, {int64_t{7}, std::string("ab"), std::monostate{}});
  Bytes values1;
  // A value is a flag byte and, when the flag is 1, its data: 4 bytes for the integer, 4 for the
  // zero-filled string, and a 4-byte length with the bytes for the BLOB. A null, as in the second
  // record, is the flag 0 alone.
  values1.U8(1).U32(7).U8(1).Text("ab").Zeros(2).U8(1).U32(4).Text("memo");
  Bytes values2;
  values2.U8(1).U32(0xFFFFFFFF).U8(0).U8(0);
  const std::vector<uint8_t> mode0 = Save(*c, 0);
  EXPECT_EQ(mode0, Header().Raw(values1.b.data(), values1.b.size()).Raw(values2.b.data(), values2.b.size()).b);
  {
    // The second writer (python3 struct) gives the same bytes.
    std::string hex;
    // Two hex digits and the terminating zero for one byte. The script is handed the signature
    // this way, as an argument.
    char byte[3];
    for (uint8_t b : engine.EngineSignatureDigest) {
      std::snprintf(byte, sizeof byte, "%02x", b);
      hex += byte;
    }
    const std::string out = folder.File("mode0.bin");
    const std::string cmd = std::string("python3 ") + KORVEX_SOURCE_DIR +
                            "/tests/dbengine/cursor/fixtures/stream_block.py " + hex + " " + out;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(folder.Read("mode0.bin"), mode0);
  }

  // Mode 1: the identity prefix before each record.
  std::vector<uint8_t> stored(c->GetRecordSize());
  // The prefix is 25 bytes long: physical number, RecordID, the 16-byte hash and a status byte. In
  // this table number and RecordID are the same, 1 and 2.
  Bytes mode1 = Header();
  for (uint32_t n : {1u, 2u}) {
    CoreOf(*c).ReadRecordInto(n, stored.data());
    uint8_t hash[16];
    TOstrakCursor::GetRecordHash(stored.data(), hash);
    mode1.U32(n).U32(n).Raw(hash, 16).U8(0);
    const Bytes& v = n == 1 ? values1 : values2;
    mode1.Raw(v.b.data(), v.b.size());
  }
  EXPECT_EQ(Save(*c, 1), mode1.b);

  // Mode 2: only slots whose status is not 0 (here the deleted one, whose
  // BLOB was emptied with it).
  AppendItem(*c, 9, std::string("x"), "");
  GoToPhysical(*c, 3);
  // DeleteRecord works on a record buffer, so the current record is copied out of the cursor
  // first. The slot is then read again, because the expected bytes need the number and hash as the
  // delete left them.
  std::vector<uint8_t> third(c->CurrentRecord(), c->CurrentRecord() + c->GetRecordSize());
  c->DeleteRecord(third.data(), false);
  CoreOf(*c).ReadRecordInto(3, stored.data());
  uint8_t hash[16];
  TOstrakCursor::GetRecordHash(stored.data(), hash);
  Bytes mode2 = Header();
  // The status byte is 1 for a deleted record. Its RecordID 3 and its values are still written,
  // and the two records with status 0 do not appear.
  mode2.U32(TOstrakCursor::GetRecordPhysicalNo(stored.data())).U32(3).Raw(hash, 16).U8(1);
  mode2.U8(1).U32(9).U8(1).Text("x").Zeros(3).U8(0);
  EXPECT_EQ(Save(*c, 2), mode2.b);
  EXPECT_EQ(c->IndexNumber(), kPhysicalOrder);
}

TEST_F(TableStreams, BlocksOfOlderWritersLoadWithTheirHashComputed) {
  MakeItems("items");
  auto c = OpenCursor(*db.Db, "items");
  // One version on each side of 40200, so that both widths of the field size are read.
  for (int64_t version : {40100, 41700}) {
    SCOPED_TRACE(version);
    Bytes block = Header(version);
    // Here the prefix has no hash, just number, RecordID and status, 9 bytes in all. 40100 % 3 is
    // 2 and 41700 % 3 is 0, so the records get RecordIDs 42 and 40 and come out in the opposite
    // order to loading.
    block.U32(5).U32(40 + static_cast<uint32_t>(version % 3)).U8(0);
    block.U8(1).U32(11).U8(1).Text("z").Zeros(3).U8(1).U32(2).Text("hi");
    Load(*c, block.b, 1);
  }
  ASSERT_EQ(c->GetTableRecordCount(), 2u);
  std::vector<uint8_t> r(c->GetRecordSize());
  for (uint32_t n : {1u, 2u}) {
    CoreOf(*c).ReadRecordInto(n, r.data());
    uint8_t stored[16], computed[16];
    TOstrakCursor::GetRecordHash(r.data(), stored);
    c->ComputeRecordHash(r.data(), computed);
    // The hash found in the stored record has to be the one its own values give, since the block
    // brought none.
    EXPECT_EQ(std::memcmp(stored, computed, 16), 0);
    EXPECT_EQ(IntOf(*c, r.data(), 1), 11);
  }
  EXPECT_EQ(Rows(*c), (std::vector<std::string>{"11|z|hi|40", "11|z|hi|42"})) << "RecordIDs kept in mode 1";
  EXPECT_FALSE(c->KeepRecordIDs);
}

TEST_F(TableStreams, MalformedHeadersAndValues) {
  MakeItems("items");
  auto c = OpenCursor(*db.Db, "items");
  struct Case {
    std::string Name;
    std::vector<uint8_t> Block;
    std::string Message;
  };
  std::vector<uint8_t> digest(engine.EngineSignatureDigest.begin(), engine.EngineSignatureDigest.end());
  const std::vector<uint8_t> header = Header().b;
  std::vector<uint8_t> foreign = header;
  foreign[0] ^= 1;
  Bytes wideCount;
  wideCount.Raw(digest.data(), 16).I64(44600).U16(1025);
  Bytes blobIntoInt = Header();
  // Offset 26 is the type byte of the first descriptor. The name n still leads to the integer
  // field, so a BLOB value meets a field that cannot take it.
  blobIntoInt.b[26] = kTypeBlob;
  blobIntoInt.U8(1).U32(0).U8(0).U8(0);
  Bytes textIntoInt;
  textIntoInt.Raw(digest.data(), 16).I64(44600).U16(1).U8(kTypeString).U16(4).U8(0).U8(1).Text("n");
  textIntoInt.U8(1).Text("abc").U8(0);
  Bytes longBlob = Header();
  // Two nulls, then a BLOB that claims far more bytes than follow. Its data starts at offset 51,
  // and 51 + 0xFFFFFFF0 in 32 bits wraps round to 35, inside the block, so comparing such a sum
  // with the block's size would let it through.
  longBlob.U8(0).U8(0).U8(1).U32(0xFFFFFFF0).Text("x");
  Bytes noFields;
  // With no fields a mode 0 record takes up no bytes, so reading records until the data is used up
  // would never end. One byte after such a header must be refused.
  noFields.Raw(digest.data(), 16).I64(44600).U16(0).U8(1);
  Bytes shortPrefix = Header();
  shortPrefix.U32(1).U8(0);
  // The cut name case is built on the foreign block and still expects the signature message: the
  // signature is judged before the descriptors are read.
  const std::vector<Case> cases = {
      {"short", std::vector<uint8_t>(digest.begin(), digest.begin() + 15), "Invalid signature in stream data"},
      {"foreign", foreign, "Invalid signature in stream data"},
      {"no version", digest, "Invalid engine version number in stream data"},
      {"1025 fields", wideCount.b, "Invalid field count in stream data"},
      {"cut name", std::vector<uint8_t>(foreign.begin(), foreign.end() - 1), "Invalid signature in stream data"},
      {"descriptor cut", std::vector<uint8_t>(header.begin(), header.end() - 1),
       "Invalid field definitions in stream data"},
      {"BLOB into integer", blobIntoInt.b, "Invalid data value in stream data"},
      {"text into integer", textIntoInt.b, "Invalid data value in stream data"},
      {"BLOB past the end", longBlob.b, "Invalid BLOB data value in stream data"},
      {"prefix cut", shortPrefix.b, "Invalid data value in stream data"},
      {"records without fields", noFields.b, "Invalid data value in stream data"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    try {
      // The cut prefix needs mode 1, because mode 0 has no prefix and would read those bytes as
      // values.
      Load(*c, k.Block, k.Name == "prefix cut" ? 1 : 0);
      ADD_FAILURE() << "loaded";
    } catch (const EOstrakEngineError& e) {
      EXPECT_EQ(e.ErrorCode, OSTRAK_LOADSTREAMERROR);
      EXPECT_EQ(e.MessageText, k.Message);
    }
  }
  Bytes unknown;
  unknown.Raw(digest.data(), 16).I64(44600).U16(1).U8(kTypeInteger).U16(4).U8(0).U8(2).Text("zz");
  // A well-formed descriptor naming a field the table lacks gives OSTRAK_OUTOFRANGE, not the load
  // error of the damaged blocks.
  EXPECT_EQ(CodeOf([&] { Load(*c, unknown.b, 0); }), OSTRAK_OUTOFRANGE);
  EXPECT_EQ(c->GetTableRecordCount(), 0u);
  // A subset of the fields in another order and letter case; an integer
  // into a string field is converted.
  Bytes subset;
  subset.Raw(digest.data(), 16).I64(44600).U16(2);
  // Values belong to fields by name, not by position: 42 goes to s as text and 5 to n, while m is
  // left out and stays empty. RecordID 1 in the result shows that the refused loads above used up
  // no number.
  subset.U8(kTypeInteger).U16(4).U8(0).U8(1).Text("S").U8(kTypeInteger).U16(4).U8(0).U8(1).Text("N");
  subset.U8(1).U32(42).U8(1).U32(5);
  Load(*c, subset.b, 0);
  EXPECT_EQ(Rows(*c), (std::vector<std::string>{"5|42||1"}));
  std::vector<uint16_t> progress;
  // The plus sign turns the lambda into a plain function pointer, which works only while it
  // captures nothing. The vector therefore travels as the data pointer beside it.
  c->ProgressCallback = {reinterpret_cast<void*>(+[](void* d, uint16_t p) {
                           static_cast<std::vector<uint16_t>*>(d)->push_back(p);
                         }),
                         &progress};
  // The percentages are the share of the 44 header bytes read, rounded down: 32 of 44 is 72, 38 of
  // 44 is 86, and 44 of 44 is 100.
  Load(*c, Header().b, 0);
  c->LoadFromStream(nullptr, 0, 0, false, false);
  EXPECT_EQ(progress, (std::vector<uint16_t>{72, 86, 100, 100})) << "after each descriptor, then 100";
}

TEST_F(TableStreams, EveryTruncationAndEveryByteChangeLoadsOrRaises) {
  MakeItems("source");
  MakeItems("target");
  auto source = OpenCursor(*db.Db, "source");
  AppendItem(*source, 1, std::string("a"), "one");
  AppendItem(*source, 2, std::monostate{}, "");
  AppendItem(*source, 3, std::string("ccc"), "three");
  auto target = OpenCursor(*db.Db, "target", true);
  for (uint8_t mode : {0, 1}) {
    const std::vector<uint8_t> block = Save(*source, mode);
    for (size_t length = 0; length < block.size(); ++length) {
      // The cut block gets a buffer of its own that ends where the data ends, so under ASan a read
      // beyond the end is reported. Inside the full block it would go unnoticed.
      const std::vector<uint8_t> cut(block.begin(), block.begin() + length);
      const uint16_t code = CodeOf([&] { Load(*target, cut, 0); });
      // Code 0 is a proper outcome too: a mode 0 block cut right after the header or after a whole
      // record is simply a shorter valid block.
      EXPECT_TRUE(code == 0 || code == OSTRAK_LOADSTREAMERROR) << "mode " << int(mode) << " length " << length;
    }
    for (size_t at = 0; at < block.size(); ++at) {
      // The masks flip the lowest bit, the highest bit and all bits of a byte, which turns flags,
      // types and lengths into slightly wrong as well as very large values.
      for (uint8_t x : {0x01, 0x80, 0xFF}) {
        std::vector<uint8_t> changed = block;
        changed[at] ^= x;
        try {
          // Blocks saved in mode 1 are loaded as mode 0 as well, so their prefixes are read as
          // values. A change may still load, so no result is demanded, but an exception other than
          // EOstrakEngineError fails the test.
          Load(*target, changed, 0);
        } catch (const EOstrakEngineError&) {
        }
      }
    }
  }
}

TEST_F(TableStreams, ModeTwoAppliesChangesAndAsksAboutFailures) {
  MakeItems("items");
  auto c = OpenCursor(*db.Db, "items");
  for (int64_t n = 1; n <= 4; ++n) AppendItem(*c, n, std::string("r") + std::to_string(n), "m" + std::to_string(n));
  std::vector<uint8_t> r(c->GetRecordSize());
  // Reads the slot into the shared buffer r, so r holds that record afterwards. The hash is taken
  // when the block is built and describes the record before the load changes it.
  const auto hashOf = [&](uint32_t n) {
    CoreOf(*c).ReadRecordInto(n, r.data());
    std::array<uint8_t, 16> h{};
    TOstrakCursor::GetRecordHash(r.data(), h.data());
    return h;
  };
  const auto change = [&](Bytes& b, uint32_t number, uint32_t id, const std::array<uint8_t, 16>& hash,
                          uint8_t status, int64_t n, const std::string& s, const std::string& memo) {
    b.U32(number).U32(id).Raw(hash.data(), 16).U8(status);
    // s may have at most 4 characters. The subtraction is unsigned, so a longer text would ask for
    // a huge run of zeros.
    b.U8(1).U32(static_cast<uint32_t>(n)).U8(1).Text(s).Zeros(4 - s.size());
    b.U8(1).U32(static_cast<uint32_t>(memo.size())).Text(memo);
  };
  struct Call {
    uint32_t Number;
    uint8_t Kind;
    bool ValuesRead;
    uint16_t Code;
  };
  // Answers are used up in the order of the calls, and a call beyond the list is answered with 0,
  // which raises. An unexpected failure therefore ends the load instead of being passed over.
  struct Handler {
    std::vector<Call> Calls;
    std::vector<uint8_t> Answers;
  } handler;
  c->SetRecordErrorCallback({reinterpret_cast<void*>(+[](void* data, uint32_t number, uint16_t, uint8_t*, uint8_t*,
                                                         const std::exception& e, uint8_t kind, bool read,
                                                         uint8_t& action) {
                               auto& h = *static_cast<Handler*>(data);
                               const auto* engineError = dynamic_cast<const EOstrakEngineError*>(&e);
                               // The call is recorded first, so the size of Calls is also the
                               // number of this call and picks its answer. Code 0 marks an
                               // exception that is not an engine error.
                               h.Calls.push_back({number, kind, read, engineError ? engineError->ErrorCode : uint16_t{0}});
                               action = h.Calls.size() <= h.Answers.size() ? h.Answers[h.Calls.size() - 1] : 0;
                             }),
                             &handler});
  const std::array<uint8_t, 16> none{};
  // One flipped bit makes this hash differ from the one stored in slot 4, as if the record had
  // been changed in the table after the copy was made.
  std::array<uint8_t, 16> stale = hashOf(4);
  stale[0] ^= 1;
  Bytes block = Header();
  // Number 0 marks a record the table does not have yet. Its RecordID 77 is not kept: the record
  // is appended and gets 5, as the expected rows show.
  change(block, 0, 77, none, 3, 5, "new", "m5");         // appended in the copy
  change(block, 2, 2, hashOf(2), 1, 0, "", "");          // deleted in the copy
  change(block, 3, 3, hashOf(3), 3, 33, "chg", "m33");   // changed in the copy
  change(block, 0, 0, none, 1, 0, "", "");               // appended and deleted there
  change(block, 9, 9, none, 3, 99, "out", "");           // past the table
  change(block, 2, 2, hashOf(2), 3, 22, "gone", "");     // a slot deleted above
  change(block, 4, 4, stale, 1, 0, "", "");              // changed here since
  // Action 3 skips the change and 2 tries it again. Record 9 is skipped, record 2 is tried again,
  // fails once more and is skipped, and record 4 is skipped: four calls for three failing changes.
  handler.Answers = {3, 2, 3, 3};
  Load(*c, block.b, 2);
  EXPECT_EQ(Rows(*c), (std::vector<std::string>{"1|r1|m1|1", "33|chg|m33|3", "4|r4|m4|4", "5|new|m5|5"}));
  ASSERT_EQ(handler.Calls.size(), 4u);
  EXPECT_EQ(handler.Calls[0].Number, 9u);
  EXPECT_EQ(handler.Calls[0].Code, OSTRAK_KEYORRECDELETED);
  EXPECT_EQ(handler.Calls[1].Number, 2u);
  EXPECT_EQ(handler.Calls[1].Kind, 1);
  EXPECT_FALSE(handler.Calls[1].ValuesRead);
  EXPECT_TRUE(handler.Calls[2].ValuesRead) << "the retry";
  EXPECT_EQ(handler.Calls[3].Number, 4u);
  EXPECT_EQ(handler.Calls[3].Kind, 2);
  EXPECT_EQ(handler.Calls[3].Code, OSTRAK_KEYORRECDELETED);
  EXPECT_EQ(c->IndexNumber(), 0) << "the index is back";

  // Action 0 raises again, action 1 aborts silently, no callback raises.
  Bytes bad = Header();
  change(bad, 9, 9, none, 3, 99, "out", "");
  // Assigning the handler anew also empties Calls, so the first answer is used again. Without that
  // the next failure would be call 5 and get the default 0.
  handler = {{}, {0}};
  EXPECT_EQ(CodeOf([&] { Load(*c, bad.b, 2); }), OSTRAK_KEYORRECDELETED);
  handler = {{}, {1}};
  EXPECT_THROW(Load(*c, bad.b, 2), platform::ESilentAbort);
  c->SetRecordErrorCallback({});
  EXPECT_EQ(CodeOf([&] { Load(*c, bad.b, 2); }), OSTRAK_KEYORRECDELETED);
  uint8_t action = 9;
  // With no callback set the action must be overwritten with 0. The 9 put in before shows that it
  // really is written.
  c->DoRecordError(1, r.data(), r.data(), std::runtime_error("x"), 0, false, action);
  EXPECT_EQ(action, 0);
  EXPECT_EQ(c->GetTableRecordCount(), 4u);
}

TEST_F(TableStreams, TheOutputGrowsGeometrically) {
  TableShape tableShape;
  tableShape.Fields = {{"n", kTypeInteger}, {"s", kTypeString, 200}};
  CreateTestTable(*db.Db, "wide", tableShape);
  auto c = OpenCursor(*db.Db, "wide", true);
  for (int64_t n = 0; n < 2000; ++n) AppendValues(*c, {n, std::string(150, 'w')});
  const std::vector<uint8_t> block = Save(*c, 0);
  // A record takes 1 + 4 bytes for n and 1 + 201 for s, so 2000 of them come to 414000 bytes. That
  // is above the 262144 asked for here and allows 414000 / 65536 + 1 = 7 growths below.
  EXPECT_GT(block.size(), 4u * 65536);
  EXPECT_LE(c->GetStreamGrowths(), block.size() / 65536 + 1);
  EXPECT_EQ(block.capacity(), block.size()) << "trimmed to its size";
}

TEST_F(TableStreams, AWorkingCopyIsReloadedFromItsSource) {
  TableShape tableShape;
  tableShape.Fields = {{"id", kTypeInteger, 0, 29}, {"s", kTypeString, 10}};
  CreateTestTable(*db.Db, "src", tableShape);
  CreateTestTable(*db.Db, "copy", tableShape);
  auto source = OpenCursor(*db.Db, "src");
  for (const char* s : {"a", "b", "c"}) AppendValues(*source, {std::monostate{}, std::string(s)});
  GoToPhysical(*source, 2);
  std::vector<uint8_t> second(source->CurrentRecord(), source->CurrentRecord() + source->GetRecordSize());
  // Deleting the middle record leaves a hole at physical number 2. The copy must keep the numbers
  // 1 and 3 and not close up, which the comparison of physical numbers below checks.
  source->DeleteRecord(second.data(), true);
  source->SetLastAutoIncValue(40);
  {
    auto copy = OpenCursor(*db.Db, "copy", true);
    // This record is not in the source, so it has to be gone after the reload; if it stayed, the
    // walk through the copy would not match.
    AppendValues(*copy, {std::monostate{}, std::string("stale")});
    copy->SourceCopy = true;
    // The source takes over the copy, which stays open past the end of this block.
    CoreOf(*source).CopyCursor = std::move(copy);
  }
  CoreOf(*source).SelectIndex(0);
  PartsOf(*source).view.RebuildRangeAndFilter();
  source->ReloadFromSource();
  TOstrakCursor& copy = *CoreOf(*source).CopyCursor;
  EXPECT_TRUE(copy.SourceCopy);
  EXPECT_EQ(copy.GetLastAutoIncValue(), 40u);
  std::vector<uint8_t> a(source->GetRecordSize()), b(copy.GetRecordSize());
  source->SetToBegin();
  // Both cursors are put on index 0 with a fresh view, so their records can be compared in step.
  CoreOf(copy).SelectIndex(0);
  PartsOf(copy).view.RebuildRangeAndFilter();
  copy.SetToBegin();
  uint32_t count = 0;
  while (source->GetNextRecord(a.data()) == 0) {
    ASSERT_EQ(copy.GetNextRecord(b.data()), 0);
    // The first 5 bytes of the buffers are left out of the comparison; the physical number is
    // checked separately below.
    EXPECT_EQ(std::memcmp(a.data() + 5, b.data() + 5, a.size() - 5), 0) << "RecordID, hash and values";
    EXPECT_EQ(TOstrakCursor::GetRecordPhysicalNo(b.data()), TOstrakCursor::GetRecordPhysicalNo(a.data()));
    ++count;
  }
  EXPECT_EQ(count, 2u);
  EXPECT_NE(copy.GetNextRecord(b.data()), 0);

  // The flag is set again when the reload fails (a shared copy cannot be
  // emptied).
  CoreOf(*source).CopyCursor.reset();
  auto shared = OpenCursor(*db.Db, "copy");
  shared->SourceCopy = true;
  CoreOf(*source).CopyCursor = std::move(shared);
  EXPECT_EQ(CodeOf([&] { source->ReloadFromSource(); }), OSTRAK_NEEDEXCLACCESS);
  EXPECT_TRUE(CoreOf(*source).CopyCursor->SourceCopy);
}

}  // namespace
}  // namespace ostrak::testing
