// What one passing costs, from a reader's hand-over to the stored and
// broadcast lap, on lap tables of 10^4 and 10^6 rows, beside sqlite3 doing
// the same database work with prepared statements.
//
// Ours: the real lap engine over the data module (local session), five bench
// readers (no port, they send nothing) made by the decoder board so that the
// intermediate-1 loop opens the rows, a counting lap feed, a window that does
// nothing, fake clocks following the simulated time. A sender thread hands
// each passing over as a reader does (a send of the decoder message with the
// record on its stack) while this thread pumps. The hand-over latency runs
// from the send to its return; the handler's own time is taken too.
//
// sqlite3: the same schema, indexes and fill, then per passing the pit
// repeat query and insert, the intermediate-1 insert, the intermediate-2 and
// finish updates by idx, the black-list and driver lookups and, at each
// driver reload, the archive union; synchronous OFF, as our session does not
// flush at each commit. Both lap tables must end with the same rows (transp,
// tempo, interm1-3, tipo, nGiro, nome, cognome, categ), else the exit status is 1.
//
// With --window, the offscreen main window is the readers' target, its
// all-laps page shown: per size the same passings without and with it, three
// times, then a paced run at the largest size (2000 transponders, 50 passings
// a second) with a 1-ms probe timer on the event loop; p50/p99/max of the
// loop gaps and per passing, and the targets: no gap above 16 ms, p99 with
// the window at most twice without, and at the largest size at most twice
// the smallest (the p99s as medians of the three runs).
// In the paced run, beside the loop, on each processor a bystander thread
// only sleeps 1 ms at a time: a gap in which the bystander of the window
// thread's processor was stopped about as long is the machine's (on a
// virtual machine, an idle processor its host woke late), told apart in the
// counts and the target.
//
// bench/run passing [--rows N,N...] [--passings N]
// --gap-events adds, after each window run, every loop gap above 10 ms split
// into the window thread's processor time, its time ready to run but not
// running (other processes had the cores) and its time asleep, with the
// events it handled inside (those of 1 ms or more, nested ones indented) and
// how much of the gap no event covered; then the five top-level events that
// took the most processor time.
//
// bench/run passing --window [--rows N,N...] [--passings N] [--paced-seconds S] [--gap-events]
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/SqliteText.h"
#include "dbengine/components/EngineInstance.h"
#include "decoders/Decoder.h"
#include "laps/DataB.h"
#include "laps/DecoderBoard.h"
#include "laps/LapEngine.h"
#include "laps/MainTexts.h"
#include "platform/DateTime.h"
#include "platform/TickSource.h"
#include "platform/UserNotifier.h"
#include "platform/WallClock.h"
#include "platform/settings/SettingsStore.h"
#include "tests/laps/QuietLapEngine.h"
#include "ui/GuiTargets.h"
#include "ui/LapGrid.h"
#include "ui/MainWindow.h"
#include "ui/Prompts.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTransponders = 2000;
constexpr int kCategories = 8;
constexpr int64_t kDay = 86400000;
// 14 December 2026, 09:00 local, and the decoder's clock at the stream's start.
constexpr int64_t kWallStart = int64_t{46370} * kDay + 9 * 3600000;
constexpr int64_t kDecoderStart = 9 * 3600000;

// ---------------------------------------------------------------- the stream

struct Passing {
  int64_t sim = 0;  // ms since the stream's start
  uint32_t role = 1;
  uint32_t transp = 0;
};

std::vector<Passing> MakeStream(int count) {
  std::mt19937 rng(7);
  struct Next {
    int64_t at;
    uint32_t transp;
    int step;  // 0 finish, 1 I1, 2 I2, 3 pit in, 4 pit out
    int64_t lap;
    bool operator>(const Next& o) const { return at > o.at || (at == o.at && transp > o.transp); }
  };
  std::priority_queue<Next, std::vector<Next>, std::greater<>> queue;
  for (uint32_t t = 1; t <= kTransponders; ++t) queue.push({static_cast<int64_t>(rng() % 60000), t, 0, 0});
  std::vector<Passing> out;
  while (static_cast<int>(out.size()) < count) {
    Next n = queue.top();
    queue.pop();
    static constexpr uint32_t kRole[] = {1, 2, 3, 4, 5};
    out.push_back({n.at, kRole[n.step], n.transp});
    const int64_t lap = n.step == 0 ? 55000 + static_cast<int64_t>(rng() % 20001) : n.lap;
    switch (n.step) {
      case 0:
        if (rng() % 100 < 2) queue.push({n.at + 10000, n.transp, 3, lap});
        else queue.push({n.at + lap * 3 / 10, n.transp, 1, lap});
        break;
      case 1: queue.push({n.at + lap * 3 / 10, n.transp, 2, lap}); break;
      case 2: queue.push({n.at + lap * 4 / 10, n.transp, 0, lap}); break;
      case 3: queue.push({n.at + 30000, n.transp, 4, lap}); break;
      default: queue.push({n.at + 20000, n.transp, 0, lap}); break;
    }
  }
  return out;
}

decoders::TDecoderRecord RecordOf(const Passing& p) {
  return laps_test::PassingRecordAt(p.role, p.transp, kDecoderStart + p.sim);
}

// Kinds measured apart; a passing that reloaded the driver archive is its own.
enum Kind { kFinish, kI1, kI2, kPit, kReload, kKinds };
const char* const kKindNames[] = {"finish", "I1", "I2", "pit", "reload"};
Kind KindOf(uint32_t role) { return role == 1 ? kFinish : role == 2 ? kI1 : role == 3 ? kI2 : kPit; }

struct Samples {
  std::vector<double> us[kKinds];
  void Add(Kind k, double v) { us[k].push_back(v); }
  double Quantile(Kind k, double q) const {
    std::vector<double> v = us[k];
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
  }
  double Max(Kind k) const { return us[k].empty() ? 0 : *std::max_element(us[k].begin(), us[k].end()); }
};

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// A lap table row as compared between the two engines.
using RowText = std::string;

// ---------------------------------------------------------------- our side

class BenchReader : public decoders::TThSeriale {
 public:
  explicit BenchReader(int role)
      : TThSeriale(2, platform::PortRef{}, 9600, 'N', 8, 1, role, decoders::TReaderEnv{}) {}
  ~BenchReader() override { StopThread(); }
  std::string GetPortDescription() override { return "bench"; }
};

std::unique_ptr<decoders::TThSeriale> MakeBenchReader(const decoders::TReaderArgs& a) {
  return std::make_unique<BenchReader>(a.portRole);
}

