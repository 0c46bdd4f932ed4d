// Message boxes without a window system. The program shows them in a dialog;
// tests record them; tools print them to stderr.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace platform {

enum class NoticeKind { Error, Warning, Information };

class UserNotifier {
 public:
  virtual ~UserNotifier() = default;
  virtual void Notify(NoticeKind kind, const std::string& text) = 0;
};

// Prints "error: text" (or warning/info) to stderr.
class StderrNotifier : public UserNotifier {
 public:
  void Notify(NoticeKind kind, const std::string& text) override;
};

// Keeps every notice (tests).
class RecordingNotifier : public UserNotifier {
 public:
  struct Notice {
    NoticeKind kind;
    std::string text;
  };
  void Notify(NoticeKind kind, const std::string& text) override {
    std::lock_guard<std::mutex> g(mu_);
    notices_.push_back({kind, text});
  }
  std::vector<Notice> Notices() const {
    std::lock_guard<std::mutex> g(mu_);
    return notices_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Notice> notices_;
};

}  // namespace platform
