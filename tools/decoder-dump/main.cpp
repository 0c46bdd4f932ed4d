// decoder-dump: builds a TDecoder exactly as the main window does, on a
// message target pumped by this thread, and prints every message it sends as
// one line (decoders/MessageText). Stdin lines queue manual transponders
// ("start" is the race start signal). --replay feeds a file through a
// pseudo-terminal that serves as the port (type 4: from a loopback TCP port,
// once timing runs). P3 only: --raw prints every record, --time-base sets the
// reference when the decoder gave none, --discover searches the network
// (also type 8). Type 8 (MyWer): --get-sensitivity, --set-sensitivity S,L.
// Type 6 (X2) logs in with x2User and x2Password. Secrets come only from
// --settings.
//
// Exit codes: 0 done, 1 the decoder could not be made or its port failed,
// 2 bad arguments.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "decoders/Decoder.h"
#include "decoders/MessageText.h"
#include "decoders/SerAMBrc3.h"
#include "decoders/SerMyWer.h"
#include "decoders/SerX2.h"
#include "platform/MessageTarget.h"
#include "platform/PseudoTerminal.h"
#include "platform/SettingKeys.h"
#include "platform/SettingsSource.h"
#include "platform/settings/SettingsStore.h"
#include "platform/UserNotifier.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kUsage[] =
    "usage: decoder-dump --type N --port TEXT [--role R] [--seconds S] [--count N] [--no-start]\n"
    "                    [--replay FILE] [--settings FILE] [--set KEY=VALUE]... [--stamp]\n"
    "  type 4 (P3):      [--raw] [--time-base MICROS|first] [--discover]\n"
    "  type 8 (MyWer):   [--discover] [--get-sensitivity] [--set-sensitivity S,L]\n"
    "  type 6 (X2):      loop name from dname<role>, login from x2User/x2Password\n";

// The --set values over the --settings file, if any.
class LayeredSettings : public platform::SettingsSource {
 public:
  // A key given with --set hides the same key of the file, and a key found in neither place gives
  // no value.
  std::optional<std::string> Get(const std::string& key) const override {
    if (auto v = sets.Get(key)) return v;
    return file ? file->Get(key) : std::nullopt;
  }
  // Besides the --set values this takes the pseudo-terminal's path in a "usb" replay, which must
  // win over the device the file names.
  platform::MemorySettings sets;
  std::unique_ptr<platform::SettingsStore> file;
};

// The optional fields tell "not given" from a value: --seconds 0 ends the loop on its first pass,
// while no --seconds sets no time limit.
struct Options {
  std::optional<int> type;
  std::string port;
  int role = 1;
  std::optional<long> seconds;
  std::optional<long> count;
  bool noStart = false;
  std::string replay;
  std::string settingsFile;
  std::vector<std::pair<std::string, std::string>> sets;
  bool stamp = false;
  bool raw = false;             // P3: print every record
  std::string timeBase;         // P3: MICROS or "first"
  bool discover = false;        // P3, MyWer: search the network and print the list
  bool getSensitivity = false;  // MyWer
  std::optional<std::pair<int, int>> setSensitivity;  // MyWer
};

constexpr long kMaxInt = std::numeric_limits<int>::max();
// The run's end is compared in milliseconds, which must not overflow.
constexpr long kMaxSeconds = std::numeric_limits<long>::max() / 1000;

// Accepts a text only if all of it is a decimal number: "12x" stops strtol at the x and fails.
// errno is cleared first because strtol sets it on overflow but does not reset it. On failure
// `value` keeps what it had.
bool ParseLong(const std::string& text, long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  value = v;
  return true;
}