class NoWindow : public laps::LapWindow {
 public:
  bool AutoStartChecked() const override { return false; }
  bool PaidOnlyChecked() const override { return false; }
  bool AutoPrintChecked() const override { return false; }
  bool PreviewChecked() const override { return false; }
  double RaceMinutes() const override { return 0; }
  double RaceLaps() const override { return 0; }
  void SetTransponderLabel(int, const std::string&) override {}
  void SetAddressLabel(int, const std::string&) override {}
  void SetAntennaPanel(int, const laps::AntennaPanel&) override {}
  void SetRaceActionCaption(const std::string&) override {}
  void SetRaceActionTag(int) override {}
  void SetProgressValue(int) override {}
  void SetProgressMaximum(int) override {}
  void SetProgressText(const std::string&) override {}
  void SetProgressColour(uint32_t) override {}
  void SetCloseTimerEnabled(bool) override {}
  void SetLapColumns(const laps::LapColumns&) override {}
  void SetSelectionText(const std::string&) override {}
  void SetPrintActionEnabled(bool) override {}
  void ShowWarning(const std::string&) override {}
  void ShowError(const std::string&) override {}
  bool AskYesNo(const std::string&) override { return false; }
  bool InputBox(const std::string&, const std::string&, std::string&) override { return false; }
  void PrintRace(bool) override {}
  void Defer(std::function<void()>) override {}
  void DeferAfter(uint32_t, std::function<void()>) override {}
};

class CountingFeed : public laps::LapBroadcast {
 public:
  void SendLap(int) override { ++laps; }
  void SendCategoryRecords(int) override { ++records; }
  uint64_t laps = 0, records = 0;
};

// Boxes answer with their refusing button and show nothing.
class QuietPrompts : public ui::Prompts {
 public:
  void Notify(platform::NoticeKind, const std::string&) override {}
  platform::TAnswer Show(platform::NoticeKind, const QString&, platform::TButtons buttons) override {
    return platform::RefusingAnswer(buttons);
  }
  bool InputQuery(const QString&, const QString&, QString&) override { return false; }
};

std::string DriverInserts(int t) {
  // Transponders 1..1800 by `transp`, 1801..1900 by `transp2`, the rest by a link.
  const std::string n = std::to_string(t);
  const std::string cat = std::to_string(1 + t % kCategories);
  const std::string pagato = t % 10 ? "true" : "false";
  if (t <= 1800)
    return "INSERT INTO nomi (transp, nome, cognome, cat, pagato) VALUES (" + n + ", 'Nome" + n +
           "', 'COGNOME" + n + "', " + cat + ", " + pagato + ")";
  if (t <= 1900)
    return "INSERT INTO nomi (transp, transp2, nome, cognome, cat, pagato) VALUES (" +
           std::to_string(100000 + t) + ", " + n + ", 'Nome" + n + "', 'COGNOME" + n + "', " + cat +
           ", " + pagato + ")";
  return "INSERT INTO nomi (transp, nome, cognome, cat, pagato) VALUES (" + std::to_string(200000 + t) +
         ", 'Nome" + n + "', 'COGNOME" + n + "', " + cat + ", " + pagato + ")";
}

struct FillRow {
  int32_t transp;
  int64_t tempo;
  int64_t data;  // wall ms
  int32_t nGiro;
};
FillRow FillOf(int i) {
  return {1 + i % kTransponders, 55000 + i % 20000, kWallStart - (1 + i % 300) * kDay + i % kDay,
          i / kTransponders + 1};
}

struct OurResult {
  Samples handler, handover;
  double seconds = 0;
  std::vector<RowText> rows;
};

// A home of its own with the settings, the engine and the data module over a
// lap table of `fillRows` rows, the driver archive and the black list.
class FilledData {
 public:
  FilledData(const std::string& home, int fillRows)
      : rows(fillRows), store(UseHome(home)), scope(&store), db(store, notifier) {
    db.Log = [](const std::string&) {};
    if (!db.DataBCreate()) {
      std::fprintf(stderr, "passing: the data module did not start\n");
      std::exit(1);
    }
    db.lunghezza = 1000;
    Fill();
  }

  const int rows;
  platform::SettingsStore store;
  QuietPrompts notifier;
  ostraktb::TOstrakEngineScope scope;
  laps::TDataB db;

 private:
  static std::string UseHome(const std::string& home) {
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    platform::SettingsStore settings(platform::SettingsStore::DefaultPath());
    for (int role = 1; role <= 5; ++role) settings.SetString("porta" + std::to_string(role), std::to_string(role));
    settings.SetInt("tipoTransp", 2);
    return platform::SettingsStore::DefaultPath();
  }
  void Fill() {
    for (int c = 1; c <= kCategories; ++c)
      db.DBDatabase1->Execute("INSERT INTO cat (descriz) VALUES ('C" + std::to_string(c) + "')");
    for (int t = 1; t <= kTransponders; ++t) db.DBDatabase1->Execute(DriverInserts(t));
    for (int t = 1901; t <= kTransponders; ++t)
      db.DBDatabase1->Execute("INSERT INTO linkTransp (nomeid, transp) SELECT idx, " + std::to_string(t) +
                              " FROM nomi WHERE transp = " + std::to_string(200000 + t));
    for (int t = 1; t <= 20; ++t)
      db.DBDatabase1->Execute("INSERT INTO blacklist (transp) VALUES (" + std::to_string(t * 97) + ")");
    for (int i = 0; i < rows;) {
      db.DBDatabase1->StartTransaction();
      for (int k = 0; k < 10000 && i < rows; ++k, ++i) {
        const FillRow f = FillOf(i);
        db.giri->Append();
        db.giri->FieldByName("transp")->SetAsInteger(f.transp);
        db.giri->FieldByName("tempo")->SetAsMilliseconds(f.tempo);
        db.giri->FieldByName("data")->SetAsDateTime(platform::DateTimeFromMs(f.data));
        db.giri->FieldByName("tipo")->SetAsInteger(0);
        db.giri->FieldByName("nGiro")->SetAsInteger(f.nGiro);
        db.giri->Post();
      }
      db.DBDatabase1->Commit();
    }
    db.ReopenDrivers();
  }
};

