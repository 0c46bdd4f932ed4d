// dbserver --dir DIR [--main-port N] [--admin-port N] [--config FILE]
//          [--login-timeout S] [--pre-login N] [--pre-login-total N]
//          [--max-inflated BYTES] [--request-memory BYTES]
//          [--reply-memory BYTES] [--password-changes N]
//
// Runs the database server with the configuration file of DIR (or FILE) on
// 127.0.0.1, prints the bound ports as "main <port>" and "admin <port>",
// writes the server log to standard error and stops on SIGTERM or SIGINT.
// The other options set the engine's bounds before login (seconds to log
// in, connections not logged in of one address and in all), the most a
// compressed request inflates to, the memory all requests in flight take
// together, and how often a user may change its password in a minute.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dbengine/core/EngineManager.h"
#include "dbengine/server/ServerManager.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: dbserver --dir DIR [--main-port N] [--admin-port N] [--config FILE] [--login-timeout S]\n"
               "                [--pre-login N] [--pre-login-total N] [--max-inflated BYTES]\n"
               "                [--request-memory BYTES] [--reply-memory BYTES] [--password-changes N]\n");
  return 2;
}

std::string LogText(const ostrak::TLogRecord& record) {
  const uint8_t* d = record.Data;
  auto shortString = [d](size_t offset) { return std::string(reinterpret_cast<const char*>(d + offset + 1), d[offset]); };
  uint16_t code = 0;
  uint32_t session = 0;
  std::memcpy(&code, d + 375, 2);
  std::memcpy(&session, d + 412, 4);
  return "[" + std::to_string(d[8]) + "/" + std::to_string(d[9]) + "] " + shortString(10) + " (session " +
         std::to_string(session) + ", request " + std::to_string(code) + ", user " + shortString(344) + ", " +
         shortString(282) + ")";
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, config;
  int mainPort = 0, adminPort = 0;
  long loginTimeout = -1, preLogin = -1, preLoginTotal = -1, maxInflated = -1, requestMemory = -1,
       replyMemory = -1, passwordChanges = -1;
  auto number = [](const std::string& text) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    return end != text.c_str() && *end == '\0' && value >= 0 && value <= INT32_MAX ? value : -2L;
  };
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i], value = argv[i + 1];
    if (option == "--dir") dir = value;
    else if (option == "--main-port") mainPort = std::atoi(value.c_str());
    else if (option == "--admin-port") adminPort = std::atoi(value.c_str());
    else if (option == "--config") config = value;
    else if (option == "--login-timeout") loginTimeout = number(value);
    else if (option == "--pre-login") preLogin = number(value);
    else if (option == "--pre-login-total") preLoginTotal = number(value);
    else if (option == "--max-inflated") maxInflated = number(value);
    else if (option == "--request-memory") requestMemory = number(value);
    else if (option == "--reply-memory") replyMemory = number(value);
    else if (option == "--password-changes") passwordChanges = number(value);
    else return Usage();
  }
  for (long given : {loginTimeout, preLogin, preLoginTotal, maxInflated, requestMemory, replyMemory, passwordChanges})
    if (given == -2) return Usage();
  if (dir.empty() || argc % 2 == 0) return Usage();
  if (dir.back() != '/') dir += '/';
  if (config.empty()) config = dir + "dbsrvr.scf";
  if (config[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return 1;
    config = std::string(cwd) + "/" + config;
  }

  // The signals are taken by sigwait below; every thread inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  ostrak::TOstrakEngineManager engine;
  ostrak::RegisterEngineManager(&engine);
  engine.ServerEngine = true;
  engine.ServerLogEventHandler = [](const ostrak::TLogRecord& record) {
    std::fprintf(stderr, "%s\n", LogText(record).c_str());
  };
  ostrak::InstallServerManagerFactory(engine);
  if (loginTimeout >= 0) engine.ServerLoginTimeoutSeconds = static_cast<uint32_t>(loginTimeout);
  if (preLogin >= 0) engine.ServerPreLoginPerAddress = static_cast<uint32_t>(preLogin);
  if (preLoginTotal >= 0) engine.ServerPreLoginTotal = static_cast<uint32_t>(preLoginTotal);
  if (maxInflated >= 0) engine.MaxInflatedRequestSize = static_cast<uint32_t>(maxInflated);
  if (requestMemory >= 0) engine.ServerRequestMemory = static_cast<uint64_t>(requestMemory);
  if (replyMemory >= 0) engine.ServerReplyMemory = static_cast<uint64_t>(replyMemory);
  if (passwordChanges >= 0) engine.ServerPasswordChangesPerMinute = static_cast<uint32_t>(passwordChanges);
  try {
    engine.Startup("ostrak.lck", "dbserver", "Database server", "127.0.0.1", mainPort, 10, "127.0.0.1",
                   adminPort, 2, false, {}, config, {}, 4096);
    engine.StartAdminServer();
    engine.StartMainServer();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dbserver: %s\n", e.what());
    return 1;
  }
  auto& server = static_cast<ostrak::TOstrakServerManager&>(*engine.ServerManager);
  std::printf("main %u\nadmin %u\n", server.MainPort(), server.AdminPort());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  engine.Shutdown();
  ostrak::RegisterEngineManager(nullptr);
  return 0;
}
