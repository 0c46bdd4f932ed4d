// The lap engine's test fixture: the real data module and engine on a
// temporary home, a window stand-in that records what the engine sets and
// queues deferred tasks (and fails a test that opens a box or prints while a
// message of the window's target is handled or waited in), a recording lap
// feed, fake ticks and wall clock, and fake readers built by the decoder
// board's maker table.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "decoders/Decoder.h"
#include "laps/DecoderBoard.h"
#include "laps/LapBroadcast.h"
#include "laps/LapEngine.h"
#include "laps/LapWindow.h"
#include "laps/MainTexts.h"
#include "platform/DateTime.h"
#include "platform/TickSource.h"
#include "platform/WallClock.h"
#include "tests/laps/DataBTestSupport.h"
#include "tests/laps/QuietLapEngine.h"
#include "tests/support/readers/FakeReader.h"

namespace laps_test {

// 14 December 2026, 10:00, in wall-clock milliseconds.
inline constexpr int64_t kToday = int64_t{46370} * 86400000 + 10 * 3600000;

// Setters overwrite their field, so a test sees the last value and not how often it was set. Boxes
// and prints are appended to lists, so their order and number can be checked. The answers to the
// engine's questions come from fields that the test writes beforehand.
class FakeLapWindow : public laps::LapWindow {
 public:
  bool AutoStartChecked() const override { return autoStart; }
  bool PaidOnlyChecked() const override { return paidOnly; }
  bool AutoPrintChecked() const override { return autoPrint; }
  bool PreviewChecked() const override { return preview; }
  double RaceMinutes() const override { return minutes; }
  double RaceLaps() const override { return laps; }

  // A role that was not set has no entry. Reading it with [] adds an empty text, so only a lookup
  // tells "not set" from "set to empty".
  void SetTransponderLabel(int role, const std::string& text) override { transponderLabels[role] = text; }
  void SetAddressLabel(int role, const std::string& text) override { addressLabels[role] = text; }
  void SetAntennaPanel(int role, const laps::AntennaPanel& panel) override { panels[role] = panel; }
  void SetRaceActionCaption(const std::string& caption) override { raceCaption = caption; }
  void SetRaceActionTag(int tag) override { raceTag = tag; }
  void SetProgressValue(int value) override { progressValue = value; }
  void SetProgressMaximum(int maximum) override { progressMaximum = maximum; }
  void SetProgressText(const std::string& text) override { progressText = text; }
  void SetProgressColour(uint32_t bgr) override { progressColour = bgr; }
  void SetCloseTimerEnabled(bool enabled) override { closeTimer = enabled; }
  void SetLapColumns(const laps::LapColumns& c) override { columns = c; }
  void SetSelectionText(const std::string& text) override { selection = text; }
  void SetPrintActionEnabled(bool enabled) override { printEnabled = enabled; }

  // The check reports a failure without stopping, so the text is recorded even when the box opened
  // at the wrong moment. The other boxes and PrintRace work the same way.
  void ShowWarning(const std::string& text) override {
    CheckOutsideDelivery("warning");
    warnings.push_back(text);
  }
  void ShowError(const std::string& text) override {
    CheckOutsideDelivery("error");
    errors.push_back(text);
  }
  bool AskYesNo(const std::string& text) override {
    CheckOutsideDelivery("question");
    questions.push_back(text);
    return answerYes;
  }
  bool InputBox(const std::string& caption, const std::string& prompt, std::string& value) override {
    CheckOutsideDelivery("input box");
    inputs.push_back(caption + "|" + prompt);
    // An empty inputAnswer stands for a cancelled box and leaves the caller's value as it was. An
    // inputAnswer holding "" is an accepted empty text, which does replace the value.
    if (!inputAnswer) return false;
    value = *inputAnswer;
    return true;
  }
  void PrintRace(bool withPreview) override {
    CheckOutsideDelivery("print");
    prints.push_back(withPreview);
  }
  void Defer(std::function<void()> task) override { deferred.push_back(std::move(task)); }
  // The delay is only recorded and no clock is read here, so moving the fake ticks does not run
  // the task. RunLater does.
  void DeferAfter(uint32_t delayMs, std::function<void()> task) override {
    later.push_back({delayMs, std::move(task)});
  }

