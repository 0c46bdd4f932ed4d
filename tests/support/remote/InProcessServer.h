// A database server inside the test program, on 127.0.0.1 and a port the
// system picks, over the registered engine; and remote sessions on it.
//
// The server offers one database, "db", over the folder it is given, to the
// user "tester" (all rights) and, with the rights a test names, to "reader".
// Refused logins wait no time. The main port keeps `threadCache` idle
// connection threads (none by default). The engine runs as a server while
// it lives, so the sessions a test makes for itself are client sessions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dbengine/core/EngineManager.h"
#include "dbengine/storage/SessionManager.h"

namespace ostrak {
class TOstrakServerManager;
}

namespace ostrak::testing {

inline constexpr const char* kRemoteDatabase = "db";
inline constexpr const char* kRemoteUser = "tester";
inline constexpr const char* kRemotePassword = "kart-lap";
inline constexpr const char* kReaderUser = "reader";
inline constexpr uint32_t kAllRights = 0x7FF;

class InProcessServer {
 public:
  InProcessServer(TOstrakEngineManager& engine, const std::string& databaseFolder,
                  const std::string& scratchFolder, uint32_t readerRights = 1, int32_t threadCache = 0);
  ~InProcessServer();
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  uint16_t Port() const;
  TOstrakServerManager& Manager() { return *manager_; }
  // Stops the listeners and frees every server session (the server is gone).
  void Stop();

 private:
  TOstrakEngineManager& engine_;
  std::unique_ptr<TOstrakServerManager> manager_;
};

// A remote client session pointed at `port`, not yet connected.
std::unique_ptr<TOstrakSessionManager> MakeRemoteSession(TOstrakEngineManager& engine, uint16_t port,
                                                         const std::string& user = kRemoteUser,
                                                         const std::string& password = kRemotePassword);
// The same, connected, logged in and with its parameters sent.
std::unique_ptr<TOstrakSessionManager> LoggedInSession(TOstrakEngineManager& engine, uint16_t port,
                                                       const std::string& user = kRemoteUser,
                                                       const std::string& password = kRemotePassword);

}  // namespace ostrak::testing