// `day` moves the wall clock, as for the window's runs.
OurResult RunOurs(FilledData& data, const std::vector<Passing>& stream, int day = 0) {
  laps::TDataB& db = data.db;
  db.practiceStates = {};
  platform::SettingsStore& store = data.store;
  platform::UserNotifier& notifier = data.notifier;
  const int fillRows = data.rows;
  platform::FakeWallClock wall(kWallStart + day * kDay);
  platform::ScopedWallClock useWall(&wall);
  platform::FakeTickSource ticks(1000);
  laps::TsiLang texts(db.Languages(), laps::MainWindowTexts());
  NoWindow window;
  CountingFeed feed;
  OurResult result;
  std::unique_ptr<laps::LapEngine> engine;
  Kind current = kFinish;
  platform::MessageTarget target([&](uint32_t msg, platform::WParam w, platform::LParam l) {
    if (msg != decoders::WM_DECODER || !engine) return;
    const uint64_t reloads = engine->Stats().driverReloads;
    const auto start = Clock::now();
    engine->OnDecoderMessage(w, l);
    const double us = Us(Clock::now() - start);
    result.handler.Add(engine->Stats().driverReloads != reloads ? kReload : current, us);
  });
  const decoders::TReaderMakerRow makers[] = {{2, decoders::TReaderVariant::Serial, MakeBenchReader}};
  laps::DecoderBoard board(db, store, notifier, window, target, texts, makers);
  board.StartDecoders();
  if (db.lapRowRole != 2) {
    std::fprintf(stderr, "passing: the intermediate-1 reader was not made\n");
    std::exit(1);
  }
  platform::ScopedTickSource useTicks(&ticks);
  engine = std::make_unique<laps::LapEngine>(db, window, feed, board, texts);

  std::atomic<bool> done{false};
  const auto begin = Clock::now();
  std::thread sender([&] {
    const platform::SenderToken token = target.NewSenderToken();
    for (const Passing& p : stream) {
      wall.Set(kWallStart + day * kDay + p.sim);
      ticks.Set(static_cast<uint32_t>(1000 + p.sim));
      current = KindOf(p.role);
      const decoders::TDecoderRecord record = RecordOf(p);
      const auto start = Clock::now();
      target.Send(token, decoders::WM_DECODER, decoders::dmkPassing, reinterpret_cast<platform::LParam>(&record));
      result.handover.Add(KindOf(p.role), Us(Clock::now() - start));
    }
    done = true;
  });
  while (!done.load()) {
    pollfd fd{target.WakeFd(), POLLIN, 0};
    ::poll(&fd, 1, 50);
    target.ProcessPending();
  }
  sender.join();
  result.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  if (engine->Stats().passingFailures != 0)
    std::fprintf(stderr, "passing: %llu passings failed in the engine\n",
                 static_cast<unsigned long long>(engine->Stats().passingFailures));

  ostraktb::TOstrakQuery q(nullptr);
  q.SetSessionName(db.DBDatabase1->SessionName());
  q.SetDatabaseName(db.DBDatabase1->DatabaseName());
  q.SetSQL("SELECT idx, transp, tempo, interm1, interm2, interm3, tipo, nGiro, nome, cognome, categ FROM girifree "
           "WHERE idx > " + std::to_string(fillRows) + " ORDER BY idx");
  q.Open();
  for (q.First(); !q.Eof(); q.Next()) {
    RowText row;
    for (const char* f : {"transp", "tempo", "interm1", "interm2", "interm3", "tipo", "nGiro"}) {
      datalayer::TField* field = q.FieldByName(f);
      const bool time = (f[0] == 't' && f[1] == 'e') || f[0] == 'i';
      row += (field->IsNull() ? std::string("N") : time ? std::to_string(field->AsMilliseconds())
                                                         : std::to_string(field->AsInteger())) + "|";
    }
    // The driver's names too: a reload that failed would leave them empty.
    for (const char* f : {"nome", "cognome", "categ"}) {
      datalayer::TField* field = q.FieldByName(f);
      row += (field->IsNull() ? std::string("N") : "'" + field->AsString() + "'") + "|";
    }
    result.rows.push_back(row);
  }
  q.Close();
  engine.reset();
  board.DestroyDecoders();
  return result;
}

// ---------------------------------------------------------------- the window

struct EventTrace;

struct Span {
  Clock::time_point from, to;
  int cpu = -1;  // of a loop gap: where the window thread waited
};

// One thread per processor, pinned to it, that only sleeps 1 ms at a time
// and keeps its stops over 5 ms; it does nothing else, so a stop of it is
// its processor's.
class Bystanders {
 public:
  Bystanders() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed)) continue;
      if (static_cast<size_t>(cpu) >= stops_.size()) stops_.resize(static_cast<size_t>(cpu) + 1);
      stops_[static_cast<size_t>(cpu)].reserve(1000);
    }
    for (size_t cpu = 0; cpu < stops_.size(); ++cpu) {
      if (stops_[cpu].capacity() == 0) continue;
      threads_.emplace_back([this, cpu] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
        std::vector<Span>& stops = stops_[cpu];
        for (auto before = Clock::now(); running_.load();) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          const auto now = Clock::now();
          if (Us(now - before) > 5000 && stops.size() < stops.capacity()) stops.push_back({before, now});
          before = now;
        }
      });
    }
  }
  // Ends them; their stops stay.
  std::vector<std::vector<Span>> Stop() {
    running_ = false;
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    return std::move(stops_);
  }
  ~Bystanders() {
    running_ = false;
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::atomic<bool> running_{true};
  std::vector<std::vector<Span>> stops_;  // by processor
  std::vector<std::thread> threads_;
};

// Runs of the offscreen main window as the readers' target.
struct WindowResult {
  std::vector<double> perPassing;  // us, from a reader's send to its return
  std::vector<double> gaps;        // us between two runs of the 1-ms probe timer
  std::vector<double> frames;      // us of each repaint of the window (its backing store's sync)
  // Loop gaps above 16 ms, and the stops of the bystanders by processor;
  // none in the unpaced runs, which are compared with runs without the
  // window, where none run either.
  std::vector<Span> longGaps;
  std::vector<std::vector<Span>> bystanderStops;
  double seconds = 0;
  uint64_t failures = 0;
  int inserts = 0, resets = 0;
  int resetsBy[kKinds] = {};  // resets of the all-laps grid by the kind of passing handled
  std::shared_ptr<EventTrace> trace;  // with --gap-events
};

double QuantileOf(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}
double MaxOf(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// A loop gap is the machine's when the bystander of the processor the window
// thread waited on was stopped through so much of it that the rest is a
// frame or less.
bool MachineStopped(const Span& gap, const std::vector<std::vector<Span>>& stopsByCpu) {
  if (gap.cpu < 0 || static_cast<size_t>(gap.cpu) >= stopsByCpu.size()) return false;
  for (const Span& stop : stopsByCpu[static_cast<size_t>(gap.cpu)]) {
    const Clock::time_point from = std::max(gap.from, stop.from), to = std::min(gap.to, stop.to);
    if (to > from && Us(gap.to - gap.from) - Us(to - from) <= 16000) return true;
  }
  return false;
}
// The longest loop gap that was not the machine's, in us.
double ProgramMaxGap(const WindowResult& w) {
  double most = 0;
  for (double g : w.gaps)
    if (g <= 16000) most = std::max(most, g);
  for (const Span& gap : w.longGaps)
    if (!MachineStopped(gap, w.bystanderStops)) most = std::max(most, Us(gap.to - gap.from));
  return most;
}
long MachineGaps(const WindowResult& w) {
  return static_cast<long>(std::count_if(w.longGaps.begin(), w.longGaps.end(),
                                         [&](const Span& gap) { return MachineStopped(gap, w.bystanderStops); }));
}
std::vector<double> AllKinds(const Samples& s) {
  std::vector<double> all;
  for (const auto& kind : s.us) all.insert(all.end(), kind.begin(), kind.end());
  return all;
}

// Times each repaint of the window: the update request that paints its dirty
// widgets into the backing store and flushes it.
class FrameTimer : public QObject {
 public:
  FrameTimer(QWidget& window, std::vector<double>& frames) : window_(window), frames_(frames) {
    window_.installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != &window_ || event->type() != QEvent::UpdateRequest || inside_) return false;
    inside_ = true;
    const auto start = Clock::now();
    static_cast<QObject&>(window_).event(event);  // QWidget::event is protected
    frames_.push_back(Us(Clock::now() - start));
    inside_ = false;
    return true;
  }

 private:
  QWidget& window_;
  std::vector<double>& frames_;
  bool inside_ = false;
};