  // Runs the deferred tasks as the event loop would (and those they queue).
  size_t RunDeferred() {
    size_t n = 0;
    while (!deferred.empty()) {
      // The task is moved out and popped before it runs, since it may queue more tasks or call
      // RunDeferred itself. Left in the queue, it could be run a second time. The count includes
      // tasks queued on the way: one task that defers another gives 2.
      auto task = std::move(deferred.front());
      deferred.pop_front();
      task();
      ++n;
    }
    return n;
  }

  // Not owned: StartEngine points it at the fixture's target. While it is null,
  // CheckOutsideDelivery reports nothing.
  platform::MessageTarget* target = nullptr;
  bool autoStart = false, paidOnly = false, autoPrint = false, preview = false;
  double minutes = 0, laps = 0;
  std::map<int, std::string> transponderLabels, addressLabels;
  std::map<int, laps::AntennaPanel> panels;
  std::string raceCaption, progressText, selection;
  // Starting at -1 lets a test tell a value not yet set from a 0 that was set.
  int raceTag = -1, progressValue = -1, progressMaximum = -1;
  uint32_t progressColour = 0xFFFFFFFF;
  bool closeTimer = false, printEnabled = false;
  laps::LapColumns columns;
  std::vector<std::string> warnings, errors, questions, inputs;
  std::vector<bool> prints;
  bool answerYes = true;
  std::optional<std::string> inputAnswer;
  std::deque<std::function<void()>> deferred;
  // Tasks deferred with a delay, and that delay; RunLater runs those queued
  // so far, in order, as if their time had come (the test moves the clocks).
  struct Later {
    uint32_t delayMs;
    std::function<void()> task;
  };
  std::deque<Later> later;
  size_t RunLater() {
    std::deque<Later> due;
    // Swapping first leaves tasks queued during the run in later for the next call, so a task that
    // defers itself again runs once per call and cannot loop here. Delays do not sort the tasks:
    // 500 ms queued before 100 ms runs first.
    due.swap(later);
    for (Later& l : due) l.task();
    return due.size();
  }

 private:
  void CheckOutsideDelivery(const char* what) {
    if (target && (target->HandlingToken().has_value() || target->WaitDepth() > 0))
      ADD_FAILURE() << "a " << what << " opened inside a message handling";
  }
};

class RecordingBroadcast : public laps::LapBroadcast {
 public:
  explicit RecordingBroadcast(const laps::LapRing& ring) : ring_(ring) {}
  void SendLap(int slot) override {
    slotIndexes.push_back(slot);
    // The slot is copied at the moment of sending, because the ring may reuse it for a later lap.
    // Entry i here belongs to entry i of slotIndexes.
    sent.push_back(ring_[slot]);
  }
  void SendCategoryRecords(int index) override { records.push_back(index); }
  std::vector<int> slotIndexes;
  std::vector<laps::s_giri> sent;
  std::vector<int> records;

 private:
  // Only a reference, so the ring must outlive this object. StartEngine passes the data module's
  // own lapRing.
  const laps::LapRing& ring_;
};

// One row of the lap table as read back.
struct LapRow {
  int32_t idx = 0, transp = 0, nGiro = 0, tipo = 0, hits = 0, strength = 0;
  int64_t tempo = 0, interm1 = 0, interm2 = 0, interm3 = 0, data = 0;
  std::string nome, cognome, categ;
  // trTempNull keeps a missing temperature apart from a stored 0.
  bool pagato = false, trTempNull = false;
  std::string whole;  // every column as text, NULL as "\N"
};

// No engine exists until the test calls StartEngine. After that, Pass sends a record through
// target_ to the engine, and the test reads the outcome from window_, broadcast_ and, with
// LapRows, the table.
class LapEngineTest : public DataBTest {
 protected:
  LapEngineTest() { UseFakeServer(); }
  // The engine goes before the board it refers to, and the board before its target. Resetting them
  // by hand, instead of leaving it to member destruction, lets FakeReader::Reset run after the
  // board is gone.
  ~LapEngineTest() override {
    engine_.reset();
    board_.reset();
    target_.reset();
    readertest::FakeReader::Reset();
  }

