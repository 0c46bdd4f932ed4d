// The program's start-up until the windows exist: the settings store, the
// data module (folders, database server, tables), then a console that builds
// one decoder (the keyboard reader unless --type/--port say otherwise) on a
// message target pumped by this thread, starts timing and prints every
// message it hands over, one line each. Stdin lines queue manual passings:
// a transponder number, or "start" for the race start signal. End of input
// ends the program.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "decoders/Decoder.h"
#include "decoders/MessageText.h"
#include "decoders/SerX2.h"
#include "dbengine/components/EngineInstance.h"
#include "laps/DataB.h"
#include "platform/MessageTarget.h"
#include "platform/settings/SettingsStore.h"
#include "platform/UserNotifier.h"

namespace {

const char kUsage[] = "usage: korvex [--type N] [--port TEXT] [--role R]\n";

// A whole number of `int` range with nothing else in the text.
bool ParseInt(const char* text, int& value) {
  if (*text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < std::numeric_limits<int>::min() ||
      v > std::numeric_limits<int>::max())
    return false;
  value = static_cast<int>(v);
  return true;
}

struct Options {
  int type = 0;
  int role = 1;
  std::string port;
};

// Every option takes a value; false (with `error` set) on anything else.
bool ParseArgs(int argc, char** argv, Options& o, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a != "--type" && a != "--port" && a != "--role") {
      error = "unknown argument: " + a;
      return false;
    }
    if (i + 1 >= argc) {
      error = a + " needs a value";
      return false;
    }
    const char* value = argv[++i];
    if (a == "--port") {
      o.port = value;
    } else if (!ParseInt(value, a == "--type" ? o.type : o.role)) {
      error = a + ": not a valid number: " + value;
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options opt;
  std::string error;
  if (!ParseArgs(argc, argv, opt, error)) {
    std::fprintf(stderr, "korvex: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  std::optional<uint32_t> lastPassing;
  platform::MessageTarget target([&](uint32_t msg, platform::WParam w, platform::LParam l) {
    if (msg != decoders::WM_DECODER) return;
    if (w == decoders::dmkPassing && l)
      lastPassing = reinterpret_cast<const decoders::TPassingRecord*>(l)->transponder;
    for (const std::string& line : decoders::FormatDecoderMessage(static_cast<uint32_t>(w), l))
      std::printf("%s\n", line.c_str());
  });

  // The store and the notifier outlive every decoder (readers hold them
  // raw) and the data module; the engine scope outlives the data module.
  platform::StderrNotifier notifier;
  platform::SettingsStore settings(platform::SettingsStore::DefaultPath());
  if (!settings.LoadError().empty()) notifier.Notify(platform::NoticeKind::Error, settings.LoadError());
  ostraktb::TOstrakEngineScope engineScope(&settings);
  laps::TDataB DataB(settings, notifier);
  if (!DataB.DataBCreate()) return 1;
  const decoders::TX2Login login = decoders::ReadX2Login(&settings);
  std::unique_ptr<decoders::TDecoder> decoder;
  try {
    decoder = std::make_unique<decoders::TDecoder>(
        &target, opt.port, decoders::PortNumberFromText(opt.port), opt.type, opt.role, "",
        login.user, login.password, decoders::TReaderEnv{&settings, &notifier});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvex: %s\n", e.what());
    return 1;
  }
  std::printf(
      "# korvex console, decoder on %s: type a transponder number or \"start\", "
      "end with Ctrl-D\n",
      decoder->GetPortDescription().c_str());
  decoder->StartTiming();

  std::string input;
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {target.WakeFd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    target.ProcessPending();
    if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
    char buf[256];
    const ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
    if (got <= 0) break;
    input.append(buf, static_cast<size_t>(got));
    for (size_t nl; (nl = input.find('\n')) != std::string::npos;) {
      const std::string line = input.substr(0, nl);
      input.erase(0, nl + 1);
      char* end = nullptr;
      const unsigned long n = std::strtoul(line.c_str(), &end, 10);
      const uint32_t number = line == "start" ? decoders::kStartSignal
                              : (!line.empty() && *end == '\0' && n > 0 && n <= 0xFFFFFFFFul)
                                  ? static_cast<uint32_t>(n)
                                  : 0;
      if (number == 0) continue;
      // The reader holds one number at a time: wait until it was handed over.
      lastPassing.reset();
      decoder->SetManualTransponder(number);
      target.WaitUntil([&] { return lastPassing == number; }, 1000);
    }
  }
  decoder->StopTiming();
  decoder.reset();
  return 0;
}