// --gap-events: every event the window thread handles, timed by the
// application's notify. Top-level events are kept as spans; events of 1 ms
// or more, at any depth, with what they were sent to.
struct EventSpan {
  Clock::time_point start;
  double us = 0;
};
struct EventDetail {
  Clock::time_point start;
  double us = 0;
  double cpuUs = 0;    // the window thread's processor time in it
  double waitUs = -1;  // top-level only: its time ready to run but not running
  long blocks = -1;    // top-level only: the times it blocked
  int depth = 0;
  int type = 0;
  const char* receiverClass = "";
  QString receiverName;
  const char* parentClass = "";  // the receiver's parent, if any
  QString parentName;
  int timerMs = -1;      // the interval of a QTimer receiver
  int passingKind = -1;  // the passing the sender thread was handing over
};
struct EventTrace {
  std::vector<EventSpan> topLevel;
  std::vector<EventDetail> long_;
  struct Probe {
    Clock::time_point at;
    double cpuUs = 0, waitUs = 0;  // the window thread's processor and run-queue time so far
  };
  std::vector<Probe> probes;  // each run of the probe timer
  const std::atomic<int>* kind = nullptr;
};

// The window thread's time spent ready to run but not running, in us.
double RunQueueUs() {
  static const int fd =
      ::open(("/proc/self/task/" + std::to_string(::gettid()) + "/schedstat").c_str(), O_RDONLY);
  char text[128] = {};
  if (fd < 0 || ::pread(fd, text, sizeof text - 1, 0) <= 0) return 0;
  unsigned long long run = 0, wait = 0;
  std::sscanf(text, "%llu %llu", &run, &wait);
  return static_cast<double>(wait) / 1000;
}

long VoluntarySwitches() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

double ThreadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

class TracingApplication : public QApplication {
 public:
  using QApplication::QApplication;
  EventTrace* trace = nullptr;

  bool notify(QObject* receiver, QEvent* event) override {
    if (trace == nullptr || QThread::currentThread() != thread())
      return QApplication::notify(receiver, event);
    // Taken before: the receiver may be gone after. Names are shared, not copied.
    const char* receiverClass = receiver->metaObject()->className();
    const QString name = receiver->objectName();
    const QObject* parent = receiver->parent();
    const char* parentClass = parent ? parent->metaObject()->className() : "";
    const QString parentName = parent ? parent->objectName() : QString();
    const auto* timer = qobject_cast<const QTimer*>(receiver);
    const int timerMs = timer ? timer->interval() : -1;
    const int type = event->type();
    const int kind = trace->kind ? trace->kind->load() : -1;
    EventTrace* const t = trace;
    const int depth = depth_++;
    const double waitStart = depth == 0 ? RunQueueUs() : 0;
    const long blocksStart = depth == 0 ? VoluntarySwitches() : 0;
    const double cpuStart = ThreadCpuUs();
    const auto start = Clock::now();
    const bool done = QApplication::notify(receiver, event);
    const double us = Us(Clock::now() - start);
    const double cpuUs = ThreadCpuUs() - cpuStart;
    --depth_;
    if (depth == 0) t->topLevel.push_back({start, us});
    if (us >= 1000) {
      t->long_.push_back({start, us, cpuUs, -1, -1, depth, type, receiverClass, name, parentClass,
                          parentName, timerMs, kind});
      if (depth == 0) {
        t->long_.back().waitUs = RunQueueUs() - waitStart;
        t->long_.back().blocks = VoluntarySwitches() - blocksStart;
      }
    }
    return done;
  }

 private:
  int depth_ = 0;
};

void PrintEvent(const EventDetail& e, Clock::time_point from) {
  std::printf("    %*s+%7.2f ms %7.2f ms (processor %7.2f ms)  %s \"%s\"", 2 * e.depth, "",
              Us(e.start - from) / 1000, e.us / 1000, e.cpuUs / 1000, e.receiverClass,
              e.receiverName.toUtf8().constData());
  if (*e.parentClass)
    std::printf(" in %s \"%s\"", e.parentClass, e.parentName.toUtf8().constData());
  std::printf(", event %d", e.type);
  if (e.timerMs >= 0) std::printf(", timer of %d ms", e.timerMs);
  if (e.depth == 0)
    std::printf(", %.2f ms ready to run, blocked %ld times", e.waitUs / 1000, e.blocks);
  if (e.passingKind >= 0) std::printf(", %s", kKindNames[e.passingKind]);
  std::printf("\n");
}

// The events inside each loop gap above 10 ms, then the five top-level
// events that took the most processor time (a gap's wall time also holds
// what other processes took from this thread).
void PrintGapEvents(const EventTrace& trace) {
  std::printf(
      "  events inside the loop gaps above 10 ms (1 ms or more; kind: the passing being handed "
      "over):\n");
  for (size_t i = 1; i < trace.probes.size(); ++i) {
    const Clock::time_point from = trace.probes[i - 1].at, to = trace.probes[i].at;
    if (Us(to - from) <= 10000) continue;
    const double cpu = trace.probes[i].cpuUs - trace.probes[i - 1].cpuUs;
    const double wait = trace.probes[i].waitUs - trace.probes[i - 1].waitUs;
    double covered = 0;
    for (const EventSpan& e : trace.topLevel) {
      const Clock::time_point end = e.start + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double, std::micro>(e.us));
      if (end <= from || e.start >= to) continue;
      covered += Us(std::min(end, to) - std::max(e.start, from));
    }
    std::printf(
        "  gap of %.2f ms at %.6f s (monotonic): processor %.2f ms, ready to run %.2f ms, asleep "
        "%.2f ms; "
        "%.2f ms outside any event\n",
        Us(to - from) / 1000, std::chrono::duration<double>(from.time_since_epoch()).count(),
        cpu / 1000, wait / 1000, (Us(to - from) - cpu - wait) / 1000,
        (Us(to - from) - covered) / 1000);
    for (const EventDetail& e : trace.long_)
      if (e.start < to && e.start + std::chrono::microseconds(static_cast<int64_t>(e.us)) > from)
        PrintEvent(e, from);
  }
  std::vector<const EventDetail*> top;
  for (const EventDetail& e : trace.long_)
    if (e.depth == 0) top.push_back(&e);
  const auto over = [&](double ms) {
    return std::count_if(top.begin(), top.end(),
                         [ms](const EventDetail* e) { return e->cpuUs > ms * 1000; });
  };
  std::printf(
      "  top-level events with more than 5 / 10 / 16 ms of processor time: %ld / %ld / %ld; the "
      "longest:\n",
      static_cast<long>(over(5)), static_cast<long>(over(10)), static_cast<long>(over(16)));
  std::sort(top.begin(), top.end(),
            [](const EventDetail* a, const EventDetail* b) { return a->cpuUs > b->cpuUs; });
  for (size_t i = 0; i < top.size() && i < 5; ++i) {
    std::printf("  at %.6f s (monotonic):\n",
                std::chrono::duration<double>(top[i]->start.time_since_epoch()).count());
    PrintEvent(*top[i], top[i]->start);
  }
}

