// Scheduled events in a server manager on an injected clock: the due rule of
// every run kind driven through the minute check step by step, the run's
// outcome in the log and the configuration, one event never on two threads,
// event threads joined at shutdown, the date differences, and the n-th
// weekday rule against Python's calendar.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "dbengine/server/EventSchedule.h"
#include "dbengine/server/ServerManager.h"
#include "platform/DateTime.h"
#include "platform/WallClock.h"
#include "tests/dbengine/server/ServerTestSupport.h"
#include "tests/support/DatabaseFixtures.h"

// A namespace of its own: the one-letter outcomes and Step share the test
// program with other files' helpers of the same names.
namespace ostrak::testing::scheduledevents {
namespace {

using platform::EncodeDate;
using platform::EncodeTime;

constexpr const char* kUtc = "UTC0";
// Central Europe: summer time from the last Sunday of March 01:00 UTC to the
// last Sunday of October 01:00 UTC. A rule string, so no zone files needed.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

// "YYYY-MM-DD hh:mm" as UTC milliseconds since 1970.
int64_t UnixMs(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  EXPECT_EQ(std::sscanf(text.c_str(), "%d-%d-%d %d:%d", &y, &mo, &d, &h, &mi), 5) << text;
  return (platform::DayNumberOfCivil(y, mo, d) - platform::kUnixEpochDayNumber) * platform::kMillisecondsPerDay +
         (int64_t(h) * 60 + mi) * 60000;
}

// Real time moves as the test says; local time follows the process's zone.
class ZonedClock : public platform::WallClock {
 public:
  int64_t LocalNowMs() override { return platform::LocalMsFromUnixMs(unixMs_.load()); }
  void Set(const std::string& utc) { unixMs_ = UnixMs(utc); }
  void Advance(int64_t ms) { unixMs_ += ms; }

 private:
  std::atomic<int64_t> unixMs_{0};
};

// What the host's job does in one run.
enum class Outcome { NotStarted, Completes, Incomplete, Throws };

class ScheduledEventsTest : public EngineFolderTest {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) savedZone_ = tz;
    SetZone(kUtc);
    engine.ServerEngine = true;
    engine.ServerLogEventHandler = [this](const TLogRecord& record) {
      std::lock_guard<std::mutex> guard(lock_);
      messages_.emplace_back(reinterpret_cast<const char*>(record.Data + 11), record.Data[10]);
    };
    engine.ServerScheduledEventHandler = [this](const std::string& name, bool& completed) { Job(name, completed); };
    TOstrakServerSettings settings;
    settings.ServerName = "Track";
    settings.ServerMainAddress = settings.ServerAdminAddress = "127.0.0.1";
    settings.ServerConfigFileName = folder.File("server");
    server = std::make_unique<TOstrakServerManager>(engine, settings);
  }
  void TearDown() override {
    server.reset();
    engine.ServerScheduledEventHandler = nullptr;
    engine.ServerLogEventHandler = nullptr;
    engine.ServerEngine = false;
    if (savedZone_.empty())
      unsetenv("TZ");
    else
      setenv("TZ", savedZone_.c_str(), 1);
    tzset();
  }
  // Only between runs: no thread reads the zone meanwhile.
  static void SetZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

  void Job(const std::string& name, bool& completed) {
    Outcome outcome;
    {
      std::unique_lock<std::mutex> guard(lock_);
      ++runs_[name];
      entered_ = true;
      changed_.notify_all();
      changed_.wait(guard, [this] { return !hold_; });
      outcome = outcome_;
    }
    if (outcome == Outcome::Throws) throw std::runtime_error("pit lane closed");
    completed = outcome == Outcome::Completes;
  }
  int Runs(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    return runs_[name];
  }
  size_t Logged(const std::string& message) {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<size_t>(std::count(messages_.begin(), messages_.end(), message));
  }
  void SetOutcome(Outcome outcome) {
    std::lock_guard<std::mutex> guard(lock_);
    outcome_ = outcome;
  }
  void Hold(bool hold) {
    std::lock_guard<std::mutex> guard(lock_);
    hold_ = hold;
    entered_ = false;
    changed_.notify_all();
  }
  // Bounded only to tell a hang from progress.
  bool WaitEntered() {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(30), [this] { return entered_; });
  }
  bool IsRunning(const std::string& name) {
    std::string description;
    TOstrakConfigEventSchedule schedule;
    double lastRun = 0;
    bool running = false;
    EXPECT_TRUE(server->Configuration().GetEvent(name, description, schedule, lastRun, running));
    return running;
  }

  ZonedClock clock;
  platform::ScopedWallClock useClock{&clock};
  std::unique_ptr<TOstrakServerManager> server;

 private:
  std::string savedZone_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> messages_;
  std::map<std::string, int> runs_;
  Outcome outcome_ = Outcome::Completes;
  bool hold_ = false;
  bool entered_ = false;
};

