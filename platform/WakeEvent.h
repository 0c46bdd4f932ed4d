// An eventfd used to wake a thread that waits in poll(): `Signal` makes `Fd`
// readable until `Clear`. Signals do not count up in any meaningful way; the
// waiter clears and then re-checks what it waits for.
#pragma once

namespace platform {

class WakeEvent {
 public:
  WakeEvent();  // throws std::system_error when no eventfd can be made
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  void Signal() const;
  void Clear() const;
  // True when signalled and not cleared since (does not clear).
  bool IsSignalled() const;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace platform