// No result has two meanings, told apart by `error`: filled, it is a bad argument and main returns
// 2; empty, help was asked for and main returns 0. Both print the usage.
std::optional<Options> ParseArgs(int argc, char** argv, std::string& error) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument and moves `i` onto it, so the loop's own step then goes past it. The
    // value is not checked for dashes: "--port --raw" makes "--raw" the port.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        error = a + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    // Text that is no number, a number too large for long and one below `min` share a message, so
    // --role -1 is "not a valid number". Only a value above `max` is told its limit.
    auto number = [&](long& out, long min, long max) {
      std::string v;
      if (!value(v)) return false;
      if (!ParseLong(v, out) || out < min) {
        error = a + ": not a valid number: " + v;
        return false;
      }
      if (out > max) {
        error = a + ": at most " + std::to_string(max);
        return false;
      }
      return true;
    };
    long n = 0;
    std::string v;
    if (a == "--type") {
      // The bounds keep the value within int, so the cast below loses nothing.
      if (!number(n, -2147483647L, kMaxInt)) return std::nullopt;
      o.type = static_cast<int>(n);
    } else if (a == "--port") {
      if (!value(o.port)) return std::nullopt;
    } else if (a == "--role") {
      if (!number(n, 0, kMaxInt)) return std::nullopt;
      o.role = static_cast<int>(n);
    } else if (a == "--seconds") {
      if (!number(n, 0, kMaxSeconds)) return std::nullopt;
      o.seconds = n;
    } else if (a == "--count") {
      if (!number(n, 1, std::numeric_limits<long>::max())) return std::nullopt;
      o.count = n;
    } else if (a == "--no-start") {
      o.noStart = true;
    } else if (a == "--replay") {
      if (!value(o.replay)) return std::nullopt;
    } else if (a == "--settings") {
      if (!value(o.settingsFile)) return std::nullopt;
    } else if (a == "--set") {
      if (!value(v)) return std::nullopt;
      // The first '=' splits, so "a=b=c" is key "a" with value "b=c". "KEY=" is accepted and gives
      // an empty value, but an empty key is refused.
      const size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0) {
        error = "--set needs KEY=VALUE";
        return std::nullopt;
      }
      const std::string key = v.substr(0, eq);
      // Secrets never come from the command line, which other users can read.
      if (platform::IsSecretSettingKey(key)) {
        error = key + " is accepted only from the --settings file";
        return std::nullopt;
      }
      o.sets.emplace_back(key, v.substr(eq + 1));
    } else if (a == "--stamp") {
      o.stamp = true;
    } else if (a == "--raw") {
      o.raw = true;
    } else if (a == "--time-base") {
      if (!value(o.timeBase)) return std::nullopt;
      // This parse only checks the value. The text itself is kept, since "first" is no number, and
      // main parses it again once timing has started.
      long micros = 0;
      if (o.timeBase != "first" && (!ParseLong(o.timeBase, micros) || micros <= 0)) {
        error = "--time-base takes MICROS or first";
        return std::nullopt;
      }
    } else if (a == "--discover") {
      o.discover = true;
    } else if (a == "--get-sensitivity") {
      o.getSensitivity = true;
    } else if (a == "--set-sensitivity") {
      if (!value(v)) return std::nullopt;
      const size_t comma = v.find(',');
      long sens = 0, level = 0;
      if (comma == std::string::npos || !ParseLong(v.substr(0, comma), sens) ||
          !ParseLong(v.substr(comma + 1), level)) {
        error = "--set-sensitivity takes S,L";
        return std::nullopt;
      }
      o.setSensitivity = std::make_pair(static_cast<int>(sens), static_cast<int>(level));
    } else if (a == "--help" || a == "-h") {
      // The empty error is what marks this as a request for help.
      error.clear();
      return std::nullopt;
    } else {
      error = "unknown argument: " + a;
      return std::nullopt;
    }
  }
  // A search without a type is a P3 search; "--type 8 --discover" keeps its 8.
  if (o.discover && !o.type) o.type = 4;
  if (!o.type) {
    error = "--type is required";
    return std::nullopt;
  }
  return o;
}

// Turns line breaks into spaces, so that one notice stays one line of output for whoever reads it
// line by line.
std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

// Notices become comment lines; errors also go to stderr.
class DumpNotifier : public platform::UserNotifier {
 public:
  void Notify(platform::NoticeKind kind, const std::string& text) override {
    const char* word = kind == platform::NoticeKind::Error     ? "error"
                       : kind == platform::NoticeKind::Warning ? "warning"
                                                               : "info";
    std::printf("# %s: %s\n", word, decoders::EscapeText(OneLine(text)).c_str());
    if (kind == platform::NoticeKind::Error)
      std::fprintf(stderr, "decoder-dump: %s\n", OneLine(text).c_str());
  }
};

