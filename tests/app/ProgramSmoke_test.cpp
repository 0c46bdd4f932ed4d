// The built program on a virtual display, as `./run` starts it: an AMB20
// decoder on port 1 that is a pseudo-terminal, three passings written to it,
// the window on the screen, a second start refused while the first runs,
// SIGTERM ending the first in order, and the laps found in its tables.
//
// The program listens on the lap feed's fixed port, which a copy running on
// the machine (or this test in another clone) may hold. The run therefore
// gets a network namespace of its own, with only its own loopback, where the
// machine allows one (as root, or through a user namespace); elsewhere the
// test says so at once and waits for the port as before.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "laps/DataNet.h"
#include "platform/PseudoTerminal.h"
#include "platform/settings/SettingsStore.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestPaths.h"

extern char** environ;

namespace {

std::string Build(const std::string& rel) { return std::string(korvextest::BinaryDir()) + rel; }

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool OnPath(const char* program) {
  const std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Waits for `path` to appear; false after `seconds`.
bool WaitForFile(const std::string& path, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (Exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Without a network namespace of its own, the program's lap feed listens on
// the machine's fixed port, so two runs of this test at once (from two
// clones) would meet there: the second copy would put up its feed error and
// never show its main window. Such runs take turns through a lock file that
// every clone finds at the same place; the lock goes with the process. A port
// some other program holds is named instead of waited for.
class FeedPortTurn {
 public:
  FeedPortTurn() : fd_(open("/tmp/korvex-smoke-feed-port.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {}
  ~FeedPortTurn() {
    if (fd_ >= 0) close(fd_);
  }
  // Waits up to `seconds` for the turn (another run takes a few minutes at
  // most).
  bool Take(int seconds) {
    for (int i = 0; fd_ >= 0 && i < seconds * 10; ++i) {
      if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  int fd_;
};

// Whether the feed's port can be listened on, as the program listens.
bool FeedPortFree(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return bound;
}

// Between fork and exec (async-signal-safe calls only): a network namespace
// of its own for this process, loopback up in it. Root may make one; anyone
// else may where user namespaces are allowed, as root of one of their own
// (`uidMap`, `gidMap`: its map lines, written before the fork). Returns the
// step that failed, or nullptr.
const char* EnterOwnNetwork(const char* uidMap, const char* gidMap) {
  if (unshare(CLONE_NEWNET) != 0) {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return "unshare";
    const struct {
      const char* path;
      const char* line;
    } maps[] = {{"/proc/self/setgroups", "deny"}, {"/proc/self/uid_map", uidMap}, {"/proc/self/gid_map", gidMap}};
    for (const auto& m : maps) {
      const int fd = open(m.path, O_WRONLY | O_CLOEXEC);
      const ssize_t length = static_cast<ssize_t>(strlen(m.line));
      const bool written = fd >= 0 && write(fd, m.line, static_cast<size_t>(length)) == length;
      if (fd >= 0) close(fd);
      if (!written) return m.path;
    }
  }
  // A new namespace's loopback is down: the program's own database server
  // and clients need it.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::memcpy(request.ifr_name, "lo", 3);
  bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  if (fd >= 0) close(fd);
  return up ? nullptr : "loopback up";
}

// Where `program` is on PATH; empty when it is not.
std::string FindOnPath(const std::string& program) {
  std::istringstream path(getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin");
  for (std::string folder; std::getline(path, folder, ':');) {
    const std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Starts `argv` (argv[0] found on PATH) in a process group of its own, in a
// network namespace of its own. False, with the step that failed and its
// error, when the machine allows no namespace; nothing was started then.
bool SpawnInOwnNetwork(const char* const* argv, char* const* envp, pid_t& pid, std::string& why) {
  const std::string program = FindOnPath(argv[0]);
  if (program.empty()) {
    why = std::string(argv[0]) + " is not on PATH";
    return false;
  }
  char uidMap[32], gidMap[32];
  std::snprintf(uidMap, sizeof uidMap, "0 %u 1", static_cast<unsigned>(getuid()));
  std::snprintf(gidMap, sizeof gidMap, "0 %u 1", static_cast<unsigned>(getgid()));
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    why = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  pid = fork();
  if (pid == 0) {
    close(report[0]);
    setpgid(0, 0);
    const char* failed = EnterOwnNetwork(uidMap, gidMap);
    if (failed == nullptr) {
      execve(program.c_str(), const_cast<char* const*>(argv), envp);
      failed = "exec";
    }
    // The parent reads the step and its error; a successful exec closes the
    // pipe instead.
    const int error = errno;
    if (write(report[1], &error, sizeof error) == static_cast<ssize_t>(sizeof error)) {
      ssize_t ignored = write(report[1], failed, strlen(failed));
      (void)ignored;
    }
    _exit(127);
  }
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    why = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  int error = 0;
  char step[64] = {};
  ssize_t got;
  do {
    got = read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof error)) {
    const ssize_t length = read(report[0], step, sizeof step - 1);
    step[length > 0 ? length : 0] = 0;
  }
  close(report[0]);
  if (got <= 0) return true;
  waitpid(pid, nullptr, 0);
  pid = 0;
  why = std::string(step) + ": " + std::strerror(error);
  return false;
}

// The script run on the virtual display. It reports through files in HOME.
const char kScript[] = R"SH(#!/bin/sh
cd "$HOME"
"$PROG" > first.log 2>&1 &
first=$!
i=0
until ls "$XDG_DATA_HOME"/Tarnquil/KorvexSplindar/girifree* >/dev/null 2>&1 || [ $i -ge 1200 ]; do
  sleep 0.1; i=$((i+1))
done
# Ready once the main window shows: passings that come during the start-up
# window are not taken. A loaded machine may need far longer than an idle
# one, so no fixed pause stands for it.
# (Boxes carry the same title; the main window is the wide one.)
main_window() {
  for w in $(xdotool search --onlyvisible --name '^Korvex Splindar$' 2>/dev/null); do
    width=$(xdotool getwindowgeometry --shell "$w" | sed -n 's/^WIDTH=//p')
    [ "${width:-0}" -ge 500 ] && return 0
  done
  return 1
}
i=0
until main_window || [ $i -ge 1200 ]; do sleep 0.2; i=$((i+1)); done
sleep 1
touch ready
i=0
until [ -e written ] || [ $i -ge 600 ]; do sleep 0.1; i=$((i+1)); done
# The picture once the passings are stored: the lap table's files change,
# then stay still for 3 s (or a minute passes without a change).
tables() { stat -c '%s %y' "$XDG_DATA_HOME"/Tarnquil/KorvexSplindar/girifree* 2>/dev/null; }
before=$(tables)
i=0
until [ "$(tables)" != "$before" ] || [ $i -ge 600 ]; do sleep 0.1; i=$((i+1)); done
last=$(tables) still=0
while [ $still -lt 30 ] && [ $i -lt 1800 ]; do
  sleep 0.1; i=$((i+1))
  now=$(tables)
  if [ "$now" = "$last" ]; then still=$((still+1)); else last=$now still=0; fi
done
sleep 1
"$GRAB" "$HOME/shot.png" > colours.txt 2>/dev/null
"$PROG" > second.log 2>&1 &
second=$!
sleep 5
if kill -0 $second 2>/dev/null; then echo alive > second.state; kill -9 $second; wait $second;
else wait $second; echo "exit $?" > second.state; fi
start=$(date +%s)
kill -TERM $first
wait $first
echo "exit $?" > first.state
echo $(( $(date +%s) - start )) > first.seconds
)SH";

TEST(ProgramSmoke, RunsOnAVirtualDisplay) {
  if (!OnPath("xvfb-run") || !OnPath("xdotool")) GTEST_SKIP() << "xvfb-run or xdotool is not installed";
  korvextest::TempFolder home;
  mkdir(home.Path("run").c_str(), 0700);
  platform::PseudoTerminal pty;
  {
    platform::SettingsStore settings(home.Path("config/Tarnquil/KorvexFree.ini"));
    settings.SetInt("tipoTransp", 2);
    settings.SetString("porta1", "1");
    settings.SetString("comDevice1", pty.SlavePath());
  }
  const std::string script = home.Path("smoke.sh");
  std::ofstream(script) << kScript;
  const std::vector<std::string> env = {
      "HOME=" + home.Path(),
      "XDG_CONFIG_HOME=" + home.Path("config"),
      "XDG_DATA_HOME=" + home.Path("data"),
      "XDG_RUNTIME_DIR=" + home.Path("run"),
      "PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
      "PROG=" + Build("/app/korvex"),
      "GRAB=" + Build("/tests/app/screen_grab"),
      "LSAN_OPTIONS=suppressions=" + std::string(korvextest::SourceDir()) + "/tests/lsan.supp",
      "ASAN_OPTIONS=detect_leaks=1",
  };
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const char* argv[] = {"xvfb-run", "-a", "-s", "-screen 0 1024x768x24", "sh", script.c_str(),
                        nullptr};
  // The run has a process group of its own, so that a failed test ends the
  // display, the script and the program with it instead of leaving them.
  pid_t pid = 0;
  std::string why;
  FeedPortTurn turn;
  if (!SpawnInOwnNetwork(argv, envp.data(), pid, why)) {
    std::fprintf(stderr,
                 "ProgramSmoke: no network namespace of its own here (%s); the program shares the machine's "
                 "ports, so the test waits for the lap feed's port\n",
                 why.c_str());
    RecordProperty("own_network", why);
    ASSERT_TRUE(turn.Take(300)) << "another run of this test kept the lap feed's port for 5 minutes";
    const uint16_t feedPort = laps::TDataNetOptions{}.port;
    ASSERT_TRUE(FeedPortFree(feedPort)) << "another program listens on the lap feed's port " << feedPort;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const int spawned =
        posix_spawnp(&pid, "xvfb-run", nullptr, &attr, const_cast<char**>(argv), envp.data());
    posix_spawnattr_destroy(&attr);
    ASSERT_EQ(spawned, 0);
  }
  bool ended = false;
  struct EndRun {
    pid_t pid;
    bool& ended;
    ~EndRun() {
      if (ended) return;
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } endRun{pid, ended};

  ASSERT_TRUE(WaitForFile(home.Path("ready"), 240)) << ReadFile(home.Path("first.log"));
  for (int i = 0; i < 3; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "@05%02d%02d%02d9905\r\n", 12, 34 + i, 56);
    ASSERT_TRUE(pty.Write(line));
  }
  std::ofstream(home.Path("written")) << "";
  int status = 0;
  for (int i = 0; i < 4800 && !ended; ++i) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(ended && WIFEXITED(status)) << "the run did not end";

  int colours = 0;
  std::sscanf(ReadFile(home.Path("colours.txt")).c_str(), "%d", &colours);
  EXPECT_GT(colours, 20) << "a blank screen";
  EXPECT_EQ(ReadFile(home.Path("second.state")), "alive\n") << ReadFile(home.Path("second.log"));
  EXPECT_EQ(ReadFile(home.Path("first.state")), "exit 0\n") << ReadFile(home.Path("first.log"));
  EXPECT_LE(std::stoi("0" + ReadFile(home.Path("first.seconds"))), 60);

  const std::string out = home.Path("laps.txt");
  const std::string cmd = "'" + Build("/tools/sqlcli/sqlcli") + "' '" + home.Path("data") +
                          "/Tarnquil/KorvexSplindar' -e 'SELECT transp FROM girifree' > '" + out +
                          "' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << ReadFile(out);
  std::istringstream rows(ReadFile(out));
  int fives = 0;
  for (std::string row; std::getline(rows, row);) fives += row == "5";
  EXPECT_GE(fives, 2) << ReadFile(out);
  // The picture stays beside the build for a look.
  std::ifstream shot(home.Path("shot.png"), std::ios::binary);
  std::ofstream(Build("/smoke-shot.png"), std::ios::binary) << shot.rdbuf();
}

}  // namespace