// Every day of 2024-2030 at any time of day.
TOstrakConfigEventSchedule AllDay(uint8_t runKind, uint16_t interval = 0) {
  TOstrakConfigEventSchedule s;
  s.RunKind = runKind;
  s.Interval = interval;
  s.StartDate = EncodeDate(2024, 1, 1);
  s.EndDate = EncodeDate(2030, 12, 31);
  s.StartTime = 0;
  s.EndTime = EncodeTime(23, 59, 59, 999);
  s.Weekdays.fill(1);
  s.Months.fill(1);
  return s;
}

TOstrakConfigEventSchedule With(TOstrakConfigEventSchedule s, const std::function<void(TOstrakConfigEventSchedule&)>& f) {
  f(s);
  return s;
}

struct Step {
  const char* utc;  // the time of the check
  Outcome outcome;  // NotStarted: the check must not start the event
};

struct Scenario {
  const char* name;
  TOstrakConfigEventSchedule schedule;
  std::vector<Step> steps;
  const char* zone = kUtc;
};

constexpr Outcome N = Outcome::NotStarted, C = Outcome::Completes, I = Outcome::Incomplete, T = Outcome::Throws;

std::vector<Scenario> Scenarios() {
  const auto once = With(AllDay(0), [](auto& s) {
    s.StartDate = EncodeDate(2024, 3, 1);
    s.StartTime = EncodeTime(8, 0, 0, 0);
    s.EndTime = EncodeTime(18, 0, 0, 0);
  });
  const auto mondays = With(AllDay(3, 1), [](auto& s) {
    s.Weekdays.fill(0);
    s.Weekdays[1] = 1;
  });
  const auto firstMonday = With(AllDay(4), [](auto& s) {
    s.MonthDay = 32;
    s.MonthWeekday = 2;
  });
  const auto day31 = With(AllDay(4), [](auto& s) { s.MonthDay = 31; });
  const auto onlyMarch = With(AllDay(4), [](auto& s) {
    s.MonthDay = 4;
    s.Months.fill(0);
    s.Months[2] = 1;
  });
  const auto endDateZero = With(AllDay(0), [](auto& s) { s.EndDate = 0; });
  return {
      {"Once",
       once,
       {{"2024-02-29 09:00", N},  // before the first date
        {"2024-03-04 07:59", N},
        {"2024-03-04 18:01", N},
        {"2024-03-04 08:00", I},  // window bounds are inclusive
        {"2024-03-04 18:00", C},  // did not complete: runs again
        {"2024-03-04 12:00", N},
        {"2024-03-05 09:00", N}}},
      {"Hourly", AllDay(1, 2), {{"2024-03-04 10:00", C}, {"2024-03-04 11:59", N}, {"2024-03-04 12:00", C}}},
      {"Daily", AllDay(2, 1), {{"2024-03-04 23:00", C}, {"2024-03-05 22:59", N}, {"2024-03-05 23:00", C}}},
      {"Minutes", AllDay(5, 15), {{"2024-03-04 10:00", C}, {"2024-03-04 10:14", N}, {"2024-03-04 10:15", C}}},
      {"Weekly",
       mondays,
       {{"2024-02-27 10:00", N},  // a Tuesday, never run before
        {"2024-03-04 10:00", C},
        {"2024-03-05 10:00", N},
        {"2024-03-11 09:59", N},  // a Monday, but not a whole week since the start
        {"2024-03-11 10:00", C},
        {"2024-03-19 10:00", N}}},  // a whole week, but a Tuesday
      {"FirstMonday",
       firstMonday,
       {{"2024-03-04 09:00", C},
        {"2024-03-04 15:00", N},  // once that day
        {"2024-03-11 09:00", N},
        {"2024-04-01 09:00", I},
        {"2024-04-01 09:01", C},
        {"2024-04-02 09:00", N},
        {"2024-04-08 09:00", N}}},
      {"Day31", day31, {{"2024-04-30 09:00", N}, {"2024-05-31 09:00", C}, {"2024-06-30 09:00", N}, {"2024-07-31 09:00", C}}},
      {"OnlyMarch", onlyMarch, {{"2024-02-04 09:00", N}, {"2024-03-04 09:00", C}, {"2024-04-04 09:00", N}}},
      {"EndDateZero", endDateZero, {{"2024-03-04 10:00", N}}},
      {"UnknownKind", AllDay(6, 1), {{"2024-03-04 10:00", N}}},
      {"Throwing", AllDay(0), {{"2024-03-04 10:00", T}, {"2024-03-04 10:01", C}, {"2024-03-04 10:02", N}}},
      // Wall-clock hours: 30 real minutes after 01:30 it is 03:00 in spring;
      // in autumn the hour after 02:30 summer time is 02:30 winter time.
      {"HourlyIntoSummerTime",
       AllDay(1, 1),
       {{"2024-03-31 00:30", C}, {"2024-03-31 00:59", N}, {"2024-03-31 01:00", C}},
       kCentralEurope},
      {"HourlyIntoWinterTime",
       AllDay(1, 1),
       {{"2024-10-27 00:30", C}, {"2024-10-27 01:30", N}, {"2024-10-27 02:29", N}, {"2024-10-27 02:30", C}},
       kCentralEurope},
  };
}