// Counted on the steady clock, so a change of the system time neither shortens a run nor bends the
// stamps.
long MsSince(Clock::time_point t0) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

}  // namespace

// Control runs in one line: arguments, settings, replay source, decoder, timing, then the loop
// that pumps messages and feeds input until a limit, a signal or the end of the replay. The
// target's handler runs inside that loop and reports back through the local variables it captures.
int main(int argc, char** argv) {
  // Line buffering hands each line on as soon as it is complete, also when stdout is a pipe or a
  // file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string error;
  const std::optional<Options> parsed = ParseArgs(argc, argv, error);
  if (!parsed) {
    if (!error.empty()) std::fprintf(stderr, "decoder-dump: %s\n", error.c_str());
    std::fputs(kUsage, stderr);
    return error.empty() ? 0 : 2;
  }
  const Options& opt = *parsed;

  LayeredSettings settings;
  if (!opt.settingsFile.empty()) {
    // A missing file is reported as a bad argument before the store is made on it.
    if (access(opt.settingsFile.c_str(), F_OK) != 0) {
      std::fprintf(stderr, "decoder-dump: cannot read settings file %s\n", opt.settingsFile.c_str());
      return 2;
    }
    settings.file = std::make_unique<platform::SettingsStore>(opt.settingsFile);
    if (!settings.file->LoadError().empty()) {
      std::fprintf(stderr, "decoder-dump: %s\n", settings.file->LoadError().c_str());
      return 2;
    }
  }
  for (const auto& [key, value] : opt.sets) settings.sets.Set(key, value);

  // The whole file is held in memory; `replayed` later counts how many of its bytes have gone out,
  // so a partial write simply goes on from there.
  std::vector<char> replayBytes;
  if (!opt.replay.empty()) {
    std::ifstream in(opt.replay, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "decoder-dump: cannot read replay file %s\n", opt.replay.c_str());
      return 2;
    }
    replayBytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // SIGINT and SIGTERM arrive through a descriptor, so the loop ends cleanly.
  sigset_t signals;
  // The signals must be blocked for signalfd to deliver them, or their default action would end
  // the process. This comes before the decoder is made, because threads started later inherit the
  // mask.
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  const int sigFd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);

  // Taken before the port is opened, so --seconds and the stamps include the time that opening
  // takes.
  const Clock::time_point t0 = Clock::now();
  long passings = 0;
  std::optional<uint32_t> awaited;  // manual number queued and not yet seen
  // Both stay null until the decoder exists and keep null for other reader types. The handler
  // below captures them by reference and so sees them once they are set.
  decoders::TThSerAMBrc3* p3 = nullptr;
  decoders::TThSerMyWer* mywer = nullptr;
  bool awaitFirstPassing = false;  // --time-base first, not yet taken
  bool discoveryDone = false;
  // The handler works on main's locals, which are declared before the target and so outlive it.
  // For a message, `w` is the kind and `l` may carry the address of a record, which is why it is
  // tested against 0 before the cast.
  platform::MessageTarget target([&](uint32_t msg, platform::WParam w, platform::LParam l) {
    if (msg != decoders::WM_DECODER) return;
    if (w == decoders::dmkDiscovery) discoveryDone = true;
    if (w == decoders::dmkRaw && l != 0) {
      // The copy arrives before the reader acts on the record: a first
      // passing sets the reference 1 ms before its clock.
      const auto* raw = reinterpret_cast<const decoders::TDecoderRawRecord*>(l);
      if (awaitFirstPassing && p3 && raw->recordType == 1) {
        decoders::P3Record rec;
        // The table object is static, so it is built at the first record and used again for later
        // ones.
        const auto crc = [](const uint8_t* d, size_t n) {
          static const decoders::TThSeriale table;
          return table.Crc16Buffer(d, static_cast<long>(n));
        };
        // Field 4 is the passing's clock in microseconds: 5000000 sets the reference to 4999000. A
        // record that does not parse or lacks the field leaves the wait on, and the next passing
        // is tried.
        if (rec.ParseUnescaped(raw->bytes, crc) == decoders::P3ParseStatus::kOk && rec.Find(4)) {
          p3->SetTimeReference(rec.NumberOr(4, 0) - 1000);
          awaitFirstPassing = false;
        }
      }
      // With --time-base first the raw records are switched on only to find that clock, so without
      // --raw they are not printed.
      if (!opt.raw) return;
    }
    if (w == decoders::dmkPassing && l != 0) {
      ++passings;
      const auto* r = reinterpret_cast<const decoders::TPassingRecord*>(l);
      // Seeing the awaited number come back as a passing frees the slot, and the loop can hand
      // over the next one without waiting out its delay.
      if (awaited && *awaited == r->transponder) awaited.reset();
    }
    for (const std::string& line : decoders::FormatDecoderMessage(static_cast<uint32_t>(w), l)) {
      if (opt.stamp)
        std::printf("%s stamp=%ld\n", line.c_str(), MsSince(t0));
      else
        std::printf("%s\n", line.c_str());
    }
  });

  std::unique_ptr<platform::PseudoTerminal> pty;
  // A search has no port to open, so the decoder gets an empty text and -1 whatever --port says.
  std::string portText = opt.discover ? std::string() : opt.port;
  int portNumber = opt.discover ? -1 : decoders::PortNumberFromText(portText);
  // Type 4 replays come from a loopback TCP port, to the first connection.
  int listenFd = -1, replayFd = -1;
  const bool tcpReplay = !opt.replay.empty() && *opt.type == 4;
  if (tcpReplay) {
    listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The port is left at 0, so the system picks a free one; getsockname then reads the choice
    // back for the port text given to the decoder. The loopback address keeps other machines out.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listenFd < 0 || bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listenFd, 1) != 0 || getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::fprintf(stderr, "decoder-dump: no loopback port for the replay\n");
      return 1;
    }
    portText = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    portNumber = 0;
  } else if (!opt.replay.empty()) {
    try {
      pty = std::make_unique<platform::PseudoTerminal>();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "decoder-dump: no pseudo-terminal for the replay: %s\n", e.what());
      return 1;
    }
    // "usb" keeps its text: the pty stands in for the device the setting names.
    std::string lower = opt.port;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower == "usb") {
      // The decoder looks the device up under this key, and a value in `sets` comes before the
      // file's.
      settings.sets.Set(platform::kUsbDecoderKey, pty->SlavePath());
    } else {
      // Any other port text is replaced by the terminal's path, so the device named with --port is
      // not opened during a replay.
      portText = pty->SlavePath();
      portNumber = decoders::PortNumberFromText(portText);
    }
  }

  DumpNotifier notifier;
  const decoders::TReaderEnv env{&settings, &notifier};
  // Declared after the target, settings, notifier and pty, whose addresses or device it uses.
  // Locals are destroyed in reverse order, so an early return ends the decoder while they still
  // exist.
  std::unique_ptr<decoders::TDecoder> decoder;
  try {
    const decoders::TX2Login login = decoders::ReadX2Login(&settings);
    decoder = std::make_unique<decoders::TDecoder>(
        &target, portText, portNumber, *opt.type, opt.role,
        settings.GetString(platform::DecoderNameKey(opt.role),
                           platform::DefaultDecoderName(opt.role)), login.user, login.password,
        env);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "decoder-dump: %s\n", e.what());
    return 1;
  }
  // Printed before the checks below, so the output names the port even when opening it failed.
  std::printf("# open type=%d role=%d port=%s\n", decoder->GetDecoderType(), opt.role,
              decoders::EscapeText(decoder->GetPortDescription()).c_str());
  if (decoder->GetErrorCode() != 0) {
    decoder.reset();
    return 1;
  }
  // A reader stopped before it ran had nothing to open (the serial readers
  // said why through the notifier above; a USB reader finds no device).
  if (decoder->GetReader().Terminated()) {
    std::fprintf(stderr, "decoder-dump: no decoder device for port %s%s\n", opt.port.c_str(),
                 decoder->GetPortDescription() == "USB"
                     ? " (the setting usbDecoder names no device that is present)"
                     : "");
    decoder.reset();
    return 1;
  }

  // The cast gives null for any other reader; the tests of `p3` and `mywer` further down are thus
  // the check of the decoder type.
  p3 = dynamic_cast<decoders::TThSerAMBrc3*>(&decoder->GetReader());
  // This must come before timing starts, or the first passing could go by without its raw record.
  if (p3 && (opt.raw || opt.timeBase == "first")) p3->SetLogMode(true);
  mywer = dynamic_cast<decoders::TThSerMyWer*>(&decoder->GetReader());
  if (opt.discover) {
    // This reader cannot search the network, so the request counts as a bad argument.
    if (!p3 && !(mywer && mywer->IsNetwork())) return 2;
    decoder->DiscoverDecoders();
  }
  if (opt.setSensitivity || opt.getSensitivity) {
    if (!mywer) return 2;
    // Setting comes before reading, so with both options the line printed shows what the decoder
    // reports after the change.
    if (opt.setSensitivity) decoder->SetSensitivityLevel(opt.setSensitivity->first, opt.setSensitivity->second);
    int32_t sensitivity = 0, level = 0;
    decoder->GetSensitivityLevel(sensitivity, level);
    std::printf("# sensitivity=%d level=%d\n", sensitivity, level);
  }

  bool timing = false;
  // A search or --no-start leaves `timing` false, which also skips StopTiming at the end.
  if (!opt.noStart && !opt.discover) {
    const uint64_t reference = decoder->StartTiming();
    timing = true;
    std::printf("# timing started reference=%llu\n", static_cast<unsigned long long>(reference));
    // A reference the decoder gave itself wins over --time-base. A number is set at once, while
    // "first" only arms the handler, which sets the reference when a passing arrives.
    if (p3 && reference == 0 && !opt.timeBase.empty()) {
      long micros = 0;
      if (opt.timeBase == "first")
        awaitFirstPassing = true;
      else if (ParseLong(opt.timeBase, micros))
        p3->SetTimeReference(static_cast<uint64_t>(micros));
    }
  }

  size_t replayed = 0;
  std::optional<Clock::time_point> replayDone;
  // An empty file has no last byte to mark the end, so it counts as sent now; otherwise the replay
  // would not end the loop.
  if ((pty || tcpReplay) && replayBytes.empty()) replayDone = Clock::now();
  // Numbers typed on stdin wait here in order; `awaited` is the one already handed to the reader.
  std::deque<uint32_t> manual;
  Clock::time_point manualQueuedAt{};
  std::string input;
  bool stdinOpen = true;
  bool interrupted = false;

  // Each pass delivers messages, tests the reasons to stop, hands over a manual number, then waits
  // for work and moves bytes. The tests follow the delivery, so they see what has just been
  // counted.
  for (;;) {
    target.ProcessPending();
    // The flag is set late in the previous pass and tested only here, so messages already waiting
    // when the signal came are still printed.
    if (interrupted) break;
    // One delivery may bring several passings, so the total can step over the limit; hence "at
    // least" and not "equal".
    if (opt.count && passings >= *opt.count) break;
    if (opt.discover && discoveryDone) break;
    if (opt.seconds && MsSince(t0) >= *opt.seconds * 1000) break;
    // The two seconds after the last byte give the reader time to decode it and its messages time
    // to arrive.
    if (replayDone && Clock::now() - *replayDone >= std::chrono::seconds(2)) break;

    // One manual number at a time: the reader keeps a single pending slot.
    if (!manual.empty() &&
        (!awaited || Clock::now() - manualQueuedAt > std::chrono::milliseconds(300))) {
      // With 5 and 6 queued, 5 goes out now and 6 follows once a passing with transponder 5 is
      // seen, or after more than 300 ms. The delay keeps a number that is never reported from
      // holding up the queue.
      awaited = manual.front();
      manual.pop_front();
      manualQueuedAt = Clock::now();
      decoder->SetManualTransponder(*awaited);
    }

    // Room for the four possible entries: wake descriptor, signals, stdin and pty. The last three
    // are optional, so their positions are noted as they are added.
    pollfd fds[4];
    nfds_t n = 0;
    fds[n++] = {target.WakeFd(), POLLIN, 0};
    const nfds_t sigAt = n;
    if (sigFd >= 0) fds[n++] = {sigFd, POLLIN, 0};
    nfds_t stdinAt = 0, ptyAt = 0;
    // Once stdin has ended it is left out, since its hang-up would make every poll return at once.
    if (stdinOpen) {
      stdinAt = n;
      fds[n++] = {STDIN_FILENO, POLLIN, 0};
    }
    // Replay bytes wait until timing runs, unless --no-start was given. The pty is polled only
    // while bytes are left, because a writable descriptor would otherwise end each wait
    // immediately.
    const bool writing = pty && replayed < replayBytes.size() && (timing || opt.noStart);
    if (writing) {
      ptyAt = n;
      fds[n++] = {pty->MasterFd(), POLLOUT, 0};
    }
    // The 50 ms limit lets the time checks above run when nothing happens. The TCP replay depends
    // on it too, as its sockets are not in the list.
    if (poll(fds, n, 50) < 0 && errno != EINTR) break;

    if (tcpReplay && replayFd < 0) {
      // The listening socket does not block, so this gives -1 until the reader connects and is
      // tried again on the next pass.
      replayFd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (tcpReplay && replayFd >= 0 && (timing || opt.noStart) && replayed < replayBytes.size()) {
      // Sends what fits now and leaves the rest for a later pass. MSG_NOSIGNAL turns a closed
      // connection into an error return instead of a SIGPIPE that would end the program.
      const ssize_t w = send(replayFd, replayBytes.data() + replayed, replayBytes.size() - replayed,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) replayed += static_cast<size_t>(w);
      if (replayed == replayBytes.size()) replayDone = Clock::now();
    }

    if (sigFd >= 0 && (fds[sigAt].revents & POLLIN)) interrupted = true;
    // A closed pipe may report only a hang-up; the read then returns 0 and marks the end of input.
    if (stdinOpen && (fds[stdinAt].revents & (POLLIN | POLLHUP))) {
      char buf[512];
      const ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
      if (got <= 0) {
        stdinOpen = false;
      } else {
        input.append(buf, static_cast<size_t>(got));
      }
      size_t nl;
      // Takes complete lines, and after the end of input also a last one without a line feed:
      // "12\n7" gives 12 at once and 7 when stdin closes. An unfinished line stays in `input` for
      // the next read.
      while ((nl = input.find('\n')) != std::string::npos || (!stdinOpen && !input.empty())) {
        std::string line = input.substr(0, nl);
        input.erase(0, nl == std::string::npos ? input.size() : nl + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        long number = 0;
        if (line == "start") {
          manual.push_back(decoders::kStartSignal);
        } else if (ParseLong(line, number) && number > 0 && number <= 0xFFFFFFFFL) {
          // The range check above makes the number fit 32 bits, and 0 is refused.
          manual.push_back(static_cast<uint32_t>(number));
        } else if (!line.empty()) {
          std::printf("# ignored input: %s\n", decoders::EscapeText(line).c_str());
        }
      }
    }
    if (writing && (fds[ptyAt].revents & POLLOUT)) {
      const ssize_t w =
          write(pty->MasterFd(), replayBytes.data() + replayed, replayBytes.size() - replayed);
      if (w > 0) replayed += static_cast<size_t>(w);
      if (replayed == replayBytes.size()) replayDone = Clock::now();
    }
  }

  if (timing) decoder->StopTiming();
  // Copied while the decoder still exists, for the line printed after it is gone.
  const decoders::TReaderCounters c = decoder->GetCounters();
  // The decoder ends before the replay socket is closed, so its reader does not meet a connection
  // dropped by this side.
  decoder.reset();
  std::printf("# counters malformed=%llu checksum=%llu dropped=%llu\n",
              static_cast<unsigned long long>(c.malformed),
              static_cast<unsigned long long>(c.checksum),
              static_cast<unsigned long long>(c.dropped));
  if (sigFd >= 0) close(sigFd);
  if (replayFd >= 0) close(replayFd);
  if (listenFd >= 0) close(listenFd);
  return 0;
}