  // `ports`: "porta<n>" texts by role; decoder type `type`. Real readers
  // wait on the real clock: the fake ticks are left out then.
  void StartEngine(const std::map<int, std::string>& ports = {{1, "1"}}, int type = 2,
                   bool realReaders = false) {
    // The scopes hold pointers to wall_ and ticks_, so those of an earlier call must end before
    // the clocks are built anew below.
    useTicks_.reset();
    useWall_.reset();
    // Stored before Start() so that the start finds them. {{1, "1"}, {4, "4"}} writes porta1 and
    // porta4; roles left out of the map are not written.
    for (const auto& [role, text] : ports) store_->SetString("porta" + std::to_string(role), text);
    store_->SetInt("tipoTransp", type);
    // A failed ASSERT returns from StartEngine only, and the calling test goes on.
    ASSERT_TRUE(Start());
    wall_.emplace(kToday);
    useWall_.emplace(&*wall_);
    ticks_.emplace(5000);
    if (!realReaders) useTicks_.emplace(&*ticks_);
    texts_ = std::make_unique<laps::TsiLang>(db_->Languages(), laps::MainWindowTexts());
    target_ = std::make_unique<platform::MessageTarget>(
        [this](uint32_t msg, platform::WParam w, platform::LParam l) {
          if (onMessage_) onMessage_();
          // Until engine_ is built, and again once the destructor has reset it, decoder messages
          // are dropped here.
          if (msg == decoders::WM_DECODER && engine_) engine_->OnDecoderMessage(w, l);
        });
    window_.target = target_.get();
    broadcast_ = std::make_unique<RecordingBroadcast>(db_->lapRing);
    // Kept in a member because the board receives only a span over these rows, which must stay in
    // place while it lives.
    makers_ = {readertest::FakeReader::MakerRow(type),
               readertest::FakeReader::MakerRow(type, decoders::TReaderVariant::Network)};
    board_ = std::make_unique<laps::DecoderBoard>(
        *db_, *store_, notifier_, window_, *target_, *texts_,
        realReaders ? decoders::DefaultReaderMakers() : std::span<const decoders::TReaderMakerRow>(makers_));
    engine_ = std::make_unique<laps::LapEngine>(*db_, window_, *broadcast_, *board_, *texts_);
    // Comes last, so that messages from the readers find the engine in place.
    board_->StartDecoders();
  }

  static decoders::TDecoderRecord PassingRecord(uint32_t role, uint32_t transp, int64_t timeMs) {
    return PassingRecordAt(role, transp, timeMs);
  }
  // Hands a message to the window's target on its own thread, as a reader's
  // send does there (the handler runs inline).
  void Deliver(uint32_t kind, const decoders::TDecoderRecord* r) {
    target_->Send(target_->NewSenderToken(), decoders::WM_DECODER, kind,
                  reinterpret_cast<platform::LParam>(r));
  }
  void Pass(uint32_t role, uint32_t transp, int64_t timeMs) {
    // A local record is enough, since the handler has finished with the pointer when Deliver
    // returns.
    const decoders::TDecoderRecord r = PassingRecord(role, transp, timeMs);
    Deliver(decoders::dmkPassing, &r);
  }

