// Message boxes without a window system. The program shows them in a dialog;
// tests record them; tools print them to stderr. Window thread only: a
// question waits for its answer on the thread that asks.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

enum class NoticeKind { Error, Warning, Information };

// The buttons of a question and the answer given.
enum class TButtons { Ok, OkCancel, YesNo };
enum class TAnswer { Ok, Cancel, Yes, No };

// The refusing answer of a set of buttons: No or Cancel (Ok when only Ok).
TAnswer RefusingAnswer(TButtons buttons);

class UserNotifier {
 public:
  virtual ~UserNotifier() = default;
  virtual void Notify(NoticeKind kind, const std::string& text) = 0;
  // A question; a notifier that cannot ask refuses (No or Cancel).
  virtual TAnswer Ask(NoticeKind /*kind*/, const std::string& /*text*/, TButtons buttons) {
    return RefusingAnswer(buttons);
  }
};

// Prints "error: text" (or warning/info) to stderr; a question is printed
// with its buttons and refused.
class StderrNotifier : public UserNotifier {
 public:
  void Notify(NoticeKind kind, const std::string& text) override;
  TAnswer Ask(NoticeKind kind, const std::string& text, TButtons buttons) override;
};

// Keeps every notice and question (tests); questions take their answers
// from a script in order, and are refused once it is used up.
class RecordingNotifier : public UserNotifier {
 public:
  struct Notice {
    NoticeKind kind;
    std::string text;
    bool question = false;
  };
  void Notify(NoticeKind kind, const std::string& text) override {
    std::lock_guard<std::mutex> g(mu_);
    notices_.push_back({kind, text});
  }
  TAnswer Ask(NoticeKind kind, const std::string& text, TButtons buttons) override {
    std::lock_guard<std::mutex> g(mu_);
    notices_.push_back({kind, text, true});
    if (answers_.empty()) return RefusingAnswer(buttons);
    const TAnswer a = answers_.front();
    answers_.pop_front();
    return a;
  }
  void ScriptAnswer(TAnswer answer) {
    std::lock_guard<std::mutex> g(mu_);
    answers_.push_back(answer);
  }
  std::vector<Notice> Notices() const {
    std::lock_guard<std::mutex> g(mu_);
    return notices_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Notice> notices_;
  std::deque<TAnswer> answers_;
};

}  // namespace platform
