// The connections that have not logged in yet (see PreLoginConnections.h).
#include "dbengine/server/PreLoginConnections.h"

#include "dbengine/server/ServerSocketWrapper.h"

namespace ostrak {

namespace {

// Keeps count of the accepted connections that have not logged in and thins out the log entries
// about refusals. Admit first applies the address's bound, then the total, where it may put out
// another connection to make room; LoggedIn and Closed take an entry away again. The entry map and
// the per-address counts describe the same connections and must change together, which Admit and
// Forget see to. Public methods take the one mutex and the private helpers expect it to be held,
// so a helper must not call a public method.
constexpr int64_t kRefusalLogIntervalMs = 10000;

}  // namespace

// The address's own bound is tested before the total, so a newcomer over its own bound never costs
// another connection its place. A limit of 0 is treated as 1.
bool TOstrakPreLoginConnections::Admit(TOstrakServerClientSocketWrapper& connection, const std::string& address,
                                       const TLimits& limits) {
  std::lock_guard<std::mutex> guard(lock_);
  const uint32_t perAddress = limits.PerAddress == 0 ? 1 : limits.PerAddress;
  const uint32_t total = limits.Total == 0 ? 1 : limits.Total;
  const int64_t now = clock_();
  // The scan over all entries is made only when the address is at its bound; the count is then
  // read again because the scan may have lowered it.
  if (CountLocked(address) >= perAddress) ForgetClosed(address);
  const uint32_t own = CountLocked(address);
  if (own >= perAddress) {
    Note("Connection refused: " + std::to_string(own) + " connections of " + address +
             " have not logged in",
         false);
    return false;
  }
  if (entries_.size() >= total) {
    const auto victim = Victim(own, now, limits.GraceMs);
    if (victim == entries_.end()) {
      Note("Connection refused: " + std::to_string(entries_.size()) +
               " connections have not logged in",
           false);
      return false;
    }
    // The address and its count are copied first because Forget erases the entry they come from
    // and lowers the count, and the log text below needs both as they were.
    const std::string from = victim->second.Address;
    const uint32_t held = CountLocked(from);
    victim->first->Disconnect();
    Forget(victim);
    Note("Connection put out for one of " + address + ": " + std::to_string(held) +
             " connections of " + from + " had not logged in",
         true);
  }
  ++perAddress_[address];
  entries_[&connection] = TEntry{address, nextOrder_++, now};
  return true;
}

// With A holding 3, B holding 1 and the total reached, a newcomer from C (own 0) or B (own 1) puts
// out A's oldest connection past its grace. Another from A (own 3) finds nobody with more than 3
// and gets the end iterator, which Admit takes as a refusal.
TOstrakPreLoginConnections::TEntries::iterator TOstrakPreLoginConnections::Victim(
    uint32_t own, int64_t now, uint32_t graceMs) {
  auto best = entries_.end();
  uint32_t bestHeld = 0;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const uint32_t held = CountLocked(it->second.Address);
    if (held <= own || now - it->second.AdmittedMs < int64_t{graceMs}) continue;
    // The first candidate always passes the first test, since its count is above `own` and so
    // above 0; `best` is therefore a real entry by the time the tie test reads its order.
    if (held > bestHeld || (held == bestHeld && it->second.Order < best->second.Order)) {
      best = it;
      bestHeld = held;
    }
  }
  return best;
}

void TOstrakPreLoginConnections::ForgetClosed(const std::string& address) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Taken before Forget, which erases the current element and makes its iterator unusable.
    const auto next = std::next(it);
    if (it->second.Address == address && it->first->Finished()) Forget(it);
    it = next;
  }
}

// The count goes first, as its key is read from the entry about to be erased. A count that reaches
// 0 is removed, so the map holds only addresses with a connection here.
void TOstrakPreLoginConnections::Forget(TEntries::iterator it) {
  auto count = perAddress_.find(it->second.Address);
  if (count != perAddress_.end() && --count->second == 0) perAddress_.erase(count);
  entries_.erase(it);
}

uint32_t TOstrakPreLoginConnections::CountLocked(const std::string& address) const {
  auto it = perAddress_.find(address);
  return it == perAddress_.end() ? 0 : it->second;
}

void TOstrakPreLoginConnections::LoggedIn(const TOstrakServerClientSocketWrapper* connection) { Closed(connection); }

void TOstrakPreLoginConnections::Closed(const TOstrakServerClientSocketWrapper* connection) {
  std::lock_guard<std::mutex> guard(lock_);
  // The cast only matches the map's key type; the pointer is compared, not followed.
  auto it = entries_.find(const_cast<TOstrakServerClientSocketWrapper*>(connection));
  if (it != entries_.end()) Forget(it);
}

uint32_t TOstrakPreLoginConnections::Count() {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<uint32_t>(entries_.size());
}

uint32_t TOstrakPreLoginConnections::CountOf(const std::string& address) {
  std::lock_guard<std::mutex> guard(lock_);
  return CountLocked(address);
}