  void AddDriver(uint32_t transp, const std::string& cognome, const std::string& nome,
                 const std::string& category, bool paid) {
    if (!category.empty()) {
      // A new category row is added on each call, even for a text already there. MAX(num) then
      // links the driver to the highest-numbered one. Texts go into the SQL unescaped, so they
      // must hold no apostrophe.
      Sql("INSERT INTO cat (descriz) VALUES ('" + category + "')");
      Sql("INSERT INTO nomi (transp, nome, cognome, pagato, cat) SELECT " + std::to_string(transp) +
          ", '" + nome + "', '" + cognome + "', " + (paid ? "true" : "false") +
          ", MAX(num) FROM cat");
    } else {
      Sql("INSERT INTO nomi (transp, nome, cognome, pagato) VALUES (" + std::to_string(transp) + ", '" +
          nome + "', '" + cognome + "', " + (paid ? "true" : "false") + ")");
    }
    // Passings find drivers through an index built at reopening, so the new row is unknown until
    // then.
    db_->ReopenDrivers();
  }

  // A query of the module's database, open.
  std::unique_ptr<ostraktb::TOstrakQuery> OpenQuery(const std::string& sql) {
    auto q = std::make_unique<ostraktb::TOstrakQuery>(nullptr);
    q->SetSessionName(db_->DBDatabase1->SessionName());
    q->SetDatabaseName(db_->DBDatabase1->DatabaseName());
    q->SetSQL(sql);
    q->Open();
    return q;
  }

  // Reads through a query of its own, so a filter on db_->giri hides nothing here. The where text
  // must include the word WHERE.
  std::vector<LapRow> LapRows(const std::string& where = "") {
    auto query = OpenQuery("SELECT * FROM girifree " + where + " ORDER BY idx");
    ostraktb::TOstrakQuery& q = *query;
    std::vector<LapRow> rows;
    for (q.First(); !q.Eof(); q.Next()) {
      LapRow r;
      const auto f = [&](const char* name) { return q.FieldByName(name); };
      r.idx = f("idx")->AsInteger();
      r.transp = f("transp")->AsInteger();
      r.nGiro = f("nGiro")->AsInteger();
      r.tipo = f("tipo")->AsInteger();
      r.hits = f("hits")->AsInteger();
      r.strength = f("strength")->AsInteger();
      r.tempo = f("tempo")->AsMilliseconds();
      r.interm1 = f("interm1")->AsMilliseconds();
      r.interm2 = f("interm2")->AsMilliseconds();
      r.interm3 = f("interm3")->AsMilliseconds();
      r.data = platform::MsFromDateTime(f("data")->AsDateTime());
      r.nome = f("nome")->AsString();
      r.cognome = f("cognome")->AsString();
      r.categ = f("categ")->AsString();
      r.pagato = f("pagato")->AsBoolean();
      r.trTempNull = f("trTemp")->IsNull();
      // Covers columns that LapRow has no field for, so comparing whole shows whether anything in
      // a row changed. The values 5, NULL and empty text give "5|\N||".
      for (int i = 0; i < q.FieldCount(); ++i)
        r.whole += (q.Fields()[i]->IsNull() ? std::string("\\N") : q.Fields()[i]->AsString()) + "|";
      rows.push_back(r);
    }
    return rows;
  }

  // Points into the module's live state, so writing through it changes what the engine sees. Null
  // means the transponder has no entry.
  laps::TTranspLapState* Practice(uint32_t transp) {
    for (auto& e : db_->practiceStates)
      if (e.transp == transp) return &e;
    return nullptr;
  }

  // Each clock is declared before the scope that points to it, so the scope is destroyed first.
  std::optional<platform::FakeWallClock> wall_;
  std::optional<platform::ScopedWallClock> useWall_;
  std::optional<platform::FakeTickSource> ticks_;
  std::optional<platform::ScopedTickSource> useTicks_;
  std::unique_ptr<laps::TsiLang> texts_;
  std::unique_ptr<platform::MessageTarget> target_;
  FakeLapWindow window_;
  std::unique_ptr<RecordingBroadcast> broadcast_;
  std::vector<decoders::TReaderMakerRow> makers_;
  std::unique_ptr<laps::DecoderBoard> board_;
  std::unique_ptr<laps::LapEngine> engine_;
  std::function<void()> onMessage_;  // runs first in the window's handler
};

}  // namespace laps_test
