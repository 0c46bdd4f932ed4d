// BLOB streams over a table's memo field: reads and writes in the edit
// buffer, sizes, what a post or a cancel leaves stored, and positions
// outside the engine's 32-bit range.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "tests/dbengine/components/DataSetTestSupport.h"

namespace {

using namespace ostraktb;
using datalayer::TStream;
using ktest::DatabaseErrorOf;

// Opens streams on the memo field `note` of girifree and compares what the open edit shows with
// what the table stores. SetUp gives the row with idx 1 a known text, Stream works on the open
// `table`, and StoredNote reads the same row through a second table object, so the two views can
// differ until Post. Tests that post or cancel release their stream first.
class BlobStream : public ktest::DataSetTest {
 protected:
  void SetUp() override {
    // The UPDATE runs before Open, so the table starts out on the new text. The field belongs to
    // `table`.
    MakeGiri(2);
    Sql("UPDATE girifree SET note = 'stored note' WHERE idx = 1");
    table = Table("girifree");
    table->Open();
    note = table->FieldByName("note");
  }

  std::unique_ptr<TStream> Stream(datalayer::TBlobStreamMode mode) { return table->CreateBlobStream(note, mode); }

  static std::string ReadAll(TStream& stream) {
    // Size only sets the room. The text is then cut to what Read returned, so a short read shows
    // up as a shorter string.
    std::string text(static_cast<size_t>(stream.Size()), '\0');
    stream.SetPosition(0);
    text.resize(static_cast<size_t>(stream.Read(text.data(), static_cast<int64_t>(text.size()))));
    return text;
  }

  std::string StoredNote() {
    auto check = Table("girifree");
    check->Open();  // primary order: idx 1 first
    return ReadAll(*check->CreateBlobStream(check->FieldByName("note"), datalayer::bmRead));
  }

  std::unique_ptr<TOstrakTable> table;
  datalayer::TField* note = nullptr;
};

TEST_F(BlobStream, WritingNeedsAnEditAndReadingDoesNot) {
  EXPECT_EQ(DatabaseErrorOf([&] { Stream(datalayer::bmReadWrite); }), "Dataset not in edit or insert mode");
  EXPECT_EQ(DatabaseErrorOf([&] { Stream(datalayer::bmWrite); }), "Dataset not in edit or insert mode");
  auto stream = Stream(datalayer::bmRead);
  EXPECT_EQ(ReadAll(*stream), "stored note");
  // Writing to a read stream takes 0 bytes and raises nothing.
  EXPECT_EQ(stream->Write("x", 1), 0);
  stream.reset();
  EXPECT_EQ(table->State(), datalayer::dsBrowse);
  note->SetReadOnly(true);
  // Edit comes first, so that the mode error can't hide the read-only one.
  table->Edit();
  EXPECT_EQ(DatabaseErrorOf([&] { Stream(datalayer::bmWrite); }), "Field 'note' cannot be modified");
}

TEST_F(BlobStream, WritesSizesAndSeeksInTheEditBuffer) {
  table->Edit();
  auto stream = Stream(datalayer::bmWrite);  // empties the BLOB at once
  EXPECT_EQ(stream->Size(), 0);
  EXPECT_EQ(stream->Write("0123456789", 10), 10);
  EXPECT_EQ(stream->Seek(0, datalayer::soEnd), 10);
  EXPECT_EQ(ReadAll(*stream), "0123456789");
  stream->SetSize(4);
  EXPECT_EQ(ReadAll(*stream), "0123");
  // Growing from 4 to 20 bytes fills the 16 new ones with zeros.
  stream->SetSize(20);
  EXPECT_EQ(ReadAll(*stream), std::string("0123") + std::string(16, '\0'));
  // 20 - 6 = 14, then 14 + 2 = 16.
  EXPECT_EQ(stream->Seek(-6, datalayer::soEnd), 14);
  EXPECT_EQ(stream->Seek(2, datalayer::soCurrent), 16);
  stream.reset();
  table->Post();
  EXPECT_EQ(StoredNote(), std::string("0123") + std::string(16, '\0'));
}

TEST_F(BlobStream, ACancelledWriteLeavesTheStoredBlob) {
  table->Edit();
  {
    auto stream = Stream(datalayer::bmWrite);
    stream->Write("replaced", 8);
  }
  EXPECT_EQ(note->AsString(), "replaced");  // the edit buffer sees it
  table->Cancel();
  EXPECT_EQ(note->AsString(), "stored note");
  EXPECT_EQ(StoredNote(), "stored note");
}

TEST_F(BlobStream, PositionsOutsideTheEnginesRangeRaise10029AndChangeNothing) {
  table->Edit();
  auto stream = Stream(datalayer::bmReadWrite);
  char byte = 0;
  // Cut to 32 bits, 1 << 32 would become 0 and look like a valid start, so the check must see all
  // 64 bits.
  const int64_t positions[] = {-1, std::numeric_limits<int32_t>::max() + int64_t{1}, int64_t{1} << 32,
                               std::numeric_limits<int64_t>::max()};
  for (const int64_t position : positions) {
    SCOPED_TRACE(position);
    EXPECT_EQ(stream->Seek(position, datalayer::soBeginning), position);  // a seek stores anything
    EXPECT_EQ(DatabaseErrorOf([&] { stream->Write("x", 1); }), "engine 10029");
    EXPECT_EQ(DatabaseErrorOf([&] { stream->Read(&byte, 1); }), "engine 10029");
  }
  EXPECT_EQ(DatabaseErrorOf([&] { stream->SetSize(-1); }), "engine 10029");
  EXPECT_EQ(DatabaseErrorOf([&] { stream->SetSize(int64_t{1} << 32); }), "engine 10029");
  // Seeking past the ends of the 64-bit range stays at the end.
  stream->Seek(std::numeric_limits<int64_t>::max(), datalayer::soBeginning);
  EXPECT_EQ(stream->Seek(10, datalayer::soCurrent), std::numeric_limits<int64_t>::max());
  // bmReadWrite keeps the old text, so finding it whole shows that no refused call changed it.
  EXPECT_EQ(ReadAll(*stream), "stored note");
  stream.reset();
  table->Post();
  EXPECT_EQ(StoredNote(), "stored note");
}

}  // namespace
