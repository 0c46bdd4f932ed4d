// IOstrakServerConnection: what sessions, request handlers and callback
// routines use of the connection that serves a request. The connection thread
// implements it over its sockets and frames; tests implement it over lists of
// values.
//
// Rules kept:
// - A request's values are read in the order the client wrote them, each one
//   exactly as wide as its reader asks (15002 otherwise); a handler reads all
//   of them before anything can call back, since a nested request replaces
//   the request's values.
// - A callback exchange keeps the reply under construction aside and puts it
//   back, whatever happens in between.
// - Only AttachedSession, Stopping and CloseConnection may be called from
//   other threads.
#pragma once

#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace ostrak {

class IOstrakServerConnection {
 public:
  virtual ~IOstrakServerConnection() = default;

  // The client as its handshake described it.
  virtual int64_t ClientVersion() const = 0;
  virtual bool ConnectionEncrypted() const = 0;
  virtual std::string PeerAddress() const = 0;
  virtual std::string ClientComputerText() const = 0;
  virtual uint32_t ClientThreadNumber() const = 0;
  // The operating-system id of the thread serving the connection.
  virtual uint32_t ServingThreadId() const = 0;

  // The session the connection serves (0: none).
  virtual uint32_t AttachedSession() const = 0;
  virtual void SetAttachedSession(uint32_t handle) = 0;
  // A stop was asked for (server stop, take-over of the session).
  virtual bool Stopping() const = 0;
  // Ends the connection from any thread; the serving thread notices.
  virtual void CloseConnection() = 0;

  // The next request value, at most `capacity` bytes; 15002 past the end or
  // when longer.
  virtual std::string ReadValue(size_t capacity) = 0;
  // Whether the request holds values not read yet (what a newer client adds
  // after the values every client sends).
  virtual bool RequestValuesLeft() const = 0;

  virtual void ResetReply() = 0;
  virtual void SetReplyStatus(uint16_t status) = 0;
  virtual void WriteValue(const void* data, size_t size) = 0;
  // Room for `dataBytes` more reply bytes, claimed from the server's memory
  // for replies now: a handler that builds a large reply calls it before it
  // takes blocks of its own for it, so that a reply which must wait for its
  // share waits holding nothing.
  virtual void ReserveReply(uint64_t /*dataBytes*/) {}
  virtual void PackReply() = 0;
  // A reply with status 11308 and no error information.
  virtual void SendInvalidRequestReply() = 0;
  // The error reply of a failed request (logged with the user name and,
  // when not empty, the additional text).
  virtual void SendErrorReply(const std::exception& error, const std::string& userName,
                              const std::string& additionalText) = 0;
  // Appends the error information values of `error` (as an error reply
  // carries them, by the client's version).
  virtual void WriteErrorInfo(const std::exception& error) = 0;

  // Sends a callback message of `kind` with the values `write` appends. With
  // `await`, requests arriving meanwhile are served until the answer comes,
  // whose values `read` takes; true then. False without an answer (time-out,
  // bad message, lost connection, stop) or when not awaited.
  virtual bool ExchangeCallback(uint16_t kind, const std::function<void()>& write,
                                const std::function<void()>& read, bool await) = 0;
};

// Typed access to request and reply values: numbers travel little-endian as
// values of exactly their width.
std::string ReadExact(IOstrakServerConnection& c, size_t size);
uint8_t ReadU8(IOstrakServerConnection& c);
uint16_t ReadU16(IOstrakServerConnection& c);
uint32_t ReadU32(IOstrakServerConnection& c);
int64_t ReadI64(IOstrakServerConnection& c);
double ReadF64(IOstrakServerConnection& c);
// A text (every name a request carries, a description, a password) of at
// most `capacity` characters; one holding a zero byte is refused with 11308
// before anyone looks at it. Binary values are read with ReadExact.
std::string ReadString(IOstrakServerConnection& c, size_t capacity = 65535);

// A list: a u32 count, then that many strings (each read before the next is
// counted, so a count beyond the message ends at its end with 15002).
std::vector<std::string> ReadStringList(IOstrakServerConnection& c);

void WriteU8(IOstrakServerConnection& c, uint8_t value);
void WriteU16(IOstrakServerConnection& c, uint16_t value);
void WriteU32(IOstrakServerConnection& c, uint32_t value);
void WriteI64(IOstrakServerConnection& c, int64_t value);
void WriteF64(IOstrakServerConnection& c, double value);
void WriteString(IOstrakServerConnection& c, const std::string& value);
void WriteStringList(IOstrakServerConnection& c, const std::vector<std::string>& values);

}  // namespace ostrak