const char* LogTail(Outcome outcome) {
  switch (outcome) {
    case Outcome::Completes:
      return " completed";
    case Outcome::Incomplete:
      return " did not complete";
    case Outcome::Throws:
      return " error [pit lane closed]";
    default:
      return "";
  }
}

TEST_F(ScheduledEventsTest, TheMinuteCheckStartsEachEventWhenItsRuleSaysSo) {
  for (const Scenario& scenario : Scenarios()) {
    const std::string name = scenario.name;
    SetZone(scenario.zone);
    ASSERT_TRUE(server->Configuration().AddEvent(name, "", scenario.schedule));
    for (const Step& step : scenario.steps) {
      SCOPED_TRACE(name + " at " + step.utc);
      const int runs = Runs(name);
      const std::string ended = "Scheduled event " + name + LogTail(step.outcome);
      const size_t endedBefore = Logged(ended);
      clock.Set(step.utc);
      SetOutcome(step.outcome);
      server->CheckScheduledEvents();
      server->WaitScheduledEvents();
      EXPECT_EQ(Runs(name), runs + (step.outcome == N ? 0 : 1));
      if (step.outcome != N) {
        EXPECT_EQ(Logged(ended), endedBefore + 1);
      }
      EXPECT_FALSE(IsRunning(name));
    }
    ASSERT_TRUE(server->Configuration().DeleteEvent(name));
  }
  EXPECT_EQ(Logged("Scheduled event Throwing started"), 2u);
}

TEST_F(ScheduledEventsTest, AnEventWhoseRunHasNotEndedIsNotStartedAgain) {
  ASSERT_TRUE(server->Configuration().AddEvent("Backup", "", AllDay(5, 1)));
  clock.Set("2024-03-04 10:00");
  Hold(true);
  SetOutcome(Outcome::Incomplete);
  server->CheckScheduledEvents();
  // Marked before its thread may have begun: an immediate second check and
  // the next minute's find it running.
  EXPECT_TRUE(IsRunning("Backup"));
  server->CheckScheduledEvents();
  ASSERT_TRUE(WaitEntered());
  clock.Advance(60000);
  server->CheckScheduledEvents();
  EXPECT_EQ(Runs("Backup"), 1);

  Hold(false);
  server->WaitScheduledEvents();
  EXPECT_FALSE(IsRunning("Backup"));
  clock.Advance(60000);
  server->CheckScheduledEvents();
  server->WaitScheduledEvents();
  EXPECT_EQ(Runs("Backup"), 2);
}