// The window of the program over `data`, its all-laps page shown, handed the
// stream from a sender thread while the event loop runs with a 1-ms probe
// timer. `perSecond` > 0 paces the sends; `day` moves the wall clock so that
// an earlier run's rows do not count as repeats.
WindowResult RunWindow(FilledData& data, const std::vector<Passing>& stream, int day, int perSecond,
                       bool gapEvents) {
  data.db.practiceStates = {};
  platform::FakeWallClock wall(kWallStart + day * kDay);
  platform::ScopedWallClock useWall(&wall);
  platform::FakeTickSource ticks(1000);
  platform::ScopedTickSource useTicks(&ticks);
  ui::GuiTargets targets;
  laps::TLangDispatcher lang = laps::TLangDispatcher::FromSettings(data.store);
  const decoders::TReaderMakerRow makers[] = {{2, decoders::TReaderVariant::Serial, MakeBenchReader}};
  ui::TFormMainParts parts{data.db, data.store, data.notifier, targets, lang};
  parts.makers = makers;
  auto window = std::make_unique<ui::TFormMain>(parts);
  window->FormCreate();
  window->show();
  window->ShowPage("PAG_tutti");
  QCoreApplication::processEvents();

  WindowResult result;
  // Room for the whole run up front: a vector growing while the loop is timed
  // copies itself inside the gap it would then report.
  const size_t seconds = (perSecond > 0 ? stream.size() / static_cast<size_t>(perSecond) : 0) + 10;
  result.perPassing.reserve(stream.size());
  result.gaps.reserve(seconds * 1100);
  result.frames.reserve(seconds * 200);
  QAbstractItemModel* grid = window->Grid(1)->model();
  // Counted while the passings run: closing the window closes the lap table,
  // which resets the grid, and that is no cost of a passing.
  const QMetaObject::Connection insertsSeen =
      QObject::connect(grid, &QAbstractItemModel::rowsInserted, [&] { ++result.inserts; });
  std::atomic<int> kind{kFinish};
  const QMetaObject::Connection resetsSeen =
      QObject::connect(grid, &QAbstractItemModel::modelReset, [&] {
        ++result.resets;
        ++result.resetsBy[kind.load()];
      });
  FrameTimer frames(*window, result.frames);
  QEventLoop loop;
  QTimer probe;
  probe.setTimerType(Qt::PreciseTimer);
  probe.setInterval(1);
  auto last = Clock::now();
  int lastCpu = ::sched_getcpu();
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const auto now = Clock::now();
    result.gaps.push_back(Us(now - last));
    if (result.gaps.back() > 16000) result.longGaps.push_back({last, now, lastCpu});
    last = now;
    lastCpu = ::sched_getcpu();
    if (result.trace) result.trace->probes.push_back({now, ThreadCpuUs(), RunQueueUs()});
  });
  auto* app = static_cast<TracingApplication*>(QCoreApplication::instance());
  if (gapEvents) {
    result.trace = std::make_shared<EventTrace>();
    result.trace->kind = &kind;
    result.trace->topLevel.reserve(seconds * 20000);
    result.trace->long_.reserve(seconds * 500);
    result.trace->probes.reserve(seconds * 1100);
    result.trace->probes.push_back({last, ThreadCpuUs(), RunQueueUs()});
    app->trace = result.trace.get();
  }

  result.longGaps.reserve(1000);
  std::optional<Bystanders> bystanders;
  if (perSecond > 0) bystanders.emplace();

  platform::MessageTarget& target = window->Target();
  const auto begin = Clock::now();
  std::thread sender([&] {
    const platform::SenderToken token = target.NewSenderToken();
    for (size_t i = 0; i < stream.size(); ++i) {
      if (perSecond > 0) std::this_thread::sleep_until(begin + std::chrono::microseconds(i * 1000000 / perSecond));
      const Passing& p = stream[i];
      wall.Set(kWallStart + day * kDay + p.sim);
      ticks.Set(static_cast<uint32_t>(1000 + p.sim));
      const decoders::TDecoderRecord record = RecordOf(p);
      kind = KindOf(p.role);
      const auto start = Clock::now();
      target.Send(token, decoders::WM_DECODER, decoders::dmkPassing, reinterpret_cast<platform::LParam>(&record));
      result.perPassing.push_back(Us(Clock::now() - start));
    }
    QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
  });
  probe.start();
  loop.exec();
  probe.stop();
  if (bystanders) result.bystanderStops = bystanders->Stop();
  app->trace = nullptr;
  QObject::disconnect(insertsSeen);
  QObject::disconnect(resetsSeen);
  sender.join();
  result.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  result.failures = window->Engine().Stats().passingFailures;
  window->FormClose();
  targets.RunDeferred();
  window.reset();
  return result;
}

void PrintDistribution(const char* what, const std::vector<double>& us) {
  std::printf("  %-34s p50 %9.2f  p99 %9.2f  max %9.2f ms  (%zu)\n", what, QuantileOf(us, 0.5) / 1000,
              QuantileOf(us, 0.99) / 1000, MaxOf(us) / 1000, us.size());
}

void PrintWindowRun(const char* title, int rows, const WindowResult& w, const std::vector<double>* without) {
  std::printf("\n== %s, lap table of %d rows, %zu passings in %.1f s\n", title, rows, w.perPassing.size(),
              w.seconds);
  if (without) PrintDistribution("per passing, without the window", *without);
  PrintDistribution("per passing, with the window", w.perPassing);
  PrintDistribution("loop gaps", w.gaps);
  PrintDistribution("repaints of the window", w.frames);
  std::printf("  passings per repaint: %.1f\n",
              w.frames.empty() ? 0.0 : static_cast<double>(w.perPassing.size()) / static_cast<double>(w.frames.size()));
  const auto over = std::count_if(w.gaps.begin(), w.gaps.end(), [](double g) { return g > 16000; });
  std::printf("  gaps above 16 ms: %ld", static_cast<long>(over));
  if (!w.bystanderStops.empty()) std::printf(" (%ld with its processor's bystander stopped as long)", MachineGaps(w));
  std::printf("; all-laps grid: %d row inserts, %d resets (", w.inserts, w.resets);
  for (int k = 0; k < kKinds; ++k) std::printf("%s%s %d", k ? ", " : "", kKindNames[k], w.resetsBy[k]);
  std::printf("); failed passings: %llu\n", static_cast<unsigned long long>(w.failures));
  if (w.trace) PrintGapEvents(*w.trace);
}

