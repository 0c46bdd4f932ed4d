// Prompts for tests: every box and input box is recorded; answers and typed
// values come from scripts, in order, and are refused once used up.
#pragma once

#include <QString>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "ui/Prompts.h"

namespace uitest {

class ScriptedPrompts : public ui::Prompts {
 public:
  struct Box {
    platform::NoticeKind kind;
    QString text;
    platform::TButtons buttons;
  };
  struct Input {
    QString caption, prompt, shown;
  };

  platform::TAnswer Show(platform::NoticeKind kind, const QString& text,
                         platform::TButtons buttons) override {
    boxes.push_back({kind, text, buttons});
    if (onShow) onShow();
    if (answers.empty()) return platform::RefusingAnswer(buttons);
    const platform::TAnswer a = answers.front();
    answers.pop_front();
    return a;
  }
  bool InputQuery(const QString& caption, const QString& prompt, QString& value) override {
    inputs.push_back({caption, prompt, value});
    if (onInput) onInput();
    if (typed.empty()) return false;
    const auto t = typed.front();
    typed.pop_front();
    if (!t.has_value()) return false;
    value = *t;
    return true;
  }

  std::vector<Box> boxes;
  std::vector<Input> inputs;
  std::deque<platform::TAnswer> answers;
  std::deque<std::optional<QString>> typed;  // nothing: Cancel
  std::function<void()> onShow;   // runs inside a box, as a modal loop would
  std::function<void()> onInput;  // runs inside an input box likewise
};

}  // namespace uitest
