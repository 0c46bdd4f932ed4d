// A master copy of the program in a process of its own (the built
// laps-master-copy: data module, lap feed, lap engine, database server on
// loopback) on a data folder of its own. Its standard error goes to
// <home>/master.log, which Log() gives back for a failure's message.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TestPaths.h"

namespace laps_test {

class MasterCopy {
 public:
  // Starts the master on `home` (ports 0: the system picks them) and waits
  // until it serves; Ready() tells whether it does.
  MasterCopy(const std::string& home, uint16_t dbPort, uint16_t feedPort,
             const std::string& serverName = {})
      : home_(home) {
    const std::string program = std::string(KORVEX_BINARY_DIR) + "/tests/laps/laps-master-copy";
    std::vector<std::string> args = {program, "--home", home, "--db-port", std::to_string(dbPort),
                                     "--feed-port", std::to_string(feedPort)};
    if (!serverName.empty()) args.insert(args.end(), {"--server-name", serverName});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string log = home + "/master.log";
    // Socket pairs, not pipes: a write to a master that died fails instead
    // of raising SIGPIPE in the test.
    int in[2], out[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0)
      return;
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {  // only what is safe between fork and exec
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      if (err >= 0) ::dup2(err, STDERR_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (err >= 0) ::close(err);
    in_ = in[1];
    out_ = out[0];
    std::istringstream ready(ReadLine(60000));
    std::string word;
    unsigned db = 0, feed = 0;
    if (ready >> word >> db >> feed && word == "ready") {
      dbPort_ = static_cast<uint16_t>(db);
      feedPort_ = static_cast<uint16_t>(feed);
    }
  }
  ~MasterCopy() { Kill(); }
  MasterCopy(const MasterCopy&) = delete;
  MasterCopy& operator=(const MasterCopy&) = delete;

  bool Ready() const { return dbPort_ != 0 && feedPort_ != 0; }
  uint16_t DbPort() const { return dbPort_; }
  uint16_t FeedPort() const { return feedPort_; }

  // `k` finish-line passings through the master's lap engine; the rows of
  // its lap table after them, -1 when it does not answer.
  int Laps(int k) {
    if (!Write("laps " + std::to_string(k) + "\n")) return -1;
    const std::string line = ReadLine(60000);
    return line.rfind("rows ", 0) == 0 ? std::atoi(line.c_str() + 5) : -1;
  }
  // Starts `k` finish-line passings of transponder 900, one every
  // `intervalMs` ms, and returns at once; false when the master is gone.
  bool StartPace(int k, int intervalMs) {
    return Write("pace " + std::to_string(k) + " " + std::to_string(intervalMs) + "\n");
  }
  struct PaceResult {
    int sent = -1, stored = -1, held = -1, longestMs = -1;
  };
  // Once the pace has ended and nothing is held: what it sent, the rows of
  // 900 stored, the passings ever held and the longest handling of one.
  PaceResult WaitForPace() {
    PaceResult r;
    std::istringstream line(ReadLine(120000));
    std::string word;
    if (!(line >> word >> r.sent >> r.stored >> r.held >> r.longestMs) || word != "paced") return PaceResult{};
    return r;
  }
  // Ends as the program does; its exit code (-1 when it did not exit).
  int Quit() {
    Write("quit\n");
    return Wait();
  }
  // Ends at once, as a crash or a power cut would.
  void Kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    Wait();
  }
  std::string Log() const {
    std::ifstream f(home_ + "/master.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  bool Write(const std::string& text) {
    return in_ >= 0 && ::send(in_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  std::string ReadLine(int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (out_ < 0 || left.count() <= 0) return {};
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[256];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  int Wait() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    in_ = out_ = -1;
    if (pid_ <= 0) return -1;
    int status = 0;
    const pid_t pid = pid_;
    pid_ = -1;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  std::string home_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
  uint16_t dbPort_ = 0, feedPort_ = 0;
};

}  // namespace laps_test