// --window: per size the engine alone, then with the window, three times
// (each run adds its laps to the table); a paced run at the largest size;
// the three targets checked at the end.
constexpr int kUnpacedRepeats = 3;
int RunWindowBench(const std::vector<int>& sizes, int passings, int pacedSeconds, int pacedRate,
                   bool gapEvents) {
  const std::vector<Passing> stream = MakeStream(passings);
  const std::vector<Passing> paced = MakeStream(pacedSeconds * pacedRate);
  // Per size, the p99s of each repetition, without and with the window.
  std::vector<std::vector<double>> p99Without(sizes.size()), p99With(sizes.size());
  WindowResult pacedRun;
  for (size_t i = 0; i < sizes.size(); ++i) {
    char pattern[] = "/tmp/passing-bench-XXXXXX";
    const std::string home = ::mkdtemp(pattern);
    {
      FilledData data(home, sizes[i]);
      for (int r = 0; r < kUnpacedRepeats; ++r) {
        const std::vector<double> without = AllKinds(RunOurs(data, stream, 2 * r).handover);
        const WindowResult with = RunWindow(data, stream, 2 * r + 1, 0, gapEvents);
        char title[64];
        std::snprintf(title, sizeof title, "window, unpaced (%d of %d)", r + 1, kUnpacedRepeats);
        PrintWindowRun(title, sizes[i], with, &without);
        p99Without[i].push_back(QuantileOf(without, 0.99));
        p99With[i].push_back(QuantileOf(with.perPassing, 0.99));
      }
      if (i + 1 == sizes.size()) {
        pacedRun = RunWindow(data, paced, 2 * kUnpacedRepeats, pacedRate, gapEvents);
        char title[64];
        std::snprintf(title, sizeof title, "window, paced %d/s", pacedRate);
        PrintWindowRun(title, sizes[i], pacedRun, nullptr);
      }
    }
    std::filesystem::remove_all(home);
  }
  const double maxGap = MaxOf(pacedRun.gaps) / 1000, programMax = ProgramMaxGap(pacedRun) / 1000;
  bool ok = programMax <= 16;
  std::printf("\ntargets:\n  no loop gap above 16 ms in the paced run: %s (max %.2f ms", ok ? "met" : "MISSED", maxGap);
  if (programMax < maxGap)
    std::printf("; %ld above 16 ms came with the bystander of the window thread's processor stopped as long: the machine's; the rest at most %.2f ms",
                MachineGaps(pacedRun), programMax);
  std::printf(")\n");
  // A p99 of one run of 3000 passings is its 30th longest: the medians of the
  // repetitions' p99s are compared.
  const auto median = [](std::vector<double> v) { return QuantileOf(std::move(v), 0.5); };
  for (size_t i = 0; i < sizes.size(); ++i) {
    const double ratio = median(p99Without[i]) > 0 ? median(p99With[i]) / median(p99Without[i]) : 0;
    std::printf("  p99 per passing with/without the window at %d rows <= 2: %.2f %s (medians of %d runs; each run:",
                sizes[i], ratio, ratio <= 2 ? "met" : "MISSED", kUnpacedRepeats);
    for (int r = 0; r < kUnpacedRepeats; ++r)
      std::printf(" %.2f", p99Without[i][size_t(r)] > 0 ? p99With[i][size_t(r)] / p99Without[i][size_t(r)] : 0);
    std::printf(")\n");
    ok = ok && ratio <= 2;
  }
  if (sizes.size() >= 2) {
    const double ratio = median(p99With.front()) > 0 ? median(p99With.back()) / median(p99With.front()) : 0;
    std::printf("  p99 per passing with the window, %d rows against %d <= 2: %.2f %s\n", sizes.back(),
                sizes.front(), ratio, ratio <= 2 ? "met" : "MISSED");
    ok = ok && ratio <= 2;
  }
  return ok ? 0 : 1;
}