TEST_F(ScheduledEventsTest, ShutdownWaitsForARunningJob) {
  ASSERT_TRUE(server->Configuration().AddEvent("Backup", "", AllDay(0)));
  clock.Set("2024-03-04 10:00");
  Hold(true);
  server->CheckScheduledEvents();
  ASSERT_TRUE(WaitEntered());
  // The job ends only once the destruction is under way: both timers'
  // threads gone (bounded, so a slow machine only weakens the test).
  const int threads = TaskCount();
  std::thread release([this, threads] {
    for (int i = 0; i < 30000 && TaskCount() > threads - 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Hold(false);
  });
  server.reset();  // returns only after the run has been recorded and logged
  release.join();
  EXPECT_EQ(Logged("Scheduled event Backup completed"), 1u);
}

TEST(EventSchedule, DifferencesCountWholeUnitsTowardZero) {
  const double start = EncodeDate(2024, 3, 4) + EncodeTime(10, 0, 0, 0);
  const auto at = [](int d, int h, int mi, int s, int ms) { return EncodeDate(2024, 3, d) + EncodeTime(h, mi, s, ms); };
  struct Case {
    double b;
    int64_t seconds, minutes, hours, days, weeks;
  } cases[] = {
      {start, 0, 0, 0, 0, 0},
      {at(4, 11, 59, 59, 999), 7199, 119, 1, 0, 0},
      {at(4, 12, 0, 0, 0), 7200, 120, 2, 0, 0},
      {at(5, 9, 59, 59, 999), 86399, 1439, 23, 0, 0},  // the next day, but not a whole one
      {at(11, 10, 0, 0, 0), 604800, 10080, 168, 7, 1},
      {at(4, 9, 0, 0, 1), -3599, -59, 0, 0, 0},  // backwards, toward zero
      {at(1, 10, 0, 0, 0), -259200, -4320, -72, -3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.b);
    EXPECT_EQ(SecondsBetween(start, c.b), c.seconds);
    EXPECT_EQ(MinutesBetween(start, c.b), c.minutes);
    EXPECT_EQ(HoursBetween(start, c.b), c.hours);
    EXPECT_EQ(DaysBetween(start, c.b), c.days);
    EXPECT_EQ(WeeksBetween(start, c.b), c.weeks);
  }
  // Ten hours apart by day fractions whose difference is a hair short of it.
  EXPECT_EQ(HoursBetween(45000.0 + 0.1, 45000.0 + 0.1 + 10.0 / 24), 10);
  EXPECT_EQ(HoursBetween(std::nan(""), start), 0);
}

// For every month of 2020-2030 and every weekday (1 Sunday): the days of its
// first, second, third, fourth and last occurrence, as Python's calendar has them.
std::map<std::tuple<int, int, int>, std::vector<int>> PythonOccurrences() {
  const std::string script =
      "import calendar\n"
      "for y in range(2020, 2031):\n"
      "  for m in range(1, 13):\n"
      "    weeks = calendar.monthcalendar(y, m)\n"
      "    for w in range(1, 8):\n"
      "      days = [week[(w + 5) % 7] for week in weeks if week[(w + 5) % 7]]\n"
      "      print(y, m, w, *days[:4], days[-1])\n";
  const std::string out = CommandOutput("python3 -c '" + script + "'");
  std::map<std::tuple<int, int, int>, std::vector<int>> table;
  std::istringstream lines(out);
  int y, m, w;
  while (lines >> y >> m >> w) {
    std::vector<int> days(5);
    for (int& d : days) lines >> d;
    table[{y, m, w}] = days;
  }
  return table;
}

TEST(EventSchedule, NthWeekdayOfMonthAgreesWithPythonsCalendar) {
  const auto table = PythonOccurrences();
  ASSERT_EQ(table.size(), 11u * 12u * 7u);
  for (const auto& [key, days] : table) {
    const auto [y, m, w] = key;
    for (int d = 1; d <= platform::DaysInMonth(y, m); ++d) {
      const double date = EncodeDate(y, m, d) + EncodeTime(13, 0, 0, 0);
      for (int rule = 32; rule <= 36; ++rule) {
        ASSERT_EQ(IsNthWeekdayOfMonth(uint8_t(rule), uint8_t(w), date), d == days[size_t(rule - 32)])
            << y << "-" << m << "-" << d << " weekday " << w << " rule " << rule;
      }
    }
  }
  // February 2016: its last Sunday is the 28th, the day before its last day.
  EXPECT_TRUE(IsNthWeekdayOfMonth(36, 1, EncodeDate(2016, 2, 28)));
  EXPECT_FALSE(IsNthWeekdayOfMonth(36, 1, EncodeDate(2016, 2, 21)));
  EXPECT_FALSE(IsNthWeekdayOfMonth(31, 1, EncodeDate(2015, 2, 1)));  // not a rule
  EXPECT_FALSE(IsNthWeekdayOfMonth(32, 0, EncodeDate(2015, 2, 1)));  // not a weekday
  EXPECT_FALSE(IsNthWeekdayOfMonth(37, 1, EncodeDate(2015, 2, 28)));
}

}  // namespace
}  // namespace ostrak::testing::scheduledevents
