// The dataset beside other writers: an edit refused because another session
// or process changed or deleted the record shows the record as it is now and
// lets the next edit through; a change of another writer that the dataset's
// own delete, edit, post or append finds is told to its observers, which
// then show the table as it is; a bookmark of a record another writer deleted
// raises instead of landing on a neighbour; a Locate that finds nothing
// leaves no deleted record on show; walks and a detail grid under the
// default change detection show what other writers committed before them,
// without a Refresh; a rollback shows the rows as they were before the
// transaction, without a Refresh, and never posts an edit left open across
// it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/dbengine/components/DataSetTestSupport.h"

namespace {

using namespace ostraktb;
using ktest::DatabaseErrorOf;

constexpr char kChanged[] = "engine 8708";

// What an observer shows that follows the dataset's view-change notices
// alone, as the grids do: rows kept by the notices, read again where they
// may hold something else.
class NoticeMirror : public datalayer::TDataLink {
 public:
  // Reads the rows not known (all of them after a whole-view notice).
  std::vector<std::string> Rows() {
    datalayer::TDataSet& ds = *DataSet();
    do {
      toldWhileReading_ = false;
      if (whole_) {
        rows_.assign(static_cast<size_t>(ds.RecordCount()), kUnknown);
        whole_ = false;
      }
      for (size_t i = 0; i < rows_.size() && !toldWhileReading_; ++i) {
        if (rows_[i] != kUnknown) continue;
        datalayer::TRowWindow window(ds);
        if (ds.ReadRows(datalayer::TRowStart::AtRecNo(static_cast<int32_t>(i) + 1), 1, window) != 1) {
          rows_[i] = "missing";
          continue;
        }
        datalayer::TRowView view(ds, window.Row(0));
        rows_[i] = ds.FieldByName("idx")->AsString() + " " + ds.FieldByName("tempo")->AsString();
      }
    } while (toldWhileReading_);
    return rows_;
  }
  int wholeTold = 0;

 protected:
  void ViewChanged(const datalayer::TViewChange& change) override {
    toldWhileReading_ = true;
    const auto at = [&](int32_t row) { return rows_.begin() + std::clamp<int32_t>(row, 0, rows_.size()); };
    switch (change.Kind) {
      case datalayer::TViewChangeKind::Inserted:
        rows_.insert(at(change.Row), kUnknown);
        break;
      case datalayer::TViewChangeKind::Deleted:
        if (change.Row >= 0 && change.Row < static_cast<int32_t>(rows_.size())) rows_.erase(at(change.Row));
        break;
      case datalayer::TViewChangeKind::Changed: {
        const int32_t first = std::min(change.Row, change.To), last = std::max(change.Row, change.To);
        for (int32_t r = first; r <= last && r < static_cast<int32_t>(rows_.size()); ++r) rows_[r] = kUnknown;
        break;
      }
      case datalayer::TViewChangeKind::Whole:
        ++wholeTold;
        whole_ = true;
        break;
    }
  }

 private:
  static constexpr const char* kUnknown = "?";
  std::vector<std::string> rows_;
  bool whole_ = true;
  bool toldWhileReading_ = false;
};

// Who writes beside the dataset under test.
enum class Writer { Session, Process };

class DataSetForeignChanges : public ktest::DataSetTest {
 protected:
  DataSetForeignChanges() {
    MakeGiri(5);
    TOstrakSession* other = MakeSession("Other");
    otherDb_ = MakeDatabase(other, "KorvexOther", folder_.Path());
  }

  // Runs `sql` as another session of this process or as another process
  // with an engine of its own (which writes the folder's files itself, also
  // while a server serves them to this one).
  void Write(Writer writer, const std::string& sql) {
    if (writer == Writer::Session)
      otherDb_->Execute(sql);
    else
      SqlInOtherProcess(sql);
  }

  // The stored row of lap `idx` as "tempo cognome", read through SQL.
  std::string Stored(int idx) {
    auto q = Query("SELECT tempo, cognome FROM girifree WHERE idx = " + std::to_string(idx));
    q->Open();
    if (q->Eof()) return "gone";
    return q->FieldByName("tempo")->AsString() + " " + q->FieldByName("cognome")->AsString();
  }

  static std::string Shown(TOstrakDataSet& t) {
    return t.FieldByName("tempo")->AsString() + " " + t.FieldByName("cognome")->AsString();
  }

  // The lap table open, and an observer following its notices.
  struct Watched {
    explicit Watched(std::unique_ptr<TOstrakTable> table) : t(std::move(table)) {
      t->Open();
      source.SetDataSet(t.get());
      mirror.SetDataSource(&source);
    }
    ~Watched() { source.SetDataSet(nullptr); }
    std::unique_ptr<TOstrakTable> t;
    datalayer::TDataSource source{nullptr};
    NoticeMirror mirror;
  };

  // The table as a fresh cursor walks it, as "idx tempo" rows.
  std::vector<std::string> TableNow() {
    auto fresh = Table("girifree");
    fresh->Open();
    std::vector<std::string> rows;
    for (fresh->First(); !fresh->Eof(); fresh->Next())
      rows.push_back(fresh->FieldByName("idx")->AsString() + " " + fresh->FieldByName("tempo")->AsString());
    return rows;
  }

  static std::vector<int> Idxs(TOstrakDataSet& t) {
    std::vector<int> seen;
    for (t.First(); !t.Eof(); t.Next()) seen.push_back(t.FieldByName("idx")->AsInteger());
    return seen;
  }