// ---------------------------------------------------------------- sqlite3

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite3: %s in %s\n", sqlite3_errmsg(db), sql);
      std::exit(1);
    }
  }
  ~Statement() { sqlite3_finalize(s_); }
  Statement& Bind(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Statement& Bind(int i, double v) {
    sqlite3_bind_double(s_, i, v);
    return *this;
  }
  Statement& Bind(int i, const std::string& v) {
    sqlite3_bind_text(s_, i, v.c_str(), -1, SQLITE_TRANSIENT);
    return *this;
  }
  bool Step() { return sqlite3_step(s_) == SQLITE_ROW; }
  void Reset() { sqlite3_reset(s_); }
  sqlite3_stmt* Raw() { return s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
};

struct SqliteResult {
  Samples work;
  double seconds = 0;
  std::vector<RowText> rows;
};

// The database work of each passing, with the lap state the engine keeps.
class SqlitePeer {
 public:
  SqlitePeer(const std::string& path, int fillRows) {
    sqlite3_open(path.c_str(), &db_);
    Exec("PRAGMA synchronous=OFF");
    for (const char* sql : bench::kSqliteLapTable) Exec(sql);
    Exec("CREATE TABLE cat (num INTEGER PRIMARY KEY AUTOINCREMENT, descriz TEXT)");
    Exec("CREATE TABLE nomi (idx INTEGER PRIMARY KEY AUTOINCREMENT, transp INTEGER, transp2 INTEGER, "
         "nome TEXT, cognome TEXT, cat INTEGER, pagato INTEGER)");
    Exec("CREATE TABLE linkTransp (nomeid INTEGER, transp INTEGER)");
    Exec("CREATE TABLE blacklist (transp INTEGER PRIMARY KEY)");
    Exec("BEGIN");
    for (int c = 1; c <= kCategories; ++c) Exec("INSERT INTO cat (descriz) VALUES ('C" + std::to_string(c) + "')");
    for (int t = 1; t <= kTransponders; ++t) {
      std::string sql = DriverInserts(t);
      for (const char* word : {"true", "false"})
        if (auto at = sql.rfind(word); at != std::string::npos) sql.replace(at, std::strlen(word), word[0] == 't' ? "1" : "0");
      Exec(sql);
    }
    for (int t = 1901; t <= kTransponders; ++t)
      Exec("INSERT INTO linkTransp (nomeid, transp) SELECT idx, " + std::to_string(t) +
           " FROM nomi WHERE transp = " + std::to_string(200000 + t));
    for (int t = 1; t <= 20; ++t) Exec("INSERT INTO blacklist (transp) VALUES (" + std::to_string(t * 97) + ")");
    Statement fill(db_, "INSERT INTO girifree (transp, tempo, data, tipo, nGiro) VALUES (?, ?, ?, 0, ?)");
    for (int i = 0; i < fillRows; ++i) {
      const FillRow f = FillOf(i);
      fill.Bind(1, int64_t{f.transp}).Bind(2, f.tempo).Bind(3, static_cast<double>(f.data)).Bind(4, int64_t{f.nGiro});
      fill.Step();
      fill.Reset();
    }
    Exec("COMMIT");
    Reload();
    lastPit_ = std::make_unique<Statement>(db_, "SELECT 1 FROM girifree WHERE transp = ? AND tipo = ? AND data > ? - 5000 LIMIT 1");
    insertPit_ = std::make_unique<Statement>(db_,
        "INSERT INTO girifree (transp, data, flStampa, hits, strength, battlow, trTemp, trVolt, tipo) "
        "VALUES (?, ?, 0, -1, -1, 0, -1, -1, ?)");
    insertI1_ = std::make_unique<Statement>(db_,
        "INSERT INTO girifree (transp, tipo, interm1, interm2, interm3, data, flStampa, nome, cognome, categ, pagato) "
        "VALUES (?, 0, ?, 0, 0, ?, 0, ?, ?, ?, ?)");
    insertLap_ = std::make_unique<Statement>(db_,
        "INSERT INTO girifree (transp, tipo, interm1, interm2, data, flStampa, nome, cognome, categ, pagato, "
        "nGiro, hits, strength, battlow, trTemp, trVolt, tempo, interm3) "
        "VALUES (?, 0, 0, 0, ?, 0, ?, ?, ?, ?, ?, -1, -1, 0, -1, -1, ?, ?)");
    finish_ = std::make_unique<Statement>(db_,
        "UPDATE girifree SET nGiro = ?, hits = -1, strength = -1, battlow = 0, trTemp = -1, trVolt = -1, "
        "tempo = ?, interm3 = ? WHERE idx = ?");
    interm2_ = std::make_unique<Statement>(db_, "UPDATE girifree SET interm2 = ? WHERE idx = ?");
    black_ = std::make_unique<Statement>(db_, "SELECT 1 FROM blacklist WHERE transp = ?");
    driver_ = std::make_unique<Statement>(db_, "SELECT nome, cognome, categoria, pagato FROM drv WHERE transp = ? LIMIT 1");
  }
  ~SqlitePeer() {
    lastPit_.reset(); insertPit_.reset(); insertI1_.reset(); insertLap_.reset();
    finish_.reset(); interm2_.reset(); black_.reset(); driver_.reset();
    sqlite3_close(db_);
  }

  SqliteResult Run(const std::vector<Passing>& stream, int fillRows) {
    SqliteResult result;
    const auto begin = Clock::now();
    lastReload_ = 1000;
    for (const Passing& p : stream) {
      const auto start = Clock::now();
      const bool reloaded = One(p);
      result.work.Add(reloaded ? kReload : KindOf(p.role), Us(Clock::now() - start));
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    Statement rows(db_, ("SELECT transp, tempo, interm1, interm2, interm3, tipo, nGiro, nome, cognome, categ "
                         "FROM girifree WHERE idx > " + std::to_string(fillRows) + " ORDER BY idx").c_str());
    while (rows.Step()) {
      RowText row;
      for (int c = 0; c < 7; ++c)
        row += (sqlite3_column_type(rows.Raw(), c) == SQLITE_NULL ? std::string("N")
                                                                  : std::to_string(sqlite3_column_int64(rows.Raw(), c))) + "|";
      for (int c = 7; c < 10; ++c)
        row += (sqlite3_column_type(rows.Raw(), c) == SQLITE_NULL
                    ? std::string("N")
                    : "'" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(rows.Raw(), c))) + "'") + "|";
      result.rows.push_back(row);
    }
    return result;
  }

 private:
  struct State {
    int64_t lapStart = 0, lastPassing = 0, openRow = 0;
    int32_t lapCount = 0;
  };
  struct Driver {
    std::string nome, cognome, categoria;
    int64_t pagato = 0;
  };

  void Exec(const std::string& sql) {
    if (const std::string error = bench::SqliteExec(db_, sql); !error.empty()) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::exit(1);
    }
  }
  void Reload() {
    driver_.reset();
    Exec("DROP TABLE IF EXISTS drv");
    Exec("CREATE TEMP TABLE drv AS "
         "SELECT N.transp AS transp, nome, cognome, pagato, C.descriz AS categoria FROM nomi N LEFT JOIN cat C ON C.num = N.cat "
         "UNION SELECT transp2, nome, cognome, pagato, C.descriz FROM nomi N LEFT JOIN cat C ON C.num = N.cat "
         "UNION SELECT L.transp, nome, cognome, pagato, C.descriz FROM nomi N LEFT JOIN linkTransp L ON N.idx = L.nomeid "
         "LEFT JOIN cat C ON C.num = N.cat");
    Exec("CREATE INDEX drv_transp ON drv (transp)");
    driver_ = std::make_unique<Statement>(db_, "SELECT nome, cognome, categoria, pagato FROM drv WHERE transp = ? LIMIT 1");
  }
  Driver LookUp(uint32_t transp) {
    Driver d;
    driver_->Bind(1, int64_t{transp});
    if (driver_->Step()) {
      auto text = [&](int c) {
        const unsigned char* s = sqlite3_column_text(driver_->Raw(), c);
        return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
      };
      d = {text(0), text(1), text(2), sqlite3_column_int64(driver_->Raw(), 3)};
    }
    driver_->Reset();
    return d;
  }

  // True when this passing reloaded the driver archive.
  bool One(const Passing& p) {
    const int64_t t = kDecoderStart + p.sim;
    const double now = static_cast<double>(kWallStart + p.sim);
    State& s = states_[p.transp];
    if (p.role >= 4) {
      const int64_t tipo = p.role == 4 ? 1 : 2;
      lastPit_->Bind(1, int64_t{p.transp}).Bind(2, tipo).Bind(3, now);
      const bool repeated = lastPit_->Step();
      lastPit_->Reset();
      if (repeated) return false;
      insertPit_->Bind(1, int64_t{p.transp}).Bind(2, now).Bind(3, tipo);
      insertPit_->Step();
      insertPit_->Reset();
      s.lapStart = s.lastPassing = 0;
      return false;
    }
    const bool known = seen_.count(p.transp) > 0;
    int64_t lapTime = 0, split = 0;
    int32_t lapNumber = 0;
    if (!known) {
      if (p.role != 1) return false;
      seen_.insert(p.transp);
      s = State{t, t, 0, 0};
    } else if (t > s.lapStart && (s.lapStart == 0 || t - s.lapStart > 900000)) {
      if (p.role == 1) s.lapStart = t;
      s.lastPassing = t;
    } else {
      if (t > s.lapStart) {
        lapTime = t - s.lapStart;
        split = t - s.lastPassing;
        s.lastPassing = t;
      }
      if (p.role == 1) {
        s.lapStart = t;
        lapNumber = ++s.lapCount;
      }
    }
    bool reloaded = false;
    Driver d;
    if (p.role == 1 || p.role == 2) {
      const uint32_t tick = static_cast<uint32_t>(1000 + p.sim);
      if (tick - lastReload_ > 360000) {
        lastReload_ = tick;
        Reload();
        reloaded = true;
      }
      d = LookUp(p.transp);
    }
    if (p.role == 2) {
      insertI1_->Bind(1, int64_t{p.transp}).Bind(2, split).Bind(3, now).Bind(4, d.nome).Bind(5, d.cognome)
          .Bind(6, d.categoria).Bind(7, d.pagato);
      insertI1_->Step();
      insertI1_->Reset();
      s.openRow = sqlite3_last_insert_rowid(db_);
    } else if (p.role == 3) {
      if (s.openRow != 0) {
        interm2_->Bind(1, split).Bind(2, s.openRow);
        interm2_->Step();
        interm2_->Reset();
      }
    } else {
      if (s.openRow != 0) {
        finish_->Bind(1, int64_t{lapNumber}).Bind(2, lapTime).Bind(3, split).Bind(4, s.openRow);
        finish_->Step();
        finish_->Reset();
        s.openRow = 0;
      } else if (lapNumber > 0) {
        insertLap_->Bind(1, int64_t{p.transp}).Bind(2, now).Bind(3, d.nome).Bind(4, d.cognome).Bind(5, d.categoria)
            .Bind(6, d.pagato).Bind(7, int64_t{lapNumber}).Bind(8, lapTime).Bind(9, split);
        insertLap_->Step();
        insertLap_->Reset();
      }
      black_->Bind(1, int64_t{p.transp});
      black_->Step();
      black_->Reset();
    }
    return reloaded;
  }

  sqlite3* db_ = nullptr;
  std::unique_ptr<Statement> lastPit_, insertPit_, insertI1_, insertLap_, finish_, interm2_, black_, driver_;
  std::map<uint32_t, State> states_;
  std::set<uint32_t> seen_;
  uint32_t lastReload_ = 1000;
};