// An event that is due is not added to the counts, because its caller writes it out as the entry's
// own text. INT64_MIN marks a run with no entry yet and is tested first, as subtracting it from
// the clock could overflow.
bool TOstrakPreLoginConnections::Count(TRun& run, bool putOut) {
  const bool due = run.LoggedMs == INT64_MIN || clock_() - run.LoggedMs >= kRefusalLogIntervalMs;
  if (!due) ++(putOut ? run.PutOut : run.Refused);
  return due;
}

void TOstrakPreLoginConnections::Logged(TRun& run) {
  run.LoggedMs = clock_();
  run.Refused = 0;
  run.PutOut = 0;
}

bool TOstrakPreLoginConnections::Pending(const TRun& run, bool now) {
  if (run.Refused + run.PutOut == 0) return false;
  return now || run.LoggedMs == INT64_MIN || clock_() - run.LoggedMs >= kRefusalLogIntervalMs;
}

// If a refusal is logged at 0 s and 3 refusals and 1 put-out follow within 10 s, they are only
// counted; the next refusal at 12 s is written with "3 refused and 1 put out". The counts are
// copied before Logged clears them.
void TOstrakPreLoginConnections::Note(const std::string& text, bool putOut) {
  if (!Count(admission_, putOut)) return;
  const uint32_t refused = admission_.Refused, putOuts = admission_.PutOut;
  Logged(admission_);
  WriteLog(refused + putOuts == 0 ? text
                                  : text + " (" + std::to_string(refused) + " refused and " +
                                        std::to_string(putOuts) + " put out since the last entry)");
}

TOstrakPreLoginConnections::TRefusalRun* TOstrakPreLoginConnections::RefusalRun(const std::string& address,
                                                                                const std::string& text,
                                                                                const std::string& userName) {
  std::string key = address;
  // The zero bytes keep the three parts apart, so that "ab" with "c" and "a" with "bc" do not
  // share a key.
  key.append(1, '\0').append(text).append(1, '\0').append(userName);
  auto it = refusals_.find(key);
  if (it != refusals_.end()) return &it->second;
  if (refusals_.size() >= kRefusalRuns) {
    // Runs that ended (written out and quiet for an interval) make room.
    for (auto run = refusals_.begin(); run != refusals_.end();) {
      const TRun& r = run->second.Run;
      // A run with unwritten refusals is kept, since erasing it would lose its count; PutOut is
      // not looked at because refusal runs only ever count refusals.
      const bool ended =
          r.Refused == 0 && r.LoggedMs != INT64_MIN && clock_() - r.LoggedMs >= kRefusalLogIntervalMs;
      run = ended ? refusals_.erase(run) : std::next(run);
    }
  }
  if (refusals_.size() >= kRefusalRuns) return nullptr;
  // The three texts are stored beside the run because FlushLog later builds its line from them,
  // with no caller there to supply them.
  return &(refusals_[key] = TRefusalRun{address, text, userName, {}});
}

// Hands the text back instead of logging it. The run is marked as logged here already, so a caller
// that drops the result loses that entry and its count.
std::optional<std::string> TOstrakPreLoginConnections::TakeRefusalEntry(const std::string& address,
                                                                        const std::string& text,
                                                                        const std::string& userName) {
  std::lock_guard<std::mutex> guard(lock_);
  TRefusalRun* own = RefusalRun(address, text, userName);
  TRun& run = own != nullptr ? own->Run : otherRefusals_;
  if (!Count(run, false)) return std::nullopt;
  const uint32_t before = run.Refused;
  Logged(run);
  if (before == 0) return text;
  return text + " (" + std::to_string(before) + " more refused from " +
         (own != nullptr ? address : std::string("other addresses")) + " since the last entry)";
}

// Each line is built before Logged zeroes its counts. Logged also restarts the interval, so an
// event soon after a flush is counted rather than written.
void TOstrakPreLoginConnections::FlushLog(bool now) {
  std::lock_guard<std::mutex> guard(lock_);
  if (Pending(admission_, now)) {
    const std::string text = "Connections before login: " + std::to_string(admission_.Refused) + " refused and " +
                             std::to_string(admission_.PutOut) + " put out since the last entry";
    Logged(admission_);
    WriteLog(text);
  }
  for (auto& [key, refusal] : refusals_) {
    if (!Pending(refusal.Run, now)) continue;
    const std::string text = refusal.Text + ": " + std::to_string(refusal.Run.Refused) + " more refused from " +
                             refusal.Address +
                             (refusal.UserName.empty() ? std::string() : " for user " + refusal.UserName) +
                             " since the last entry";
    Logged(refusal.Run);
    WriteLog(text);
  }
  if (Pending(otherRefusals_, now)) {
    const std::string text = "Refusals before login: " + std::to_string(otherRefusals_.Refused) +
                             " more from other addresses since the last entry";
    Logged(otherRefusals_);
    WriteLog(text);
  }
}

void TOstrakPreLoginConnections::WriteLog(const std::string& text) {
  // The log's routine takes its own lock only; nothing in it comes back here.
  if (log_) log_(text);
}

}  // namespace ostrak