  TOstrakDatabase* otherDb_ = nullptr;
};

// ------------------------------------------------------------ edits

struct EditCase {
  const char* Name;
  Writer By;
  bool Strict;
  const char* Index;
  const char* Sql;
  int ShownAfter;  // the lap shown once the edit was refused
  int Count;       // RecordCount then
};

void PrintTo(const EditCase& c, std::ostream* os) { *os << c.Name; }

class DataSetRefusedEdit : public DataSetForeignChanges, public ::testing::WithParamInterface<EditCase> {};

TEST_P(DataSetRefusedEdit, ShowsTheFreshRecordAndTheNextEditGoesThrough) {
  const EditCase& c = GetParam();
  session_->SetStrictChangeDetection(c.Strict);
  auto t = Table("girifree", c.Index);
  t->Open();
  ASSERT_TRUE(t->Locate("idx", 3, {}));
  Write(c.By, c.Sql);

  EXPECT_EQ(DatabaseErrorOf([&] { t->Edit(); }), kChanged);
  EXPECT_EQ(t->State(), datalayer::dsBrowse);
  EXPECT_EQ(t->FieldByName("idx")->AsInteger(), c.ShownAfter);
  EXPECT_EQ(Shown(*t), Stored(c.ShownAfter)) << "the refused edit left the stale copy";
  EXPECT_EQ(t->RecordCount(), c.Count);

  // The next edit works on the fresh record and keeps the other writer's
  // change.
  const std::string before = Stored(c.ShownAfter);
  t->Edit();
  EXPECT_EQ(t->FieldByName("tempo")->OldValue().AsString() + " " + t->FieldByName("cognome")->OldValue().AsString(),
            before);
  t->FieldByName("nome")->SetAsString("Luigi");
  t->Post();
  EXPECT_EQ(Stored(c.ShownAfter), before);
  auto check = Query("SELECT nome FROM girifree WHERE idx = " + std::to_string(c.ShownAfter));
  check->Open();
  EXPECT_EQ(check->FieldByName("nome")->AsString(), "Luigi");
}

// On indice2 (tempo, transp) a new tempo moves the record to the end.
INSTANTIATE_TEST_SUITE_P(
    Writers, DataSetRefusedEdit,
    ::testing::Values(
        EditCase{"FieldBySession", Writer::Session, false, "", "UPDATE girifree SET tempo = 99 WHERE idx = 3", 3, 5},
        EditCase{"FieldBySessionStrict", Writer::Session, true, "",
                 "UPDATE girifree SET cognome = 'Gialli' WHERE idx = 3", 3, 5},
        EditCase{"FieldByProcess", Writer::Process, false, "", "UPDATE girifree SET tempo = 98 WHERE idx = 3", 3, 5},
        EditCase{"FieldByProcessStrict", Writer::Process, true, "", "UPDATE girifree SET tempo = 97 WHERE idx = 3", 3,
                 5},
        EditCase{"DeletedBySession", Writer::Session, false, "", "DELETE FROM girifree WHERE idx = 3", 4, 4},
        EditCase{"DeletedByProcessStrict", Writer::Process, true, "", "DELETE FROM girifree WHERE idx = 3", 4, 4},
        EditCase{"KeyBySession", Writer::Session, false, "indice2", "UPDATE girifree SET tempo = 39999 WHERE idx = 3",
                 4, 5}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(DataSetForeignChanges, OnEditErrorRetryEditsTheFreshRecord) {
  auto t = Table("girifree");
  t->Open();
  ASSERT_TRUE(t->Locate("idx", 2, {}));
  Write(Writer::Session, "UPDATE girifree SET tempo = 77 WHERE idx = 2");
  int asked = 0;
  t->OnEditError = [&](datalayer::TDataSet*, platform::EDatabaseError&, datalayer::TDataAction& action) {
    ++asked;
    action = asked == 1 ? datalayer::daRetry : datalayer::daFail;
  };
  t->Edit();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(t->State(), datalayer::dsEdit);
  EXPECT_EQ(t->FieldByName("idx")->AsInteger(), 2);
  EXPECT_EQ(t->FieldByName("tempo")->AsInteger(), 77);
  t->Cancel();
}

// ------------------------------------------------------------ own writes


// ...OtherPost: the other writer's change comes between the edit (the
// append) and its post.
enum class OwnWrite { Delete, EditPost, EditOtherPost, Append, AppendOtherPost };
enum class OtherChange { DeleteAndInsert, ValuesOnly };

using OwnWriteCase = std::tuple<OwnWrite, OtherChange, bool /*strict*/>;

std::string NameOf(const OwnWriteCase& c) {
  static const char* const own[] = {"Delete", "EditPost", "EditOtherPost", "Append", "AppendOtherPost"};
  return std::string(own[static_cast<int>(std::get<0>(c))]) +
         (std::get<1>(c) == OtherChange::DeleteAndInsert ? "AfterDeleteAndInsert" : "AfterValues") +
         (std::get<2>(c) ? "Strict" : "");
}

class DataSetOwnWriteAfterOthers : public DataSetForeignChanges, public ::testing::WithParamInterface<OwnWriteCase> {};

// Another writer's commit is found by the lock of the dataset's own write
// (or of the edit before it), the cursor standing on the dataset's record
// already: the dataset tells its observers that the whole view changed, not
// only the row of its own write.
TEST_P(DataSetOwnWriteAfterOthers, ObserversShowTheTableAsItIs) {
  const auto [own, other, strict] = GetParam();
  // Half the cases the other writer is another session, half another process.
  const Writer by = (static_cast<int>(own) + static_cast<int>(other) + strict) % 2 == 0 ? Writer::Session
                                                                                       : Writer::Process;
  session_->SetStrictChangeDetection(strict);
  Watched w(Table("girifree"));
  TOstrakTable* t = w.t.get();
  NoticeMirror& mirror = w.mirror;
  ASSERT_EQ(mirror.Rows(), TableNow());
  ASSERT_TRUE(t->Locate("idx", 3, {}));

  const auto otherWrites = [&] {
    if (other == OtherChange::DeleteAndInsert) {
      Write(by, "DELETE FROM girifree WHERE idx = 5");
      Write(by, "INSERT INTO girifree (transp, tempo) VALUES (104, 20000)");
    } else {
      Write(by, "UPDATE girifree SET tempo = 1 WHERE idx = 5");
    }
  };
  const bool betweenEditAndPost = own == OwnWrite::EditOtherPost || own == OwnWrite::AppendOtherPost;
  if (!betweenEditAndPost) otherWrites();
  mirror.wholeTold = 0;
  switch (own) {
    case OwnWrite::Delete:
      t->Delete();
      break;
    case OwnWrite::EditPost:
    case OwnWrite::EditOtherPost:
      t->Edit();
      if (betweenEditAndPost) otherWrites();
      t->FieldByName("tempo")->SetAsInteger(29999);
      t->Post();
      break;
    case OwnWrite::Append:
    case OwnWrite::AppendOtherPost:
      t->Append();
      if (betweenEditAndPost) otherWrites();
      t->FieldByName("transp")->SetAsInteger(105);
      t->FieldByName("tempo")->SetAsInteger(20001);
      t->Post();
      break;
  }
  EXPECT_GE(mirror.wholeTold, 1) << "only the dataset's own row was told";
  EXPECT_EQ(mirror.Rows(), TableNow());
}

INSTANTIATE_TEST_SUITE_P(Writers, DataSetOwnWriteAfterOthers,
                         ::testing::Combine(::testing::Values(OwnWrite::Delete, OwnWrite::EditPost,
                                                              OwnWrite::EditOtherPost, OwnWrite::Append,
                                                              OwnWrite::AppendOtherPost),
                                            ::testing::Values(OtherChange::DeleteAndInsert, OtherChange::ValuesOnly),
                                            ::testing::Bool()),
                         [](const auto& info) { return NameOf(info.param); });

// A move that meets another writer's change tells the whole view, also
// through a server: its cursor marks the reply of a step, a run of records
// or a search that met it.
TEST_F(DataSetForeignChanges, AMoveThatMeetsAnotherWritersChangeTellsTheWholeView) {
  session_->SetStrictChangeDetection(true);
  struct Move {
    const char* Name;
    std::function<void(TOstrakDataSet&)> Go;
  };
  const Move moves[] = {
      {"next", [](TOstrakDataSet& t) { t.Next(); }},
      {"first", [](TOstrakDataSet& t) { t.First(); }},
      {"locate", [](TOstrakDataSet& t) { t.Locate("idx", 2, {}); }},
  };
  int lap = 0;
  for (const Move& move : moves) {
    SCOPED_TRACE(move.Name);
    Watched w(Table("girifree"));
    ASSERT_EQ(w.mirror.Rows(), TableNow());
    Write(Writer::Session, "UPDATE girifree SET tempo = " + std::to_string(++lap) + " WHERE idx = 5");
    w.mirror.wholeTold = 0;
    move.Go(*w.t);
    EXPECT_EQ(w.mirror.wholeTold, 1);
    EXPECT_EQ(w.mirror.Rows(), TableNow());
  }
}

// Another writer deletes a record above the dataset's; an observer's read or
// a search that finds nothing meets the change and tells the whole view, the
// dataset's record keeping the row number it was read with. Its own delete,
// or edit and post, is placed at the row its record has now.
TEST_F(DataSetForeignChanges, AnOwnWriteIsPlacedWhereItsRecordStandsNow) {
  session_->SetStrictChangeDetection(true);
  for (const bool byLocate : {false, true}) {
    for (const bool edit : {false, true}) {
      SCOPED_TRACE(std::string(byLocate ? "a search" : "a read") + (edit ? ", edit and post" : ", delete"));
      Sql("DELETE FROM girifree");
      for (int i = 1; i <= 5; ++i) AddLap(i);
      Watched w(Table("girifree"));
      TOstrakTable* t = w.t.get();
      NoticeMirror& mirror = w.mirror;
      const int first = Idxs(*t).front();
      ASSERT_TRUE(t->Locate("idx", first + 2, {}));
      ASSERT_EQ(mirror.Rows(), TableNow());
      Write(Writer::Session, "DELETE FROM girifree WHERE idx = " + std::to_string(first));
      if (byLocate) {
        EXPECT_FALSE(t->Locate("idx", 999, {}));
      } else {
        datalayer::TRowWindow window(*t);  // a grid painting rows it had not read
        t->ReadRows(datalayer::TRowStart::AtRecNo(1), 5, window);
      }
      EXPECT_EQ(mirror.Rows(), TableNow());
      if (edit) {
        t->Edit();
        t->FieldByName("tempo")->SetAsInteger(1);
        t->Post();
      } else {
        t->Delete();
      }
      EXPECT_EQ(mirror.Rows(), TableNow());
    }
  }
}

// A post shows the record as its write left it, without reading it again;
// another writer's commit right after the post, or between two posts, is
// in the next read: the dataset's record, a walk and an observer following
// the notices show the table as it is. On the tempo index the other
// writer's change moves the posted record; under a filter the post leaves
// the dataset on a neighbour.
TEST_F(DataSetForeignChanges, AnotherWritersCommitAfterAPostIsInTheNextRead) {
  struct Case {
    const char* Name;
    Writer By;
    bool Strict;
    bool Edit;      // the posts edit laps 2 and 4; else they append two laps
    bool Filtered;  // tempo < 30100: the appended laps (tempo 30101 on) stay out
  };
  const Case cases[] = {
      {"append, another session", Writer::Session, false, false, false},
      {"append, another process, strict", Writer::Process, true, false, false},
      {"edit, another session, strict", Writer::Session, true, true, false},
      {"edit, another process", Writer::Process, false, true, false},
      {"append under a filter, another session", Writer::Session, false, false, true},
  };
  // The laps as a fresh dataset on the tempo index shows them, "idx tempo".
  const auto open = [&](bool filtered) {
    auto t = Table("girifree", "indice2");
    t->Open();
    if (filtered) {
      t->SetFilterText("tempo < 30100");
      t->SetFiltered(true);
    }
    return t;
  };
  const auto rows = [](TOstrakDataSet& t) {
    std::vector<std::string> seen;
    for (t.First(); !t.Eof(); t.Next())
      seen.push_back(t.FieldByName("idx")->AsString() + " " + t.FieldByName("tempo")->AsString());
    return seen;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    session_->SetStrictChangeDetection(c.Strict);
    Sql("DELETE FROM girifree");
    for (int i = 1; i <= 5; ++i) AddLap(i);
    const int first = [&] {
      auto fresh = Table("girifree");
      fresh->Open();
      return Idxs(*fresh).front();
    }();
    Watched w(open(c.Filtered));  // a window of one record, as without a grid
    TOstrakTable* t = w.t.get();
    ASSERT_EQ(w.mirror.Rows(), rows(*open(c.Filtered)));
    int n = 0;
    const auto post = [&](int lap) {
      ++n;
      if (c.Edit) {
        ASSERT_TRUE(t->Locate("idx", first + lap - 1, {}));
        t->Edit();
        t->FieldByName("tempo")->SetAsInteger(30050 + n);
        t->Post();
        EXPECT_EQ(t->FieldByName("idx")->AsInteger(), first + lap - 1);
        EXPECT_EQ(t->FieldByName("tempo")->AsInteger(), 30050 + n);
        return;
      }
      t->Append();
      t->FieldByName("transp")->SetAsInteger(105);
      t->FieldByName("tempo")->SetAsInteger(30100 + n);
      t->Post();
      if (c.Filtered) {
        EXPECT_LT(t->FieldByName("tempo")->AsInteger(), 30100) << "a neighbour the filter shows";
      } else {
        EXPECT_EQ(t->FieldByName("idx")->AsInteger(), t->GetLastAutoIncValue());
        EXPECT_EQ(t->FieldByName("tempo")->AsInteger(), 30100 + n);
      }
    };
    post(2);
    const int posted = c.Edit ? first + 1 : t->GetLastAutoIncValue();
    // Right after the post: the posted lap moves to the top of the tempo
    // index (into the filter), and another lap comes.
    Write(c.By, "UPDATE girifree SET tempo = 1 WHERE idx = " + std::to_string(posted));
    Write(c.By, "INSERT INTO girifree (transp, tempo) VALUES (104, 2)");
    post(4);
    // Between the second post and the next read: the first lap goes.
    Write(c.By, "DELETE FROM girifree WHERE idx = " + std::to_string(first));
    const std::vector<std::string> now = rows(*open(c.Filtered));
    ASSERT_GE(now.size(), 2u);
    EXPECT_EQ(now.front(), std::to_string(posted) + " 1");
    EXPECT_EQ(w.mirror.Rows(), now);
    EXPECT_EQ(rows(*t), now);
    ASSERT_TRUE(t->Locate("idx", posted, {}));
    EXPECT_EQ(t->FieldByName("tempo")->AsInteger(), 1);
    EXPECT_FALSE(t->Locate("idx", first, {}));
  }
  session_->SetStrictChangeDetection(false);
}

// A locate on a field outside the view's index rates its condition on that
// field's index; a change met there (without strict detection, by a fetch
// of that index's pages) builds the view again on the view's own index (on
// the searched one its range held no record).
TEST_F(DataSetForeignChanges, ALocateMeetingAChangeKeepsTheRangeAndFilter) {
  // A server's cursor reads its client's first record without meeting the
  // insert, nor the delete later: its view is the one before both.
  if (ostrak::testing::RemoteRerunAsked()) GTEST_SKIP() << "the server's cursor meets neither change";
  auto t = Table("girifree", "indice2");
  t->Open();
  t->SetRangeStart();
  t->FieldByName("tempo")->SetAsInteger(30001);
  t->SetRangeEnd();
  t->FieldByName("tempo")->SetAsInteger(30004);
  t->ApplyRange();
  t->SetFilterText("transp <> 999");
  t->SetFiltered(true);
  Write(Writer::Process, "INSERT INTO girifree (transp, tempo) VALUES (101, 30002)");
  t->First();
  Write(Writer::Session, "DELETE FROM girifree WHERE idx = 4");
  EXPECT_FALSE(t->Locate("idx", 99, {}));
  EXPECT_EQ(t->RecordCount(), 4);
  EXPECT_EQ(Idxs(*t), (std::vector<int>{1, 6, 2, 3}));
}

// A filter of a date window and a transponder is answered from indice1's
// keys: under strict change detection, another writer's insert and its
// changes of a key field that take a record into or out of the filter,
// committed between two reads or two locates of the filtered dataset, are
// in the next one.
TEST_F(DataSetForeignChanges, AFilterOnAnIndexsKeysFollowsAnotherWriter) {
  session_->SetStrictChangeDetection(true);
  for (const Writer by : {Writer::Session, Writer::Process}) {
    SCOPED_TRACE(by == Writer::Session ? "another session" : "another process");
    Sql("DELETE FROM girifree");
    for (int i = 1; i <= 5; ++i) AddLap(i);
    auto t = Table("girifree");
    t->SetFilter("data >= '2026-05-01 10:01:00' AND data < '2026-05-01 10:06:00' AND transp = 101");
    t->SetFiltered(true);
    t->Open();
    const auto laps = [&] {
      std::vector<int> seen;
      for (t->First(); !t->Eof(); t->Next()) seen.push_back(t->FieldByName("tempo")->AsInteger() - 30000);
      return seen;
    };
    // Laps are told by tempo - 30000, which survives the delete's new idx.
    EXPECT_EQ(laps(), (std::vector<int>{1, 4}));
    Write(by, "INSERT INTO girifree (transp, tempo, data) VALUES (101, 30006, '2026-05-01 10:05:30')");
    Write(by, "UPDATE girifree SET transp = 100 WHERE tempo = 30004");
    Write(by, "UPDATE girifree SET transp = 101 WHERE tempo = 30002");
    EXPECT_EQ(laps(), (std::vector<int>{1, 2, 6}));
    ASSERT_TRUE(t->Locate("tempo", 30006, {}));
    EXPECT_FALSE(t->Locate("tempo", 30004, {}));
    Write(by, "UPDATE girifree SET nome = 'Luigi' WHERE tempo = 30006");
    ASSERT_TRUE(t->Locate("tempo", 30006, {}));
    EXPECT_EQ(t->FieldByName("nome")->AsString(), "Luigi");
    ASSERT_TRUE(t->Locate("tempo", 30001, {}));
    Write(by, "UPDATE girifree SET transp = 102 WHERE tempo = 30001");
    EXPECT_FALSE(t->Locate("tempo", 30001, {}));
    ASSERT_TRUE(t->Locate("tempo", 30002, {}));
    Write(by, "UPDATE girifree SET transp = 101, data = '2026-05-01 10:00:30' WHERE tempo = 30002");
    EXPECT_FALSE(t->Locate("tempo", 30002, {}));
    EXPECT_EQ(laps(), (std::vector<int>{6}));
  }
}

// A Locate reads its record and the window around it under one read
// bracket, which ends before the dataset tells its sources: a source's
// handler may write the table through another dataset, and another session's
// commit between two locates is in the second (under strict change
// detection, which a server's cursor needs to look).
TEST_F(DataSetForeignChanges, ALocatesObserversMayWriteAndItsNextLocateSeesOthers) {
  session_->SetStrictChangeDetection(true);
  auto t = Table("girifree");
  t->Open();
  auto writer = Table("girifree");
  writer->Open();
  datalayer::TDataSource source(nullptr);
  source.SetDataSet(t.get());
  int writes = 0;
  source.OnDataChange = [&](datalayer::TObject*, datalayer::TField* field) {
    if (field != nullptr || t->FieldByName("idx")->AsInteger() != 3) return;
    ASSERT_TRUE(writer->Locate("idx", 5, {}));
    writer->Edit();
    writer->FieldByName("tempo")->SetAsInteger(29000 + ++writes);
    writer->Post();
  };
  ASSERT_TRUE(t->Locate("idx", 3, {}));
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(Stored(5), "29001 rossi");
  ASSERT_TRUE(t->Locate("idx", 5, {}));
  EXPECT_EQ(Shown(*t), "29001 rossi");
  otherDb_->Execute("UPDATE girifree SET tempo = 28000 WHERE idx = 5");
  ASSERT_TRUE(t->Locate("idx", 2, {}));
  ASSERT_TRUE(t->Locate("idx", 5, {}));
  EXPECT_EQ(Shown(*t), "28000 rossi");
  source.SetDataSet(nullptr);
}

// A Locate that finds nothing leaves the dataset where it was, on a record
// the table holds: another writer deleted the record its own post had just
// left it on, and the search that met the delete shows what stands there
// now, not the deleted record.
TEST_F(DataSetForeignChanges, AFailedLocateLeavesNoDeletedRecordOnShow) {
  session_->SetStrictChangeDetection(true);
  for (const Writer by : {Writer::Session, Writer::Process}) {
    for (const bool append : {false, true}) {
      SCOPED_TRACE(std::string(by == Writer::Session ? "another session" : "another process") +
                   (append ? ", append" : ", edit"));
      auto t = Table("girifree");
      t->Open();
      if (append) {
        t->Append();
        t->FieldByName("transp")->SetAsInteger(105);
        t->FieldByName("tempo")->SetAsInteger(30300);
      } else {
        t->MoveBy(2);
        t->Edit();
        t->FieldByName("tempo")->SetAsInteger(30301);
      }
      t->Post();
      const int posted = t->FieldByName("idx")->AsInteger();
      Write(by, "DELETE FROM girifree WHERE idx = " + std::to_string(posted));
      EXPECT_FALSE(t->Locate("idx", 999, {}));
      ASSERT_FALSE(t->IsEmpty());
      const int shown = t->FieldByName("idx")->AsInteger();
      EXPECT_NE(shown, posted) << "the deleted record is on show";
      EXPECT_EQ(Shown(*t), Stored(shown));
      EXPECT_EQ(Idxs(*t).size(), TableNow().size());
    }
  }
  session_->SetStrictChangeDetection(false);
}

// ------------------------------------------------------------ walks

// The program runs the default change detection and walks without a
// Refresh: a walk from First to Eof, or from Last to Bof, shows every commit
// another session or process made before it started, its first record
// among them.
TEST_F(DataSetForeignChanges, ADefaultModeWalkSeesEveryCommitBeforeIt) {
  const auto walk = [](TOstrakDataSet& t, bool forward) {
    std::vector<std::string> seen;
    const auto note = [&] {
      seen.push_back(t.FieldByName("idx")->AsString() + " " + t.FieldByName("tempo")->AsString());
    };
    if (forward) {
      for (t.First(); !t.Eof(); t.Next()) note();
    } else {
      for (t.Last(); !t.Bof(); t.Prior()) note();
      std::reverse(seen.begin(), seen.end());
    }
    return seen;
  };
  for (const Writer by : {Writer::Session, Writer::Process}) {
    for (const bool forward : {true, false}) {
      SCOPED_TRACE(std::string(by == Writer::Session ? "another session" : "another process") +
                   (forward ? ", First to Eof" : ", Last to Bof"));
      Sql("DELETE FROM girifree");
      for (int i = 1; i <= 6; ++i) AddLap(i);
      auto t = Table("girifree");
      t->Open();
      // Each walk is made before the fresh one, which would bring this
      // process's table up to date.
      std::vector<std::string> seen = walk(*t, forward);
      ASSERT_EQ(seen, TableNow());
      const int first = t->FieldByName("idx")->AsInteger() - (forward ? 5 : 0);
      const auto lap = [&](int n) { return std::to_string(first + n - 1); };
      for (int round = 0; round < 2; ++round) {
        Write(by, "DELETE FROM girifree WHERE idx = " + lap(2 + round));
        Write(by, "INSERT INTO girifree (transp, tempo) VALUES (104, " +
                      std::to_string(30100 + round) + ")");
        Write(by, "UPDATE girifree SET tempo = " + std::to_string(29000 + round) +
                      " WHERE idx IN (" + lap(1) + ", " + lap(4) + ")");
        seen = walk(*t, forward);
        EXPECT_EQ(seen, TableNow()) << "round " << round;
      }
    }
  }
}

// A detail grid follows its master: after the master moves, it shows the
// detail rows as the table holds them, another writer's deletes and stores
// among them, without a Refresh.
TEST_F(DataSetForeignChanges, ADetailGridAfterItsMasterMovesShowsOtherWritersCommits) {
  // A remote dataset's window read takes no bracket on the server, whose
  // cursor meets another writer's commit at a cache miss only.
  if (ostrak::testing::RemoteRerunAsked()) GTEST_SKIP() << "the server's cursor takes no read bracket";
  MakeNomi({100, 101, 102});
  Sql("CREATE INDEX bytransp ON girifree (transp)");
  for (int i = 6; i <= 9; ++i) AddLap(i);
  for (const Writer by : {Writer::Session, Writer::Process}) {
    SCOPED_TRACE(by == Writer::Session ? "another session" : "another process");
    auto master = Table("nomi");
    master->Open();
    datalayer::TDataSource masterSource(nullptr);
    masterSource.SetDataSet(master.get());
    Watched detail(Table("girifree", "bytransp"));
    detail.t->SetMasterSource(&masterSource);
    detail.t->SetMasterFields("transp");
    // The detail rows of transponder `transp` as a fresh dataset walks them.
    const auto rowsOf = [&](int transp) {
      auto fresh = Table("girifree", "bytransp");
      fresh->Open();
      fresh->SetFilterText("transp = " + std::to_string(transp));
      fresh->SetFiltered(true);
      std::vector<std::string> rows;
      for (fresh->First(); !fresh->Eof(); fresh->Next())
        rows.push_back(fresh->FieldByName("idx")->AsString() + " " +
                       fresh->FieldByName("tempo")->AsString());
      return rows;
    };
    ASSERT_EQ(master->FieldByName("transp")->AsInteger(), 100);
    ASSERT_EQ(detail.mirror.Rows(), rowsOf(100));
    for (int transp : {101, 102}) {
      // Before the master moves to `transp`: one of its laps goes, one comes,
      // and one changes.
      auto q = Query("SELECT idx FROM girifree WHERE transp = " + std::to_string(transp));
      q->Open();
      const int gone = q->FieldByName("idx")->AsInteger();
      q->Next();
      const int changed = q->FieldByName("idx")->AsInteger();
      q->Close();
      Write(by, "DELETE FROM girifree WHERE idx = " + std::to_string(gone));
      Write(by,
            "INSERT INTO girifree (transp, tempo) VALUES (" + std::to_string(transp) + ", 30500)");
      Write(by, "UPDATE girifree SET tempo = 28000 WHERE idx = " + std::to_string(changed));
      master->Next();
      ASSERT_EQ(master->FieldByName("transp")->AsInteger(), transp);
      // What the grid and a walk show, before a fresh dataset brings this
      // process's table up to date.
      const std::vector<std::string> shown = detail.mirror.Rows();
      const std::vector<int> walked = Idxs(*detail.t);
      const std::vector<std::string> now = rowsOf(transp);
      EXPECT_EQ(shown, now) << transp;
      std::vector<int> idxs;
      for (const std::string& row : now) idxs.push_back(std::stoi(row));
      EXPECT_EQ(walked, idxs) << transp;
    }
    detail.t->SetMasterSource(nullptr);
    masterSource.SetDataSet(nullptr);
  }
}

// ------------------------------------------------------------ bookmarks

// A query's result walked row by row, as a print walks it (on a remote
// session its rows come read ahead, more at each request): another writer's
// commit between two steps leaves the rows as the statement selected them,
// as it does locally, and the next open shows the writer's rows.
TEST_F(DataSetForeignChanges, AResultWalkedRowByRowKeepsItsRowsAndTheNextOpenShowsTheWriters) {
  for (int i = 6; i <= 40; ++i) AddLap(i);
  const std::string sql = "SELECT idx, tempo FROM girifree WHERE tipo = 0 GROUP BY idx ORDER BY tempo DESC";
  const auto walk = [](TOstrakQuery& q, int steps) {
    std::vector<int> seen;
    for (; !q.Eof() && steps != 0; q.Next(), --steps) seen.push_back(q.FieldByName("idx")->AsInteger());
    return seen;
  };
  const struct Case {
    Writer By;
    int Deleted;
  } cases[] = {{Writer::Session, 5}, {Writer::Process, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.By == Writer::Session ? "another session" : "another process");
    auto fresh = Query(sql);
    fresh->Open();
    const std::vector<int> selected = walk(*fresh, -1);
    fresh->Close();
    auto q = Query(sql);
    q->Open();
    ASSERT_TRUE(q->ReadOnly()) << "a canned result";
    std::vector<int> seen = walk(*q, 10);
    Write(c.By, "INSERT INTO girifree (transp, tempo, data, tipo, nome, cognome) VALUES (100, 99990, "
                "'2026-05-02 10:00:00', 0, 'Mario', 'Rossi')");
    Write(c.By, "DELETE FROM girifree WHERE idx = " + std::to_string(c.Deleted));
    const std::vector<int> rest = walk(*q, -1);
    seen.insert(seen.end(), rest.begin(), rest.end());
    EXPECT_EQ(seen, selected);
    q->Close();
    q->Open();
    const std::vector<int> now = walk(*q, -1);
    ASSERT_FALSE(now.empty());
    EXPECT_GT(now.front(), *std::max_element(selected.begin(), selected.end())) << "the new lap, the slowest, first";
    std::vector<int> expected = selected;
    expected.erase(std::remove(expected.begin(), expected.end(), c.Deleted), expected.end());
    expected.insert(expected.begin(), now.front());
    EXPECT_EQ(now, expected);
  }
}

TEST_F(DataSetForeignChanges, ABookmarkOfARecordAnotherWriterDeletedRaises) {
  auto t = Table("girifree");
  t->Open();
  std::vector<datalayer::TBookmark> marks(6);
  for (int idx = 1; idx <= 5; ++idx) {
    ASSERT_TRUE(t->Locate("idx", idx, {}));
    marks[idx] = t->GetBookmark();
  }
  t->First();
  Write(Writer::Session, "DELETE FROM girifree WHERE idx = 3");
  Write(Writer::Process, "DELETE FROM girifree WHERE idx = 4");

  for (int gone : {3, 4}) {
    EXPECT_FALSE(t->BookmarkValid(marks[gone]));
    EXPECT_EQ(DatabaseErrorOf([&] { t->GotoBookmark(marks[gone]); }), kChanged) << gone;
    // The dataset stays where it was, and its next move starts there.
    EXPECT_EQ(t->FieldByName("idx")->AsInteger(), 1);
  }
  t->Next();
  EXPECT_EQ(t->FieldByName("idx")->AsInteger(), 2);
  t->GotoBookmark(marks[5]);
  EXPECT_EQ(t->FieldByName("idx")->AsInteger(), 5);
  EXPECT_EQ(Idxs(*t), (std::vector<int>{1, 2, 5}));
}

// ------------------------------------------------------------ refresh, then first

// Everything an observer of the dataset can see, in the order it sees it:
// the data events of a link, the view-change notices and the dataset's
// events, each with the record the dataset shows then.
class EventLog : public datalayer::TDataLink {
 public:
  explicit EventLog(TOstrakDataSet& t) : t_(t) {
    for (auto [event, name] : {std::pair{&t.BeforeRefresh, "before refresh"}, {&t.AfterRefresh, "after refresh"},
                               {&t.BeforeScroll, "before scroll"}, {&t.AfterScroll, "after scroll"}})
      *event = [this, name = std::string(name)](datalayer::TDataSet*) { Note(name); };
  }
  ~EventLog() override {
    for (auto* event : {&t_.BeforeRefresh, &t_.AfterRefresh, &t_.BeforeScroll, &t_.AfterScroll}) *event = nullptr;
  }
  std::vector<std::string> lines;

  // The record shown as "row idx tempo", with the edges the dataset stands at.
  static std::string Shown(TOstrakDataSet& t) {
    std::string at = t.IsEmpty() ? "empty"
                                 : std::to_string(t.RecNo()) + " " + t.FieldByName("idx")->AsString() + " " +
                                       t.FieldByName("tempo")->AsString();
    if (t.Bof()) at += " bof";
    if (t.Eof()) at += " eof";
    return at;
  }

 protected:
  void CheckBrowseMode() override { lines.push_back("check browse mode"); }
  void DataSetChanged() override { Note("changed"); }
  void DataSetScrolled(int distance) override { Note("scrolled " + std::to_string(distance)); }
  void ViewChanged(const datalayer::TViewChange& change) override {
    lines.push_back("view " + std::to_string(static_cast<int>(change.Kind)) + " cause " +
                    std::to_string(static_cast<int>(change.Cause)));
  }

 private:
  void Note(const std::string& what) { lines.push_back(what + ": " + Shown(t_)); }
  TOstrakDataSet& t_;
};

struct RefreshCase {
  const char* Name;
  Writer By;
  const char* Sql;      // run by the other writer between the grid's read and the refresh
  const char* Between;  // the record shown from the end of Refresh to First's start
  const char* After;    // the record shown after First
};

void PrintTo(const RefreshCase& c, std::ostream* os) { *os << c.Name; }

class DataSetRefreshThenFirst : public DataSetForeignChanges, public ::testing::WithParamInterface<RefreshCase> {};

// A grid refreshed on another writer's word does Refresh and then First.
// Between the two its observers see the record it stood on read again from
// the table as it is now (the next one when that is gone, at the row it has
// now), and the first record after: what a refresh that went to the first
// record at once, without reading the old record again, could not show.
TEST_P(DataSetRefreshThenFirst, ObserversSeeTheOldRecordAsItIsNowThenTheFirst) {
  const RefreshCase& c = GetParam();
  const std::string whole = "view " + std::to_string(static_cast<int>(datalayer::TViewChangeKind::Whole)) +
                            " cause " + std::to_string(static_cast<int>(datalayer::TViewChangeCause::Refresh));
  auto t = Table("girifree");
  t->Open();
  t->MoveBy(2);
  ASSERT_EQ(EventLog::Shown(*t), "3 3 30003");
  {
    // The grid's read leaves the cursor elsewhere: the refresh finds the
    // record it stood on by its bookmark.
    datalayer::TRowWindow window(*t);
    ASSERT_EQ(t->ReadRows(datalayer::TRowStart::AtRecNo(4), 2, window), 2);
  }
  if (*c.Sql != '\0') Write(c.By, c.Sql);
  datalayer::TDataSource source(nullptr);
  source.SetDataSet(t.get());
  EventLog log(*t);
  log.SetDataSource(&source);
  t->Refresh();
  t->First();
  const std::string between = c.Between, after = c.After;
  EXPECT_EQ(log.lines, (std::vector<std::string>{"before refresh: 3 3 30003", "check browse mode", whole,
                                                 "changed: " + between, "after refresh: " + between,
                                                 "check browse mode", "before scroll: " + between,
                                                 "changed: " + after, "after scroll: " + after}));
  // The rows a grid reads then are the table's.
  datalayer::TRowWindow window(*t);
  const int read = t->ReadRows(datalayer::TRowStart::AtRecNo(1), 10, window);
  std::vector<std::string> rows;
  for (int i = 0; i < read; ++i) {
    datalayer::TRowView view(*t, window.Row(i));
    rows.push_back(t->FieldByName("idx")->AsString() + " " + t->FieldByName("tempo")->AsString());
  }
  EXPECT_EQ(rows, TableNow());
  log.SetDataSource(nullptr);
  source.SetDataSet(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Writers, DataSetRefreshThenFirst,
    ::testing::Values(
        RefreshCase{"NothingWritten", Writer::Session, "", "3 3 30003", "1 1 30001 bof"},
        RefreshCase{"ItsRecordChangedBySession", Writer::Session, "UPDATE girifree SET tempo = 31000 WHERE idx = 3",
                    "3 3 31000", "1 1 30001 bof"},
        RefreshCase{"ItsRecordChangedByProcess", Writer::Process, "UPDATE girifree SET tempo = 31000 WHERE idx = 3",
                    "3 3 31000", "1 1 30001 bof"},
        RefreshCase{"ItsRecordDeletedBySession", Writer::Session, "DELETE FROM girifree WHERE idx = 3", "3 4 30004",
                    "1 1 30001 bof"},
        RefreshCase{"ItsRecordDeletedByProcess", Writer::Process, "DELETE FROM girifree WHERE idx = 3", "3 4 30004",
                    "1 1 30001 bof"},
        RefreshCase{"TheFirstChangedByProcess", Writer::Process, "UPDATE girifree SET tempo = 29000 WHERE idx = 1",
                    "3 3 30003", "1 1 29000 bof"},
        RefreshCase{"TheFirstDeletedBySession", Writer::Session, "DELETE FROM girifree WHERE idx = 1", "2 3 30003",
                    "1 2 30002 bof"},
        RefreshCase{"TheFirstDeletedByProcess", Writer::Process, "DELETE FROM girifree WHERE idx = 1", "2 3 30003",
                    "1 2 30002 bof"},
        RefreshCase{"ItsRecordAndTheFirstDeletedByProcess", Writer::Process,
                    "DELETE FROM girifree WHERE idx IN (1, 3)", "2 4 30004", "1 2 30002 bof"},
        RefreshCase{"EveryRecordDeletedByProcess", Writer::Process, "DELETE FROM girifree", "empty bof eof",
                    "empty bof eof"}),
    [](const auto& info) { return std::string(info.param.Name); });

// ------------------------------------------------------------ rollbacks

TEST_F(DataSetForeignChanges, ARollbackShowsTheRowsAsTheyWereWithoutARefresh) {
  auto t = Table("girifree");
  t->Open();
  auto q = Query("SELECT idx, tempo FROM girifree WHERE idx > 1");
  q->SetRequestLive(true);
  q->Open();
  datalayer::TDataSource source(nullptr);
  source.SetDataSet(t.get());
  int wholeView = 0;
  source.OnDataChange = [&](datalayer::TObject*, datalayer::TField* field) {
    if (field == nullptr) ++wholeView;
  };

  database_->StartTransaction();
  t->Append();
  t->FieldByName("transp")->SetAsInteger(7);
  t->FieldByName("tempo")->SetAsInteger(1);
  t->Post();
  t->First();
  t->Edit();
  t->FieldByName("tempo")->SetAsInteger(2);
  t->Post();
  q->Refresh();
  EXPECT_EQ(t->RecordCount(), 6);
  EXPECT_EQ(q->RecordCount(), 5);

  wholeView = 0;
  database_->Rollback();
  EXPECT_GE(wholeView, 1) << "the view's users were not told";
  EXPECT_EQ(t->RecordCount(), 5);
  EXPECT_EQ(t->FieldByName("idx")->AsInteger(), 1);
  EXPECT_EQ(t->FieldByName("tempo")->AsInteger(), 30001);
  EXPECT_EQ(Idxs(*t), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(q->RecordCount(), 4);
  EXPECT_EQ(Idxs(*q), (std::vector<int>{2, 3, 4, 5}));
}

TEST_F(DataSetForeignChanges, AnEditLeftOpenAcrossARollbackIsCancelledNotPosted) {
  struct Case {
    const char* What;
    bool Insert;
  };
  for (const Case& c : {Case{"edit", false}, Case{"insert", true}}) {
    SCOPED_TRACE(c.What);
    auto t = Table("girifree");
    t->Open();
    int cancelled = 0;
    t->AfterCancel = [&](datalayer::TDataSet*) { ++cancelled; };
    database_->StartTransaction();
    Sql("UPDATE girifree SET tempo = 5 WHERE idx = 1");
    t->Refresh();
    if (c.Insert) {
      t->Append();
      t->FieldByName("transp")->SetAsInteger(8);
    } else {
      t->Edit();
      EXPECT_EQ(t->FieldByName("tempo")->AsInteger(), 5);
    }
    t->FieldByName("cognome")->SetAsString("Neri");
    database_->Rollback();
    EXPECT_EQ(t->State(), datalayer::dsBrowse);
    EXPECT_EQ(cancelled, 1);
    // Nothing the transaction saw comes back by a later move, which would
    // post a pending edit.
    t->Next();
    t->First();
    EXPECT_EQ(t->RecordCount(), 5);
    EXPECT_EQ(Stored(1), "30001 rossi");
    auto neri = Query("SELECT idx FROM girifree WHERE cognome = 'Neri'");
    neri->Open();
    EXPECT_TRUE(neri->Eof());
    // The record lock went with the edit: another session edits it now.
    auto u = std::make_unique<TOstrakTable>(nullptr);
    u->SetSessionName("Other");
    u->SetDatabaseName("KorvexOther");
    u->SetTableName("girifree");
    u->Open();
    u->Edit();
    u->Cancel();
  }
}

}  // namespace