// ---------------------------------------------------------------- report

struct SizeResult {
  int rows = 0;
  OurResult ours;
  SqliteResult peer;
};

void PrintSize(const SizeResult& r, int passings) {
  std::printf("\n== lap table of %d rows, %d passings\n", r.rows, passings);
  std::printf("passings per second: ours %.0f (hand-over included), sqlite3 %.0f (database work only)\n",
              passings / r.ours.seconds, passings / r.peer.seconds);
  std::printf("%-7s %7s | %9s %9s %9s | %9s %9s %9s | %9s %9s %9s | %8s\n", "kind", "count", "ours p50",
              "p99", "max", "hand p50", "p99", "max", "sqlite p50", "p99", "max", "p99 o/s");
  for (int k = 0; k < kKinds; ++k) {
    const Kind kind = static_cast<Kind>(k);
    const double ourP99 = r.ours.handler.Quantile(kind, 0.99);
    const double peerP99 = r.peer.work.Quantile(kind, 0.99);
    std::printf("%-7s %7zu | %9.1f %9.1f %9.1f | %9.1f %9.1f %9.1f | %9.1f %9.1f %9.1f | %8.2f\n",
                kKindNames[k], r.ours.handler.us[k].size(), r.ours.handler.Quantile(kind, 0.5), ourP99,
                r.ours.handler.Max(kind), r.ours.handover.Quantile(kind, 0.5),
                r.ours.handover.Quantile(kind, 0.99), r.ours.handover.Max(kind),
                r.peer.work.Quantile(kind, 0.5), peerP99, r.peer.work.Max(kind),
                peerP99 > 0 ? ourP99 / peerP99 : 0.0);
  }
}

std::vector<int> ParseRows(const char* text) {
  std::vector<int> out;
  for (const char* p = text; *p;) {
    out.push_back(std::atoi(p));
    const char* comma = std::strchr(p, ',');
    if (!comma) break;
    p = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {10000, 1000000};
  int passings = 0, pacedSeconds = 60;
  bool withWindow = false, gapEvents = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--window") == 0) withWindow = true;
    else if (std::strcmp(argv[i], "--gap-events") == 0)
      gapEvents = true;
    else if (i + 1 >= argc) break;
    else if (std::strcmp(argv[i], "--rows") == 0) sizes = ParseRows(argv[++i]);
    else if (std::strcmp(argv[i], "--passings") == 0) passings = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--paced-seconds") == 0) pacedSeconds = std::atoi(argv[++i]);
  }
  if (withWindow) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    TracingApplication app(argc, argv);
    return RunWindowBench(sizes, passings > 0 ? passings : 3000, pacedSeconds, 50, gapEvents);
  }
  if (passings <= 0) passings = 50000;
  const std::vector<Passing> stream = MakeStream(passings);
  std::vector<SizeResult> results;
  bool same = true;
  for (int rows : sizes) {
    char pattern[] = "/tmp/passing-bench-XXXXXX";
    const std::string home = ::mkdtemp(pattern);
    SizeResult r;
    r.rows = rows;
    {
      FilledData data(home, rows);
      r.ours = RunOurs(data, stream);
    }
    {
      SqlitePeer peer(home + "/peer.db", rows);
      r.peer = peer.Run(stream, rows);
    }
    std::filesystem::remove_all(home);
    if (r.ours.rows != r.peer.rows) {
      same = false;
      std::fprintf(stderr, "passing: the lap tables differ at %d rows (%zu rows against %zu)\n", rows,
                   r.ours.rows.size(), r.peer.rows.size());
      for (size_t i = 0; i < std::min(r.ours.rows.size(), r.peer.rows.size()); ++i)
        if (r.ours.rows[i] != r.peer.rows[i]) {
          std::fprintf(stderr, "  first difference at row %zu: %s against %s\n", i, r.ours.rows[i].c_str(),
                       r.peer.rows[i].c_str());
          break;
        }
    }
    PrintSize(r, passings);
    results.push_back(std::move(r));
  }
  if (results.size() >= 2) {
    const SizeResult& small = results.front();
    const SizeResult& large = results.back();
    std::printf("\np99 handler time, %d rows against %d rows:\n", large.rows, small.rows);
    for (int k = 0; k < kKinds; ++k) {
      const Kind kind = static_cast<Kind>(k);
      const double a = small.ours.handler.Quantile(kind, 0.99);
      const double b = large.ours.handler.Quantile(kind, 0.99);
      std::printf("  %-7s %8.2f\n", kKindNames[k], a > 0 ? b / a : 0.0);
    }
  }
  std::printf("\nlap tables %s\n", same ? "identical" : "DIFFERENT");
  return same ? 0 : 1;
}
