// The runtime's exception classes that the engine and the program raise.
// `Exception` is the plain exception with a message; `EConvertError` is raised
// by text parsers; `EDatabaseError` is the base of the engine's exception and
// of the dataset layer's misuse errors; `ESilentAbort` ends an operation that
// a handler chose to abort: whoever catches it reports nothing (the
// data-access layer swallows it).
#pragma once

#include <stdexcept>
#include <string>

namespace platform {

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
  const std::string Message() const { return what(); }
};

class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

class EDatabaseError : public Exception {
 public:
  using Exception::Exception;
};

class ESilentAbort : public Exception {
 public:
  ESilentAbort() : Exception("Operation aborted") {}
};

}  // namespace platform
