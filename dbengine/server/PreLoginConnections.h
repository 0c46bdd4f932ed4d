// The server's connections that have not logged in yet, on both listeners:
// each is admitted when it is accepted, before a thread is given to it, and
// let go when its session logs in or is taken back, or when it closes.
//
// Rules kept:
// - At most `PerAddress` of one address and `Total` in all. A connection
//   past its address's bound is refused at once: an address that floods the
//   server shuts out only itself. Before that refusal, the address's
//   connections whose peer has closed them are let go (their threads have
//   not seen the close yet): a client's own closed connections do not count
//   against its next one. A closed connection whose thread still has its
//   requests to serve (a login waiting for the hash gate, one whose bytes
//   are still unread) keeps its place until that work is done: closing its
//   side does not let a client queue more logins.
// - A connection past the total takes the place of one of an address that
//   holds more than the newcomer's own: of those past their grace (a short
//   time from their admission, to hand-shake and log in), the one whose
//   address holds the most, the oldest among equals. Nothing depends on how
//   addresses sort, so a client with one connection keeps it beside a crowd
//   from hundreds of addresses; when no connection can be put out the
//   newcomer is refused.
// - A connection put out is shut down (the thread serving it notices) and
//   forgotten at once; its later close finds nothing to let go.
// - The list's one mutex is held while another connection is shut down or
//   looked at, so that connection cannot be freed meanwhile (its close
//   waits here).
// - Refusals and put-outs are logged in runs: at most one entry per 10 s,
//   each with the counts since the one before; FlushLog writes the counts
//   still pending once the 10 s have passed, so an attack that stops is
//   counted whole. Admission has one run; the refusals of handshakes,
//   re-connections and logins (TakeRefusalEntry) one per address and kind
//   (the refusal's text and user name), at most kRefusalRuns at a time and
//   one more for all the others, so a flood from any number of addresses
//   writes a few lines a minute and cannot roll the log's earlier lines out.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace ostrak {

class TOstrakServerClientSocketWrapper;

class TOstrakPreLoginConnections {
 public:
  struct TLimits {
    uint32_t PerAddress = 8;
    uint32_t Total = 512;
    uint32_t GraceMs = 3000;
  };
  using TLog = std::function<void(const std::string& text)>;
  using TClock = std::function<int64_t()>;

  TOstrakPreLoginConnections(TLog log, TClock clock) : log_(std::move(log)), clock_(std::move(clock)) {}

  // Whether the connection, just accepted from `address`, is served.
  bool Admit(TOstrakServerClientSocketWrapper& connection, const std::string& address, const TLimits& limits);
  // Its session logged in or was taken back: no longer counted.
  void LoggedIn(const TOstrakServerClientSocketWrapper* connection);
  // It closes (counted or not).
  void Closed(const TOstrakServerClientSocketWrapper* connection);
  // Connections counted now, of all addresses and of one.
  uint32_t Count();
  uint32_t CountOf(const std::string& address);
  // A handshake, re-connection or login of `address` was refused: the entry
  // to write now (`text` with the count of its run), or nothing while the
  // run only counts.
  std::optional<std::string> TakeRefusalEntry(const std::string& address, const std::string& text,
                                              const std::string& userName);
  // The counts not logged yet, once the interval since the last entry has
  // passed (or at once with `now`).
  void FlushLog(bool now = false);

  static constexpr size_t kRefusalRuns = 8;

 private:
  struct TEntry {
    std::string Address;
    uint64_t Order = 0;
    int64_t AdmittedMs = 0;
  };
  using TEntries = std::map<TOstrakServerClientSocketWrapper*, TEntry>;
  void Forget(TEntries::iterator it);
  // Lets go of the connections of `address` whose peer closed them and
  // whose threads have nothing left to do for them.
  void ForgetClosed(const std::string& address);
  // The connection a newcomer whose address holds `own` may put out.
  TEntries::iterator Victim(uint32_t own, int64_t now, uint32_t graceMs);
  uint32_t CountLocked(const std::string& address) const;
  // Events logged in one run: at most one entry per interval.
  struct TRun {
    uint32_t Refused = 0;  // since the last entry
    uint32_t PutOut = 0;
    int64_t LoggedMs = INT64_MIN;
  };
  // Counts the event in `run`; true when an entry is due now (the counts
  // then hold the events before this one).
  bool Count(TRun& run, bool putOut);
  // An entry was written for `run`.
  void Logged(TRun& run);
  // Whether `run` has counts to write and its interval passed (`now`: at once).
  bool Pending(const TRun& run, bool now);
  struct TRefusalRun {
    std::string Address, Text, UserName;
    TRun Run;
  };
  // The run of a refusal: its own while fewer than kRefusalRuns runs go on,
  // else the one of all the others (nullptr).
  TRefusalRun* RefusalRun(const std::string& address, const std::string& text, const std::string& userName);
  void Note(const std::string& text, bool putOut);
  void WriteLog(const std::string& text);

  TLog log_;
  TClock clock_;
  std::mutex lock_;
  uint64_t nextOrder_ = 0;
  TEntries entries_;
  std::map<std::string, uint32_t> perAddress_;
  TRun admission_;
  std::map<std::string, TRefusalRun> refusals_;  // by address, text and user
  TRun otherRefusals_;
};

}  // namespace ostrak
