// The engine's socket object; see CustomSocket.h.
#include "dbengine/core/CustomSocket.h"

#include "dbengine/os/OsLocale.h"

namespace ostrak {

// A setter compares first, checks Active() second and assigns last, so repeating an equal value
// passes even on an open socket. SetActive then hands the stored endpoint and time-out to the
// wrapper.
void TOstrakCustomSocket::SetText(std::string& field, const std::string& value) {
  // Setting "DB1" over "db1" stops here, so the old spelling stays even on a closed socket.
  if (CompareTextIgnoreCase(field, value) == 0) return;
  if (Active()) RaiseSocketMessage(kSocketIsOpen);
  field = value;
}

void TOstrakCustomSocket::SetAddress(const std::string& value) { SetText(endpoint_.Address, value); }
void TOstrakCustomSocket::SetHost(const std::string& value) { SetText(endpoint_.Host, value); }
void TOstrakCustomSocket::SetService(const std::string& value) { SetText(endpoint_.Service, value); }

void TOstrakCustomSocket::SetPort(uint16_t value) {
  if (endpoint_.Port == value) return;
  if (Active()) RaiseSocketMessage(kSocketIsOpen);
  endpoint_.Port = value;
}

void TOstrakClientSocket::SetActive(bool active, bool noDelay) {
  if (active) {
    wrapper_.Connect(Endpoint(), ConnectTimeoutMs(), noDelay);
  } else {
    wrapper_.Close();
  }
}

}  // namespace ostrak
